// Multi-tau correlation, counts between markers and FLIM images on the virtual instrument's
// presets, against the physics and the scan the presets are configured with. Seeded (the
// presets' seeds); tolerances from the counts.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "description.h"
#include "flim.h"
#include "markers.h"
#include "modules/tdcchannel.h"
#include "multitau.h"
#include "preset_signals.h"
#include "signalmodel.h"
#include "stability.h"
#include "tagstream.h"
#include "timediff.h"

using namespace tdcmeasure;

namespace {

using tdcsim::Event;
using tdcsim::SignalModel;

constexpr double kSecondPs = 1e12;

// [0, seconds) of the model's rising edges as time tags, in 1 ms batches, into the stream and
// to `each`.
template <typename Each>
void feed(SignalModel& m, TagStream& s, double seconds, Each&& each) {
  const std::int64_t step = m.psToLsb(1e9);
  const auto end = static_cast<std::int64_t>(std::llround(seconds * 1e3)) * step;
  std::vector<Event> out;
  std::vector<Tag> tags;
  for (std::int64_t t = 0; t < end; t += step) {
    m.generate(t, t + step, out);
    tags.clear();
    for (const Event& e : out) {
      tags.emplace_back(e.channel, TDCChannel::RISING, static_cast<std::uint64_t>(e.time));
      each(tags.back());
    }
    s.push(tags);
  }
  s.flush();
}

// Weighted least squares of g2(tau) = 1 - A exp(-|tau| / tau0) by Gauss-Newton, with the
// Poisson variance of the model's counts; returns A, tau0 and their standard errors.
struct DipFit {
  double A = 0, tau = 0, sigmaA = 0, sigmaTau = 0;
};
DipFit fitDip(const std::vector<double>& lag, const std::vector<double>& g2,
              const std::vector<double>& expected, double tau0) {
  double A = 0.8, k = 1 / tau0;
  double cAA = 0, cAk = 0, ckk = 0;
  for (int iteration = 0; iteration < 30; ++iteration) {
    double jAA = 0, jAk = 0, jkk = 0, rA = 0, rk = 0;
    for (std::size_t i = 0; i < lag.size(); ++i) {
      const double e = std::exp(-k * std::abs(lag[i]));
      const double model = 1 - A * e;
      const double var = std::max(model, 1e-3) / expected[i];  // counts / expected, Poisson
      const double dA = -e, dk = A * std::abs(lag[i]) * e;
      const double r = g2[i] - model;
      jAA += dA * dA / var;
      jAk += dA * dk / var;
      jkk += dk * dk / var;
      rA += dA * r / var;
      rk += dk * r / var;
    }
    const double det = jAA * jkk - jAk * jAk;
    A += (jkk * rA - jAk * rk) / det;
    k += (jAA * rk - jAk * rA) / det;
    cAA = jkk / det;
    cAk = -jAk / det;
    ckk = jAA / det;
  }
  (void)cAk;
  return {A, 1 / k, std::sqrt(cAA), std::sqrt(ckk) / (k * k)};
}

TEST(MeasurePhysics, MultiTauShowsTheAntibunchingDipAndItsRecoveryTime) {
  const auto light = tdcsim::preset("antibunching").signals.lights.at(0);
  SignalModel m = presetModel("antibunching", {light.a, light.b});
  TagStream s(m.lsbPs() * 1e-12);
  MultiTau mt(s, static_cast<Channel>(light.a), static_cast<Channel>(light.b), 1e-3);
  mt.start();
  feed(m, s, 4.0, [](const Tag&) {});
  const auto d = mt.getData();
  // The dip on both sides, in bins wide enough to hold counts; the expected counts of a bin
  // without correlation give its Poisson variance.
  std::vector<double> lag, g2, expected;
  const double T = d.duration;
  for (std::size_t i = 0; i < d.lags.size(); ++i) {
    if (std::abs(d.lags[i]) > 4 * light.time_ps / kSecondPs || d.widths[i] < 50e-12) continue;
    lag.push_back(d.lags[i]);
    g2.push_back(d.g2[i]);
    expected.push_back(static_cast<double>(d.countsA) * static_cast<double>(d.countsB) *
                       d.widths[i] / T);
  }
  ASSERT_GT(lag.size(), 40u);
  const double tau0 = light.time_ps / kSecondPs;
  const auto f = fitDip(lag, g2, expected, tau0);
  // The counts must pin the recovery time well within the 5 % asked for.
  ASSERT_LT(4 * f.sigmaTau, 0.05 * tau0) << "too few counts for the test";
  EXPECT_NEAR(f.tau, tau0, 0.05 * tau0);
  EXPECT_NEAR(f.tau, tau0, 4 * f.sigmaTau);
  // Depth: g2(0) = 1 - A; dark counts (100/s against 1e6/s) lift it by 2e-4.
  EXPECT_NEAR(1 - f.A, light.g2_zero, 4 * f.sigmaA + 1e-3);
  // Far from the dip the light is uncorrelated: g2 = 1 within the bins' Poisson error.
  for (std::size_t i = 0; i < d.lags.size(); ++i) {
    if (std::abs(d.lags[i]) < 1e-6 || std::abs(d.lags[i]) > 1e-4) continue;
    const double e =
        static_cast<double>(d.countsA) * static_cast<double>(d.countsB) * d.widths[i] / T;
    EXPECT_NEAR(d.g2[i], 1, 5 / std::sqrt(e)) << "lag " << d.lags[i];
  }
}

TEST(MeasurePhysics, CountsBetweenMarkersEqualThePhotonsOfEachLineAndPixel) {
  const auto sc = tdcsim::preset("flim").signals.scanner;
  SignalModel m = presetModel("flim", {sc.emitter_channel, sc.pixel_channel, sc.line_channel});
  TagStream s(m.lsbPs() * 1e-12);
  const auto photon = static_cast<Channel>(sc.emitter_channel);
  const auto line = static_cast<Channel>(sc.line_channel),
             pixel = static_cast<Channel>(sc.pixel_channel);
  // Each line between its marker and the next; 5 us after each pixel marker.
  MarkerCounts lines(s, {photon, pixel}, MarkerCounts::between(line, line));
  MarkerCounts pixels(s, {photon}, MarkerCounts::after(pixel, 5e-6));
  lines.start();
  pixels.start();
  std::vector<std::uint64_t> photons;  // timestamps
  feed(m, s, 0.02, [&](const Tag& t) {
    if (t.channel == photon) photons.push_back(t.timestamp);
  });
  const double lsb = m.lsbPs();
  auto countIn = [&](double fromPs, double toPs) {
    const auto a = std::lower_bound(photons.begin(), photons.end(),
                                    static_cast<std::uint64_t>(std::ceil(fromPs / lsb)));
    const auto b = std::lower_bound(photons.begin(), photons.end(),
                                    static_cast<std::uint64_t>(std::ceil(toPs / lsb)));
    return static_cast<std::uint64_t>(b - a);
  };

  const auto L = lines.getData();
  const double linePs = sc.dwell_ps * sc.pixels;
  // Line markers at 0, 320 us, ... 19.84 ms: the last one opens a window that stays open.
  const auto expectedLines = static_cast<std::size_t>(0.02 * kSecondPs / linePs);
  ASSERT_EQ(L.starts.size(), expectedLines);
  EXPECT_EQ(L.windows, expectedLines);
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < L.starts.size(); ++k) {
    SCOPED_TRACE("line " + std::to_string(k));
    const double startPs = sc.start_ps + static_cast<double>(k) * linePs;
    EXPECT_NEAR(L.starts[k] * kSecondPs, startPs, lsb);
    EXPECT_NEAR(L.lengths[k] * kSecondPs, linePs, lsb);
    EXPECT_EQ(L.counts[0][k], countIn(startPs, startPs + linePs));
    // Pixel markers: the line's first comes just before its line marker (same time, lower
    // channel), the next line's first just before the closing one.
    EXPECT_EQ(L.counts[1][k], sc.pixels);
    total += L.counts[0][k];
  }
  EXPECT_GT(total, 10000u);

  const auto P = pixels.getData();
  // A fixed window closes at the first tag after its end: the last one may still be open.
  const auto markers = static_cast<std::size_t>(0.02 * kSecondPs / sc.dwell_ps);
  ASSERT_GE(P.starts.size(), markers - 1);
  ASSERT_LE(P.starts.size(), markers);
  for (std::size_t k = 0; k < P.starts.size(); ++k) {
    const double startPs = sc.start_ps + static_cast<double>(k) * sc.dwell_ps;
    EXPECT_NEAR(P.lengths[k], 5e-6, lsb * 1e-12);
    EXPECT_EQ(P.counts[0][k], countIn(startPs, startPs + P.lengths[k] * kSecondPs))
        << "pixel " << k;
  }
}

TEST(MeasurePhysics, FlimImageHasItsSizeAndTheLifetimePatternOfTheScan) {
  const auto sig = tdcsim::preset("flim").signals;
  const auto& sc = sig.scanner;
  SignalModel m = presetModel(
      "flim", {0, sc.emitter_channel, sc.pixel_channel, sc.line_channel, sc.frame_channel});
  TagStream s(m.lsbPs() * 1e-12);
  FlimImage::Config cfg;
  cfg.pixel = static_cast<Channel>(sc.pixel_channel);
  cfg.line = static_cast<Channel>(sc.line_channel);
  cfg.frame = static_cast<Channel>(sc.frame_channel);
  cfg.photon = static_cast<Channel>(sc.emitter_channel);
  cfg.pixels = sc.pixels;
  cfg.lines = sc.lines;
  cfg.histogramBinSeconds = 100e-12;
  cfg.histogramBins = 250;
  FlimImage img(s, cfg);
  img.start();
  const int frames = 30;
  const double frameS = sc.dwell_ps * sc.pixels * sc.lines / kSecondPs;
  feed(m, s, frames * frameS + 0.001, [](const Tag&) {});
  const auto d = img.getData();
  EXPECT_EQ(d.pixels, sc.pixels);
  EXPECT_EQ(d.lines, sc.lines);
  ASSERT_EQ(d.counts.size(), std::size_t{sc.pixels} * sc.lines);
  ASSERT_EQ(d.histograms.size(), d.counts.size() * 250);
  EXPECT_EQ(d.frames, static_cast<std::uint64_t>(frames));
  EXPECT_EQ(std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0}), d.photons);

  const double period = sig.sync.period_ps;
  const double perPulse = sc.probability * frames * sc.dwell_ps / period;
  for (std::uint32_t y = 0; y < sc.lines; ++y) {
    for (std::uint32_t x = 0; x < sc.pixels; ++x) {
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      const auto truth = tdcsim::scannerTruth(sc, x, y);
      const std::size_t i = std::size_t{y} * sc.pixels + x;
      const double n = static_cast<double>(d.counts[i]);
      const double expected = perPulse * truth.brightness;
      EXPECT_NEAR(n, expected, 5 * std::sqrt(expected));
      // delay + exponential; a photon later than the next SYNC counts from that one.
      const double wrap = std::exp(-(period - sc.delay_ps) / truth.tau_ps);
      const double mean = sc.delay_ps + truth.tau_ps - wrap * period;
      EXPECT_NEAR(d.meanArrival[i] * kSecondPs, mean, 5 * truth.tau_ps / std::sqrt(n));
      const auto h = std::accumulate(
          d.histograms.begin() + static_cast<std::ptrdiff_t>(i * 250),
          d.histograms.begin() + static_cast<std::ptrdiff_t>(i * 250 + 250), std::uint64_t{0});
      EXPECT_EQ(h, d.counts[i]);  // 25 ns of bins: a SYNC period holds every photon
    }
  }
  // The last frame alone: a 30th of the photons.
  const double last = std::accumulate(d.frameCounts.begin(), d.frameCounts.end(), 0.0);
  EXPECT_NEAR(last, static_cast<double>(d.photons) / frames,
              5 * std::sqrt(static_cast<double>(d.photons) / frames));
}

}  // namespace

// The laser SYNC of the current instrument as a 1 MHz clock with white Gaussian jitter on its
// edges, its period 20 ppm off the nominal one: white phase noise of deviation
// sqrt(jitter^2 + LSB^2 / 12) (the timestamps' rounding adds its own).
TEST(MeasurePhysics, StabilityOfAJitteryClockFollowsTheWhitePhaseNoiseLaw) {
  auto sig = tdcsim::preset("current").signals;
  sig.sync.period_ps = 1e6;
  sig.sync.jitter_ps = 50;
  sig.sync.drift_ppm = 20;
  sig.pairs.clear();
  SignalModel m(sig);
  for (unsigned c = 0; c < m.channels(); ++c) m.setEdgeMask(c, c == 0 ? 1 : 0);
  TagStream s(m.lsbPs() * 1e-12);
  FrequencyStability st(s, 0, 1e-6);
  st.start();
  feed(m, s, 1.0, [](const Tag&) {});
  const auto d = st.getData();
  // Every edge of a second of the slower clock.
  ASSERT_NEAR(static_cast<double>(d.edges), 1e6 / (1 + 20e-6), 1);
  ASSERT_EQ(d.phase.size(), d.edges);
  ASSERT_EQ(d.frequency.size(), d.edges - 1);
  // The frequency error is the drift, on average.
  const double meanY = std::accumulate(d.frequency.begin(), d.frequency.end(), 0.0) /
                       static_cast<double>(d.frequency.size());
  EXPECT_NEAR(meanY, 20e-6, 1e-7);
  const double sigma = std::sqrt(50.0 * 50.0 + m.lsbPs() * m.lsbPs() / 12) * 1e-12;
  std::size_t checked = 0;
  for (std::size_t i = 0; i < d.taus.size(); ++i) {
    const double mm = std::round(d.taus[i] / 1e-6);
    // Averaging times with at least 2000 samples per m: the estimates' relative error is at
    // most sqrt(m / (2 N)) = 1.6 %, so 10 % is beyond 6 sigma.
    if (mm * 2000 > static_cast<double>(d.edges)) continue;
    SCOPED_TRACE("tau " + std::to_string(d.taus[i]));
    const double adev = std::sqrt(3.0) * sigma / d.taus[i];
    EXPECT_NEAR(d.adev[i] / adev, 1, 0.10);
    EXPECT_NEAR(d.mdev[i] / (adev / std::sqrt(mm)), 1, 0.10);
    EXPECT_NEAR(d.tdev[i] / (sigma / std::sqrt(mm)), 1, 0.10);
    ++checked;
  }
  EXPECT_EQ(checked, 9u);  // m = 1 to 256
}

// The scanner's pixel markers as sweeps, SYNC as start and the emitter as stop: one row per
// column of the image (the first marker moves to row 1), whose decay has that column's lifetime.
TEST(MeasurePhysics, SweepsOfTheFlimScanHoldEachColumnsDecayAndEveryStartOnce) {
  const auto sig = tdcsim::preset("flim").signals;
  const auto& sc = sig.scanner;
  SignalModel m = presetModel("flim", {0, sc.emitter_channel, sc.pixel_channel});
  TagStream s(m.lsbPs() * 1e-12);
  TimeDifferences td(s, 0, static_cast<Channel>(sc.emitter_channel),
                     static_cast<Channel>(sc.pixel_channel), 100e-12, 250, sc.pixels);
  td.start();
  std::uint64_t syncs = 0;
  feed(m, s, 0.05, [&](const Tag& t) { syncs += t.channel == 0; });
  const auto d = td.getData();
  EXPECT_EQ(d.starts, syncs);
  EXPECT_EQ(std::accumulate(d.rowStarts.begin(), d.rowStarts.end(), std::uint64_t{0}), syncs);
  const double period = sig.sync.period_ps;
  for (std::uint32_t x = 0; x < sc.pixels; ++x) {
    const std::size_t row = (x + 1) % sc.pixels;
    double n = 0, sum = 0;
    for (std::size_t b = 0; b < 250; ++b) {
      const double c = static_cast<double>(d.counts[row * 250 + b]);
      n += c;
      sum += c * (d.edges[b] + d.edges[b + 1]) / 2 * kSecondPs;
    }
    // Lines of every brightness: the column's lifetime; bins of 100 ps add nothing on average.
    const double tau = tdcsim::scannerTruth(sc, x, 0).tau_ps;
    const double wrap = std::exp(-(period - sc.delay_ps) / tau);
    EXPECT_NEAR(sum / n, sc.delay_ps + tau - wrap * period, 5 * tau / std::sqrt(n))
        << "column " << x;
  }
}
