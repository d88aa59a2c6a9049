/*
 * Models the XADC's status registers (offsets 0x200 to 0x2FF, XADC register r at 0x200 + 4 * r) as
 * 12-bit samples that drift slowly around a base value with simulated time, and passes every other
 * offset to RegisterBlock as plain storage. Power-on values from the description overwrite the
 * base samples or the temperature extremes. Each status read first samples the temperature and
 * folds it into the running maximum and minimum, then returns the requested register shifted into
 * bits 15..4.
 */
#include "xadc_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tdcsim {
namespace {

// XADC register numbers, not byte offsets: 0x20 is offset 0x200 + 4 * 0x20 = 0x280.
constexpr std::uint32_t kTemperature = 0x00;
constexpr std::uint32_t kMaxTemperature = 0x20;
constexpr std::uint32_t kMinTemperature = 0x24;

// Samples of a typical board: 40 degC, 1.0 V, 1.8 V, 0 V, 1.25 V, 0 V, 1.0 V.
constexpr std::array<std::uint16_t, 7> kTypical = {0x9F1, 0x555, 0x99A, 0x000, 0x6AB, 0x000, 0x555};

}  // namespace

XadcModel::XadcModel(const ModuleDesc& desc) : RegisterBlock(desc) {
  std::copy(kTypical.begin(), kTypical.end(), base_.begin());
}

bool XadcModel::isStatus(std::uint32_t offset) {
  return offset >= kWindow && offset < kWindow + 4 * kStatusRegisters;
}

void XadcModel::setPowerOnValue(std::uint32_t offset, std::uint32_t value) {
  if (!isStatus(offset)) {
    RegisterBlock::setPowerOnValue(offset, value);
    return;
  }
  // Offset 0x280 gives r = 0x80 / 4 = 0x20, the maximum; 0x290 gives 0x24, the minimum. Status
  // registers 0x21 to 0x23 and 0x25 to 0x3F fall through every branch and keep nothing.
  const std::uint32_t r = (offset - kWindow) / 4;
  // The sample sits in bits 15..4, so a power-on value of 0xA190 stores 0xA19; bits 3..0 are
  // discarded.
  const auto sample = static_cast<std::uint16_t>((value >> 4) & 0xFFF);
  if (r == kMaxTemperature) {
    max_ = sample;
  } else if (r == kMinTemperature) {
    min_ = sample;
  } else if (r < base_.size()) {
    base_[r] = sample;
  }
}

// Without a bound firmware, time stays at 0, so every sample reads the drift at phase 0.7 * r.
SimTime XadcModel::now() const {
  return firmware() ? firmware()->now() : 0;
}

std::uint16_t XadcModel::sampleAt(std::uint32_t r, SimTime t) const {
  if (r >= base_.size()) return 0;
  const double seconds = static_cast<double>(t) / static_cast<double>(kPsPerSecond);
  // Temperature: +-8 LSB (about 1 degC) over ten minutes; supplies +-3 LSB (about 2 mV) over
  // five, each with its own phase. A channel at 0 V stays there.
  const bool temperature = r == kTemperature;
  const double amplitude = temperature ? 8.0 : (base_[r] == 0 ? 0.0 : 3.0);
  const double period = temperature ? 600.0 : 300.0;
  const double drift = amplitude * std::sin(2.0 * std::numbers::pi * seconds / period + 0.7 * r);
  // With a base of 0x9F1 (2545), the temperature stays within 2537 to 2553; the clamp only matters
  // for bases within 8 LSB of 0 or 0xFFF.
  const long value = std::lround(base_[r] + drift);
  return static_cast<std::uint16_t>(std::clamp(value, 0L, 0xFFFL));
}

void XadcModel::track(std::uint16_t temperature) {
  max_ = std::max(max_, temperature);
  min_ = std::min(min_, temperature);
}

xfer_error XadcModel::read(std::uint32_t offset, std::uint32_t& value) {
  if (!isStatus(offset)) return RegisterBlock::read(offset, value);
  const std::uint32_t r = (offset - kWindow) / 4;
  // Temperature is sampled on a read of any status register, so the extremes follow only the
  // temperatures seen at read times, not the whole drift curve.
  const std::uint16_t temperature = sampleAt(kTemperature, now());
  track(temperature);
  std::uint16_t sample = 0;
  if (r == kMaxTemperature) {
    sample = max_;
  } else if (r == kMinTemperature) {
    sample = min_;
  } else {
    sample = sampleAt(r, now());
  }
  value = static_cast<std::uint32_t>(sample) << 4;
  return xfer_error::ok;
}

xfer_error XadcModel::write(std::uint32_t offset, std::uint32_t value) {
  // The status registers are read-only; the XADC ignores writes to them.
  if (isStatus(offset)) return xfer_error::ok;
  return RegisterBlock::write(offset, value);
}

}  // namespace tdcsim
