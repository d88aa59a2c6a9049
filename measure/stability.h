// Frequency stability of a periodic input (a clock, a laser's SYNC): from the time of each of
// its edges, the phase error against the nominal period, the fractional frequency error of each
// period, and the Allan deviation, modified Allan deviation and time deviation at averaging
// times of 1, 2, 4, ... periods.
//
// Phase: x_k = t_k - t_0 - k * T0 for the k-th edge (every edge must be there: a missing edge
// shifts the count). Frequency: y_k = (x_{k+1} - x_k) / T0. With tau = m * T (T the edges' own
// period, T0 plus the least-squares slope of x_k over k: the time between phase samples) and
// N phases:
//   Allan variance (overlapping):  sum_k (x_{k+2m} - 2 x_{k+m} + x_k)^2 / (2 tau^2 (N - 2m))
//   modified Allan variance:        sum_j (sum_{i=j}^{j+m-1} (x_{i+2m} - 2 x_{i+m} + x_i))^2
//                                   / (2 m^2 tau^2 (N - 3m + 1))
//   time variance:                  tau^2 / 3 * modified Allan variance
// For white phase noise of deviation sigma (edge jitter): ADEV = sqrt(3) sigma / tau,
// MDEV = sqrt(3) sigma / (tau sqrt(m)), TDEV = sigma / sqrt(m). A constant frequency offset (a
// nominal period a little off) drops out of all three: its phase ramp leaves no second
// difference, and tau is the averaging time the edges really had. Only averaging times that
// the data spans three times over are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tagstream.h"

namespace tdcmeasure {

// The frequency stability of a periodic input (see the top of this file).
class FrequencyStability final : public Measurement {
 public:
  // Deviations per averaging time, and the phase and frequency traces.
  struct Data {
    double period = 0;          // seconds, nominal
    std::uint64_t edges = 0;    // edges seen (the phases kept may be fewer)
    double measuredPeriod = 0;  // seconds, the edges' own period (0 with fewer than 2)
    std::string note;           // when their period is more than 1 % off the nominal
    // seconds: m * measuredPeriod for m = 1, 2, 4, ... while N >= 3m + 1 and 3 tau lie within
    // the time the edges span
    std::vector<double> taus;
    std::vector<double> adev;          // Allan deviation per tau (fractional)
    std::vector<double> mdev;          // modified Allan deviation per tau (fractional)
    std::vector<double> tdev;          // time deviation per tau (seconds)
    std::vector<std::uint64_t> terms;  // second differences in each Allan deviation
    std::vector<double> phase;         // seconds, x_k
    std::vector<double> frequency;     // fractional, y_k
  };
  // periodSeconds > 0; maxEdges >= 3: phases kept (later edges are counted, not kept).
  // std::invalid_argument otherwise.
  FrequencyStability(TagStream& stream, Channel channel, double periodSeconds,
                     std::size_t maxEdges = std::size_t{1} << 24);
  ~FrequencyStability() override;
  // The data accumulated so far, from any thread.
  Data getData() const;

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;

  Channel channel_;
  double period_;       // seconds
  double periodTicks_;  // ticks
  std::size_t max_;
  bool first_ = true;
  std::uint64_t t0_ = 0;
  std::uint64_t edges_ = 0;
  std::vector<std::uint64_t> ticks_;  // of each edge kept, since the first
};

}  // namespace tdcmeasure
