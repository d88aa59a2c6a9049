/*
 * Turns channel timings into writes to the shared staging registers followed by load and start
 * pulses; timings come in clock cycles, in seconds, or as a frequency and duty cycle. The
 * constructor reads the clock from the node metadata, and the channel count and counter limits
 * from the module. Every public call checks channels and timings against those values. Times in
 * seconds pass through toCycles and wholeCycles into whole clock cycles, then through the forms
 * that take cycles.
 */
#include "modules/pwmmodule.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "vizerologger.h"

const char* const PWMModule::NAME = "PWM Module";
const unsigned int PWMModule::TID = 0xF09F9388;

namespace {

// 2^width - 1 for a counter `width` bits wide; registers hold at most 32 bits.
std::uint32_t counterMax(std::uint32_t width) {
  // A shift by 32 or more would be undefined, so those widths give the full register range. Width
  // 16 gives 65535 and width 0 gives 0.
  if (width >= 32) return 0xFFFFFFFFu;
  return (std::uint32_t{1} << width) - 1;
}

// Above any value a 32-bit register holds: a count that reaches it is out of range.
constexpr std::uint64_t kBeyondRegister = std::uint64_t{1} << 32;

// How far from a whole number of cycles, relative to the count (and at least 1e-9 cycles), a
// value is still taken as that number: far above the rounding error of a product of two
// doubles, far below any fraction of a cycle anyone asks for.
constexpr double kWholeCycleTolerance = 1e-9;

}  // namespace

double PWMModule::wholeCycles(double cycles) {
  const double nearest = std::round(cycles);
  // Example: 2.9999999999999996 is within 3e-9 of 3 and becomes 3, while 2.5 is 0.5 from 3 and
  // truncates to 2. From 5e8 cycles on, the allowed distance reaches 0.5, so such values always go
  // to the nearest whole number.
  if (std::fabs(cycles - nearest) <= kWholeCycleTolerance * std::max(1.0, std::fabs(cycles))) {
    return nearest;
  }
  return std::trunc(cycles);
}

PWMModule::PWMModule(hwlink& link, unsigned int index, TDCBackend& backend,
                     TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{1, 0, 0}) {
  frequency = this->node->getMetadata(0);
  // With a clock of 0 the period is 0. setFrequency then refuses every frequency, and finite
  // durations in seconds all convert to 0 cycles.
  period = frequency != 0 ? 1.0 / frequency : 0.0;
  checkTypeID();
  checkPresence();
  channels = readWord(link, address + CHANNEL_COUNT);
  delayMax = counterMax(readWord(link, address + DELAY_WIDTH));
  periodMax = counterMax(readWord(link, address + PERIOD_WIDTH));
  // This keeps every valid channel index below 32, so the mask shifts stay defined.
  if (channels > MAX_CHANNELS) {
    VZ_LOG_ERROR("Unsupported channel count {:d} (at most {:d})", channels, MAX_CHANNELS);
    throw std::invalid_argument("Invalid metadata");
  }
}

void PWMModule::validateChannel(std::uint32_t channel) const {
  if (channel >= channels) {
    VZ_LOG_WARN("Invalid channel number {:d}", channel);
    throw std::invalid_argument(
        channels == 0
            ? fmt::format("Invalid channel number {} (the PWM module has no channels)", channel)
            : fmt::format("Invalid channel number {} (the PWM module has channels 0-{})", channel,
                          channels - 1));
  }
}

void PWMModule::validateChannel(const std::vector<std::uint32_t>& list) const {
  for (const std::uint32_t c : list) validateChannel(c);
}

void PWMModule::validateTiming(std::uint64_t delay, std::uint64_t tUp, std::uint64_t tDown) const {
  if (delay > delayMax) throw std::invalid_argument("Maximum delay exceeded");
  // Summed in 64 bits: two 32-bit halves never wrap around to a small period.
  if (tUp + tDown > periodMax) throw std::invalid_argument("Maximum period (Tup + Tdown) exceeded");
}

std::uint64_t PWMModule::toCycles(seconds t) const {
  const double cycles = wholeCycles(static_cast<double>(frequency) * t.count());
  // The negated comparison also rejects NaN, which fails every comparison.
  if (!(cycles >= 0.0)) throw std::invalid_argument("Invalid duration");
  // Clamped to 2^32, so the conversion from double stays defined and validateTiming, whose limits
  // are at most 2^32 - 1, rejects the value.
  if (cycles >= static_cast<double>(kBeyondRegister)) return kBeyondRegister;
  return static_cast<std::uint64_t>(cycles);
}

std::uint32_t PWMModule::getChannelsBitMask(const std::vector<std::uint32_t>& list) {
  std::uint32_t mask = 0;
  for (const std::uint32_t c : list) mask |= std::uint32_t{1} << c;  // c < MAX_CHANNELS
  return mask;
}

void PWMModule::regPulse(unsigned int offset, std::uint32_t value) {
  // Writing 0 first gives the firmware a 0-to-mask transition even when the register already holds
  // this mask.
  writeWord(link, address + offset, 0);
  writeWord(link, address + offset, value);
}

void PWMModule::load(std::uint32_t channel, std::uint32_t delay, std::uint32_t tUp,
                     std::uint32_t tDown) {
  writeWord(link, address + DELAY, delay);
  writeWord(link, address + TUP, tUp);
  writeWord(link, address + TDOWN, tDown);
  // The staging writes come first, so the load pulse latches this call's values and not the
  // previous call's.
  regPulse(LOAD_MASK, std::uint32_t{1} << channel);
}

void PWMModule::configChannels(std::uint32_t channel, std::uint32_t delay, std::uint32_t tUp,
                               std::uint32_t tDown, bool start) {
  validateChannel(channel);
  validateTiming(delay, tUp, tDown);
  load(channel, delay, tUp, tDown);
  if (start) regPulse(START_MASK, std::uint32_t{1} << channel);
}

void PWMModule::configChannels(std::uint32_t channel, seconds delay, seconds tUp, seconds tDown,
                               bool start) {
  validateChannel(channel);
  const std::uint64_t d = toCycles(delay), up = toCycles(tUp), down = toCycles(tDown);
  // The check runs in 64 bits before the casts, so the narrowing below cannot cut a too-long time
  // down to a value that looks valid; the callee checks again.
  validateTiming(d, up, down);
  configChannels(channel, static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(up),
                 static_cast<std::uint32_t>(down), start);
}

void PWMModule::configChannels(const std::vector<std::uint32_t>& list,
                               const std::vector<std::uint32_t>& delays,
                               const std::vector<std::uint32_t>& tUps,
                               const std::vector<std::uint32_t>& tDowns, bool start) {
  validateChannel(list);
  if (delays.size() < list.size() || tUps.size() < list.size() || tDowns.size() < list.size()) {
    throw std::out_of_range("Fewer values than channels");
  }
  // Only the first list.size() entries of each list are read or checked.
  for (std::size_t i = 0; i < list.size(); ++i) validateTiming(delays[i], tUps[i], tDowns[i]);
  for (std::size_t i = 0; i < list.size(); ++i) load(list[i], delays[i], tUps[i], tDowns[i]);
  // Channels are latched one at a time but started by one mask pulse. An empty list with start
  // pulses a zero mask.
  if (start) startPWM(list);
}

void PWMModule::configChannels(const std::vector<std::uint32_t>& list,
                               const std::vector<seconds>& delays, const std::vector<seconds>& tUps,
                               const std::vector<seconds>& tDowns, bool start) {
  validateChannel(list);
  if (delays.size() < list.size() || tUps.size() < list.size() || tDowns.size() < list.size()) {
    throw std::out_of_range("Fewer values than channels");
  }
  std::vector<std::uint32_t> d(list.size()), up(list.size()), down(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint64_t cd = toCycles(delays[i]), cu = toCycles(tUps[i]), cn = toCycles(tDowns[i]);
    validateTiming(cd, cu, cn);
    d[i] = static_cast<std::uint32_t>(cd);
    up[i] = static_cast<std::uint32_t>(cu);
    down[i] = static_cast<std::uint32_t>(cn);
  }
  configChannels(list, d, up, down, start);
}

std::pair<double, double> PWMModule::setFrequency(std::uint32_t channel, double f,
                                                  double dutyCycle) {
  validateChannel(channel);
  if (!(f > 0.0) || !std::isfinite(f)) throw std::invalid_argument("Invalid frequency");
  if (!(dutyCycle >= 0.0 && dutyCycle <= 1.0)) throw std::invalid_argument("Invalid duty cycle");
  // Whole clock cycles per period, computed in double so that no value wraps.
  const double cycles = wholeCycles(static_cast<double>(frequency) / f);
  // Rejects a frequency above the clock (fewer than 1 cycle per period) and a clock of 0.
  if (!(cycles >= 1.0)) throw std::invalid_argument("Invalid frequency");
  if (cycles > static_cast<double>(periodMax)) {
    throw std::invalid_argument("Maximum period (Tup + Tdown) exceeded");
  }
  const auto total = static_cast<std::uint32_t>(cycles);
  // Example: with a 100 MHz clock and f = 3 MHz, 33.33 cycles become 33. A duty cycle of 0.5 gives
  // 16.5, truncated to 16, so the output is high for 16 cycles and low for 17. The result is about
  // 3.0303 MHz at a duty cycle of 16/33 = 0.4848. min keeps high at most total, so total - high
  // cannot wrap.
  const auto high = static_cast<std::uint32_t>(std::min(wholeCycles(cycles * dutyCycle), cycles));
  configChannels(channel, 0u, high, total - high, true);
  return {1.0 / (total * period), static_cast<double>(high) / total};
}

void PWMModule::startPWM(std::uint32_t channel) {
  validateChannel(channel);
  regPulse(START_MASK, std::uint32_t{1} << channel);
}

void PWMModule::startPWM(const std::vector<std::uint32_t>& list) {
  validateChannel(list);
  regPulse(START_MASK, getChannelsBitMask(list));
}

void PWMModule::resetPWM(std::uint32_t channel) {
  resetPWM(std::vector<std::uint32_t>{channel});
}

void PWMModule::resetPWM(const std::vector<std::uint32_t>& list) {
  validateChannel(list);
  const std::uint32_t mask = getChannelsBitMask(list);
  // Only Tup is restaged. The staged delay and Tdown keep whatever the last configuration wrote,
  // and they are latched along with it.
  writeWord(link, address + TUP, 0);
  regPulse(LOAD_MASK, mask);
  regPulse(START_MASK, mask);
}
