// A thread of its own for the measurements on a stream: a WorkerStream attaches to a source
// stream, hands every batch it sees to its thread, and that thread feeds stream(), where the
// measurements that should run there attach. Two heavy measurements on two WorkerStreams of one
// source run on two cores.
//
//   tdcmeasure::WorkerStream w1(source), w2(source);
//   tdcmeasure::MultiTau auto1(w1.stream(), 1, 1, 1.0), auto2(w2.stream(), 2, 2, 1.0);
//   w1.start(); w2.start(); auto1.start(); auto2.start();
//   ... source.push(...) ...; source.flush();
//   w1.drain(); w2.drain();  // every tag handed over has reached the measurements
//
// The worker's stream has the source's unit and no reorder window (the source delivers in
// order), and learns of the source's losses in their place among the batches. When the queue holds
// `maxQueuedTags` the source waits: nothing is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tagstream.h"

namespace tdcmeasure {

// A thread of its own for the measurements on a stream (see the top of this file).
class WorkerStream final : public Measurement {
 public:
  // Attaches to `source`; the source waits while `maxQueuedTags` tags are queued.
  explicit WorkerStream(TagStream& source, std::size_t maxQueuedTags = std::size_t{1} << 22);
  ~WorkerStream() override;
  // The stream the worker's thread feeds: attach the measurements to it.
  TagStream& stream() { return out_; }
  // Waits until every tag handed over so far reached the worker's measurements (the worker's
  // stream flushed).
  void drain();

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override {}
  void onLost(std::uint64_t tags) override;
  void run();

  // A batch of tags, or (no tags) tags the instrument lost.
  struct Batch {
    std::vector<Tag> tags;
    std::uint64_t lost = 0;
  };

  TagStream out_;
  const std::size_t max_;
  std::mutex queueMutex_;
  std::condition_variable work_, space_, done_;
  std::deque<Batch> queue_;
  std::size_t queued_ = 0;              // tags in queue_
  std::uint64_t handed_ = 0, fed_ = 0;  // batches handed over, batches pushed by the worker
  bool stop_ = false;
  std::thread thread_;
};

// Several measurements on one stream, each group on a thread of its own: a FanOut attaches to
// a source stream once and feeds each of its branches, streams of their own, with the same tags
// in the same order and the source's losses in their place among them. Branch 0 is fed on the
// thread that pushes into the source (unless Options::firstOnCaller is false); every other
// branch has a thread and a queue of at most Options::maxQueuedTags tags, and when a queue is
// full the source waits: nothing is dropped, the memory stays bounded. A batch is copied once
// and the copy shared by every queue.
//
//   tdcmeasure::FanOut fan(source, 2);
//   tdcmeasure::MultiTau a(fan.branch(0), 1, 1, 1.0), b(fan.branch(1), 2, 2, 1.0);
//   a.start(); b.start();
//   ... source.push(...) ...; source.flush();
//   fan.drain();  // every branch has every tag: the results are complete
//
// A branch carries the source's inputs and the virtual channels the source had when the FanOut
// was made (TagStream::carry); each branch may add virtual channels of its own, made on its
// thread. The measurements on a branch must go before the FanOut.
class FanOut final {
 public:
  // The bound of each branch's queue, and where branch 0 runs.
  struct Options {
    // Tags queued for one branch before the source waits for it.
    std::size_t maxQueuedTags = std::size_t{1} << 22;
    // Branch 0 on the pushing thread: no thread, no copy for it.
    bool firstOnCaller = true;
  };

  // `branches` up to kMaxBranches (more may be added); std::invalid_argument otherwise or for
  // an empty queue.
  FanOut(TagStream& source, std::size_t branches, Options options);
  // `branches` with the default options.
  FanOut(TagStream& source, std::size_t branches) : FanOut(source, branches, Options{}) {}
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // The most branches one FanOut feeds.
  static constexpr std::size_t kMaxBranches = 64;

  // Branches so far.
  std::size_t size() const { return branches_.size(); }
  // A branch more, the last: its stream. Add branches before tags flow or from the thread that
  // pushes them (a branch sees the tags from then on). std::length_error past kMaxBranches.
  TagStream& add();
  // The stream of branch `i` (std::out_of_range past size()): attach its measurements to it.
  TagStream& branch(std::size_t i);
  // True when branch `i` has a thread of its own.
  bool threaded(std::size_t i) const;
  // Waits until every tag handed over so far reached every branch and flushes every branch:
  // call it once the source is flushed. Rethrows the first error a branch's thread met (its
  // branch got no tags after it).
  void drain();

 private:
  struct Branch;
  class Tap;
  void onTags(std::span<const Tag> tags);
  void onLost(std::uint64_t tags);
  // Ends the threads once they fed what they were given.
  void shutdown();

  TagStream& source_;
  const std::size_t max_;
  const bool firstOnCaller_;
  std::vector<std::unique_ptr<Branch>> branches_;
  std::unique_ptr<Tap> tap_;
};

}  // namespace tdcmeasure
