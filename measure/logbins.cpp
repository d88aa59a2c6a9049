/*
 * Builds logarithmic histograms of tag delays. It makes a start-stop histogram of each stop's
 * delay after every kept start, and a two-sided correlation of B tags against A tags. logEdges
 * spaces the edges geometrically. Each constructor converts the edges to ticks, sets the reach in
 * ticks, and checks channels and memory. onTags keeps recent timestamps pruned to that reach and
 * bins each delay. onClear zeroes the counts, onStart forgets the kept timestamps, and getData
 * copies everything under the mutex.
 */
#include "logbins.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace tdcmeasure {

// Edge i is first * (last/first)^(i/bins); first 1e-9, last 1e-6 and 3 bins give 1e-9, 1e-8, 1e-7,
// 1e-6. The negated comparisons also reject NaN.
std::vector<double> logEdges(double first, double last, std::size_t bins) {
  if (!(first > 0) || !(last > first) || !std::isfinite(last)) {
    throw std::invalid_argument("Logarithmic bins need 0 < first edge < last edge");
  }
  if (bins < 1 || bins > 65536) {
    throw std::invalid_argument("Number of logarithmic bins must be from 1 to 65536");
  }
  std::vector<double> e(bins + 1);
  const double ratio = std::log(last / first);
  for (std::size_t i = 0; i <= bins; ++i) {
    e[i] = first * std::exp(ratio * static_cast<double>(i) / static_cast<double>(bins));
  }
  // The ends are set exactly, so exp/log rounding cannot move the outer edges.
  e.front() = first;
  e.back() = last;
  return e;
}

namespace {

// Index of the log bin of `ticks` (>= the first edge) in `edges` (ticks), or -1 beyond.
std::ptrdiff_t logIndex(const std::vector<double>& edges, double ticks) {
  // upper_bound minus one puts a delay lying exactly on an edge into the bin above it: with edges
  // {10, 100, 1000}, a delay of 100 gives index 2 - 1 = bin 1.
  if (ticks >= edges.back()) return -1;
  return static_cast<std::ptrdiff_t>(std::upper_bound(edges.begin(), edges.end(), ticks) -
                                     edges.begin()) -
         1;
}

std::vector<double> inTicks(const std::vector<double>& seconds, double unit) {
  std::vector<double> t(seconds.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Edges on whole ticks within rounding are whole ticks: a delay on one is on the edge.
    t[i] = seconds[i] / unit;
    // The tolerance is relative for large values and absolute (1e-9 ticks) below one tick.
    if (std::abs(t[i] - std::round(t[i])) <= 1e-9 * std::max(1.0, t[i])) t[i] = std::round(t[i]);
  }
  return t;
}

std::uint64_t reachOf(double lastSeconds, double unit) {
  // The reach is the last edge in ticks rounded up, plus one; 1e-6 s at 1e-12 s per tick gives
  // 1000001. The 4e18 bound keeps the cast inside uint64 and also rejects NaN and infinity.
  const double r = std::ceil(lastSeconds / unit);
  if (!(r < 4e18)) {
    throw std::invalid_argument(fmt::format(
        "Histogram range out of range: up to {:g} s; at most {:g} s ({:g} time units of {:g} s)",
        lastSeconds, 4e18 * unit, 4e18, unit));
  }
  return static_cast<std::uint64_t>(r) + 1;
}

}  // namespace

LogStartStop::LogStartStop(TagStream& stream, Channel start, Channel stop, double firstSeconds,
                           double lastSeconds, std::size_t bins)
    : Measurement(stream), start_(start), stop_(stop) {
  try {
    if (start == stop) throw std::invalid_argument("Start and stop must be different channels");
    const auto log = logEdges(firstSeconds, lastSeconds, bins);
    // counts_[0] holds delays from 0 to the first edge, so a 0 edge is put in front: bins+2 edges
    // for bins+1 counts.
    edges_.push_back(0);
    edges_.insert(edges_.end(), log.begin(), log.end());
    tickEdges_ = inTicks(log, unitSeconds());
    reach_ = reachOf(lastSeconds, unitSeconds());
    requireChannels({start, stop});
    // Edges in seconds and in ticks, the counts, and the copy getData() returns: edges, counts.
    checkMemory("Logarithmic start-stop histogram", 8.0 * 5.0 * (static_cast<double>(bins) + 2.0));
  } catch (...) {
    // Measurement's constructor has already run, and no destructor runs for a throwing
    // constructor, so detach() is called here before rethrowing.
    detach();
    throw;
  }
  counts_.assign(bins + 1, 0);
}

LogStartStop::~LogStartStop() {
  detach();
}

void LogStartStop::onTags(std::span<const Tag> tags) {
  for (const Tag& t : tags) {
    if (t.channel == start_) {
      ++startCount_;
      starts_.push(t.timestamp);
    } else if (t.channel == stop_) {
      ++stopCount_;
      // Starts beyond the reach are pruned before this stop is paired. Every remaining start gives
      // one delay.
      starts_.prune(t.timestamp, reach_);
      for (const std::uint64_t s : starts_) {
        const auto dt = static_cast<double>(t.timestamp - s);
        // Delays below the first edge count in the 0-to-first bin.
        if (dt < tickEdges_.front()) {
          ++counts_[0];
        } else if (const auto i = logIndex(tickEdges_, dt); i >= 0) {
          ++counts_[static_cast<std::size_t>(i) + 1];
        }
      }
    }
  }
}

void LogStartStop::onClear() {
  std::fill(counts_.begin(), counts_.end(), 0);
  startCount_ = stopCount_ = 0;
}

void LogStartStop::onStart() {
  starts_.clear();
}

LogStartStop::Data LogStartStop::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {edges_, counts_, startCount_, stopCount_, durationLocked()};
}

// ---------------------------------------------------------------------------------------------

LogCorrelation::LogCorrelation(TagStream& stream, Channel a, Channel b, double firstSeconds,
                               double lastSeconds, std::size_t bins)
    : Measurement(stream), a_(a), b_(b), bins_(bins) {
  try {
    const auto log = logEdges(firstSeconds, lastSeconds, bins);
    // Edges run from -last up to -first, then from first up to last: 2*bins+2 edges for 2*bins+1
    // counts. The centre count spans -first to first.
    for (std::size_t i = log.size(); i-- > 0;) edges_.push_back(-log[i]);
    edges_.insert(edges_.end(), log.begin(), log.end());
    tickEdges_ = inTicks(log, unitSeconds());
    reach_ = reachOf(lastSeconds, unitSeconds());
    requireChannels({a, b});
    // Edges in seconds and in ticks, the counts, and the copy getData() returns: edges, counts
    // and g(2).
    checkMemory("Logarithmic correlation", 8.0 * 11.0 * (static_cast<double>(bins) + 1.0));
  } catch (...) {
    detach();
    throw;
  }
  counts_.assign(2 * bins + 1, 0);
}

LogCorrelation::~LogCorrelation() {
  detach();
}

// Bins: negative side 0 .. bins-1 (most negative first), centre `bins`, positive bins+1 ...
void LogCorrelation::count(std::int64_t dt) {
  const double x = std::abs(static_cast<double>(dt));
  if (x < tickEdges_.front()) {
    ++counts_[bins_];
    return;
  }
  // A delay on an edge belongs to the bin above it: for negative delays, the one nearer zero.
  if (dt > 0) {
    const auto i = logIndex(tickEdges_, x);
    if (i >= 0) ++counts_[bins_ + 1 + static_cast<std::size_t>(i)];
  } else {
    // lower_bound sends a negative delay on an edge toward zero. With edges {10, 100, 1000} and 2
    // bins, dt = -100 gives i = 1 and counts_[1], which spans -100 to -10.
    if (x > tickEdges_.back()) return;
    const auto i = std::lower_bound(tickEdges_.begin(), tickEdges_.end(), x) - tickEdges_.begin();
    // x in (edge[i-1], edge[i]]: negative bin i-1 counted from zero.
    ++counts_[bins_ - static_cast<std::size_t>(i)];
  }
}

void LogCorrelation::onTags(std::span<const Tag> tags) {
  for (const Tag& t : tags) {
    const std::uint64_t now = t.timestamp;
    // When both channels are the same, each earlier tag pairs with this one at both signs. The tag
    // is pushed only afterwards, so it never pairs with itself.
    if (t.channel == a_ && t.channel == b_) {
      recentA_.prune(now, reach_);
      for (const std::uint64_t e : recentA_) {
        count(static_cast<std::int64_t>(now - e));
        count(-static_cast<std::int64_t>(now - e));
      }
      recentA_.push(now);
      ++countA_;
      ++countB_;
    } else if (t.channel == b_) {
      recentA_.prune(now, reach_);
      for (const std::uint64_t e : recentA_) count(static_cast<std::int64_t>(now - e));
      recentB_.push(now);
      ++countB_;
    } else if (t.channel == a_) {
      recentB_.prune(now, reach_);
      for (const std::uint64_t e : recentB_) count(-static_cast<std::int64_t>(now - e));
      recentA_.push(now);
      ++countA_;
    }
  }
}

void LogCorrelation::onClear() {
  std::fill(counts_.begin(), counts_.end(), 0);
  countA_ = countB_ = 0;
}

void LogCorrelation::onStart() {
  recentA_.clear();
  recentB_.clear();
}

LogCorrelation::Data LogCorrelation::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.edges = edges_;
  d.counts = counts_;
  d.countsA = countA_;
  d.countsB = countB_;
  d.duration = durationLocked();
  // Undefined (NaN) without tags on both channels and time between them.
  d.g2.assign(counts_.size(), std::numeric_limits<double>::quiet_NaN());
  d.note = g2Undefined(a_, countA_, b_, countB_, d.duration);
  // Each bin is divided by the accidental count expected in its width, countA * countB / duration
  // * width.
  if (countA_ != 0 && countB_ != 0 && d.duration > 0) {
    const double rate = static_cast<double>(countA_) * static_cast<double>(countB_) / d.duration;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      d.g2[i] = static_cast<double>(counts_[i]) / (rate * (edges_[i + 1] - edges_[i]));
    }
  }
  return d;
}

}  // namespace tdcmeasure
