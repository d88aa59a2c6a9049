/*
 * Producer side of the time-tag queue. push() follows packet headers across blocks and carries two
 * things from one block to the next: the words still owed to the current packet (rest_), and
 * whether the time-base word comes next (baseDue_). So a block can be dropped at the byte limit
 * while the next kept block still knows where a packet starts. linkGap() makes that position
 * unknown, and push() then searches each block for a chain of headers with findPacketStart().
 * Producer state is under producerMutex_ because restart() runs on another thread; the counters
 * are atomics that the consumer reads.
 */
#include "modules/ttmstreamqueue.h"

#include <algorithm>
#include <utility>

#include "vizerologger.h"

namespace {

// The low 24 bits of a header give the number of words of its packet, the time-base word included;
// 0 marks the end of the stream.
constexpr std::uint32_t kCountMask = 0x00FFFFFF;
// Shortest time between two warnings. warn() and linkGap() share lastWarning_, so a warning of
// either kind holds back the other for this long.
constexpr auto kWarningInterval = std::chrono::seconds(1);

}  // namespace

TTMStreamQueue::TTMStreamQueue(std::uint32_t baseMask) : baseMask_(baseMask) {}

// Sets the parser to expect a header and forgets a pending gap and the link's drops; the lost and
// dropped counters stay until resetLost().
void TTMStreamQueue::restart() {
  std::lock_guard<std::mutex> lock(producerMutex_);
  rest_ = 0;
  baseDue_ = false;
  searching_ = false;
  gapPending_ = false;
  linkDropped_ = 0;
}

// Runs the parse from the committed state without changing it, so push() can decide whether to
// keep or drop the block first. Example with rest_ 0 and words [header 3, base, t, t, header 4,
// base, t]: the first packet gives 2 data words, the second gives 1 with 2 words still to come.
// The result is data 3, firstHeader 0, rest 2, baseDue false.
TTMStreamQueue::Scan TTMStreamQueue::scan(std::span<const std::uint32_t> w,
                                          std::size_t from) const {
  Scan s;
  s.rest = rest_;
  s.baseDue = baseDue_;
  const std::size_t n = w.size();
  std::size_t i = from;
  while (i < n) {
    if (s.rest == 0) {
      const std::uint32_t header = w[i++];
      if (s.firstHeader == NO_PACKET) s.firstHeader = i - 1;
      const std::uint32_t count = header & kCountMask;
      // An end marker leaves rest at 0, so the next word is read as a header again.
      if (count == 0) {
        s.end = true;
      } else {
        s.rest = count;
        s.baseDue = true;
      }
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(s.rest, n - i));
    // A packet's time-base word is no tag, so only the first slice of each packet loses one word.
    const std::uint64_t data = take - (s.baseDue ? 1 : 0);
    s.baseDue = false;
    s.data += data;
    if (s.firstHeader == NO_PACKET) s.dataBefore += data;
    s.rest -= take;
    i += take;
  }
  return s;
}

// Tries every start k and follows the headers by their counts. A chain fails when a time base goes
// backwards or its high word jumps by more than one. Example: [header 3, hi, t, t, header 2, hi,
// t] from k 0 reaches a second header at index 4 with a base that is not earlier: 2 headers, so 0
// is returned. A packet may run past the block end; only the headers inside the block are checked.
std::size_t TTMStreamQueue::findPacketStart(std::span<const std::uint32_t> w) const {
  const std::size_t n = w.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t j = k;
    unsigned int headers = 0;
    bool haveBase = false;
    std::uint64_t base = 0;
    bool plausible = true;
    bool endsWithMarker = false;
    while (j < n) {
      const std::uint32_t header = w[j];
      const std::uint32_t count = header & kCountMask;
      ++headers;
      if (count == 0) {  // an end marker; what follows belongs to another acquisition
        haveBase = false;
        // A marker alone makes a start only when it is the block's last word.
        endsWithMarker = ++j == n;
        continue;
      }
      if (j + 1 >= n) break;  // the time base lies in the next block
      // Packets follow each other in time; the high word of the time base advances slowly.
      const std::uint64_t high = w[j + 1];
      const std::uint64_t next = (header & baseMask_) | high << 32;
      if (haveBase && (next < base || high - (base >> 32) > 1)) {
        plausible = false;
        break;
      }
      base = next;
      haveBase = true;
      j += std::size_t{count} + 1;
    }
    // Two packets, or the end marker that closes the stream.
    if (plausible && (headers >= 2 || endsWithMarker)) return k;
  }
  return NO_PACKET;
}

// Called from push() under producerMutex_. The first warning is logged at once, later ones at most
// once per kWarningInterval.
void TTMStreamQueue::warn() {
  const auto now = std::chrono::steady_clock::now();
  if (warned_ && now - lastWarning_ < kWarningInterval) return;
  warned_ = true;
  lastWarning_ = now;
  VZ_LOG_WARN(
      "Time-tag queue full (limit {:d} bytes), the consumer can't keep up: {:d} blocks dropped, "
      "{:d} tags lost so far",
      limit(), droppedBlocks(), lostTags());
}

// Caller holds producerMutex_. Marks the gap so that the next kept block tells the decoder to
// resume at its first header.
void TTMStreamQueue::drop(std::uint64_t tags) {
  droppedBlocks_.fetch_add(1, std::memory_order_relaxed);
  lost_.fetch_add(tags, std::memory_order_relaxed);
  gapPending_ = true;
}

// searching_ makes the next push() look for a packet chain, because rest_ no longer matches the
// stream.
void TTMStreamQueue::linkGap(std::uint64_t words) {
  std::lock_guard<std::mutex> lock(producerMutex_);
  // Nothing tells the data words among them: all count.
  lost_.fetch_add(words, std::memory_order_relaxed);
  linkDropped_ += words;
  searching_ = true;
  gapPending_ = true;
  const auto now = std::chrono::steady_clock::now();
  if (warned_ && now - lastWarning_ < kWarningInterval) return;
  warned_ = true;
  lastWarning_ = now;
  VZ_LOG_WARN("Time-tag stream: the link dropped {:d} words so far (counted as lost tags)",
              linkDropped_);
}

// Keeps or drops the whole block. Either way the parse state is committed, so the following block
// is read from the right word.
void TTMStreamQueue::push(Buffer words) {
  if (!words) return;
  std::lock_guard<std::mutex> lock(producerMutex_);
  const std::span<const std::uint32_t> w(*words);
  const std::size_t n = w.size();
  std::size_t from = 0;
  std::uint64_t skipped = 0;  // words before the first packet found after a link gap
  if (searching_) {
    from = findPacketStart(w);
    if (from == NO_PACKET) {
      // Still inside the stream the link cut: wait for a block with packets.
      droppedBlocks_.fetch_add(1, std::memory_order_relaxed);
      lost_.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    // Words before the found chain count as lost together with the block's tags, whether the block
    // is dropped or kept.
    skipped = from;
    rest_ = 0;
    baseDue_ = false;
    searching_ = false;
  }
  const Scan s = scan(w, from);
  const std::uint64_t max = limit();
  const std::uint64_t pending = pending_.load(std::memory_order_relaxed);
  // pending_ counts words while the limit is in bytes. Example: limit 2^30 bytes, 268,000,000
  // words pending and a block of 1,000,000 words gives 1,076,000,000 bytes, more than
  // 1,073,741,824. The block is then dropped unless it holds an end marker.
  const bool over = max != 0 && (pending + n) * 4 > max;
  const auto commit = [&] {
    rest_ = s.rest;
    baseDue_ = s.baseDue;
  };
  if (over && !s.end) {
    commit();
    drop(skipped + s.data);
    warn();
    return;
  }
  Block block;
  if (gapPending_) {
    if (s.firstHeader == NO_PACKET) {
      // All of it belongs to a packet whose start went: useless without it.
      commit();
      drop(skipped + s.data);
      return;
    }
    block.gap = true;
    // resumeAt indexes the whole block and lies at or after the words the search skipped. The data
    // words before it belong to a packet whose start went, so they count as lost.
    block.resumeAt = s.firstHeader;
    lost_.fetch_add(skipped + s.dataBefore, std::memory_order_relaxed);
    gapPending_ = false;
  }
  commit();
  // The whole block counts as pending, skipped words included, because the consumer's done()
  // subtracts a block's full word count.
  pending_.fetch_add(n, std::memory_order_relaxed);
  block.words = std::move(words);
  queue_.enqueue(std::move(block));
}
