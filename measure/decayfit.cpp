#include "decayfit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace tdcmeasure {
namespace {

constexpr std::size_t kMaxParams = 9;  // 4 components and the background
using Matrix = std::array<std::array<double, kMaxParams>, kMaxParams>;

// Solves a * x = b in place (Gaussian elimination with partial pivoting); false if singular.
bool solve(Matrix a, std::array<double, kMaxParams>& b, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    if (!(std::fabs(a[pivot][c]) > 0.0)) return false;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (std::size_t c = n; c-- > 0;) {
    double s = b[c];
    for (std::size_t k = c + 1; k < n; ++k) s -= a[c][k] * b[k];
    b[c] = s / a[c][c];
  }
  return true;
}

}  // namespace

double peakTime(const std::vector<double>& edges, const std::vector<std::uint64_t>& counts) {
  if (counts.empty() || edges.size() != counts.size() + 1) return 0.0;
  const auto i =
      static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  return (edges[i] + edges[i + 1]) / 2;
}

DecayFit fitDecay(const std::vector<double>& edges, const std::vector<std::uint64_t>& counts,
                  std::size_t components, double from, double to) {
  if (components == 0 || components > 4)
    throw std::invalid_argument("a decay fit has 1 to 4 components");
  if (edges.size() != counts.size() + 1)
    throw std::invalid_argument("a histogram has one more bin edge than bins");
  // The bins whose centres lie in the range, read where they are (a histogram may be as large as
  // the memory allows): each(t, y) with the time since `from` and the counts, in order.
  const auto bins = [&](auto&& each) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const double c = (edges[i] + edges[i + 1]) / 2;
      if (c >= from && c <= to) each(c - from, static_cast<double>(counts[i]));
    }
  };
  std::size_t m = 0;  // bins in the range
  double firstY = 0, lastT = 0;
  bins([&](double t, double y) {
    if (m++ == 0) firstY = y;
    lastT = t;
  });
  const std::size_t n = 2 * components + 1;
  if (m < 3 * n) {
    throw std::invalid_argument("too few bins in the fit range: " + std::to_string(m) +
                                ", at least " + std::to_string(3 * n) + " for " +
                                std::to_string(components) + " component" +
                                (components > 1 ? "s" : ""));
  }
  // An empty histogram fits any decay equally badly: nothing to fit.
  double total = 0;
  bins([&](double, double y) { total += y; });
  if (!(total > 0)) throw std::invalid_argument("no counts in the fit range: nothing to fit");

  // Start: the background from the last tenth, the mean delay above it, taus spread about it.
  const std::size_t tailSize = std::max<std::size_t>(1, m / 10);
  std::vector<double> tail;
  tail.reserve(tailSize);
  {
    std::size_t k = 0;
    bins([&](double, double y) {
      if (k++ >= m - tailSize) tail.push_back(y);
    });
  }
  std::nth_element(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(tail.size() / 2),
                   tail.end());
  const double b0 = tail[tail.size() / 2];
  double sum = 0.0, moment = 0.0;
  bins([&](double t, double y) {
    const double s = std::max(0.0, y - b0);
    sum += s;
    moment += s * t;
  });
  const double span = lastT > 0 ? lastT : 1.0;
  const double mean = sum > 0 ? std::clamp(moment / sum, span * 1e-3, span) : span / 4;
  static const double kSpread[4][4] = {{1.0}, {0.4, 1.6}, {0.2, 0.8, 2.5}, {0.1, 0.4, 1.2, 3.0}};
  // Parameters: log amplitude and log tau per component, then the background.
  std::array<double, kMaxParams> p{};
  for (std::size_t k = 0; k < components; ++k) {
    p[2 * k] = std::log(std::max(1.0, (firstY - b0) / static_cast<double>(components)));
    p[2 * k + 1] = std::log(mean * kSpread[components - 1][k]);
  }
  p[n - 1] = b0;

  auto model = [&](const std::array<double, kMaxParams>& q, double x, double* grad) {
    double m = q[n - 1];
    for (std::size_t k = 0; k < components; ++k) {
      const double a = std::exp(q[2 * k]);
      const double tau = std::exp(q[2 * k + 1]);
      const double e = a * std::exp(-x / tau);
      m += e;
      if (grad) {
        grad[2 * k] = e;
        grad[2 * k + 1] = e * x / tau;
      }
    }
    if (grad) grad[n - 1] = 1.0;
    return m;
  };
  // Weights from the model of the previous step (Pearson), at least one count: the weight of
  // a bin at t, from the parameters that step gave.
  std::array<double, kMaxParams> weighted{};
  auto weight = [&](double t) { return 1.0 / std::max(1.0, model(weighted, t, nullptr)); };
  auto chi2 = [&](const std::array<double, kMaxParams>& q) {
    double c = 0.0;
    bins([&](double t, double y) {
      const double r = y - model(q, t, nullptr);
      c += r * r * weight(t);
    });
    return c;
  };
  auto reweight = [&](const std::array<double, kMaxParams>& q) { weighted = q; };

  reweight(p);
  double lambda = 1e-3;
  double current = chi2(p);
  Matrix normal{};
  DecayFit fit;
  for (int iter = 0; iter < 500; ++iter) {
    std::array<double, kMaxParams> g{};
    for (auto& row : normal) row.fill(0.0);
    double grad[kMaxParams];
    bins([&](double t, double y) {
      const double r = y - model(p, t, grad);
      const double w = weight(t);
      for (std::size_t a = 0; a < n; ++a) {
        g[a] += w * grad[a] * r;
        for (std::size_t b = 0; b <= a; ++b) normal[a][b] += w * grad[a] * grad[b];
      }
    });
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = 0; b < a; ++b) normal[b][a] = normal[a][b];
    bool improved = false;
    while (lambda < 1e12) {
      Matrix damped = normal;
      for (std::size_t a = 0; a < n; ++a) damped[a][a] *= 1.0 + lambda;
      std::array<double, kMaxParams> step = g;
      if (solve(damped, step, n)) {
        std::array<double, kMaxParams> q = p;
        for (std::size_t a = 0; a < n; ++a) q[a] += step[a];
        const double c = chi2(q);
        if (std::isfinite(c) && c <= current) {
          const double gain = current - c;
          p = q;
          current = c;
          lambda = std::max(lambda / 10, 1e-12);
          improved = true;
          if (gain < 1e-9 * std::max(1.0, c)) fit.converged = true;
          break;
        }
      }
      lambda *= 10;
    }
    if (!improved) {
      fit.converged = true;
      break;
    }
    reweight(p);
    current = chi2(p);
    if (fit.converged) break;
  }

  // Standard errors from the inverse of the normal matrix at the result.
  fit.from = from;
  fit.to = to;
  fit.background = p[n - 1];
  fit.chi2PerDof = current / static_cast<double>(m - n);
  for (std::size_t k = 0; k < components; ++k) {
    std::array<double, kMaxParams> unit{};
    unit[2 * k + 1] = 1.0;
    const double tau = std::exp(p[2 * k + 1]);
    double error = 0.0;
    if (solve(normal, unit, n)) error = tau * std::sqrt(std::max(0.0, unit[2 * k + 1]));
    fit.components.push_back({tau, std::exp(p[2 * k]), error});
  }
  std::sort(
      fit.components.begin(), fit.components.end(),
      [](const DecayFit::Component& a, const DecayFit::Component& b) { return a.tau < b.tau; });
  return fit;
}

}  // namespace tdcmeasure
