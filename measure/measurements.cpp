/*
 * Holds the shared helpers and five measurements built on them. The helpers are a process-wide
 * memory limit that constructors check their estimated needs against, the text of a g(2) note, bin
 * widths rounded to whole ticks, and Binning, which keeps a histogram's range in ticks. CountRate,
 * CountTrace, Coincidences, Correlation and StartStop follow the same pattern. The constructor
 * validates its arguments and requires its channels. onTags updates state for each tag, and
 * onClear zeroes the accumulated results. onStart drops the tags held across a stop() where a
 * measurement keeps any. getData copies the results under mutex_ and converts ticks to seconds.
 */
#include "measurements.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace tdcmeasure {

namespace {

constexpr std::size_t kMaxBins = std::size_t{1} << 24;

std::uint64_t roundedTicks(double seconds, double unit, const char* what) {
  return wholeTicks(seconds, unit, what);
}

// With no time measured the rate is 0 rather than a division by zero.
double rate(std::uint64_t count, double duration) {
  return duration > 0 ? static_cast<double>(count) / duration : 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// Relaxed order is enough: the limit is a lone value that is read when a measurement is built and
// orders no other data.
std::atomic<std::uint64_t> gMemoryLimit{kDefaultMemoryLimit};

// "5.1 GB", "16 MB": bytes the way people read them; a limit of whole MiB or GiB in those.
std::string bytesText(double bytes, bool binary) {
  char buf[64];
  const double gib = 1024.0 * 1024.0 * 1024.0, mib = 1024.0 * 1024.0;
  // The binary forms are used only for exact multiples. 16777216 gives "16 MiB", but 1.5 GiB is no
  // whole number of GiB and is at least 1 GiB, so it becomes "1.61 GB".
  if (binary && bytes >= gib && std::fmod(bytes, gib) == 0) {
    std::snprintf(buf, sizeof buf, "%.0f GiB", bytes / gib);
  } else if (binary && bytes >= mib && std::fmod(bytes, mib) == 0 && bytes < gib) {
    std::snprintf(buf, sizeof buf, "%.0f MiB", bytes / mib);
  } else if (bytes >= 1e12) {
    std::snprintf(buf, sizeof buf, "%.3g TB", bytes / 1e12);
  } else if (bytes >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.3g GB", bytes / 1e9);
  } else {
    // Anything below 1e9 bytes is shown in MB, so 500 bytes reads "0.0005 MB".
    std::snprintf(buf, sizeof buf, "%.3g MB", bytes / 1e6);
  }
  return buf;
}

}  // namespace

std::uint64_t memoryLimit() {
  return gMemoryLimit.load(std::memory_order_relaxed);
}

void setMemoryLimit(std::uint64_t bytes) {
  if (bytes < (std::uint64_t{1} << 20)) {
    throw std::invalid_argument("Memory limit must be at least 1 MiB: " + std::to_string(bytes) +
                                " bytes given");
  }
  gMemoryLimit.store(bytes, std::memory_order_relaxed);
}

void checkMemory(const char* what, double bytes) {
  const double limit = static_cast<double>(memoryLimit());
  // Written as !(bytes <= limit) so that a NaN estimate fails too.
  if (!(bytes <= limit)) {
    throw std::invalid_argument(std::string(what) + " needs " + bytesText(bytes, false) +
                                " of memory, more than the limit of " + bytesText(limit, true) +
                                " (the measurements' memory limit can be raised)");
  }
}

std::string g2Undefined(Channel a, std::uint64_t countsA, Channel b, std::uint64_t countsB,
                        double duration) {
  const auto name = [](Channel c) {
    return (c >= TagStream::FIRST_VIRTUAL ? "virtual channel " : "channel ") + std::to_string(c);
  };
  // The checks run in order: both channels empty, then each one, then the duration. The empty
  // string means g(2) is defined.
  if (countsA == 0 && countsB == 0) {
    return a == b ? "g(2) undefined: no tags on " + name(a)
                  : "g(2) undefined: no tags on " + name(a) + " or " + name(b);
  }
  if (countsA == 0) return "g(2) undefined: no tags on " + name(a);
  if (countsB == 0) return "g(2) undefined: no tags on " + name(b);
  if (!(duration > 0)) return "g(2) undefined: no time between the tags";
  return {};
}

BinWidth roundBinWidth(double requestedSeconds, double unitSeconds) {
  if (!(unitSeconds > 0) || !std::isfinite(unitSeconds)) {
    throw std::invalid_argument("Time unit must be a positive time");
  }
  if (!(requestedSeconds > 0) || !std::isfinite(requestedSeconds)) {
    throw std::invalid_argument("Bin width must be a positive time");
  }
  // The width is rounded to the nearest tick and kept at one or more. With a 1 ps unit, 2.5e-12 s
  // gives 3 ticks and 0.4e-12 s gives 1 tick.
  const double ticks = std::max(1.0, std::round(requestedSeconds / unitSeconds));
  if (!(ticks <= 4.6e18)) {
    throw std::invalid_argument(outOfRange("Bin width", requestedSeconds, 4.6e18, unitSeconds));
  }
  BinWidth w;
  w.ticks = static_cast<std::uint64_t>(ticks);
  w.seconds = ticks * unitSeconds;
  // A change of more than one part in 1e9 of the request counts as rounded.
  w.rounded = std::abs(w.seconds - requestedSeconds) > 1e-9 * requestedSeconds;
  return w;
}

Binning::Binning(double lowerSeconds, double widthSeconds, std::size_t count, double unitSeconds)
    : unit_(unitSeconds), count_(count), used_(roundBinWidth(widthSeconds, unitSeconds)) {
  if (!std::isfinite(lowerSeconds)) {
    throw std::invalid_argument(
        fmt::format("Histogram range out of range: starts at {:g} s, no time", lowerSeconds));
  }
  if (count == 0 || count > kMaxBins) {
    throw std::invalid_argument("Number of bins must be from 1 to 16777216");
  }
  // The range is kept in ticks. Starting at -5 ticks with 5 bins of 2 ticks, upper is 5 and reach_
  // becomes 6, one more than the farthest distance from 0.
  const double low = std::round(lowerSeconds / unitSeconds);
  const double upper = low + static_cast<double>(used_.ticks) * static_cast<double>(count);
  const double reach = std::max(std::abs(low), std::abs(upper));
  // Keeping every tick value below 4e18 leaves it inside std::int64_t.
  if (!(reach < 4e18)) {
    throw std::invalid_argument(fmt::format(
        "Histogram range out of range: {:g} s to {:g} s; at most {:g} s either side of 0 ({:g} "
        "time units of {:g} s)",
        low * unitSeconds, upper * unitSeconds, 4e18 * unitSeconds, 4e18, unitSeconds));
  }
  low_ = static_cast<std::int64_t>(low);
  width_ = used_.ticks;
  reach_ = static_cast<std::uint64_t>(reach) + 1;
}

std::vector<double> Binning::edges() const {
  // count_ + 1 edges, from low_ in steps of width_, converted to seconds.
  std::vector<double> e(count_ + 1);
  for (std::size_t i = 0; i <= count_; ++i) {
    e[i] =
        (static_cast<double>(low_) + static_cast<double>(width_) * static_cast<double>(i)) * unit_;
  }
  return e;
}

// ---------------------------------------------------------------------------------------------

CountRate::CountRate(TagStream& stream, std::vector<Channel> channels)
    : Measurement(stream), channels_(std::move(channels)) {
  if (channels_.empty()) {
    detach();
    throw std::invalid_argument("Count rate needs at least one channel");
  }
  for (Channel c : channels_) requireChannels({c});
}

CountRate::~CountRate() {
  detach();
}

void CountRate::onTags(std::span<const Tag> tags) {
  // Every tag delivered is counted by channel; getData reports only the chosen channels.
  for (const Tag& t : tags) ++counts_[t.channel];
}

void CountRate::onClear() {
  std::fill(std::begin(counts_), std::end(counts_), 0);
}

CountRate::Data CountRate::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.channels = channels_;
  d.duration = durationLocked();
  for (Channel c : channels_) {
    d.counts.push_back(counts_[c]);
    d.rates.push_back(rate(counts_[c], d.duration));
  }
  return d;
}

// ---------------------------------------------------------------------------------------------

CountTrace::CountTrace(TagStream& stream, std::vector<Channel> channels, double binWidthSeconds,
                       std::size_t bins)
    : Measurement(stream), channels_(std::move(channels)), bins_(bins) {
  try {
    if (channels_.empty()) throw std::invalid_argument("Count trace needs at least one channel");
    if (bins == 0 || bins > kMaxBins) {
      throw std::invalid_argument("Number of bins must be from 1 to 16777216");
    }
    width_ = roundBinWidth(binWidthSeconds, unitSeconds());
    for (Channel c : channels_) requireChannels({c});
    // The ring of every channel, the copy getData() returns (the same counts and the edges)
    // and the one array of all channels a front end makes of it.
    checkMemory("Count trace", 8.0 * static_cast<double>(bins) *
                                   (3.0 * static_cast<double>(channels_.size()) + 1.0));
  } catch (...) {
    detach();
    throw;
  }
  // A slot of -1 marks a channel that is not counted; a repeated channel keeps its first slot, so
  // the rows of later repeats stay unused.
  std::fill(std::begin(slotOf_), std::end(slotOf_), -1);
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    if (slotOf_[channels_[i]] < 0) slotOf_[channels_[i]] = static_cast<int>(i);
  }
  ring_.assign(channels_.size(), std::vector<std::uint64_t>(bins_, 0));
}

CountTrace::~CountTrace() {
  detach();
}

void CountTrace::onTags(std::span<const Tag> tags) {
  for (const Tag& t : tags) {
    // Bin 0 starts at the first tag's time unless onCountFrom() has already fixed the origin.
    if (!started_) {
      started_ = true;
      origin_ = t.timestamp;
      newest_ = 0;
    }
    // Origin 1000 and a width of 100 ticks put a tag at 1350 in bin 3.
    const std::uint64_t bin = (t.timestamp - origin_) / width_.ticks;
    if (bin > newest_) {
      // Bins that passed without tags start from zero.
      const std::uint64_t fresh = std::min<std::uint64_t>(bin - newest_, bins_);
      for (std::uint64_t b = bin - fresh + 1; b <= bin; ++b) {
        for (auto& r : ring_) r[b % bins_] = 0;
      }
      newest_ = bin;
    }
    const int slot = slotOf_[t.channel];
    if (slot >= 0) ++ring_[static_cast<std::size_t>(slot)][bin % bins_];
  }
}

void CountTrace::onClear() {
  started_ = false;
  newest_ = 0;
  for (auto& r : ring_) std::fill(r.begin(), r.end(), 0);
}

void CountTrace::onCountFrom(std::uint64_t tick) {
  // The trace restarts with bin 0 at the given tick instead of at the next tag.
  onClear();
  started_ = true;
  origin_ = tick;
}

CountTrace::Data CountTrace::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.channels = channels_;
  // getData returns the last bins_ bins that end at newest_. With 4 bins and newest 10, it gives
  // counts for bins 7 to 10 and edges 7 to 11, times the width. Before any tag it gives bin 0
  // alone.
  const std::uint64_t first = newest_ + 1 >= bins_ ? newest_ + 1 - bins_ : 0;
  const double width = width_.seconds;
  d.edges.reserve(static_cast<std::size_t>(newest_ + 2 - first));
  for (std::uint64_t b = first; b <= newest_ + 1; ++b) {
    d.edges.push_back(static_cast<double>(b) * width);
  }
  for (std::size_t c = 0; c < channels_.size(); ++c) {
    const auto& r = ring_[static_cast<std::size_t>(slotOf_[channels_[c]])];
    std::vector<std::uint64_t> counts;
    counts.reserve(static_cast<std::size_t>(newest_ + 1 - first));
    for (std::uint64_t b = first; b <= newest_; ++b) counts.push_back(r[b % bins_]);
    d.counts.push_back(std::move(counts));
  }
  return d;
}

// ---------------------------------------------------------------------------------------------

Coincidences::Coincidences(TagStream& stream, std::vector<std::vector<Channel>> groups,
                           double windowSeconds)
    : Measurement(stream), window_(0) {
  try {
    if (groups.empty()) throw std::invalid_argument("Coincidences need at least one group");
    // A window of 0 ticks lets only tags of equal time coincide.
    window_ = coincidenceWindowTicks(windowSeconds, unitSeconds());
    for (auto& channels : groups) {
      auto sorted = channels;
      std::sort(sorted.begin(), sorted.end());
      // A sorted copy makes a repeated channel show up as neighbours; the group keeps the order
      // given.
      if (channels.size() < 2 || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        throw std::invalid_argument("A coincidence group needs at least two different channels");
      }
      for (Channel c : channels) requireChannels({c});
      Group g;
      g.channels = channels;
      g.waiting.resize(channels.size());
      groups_.push_back(std::move(g));
    }
  } catch (...) {
    detach();
    throw;
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (std::size_t i = 0; i < groups_[g].channels.size(); ++i) {
      // A channel in several groups gets one (group, position) entry for each.
      member_[groups_[g].channels[i]].emplace_back(g, i);
    }
  }
}

Coincidences::~Coincidences() {
  detach();
}

namespace {
constexpr std::size_t kMaxWaiting = 65536;
}

void Coincidences::onTags(std::span<const Tag> tags) {
  for (const Tag& t : tags) {
    const std::uint64_t now = t.timestamp;
    for (const auto& [gi, pos] : member_[t.channel]) {
      Group& g = groups_[gi];
      // Tags older than the window can't be part of a coincidence any more.
      bool complete = true;
      for (std::size_t i = 0; i < g.waiting.size(); ++i) {
        auto& w = g.waiting[i];
        while (!w.empty() && now - w.front() > window_) w.pop_front();
        // A coincidence needs a waiting tag on every other channel of the group.
        if (i != pos && w.empty()) complete = false;
      }
      if (!complete) {
        auto& w = g.waiting[pos];
        // Each queue holds at most kMaxWaiting tags, dropping the oldest.
        if (w.size() == kMaxWaiting) w.pop_front();
        w.push_back(now);
        continue;
      }
      // The newest tag of every other channel: the best chance of a coincidence ending now;
      // the tags it uses are used up, the others go on waiting.
      ++g.count;
      // The tag just arrived is used at once and never stored. In group {1, 2, 3} with a window of
      // 10, tags 1@0 and 2@5 wait; 3@8 counts one and removes both.
      for (std::size_t i = 0; i < g.waiting.size(); ++i) {
        if (i != pos) g.waiting[i].pop_back();
      }
    }
  }
}

void Coincidences::onClear() {
  // Waiting tags are left alone here; onStart() clears them.
  for (auto& g : groups_) g.count = 0;
}

void Coincidences::onStart() {
  for (auto& g : groups_) {
    for (auto& w : g.waiting) w.clear();
  }
}

Coincidences::Data Coincidences::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.duration = durationLocked();
  for (const auto& g : groups_) {
    d.groups.push_back(g.channels);
    d.counts.push_back(g.count);
    d.rates.push_back(rate(g.count, d.duration));
  }
  return d;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Bins of the used width with 0 on an edge, n on each side: from -n * width to +n * width,
// covering [-range, +range).
Binning correlationBinning(double range, double requestedWidth, double unit) {
  const BinWidth width = roundBinWidth(requestedWidth, unit);
  // Example with a 1 ps unit: range 10 ns and width 3 ns give 3000 ticks and n = 4, so 8 bins from
  // -12 ns to +12 ns.
  const std::size_t n = correlationHalfBins(range, width);
  return Binning(-static_cast<double>(n) * static_cast<double>(width.ticks) * unit, requestedWidth,
                 2 * n, unit);
}

}  // namespace

std::size_t correlationHalfBins(double rangeSeconds, const BinWidth& width) {
  if (!(rangeSeconds > 0) || !std::isfinite(rangeSeconds)) {
    throw std::invalid_argument("Range must be a positive time");
  }
  // The 1e-9 keeps an exact multiple from getting an extra bin: a 9 ns range at 3 ns gives 3, not
  // 4.
  const double n = std::max(1.0, std::ceil(rangeSeconds / width.seconds - 1e-9));
  // Both sides together must fit kMaxBins.
  if (!(2 * n <= static_cast<double>(kMaxBins))) {
    throw std::invalid_argument("Number of bins must be from 1 to 16777216");
  }
  return static_cast<std::size_t>(n);
}

std::uint64_t coincidenceWindowTicks(double windowSeconds, double unitSeconds) {
  if (!(windowSeconds >= 0)) throw std::invalid_argument("Window must not be negative");
  return roundedTicks(windowSeconds, unitSeconds, "Window");
}

Correlation::Correlation(TagStream& stream, Channel a, Channel b, double rangeSeconds,
                         double binWidthSeconds)
    : Measurement(stream),
      a_(a),
      b_(b),
      bins_(correlationBinning(rangeSeconds, binWidthSeconds, unitSeconds())) {
  requireChannels({a, b});
  // The counts, and the copy getData() returns: edges, counts and g(2).
  checkMemory("Correlation", 8.0 * (4.0 * static_cast<double>(bins_.count()) + 1.0));
  counts_.assign(bins_.count(), 0);
}

Correlation::~Correlation() {
  detach();
}

void Correlation::onTags(std::span<const Tag> tags) {
  const std::uint64_t reach = bins_.reach();
  for (const Tag& t : tags) {
    const std::uint64_t now = t.timestamp;
    // With one channel for a and b, each earlier tag counts at +dt and at -dt, and the tag adds to
    // both singles.
    if (t.channel == a_ && t.channel == b_) {
      // Every earlier tag pairs with this one both ways round.
      recentA_.prune(now, reach);
      for (const std::uint64_t e : recentA_) {
        const auto dt = static_cast<std::int64_t>(now - e);
        const auto i = bins_.index(dt);
        if (i >= 0) ++counts_[static_cast<std::size_t>(i)];
        const auto j = bins_.index(-dt);
        if (j >= 0) ++counts_[static_cast<std::size_t>(j)];
      }
      recentA_.push(now);
      ++countA_;
      ++countB_;
    } else if (t.channel == b_) {
      // Each pair is counted once, when its later tag arrives.
      recentA_.prune(now, reach);
      for (const std::uint64_t e : recentA_) {
        // b later than a: the delay t(b) - t(a) is positive. A negative index means the delay
        // falls outside the bins.
        const auto i = bins_.index(static_cast<std::int64_t>(now - e));
        if (i >= 0) ++counts_[static_cast<std::size_t>(i)];
      }
      recentB_.prune(now, reach);
      recentB_.push(now);
      ++countB_;
    } else if (t.channel == a_) {
      recentB_.prune(now, reach);
      for (const std::uint64_t e : recentB_) {
        // a later than b: the delay is negative.
        const auto i = bins_.index(-static_cast<std::int64_t>(now - e));
        if (i >= 0) ++counts_[static_cast<std::size_t>(i)];
      }
      recentA_.prune(now, reach);
      recentA_.push(now);
      ++countA_;
    }
  }
}

std::size_t Correlation::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // How many tags both channels hold for pairing now.
  return recentA_.stored() + recentB_.stored();
}

void Correlation::onClear() {
  std::fill(counts_.begin(), counts_.end(), 0);
  countA_ = countB_ = 0;
}

void Correlation::onStart() {
  recentA_.clear();
  recentB_.clear();
}

Correlation::Data Correlation::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.edges = bins_.edges();
  d.counts = counts_;
  d.countsA = countA_;
  d.countsB = countB_;
  d.duration = durationLocked();
  // Without tags on both channels and time between them there is nothing to normalise by:
  // g(2) is undefined, not 0.
  d.g2.assign(counts_.size(), std::numeric_limits<double>::quiet_NaN());
  d.note = g2Undefined(a_, countA_, b_, countB_, d.duration);
  // The pairs one bin would get without correlation are N_a * N_b * width / T. The 1.0 only avoids
  // a division by zero when the result is not used.
  const double expected = static_cast<double>(countA_) * static_cast<double>(countB_) *
                          bins_.width().seconds / (d.duration > 0 ? d.duration : 1.0);
  if (countA_ != 0 && countB_ != 0 && d.duration > 0) {
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      d.g2[i] = static_cast<double>(counts_[i]) / expected;
    }
  }
  return d;
}

double Correlation::Data::g2AtZero(double window) const {
  // Averages g2 over the bins whose centre lies within `window` of 0, where window is at least
  // half a bin. With edges -2, -1, 0, 1, 2 ns and window 0, the bins centred at ±0.5 ns are
  // averaged.
  if (countsA == 0 || countsB == 0 || !(duration > 0) || edges.size() < 2) return std::nan("");
  window = std::max(window, (edges[1] - edges[0]) / 2);
  double sum = 0;
  std::size_t bins = 0;
  for (std::size_t i = 0; i < g2.size() && i + 1 < edges.size(); ++i) {
    // The 1e-9 lets centres that land on the window's edge through rounding still count.
    if (std::fabs((edges[i] + edges[i + 1]) / 2) <= window * (1 + 1e-9)) {
      sum += g2[i];
      ++bins;
    }
  }
  return bins == 0 ? std::nan("") : sum / static_cast<double>(bins);
}

// ---------------------------------------------------------------------------------------------

StartStop::StartStop(TagStream& stream, Channel start, Channel stop, double binWidthSeconds,
                     std::size_t bins, Mode mode)
    : Measurement(stream),
      start_(start),
      stop_(stop),
      mode_(mode),
      bins_(0.0, binWidthSeconds, bins, unitSeconds()) {
  if (start == stop) throw std::invalid_argument("Start and stop must be different channels");
  requireChannels({start, stop});
  // The counts, and the copy getData() returns: edges and counts.
  checkMemory("Start-stop histogram", 8.0 * (3.0 * static_cast<double>(bins_.count()) + 1.0));
  counts_.assign(bins_.count(), 0);
}

StartStop::~StartStop() {
  detach();
}

void StartStop::onTags(std::span<const Tag> tags) {
  const std::uint64_t reach = bins_.reach();
  for (const Tag& t : tags) {
    if (t.channel == start_) {
      ++startCount_;
      // MultiStart pairs each stop with every start within reach. Otherwise only the latest start
      // waits, and the first stop after it uses it up.
      if (mode_ == Mode::MultiStart) {
        starts_.prune(t.timestamp, reach);
        starts_.push(t.timestamp);
      } else {
        waiting_ = true;
        waitingSince_ = t.timestamp;
      }
    } else if (t.channel == stop_) {
      ++stopCount_;
      if (mode_ == Mode::MultiStart) {
        starts_.prune(t.timestamp, reach);
        for (const std::uint64_t s : starts_) {
          const auto i = bins_.index(static_cast<std::int64_t>(t.timestamp - s));
          if (i >= 0) ++counts_[static_cast<std::size_t>(i)];
        }
      } else if (waiting_) {
        waiting_ = false;
        const std::uint64_t dt = t.timestamp - waitingSince_;
        // The reach check comes before the cast, so a long gap can't overflow std::int64_t.
        if (dt <= reach) {
          const auto i = bins_.index(static_cast<std::int64_t>(dt));
          if (i >= 0) ++counts_[static_cast<std::size_t>(i)];
        }
      }
    }
  }
}

std::size_t StartStop::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_.stored();
}

void StartStop::onClear() {
  std::fill(counts_.begin(), counts_.end(), 0);
  startCount_ = stopCount_ = 0;
}

void StartStop::onStart() {
  // Starts held from before stop() never pair with stops after start().
  starts_.clear();
  waiting_ = false;
}

StartStop::Data StartStop::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.edges = bins_.edges();
  d.counts = counts_;
  d.starts = startCount_;
  d.stops = stopCount_;
  d.duration = durationLocked();
  return d;
}

}  // namespace tdcmeasure
