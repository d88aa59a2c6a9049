/*
 * Models the histogrammer and its synchronizer in simulated time. On apply the synchronizer copies
 * its staged bit words and calls setReleased on every attached histogrammer with one timestamp. A
 * histogrammer copies its registers into a Run when 1 is written to control, streams window 0,
 * then, while released, either schedules a timer per timed window or polls on a tick for trigger
 * windows. Both paths go through advanceTo, which generates inputs slice by slice from the
 * module's own SignalModel and bins the measure events.
 */
#include "models/histogrammer.h"

#include <algorithm>

#include "models/histencoding.h"
#include "models/tdcchannel_model.h"

namespace tdcsim {

// ---------------------------------------------------------------------------------------------
// Synchronizer

HistSynchronizerModel::HistSynchronizerModel(const ModuleDesc& desc) : RegisterBlock(desc) {
  // At power-on every histogrammer runs.
  for (std::uint32_t w = 0; w < kWords; ++w) {
    applied_[w] = 0xFFFFFFFFu;
    setReg(kBits + 4 * w, 0xFFFFFFFFu);
  }
}

xfer_error HistSynchronizerModel::write(std::uint32_t offset, std::uint32_t value) {
  if (offset != kApply) return RegisterBlock::write(offset, value);
  // Any other value written to the apply register is ignored and not stored.
  if (value != kApplyCommand) return xfer_error::ok;
  for (std::uint32_t w = 0; w < kWords; ++w) applied_[w] = reg(kBits + 4 * w);
  // One instant for every member: that is what the synchronizer is for.
  const SimTime now = firmware() ? firmware()->now() : 0;
  // Histogrammers without a bit are skipped; setReleased does nothing for a member whose state is
  // unchanged.
  for (HistogrammerModel* h : members_)
    if (h->syncBit()) h->setReleased(effective(*h->syncBit()), now);
  return xfer_error::ok;
}

bool HistSynchronizerModel::effective(std::uint32_t bit) const {
  // Bits past the 160 modelled ones count as set; e.g. bit 37 is bit 5 of word 1.
  if (bit / 32 >= kWords) return true;
  return (applied_[bit / 32] >> (bit % 32) & 1u) != 0;
}

// ---------------------------------------------------------------------------------------------
// Histogrammer

namespace {
constexpr std::uint32_t kRisingBit = 0x80000000u;
constexpr std::uint32_t kTriggerEnabled = 0x80000000u;
constexpr std::uint32_t kTriggerRising = 0x40000000u;
constexpr std::uint32_t kChannelEdgeRegister = 0x100;  // bank 1, word 0 of a channel
// Events are generated in slices of at most this much simulated time.
constexpr SimTime kSlice = kPsPerSecond / 100;
// How often trigger-window acquisitions look at their inputs.
constexpr SimTime kTriggerTick = kPsPerSecond / 100;
// Header values of a window: one not interpreted, the window number, the flags.
constexpr std::size_t kHeader = 3;

Edge edgeOf(std::uint32_t reg) {
  return (reg & kRisingBit) ? Edge::rising : Edge::falling;
}
std::uint32_t edgeBit(Edge e) {
  return e == Edge::rising ? 1u : 2u;
}
}  // namespace

// Registers are copied into it at arm, so register writes during an acquisition don't change it.
struct HistogrammerModel::Run {
  // Settings taken when the acquisition was armed.
  std::uint32_t refChannel = 0, measChannel = 0, triggerChannel = 0;
  Edge refEdge = Edge::rising, measEdge = Edge::rising, triggerEdge = Edge::rising;
  bool triggered = false;
  std::int64_t offset = 0, length = 1;
  std::uint32_t k = 0;
  bool multiHit = false;
  std::uint32_t used = 1;
  std::uint32_t windows = 0;  // 0: no end
  SimTime windowPs = 0;       // internal windows
  std::int64_t gateLsb = 0;   // 0: no gate
  std::uint32_t binMax = 1;

  // Progress.
  bool acquiring = false;
  bool started = false;
  SimTime cursor = 0;  // inputs before this instant were seen
  Firmware::TimerId timer = 0;
  SimTime windowEnd = 0;  // internal windows
  SimTime remaining = 0;  // of the current window while held
  bool windowOpen = false;
  std::int64_t windowStart = 0;  // LSB
  std::uint32_t number = 1;      // of the next window
  std::uint32_t done = 0;
  std::vector<std::uint32_t> bins;
  bool overflow = false;
  // Kept across windows, so a measure event can use a reference seen before its window opened.
  std::optional<std::int64_t> lastRef;
  bool stopTaken = false;       // single-hit: the first measure event after the reference was seen
  std::uint32_t edges[3] = {};  // enabled edges of reference, measure, trigger channel
  std::vector<Event> events;
};

HistogrammerModel::HistogrammerModel(const ModuleDesc& desc) : RegisterBlock(desc) {
  setReg(kStreamId, 2);
  setReg(kBinCountLog2, 10);
  // Power-on values of the read-only registers: 1024 bins with up to 32-bit counts, which arm caps
  // at the 29 bits a packed word carries.
  setReg(kBinValueLog2, 32);
}

HistogrammerModel::~HistogrammerModel() = default;

void HistogrammerModel::bind(Firmware& fw) {
  ModuleModel::bind(fw);
  const auto& meta = desc().metadata;
  // Capping here bounds the memory arm allocates; a zero bins-in-use register defaults to all
  // bins, since it holds the count minus one.
  if (reg(kBinCountLog2) > kMaxBinCountLog2) setReg(kBinCountLog2, kMaxBinCountLog2);
  if (reg(kUsedBins) == 0) setReg(kUsedBins, (1u << reg(kBinCountLog2)) - 1);
  // The channels of the TDC named by metadata word 0.
  if (!meta.empty()) {
    for (const ModuleRef& ref : flatten(fw.description())) {
      const ModuleDesc& m = *ref.module;
      // Metadata word 1 of a channel is its index; indices from kMaxChannels up are skipped and
      // gaps stay null.
      if (m.type != "channel" || m.metadata.size() < 2 || m.metadata[0] != meta[0]) continue;
      const std::uint32_t index = m.metadata[1];
      if (index >= Limits::kMaxChannels) continue;
      if (channels_.size() <= index) channels_.resize(index + 1, nullptr);
      channels_[index] = fw.module(ref.handle);
    }
  }
  if (meta.size() >= 3) {
    // Metadata word 1 names the synchronizer module and word 2 the bit; if that module is not a
    // synchronizer, the histogrammer has no bit and stays released.
    sync_ = dynamic_cast<HistSynchronizerModel*>(fw.module(meta[1]));
    if (sync_) {
      syncBit_ = meta[2];
      sync_->attach(*this);
      released_ = sync_->effective(meta[2]);
    }
  }
}

void HistogrammerModel::start() {
  // Each session gets a SignalModel built from the instrument's signal configuration, and any
  // earlier run is dropped.
  signals_ = std::make_unique<SignalModel>(firmware()->signals().config());
  run_.reset();
}

void HistogrammerModel::stop() {
  run_.reset();  // the session's timers are gone
  signals_.reset();
}

xfer_error HistogrammerModel::read(std::uint32_t offset, std::uint32_t& value) {
  if (offset == kRunning) {
    value = run_ ? 1 : 0;
    return xfer_error::ok;
  }
  return RegisterBlock::read(offset, value);
}

xfer_error HistogrammerModel::write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kStreamId:
    case kBinCountLog2:
    case kBinValueLog2:
    case kRunning:
      return xfer_error::ok;  // read-only
    case kReset:
      // Drops the run without an end marker, unlike a 0 written to control.
      if (value == kResetCommand) run_.reset();
      return xfer_error::ok;
    case kControl:
      // The value is stored either way; only 1 while idle and 0 while armed act.
      RegisterBlock::write(offset, value);
      if (value == 1 && !run_) arm();
      if (value == 0 && run_) disarm(true);
      return xfer_error::ok;
    default:
      return RegisterBlock::write(offset, value);
  }
}

std::int64_t HistogrammerModel::virtualDelayOf(std::uint32_t channel) const {
  if (channel >= channels_.size()) return 0;
  const auto* c = dynamic_cast<const ChannelModel*>(channels_[channel]);
  return c ? c->virtualDelay() : 0;
}

std::uint32_t HistogrammerModel::channelEdges(std::uint32_t channel) {
  if (channel >= channels_.size() || channels_[channel] == nullptr) return 0;
  std::uint32_t edge = 0;
  // A missing channel or a failed read gives 0: no edge enabled, so every event of that channel is
  // ignored.
  if (channels_[channel]->read(kChannelEdgeRegister, edge) != xfer_error::ok) return 0;
  return edge & 3u;
}

void HistogrammerModel::arm() {
  Firmware* fw = firmware();
  // Needs a bound firmware and the SignalModel made by start; otherwise the control write is only
  // stored.
  if (fw == nullptr || !signals_) return;
  auto run = std::make_unique<Run>();
  const std::uint32_t ref = reg(kRefChannel);
  const std::uint32_t meas = reg(kMeasChannel);
  const std::uint32_t trigger = reg(kTrigger);
  run->refChannel = ref & 0xFFFF;
  run->refEdge = edgeOf(ref);
  run->measChannel = meas & 0xFFFF;
  run->measEdge = edgeOf(meas);
  run->triggered = (trigger & kTriggerEnabled) != 0;
  run->triggerChannel = trigger & 0xFFFF;
  run->triggerEdge = (trigger & kTriggerRising) ? Edge::rising : Edge::falling;
  run->offset = static_cast<std::int64_t>(std::uint64_t{reg(kOffset + 4)} << 32 | reg(kOffset));
  run->length = static_cast<std::int64_t>(std::uint64_t{reg(kLength + 4)} << 32 | reg(kLength));
  // Capped so the shift by k in advanceTo stays below 64 bits.
  run->k = std::min<std::uint32_t>(reg(kBinWidthLog2), 63);
  run->multiHit = (reg(kMultiHit) & 1u) != 0;
  const std::uint32_t bins = 1u << reg(kBinCountLog2);
  const std::uint32_t used = reg(kUsedBins) + 1u;  // 0 after wrapping: the whole memory
  // E.g. 1024 bins and a register of 99 use 100 bins; 0xFFFFFFFF wraps to 0 and, like any count
  // above the bins, means all bins.
  run->used = used == 0 || used > bins ? bins : used;
  run->windows = reg(kWindowCount);
  const TdcDesc& tdc = fw->description().tdc;
  const SimTime gateUnit = SimTime{tdc.period_ps}
                           << std::min(tdc.gate_exponent, Limits::kMaxGateExponent);
  // At most about 50 days of simulated time: enough for any window, far from overflowing.
  run->windowPs = static_cast<SimTime>(
      std::min(static_cast<double>(reg(kWindowDuration)) * static_cast<double>(gateUnit), 4e18));
  run->gateLsb = signals_->psToLsb(static_cast<double>(SimTime{reg(kGate)} * gateUnit));
  const std::uint32_t valueLog2 = reg(kBinValueLog2);
  // E.g. a value log2 of 16 saturates bins at 65535; from 29 up the packed word's limit applies.
  run->binMax = valueLog2 >= 29 ? kHistWordMaxValue : (1u << valueLog2) - 1;
  run->bins.assign(run->used, 0);
  run_ = std::move(run);

  fw->push(desc().address + kRunning, {1});
  // The memory, cleared at start, goes out as window 0.
  sendWindow(0, false, run_->bins);
  if (released_) activate(fw->now());
}

void HistogrammerModel::disarm(bool endMarker) {
  if (!run_) return;
  if (run_->timer) firmware()->cancel(run_->timer);
  run_.reset();
  // 0xE0000000 is the one-value form's tag holding 0.
  if (endMarker) firmware()->stream(static_cast<std::uint8_t>(reg(kStreamId)), {0xE0000000u});
}

void HistogrammerModel::setReleased(bool released, SimTime now) {
  if (released == released_) return;
  released_ = released;
  if (!run_) return;
  released ? activate(now) : hold(now);
}

void HistogrammerModel::activate(SimTime now) {
  Run& run = *run_;
  if (run.acquiring) return;
  run.acquiring = true;
  run.cursor = now;  // inputs while held are not seen
  if (!run.started) {
    run.started = true;
    acquiringSince_ = now;
  }
  Firmware* fw = firmware();
  if (run.triggered) {
    // Trigger events open and close windows, so this timer only moves the input cursor up to the
    // present on each tick.
    run.timer = fw->every(now + kTriggerTick, kTriggerTick, [this] {
      if (run_) advanceTo(firmware()->now());
    });
    return;
  }
  if (run.windowPs == 0) return;  // no window duration: nothing is acquired
  // A window cut short by a hold resumes with its remaining time; otherwise a fresh one starts
  // now.
  if (!run.windowOpen) {
    openWindow(now);
    run.windowEnd = now + run.windowPs;
  } else {
    run.windowEnd = now + run.remaining;
  }
  run.timer = fw->schedule(run.windowEnd, [this] { windowTimer(); });
}

void HistogrammerModel::hold(SimTime now) {
  // Events up to the hold are counted first; this can end the run when a trigger closes the last
  // window, hence the check.
  advanceTo(now);
  if (!run_) return;
  Run& run = *run_;
  run.acquiring = false;
  if (run.timer) firmware()->cancel(run.timer);
  run.timer = 0;
  if (!run.triggered) run.remaining = std::max<SimTime>(run.windowEnd - now, 0);
}

void HistogrammerModel::windowTimer() {
  if (!run_) return;
  const SimTime end = run_->windowEnd;
  run_->timer = 0;
  // Advancing to the exact end rather than to the current time keeps later events out of this
  // window.
  advanceTo(end);
  closeWindow();
  Run& run = *run_;
  if (run.windows != 0 && run.done >= run.windows) {
    disarm(true);
    return;
  }
  // The next window opens at the old end, so timed windows follow each other without a gap.
  openWindow(end);
  run.windowEnd = end + run.windowPs;
  run.timer = firmware()->schedule(run.windowEnd, [this] { windowTimer(); });
}

void HistogrammerModel::openWindow(SimTime at) {
  Run& run = *run_;
  run.windowOpen = true;
  run.windowStart = signals_->psToLsb(static_cast<double>(at));
  std::fill(run.bins.begin(), run.bins.end(), 0);
  run.overflow = false;
}

void HistogrammerModel::closeWindow() {
  Run& run = *run_;
  // Numbers go up from 1 and done counts closed windows, so window 0 never counts toward
  // kWindowCount.
  sendWindow(run.number++, run.overflow, run.bins);
  ++run.done;
  run.windowOpen = false;
}

void HistogrammerModel::sendWindow(std::uint32_t number, bool overflow,
                                   const std::vector<std::uint32_t>& bins) {
  std::vector<std::uint32_t> values;
  values.reserve(bins.size() + kHeader);
  // The header is 0, the number capped at 29 bits and the overflow flag, then every used bin.
  // Window 0 with 1024 zero bins is 1027 values that all fit 4 bits: 146 words of seven values and
  // one of five.
  values.push_back(0);
  values.push_back(std::min(number, kHistWordMaxValue));
  values.push_back(overflow ? 1u : 0u);
  values.insert(values.end(), bins.begin(), bins.end());
  firmware()->stream(static_cast<std::uint8_t>(reg(kStreamId)), packHistogramValues(values));
  ++windowsSent_;
}

void HistogrammerModel::advanceTo(SimTime t) {
  while (run_ && run_->acquiring && run_->cursor < t) {
    Run& run = *run_;
    // Slices bound how many events are generated at once; thresholds, sources, delays and edge
    // enables are refreshed per slice, so a change takes effect at the next slice boundary.
    const SimTime sliceEnd = std::min(t, run.cursor + kSlice);
    // This module sees the thresholds the instrument's comparators have now.
    const SignalModel& shared = firmware()->signals();
    // So do pulse-generator outputs, and the channels' virtual delays shift their times.
    for (std::uint32_t ch : {run.refChannel, run.measChannel, run.triggerChannel}) {
      if (ch >= signals_->channels()) continue;
      signals_->setThreshold(ch, shared.threshold(ch));
      signals_->setPeriodicSource(ch, shared.periodicSource(ch));
    }
    const std::int64_t refDelay = virtualDelayOf(run.refChannel);
    const std::int64_t measDelay = virtualDelayOf(run.measChannel);
    run.edges[0] = channelEdges(run.refChannel);
    run.edges[1] = channelEdges(run.measChannel);
    run.edges[2] = run.triggered ? channelEdges(run.triggerChannel) : 0;
    signals_->generate(signals_->psToLsb(static_cast<double>(run.cursor)),
                       signals_->psToLsb(static_cast<double>(sliceEnd)), run.events);
    run.cursor = sliceEnd;

    for (const Event& e : run.events) {
      auto is = [&](std::uint32_t channel, Edge edge, std::uint32_t enabled) {
        return e.channel == channel && e.edge == edge && (enabled & edgeBit(edge)) != 0;
      };
      // Trigger is tested first, so an event that is also a reference or measure edge only opens a
      // window. Closing the last window disarms and destroys run and its events, so the loop must
      // return.
      if (run.triggered && is(run.triggerChannel, run.triggerEdge, run.edges[2])) {
        if (run.windowOpen) {
          closeWindow();
          if (run.windows != 0 && run.done >= run.windows) {
            disarm(true);
            return;
          }
        }
        run.windowOpen = true;
        run.windowStart = e.time;
        std::fill(run.bins.begin(), run.bins.end(), 0);
        run.overflow = false;
        continue;
      }
      if (is(run.refChannel, run.refEdge, run.edges[0])) {
        run.lastRef = e.time + refDelay;
        run.stopTaken = false;
        continue;
      }
      if (!is(run.measChannel, run.measEdge, run.edges[1]) || !run.windowOpen || !run.lastRef)
        continue;
      // In single-hit mode the first measure event after a reference uses up the hit even when the
      // gate, range or bin limit below then drops it.
      if (!run.multiHit && run.stopTaken) continue;
      run.stopTaken = true;
      // The gate runs from the window start, on event times without the measure delay.
      if (run.gateLsb != 0 && e.time - run.windowStart >= run.gateLsb) continue;
      // E.g. offset 100, length 1000, k 3, no delays: reference at 5000 and measure at 5300 give x
      // 400 and bin 50.
      const std::int64_t x = e.time + measDelay - *run.lastRef + run.offset;
      if (x < 0 || x >= run.length) continue;
      const std::uint64_t bin = static_cast<std::uint64_t>(x) >> run.k;
      if (bin >= run.used) continue;
      std::uint32_t& b = run.bins[bin];
      // A full bin stays at binMax and flags the window as overflowed instead of wrapping.
      if (b >= run.binMax) {
        run.overflow = true;
      } else {
        ++b;
      }
    }
  }
}

}  // namespace tdcsim
