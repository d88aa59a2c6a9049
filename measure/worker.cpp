#include "worker.h"

#include <stdexcept>
#include <string>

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

// ---------------------------------------------------------------------------------------------
// FanOut

// One branch: its stream and, with a thread of its own, the queue its thread empties.
struct FanOut::Branch {
  // A batch of tags shared by the queues, or (no tags) tags the instrument lost.
  struct Item {
    std::shared_ptr<const std::vector<Tag>> tags;
    std::uint64_t lost = 0;
  };

  explicit Branch(double unitSeconds) : stream(unitSeconds, 0) {}

  // Queues `item` (of `size` tags), waiting while the queue is full; a batch larger than the
  // queue goes in alone.
  void hand(Item item, std::size_t size, std::size_t max) {
    std::unique_lock<std::mutex> lock(mutex);
    space.wait(lock, [&] { return queued == 0 || queued + size <= max; });
    queue.push_back(std::move(item));
    queued += size;
    ++handed;
    lock.unlock();
    work.notify_one();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;  // stopping
      Item item = std::move(queue.front());
      queue.pop_front();
      const std::size_t size = item.tags ? item.tags->size() : 0;
      queued -= size;
      const bool failed = error != nullptr;
      lock.unlock();
      space.notify_one();
      std::exception_ptr caught;
      if (!failed) {
        try {
          if (item.lost != 0) stream.addLost(item.lost);
          if (item.tags) stream.push(*item.tags);
        } catch (...) {
          caught = std::current_exception();
        }
      }
      item.tags.reset();  // the last queue to let go frees the batch
      lock.lock();
      if (caught) error = caught;
      ++fed;
      done.notify_all();
    }
  }

  TagStream stream;
  std::mutex mutex;
  std::condition_variable work, space, done;
  std::deque<Item> queue;
  std::size_t queued = 0;             // tags in queue
  std::uint64_t handed = 0, fed = 0;  // items queued, items taken by the thread
  bool stop = false;
  std::exception_ptr error;  // what the thread met; it feeds nothing more after it
  std::thread thread;        // not joinable: the branch is fed on the pushing thread
};

// The FanOut's place among the source's measurements, running from the start.
class FanOut::Tap final : public Measurement {
 public:
  Tap(TagStream& source, FanOut& fan) : Measurement(source), fan_(fan) { start(); }
  ~Tap() override { detach(); }

  template <class F>
  void locked(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f();
  }

 private:
  void onTags(std::span<const Tag> tags) override { fan_.onTags(tags); }
  void onLost(std::uint64_t tags) override { fan_.onLost(tags); }
  void onClear() override {}

  FanOut& fan_;
};

FanOut::FanOut(TagStream& source, std::size_t branches, Options options)
    : source_(source), max_(options.maxQueuedTags), firstOnCaller_(options.firstOnCaller) {
  if (branches > kMaxBranches) {
    throw std::invalid_argument("A fan-out has at most " + std::to_string(kMaxBranches) +
                                " branches, not " + std::to_string(branches));
  }
  if (max_ == 0) throw std::invalid_argument("Queue must hold at least one tag");
  tap_ = std::make_unique<Tap>(source, *this);
  try {
    for (std::size_t i = 0; i < branches; ++i) add();
  } catch (...) {
    shutdown();
    throw;
  }
}

FanOut::~FanOut() {
  shutdown();
}

void FanOut::shutdown() {
  tap_.reset();  // no more batches
  for (auto& b : branches_) {
    if (!b->thread.joinable()) continue;
    {
      std::lock_guard<std::mutex> lock(b->mutex);
      b->stop = true;
    }
    b->work.notify_all();
    b->thread.join();
  }
}

TagStream& FanOut::add() {
  if (branches_.size() >= kMaxBranches) {
    throw std::length_error("A fan-out has at most " + std::to_string(kMaxBranches) + " branches");
  }
  auto b = std::make_unique<Branch>(source_.unitSeconds());
  b->stream.carry(source_);
  TagStream& stream = b->stream;
  const bool onCaller = branches_.empty() && firstOnCaller_;
  if (!onCaller) {
    Branch* raw = b.get();
    b->thread = std::thread([raw] { raw->run(); });
  }
  // The pushing thread hands batches out under the tap's lock.
  tap_->locked([&] { branches_.push_back(std::move(b)); });
  return stream;
}

TagStream& FanOut::branch(std::size_t i) {
  if (i >= branches_.size()) {
    throw std::out_of_range("Branch " + std::to_string(i) + " of a fan-out of " +
                            std::to_string(branches_.size()));
  }
  return branches_[i]->stream;
}

bool FanOut::threaded(std::size_t i) const {
  return i < branches_.size() && branches_[i]->thread.joinable();
}

void FanOut::onTags(std::span<const Tag> tags) {
  // The threads start on their copy first; the pushing thread's branch meanwhile.
  std::shared_ptr<const std::vector<Tag>> copy;
  Branch* onCaller = nullptr;
  for (auto& b : branches_) {
    if (!b->thread.joinable()) {
      onCaller = b.get();
      continue;
    }
    if (!copy) copy = std::make_shared<const std::vector<Tag>>(tags.begin(), tags.end());
    b->hand(Branch::Item{copy, 0}, tags.size(), max_);
  }
  if (onCaller != nullptr) onCaller->stream.push(tags);
}

void FanOut::onLost(std::uint64_t tags) {
  for (auto& b : branches_) {
    if (b->thread.joinable()) {
      b->hand(Branch::Item{nullptr, tags}, 0, max_);
    } else {
      b->stream.addLost(tags);
    }
  }
}

void FanOut::drain() {
  std::exception_ptr first;
  for (auto& b : branches_) {
    if (b->thread.joinable()) {
      std::unique_lock<std::mutex> lock(b->mutex);
      b->done.wait(lock, [&] { return b->fed == b->handed; });
      if (b->error && !first) first = b->error;
    }
  }
  for (auto& b : branches_) b->stream.flush();
  if (first) std::rethrow_exception(first);
}

}  // namespace tdcmeasure
