// A multi-exponential decay fitted to a start-stop (lifetime) histogram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tdcmeasure {

struct DecayFit {
  // One exponential of the decay.
  struct Component {
    double tau = 0.0;        // decay constant, seconds
    double amplitude = 0.0;  // counts per bin at the start of the fit range
    double tauError = 0.0;   // standard error of tau (seconds)
  };
  std::vector<Component> components;  // by decay constant, shortest first
  double background = 0.0;            // counts per bin
  double from = 0.0;                  // start of the fit range, seconds
  double to = 0.0;                    // end of the fit range, seconds
  double chi2PerDof = 0.0;  // weighted chi-square per degree of freedom (about 1 for a good fit)
  bool converged = false;   // false when the iteration limit ended the fit before it settled
};

// Fits counts = sum_k amplitude_k exp(-(t - from) / tau_k) + background to the bins whose
// centres lie in [from, to] (seconds; `edges` has one more entry than `counts`), weighting each
// bin by its Poisson variance. `from` should lie past the rise of the peak, where the timing
// response no longer shapes the decay. Throws std::invalid_argument, the message giving the
// reason, for 0 or more than 4 components, fewer bins in range than 3 per parameter, or no
// counts in range (no fit is made up from an empty histogram).
DecayFit fitDecay(const std::vector<double>& edges, const std::vector<std::uint64_t>& counts,
                  std::size_t components, double from, double to);

// The centre of the fullest bin (seconds), or 0 for an empty histogram.
double peakTime(const std::vector<double>& edges, const std::vector<std::uint64_t>& counts);

}  // namespace tdcmeasure
