#include "stability.h"

#include "measurements.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tdcmeasure {

FrequencyStability::FrequencyStability(TagStream& stream, Channel channel, double periodSeconds,
                                       std::size_t maxEdges)
    : Measurement(stream),
      channel_(channel),
      period_(periodSeconds),
      periodTicks_(0),
      max_(maxEdges) {
  try {
    if (!(periodSeconds > 0) || !std::isfinite(periodSeconds)) {
      throw std::invalid_argument("Period must be a positive time");
    }
    if (maxEdges < 3 || maxEdges > (std::size_t{1} << 28)) {
      throw std::invalid_argument("Edges kept must be from 3 to 268435456");
    }
    periodTicks_ = periodSeconds / unitSeconds();
    requireChannels({channel});
    // The edges kept, and what getData() makes of them: the phase and frequency traces and the
    // second differences of one averaging time at a time.
    checkMemory("Frequency stability", 32.0 * static_cast<double>(maxEdges));
  } catch (...) {
    detach();
    throw;
  }
}

FrequencyStability::~FrequencyStability() {
  detach();
}

void FrequencyStability::onTags(std::span<const Tag> tags) {
  for (const Tag& t : tags) {
    if (t.channel != channel_) continue;
    if (first_) {
      first_ = false;
      t0_ = t.timestamp;
    }
    // Whole ticks since the first edge, exact; the nominal time of edge k is not, and it
    // cancels from every second difference, so it is subtracted only for the phase trace.
    if (ticks_.size() < max_) ticks_.push_back(t.timestamp - t0_);
    ++edges_;
  }
}

void FrequencyStability::onClear() {
  ticks_.clear();
  edges_ = 0;
  first_ = true;
}

void FrequencyStability::onStart() {
  // A pause breaks the series of edges: a new one starts.
  onClear();
}

FrequencyStability::Data FrequencyStability::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.period = period_;
  d.edges = edges_;
  const double unit = unitSeconds();
  const std::size_t n = ticks_.size();
  d.phase.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    d.phase[k] = (static_cast<double>(ticks_[k]) - static_cast<double>(k) * periodTicks_) * unit;
  }
  if (n >= 2) {
    d.frequency.resize(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) {
      d.frequency[k] =
          (static_cast<double>(ticks_[k + 1] - ticks_[k]) - periodTicks_) / periodTicks_;
    }
  }
  // The edges' own period: the time between phase samples, so that tau is the averaging time
  // the data really had and a nominal period a little off drops out of every deviation (its
  // phase ramp leaves no second difference).
  // Its least-squares estimate (the slope of the edge times over the edge number), which the
  // jitter of single edges barely moves.
  const double span = n >= 2 ? static_cast<double>(ticks_[n - 1]) * unit : 0;
  double measured = period_;
  if (n >= 2) {
    const double kMean = static_cast<double>(n - 1) / 2;
    double tMean = 0;
    for (std::uint64_t t : ticks_) tMean += static_cast<double>(t);
    tMean /= static_cast<double>(n);
    double sxy = 0, sxx = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double dk = static_cast<double>(k) - kMean;
      sxy += dk * (static_cast<double>(ticks_[k]) - tMean);
      sxx += dk * dk;
    }
    measured = sxy / sxx * unit;
  }
  d.measuredPeriod = n >= 2 ? measured : 0;
  if (n >= 2 && std::abs(measured - period_) > 0.01 * period_) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the edges came every %.6g s on average, not every %.6g s: is the period "
                  "right, or are edges missing?",
                  measured, period_);
    d.note = text;
  }
  // Second differences summed over windows of m with a running sum; only averaging times that
  // the data spans three times over (three periods' worth of jitter spare).
  std::vector<double> diff;
  for (std::size_t m = 1; n >= 3 * m + 1; m *= 2) {
    const double tau = static_cast<double>(m) * measured;
    if (!(tau > 0) || !(3 * tau <= span + measured / 2)) break;  // no time between the edges
    const std::size_t terms = n - 2 * m;
    diff.resize(terms);
    double sum2 = 0;
    for (std::size_t k = 0; k < terms; ++k) {
      // x_{k+2m} - 2 x_{k+m} + x_k in whole ticks: the nominal period cancels exactly.
      const auto second = static_cast<std::int64_t>(ticks_[k + 2 * m] - ticks_[k + m]) -
                          static_cast<std::int64_t>(ticks_[k + m] - ticks_[k]);
      diff[k] = static_cast<double>(second) * unit;
      sum2 += diff[k] * diff[k];
    }
    const double avar = sum2 / (2 * tau * tau * static_cast<double>(terms));
    double window = 0, msum2 = 0;
    for (std::size_t k = 0; k < m; ++k) window += diff[k];
    const std::size_t windows = n - 3 * m + 1;
    for (std::size_t j = 0; j < windows; ++j) {
      if (j > 0) window += diff[j + m - 1] - diff[j - 1];
      msum2 += window * window;
    }
    const double mm = static_cast<double>(m);
    const double mvar = msum2 / (2 * mm * mm * tau * tau * static_cast<double>(windows));
    d.taus.push_back(tau);
    d.adev.push_back(std::sqrt(avar));
    d.mdev.push_back(std::sqrt(mvar));
    d.tdev.push_back(tau * std::sqrt(mvar / 3));
    d.terms.push_back(terms);
  }
  return d;
}

}  // namespace tdcmeasure
