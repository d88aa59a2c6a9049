#include "worker.h"

#include <stdexcept>

namespace tdcmeasure {

WorkerStream::WorkerStream(TagStream& source, std::size_t maxQueuedTags)
    : Measurement(source), out_(source.unitSeconds(), 0), max_(maxQueuedTags) {
  if (maxQueuedTags == 0) {
    detach();
    throw std::invalid_argument("Queue must hold at least one tag");
  }
  thread_ = std::thread([this] { run(); });
}

WorkerStream::~WorkerStream() {
  detach();  // no more batches
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void WorkerStream::onTags(std::span<const Tag> tags) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  // A batch larger than the queue goes in alone.
  space_.wait(lock, [&] { return queued_ == 0 || queued_ + tags.size() <= max_; });
  queue_.push_back(Batch{std::vector<Tag>(tags.begin(), tags.end()), 0});
  queued_ += tags.size();
  ++handed_;
  lock.unlock();
  work_.notify_one();
}

void WorkerStream::onLost(std::uint64_t tags) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(Batch{{}, tags});
    ++handed_;
  }
  work_.notify_one();
}

void WorkerStream::run() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= batch.tags.size();
    lock.unlock();
    space_.notify_one();
    if (batch.lost != 0) out_.addLost(batch.lost);
    out_.push(batch.tags);
    lock.lock();
    ++fed_;
    done_.notify_all();
  }
}

void WorkerStream::drain() {
  {
    std::unique_lock<std::mutex> lock(queueMutex_);
    done_.wait(lock, [&] { return fed_ == handed_; });
  }
  out_.flush();
}

}  // namespace tdcmeasure
