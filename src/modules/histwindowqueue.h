// Hand-over of received histogram windows from the link's delivery thread to the decoding
// worker: one producer, one consumer.
//
// The queue keeps the firmware-facing bound (2^28 windows) without reserving it: storage grows
// in small blocks as windows arrive and is reused afterwards, so an idle histogrammer costs a
// few hundred bytes. The producer never waits: a window that finds the queue at its bound is
// refused and the caller drops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tdc::histogram {

class WindowQueue {
 public:
  // The compressed words of one window, as received.
  using Window = std::vector<std::uint32_t>;
  // The firmware-facing bound: 2^28 windows.
  static constexpr std::size_t kDefaultBound = std::size_t{1} << 28;

  // An empty queue that holds at most `bound` windows; allocates nothing yet.
  explicit WindowQueue(std::size_t bound = kDefaultBound);
  ~WindowQueue();
  WindowQueue(const WindowQueue&) = delete;
  WindowQueue& operator=(const WindowQueue&) = delete;

  // Producer side. Moves the window in and returns true, or returns false (leaving `window`
  // untouched) when `bound` windows are waiting already. Never blocks.
  bool tryPush(Window&& window);
  // Consumer side. Waits up to `timeout` for a window; false when none came.
  bool pop(Window& window, std::chrono::microseconds timeout);

  // Windows waiting (from any thread; a snapshot).
  std::size_t size() const { return size_.load(std::memory_order_acquire); }
  // Most windows that may wait.
  std::size_t bound() const { return bound_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> size_{0};
  const std::size_t bound_;
};

}  // namespace tdc::histogram
