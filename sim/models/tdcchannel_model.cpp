/*
 * Implements the channel's registers over RegisterBlock: writes are masked to their widths, and
 * the period and CT registers are computed on read. The CT machine goes from idle to acquiring
 * (startCT schedules finishCT), then to data available (finishCT builds the table). It returns to
 * idle after the last CT_DATA read or an abort. The virtual delay mask comes from the TDC module
 * at bind.
 */
#include "models/tdcchannel_model.h"

#include <algorithm>
#include <cmath>

#include "rng.h"

namespace tdcsim {

namespace {

std::uint32_t metadataWord(const ModuleDesc& desc, std::size_t i) {
  return i < desc.metadata.size() ? desc.metadata[i] : 0;
}

}  // namespace

std::uint32_t virtualDelayMaskOf(const ModuleDesc& tdc) {
  if (tdc.metadata.size() < 6) return 0;
  const std::uint32_t width = tdc.metadata[5];
  // A shift by 32 or more is undefined for a 32-bit value, hence the explicit all-ones case; width
  // 12 gives 0xFFF and width 0 gives 0.
  return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
}

bool crossesThreshold(double amplitude, double threshold) {
  // Exactly 0 V counts as crossed; with an amplitude of -1 V the pulse crosses at -0.4 V but not
  // at +0.1 V or -1 V.
  if (amplitude > 0) return threshold >= 0 && threshold < amplitude;
  if (amplitude < 0) return threshold <= 0 && -threshold < -amplitude;
  return false;
}

ChannelModel::ChannelModel(const ModuleDesc& desc)
    : RegisterBlock(desc),
      tdcHandle_(metadataWord(desc, 0)),
      index_(metadataWord(desc, 1)),
      ctExponent_(std::min(metadataWord(desc, 2), kMaxCTExponent)) {}

void ChannelModel::bind(Firmware& fw) {
  ModuleModel::bind(fw);
  // If the handle names no module, the mask stays as it was (0 on the first bind), and
  // VIRTUAL_DELAY then stores 0.
  if (ModuleModel* tdc = fw.module(tdcHandle_)) vdMask_ = virtualDelayMaskOf(tdc->desc());
}

void ChannelModel::setPowerOnValue(std::uint32_t offset, std::uint32_t value) {
  if (offset == CT_STATUS) {
    ct_ = static_cast<CTState>(value);
    return;
  }
  RegisterBlock::setPowerOnValue(offset, value);
}

xfer_error ChannelModel::read(std::uint32_t offset, std::uint32_t& value) {
  switch (offset) {
    case PERIOD_LO:
      value = static_cast<std::uint32_t>(period());
      return xfer_error::ok;
    case PERIOD_HI:
      value = static_cast<std::uint32_t>(period() >> 32);
      return xfer_error::ok;
    case CT_STATUS:
      value = ct_;
      return xfer_error::ok;
    case CT_DATA:
      // Reads consume the table: with four words, the fourth read returns table_[3] and goes back
      // to idle, and a fifth read answers slverr.
      if (ct_ != CT_DATA_AVAILABLE || tableRead_ >= table_.size()) return xfer_error::slverr;
      value = table_[tableRead_++];
      if (tableRead_ == table_.size()) {
        ct_ = CT_IDLE;
        table_.clear();
        tableRead_ = 0;
      }
      return xfer_error::ok;
    default:
      return RegisterBlock::read(offset, value);
  }
}

xfer_error ChannelModel::write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case EDGE:
      return RegisterBlock::write(offset, value & 3u);
    case DEADTIME_RISING_HI:
    case DEADTIME_FALLING_HI:
      return RegisterBlock::write(offset, value & 0xFFFFu);  // 48-bit dead times
    case VIRTUAL_DELAY:
      return RegisterBlock::write(offset, value & vdMask_);
    case VIRTUAL_DELAY_ENABLE:
      return RegisterBlock::write(offset, value & 1u);
    case PERIOD_LO:
    case PERIOD_HI:
    case CT_STATUS:
    case CT_DATA:
      return xfer_error::ok;  // measurements and state: writes have no effect
    case CT_CONTROL:
      RegisterBlock::write(offset, value);
      // The value is stored in any case, but only CT_START while idle starts an acquisition; while
      // acquiring or holding data, a restart needs CT_ABORT first.
      if (value == CT_START && ct_ == CT_IDLE) startCT();
      return xfer_error::ok;
    case CT_ABORT:
      abortCT();
      return xfer_error::ok;
    default:
      return RegisterBlock::write(offset, value);
  }
}

void ChannelModel::stop() {
  // Simulated time starts again with the next session; an acquisition does not survive it.
  if (ct_ == CT_ACQUIRING) ct_ = CT_IDLE;
  ctTimer_ = 0;
}

std::uint32_t ChannelModel::edges() const {
  return reg(EDGE) & 3u;
}

std::uint64_t ChannelModel::deadTime(bool falling) const {
  const std::uint32_t lo = falling ? DEADTIME_FALLING_LO : DEADTIME_RISING_LO;
  const std::uint32_t hi = falling ? DEADTIME_FALLING_HI : DEADTIME_RISING_HI;
  return std::uint64_t{reg(hi)} << 32 | reg(lo);
}

std::int64_t ChannelModel::virtualDelay() const {
  if (vdMask_ == 0 || (reg(VIRTUAL_DELAY_ENABLE) & 1u) == 0) return 0;
  // Offset binary: with mask 0xFFF, half is 2047, so register value 2047 means 0, 2048 means +1
  // and 0 means -2047.
  return static_cast<std::int64_t>(reg(VIRTUAL_DELAY)) - static_cast<std::int64_t>(vdMask_ / 2);
}

std::uint64_t ChannelModel::period() const {
  Firmware* fw = firmware();
  if (fw == nullptr || (edges() & 1u) == 0) return 0;
  const SignalModel& signals = fw->signals();
  if (index_ >= signals.channels()) return 0;
  const SignalConfig& cfg = signals.config();
  double periodPs = 0;
  // The SYNC period counts only if the SYNC pulse crosses the threshold; otherwise the rate
  // decides, so 1e6 pulses per second give 1e6 ps, which reads as 250000 with a 4 ps LSB.
  if (index_ == 0 && cfg.sync.period_ps > 0 &&
      crossesThreshold(cfg.sync.amplitude_v, signals.threshold(0))) {
    periodPs = cfg.sync.period_ps;
  } else if (const double rate = signals.expectedRate(index_); rate > 0) {
    periodPs = 1e12 / rate;
  }
  const double lsb = std::round(periodPs / signals.lsbPs());
  // Zero, negative and NaN results read 0, and the upper bound keeps the conversion below 2^64.
  return lsb > 0 && lsb < 1.8e19 ? static_cast<std::uint64_t>(lsb) : 0;
}

void ChannelModel::startCT() {
  Firmware* fw = firmware();
  // Acquiring is set before the checks, so with no firmware or no rate the machine stays acquiring
  // until aborted or stopped.
  ct_ = CT_ACQUIRING;
  table_.clear();
  tableRead_ = 0;
  if (fw == nullptr || index_ >= fw->signals().channels()) return;
  const double rate = fw->signals().expectedRate(index_);
  if (!(rate > 0)) return;  // nothing arrives: the acquisition never ends
  const double hits = static_cast<double>(kCTHitsPerBin) * std::ldexp(1.0, ctExponent_);
  // Example: exponent 10 needs 16 × 1024 = 16384 hits, which at 1e6 per second take 1.6384e10 ps;
  // 1e18 ps is the longest delay.
  const double ps = std::min(hits / rate * 1e12, 1e18);
  ctTimer_ = fw->schedule(fw->now() + static_cast<SimTime>(ps), [this] { finishCT(); });
}

void ChannelModel::finishCT() {
  ctTimer_ = 0;
  if (ct_ != CT_ACQUIRING) return;
  table_ = makeTable();
  tableRead_ = 0;
  ++ctRuns_;
  ct_ = CT_DATA_AVAILABLE;
}

void ChannelModel::abortCT() {
  if (ctTimer_ != 0 && firmware() != nullptr) firmware()->cancel(ctTimer_);
  ctTimer_ = 0;
  ct_ = CT_IDLE;
  table_.clear();
  tableRead_ = 0;
}

std::vector<std::uint32_t> ChannelModel::makeTable() const {
  // The taps of a delay line: widths vary by about a quarter around the nominal one, the same
  // taps on every acquisition of this channel; the hits they collect vary from run to run.
  const std::size_t n = std::size_t{1} << ctExponent_;
  std::uint64_t seed = (firmware() ? firmware()->description().seed : 1) * 0x9E3779B97F4A7C15ull +
                       std::uint64_t{index_} + 1;
  Rng taps(splitmix64(seed));
  Rng hits(splitmix64(seed) + ctRuns_);
  std::vector<double> width(n);
  double total = 0;
  for (double& w : width) {
    // Floored at 0.05 so that a large negative draw cannot give a zero or negative width.
    w = std::max(0.05, 1.0 + 0.25 * taps.gaussian());
    total += w;
  }
  const double expected = static_cast<double>(kCTHitsPerBin) * static_cast<double>(n);
  std::vector<std::uint32_t> table(n);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double mean = expected * width[i] / total;
    // Each tap gets its share of 16 × n hits, with noise of standard deviation sqrt(mean); four
    // equal taps each have a mean of 16 and noise of about 4.
    const double h = std::max(0.0, std::round(mean + std::sqrt(mean) * hits.gaussian()));
    sum += static_cast<std::uint64_t>(h);
    // The running sum keeps the table non-decreasing, and it saturates at 0xFFFFFFFF rather than
    // wrapping.
    table[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
  }
  return table;
}

}  // namespace tdcsim
