/*
 * Models the TDC's event counter: it integrates channel events over back-to-back windows that
 * start at an epoch and serves the counts of the last completed window as a block of words. bind
 * takes the channel count, the time unit and the channel models from the TDC. restart runs from
 * start and from writes to the integration time or auto-push; it resets the epoch and can arm a
 * periodic push timer. Reads compute their window lazily through block, and pushBlock computes its
 * tick's window. Both call count, which draws the pulses, applies dead time and dividers, and
 * records the window in counted_ so it is not drawn twice.
 */
#include "models/counter_model.h"

#include <algorithm>
#include <cmath>

#include "models/tdcchannel_model.h"

namespace tdcsim {

namespace {

// Channel indices are 16 bits wide on the TDC; descriptions stay far below.
constexpr std::uint32_t kMaxChannels = 4096;

std::uint64_t poisson(Rng& rng, double mean) {
  // The negated comparison also sends a NaN mean to 0.
  if (!(mean > 0)) return 0;
  // For small means, uniforms are multiplied until the product falls below e^-mean, and k counts
  // the extra factors. From 30 up, a rounded normal draw is used, clamped to [0, 1e18].
  if (mean < 30) {
    const double limit = std::exp(-mean);
    std::uint64_t k = 0;
    for (double p = rng.uniform(); p > limit; p *= rng.uniform()) ++k;
    return k;
  }
  const double x = std::round(mean + std::sqrt(mean) * rng.gaussian());
  return x <= 0 ? 0 : static_cast<std::uint64_t>(std::min(x, 1e18));
}

// SYNC pulses at phase + k * period (k >= 0) inside [t0, t1).
std::uint64_t pulsesIn(double phase, double period, SimTime t0, SimTime t1) {
  const auto before = [&](SimTime t) {
    // Counts the pulses strictly before t. With phase 100, period 1000, t0 0 and t1 2500:
    // before(2500) = ceil(2.4) = 3 (pulses at 100, 1100 and 2100) and before(0) = 0, so the result
    // is 3.
    return std::max(0.0, std::ceil((static_cast<double>(t) - phase) / period));
  };
  return static_cast<std::uint64_t>(std::max(0.0, before(t1) - before(t0)));
}

// A prescaler that lets one event in `divider + 1` through; `remainder` carries over.
std::uint32_t prescale(std::uint64_t events, std::uint32_t divider, std::uint64_t& remainder) {
  // With divider 3, remainder 2 and 9 events: all is 11, so 2 events pass and 3 carry over.
  const std::uint64_t d = std::uint64_t{divider} + 1;
  const std::uint64_t all = events + remainder;
  remainder = all % d;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(all / d, 0xFFFFFFFFu));
}

}  // namespace

CounterModel::CounterModel(const ModuleDesc& desc) : RegisterBlock(desc) {
  tdcHandle_ = desc.metadata.size() > 0 ? desc.metadata[0] : 0;
  // Any metadata word 1 other than INPUTLOGIC gives a belt-bus counter.
  kind_ = desc.metadata.size() > 1 && desc.metadata[1] == INPUTLOGIC ? INPUTLOGIC : BELTBUS;
}

void CounterModel::bind(Firmware& fw) {
  ModuleModel::bind(fw);
  const TdcDesc& tdc = fw.description().tdc;
  std::uint32_t periodPs = tdc.period_ps;
  std::uint32_t beltbusHz = tdc.beltbus_hz;
  channels_ = tdc.channels;
  // Metadata of the TDC module overrides the instrument description's period, channel count and
  // belt-bus frequency.
  if (ModuleModel* m = fw.module(tdcHandle_)) {
    const auto& meta = m->desc().metadata;
    if (meta.size() > 0) periodPs = meta[0];
    if (meta.size() > 1) channels_ = meta[1];
    if (meta.size() > 4) beltbusHz = meta[4];
  }
  channels_ = std::min(channels_, kMaxChannels);
  // A 100 MHz belt bus gives 10000 ps. A zero frequency gives unit 0, so window() is 0 and the
  // counter stays stopped.
  unitPs_ = kind_ == INPUTLOGIC ? periodPs : (beltbusHz != 0 ? 1e12 / beltbusHz : 0.0);

  inputs_.assign(channels_, nullptr);
  // Scans handles from 1 until the firmware returns null. A later channel with the same TDC and
  // index replaces an earlier one.
  for (std::uint32_t handle = 1; ModuleModel* m = fw.module(handle); ++handle) {
    auto* ch = dynamic_cast<ChannelModel*>(m);
    if (ch != nullptr && ch->tdcHandle() == tdcHandle_ && ch->index() < channels_)
      inputs_[ch->index()] = ch;
  }
  remainders_.assign(channels_, {});
  // With 8 channels, the block is 9 words for input logic and 17 for belt bus.
  block_.assign(kind_ == INPUTLOGIC ? channels_ + 1 : 2 * channels_ + 1, 0);
  // The module address is mixed into the seed, so counters sharing one description draw different
  // streams.
  std::uint64_t seed = fw.description().seed ^ (std::uint64_t{desc().address} << 20);
  rng_ = Rng(splitmix64(seed));
}

SimTime CounterModel::window() const {
  const std::uint32_t raw = reg(INTEGRATION_TIME);
  if (raw < 2) return 0;
  return static_cast<SimTime>(std::llround(static_cast<double>(raw) * unitPs_));
}

const std::vector<std::uint32_t>& CounterModel::block(SimTime now) {
  const SimTime w = window();
  if (w > 0 && now >= epoch_) {
    // With w 1000 and now − epoch 2500, the last completed window is 1, which ended at 2000.
    // Before the first window ends, last is −1 and the block keeps what it held.
    const std::int64_t last = (now - epoch_) / w - 1;
    // A window is drawn once, so repeated reads within it return the same counts.
    if (last >= 0 && last != counted_) count(last);
  }
  return block_;
}

void CounterModel::count(std::int64_t window) {
  Firmware* fw = firmware();
  const SimTime w = this->window();
  const SimTime t0 = epoch_ + window * w;
  const SimTime t1 = t0 + w;
  const double seconds = static_cast<double>(w) / static_cast<double>(kPsPerSecond);
  const SignalModel& signals = fw->signals();
  const SignalConfig& cfg = signals.config();
  const double lsbPs = signals.lsbPs();

  std::fill(block_.begin(), block_.end(), 0);
  block_[0] = reg(INTEGRATION_TIME);
  for (std::uint32_t c = 0; c < channels_; ++c) {
    const ChannelModel* ch = inputs_[c];
    // A channel without a model, or beyond the signal model, counts 0.
    if (ch == nullptr || c >= signals.channels()) continue;
    // The periodic SYNC on channel 0, and everything else as one Poisson process.
    double rate = signals.expectedRate(c);
    double syncPeriod = 0;
    if (c == 0 && cfg.sync.period_ps > 0 &&
        crossesThreshold(cfg.sync.amplitude_v, signals.threshold(0))) {
      syncPeriod = cfg.sync.period_ps;
      // The SYNC's own rate is taken out of the Poisson rate so its pulses are not counted twice:
      // a period of 1e6 ps removes 1e6 per second.
      rate = std::max(0.0, rate - 1e12 / syncPeriod);
    }
    const std::uint64_t pulses = poisson(rng_, rate * seconds);
    const std::uint64_t syncs =
        syncPeriod > 0 ? pulsesIn(cfg.sync.phase_ps, syncPeriod, t0, t1) : 0;

    // Every pulse has a rising and a falling edge; each edge has its own dead time.
    std::uint64_t seen[2] = {0, 0};
    for (int e = 0; e < 2; ++e) {
      if ((ch->edges() & (1u << e)) == 0) continue;
      const double deadPs = static_cast<double>(ch->deadTime(e == 1)) * lsbPs;
      const double deadS = deadPs / static_cast<double>(kPsPerSecond);
      // Applies the non-paralysable dead-time loss: at 1e6 pulses per second and a 100 ns dead
      // time, the count is divided by 1.1.
      seen[e] = static_cast<std::uint64_t>(
          std::llround(static_cast<double>(pulses) / (1.0 + rate * deadS)));
      if (syncs > 0) {
        // SYNC pulses closer together than the dead time are thinned: a dead time of 2.5 periods
        // keeps every third pulse, ceil(syncs / 3).
        const double every = deadPs > 0 ? std::max(1.0, std::ceil(deadPs / syncPeriod)) : 1.0;
        seen[e] += static_cast<std::uint64_t>(std::ceil(static_cast<double>(syncs) / every));
      }
    }
    auto& rem = remainders_[c];
    if (kind_ == INPUTLOGIC) {
      // Input logic sums both edges through a single prescaler, so only rem[0] is used.
      block_[1 + c] = prescale(seen[0] + seen[1], ch->ilDivider(), rem[0]);
    } else {
      for (int e = 0; e < 2; ++e) {
        const std::uint32_t afterIl = prescale(seen[e], ch->ilDivider(), rem[e]);
        // The input-logic output feeds the belt-bus divider, and each stage keeps its own
        // remainder.
        block_[1 + 2 * c + e] = prescale(afterIl, ch->bbDivider(), rem[2 + e]);
      }
    }
  }
  counted_ = window;
}

xfer_error CounterModel::read(std::uint32_t offset, std::uint32_t& value) {
  // The word index comes from integer division, so an unaligned offset reads the word below it.
  if (offset >= BLOCK && (offset - BLOCK) / 4 < block_.size()) {
    value = block(firmware() ? firmware()->now() : 0)[(offset - BLOCK) / 4];
    return xfer_error::ok;
  }
  return RegisterBlock::read(offset, value);
}

xfer_error CounterModel::readBurst(std::uint32_t offset, std::uint32_t count,
                                   xfer_common::BurstType burst, std::uint32_t* out) {
  // One block for the whole burst, even when a window ends while it is read.
  if (burst != xfer_common::BurstType::FIXED && offset >= BLOCK &&
      (offset - BLOCK) / 4 + std::uint64_t{count} <= block_.size()) {
    const auto& words = block(firmware() ? firmware()->now() : 0);
    std::copy_n(words.begin() + (offset - BLOCK) / 4, count, out);
    return xfer_error::ok;
  }
  return ModuleModel::readBurst(offset, count, burst, out);
}

xfer_error CounterModel::write(std::uint32_t offset, std::uint32_t value) {
  // Writes to the block are accepted and ignored.
  if (offset >= BLOCK && (offset - BLOCK) / 4 < block_.size()) return xfer_error::ok;
  if (offset == AUTOPUSH) value &= 1u;
  const xfer_error e = RegisterBlock::write(offset, value);
  // restart runs after the store, so window() sees the new integration time.
  if (offset == INTEGRATION_TIME || offset == AUTOPUSH) restart();
  return e;
}

void CounterModel::start() {
  // If no firmware is bound, restart returns early and the epoch stays 0.
  epoch_ = 0;
  counted_ = -1;
  pushTimer_ = 0;
  restart();
}

void CounterModel::stop() {
  // The timer is not cancelled, because the instrument has already dropped it.
  pushTimer_ = 0;  // the instrument dropped every timer
}

// A new integration starts now (or at the start of the session).
void CounterModel::restart() {
  Firmware* fw = firmware();
  if (fw == nullptr) return;
  if (pushTimer_ != 0) fw->cancel(pushTimer_);
  pushTimer_ = 0;
  epoch_ = fw->now();
  counted_ = -1;
  const SimTime w = window();
  if ((reg(AUTOPUSH) & 1u) == 0 || w <= 0) return;
  // Picks the smallest multiple of w that is at least 1 ms. With w = 300 µs: ceil(1000/300) = 4,
  // so the period is 1.2 ms, the stride is 4 and the first push carries window 3.
  const SimTime period = w >= kMinPushPeriod ? w : (kMinPushPeriod + w - 1) / w * w;
  pushStride_ = period / w;
  pushWindow_ = pushStride_ - 1;
  pushTimer_ = fw->every(epoch_ + period, period, [this] { pushBlock(); });
}

// At the end of a window. The tick may run late (the firmware thread catches up), so the window
// is the tick's own, not the one the clock has reached.
void CounterModel::pushBlock() {
  // Skips counting when a read already drew this window.
  if (pushWindow_ != counted_) count(pushWindow_);
  pushWindow_ += pushStride_;
  firmware()->push(desc().address + BLOCK, block_);
}

}  // namespace tdcsim
