// Several instruments' time tags as one stream: a merge of N time-ordered inputs into one
// time-ordered output, for a group of instruments whose times are already in one time base
// (their offsets removed, or each locked to a common reference by a ReferenceClock).
//
//   tdcmeasure::TagStream stream(1e-12);
//   tdcmeasure::TagMerge merge({.inputs = 2, .stride = 16}, tdcmeasure::TagMerge::into(stream));
//   // on instrument 0's thread:  merge.push(0, batch);  merge.advance(0, now);  merge.finish(0);
//   // on instrument 1's thread:  merge.push(1, batch);  merge.fail(1, "disconnected");
//
// Channels: a tag of channel c of instrument i comes out on channel i * stride + c, so the
// output is an ordinary tag stream that every measurement, recording and virtual channel takes
// unchanged; GroupChannels turns the number back into instrument and channel. All of them must
// lie below TagStream::FIRST_VIRTUAL (128): 2 instruments of up to 64 channels, 8 of up to 16.
//
// Order: the output is in time order; tags of equal time come in instrument order (instrument 0
// first), and in the order they were pushed within one instrument. The same tags give the same
// output whatever the batches and threads that brought them.
//
// How far each input has come: an input's watermark W says that no tag before W will come from
// it. Pushing tags moves it to the time of the last one (tags of that same time may still
// follow); advance() moves it on without tags, so that a silent instrument does not hold the
// others back. The merge delivers every tag before the smallest watermark of the inputs still
// running, and no later: it never waits for a silent input that advances, and it never
// delivers a tag that an input could still precede. An input that finished no longer counts.
//
// Memory: each input holds at most `capacity` tags waiting for the others (plus one batch: a
// batch pushed into an empty queue is always taken). A push that would exceed it waits up to
// `maxWait` for the slowest input to catch up, then fails with TagMergeOverflow naming that
// input, its watermark and the tags waiting; nothing of the refused batch is taken. With
// maxWait 0 the push fails at once. Memory stays bounded by inputs x (capacity + batch) tags.
//
// Losses: each input reports what its instrument lost (addLost, noteLostTotal); the next output
// batch carries each input's count since the batch before, and lost(i) gives the totals.
//
// The end: when every input finished, the last batch delivers everything. An input that fails
// (a disconnect) ends the merge with an error naming it: its own tags are all delivered, and
// the others' up to the failed input's watermark (as far as it had come) once they have come
// that far (or finished); tags after it are dropped (dropped()), so that the group's data ends
// at one time for every instrument. The last batch has `last` set and the error; later pushes
// are taken as dropped and return false.
//
// Threads: push, advance, finish and fail may come from any thread, several at once (one
// thread per input is usual). The output runs on one of the pushing threads, never two at a
// time, batches in order; pushes of other inputs go on meanwhile. An exception from the output
// reaches the push that ran it, and that batch is gone.
//
// Cost: tags are copied twice (into the input's queue, channel renumbered; merged out), and
// merged batch-wise: the runs of each input are merged pairwise into the output, without a
// heap per tag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tagstream.h"

namespace tdcmeasure {

// The channel numbering of a group: channel c of instrument i is i * stride + c.
class GroupChannels {
 public:
  // `instruments` >= 1, `stride` >= 1, instruments x stride <= TagStream::FIRST_VIRTUAL;
  // std::invalid_argument otherwise, naming the limit.
  GroupChannels(std::size_t instruments, std::size_t stride);
  // Instruments in the group.
  std::size_t instruments() const { return instruments_; }
  // Channels per instrument in the group's numbering.
  std::size_t stride() const { return stride_; }
  // The group's channel of `channel` of `instrument`; std::out_of_range unless both exist.
  Channel global(std::size_t instrument, std::size_t channel) const;
  // The instrument and its channel of a group channel (below instruments x stride).
  std::size_t instrument(Channel global) const { return global / stride_; }
  // The instrument's own channel of a group channel.
  Channel local(Channel global) const { return static_cast<Channel>(global % stride_); }

 private:
  std::size_t instruments_, stride_;
};

// A push refused because another input held the merge back for longer than allowed.
class TagMergeOverflow : public std::runtime_error {
 public:
  // The message, and the input that held the others back.
  TagMergeOverflow(const std::string& what, std::size_t laggingInput)
      : std::runtime_error(what), lagging_(laggingInput) {}
  // The input whose watermark held the others back.
  std::size_t laggingInput() const { return lagging_; }

 private:
  std::size_t lagging_;
};

// The merge of several instruments' time-ordered tags into one stream (see above).
class TagMerge {
 public:
  // The inputs, the channel numbering and the bound on what waits.
  struct Options {
    std::size_t inputs = 2;   // instruments, at least 1
    std::size_t stride = 16;  // channels per instrument in the group's numbering
    // Tags one input may hold waiting for the others: 4 Mi tags (64 MiB) by default.
    std::size_t capacity = std::size_t{1} << 22;
    // How long a push waits for room before it fails.
    std::chrono::milliseconds maxWait{1000};
  };

  // One delivery of the merge.
  struct Batch {
    std::span<const Tag> tags;            // time order, group channel numbers
    std::span<const std::uint64_t> lost;  // per input: tags lost since the previous batch
    bool last = false;                    // the merge ended with this batch
    std::string_view error;               // with `last`: why it ended early (empty: finished)
  };
  // Where the merged batches go (one thread at a time).
  using Output = std::function<void(const Batch&)>;

  // std::invalid_argument for options out of range (see GroupChannels), 0 capacity or a
  // negative wait.
  TagMerge(const Options& options, Output output);
  ~TagMerge();
  TagMerge(const TagMerge&) = delete;
  TagMerge& operator=(const TagMerge&) = delete;

  // An output that feeds `stream`: losses (all inputs together) then tags; flush() at the end.
  static Output into(TagStream& stream);

  // The group's channel numbering.
  const GroupChannels& channels() const { return channels_; }

  // Tags of `input`, in time order and not before its watermark; its channels below the stride.
  // std::invalid_argument naming the input otherwise, std::out_of_range for an input that does
  // not exist, TagMergeOverflow (see above); nothing is taken then. False when the merge has
  // ended (or this input finished): the tags are dropped.
  bool push(std::size_t input, std::span<const Tag> tags);
  // No tag before `watermark` will come from `input` (a smaller one changes nothing).
  void advance(std::size_t input, std::uint64_t watermark);
  // Nothing more comes from `input`.
  void finish(std::size_t input);
  // `input` ended with an error (a disconnect): ends the merge with
  // "instrument {input}: {message}" (see above). The first error is the one kept.
  void fail(std::size_t input, const std::string& message);

  // True once the merge ended: its last batch is out (or going out), no tags are taken.
  bool ended() const;
  // Why the merge ended early; empty while running or when every input finished.
  std::string error() const;
  // Tags lost by each input's instrument, reported so far.
  std::uint64_t lost(std::size_t input) const;
  // `tags` more lost by the instrument of `input`.
  void addLost(std::size_t input, std::uint64_t tags);
  // The instrument's running count of lost tags (a count that went down starts again from 0).
  void noteLostTotal(std::size_t input, std::uint64_t total);
  // Tags delivered.
  std::uint64_t delivered() const;
  // Tags dropped because they came after the end.
  std::uint64_t dropped() const;
  // An input's watermark.
  std::uint64_t watermark(std::size_t input) const;
  // How many of an input's tags wait for the others.
  std::size_t waiting(std::size_t input) const;
  // Pushes waiting for room now (for the others to catch up).
  std::size_t blocked() const;

 private:
  struct Input;
  void check(std::size_t input) const;
  // Delivers what the watermarks allow, unless another thread is delivering (it will).
  void drain();
  // Under mutex_: merges what may go out into out_, fills lostOut_; false if nothing to deliver.
  bool collect(bool& last);
  // The time before which every tag may go out, and whether everything may.
  void limit(std::uint64_t& before, bool& all, bool& end) const;

  const GroupChannels channels_;
  const std::size_t capacity_;
  const std::chrono::milliseconds maxWait_;
  const Output output_;

  mutable std::mutex mutex_;  // the inputs and counters
  std::condition_variable room_;
  std::vector<Input> inputs_;
  bool dirty_ = false;         // something changed since the last collect
  bool ending_ = false;        // an input failed: the end is at failEnd_
  std::uint64_t failEnd_ = 0;  // tags before it go out (UINT64_MAX: all)
  bool failAll_ = false;       // the failed input had come to the end of time
  bool ended_ = false;
  std::string error_;
  std::uint64_t delivered_ = 0, dropped_ = 0;
  std::size_t blocked_ = 0;

  std::mutex delivery_;  // one delivering thread at a time; taken before mutex_
  std::vector<Tag> out_, scratch_;
  std::size_t outCount_ = 0;  // tags of out_ in the batch
  std::vector<std::uint64_t> lostOut_;
};

}  // namespace tdcmeasure
