#include "modules/histwindowqueue.h"

#include "modules/spscqueue.h"

namespace tdc::histogram {
namespace {
// First block of the growing queue; later blocks double in size as the backlog requires.
constexpr std::size_t kInitialSlots = 15;
}  // namespace

struct WindowQueue::Impl {
  moodycamel::BlockingReaderWriterQueue<Window> queue{kInitialSlots};
};

WindowQueue::WindowQueue(std::size_t bound) : impl_(std::make_unique<Impl>()), bound_(bound) {}

WindowQueue::~WindowQueue() = default;

bool WindowQueue::tryPush(Window&& window) {
  // Only this thread adds, so a size below the bound stays below it until the insert.
  if (size_.load(std::memory_order_acquire) >= bound_) return false;
  size_.fetch_add(1, std::memory_order_acq_rel);
  if (!impl_->queue.enqueue(std::move(window))) {  // out of memory for a new block
    size_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

bool WindowQueue::pop(Window& window, std::chrono::microseconds timeout) {
  if (!impl_->queue.wait_dequeue_timed(window, timeout)) return false;
  size_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace tdc::histogram
