// The wait for the time tags still queued when a time-tag acquisition stops: after
// TTMModule::disable() the firmware closes the stream and the module hands every queued block to
// its consumer. A slow consumer (files on a slow disk) may take long to empty a full queue, so the
// wait goes on as long as the queue shrinks or tags are handed over, and gives up only when
// nothing moved for TagDrain::kStallLimit: the instrument then never closed the stream.
//
//   ttm.disable();
//   tdc::TagDrain::wait(ttm, instrument, [](std::uint64_t queued) { showProgress(queued); });
//
// Programs that wait in their own slices (to answer a signal between them) keep a TagDrain and
// call check() after each slice that left tags queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "tdcexport.h"

class TTMModule;

namespace tdc {

class Instrument;

// The rule that tells a queue still draining from a stream the instrument never closed.
class TDC_API TagDrain {
 public:
  // The clock of the stall rule.
  using Clock = std::chrono::steady_clock;
  // Nothing moved (the queue did not shrink, no tag was handed over) for this long: stalled.
  static constexpr std::chrono::seconds kStallLimit{10};
  // The slices wait() waits in between checks.
  static constexpr std::chrono::milliseconds kSlice{200};
  // The message of the Error(timeout) thrown for a stalled stream.
  static constexpr const char* kNotClosed = "the instrument did not close the time-tag stream";

  // Starts watching at `now`, with `queued` tags in the queue and `delivered` handed over so far
  // (TTMModule::queue_size(), captured_events()).
  TagDrain(std::uint64_t queued, std::uint64_t delivered, Clock::time_point now);
  // After a slice that ended with tags still queued. Throws Error(timeout, kNotClosed) once
  // neither the queue shrank nor the delivered count changed for longer than kStallLimit.
  void check(std::uint64_t queued, std::uint64_t delivered, Clock::time_point now);

  // Waits on a disabled `ttm` until its queue is empty, in slices of kSlice. After each slice
  // that left tags queued: Error(disconnected) or Error(state) when `instrument` went away or was
  // closed, Error(timeout, kNotClosed) for a stalled stream, then `eachSlice(queued)` (which may
  // show progress, or throw to stop waiting).
  static void wait(TTMModule& ttm, const Instrument& instrument,
                   const std::function<void(std::uint64_t queued)>& eachSlice = {});

 private:
  Clock::time_point lastMove_;
  std::uint64_t queued_;
  std::uint64_t delivered_;
};

}  // namespace tdc
