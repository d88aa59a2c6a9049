/*
 * Fits a reference clock. Reference edges are numbered in whole periods from the previous edge and
 * kept in a ring window, with exact 128-bit sums taken relative to a base edge. After each edge,
 * refit() solves the least-squares line and precomputes the gain and the last edge's common time,
 * split into a whole part and a fraction. map() feeds edges to addEdge() and converts the other
 * tags with toCommon(), which extrapolates from the last edge and holds each result at or after
 * the one before it. add() and remove() keep the sums up to date, rebase() recomputes them about
 * the oldest edge, and restart() begins a new line from a single edge.
 */
#include "refclock.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace tdcmeasure {

namespace {

bool positive(double v) {
  return std::isfinite(v) && v > 0;
}

constexpr double kTwo62 = 4611686018427387904.0;  // 2^62
constexpr double kTwo60 = 1152921504606846976.0;  // 2^60

}  // namespace

ReferenceClock::ReferenceClock(const Options& options) : options_(options) {
  if (!positive(options.inputUnitSeconds)) {
    throw std::invalid_argument(fmt::format(
        "reference clock: input unit {} s; it must be a time > 0 s", options.inputUnitSeconds));
  }
  // A zero output unit takes the input's unit; the result is then checked like any other value.
  if (options.outputUnitSeconds == 0) options_.outputUnitSeconds = options.inputUnitSeconds;
  if (!positive(options_.outputUnitSeconds)) {
    throw std::invalid_argument(
        fmt::format("reference clock: output unit {} s; it must be a time > 0 s (or 0: the "
                    "input's)",
                    options.outputUnitSeconds));
  }
  if (!positive(options.periodSeconds)) {
    throw std::invalid_argument(fmt::format("reference clock: period {} s; it must be a time > 0 s",
                                            options.periodSeconds));
  }
  // For example, a period of 1e-7 s with 1e-12 s ticks gives 100000 input ticks per period.
  nominal_ = options.periodSeconds / options.inputUnitSeconds;
  if (nominal_ < 2) {
    throw std::invalid_argument(
        fmt::format("reference clock: period {} s is {} input ticks of {} s; at least 2 are needed",
                    options.periodSeconds, nominal_, options.inputUnitSeconds));
  }
  const std::size_t n = options.windowEdges;
  if (n < 2 || n > kMaxWindow) {
    throw std::invalid_argument(fmt::format(
        "reference clock: window of {} edges; it must hold 2 to {} edges", n, kMaxWindow));
  }
  const double nd = static_cast<double>(n);
  // This bounds N·N·nominal, which keeps the window's products and sums within the 128-bit range.
  // For example, 1000 edges at 100000 ticks per period give 1e11.
  if (nd * nd * nominal_ > kTwo60) {
    throw std::invalid_argument(fmt::format(
        "reference clock: a window of {} edges spans {} input ticks; at most 2^60 / {} = {} "
        "(a shorter window or a coarser input unit)",
        n, nd * nominal_, n, kTwo60 / nd));
  }
  periodOut_ = options.periodSeconds / options_.outputUnitSeconds;
  if (periodOut_ > kTwo62) {
    throw std::invalid_argument(
        fmt::format("reference clock: period {} s is {} output ticks of {} s; at most 2^62",
                    options.periodSeconds, periodOut_, options_.outputUnitSeconds));
  }
  // A period of a whole number of output ticks, up to the rounding of the two doubles, is
  // taken as exactly that number: no drift of the common base over hours.
  if (std::abs(periodOut_ - std::nearbyint(periodOut_)) < 1e-6) {
    periodOut_ = std::nearbyint(periodOut_);
  }
  // Splitting the period lets k·P be computed in integers for the whole part. For example,
  // 100000.5 gives a whole part of 100000 and a fraction of 0.5.
  periodOutWhole_ = static_cast<std::int64_t>(std::floor(periodOut_));
  periodOutFrac_ = periodOut_ - static_cast<double>(periodOutWhole_);
  if (options.firstEdgeSeconds) {
    const double s = *options.firstEdgeSeconds;
    // The negated comparison also rejects NaN.
    if (!std::isfinite(s) || s < 0 || s / options.periodSeconds > kTwo62) {
      throw std::invalid_argument(fmt::format(
          "reference clock: first edge at {} s; it must lie from 0 to 2^62 periods", s));
    }
  }
  window_.resize(n);
}

void ReferenceClock::add(const Edge& e) {
  // Sums are taken relative to the base edge in 128-bit integers, so the squares and products stay
  // exact.
  const Wide dk = e.k - kBase_;
  const Wide dx = static_cast<Wide>(e.x) - static_cast<Wide>(xBase_);
  sk_ += dk;
  sx_ += dx;
  skk_ += dk * dk;
  skx_ += dk * dx;
}

void ReferenceClock::remove(const Edge& e) {
  const Wide dk = e.k - kBase_;
  const Wide dx = static_cast<Wide>(e.x) - static_cast<Wide>(xBase_);
  sk_ -= dk;
  sx_ -= dx;
  skk_ -= dk * dk;
  skx_ -= dk * dx;
}

void ReferenceClock::rebase() {
  // The oldest edge becomes the new base. The sums are rebuilt exactly from the ring, so no
  // rounding builds up.
  const Edge& oldest = window_[first_];
  kBase_ = oldest.k;
  xBase_ = oldest.x;
  sk_ = sx_ = skk_ = skx_ = 0;
  for (std::size_t i = 0; i < count_; ++i) add(window_[(first_ + i) % window_.size()]);
  sinceRebase_ = 0;
}

void ReferenceClock::restart(std::int64_t k, std::uint64_t x) {
  first_ = 0;
  count_ = 1;
  window_[0] = {k, x};
  kBase_ = k;
  xBase_ = x;
  sk_ = sx_ = skk_ = skx_ = 0;
  sinceRebase_ = 0;
  kLast_ = k;
  xLast_ = x;
  // With one edge, refit() keeps the previous slope when a line exists, so after a gap tags go on
  // mapping from this edge.
  refit();
}

void ReferenceClock::refit() {
  const Wide n = static_cast<Wide>(count_);
  if (count_ >= 2) {
    // These are the normal equations, slope = (nΣkx − ΣkΣx)/(nΣkk − (Σk)²). Edge numbers strictly
    // increase, so d is above zero.
    const Wide d = n * skk_ - sk_ * sk_;
    const Wide num = n * skx_ - sk_ * sx_;
    slope_ = static_cast<double>(num) / static_cast<double>(d);
    const Wide dkl = kLast_ - kBase_;
    const Wide dxl = static_cast<Wide>(xLast_) - static_cast<Wide>(xBase_);
    // Fitted time at the last edge minus its measured time: small numbers only.
    atLast_ = (static_cast<double>(sx_ - n * dxl) + slope_ * static_cast<double>(n * dkl - sk_)) /
              static_cast<double>(n);
    haveLine_ = true;
  } else {
    atLast_ = 0;
    if (!haveLine_) slope_ = nominal_;
  }
  gain_ = periodOut_ / slope_;
  // Only the fraction passes through a double. For example, with P = 100000.5 and kLast = 3, the
  // whole part is 300000 + 1 = 300001 and the fraction is 0.5.
  const double f = static_cast<double>(kLast_) * periodOutFrac_;
  const double whole = std::floor(f);
  baseWhole_ = static_cast<Wide>(kLast_) * periodOutWhole_ + static_cast<Wide>(whole);
  baseFrac_ = f - whole;
}

void ReferenceClock::addEdge(std::uint64_t x) {
  if (edges_ == 0) {
    const double anchor = options_.firstEdgeSeconds
                              ? *options_.firstEdgeSeconds
                              : static_cast<double>(x) * options_.inputUnitSeconds;
    // For example, an anchor of 0.32 µs with a 1e-7 s period numbers the first edge 3.
    const double k0 = std::nearbyint(anchor / options_.periodSeconds);
    if (!(k0 <= kTwo62)) {
      ++rejected_;
      return;
    }
    ++edges_;
    restart(static_cast<std::int64_t>(k0), x);
    return;
  }
  // An edge earlier than the last one cannot be numbered and is rejected.
  if (x < xLast_) {
    ++rejected_;
    return;
  }
  // The gap is measured in periods of the current slope. With a slope of 100000, a gap of 200010
  // gives whole = 2, and the missed edge is counted. A gap of 150000 is off by 0.5, more than
  // 0.25, and is rejected.
  const double periods = static_cast<double>(x - xLast_) / slope_;
  const double whole = std::nearbyint(periods);
  // The last test rejects an edge number that would overflow int64.
  if (whole < 1 || whole > kTwo62 / 4 || std::abs(periods - whole) > 0.25 ||
      kLast_ > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(whole)) {
    ++rejected_;
    return;
  }
  const std::int64_t k = kLast_ + static_cast<std::int64_t>(whole);
  ++edges_;
  // Keep the window's numbers small: every edge within 4 N periods of the base.
  const auto span = static_cast<std::int64_t>(4 * window_.size());
  if (k - kBase_ > span) {
    rebase();
    if (k - kBase_ > span) {  // a gap longer than the window: start the line again
      restart(k, x);
      return;
    }
  }
  // When the ring is full, the oldest edge leaves the sums before its slot is overwritten.
  if (count_ == window_.size()) {
    remove(window_[first_]);
    first_ = (first_ + 1) % window_.size();
    --count_;
  }
  const Edge e{k, x};
  window_[(first_ + count_) % window_.size()] = e;
  ++count_;
  add(e);
  kLast_ = k;
  xLast_ = x;
  // Rebasing every N edges keeps dk within the span.
  if (++sinceRebase_ >= window_.size()) rebase();
  refit();
}

bool ReferenceClock::toCommon(std::uint64_t x, std::uint64_t& out) {
  // A tag before the last edge gives a negative distance.
  const double d = x >= xLast_ ? static_cast<double>(x - xLast_) : -static_cast<double>(xLast_ - x);
  // The result is in output ticks after kLast·P. The base's fraction is added before rounding.
  const double v = std::nearbyint(baseFrac_ + (d - atLast_) * gain_);
  if (!(std::abs(v) < kTwo62)) return false;
  const Wide t = baseWhole_ + static_cast<Wide>(static_cast<std::int64_t>(v));
  if (t < 0 || t > static_cast<Wide>(std::numeric_limits<std::uint64_t>::max())) return false;
  out = static_cast<std::uint64_t>(t);
  // This holds each result at or after the last one delivered.
  if (anyOut_ && out < lastOut_) out = lastOut_;
  lastOut_ = out;
  anyOut_ = true;
  return true;
}

std::size_t ReferenceClock::map(std::span<Tag> tags) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    Tag t = tags[i];
    const bool edge = t.channel == options_.channel;
    if (edge) {
      // The edge updates the line before it is itself mapped, when edges are kept.
      addEdge(t.timestamp);
      if (options_.dropEdges) continue;
    }
    if (!haveLine_) {
      ++unlocked_;
      continue;
    }
    if (!toCommon(t.timestamp, t.timestamp)) {
      ++outOfRange_;
      continue;
    }
    // Since kept never exceeds i, the in-place writes never overtake the reads.
    tags[kept++] = t;
  }
  return kept;
}

double ReferenceClock::rateError() const {
  return haveLine_ ? slope_ / nominal_ - 1 : 0;
}

double ReferenceClock::jitterSeconds() const {
  if (count_ < 3) return 0;
  const double n = static_cast<double>(count_);
  const double mk = static_cast<double>(sk_) / n;
  const double mx = static_cast<double>(sx_) / n;
  double rss = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Edge& e = window_[(first_ + i) % window_.size()];
    const double dk = static_cast<double>(e.k - kBase_);
    const double dx = static_cast<double>(e.x - xBase_);
    // Each residual is measured about the line through the window's means.
    const double r = dx - (mx + slope_ * (dk - mk));
    rss += r * r;
  }
  // The sum is divided by n − 2 because the line has two fitted parameters.
  return std::sqrt(rss / (n - 2)) * options_.inputUnitSeconds;
}

double ReferenceClock::expectedErrorSeconds() const {
  if (count_ < 3) return 0;
  return jitterSeconds() * std::sqrt(4.0 / static_cast<double>(count_));
}

}  // namespace tdcmeasure
