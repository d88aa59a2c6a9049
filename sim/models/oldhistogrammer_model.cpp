/*
 * Simulates the histogrammer. bind ties the model to its TDC's timing values and to the channel
 * models that report edge settings. start builds a private signal model for each session. Register
 * writes to START, PAUSE, RESET_BINS and FORCE_PUSH drive begin, end, advanceTo and pushBlock, and
 * the timers set up in begin also call advanceTo. advanceTo generates events slice by slice and
 * bins each measure event by its time since the last reference event. Any clear or push first
 * advances to the current time, so events up to that moment are counted.
 */
#include "models/oldhistogrammer_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/tdcchannel_model.h"

namespace tdcsim {

namespace {
// Events are generated in slices of at most this much simulated time.
constexpr SimTime kSlice = kPsPerSecond / 100;
// Far beyond any integration, far from overflowing simulated time.
constexpr double kLongestPs = 4e18;
}  // namespace

OldHistogrammerModel::OldHistogrammerModel(const ModuleDesc& desc) : RegisterBlock(desc) {}

void OldHistogrammerModel::bind(Firmware& fw) {
  ModuleModel::bind(fw);
  // The register is clamped before the bins are sized, so reads see the clamped value: N = 24
  // becomes 20, giving 1048576 bins.
  if (reg(BIN_COUNT_LOG2) > kMaxBinCountLog2) setReg(BIN_COUNT_LOG2, kMaxBinCountLog2);
  counts_.assign(std::size_t{1} << reg(BIN_COUNT_LOG2), 0);
  const TdcDesc& tdc = fw.description().tdc;
  periodPs_ = tdc.period_ps;
  fineBits_ = tdc.fine_bits;
  triggerHz_ = tdc.beltbus_hz;
  const auto& meta = desc().metadata;
  // Without metadata no channel is mapped, so edgeOf finds no edge and no event is ever binned.
  if (meta.empty()) return;
  if (ModuleModel* m = fw.module(meta[0])) {
    const auto& t = m->desc().metadata;
    // Metadata words 0, 2 and 4 of the named TDC module override the firmware-wide period, fine
    // bits and trigger clock.
    if (t.size() > 0) periodPs_ = t[0];
    if (t.size() > 2) fineBits_ = t[2];
    if (t.size() > 4) triggerHz_ = t[4];
  }
  for (const ModuleRef& ref : flatten(fw.description())) {
    const ModuleDesc& m = *ref.module;
    if (m.type != "channel" || m.metadata.size() < 2 || m.metadata[0] != meta[0]) continue;
    const std::uint32_t index = m.metadata[1];
    // Channels are indexed by their metadata word 1. Gaps stay null, and indices at or past
    // Limits::kMaxChannels are skipped.
    if (index >= Limits::kMaxChannels) continue;
    if (channels_.size() <= index) channels_.resize(index + 1, nullptr);
    channels_[index] = fw.module(ref.handle);
  }
}

void OldHistogrammerModel::start() {
  // Each session gets a fresh copy of the shared signal configuration. begin and advanceTo do
  // nothing until this exists.
  signals_ = std::make_unique<SignalModel>(firmware()->signals().config());
  running_ = false;
  tick_ = autoPush_ = timeTrigger_ = 0;
}

void OldHistogrammerModel::stop() {
  running_ = false;  // the session's timers are gone
  tick_ = autoPush_ = timeTrigger_ = 0;
  signals_.reset();
}

// The high word comes from offset + 4: 0x210 = 5 and 0x214 = 1 give 0x100000005.
std::uint64_t OldHistogrammerModel::reg64(std::uint32_t offset) const {
  return std::uint64_t{reg(offset + 4)} << 32 | reg(offset);
}

std::optional<Edge> OldHistogrammerModel::edgeOf(std::uint32_t channel) const {
  if (channel >= channels_.size() || channels_[channel] == nullptr) return std::nullopt;
  const auto* ch = dynamic_cast<const ChannelModel*>(channels_[channel]);
  if (ch == nullptr) return std::nullopt;
  const std::uint32_t edges = ch->edges();
  // Bit 0 wins when both bits are set. With neither bit set, the channel contributes nothing.
  if (edges & 1u) return Edge::rising;
  if (edges & 2u) return Edge::falling;
  return std::nullopt;
}

xfer_error OldHistogrammerModel::read(std::uint32_t offset, std::uint32_t& value) {
  if (offset == PAUSE) {
    // The running status is returned in place of any stored value.
    value = running_ ? 1 : 0;
    return xfer_error::ok;
  }
  return RegisterBlock::read(offset, value);
}

xfer_error OldHistogrammerModel::write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case 0x100:
    case 0x104:
    case 0x108:
    case CAPABILITIES:
    case BLOCK:
      return xfer_error::ok;  // read-only
    case RESET_BINS:
      // The old bins first take the events up to now. Otherwise the next advance would put events
      // from before the reset into the cleared bins. The tag wraps from 15 to 0.
      if (running_) advanceTo(firmware()->now());
      std::fill(counts_.begin(), counts_.end(), 0);
      tag_ = (tag_ + 1) & 0xFu;
      return xfer_error::ok;
    case START:
      tag_ = value & 0xFu;
      // START while integrating only changes the tag.
      if (!running_) begin();
      return xfer_error::ok;
    case PAUSE:
      if (running_) {
        advanceTo(firmware()->now());
        end();
      }
      return xfer_error::ok;
    case FORCE_PUSH:
      if (running_) advanceTo(firmware()->now());
      // A push also works while idle: it sends the current counts and clears them.
      pushBlock();
      return xfer_error::ok;
    case BIT_TRUNC:
    case TIME_OFFSET:
      return RegisterBlock::write(offset, value & 0xFFu);
    default:
      return RegisterBlock::write(offset, value);
  }
}

void OldHistogrammerModel::begin() {
  Firmware* fw = firmware();
  if (fw == nullptr || !signals_) return;
  running_ = true;
  binned_ = 0;
  // Clearing the reference keeps a reference event from an earlier integration from pairing with
  // new measure events.
  lastRef_.reset();
  cursor_ = fw->now();
  endAt_ = std::numeric_limits<SimTime>::max();
  // Timers may run late (the firmware thread catches up): each tick works up to its own time.
  const SimTime first = cursor_;
  // Each timer advances to its own due time, not to now. Ticks that run late therefore still cut
  // the same slices.
  tick_ = fw->every(first + kSlice, kSlice, [this, due = first]() mutable {
    due += kSlice;
    advanceTo(due);
  });
  // The auto-push register is read only here, so a change to it takes effect at the next start.
  if (reg(AUTO_PUSH) != 0) {
    autoPush_ = fw->every(first + kAutoPushPeriod, kAutoPushPeriod, [this, due = first]() mutable {
      due += kAutoPushPeriod;
      advanceTo(due);
      pushBlock();
    });
  }
  const std::uint64_t cycles = reg64(TIME_TRIG);
  if (cycles != 0 && triggerHz_ > 0) {
    // cycles / Hz gives seconds: 1000 cycles at 1 MHz make 1e9 ps. The cap keeps the sum inside
    // SimTime.
    const double ps = std::min(static_cast<double>(cycles) * 1e12 / triggerHz_, kLongestPs);
    endAt_ = first + static_cast<SimTime>(ps);
    timeTrigger_ = fw->schedule(endAt_, [this] {
      advanceTo(endAt_);
      // advanceTo may already have ended the integration on the event trigger and pushed. The
      // check keeps a second push from following.
      if (running_) {
        end();
        pushBlock();
      }
    });
  }
}

void OldHistogrammerModel::end() {
  Firmware* fw = firmware();
  running_ = false;
  // Every nonzero timer is cancelled, and all three ids are zeroed, even with no firmware.
  for (Firmware::TimerId* t : {&tick_, &autoPush_, &timeTrigger_}) {
    if (*t != 0 && fw != nullptr) fw->cancel(*t);
    *t = 0;
  }
}

void OldHistogrammerModel::pushBlock() {
  Firmware* fw = firmware();
  if (fw == nullptr) return;
  std::vector<std::uint32_t> words(counts_.size());
  // Counts saturate at 2^28 - 1, so the shift by 4 fits: count 3 with tag 5 gives 0x35.
  for (std::size_t i = 0; i < counts_.size(); ++i) words[i] = counts_[i] << 4 | tag_;
  std::fill(counts_.begin(), counts_.end(), 0);
  fw->push(desc().address + BLOCK, std::move(words));
}

void OldHistogrammerModel::advanceTo(SimTime t) {
  if (!running_ || !signals_) return;
  t = std::min(t, endAt_);  // a time trigger ends the integration there
  const std::uint32_t refCh = reg(REF_CHANNEL) & 0xFFFF, measCh = reg(MEAS_CHANNEL) & 0xFFFF;
  // The cap at 63 keeps the shift within the width of the 64-bit difference.
  const std::uint32_t shift = std::min<std::uint32_t>(reg(BIT_TRUNC), 63);
  // The offset counts TDC clock periods of 2^fineBits LSB each.
  const std::int64_t offset = std::int64_t{reg(TIME_OFFSET) & 0xFFu}
                              << std::min<std::uint32_t>(fineBits_, SignalModel::kMaxFineBits);
  const std::uint64_t eventsTrigger = reg64(EVENTS_TRIG);
  const SignalModel& shared = firmware()->signals();
  // The loop also stops once the event trigger has ended the integration.
  while (running_ && cursor_ < t) {
    const SimTime sliceEnd = std::min(t, cursor_ + kSlice);
    // The inputs as the instrument's comparators and pulse outputs drive them now.
    for (const std::uint32_t ch : {refCh, measCh}) {
      if (ch >= signals_->channels()) continue;
      signals_->setThreshold(ch, shared.threshold(ch));
      signals_->setPeriodicSource(ch, shared.periodicSource(ch));
    }
    // Edge settings are read per slice as well.
    const std::optional<Edge> refEdge = edgeOf(refCh), measEdge = edgeOf(measCh);
    signals_->generate(signals_->psToLsb(static_cast<double>(cursor_)),
                       signals_->psToLsb(static_cast<double>(sliceEnd)), events_);
    cursor_ = sliceEnd;
    for (const Event& e : events_) {
      // When both channels are the same and use the same edge, every event counts as a reference
      // and none is binned.
      if (e.channel == refCh && refEdge && e.edge == *refEdge) {
        lastRef_ = e.time;
        continue;
      }
      if (e.channel != measCh || !measEdge || e.edge != *measEdge || !lastRef_) continue;
      // For example, a measure event at 1500, a reference at 1000, an offset of 256 and T = 4 give
      // x = 244, which lands in bin 15. One reference serves every later measure event until the
      // next reference.
      const std::int64_t x = e.time - *lastRef_ - offset;
      if (x < 0) continue;
      const std::uint64_t bin = static_cast<std::uint64_t>(x) >> shift;
      if (bin >= counts_.size()) continue;
      if (counts_[bin] < kMaxCount) ++counts_[bin];
      // binned_ grows even when the bin is already saturated. When the trigger is hit, the rest of
      // the slice's events are dropped, and cursor_ already stands at sliceEnd.
      if (++binned_ >= eventsTrigger && eventsTrigger != 0) {
        end();
        pushBlock();
        return;
      }
    }
  }
}

}  // namespace tdcsim
