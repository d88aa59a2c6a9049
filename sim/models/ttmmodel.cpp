#include "models/ttmmodel.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tdcsim {
namespace {

// Offset of a channel's edge register (bank 1, word 0).
constexpr std::uint32_t kChannelEdge = 0x100;
constexpr std::uint32_t kEdgeFilterFirst = 0x80;
// The FIFO in front of the link holds this many flush intervals of traffic.
constexpr double kFifoIntervals = 4.0;
// Tags generated at a time, about.
constexpr double kSliceTags = 65536.0;
// Slices one timer call generates at most, on the wall clock.
constexpr int kSlicesPerCall = 8;
// How far the firmware may fall behind the wall clock before its FIFO overflows: simulated time
// and tags. A real instrument never falls behind; this one does whenever the host's scheduler
// leaves its thread waiting, which on a busy machine takes tens of milliseconds. The tag limit is
// about what the model generates in a quarter of a second, so that at any rate the firmware
// catches up on a stall that short and overflows only when it cannot keep up.
constexpr double kMaxLagSeconds = 0.25;
constexpr std::uint64_t kMaxBacklogTags = 20'000'000;

}  // namespace

TtmModel::TtmModel(const ModuleDesc& desc) : RegisterBlock(desc) {}
TtmModel::~TtmModel() = default;

void TtmModel::bind(Firmware& fw) {
  RegisterBlock::bind(fw);
  const Description& d = fw.description();
  signal_ = std::make_unique<SignalModel>(d.signals);
  channels_.assign(signal_->channels(), nullptr);
  filter_.assign(signal_->channels(), 0);
  // The channels are the children of the TDC module named by metadata word 0.
  if (desc().metadata.empty()) return;
  const std::uint32_t tdcHandle = desc().metadata[0];
  for (const ModuleRef& ref : flatten(d)) {
    if (ref.handle != tdcHandle) continue;
    std::uint32_t handle = ref.handle;
    for (const ModuleDesc& child : ref.module->children) {
      ++handle;
      if (child.type == "channel" && child.metadata.size() > 1 &&
          child.metadata[1] < channels_.size()) {
        channels_[child.metadata[1]] = fw.module(handle);
      }
    }
  }
}

void TtmModel::start() {
  running_ = false;
  timer_ = 0;
  resumeTimer_ = 0;
  // Registers survive a reopen, an enabled module goes on tagging from the new time 0.
  if (reg(kEnable) & 1) begin();
}

void TtmModel::stop() {
  running_ = false;
  timer_ = 0;
  resumeTimer_ = 0;
}

xfer_error TtmModel::read(std::uint32_t offset, std::uint32_t& value) {
  switch (offset) {
    case kLostHi:
      value = static_cast<std::uint32_t>(lost_ >> 32);
      return xfer_error::ok;
    case kLostLo:
      value = static_cast<std::uint32_t>(lost_);
      return xfer_error::ok;
    case kEdgeFilter:
      value = 0;  // a write port
      return xfer_error::ok;
    default:
      return RegisterBlock::read(offset, value);
  }
}

xfer_error TtmModel::write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kEnable: {
      const bool was = reg(kEnable) & 1;
      RegisterBlock::write(offset, value & 1);
      if ((value & 1) && !was) begin();
      if (!(value & 1) && was) end();
      return xfer_error::ok;
    }
    case kEdgeFilter:
      if (value & kEdgeFilterFirst) filterPos_ = 0;
      if (filterPos_ < filter_.size()) filter_[filterPos_] = static_cast<std::uint8_t>(value & 3);
      ++filterPos_;
      return xfer_error::ok;
    case kLostHi:
    case kLostLo:
      return xfer_error::ok;  // read-only counter
    case kDropPackets:
      dropPackets_ += value;
      return xfer_error::ok;
    default:
      return RegisterBlock::write(offset, value);
  }
}

void TtmModel::begin() {
  Firmware* fw = firmware();
  if (!fw || !signal_) return;
  exponent_ = std::min<std::uint32_t>(reg(kLsbExponent), 62);
  channelBits_ = std::min<std::uint32_t>(reg(kChannelBits), 31);
  edgeBit_ = reg(kEdgeBit) != 0;
  timestampBits_ = 32 - channelBits_ - (edgeBit_ && channelBits_ < 32 ? 1 : 0);
  streamId_ = static_cast<std::uint8_t>(reg(kStreamId) & 0xFF);
  // The header carries bits 24..31 of the time base: with fewer than 24 timestamp bits the
  // stream could not say when a tag happened, and the firmware does not tag at all.
  if (timestampBits_ < 24) return;

  const SimTime now = fw->now();
  signal_->reset();
  lastLsb_ = signal_->psToLsb(static_cast<double>(now));
  credit_ = 0;
  creditAt_ = now;
  running_ = true;
  const std::uint32_t micros = reg(kFlushMicros) ? reg(kFlushMicros) : kDefaultFlushMicros;
  const SimTime interval = static_cast<SimTime>(micros) * 1'000'000;
  timer_ = fw->every(now + interval, interval, [this] {
    if (running_) flush(firmware()->now(), false);
  });
}

void TtmModel::end() {
  if (!running_) return;
  flush(firmware()->now(), true);
  firmware()->cancel(timer_);
  firmware()->cancel(resumeTimer_);
  timer_ = 0;
  resumeTimer_ = 0;
  running_ = false;
}

void TtmModel::updateAllowed() {
  allowed_.assign(filter_.size(), 0);
  for (std::size_t c = 0; c < filter_.size(); ++c) {
    std::uint32_t edges = 0;
    if (!channels_[c] || channels_[c]->read(kChannelEdge, edges) != xfer_error::ok) continue;
    if (c == 0) edges &= 1;  // the SYNC channel triggers on its rising edge only
    allowed_[c] = static_cast<std::uint8_t>(filter_[c] & edges & 3);
  }
}

void TtmModel::flush(SimTime until, bool endMarker) {
  Firmware& fw = *firmware();
  // Thresholds follow the instrument's comparators, edges the channels and the filter.
  // Thresholds and pulse-generator outputs follow the instrument's inputs as they are now (a
  // generator started after the module was made is seen).
  for (unsigned int c = 0; c < signal_->channels(); ++c) {
    signal_->setThreshold(c, fw.signals().threshold(c));
    signal_->setPeriodicSource(c, fw.signals().periodicSource(c));
  }
  updateAllowed();
  const std::uint64_t channelLimit = std::uint64_t{1} << channelBits_;
  for (unsigned int c = 0; c < signal_->channels(); ++c) {
    // Edges nobody tags are not worth generating.
    signal_->setEdgeMask(c, c < allowed_.size() && c < channelLimit ? allowed_[c] : 0);
  }
  const std::int64_t upTo = signal_->psToLsb(static_cast<double>(until));
  const std::uint32_t micros = reg(kFlushMicros) ? reg(kFlushMicros) : kDefaultFlushMicros;
  const double intervalPs = static_cast<double>(micros) * 1e6;

  const double capacity = reg(kLinkCapacity) ? reg(kLinkCapacity) : kDefaultCapacity;
  const double fifoWords = capacity * kFifoIntervals * micros * 1e-6 + kPacketData + 2;
  const double rate = tagRate();

  // A firmware thread that falls behind the wall clock catches up: a loaded host stalls it now
  // and then. One that is behind by more than a flush interval holds simulated time while it
  // works, until it has caught up: it slows time instead of losing tags. Where time cannot be
  // held (real time), one that is behind by more than kMaxLagSeconds, or by more tags than it
  // could generate in a moment, cannot keep up: it behaves like an instrument whose FIFO
  // overflowed, tags only what the FIFO holds before now (four flush intervals, or fewer when the
  // tags would not fit) and counts the edges before it as lost.
  if (fw.followsWallClock() && !fw.canSlowTime() &&
      (upTo - lastLsb_ > signal_->psToLsb(kMaxLagSeconds * static_cast<double>(kPsPerSecond)) ||
       expectedTags(lastLsb_, upTo) > kMaxBacklogTags)) {
    double depthPs = kFifoIntervals * intervalPs;
    if (rate > 0.0) depthPs = std::min(depthPs, fifoWords / rate * 1e12);
    const std::int64_t resume = upTo - std::max<std::int64_t>(1, signal_->psToLsb(depthPs));
    if (resume > lastLsb_) {
      lost_ += expectedTags(lastLsb_, resume);
      lastLsb_ = resume;
    }
  }

  const bool slowsTime = fw.canSlowTime();
  if (slowsTime && upTo - lastLsb_ > signal_->psToLsb(intervalPs)) fw.holdClock(true);

  // What the link can take by simulated time t: it drains the FIFO while the tags up to t are
  // made, so a firmware that catches up on a long span gets the link's capacity over that span,
  // slice by slice, not a single FIFO's worth.
  auto creditUpTo = [&](SimTime t) {
    if (t <= creditAt_) return;
    credit_ += capacity * static_cast<double>(t - creditAt_) / static_cast<double>(kPsPerSecond);
    credit_ = std::min(credit_, fifoWords);
    creditAt_ = t;
  };

  // Generated and sent in slices of at most one flush interval and about kSliceTags tags, so
  // that memory stays flat whatever the rate or the span (a test's manual clock may advance by
  // seconds at once).
  double slicePs = intervalPs;
  if (rate > 0.0) slicePs = std::min(slicePs, kSliceTags / rate * 1e12);
  std::int64_t slice = std::max<std::int64_t>(1, signal_->psToLsb(slicePs));
  // Slices of equal length: buffers sized by the first are reused as they are.
  if (upTo - lastLsb_ > slice) {
    const std::int64_t span = upTo - lastLsb_;
    const std::int64_t count = span / slice + (span % slice != 0);
    slice = span / count + (span % count != 0);
  }
  int slices = 0;
  while (lastLsb_ < upTo) {
    // On the wall clock one call does a bounded amount of work: a firmware that is behind goes
    // on in its next timer (due at once), and the host's transfers get the bus in between.
    if (!endMarker && fw.followsWallClock() && slices++ == kSlicesPerCall) break;
    const std::int64_t to = upTo - lastLsb_ > slice ? lastLsb_ + slice : upTo;
    signal_->generate(lastLsb_, to, events_);
    lastLsb_ = to;
    creditUpTo(std::min(until, static_cast<SimTime>(signal_->lsbToPs(to))));
    words_.clear();
    pack();
    emit(words_, false);
  }
  words_.clear();
  emit(words_, endMarker);
  if (slowsTime) {
    if (lastLsb_ < upTo) {
      // Behind: time stands until the rest is done, which goes on at once.
      fw.holdClock(true);
      if (resumeTimer_ == 0) {
        resumeTimer_ = fw.schedule(fw.now(), [this] {
          resumeTimer_ = 0;
          if (running_) flush(firmware()->now(), false);
        });
      }
    } else {
      fw.holdClock(false);
    }
  }
}

double TtmModel::tagRate() const {
  double perSecond = 0.0;
  const std::uint64_t channelLimit = std::uint64_t{1} << channelBits_;
  for (unsigned int c = 0; c < allowed_.size() && c < channelLimit; ++c) {
    const int edges = (allowed_[c] & 1) + ((allowed_[c] >> 1) & 1);
    if (edges != 0) perSecond += edges * signal_->expectedRate(c);
  }
  return perSecond;
}

std::uint64_t TtmModel::expectedTags(std::int64_t from, std::int64_t to) const {
  const double tags = tagRate() * signal_->lsbToPs(to - from) * 1e-12;
  return tags > 0.0 && tags < 1e18 ? static_cast<std::uint64_t>(std::llround(tags)) : 0;
}

void TtmModel::pack() {
  const std::uint32_t tsMask =
      timestampBits_ >= 32 ? 0xFFFFFFFFu : static_cast<std::uint32_t>((1ull << timestampBits_) - 1);
  const std::uint32_t baseMask =
      timestampBits_ >= 32 ? 0 : 0xFF000000u << ((timestampBits_ + 8) % 32);
  const unsigned int shift = 32 - channelBits_;
  const std::uint64_t channelLimit = std::uint64_t{1} << channelBits_;
  // By channel: the edges tagged, and the channel field of its words.
  std::array<std::uint8_t, 256> tagged{};
  std::array<std::uint32_t, 256> channelField{};
  for (std::size_t c = 0; c < allowed_.size() && c < channelLimit && c < tagged.size(); ++c) {
    tagged[c] = allowed_[c];
    channelField[c] = channelBits_ != 0 ? static_cast<std::uint32_t>(c) << shift : 0;
  }
  const std::uint32_t risingBit = edgeBit_ ? tsMask + 1 : 0;

  const Event* const events = events_.data();
  const std::size_t n = events_.size();
  std::size_t w = words_.size();
  std::size_t i = 0;
  while (i < n) {
    // One packet: tags of one time base, at most kPacketData of them. Room for it first.
    if (words_.size() < w + 2 + kPacketData) words_.resize(w + 2 + kPacketData + (n - i));
    std::uint32_t* const out = words_.data();
    const std::size_t header = w;
    w += 2;
    std::uint32_t count = 0;
    std::uint64_t base = 0;
    for (; i < n && count < kPacketData; ++i) {
      const Event& e = events[i];
      if (!(tagged[e.channel] & static_cast<std::uint8_t>(e.edge))) continue;
      const std::uint64_t t = static_cast<std::uint64_t>(e.time) >> exponent_;
      const std::uint64_t b = t & ~std::uint64_t{tsMask};
      if (b != base && count != 0) break;
      base = b;
      out[w++] = (static_cast<std::uint32_t>(t) & tsMask) |
                 (e.edge == Edge::rising ? risingBit : 0) | channelField[e.channel];
      ++count;
    }
    if (count == 0 || dropPackets_ > 0 || count + 2 > credit_) {
      if (count != 0) {
        if (dropPackets_ > 0) --dropPackets_;
        lost_ += count;
      }
      w = header;
      continue;
    }
    credit_ -= count + 2;
    tagged_ += count;
    out[header] = (static_cast<std::uint32_t>(base) & baseMask) | (count + 1);
    out[header + 1] = static_cast<std::uint32_t>(base >> 32);
  }
  words_.resize(w);
}

void TtmModel::emit(std::vector<std::uint32_t>& words, bool endMarker) {
  if (endMarker) words.push_back(0);
  const std::size_t block = reg(kBlockWords) ? reg(kBlockWords) : kDefaultBlockWords;
  for (std::size_t at = 0; at < words.size(); at += block) {
    const std::size_t n = std::min(block, words.size() - at);
    std::vector<std::uint32_t> part(words.begin() + static_cast<std::ptrdiff_t>(at),
                                    words.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (tap_) tap_(part);
    firmware()->stream(streamId_, std::move(part));
  }
}

}  // namespace tdcsim
