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

}  // namespace tdcmeasure
