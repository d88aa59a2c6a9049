#include "tagstream.h"

#include "modules/ttmmodule.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tdcmeasure {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool earlier(const Tag& a, const Tag& b) {
  return a.timestamp < b.timestamp;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Measurement

Measurement::Measurement(TagStream& stream) : stream_(&stream), unit_(stream.unitSeconds()) {
  stream.attach(this);
}

Measurement::~Measurement() {
  detach();
}

void Measurement::detach() {
  if (stream_ == nullptr) return;
  stream_->detach(this);
  stream_ = nullptr;
}

void Measurement::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  seen_ = false;
  onStart();
}

void Measurement::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  running_ = false;
  if (seen_) pastTicks_ += last_ - first_;
  seen_ = false;
}

void Measurement::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pastTicks_ = 0;
  hardware_ = 0;
  lost_ = 0;
  seen_ = false;
  onClear();
  onStart();
}

void Measurement::requireChannels(std::initializer_list<Channel> channels) const {
  if (stream_ == nullptr) return;
  for (Channel c : channels) stream_->requireChannel(c);
}

bool Measurement::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

double Measurement::duration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return durationLocked();
}

Losses Measurement::losses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lossesLocked();
}

std::uint64_t Measurement::spanTicks() const {
  return pastTicks_ + (seen_ ? last_ - first_ : 0);
}

double Measurement::durationLocked() const {
  return static_cast<double>(spanTicks()) * unit_ - lossesLocked().seconds;
}

Losses Measurement::lossesLocked() const {
  Losses l;
  l.tags = lost_;
  if (lost_ == 0) return l;
  // While the instrument overflows it loses every channel: the lost tags stand for the time
  // the same rate of hardware tags would have filled.
  const double lost = static_cast<double>(lost_);
  l.seconds =
      static_cast<double>(spanTicks()) * unit_ * lost / (static_cast<double>(hardware_) + lost);
  l.exact = false;
  return l;
}

void Measurement::process(std::span<const Tag> tags, std::uint64_t hardware, std::uint64_t lost) {
  if (tags.empty() && lost == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  if (lost != 0) {
    lost_ += lost;
    onLost(lost);
  }
  if (tags.empty()) return;
  hardware_ += hardware;
  if (!seen_) {
    seen_ = true;
    first_ = tags.front().timestamp;
  }
  last_ = tags.back().timestamp;
  onTags(tags);
}

void Measurement::warmUp(std::span<const Tag> tags) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) onTags(tags);
}

void Measurement::endWarmUp(std::uint64_t tick) {
  std::lock_guard<std::mutex> lock(mutex_);
  onCountFrom(tick);
  pastTicks_ = 0;
  hardware_ = 0;
  lost_ = 0;
  seen_ = false;
}

// ---------------------------------------------------------------------------------------------
// Virtual channels

// One virtual channel: reads ordered tags, writes its own tags in time order, never more than
// `lead` earlier than the tag that caused them.
struct TagStream::Stage {
  virtual ~Stage() = default;
  virtual void run(std::span<const Tag> in, std::vector<Tag>& out) = 0;
  Channel channel = 0;
  std::vector<Tag> held;  // produced, not yet due (a delayed channel's future)
  // How far the stage's own tags may come before the tag that caused them (a negative delay):
  // the tags that passed through wait as long, so that everything leaves the stage in order.
  std::uint64_t lead = 0;
  std::vector<Tag> passed;  // passed through, not yet due
};

namespace {

Tag virtualTag(Channel channel, std::uint64_t t) {
  return Tag(channel, Tag::RISING, t);
}

struct Delayed : TagStream::Stage {
  Delayed(Channel in, std::uint64_t delay) : in(in), delay(delay) {}
  void run(std::span<const Tag> tags, std::vector<Tag>& out) override {
    for (const Tag& t : tags) {
      if (t.channel == in) out.push_back(virtualTag(channel, saturatingAdd(t.timestamp, delay)));
    }
  }
  Channel in;
  std::uint64_t delay;
};

// Earlier by `lead` ticks; a tag earlier than that after time 0 has no place and is dropped.
struct Advanced : TagStream::Stage {
  Advanced(Channel in, std::uint64_t by) : in(in) { lead = by; }
  void run(std::span<const Tag> tags, std::vector<Tag>& out) override {
    for (const Tag& t : tags) {
      if (t.channel == in && t.timestamp >= lead)
        out.push_back(virtualTag(channel, t.timestamp - lead));
    }
  }
  Channel in;
};

struct Combined : TagStream::Stage {
  explicit Combined(const std::vector<Channel>& in) {
    for (Channel c : in) member[c] = true;
  }
  void run(std::span<const Tag> tags, std::vector<Tag>& out) override {
    for (const Tag& t : tags) {
      if (member[t.channel]) out.push_back(virtualTag(channel, t.timestamp));
    }
  }
  bool member[256] = {};
};

struct Gated : TagStream::Stage {
  Gated(Channel in, Channel gate, std::uint64_t window) : in(in), gate(gate), window(window) {}
  void run(std::span<const Tag> tags, std::vector<Tag>& out) override {
    for (const Tag& t : tags) {
      if (t.channel == gate) {
        open = true;
        opened = t.timestamp;
      } else if (t.channel == in && open && t.timestamp - opened <= window) {
        out.push_back(virtualTag(channel, t.timestamp));
      }
    }
  }
  Channel in, gate;
  std::uint64_t window;
  bool open = false;
  std::uint64_t opened = 0;
};

struct Divided : TagStream::Stage {
  Divided(Channel in, unsigned int n) : in(in), n(n) {}
  void run(std::span<const Tag> tags, std::vector<Tag>& out) override {
    for (const Tag& t : tags) {
      if (t.channel == in && ++seen == n) {
        seen = 0;
        out.push_back(virtualTag(channel, t.timestamp));
      }
    }
  }
  Channel in;
  unsigned int n;
  unsigned int seen = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TagStream

namespace {

// The same unit worked out from the TDC's period (live) and from a file header's femtoseconds
// (replay) may differ in the last bits; both must bin alike. A unit within 1e-15 (a few bits)
// of P / 2^k femtoseconds (a period over 2^bits, or a whole number of femtoseconds; P / 2^k
// below 2^40) becomes the double nearest to that value: P / 1e15 rounds once, the power of two
// is exact. Any other unit stays as given.
double canonicalUnit(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
  const double fs = seconds * 1e15;
  for (int k = 0; k <= 40; ++k) {
    const double v = std::ldexp(fs, k);
    if (!(v < 0x1p40)) break;
    const double p = std::round(v);
    if (p >= 1 && std::abs(v - p) <= 1e-15 * v) return std::ldexp(p / 1e15, -k);
  }
  return seconds;
}

}  // namespace

TagStream::TagStream(double unitSeconds, double reorderWindowSeconds)
    : unit_(canonicalUnit(unitSeconds)),
      window_(unit_ > 0 ? ticks(reorderWindowSeconds, "reorder window") : 0) {
  if (!(unit_ > 0)) throw std::invalid_argument("Time unit must be a positive number of seconds");
}

// Measurements may outlive their stream: they are told it is gone, so that they do not detach
// from it later.
TagStream::~TagStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Measurement* m : measurements_) m->stream_ = nullptr;
}

std::string outOfRange(const char* what, double seconds, double limitTicks, double unitSeconds) {
  return fmt::format("{} out of range: {:g} s; from 0 s to {:g} time units of {:g} s ({:g} s)",
                     what, seconds, limitTicks, unitSeconds, limitTicks * unitSeconds);
}

std::uint64_t wholeTicks(double seconds, double unitSeconds, const char* what) {
  const double t = std::round(seconds / unitSeconds);
  if (!(t >= 0) || !(t < 1.8e19)) {
    throw std::invalid_argument(outOfRange(what, seconds, 1.8e19, unitSeconds));
  }
  return static_cast<std::uint64_t>(t);
}

std::uint64_t TagStream::ticks(double seconds, const char* what) const {
  return wholeTicks(seconds, unit_, what);
}

void TagStream::setInputs(const std::vector<Channel>& inputs) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fill(std::begin(input_), std::end(input_), false);
  for (Channel c : inputs) {
    if (c < FIRST_VIRTUAL) input_[c] = true;
  }
  inputsKnown_ = true;
}

void TagStream::carry(const TagStream& source) {
  if (&source == this) throw std::invalid_argument("A stream can't carry its own tags");
  bool known = false;
  bool input[FIRST_VIRTUAL] = {};
  std::size_t upstream = 0;
  {
    std::lock_guard<std::mutex> lock(source.mutex_);
    known = source.inputsKnown_;
    std::copy(std::begin(source.input_), std::end(source.input_), std::begin(input));
    upstream = source.upstream_ + source.stages_.size();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stages_.empty()) {
    throw std::logic_error("A stream carries another's channels before its own virtual ones");
  }
  inputsKnown_ = known;
  std::copy(std::begin(input), std::end(input), std::begin(input_));
  upstream_ = upstream;
}

void TagStream::requireChannel(Channel c) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t virtuals = upstream_ + stages_.size();
  if (c >= FIRST_VIRTUAL) {
    if (static_cast<std::size_t>(c - FIRST_VIRTUAL) < virtuals) return;
  } else if (!inputsKnown_ || input_[c]) {
    return;
  }
  std::string carried;
  if (inputsKnown_) {
    for (int i = 0; i < FIRST_VIRTUAL; ++i) {
      if (!input_[i]) continue;
      carried += (carried.empty() ? "" : ", ") + std::to_string(i);
    }
  }
  if (virtuals != 0) {
    if (!carried.empty()) carried += ", ";
    carried += fmt::format("virtual {}", FIRST_VIRTUAL);
    if (virtuals > 1) carried += fmt::format("-{}", FIRST_VIRTUAL + virtuals - 1);
  }
  if (carried.empty()) carried = inputsKnown_ ? "none" : "inputs 0-127";
  throw std::invalid_argument("Channel " + std::to_string(c) +
                              " is not in the stream (channels: " + carried + ")");
}

void TagStream::attach(Measurement* m) {
  std::lock_guard<std::mutex> lock(mutex_);
  measurements_.push_back(m);
}

void TagStream::detach(Measurement* m) {
  std::lock_guard<std::mutex> lock(mutex_);
  measurements_.erase(std::remove(measurements_.begin(), measurements_.end(), m),
                      measurements_.end());
}

Channel TagStream::addStage(std::unique_ptr<Stage> stage) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (upstream_ + stages_.size() >= 256u - FIRST_VIRTUAL) {
    throw std::length_error("No virtual channel left");
  }
  stage->channel = static_cast<Channel>(FIRST_VIRTUAL + upstream_ + stages_.size());
  stages_.push_back(std::move(stage));
  return stages_.back()->channel;
}

Channel TagStream::addDelayed(Channel in, double delaySeconds) {
  requireChannel(in);
  // Either way at most the longest time the ticks hold.
  if (!(std::abs(std::round(delaySeconds / unit_)) < 1.8e19)) {
    throw std::invalid_argument(
        fmt::format("Delay out of range: {:g} s; at most {:g} time units of {:g} s ({:g} s) either "
                    "way",
                    delaySeconds, 1.8e19, unit_, 1.8e19 * unit_));
  }
  if (delaySeconds < 0)
    return addStage(std::make_unique<Advanced>(in, ticks(-delaySeconds, "Delay")));
  return addStage(std::make_unique<Delayed>(in, ticks(delaySeconds, "Delay")));
}

Channel TagStream::addCombined(const std::vector<Channel>& in) {
  if (in.empty()) throw std::invalid_argument("A combined channel needs at least one channel");
  for (Channel c : in) requireChannel(c);
  return addStage(std::make_unique<Combined>(in));
}

Channel TagStream::addGated(Channel in, Channel gate, double windowSeconds) {
  if (in == gate) throw std::invalid_argument("A channel can't gate itself");
  requireChannel(in);
  requireChannel(gate);
  return addStage(std::make_unique<Gated>(in, gate, gateWindowTicks(windowSeconds, unit_)));
}

std::uint64_t TagStream::gateWindowTicks(double windowSeconds, double unitSeconds) {
  const std::uint64_t t = wholeTicks(windowSeconds, unitSeconds, "Gate window");
  if (t == 0) throw std::invalid_argument("Gate window must be at least one time unit");
  return t;
}

Channel TagStream::addDivided(Channel in, std::int64_t n) {
  if (n < 1 || n > kMaxDivider) {
    throw std::invalid_argument("Divider must be at least 1 and at most 2^30 (1073741824), not " +
                                std::to_string(n));
  }
  requireChannel(in);
  return addStage(std::make_unique<Divided>(in, n));
}

void TagStream::push(std::span<const Tag> tags) {
  if (tags.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Usually nothing is held, the batch is in order and follows what was delivered: the due
  // part goes out as it stands and only the tail within the window is kept.
  if (pending_.empty() && !late(tags.front()) &&
      std::is_sorted(tags.begin(), tags.end(), earlier)) {
    newest_ = any_ ? std::max(newest_, tags.back().timestamp) : tags.back().timestamp;
    any_ = true;
    const std::uint64_t horizon = std::max(horizon_, newest_ >= window_ ? newest_ - window_ : 0);
    const auto due =
        std::lower_bound(tags.begin(), tags.end(), horizon,
                         [](const Tag& t, std::uint64_t h) { return t.timestamp < h; });
    pending_.assign(due, tags.end());
    horizon_ = horizon;
    deliver(tags.first(static_cast<std::size_t>(due - tags.begin())), horizon, false);
    return;
  }
  const std::size_t before = pending_.size();
  for (const Tag& t : tags) {
    // Decided tag by tag against the tags before it, so that the same tags are dropped
    // however the stream is cut into batches (live or replayed).
    if (late(t)) {
      ++outOfOrder_;
      continue;
    }
    pending_.push_back(t);
    if (!any_ || t.timestamp > newest_) newest_ = t.timestamp;
    any_ = true;
  }
  if (pending_.size() == before) return;
  // Usually the batch is in order and follows what is held: nothing to sort.
  const auto mid = pending_.begin() + static_cast<std::ptrdiff_t>(before);
  if (!std::is_sorted(mid, pending_.end(), earlier)) std::stable_sort(mid, pending_.end(), earlier);
  if (before != 0 && earlier(*mid, *(mid - 1))) {
    std::inplace_merge(pending_.begin(), mid, pending_.end(), earlier);
  }
  const std::uint64_t horizon = std::max(horizon_, newest_ >= window_ ? newest_ - window_ : 0);
  const auto due = std::lower_bound(pending_.begin(), pending_.end(), horizon,
                                    [](const Tag& t, std::uint64_t h) { return t.timestamp < h; });
  std::vector<Tag> ready;
  if (due == pending_.end()) {
    ready.swap(pending_);
  } else {
    ready.assign(pending_.begin(), due);
    pending_.erase(pending_.begin(), due);
  }
  horizon_ = horizon;
  deliver(ready, horizon, false);
}

bool TagStream::late(const Tag& t) const {
  // horizon_ never passes newest_ - window_, so a tag that is not late is never behind what
  // was delivered.
  return any_ && newest_ > window_ && t.timestamp < newest_ - window_;
}

void TagStream::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Tag> ready;
  ready.swap(pending_);
  if (any_) horizon_ = newest_;
  deliver(ready, kMax, true);
  if (warming_) {
    // No tag reached countFrom(): nothing counts.
    warming_ = false;
    lostPending_ = 0;
    for (Measurement* m : measurements_) m->endWarmUp(countFrom_);
  }
}

void TagStream::countFrom(std::uint64_t tick) {
  std::lock_guard<std::mutex> lock(mutex_);
  warming_ = true;
  countFrom_ = tick;
}

void TagStream::deliver(std::span<const Tag> tags, std::uint64_t horizon, bool last) {
  if (stages_.empty()) {
    toMeasurements(tags);
    return;
  }
  std::vector<Tag> ordered(tags.begin(), tags.end()), produced, merged;
  const auto dueIn = [&](std::vector<Tag>& v) {
    if (last) return v.end();
    return std::lower_bound(v.begin(), v.end(), horizon,
                            [](const Tag& t, std::uint64_t h) { return t.timestamp < h; });
  };
  for (auto& stage : stages_) {
    produced.clear();
    stage->run(ordered, produced);
    stage->held.insert(stage->held.end(), produced.begin(), produced.end());
    if (stage->lead != 0) {
      // Everything after this stage is complete only up to `lead` before the input's horizon.
      horizon = horizon > stage->lead ? horizon - stage->lead : 0;
      stage->passed.insert(stage->passed.end(), ordered.begin(), ordered.end());
      const auto through = dueIn(stage->passed);
      ordered.assign(stage->passed.begin(), through);
      stage->passed.erase(stage->passed.begin(), through);
    }
    const auto due = dueIn(stage->held);
    if (due == stage->held.begin()) continue;
    merged.clear();
    merged.reserve(ordered.size() + static_cast<std::size_t>(due - stage->held.begin()));
    std::merge(ordered.begin(), ordered.end(), stage->held.begin(), due, std::back_inserter(merged),
               earlier);
    stage->held.erase(stage->held.begin(), due);
    ordered.swap(merged);
  }
  toMeasurements(ordered);
}

void TagStream::toMeasurements(std::span<const Tag> tags) {
  if (warming_) {
    const auto split =
        std::lower_bound(tags.begin(), tags.end(), countFrom_,
                         [](const Tag& t, std::uint64_t h) { return t.timestamp < h; });
    const auto warm = static_cast<std::size_t>(split - tags.begin());
    delivered_ += warm;
    // Losses before the counted time are not the measurements' to carry.
    lostPending_ = 0;
    if (warm != 0) {
      for (Measurement* m : measurements_) m->warmUp(tags.first(warm));
    }
    if (split == tags.end()) return;
    warming_ = false;
    for (Measurement* m : measurements_) m->endWarmUp(countFrom_);
    tags = tags.subspan(warm);
  }
  if (tags.empty() && lostPending_ == 0) return;
  const std::uint64_t lost = lostPending_;
  lostPending_ = 0;
  delivered_ += tags.size();
  const auto hardware = static_cast<std::uint64_t>(std::count_if(
      tags.begin(), tags.end(), [](const Tag& t) { return t.channel < FIRST_VIRTUAL; }));
  for (Measurement* m : measurements_) m->process(tags, hardware, lost);
}

TagCallback TagStream::callback() {
  return [this](std::vector<Tag> batch) { push(batch); };
}

TagCallback TagStream::callback(TTMModule& ttm) {
  using clock = std::chrono::steady_clock;
  return [this, &ttm, next = clock::now()](std::vector<Tag> batch) mutable {
    const auto now = clock::now();
    if (now >= next) {
      next = now + std::chrono::milliseconds(100);
      try {
        noteLostTotal(ttm.lost_events());
      } catch (const std::exception&) {
        // The count could not be read now (the link failed): the caller's last reading, after
        // the acquisition, still takes it.
      }
    }
    push(batch);
  };
}

void TagStream::addLost(std::uint64_t tags) {
  std::lock_guard<std::mutex> lock(mutex_);
  lost_ = saturatingAdd(lost_, tags);
  lostPending_ = saturatingAdd(lostPending_, tags);
}

void TagStream::noteLostTotal(std::uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t more = total >= lostTotal_ ? total - lostTotal_ : total;
  lostTotal_ = total;
  lost_ = saturatingAdd(lost_, more);
  lostPending_ = saturatingAdd(lostPending_, more);
}

std::uint64_t TagStream::lost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

std::uint64_t TagStream::outOfOrder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outOfOrder_;
}

std::uint64_t TagStream::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

double timestampUnit(const TTMModule& ttm, double tdcLsbSeconds) {
  const double lsb = std::ldexp(tdcLsbSeconds, static_cast<int>(ttm.lsb_exponent()));
  const std::uint64_t factor = ttm.get_conversion_factor();
  if (factor == 0) return lsb;
  return lsb * (18446744073709551616.0 / static_cast<double>(factor));
}

}  // namespace tdcmeasure
