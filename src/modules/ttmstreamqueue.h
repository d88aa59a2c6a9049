// The time-tag stream between the link's delivery thread and the decoding worker: a queue of
// blocks with a byte limit.
//
// Past the limit whole blocks are dropped instead of queued. Blocks are cut anywhere in the
// packet stream, so the producer follows the packet headers (one read per packet, not per tag)
// and always knows where the next packet starts: the first block kept after dropped ones carries
// that position, the decoder forgets the packet the gap cut short and resumes there. The data
// words of the packets that went are counted as lost tags, as closely as the headers tell.
//
// A gap the link reports (its own queue dropped blocks) leaves the position unknown. The
// producer then looks for a chain of packet headers in each following block and drops what
// comes before it (every word counted as a lost tag: nothing tells data from headers there).
//
// A block that holds an end marker is always kept: it ends the acquisition. The queue grows
// with its content and never allocates its limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "modules/spscqueue.h"

class TTMStreamQueue {
 public:
  // One block of stream words as the link delivers it.
  using Buffer = std::unique_ptr<std::vector<std::uint32_t>>;

  // About 2.5 s of a link that moves 400 MB/s.
  static constexpr std::uint64_t DEFAULT_LIMIT = std::uint64_t{1} << 30;
  // findPacketStart found no packet start.
  static constexpr std::size_t NO_PACKET = std::numeric_limits<std::size_t>::max();

  // What the consumer receives.
  struct Block {
    Buffer words;  // null: a wake-up, no data
    // Blocks (or words the link dropped) came before this one: the decoder drops the packet
    // it has not completed and resumes at words[resumeAt], a packet header.
    bool gap = false;
    // Index of the first packet header in `words` after a gap.
    std::size_t resumeAt = 0;
  };

  // `baseMask`: the header bits that carry bits of the packet's time base. Header bits that
  // are neither these nor the word count are ignored.
  explicit TTMStreamQueue(std::uint32_t baseMask);

  // Bytes of words received and not yet decoded that the queue holds at most; 0: no limit.
  void setLimit(std::uint64_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
  // See setLimit (DEFAULT_LIMIT at construction).
  std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }

  // Producer side (the link's delivery thread).
  void push(Buffer words);
  // The link dropped `words` words of the stream before the next block.
  void linkGap(std::uint64_t words);
  // A new acquisition: the stream starts with a packet header.
  void restart();

  // Consumer side (one thread).
  bool pop(Block& block, std::chrono::milliseconds timeout) {
    return queue_.wait_dequeue_timed(block, timeout);
  }
  // The consumer is done with a block of `words` words.
  void done(std::size_t words) { pending_.fetch_sub(words, std::memory_order_relaxed); }
  // Wakes the consumer with an empty block. Only while no producer runs.
  void wake() { queue_.enqueue(Block{}); }

  // Words received and not yet decoded (the block being decoded included), as bytes.
  std::uint64_t pendingBytes() const { return pending_.load(std::memory_order_relaxed) * 4; }
  // Tags lost to dropped blocks since resetLost(), and blocks dropped.
  std::uint64_t lostTags() const { return lost_.load(std::memory_order_relaxed); }
  // Blocks dropped at the limit since resetLost().
  std::uint64_t droppedBlocks() const { return droppedBlocks_.load(std::memory_order_relaxed); }
  // Counts `tags` more lost tags (the consumer found them lost).
  void addLost(std::uint64_t tags) { lost_.fetch_add(tags, std::memory_order_relaxed); }
  // Restarts lostTags() and droppedBlocks() at 0.
  void resetLost() {
    lost_.store(0, std::memory_order_relaxed);
    droppedBlocks_.store(0, std::memory_order_relaxed);
  }

  // Where decoding can start in a block whose beginning is unknown: the first word that starts
  // a chain of at least two plausible packet headers inside the block; NO_PACKET when none.
  std::size_t findPacketStart(std::span<const std::uint32_t> words) const;

 private:
  struct Scan {
    std::size_t firstHeader = NO_PACKET;
    std::uint64_t data = 0;        // data words in the block
    std::uint64_t dataBefore = 0;  // of them, before the first header
    bool end = false;              // an end marker
    std::uint64_t rest = 0;        // state after the block
    bool baseDue = false;
  };
  Scan scan(std::span<const std::uint32_t> words, std::size_t from) const;
  void drop(std::uint64_t tags);
  void warn();

  const std::uint32_t baseMask_;
  std::atomic<std::uint64_t> limit_{DEFAULT_LIMIT};
  moodycamel::BlockingReaderWriterQueue<Block> queue_{15};
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> droppedBlocks_{0};

  // Producer state, under producerMutex_ (restart() comes from another thread).
  std::mutex producerMutex_;
  std::uint64_t rest_ = 0;   // words of the current packet still to come; 0: a header is next
  bool baseDue_ = false;     // the next of them is the packet's time-base word
  bool searching_ = false;   // the position in the packet stream is unknown
  bool gapPending_ = false;  // the next kept block follows dropped ones
  std::uint64_t linkDropped_ = 0;
  std::chrono::steady_clock::time_point lastWarning_{};
  bool warned_ = false;
};
