/*
 * Turns register writes into pulse trains. Bits that rise in the load mask copy the staged delay,
 * Tup and Tdown into those outputs. Bits that rise in the start mask mark outputs running, and
 * drive sets a periodic source on each wired input of the shared signal model. start and stop halt
 * every output and clear those sources.
 */
#include "models/pwm_model.h"

#include <algorithm>

namespace tdcsim {

PwmModel::PwmModel(const ModuleDesc& desc) : RegisterBlock(desc), outputs_(kMaxChannels) {
  clockHz_ = desc.metadata.empty() ? 0.0 : desc.metadata[0];
}

std::uint32_t PwmModel::wiredInput(std::uint32_t channel) const {
  const auto& meta = desc().metadata;
  // Output k reads metadata word k + 1: channel 2 uses word 3.
  return channel + 1 < meta.size() ? meta[channel + 1] : kNotWired;
}

xfer_error PwmModel::write(std::uint32_t offset, std::uint32_t value) {
  if (offset == CHANNEL_COUNT) return xfer_error::ok;  // read-only
  // The old value is taken before the write so that rising edges of the mask can be found.
  const std::uint32_t before = reg(offset);
  const xfer_error e = RegisterBlock::write(offset, value);
  if (e != xfer_error::ok || (offset != LOAD_MASK && offset != START_MASK)) return e;
  // Only outputs below the channel count register, capped at 32, react.
  const std::uint32_t channels = std::min(reg(CHANNEL_COUNT), kMaxChannels);
  // For example, before = 0b0101 and value = 0b0110 give rising = 0b0010, so only output 1 reacts.
  const std::uint32_t rising = value & ~before;
  for (std::uint32_t c = 0; c < channels; ++c) {
    if ((rising >> c & 1u) == 0) continue;
    Output& out = outputs_[c];
    if (offset == LOAD_MASK) {
      out.delay = reg(DELAY);
      out.tUp = reg(TUP);
      out.tDown = reg(TDOWN);
    } else {
      out.running = true;
      // drive reads the latched values only at this point. Loading new values into a running
      // output changes nothing until it is started again.
      drive(c);
    }
  }
  return e;
}

// The output as a source of the signal model, from now on.
void PwmModel::drive(std::uint32_t channel) {
  Firmware* fw = firmware();
  const std::uint32_t input = wiredInput(channel);
  if (fw == nullptr || input == kNotWired || input >= fw->signals().channels()) return;
  const Output& out = outputs_[channel];
  // A zero Tup or Tdown, or a missing clock, removes the source, which gives a constant level.
  if (!out.running || out.tUp == 0 || out.tDown == 0 || clockHz_ <= 0) {
    fw->signals().setPeriodicSource(input, std::nullopt);
    return;
  }
  const double cyclePs = 1e12 / clockHz_;
  PeriodicSource s;
  // For example, at 100 MHz a cycle is 10000 ps. Tup 3 and Tdown 2 then give a period of 50000 ps,
  // high for 30000 ps, with the first rise at now + delay × 10000 ps.
  s.period_ps = (static_cast<double>(out.tUp) + out.tDown) * cyclePs;
  s.high_ps = out.tUp * cyclePs;
  s.phase_ps = static_cast<double>(fw->now()) + out.delay * cyclePs;
  fw->signals().setPeriodicSource(input, s);
}

void PwmModel::releaseInputs() {
  Firmware* fw = firmware();
  if (fw == nullptr) return;
  for (std::uint32_t c = 0; c < kMaxChannels; ++c) {
    const std::uint32_t input = wiredInput(c);
    if (input != kNotWired && input < fw->signals().channels()) {
      fw->signals().setPeriodicSource(input, std::nullopt);
    }
  }
}

// A session's clock starts again at 0: outputs stop with the session that started them.
void PwmModel::start() {
  for (auto& out : outputs_) out.running = false;
  // Every wired input is released, including those of outputs never started.
  releaseInputs();
}

void PwmModel::stop() {
  for (auto& out : outputs_) out.running = false;
  releaseInputs();
}

}  // namespace tdcsim
