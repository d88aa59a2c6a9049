// Physics of the virtual instrument's signal sources, checked on the built-in presets as an
// experiment would: a lifetime fit, g(2) at zero delay, afterpulses, a FLIM image. Seeded; each
// tolerance is the one asked for, and each test first checks that the counts make it at least
// five standard errors wide (plus the known bias of the estimate), so a pass means something.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decayfit.h"
#include "description.h"
#include "preset_signals.h"
#include "signalmodel.h"

namespace {

using tdcsim::Edge;
using tdcsim::Event;
using tdcsim::SignalConfig;
using tdcsim::SignalModel;

constexpr double kSecondPs = 1e12;

// Calls `each` with every event of [0, seconds), generated in 1 ms steps.
template <typename Each>
void stream(SignalModel& m, double seconds, Each&& each) {
  const std::int64_t step = m.psToLsb(1e9);
  const auto end = static_cast<std::int64_t>(std::llround(seconds * 1e3)) * step;
  std::vector<Event> out;
  for (std::int64_t t = 0; t < end; t += step) {
    m.generate(t, t + step, out);
    for (const Event& e : out) each(e);
  }
}

TEST(SimPhysics, LifetimeFitRecoversBothDecayConstants) {
  const auto desc = tdcsim::preset("lifetime");
  ASSERT_EQ(desc.signals.decays.size(), 1u);
  const auto& decay = desc.signals.decays[0];
  ASSERT_EQ(decay.components.size(), 2u);
  // Start times from the laser's period (drift included) rather than from 40 million SYNC
  // edges a second: the photons are what is measured here, the SYNC has its own test.
  SignalModel m = presetModel("lifetime", {decay.channel});
  const auto& sync = desc.signals.sync;
  const double period = sync.period_ps * (1 + sync.drift_ppm * 1e-6) / m.lsbPs();
  // Bins of whole LSB, so that no bin holds one LSB more than its neighbours.
  const int binLsb = 4;
  const double binPs = binLsb * m.lsbPs();
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(sync.period_ps / binPs), 0);
  std::uint64_t photons = 0;
  stream(m, 10, [&](const Event& e) {
    const double t = static_cast<double>(e.time) - sync.phase_ps / m.lsbPs();
    const double sinceLaser = t - std::floor(t / period) * period;
    const auto bin = static_cast<std::size_t>(std::floor(sinceLaser) / binLsb);
    if (bin < counts.size()) ++counts[bin];
    ++photons;
  });
  std::vector<double> edges(counts.size() + 1);
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = static_cast<double>(i) * binPs * 1e-12;
  const double peak = tdcmeasure::peakTime(edges, counts);
  EXPECT_NEAR(peak, decay.delay_ps * 1e-12, 100e-12);
  // From 0.3 ns past the peak the timing response no longer shapes the decay.
  const auto fit = tdcmeasure::fitDecay(edges, counts, 2, peak + 0.3e-9, 24e-9);
  ASSERT_TRUE(fit.converged);
  std::vector<double> taus;
  for (const auto& c : decay.components) taus.push_back(c.tau_ps * 1e-12);
  std::sort(taus.begin(), taus.end());
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("component " + std::to_string(k));
    ASSERT_LT(4 * fit.components[k].tauError, 0.02 * taus[k])
        << "too few counts for 2 %: " << photons << " photons";
    EXPECT_NEAR(fit.components[k].tau, taus[k], 0.02 * taus[k]);
  }
  EXPECT_LT(fit.chi2PerDof, 1.2);
}

// g(2) at zero delay from the coincidences of a and b within +-window, normalised by the
// accidentals the singles rates give; with its standard error from the coincidence count.
struct G2 {
  double value;
  double error;
};
G2 g2AtZero(SignalModel& m, unsigned a, unsigned b, double seconds, double windowPs) {
  const auto window = static_cast<std::int64_t>(windowPs / m.lsbPs());
  std::vector<std::int64_t> recentA;   // a's tags within the window before now
  std::vector<std::int64_t> pendingB;  // b's tags still waiting for a's tags after them
  std::uint64_t na = 0, nb = 0, pairs = 0;
  stream(m, seconds, [&](const Event& e) {
    if (e.channel == a) {
      ++na;
      std::erase_if(pendingB, [&](std::int64_t t) { return e.time - t > window; });
      pairs += pendingB.size();
      recentA.push_back(e.time);
    } else if (e.channel == b) {
      ++nb;
      std::erase_if(recentA, [&](std::int64_t t) { return e.time - t > window; });
      pairs += recentA.size();
      pendingB.push_back(e.time);
    }
  });
  const double expected =
      static_cast<double>(na) * static_cast<double>(nb) * (2.0 * windowPs) / (seconds * kSecondPs);
  return {static_cast<double>(pairs) / expected, std::sqrt(static_cast<double>(pairs)) / expected};
}

TEST(SimPhysics, AntibunchingDipAtZeroDelay) {
  const auto light = tdcsim::preset("antibunching").signals.lights.at(0);
  SignalModel m = presetModel("antibunching", {light.a, light.b});
  const double windowPs = 200;
  // The dip is averaged over the window: 1 - (1 - g0) <exp(-|t|/tau)> over |t| < window.
  const double bias = (1 - light.g2_zero) * windowPs / (2 * light.time_ps);
  const G2 g = g2AtZero(m, light.a, light.b, 10, windowPs);
  ASSERT_LT(5 * g.error + bias, 0.05);
  EXPECT_NEAR(g.value, light.g2_zero, 0.05);
}

TEST(SimPhysics, ThermalLightBunchesToTwo) {
  const auto light = tdcsim::preset("thermal").signals.lights.at(0);
  ASSERT_EQ(light.kind, tdcsim::LightKind::thermal);
  SignalModel m = presetModel("thermal", {light.a, light.b});
  const double windowPs = 500;
  const double bias = (light.g2_zero - 1) * windowPs / (2 * light.time_ps);
  const G2 g = g2AtZero(m, light.a, light.b, 10, windowPs);
  ASSERT_LT(5 * g.error + bias, 0.1);
  EXPECT_NEAR(g.value, 2.0, 0.1);
}

TEST(SimPhysics, AfterpulsingAddsTheConfiguredFraction) {
  for (const double p : {0.0, 0.05, 0.2}) {
    SCOPED_TRACE("afterpulse probability " + std::to_string(p));
    SignalConfig cfg;
    cfg.seed = 5;
    cfg.channels.resize(1);
    auto& c = cfg.channels[0];
    c.rate_hz = 1000;
    c.noise_rate_hz = 0;
    c.width_ps = 5000;
    c.dead_time_ps = 20000;
    c.afterpulse_probability = p;
    c.afterpulse_delay_ps = 100000;
    SignalModel m(cfg);
    m.setEdgeMask(0, 1);
    // The share of detections followed by another one within 2 us: afterpulses (all but
    // exp(-19.8) of them come that soon) and the chance of a Poisson pulse in that time.
    const std::int64_t window = 2'000'000;
    std::int64_t last = -1;
    std::uint64_t detections = 0, followed = 0;
    stream(m, 100, [&](const Event& e) {
      if (last >= 0 && e.time - last <= window) ++followed;
      last = e.time;
      ++detections;
    });
    const double n = static_cast<double>(detections);
    const double expected = p + (1 - p) * c.rate_hz * 2e-6;
    const double sigma = std::sqrt(expected * (1 - expected) / n);
    EXPECT_NEAR(static_cast<double>(followed) / n, expected, 5 * sigma);
    // And the rate of all detections: each brings one with probability p, afterpulses too.
    EXPECT_NEAR(n / 100, c.rate_hz / (1 - p), 5 * std::sqrt(n) / 100 + 0.01 * c.rate_hz);
  }
}

TEST(SimPhysics, FlimImageFollowsThePattern) {
  const auto signals = tdcsim::preset("flim").signals;
  const auto& s = signals.scanner;
  ASSERT_TRUE(s.enabled);
  SignalModel m =
      presetModel("flim", {0, s.emitter_channel, s.pixel_channel, s.line_channel, s.frame_channel});
  const double frameS = s.dwell_ps * s.pixels * s.lines / kSecondPs;
  const int frames = 40;
  std::vector<double> sum(std::size_t{s.pixels} * s.lines, 0.0);
  std::vector<double> photons(sum.size(), 0.0);
  std::int64_t lastSync = -1;
  int frame = -1;
  std::int64_t x = 0, y = 0, widest = 0, tallest = 0;
  // Markers that share a time come pixel, line, frame (by channel number in this preset).
  ASSERT_LT(s.pixel_channel, s.line_channel);
  ASSERT_LT(s.line_channel, s.frame_channel);
  stream(m, frames * frameS + 0.001, [&](const Event& e) {
    if (e.channel == 0) {
      lastSync = e.time;
    } else if (e.channel == s.pixel_channel) {
      ++x;  // pixel markers since the line marker: the line's next pixel marker comes first
    } else if (e.channel == s.line_channel) {
      if (frame >= 0) widest = std::max(widest, x);
      x = 0;
      ++y;
    } else if (e.channel == s.frame_channel) {
      if (frame >= 0) tallest = std::max(tallest, y);
      y = 0;
      ++frame;
    } else if (e.channel == s.emitter_channel && frame >= 0 && frame < frames && lastSync >= 0) {
      ASSERT_LT(x, s.pixels);
      ASSERT_LT(y, s.lines);
      const auto i = static_cast<std::size_t>(y * s.pixels + x);
      sum[i] += m.lsbToPs(e.time - lastSync) - s.delay_ps;
      photons[i] += 1;
    }
  });
  EXPECT_EQ(frame, frames);  // the next frame's marker too: the run ends just after it
  EXPECT_EQ(widest, s.pixels);
  EXPECT_EQ(tallest, s.lines);
  const double perPulse = s.probability * frames * s.dwell_ps / signals.sync.period_ps;
  for (std::uint32_t py = 0; py < s.lines; ++py) {
    for (std::uint32_t px = 0; px < s.pixels; ++px) {
      SCOPED_TRACE("pixel " + std::to_string(px) + "," + std::to_string(py));
      const auto truth = tdcsim::scannerTruth(s, px, py);
      const double n = photons[py * s.pixels + px];
      const double expected = perPulse * truth.brightness;
      EXPECT_NEAR(n, expected, 5 * std::sqrt(expected));
      // The mean delay of an exponential is its lifetime; its standard error tau / sqrt(n).
      EXPECT_NEAR(sum[py * s.pixels + px] / n, truth.tau_ps, 5 * truth.tau_ps / std::sqrt(n));
    }
  }
}

TEST(SimPhysics, SameSeedSameEventsAndUntaggedChannelsCostNothing) {
  for (const char* name : {"lifetime", "antibunching", "thermal", "flim"}) {
    SCOPED_TRACE(name);
    SignalModel a(tdcsim::preset(name).signals), b(tdcsim::preset(name).signals);
    std::vector<Event> ea, eb;
    a.generate(0, a.psToLsb(1e9), ea);
    b.generate(0, b.psToLsb(1e9), eb);
    ASSERT_FALSE(ea.empty());
    EXPECT_TRUE(
        std::equal(ea.begin(), ea.end(), eb.begin(), eb.end(), [](const Event& x, const Event& y) {
          return x.time == y.time && x.channel == y.channel && x.edge == y.edge;
        }));
    SignalModel quiet(tdcsim::preset(name).signals);
    for (unsigned c = 0; c < quiet.channels(); ++c) quiet.setEdgeMask(c, 0);
    quiet.generate(0, quiet.psToLsb(1e9), ea);
    EXPECT_TRUE(ea.empty());
  }
}

TEST(SimPhysics, SyncDriftsAgainstTheTdcClock) {
  SignalConfig cfg;
  cfg.channels.resize(1);
  cfg.channels[0].rate_hz = 0;
  cfg.channels[0].noise_rate_hz = 0;
  cfg.sync.period_ps = 25000;
  cfg.sync.drift_ppm = 40;
  cfg.sync.jitter_ps = 10;
  SignalModel m(cfg);
  m.setEdgeMask(0, 1);
  std::vector<std::int64_t> t;
  stream(m, 0.01, [&](const Event& e) { t.push_back(e.time); });
  ASSERT_NEAR(static_cast<double>(t.size()), 1e10 / (25000 * (1 + 40e-6)), 1.0);
  // The mean period from the first and last thousand pulses: jitter averages out.
  double first = 0, last = 0;
  for (int i = 0; i < 1000; ++i) {
    first += static_cast<double>(t[static_cast<std::size_t>(i)]);
    last += static_cast<double>(t[t.size() - 1000 + static_cast<std::size_t>(i)]);
  }
  const double period = (last - first) / 1000 / static_cast<double>(t.size() - 1000);
  EXPECT_NEAR(period, 25000 * (1 + 40e-6), 0.01);
  // The jitter: differences of neighbours spread by sqrt(2) * 10 ps.
  double var = 0;
  for (std::size_t i = 1; i < 10001; ++i) {
    const double d = static_cast<double>(t[i] - t[i - 1]) - period;
    var += d * d;
  }
  EXPECT_NEAR(std::sqrt(var / 10000 / 2), 10.0, 0.5);
}

TEST(SimPhysics, PresetsParseAndMisspeltNamesListThem) {
  for (const auto& name : tdcsim::presetNames()) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(tdcsim::parseDescription(tdcsim::presetJson(name)));
    EXPECT_FALSE(tdcsim::presetSummary(name).empty());
  }
  try {
    tdcsim::preset("lifetme");
    FAIL() << "a misspelt preset was accepted";
  } catch (const tdcsim::DescriptionError& e) {
    for (const auto& name : tdcsim::presetNames())
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos);
  }
}

TEST(SimPhysics, UnknownFieldsAreRefusedByName) {
  const std::string text = tdcsim::presetJson("lifetime");
  struct Case {
    std::string from, to, field;
  };
  const Case cases[] = {
      {"\"decays\": [", "\"decays\": [{\"channel\": 1, \"tua_ps\": 3, \"components\": []},",
       "tua_ps"},
      {"\"tau_ps\": 800", "\"tau_ps\": 800, \"amplitdue\": 1", "amplitdue"},
      {"\"dead_time_ps\"", "\"deadtime_ps\": 1, \"dead_time_ps\"", "deadtime_ps"},
      {"\"jitter_ps\": 3", "\"jitter_ps\": 3, \"drift\": 1", "drift"},
      {"\"decays\": [", "\"scanner\": {\"pixels\": 4, \"dwell\": 1}, \"decays\": [", "dwell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::string t = text;
    const auto at = t.find(c.from);
    ASSERT_NE(at, std::string::npos);
    t.replace(at, c.from.size(), c.to);
    try {
      tdcsim::parseDescription(t);
      FAIL() << "accepted";
    } catch (const tdcsim::DescriptionError& e) {
      EXPECT_NE(std::string(e.what()).find("unknown field '" + c.field + "'"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
