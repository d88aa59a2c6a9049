/*
 * Implements the stall rule and the drain loop. wait() seeds a TagDrain from the module's
 * counters. After each kSlice wait that leaves tags queued, it checks the instrument, passes fresh
 * counts to check() and reports progress.
 */
#include "tagdrain.h"

#include "instrument.h"
#include "modules/ttmmodule.h"

namespace tdc {

TagDrain::TagDrain(std::uint64_t queued, std::uint64_t delivered, Clock::time_point now)
    : lastMove_(now), queued_(queued), delivered_(delivered) {}

void TagDrain::check(std::uint64_t queued, std::uint64_t delivered, Clock::time_point now) {
  // A queue that only grows is not progress. Only a shrinking queue or a changed delivered count
  // restarts the stall clock.
  if (queued < queued_ || delivered != delivered_) lastMove_ = now;
  queued_ = queued;
  delivered_ = delivered;
  if (now - lastMove_ > kStallLimit) throw Error(Condition::timeout, kNotClosed);
}

void TagDrain::wait(TTMModule& ttm, const Instrument& instrument,
                    const std::function<void(std::uint64_t queued)>& eachSlice) {
  TagDrain drain(ttm.queue_size(), ttm.captured_events(), Clock::now());
  while (!ttm.queue_waitEmpty(kSlice)) {
    instrument.checkUsable();
    const std::uint64_t queued = ttm.queue_size();
    drain.check(queued, ttm.captured_events(), Clock::now());
    if (eachSlice) eachSlice(queued);
  }
}

}  // namespace tdc
