// The virtual instrument's own clock against true time, jittered periodic sources (reference
// clocks) and pair sources shared between instruments. Statistical checks use fixed seeds and
// bounds derived from the counts (5 standard errors).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "signalmodel.h"

namespace {

using tdcsim::ChannelSignal;
using tdcsim::Edge;
using tdcsim::Event;
using tdcsim::InstrumentClock;
using tdcsim::PeriodicSource;
using tdcsim::SharedPairEnd;
using tdcsim::SignalConfig;
using tdcsim::SignalModel;

// Quiet channels (no pulses, no noise crossings, all pulses pass); LSB = 4000 / 1024 ps.
SignalConfig quiet(unsigned n, std::uint64_t seed = 3) {
  SignalConfig cfg;
  cfg.period_ps = 4000;
  cfg.fine_bits = 10;
  cfg.seed = seed;
  cfg.channels.assign(n, ChannelSignal{});
  for (auto& c : cfg.channels) {
    c.rate_hz = 0;
    c.noise_rate_hz = 0;
    c.amplitude_spread_v = 0;
  }
  return cfg;
}

PeriodicSource reference(double jitterPs = 0.0, std::uint64_t seed = 0) {
  PeriodicSource p;
  p.period_ps = 100000;  // 10 MHz
  p.high_ps = 20000;
  p.phase_ps = 1234;
  p.jitter_ps = jitterPs;
  p.jitter_seed = seed;
  return p;
}

// Local [from, to) in `chunks` consecutive calls; checks that each call stays in its interval
// and is sorted.
std::vector<Event> run(SignalModel& model, std::int64_t from, std::int64_t to, int chunks) {
  std::vector<Event> all, out;
  const std::int64_t step = (to - from) / chunks;
  for (int i = 0; i < chunks; ++i) {
    const std::int64_t t0 = from + step * i;
    const std::int64_t t1 = i + 1 == chunks ? to : t0 + step;
    model.generate(t0, t1, out);
    for (std::size_t k = 0; k < out.size(); ++k) {
      EXPECT_GE(out[k].time, t0);
      EXPECT_LT(out[k].time, t1);
      if (k > 0) {
        EXPECT_LE(out[k - 1].time, out[k].time);
      }
    }
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

std::vector<std::int64_t> rises(const std::vector<Event>& events, unsigned channel) {
  std::vector<std::int64_t> out;
  for (const Event& e : events) {
    if (e.channel == channel && e.edge == Edge::rising) out.push_back(e.time);
  }
  return out;
}

InstrumentClock clockOf(double offset, double ppm, double drift, double noise) {
  InstrumentClock c;
  c.offset_ps = offset;
  c.rate_ppm = ppm;
  c.drift_ppm_per_s = drift;
  c.phase_noise_ps = noise;
  return c;
}

TEST(InstrumentClockMap, TrueTimeInvertsLocalTimeOverHoursAndPastTheDriftHorizon) {
  const InstrumentClock clocks[] = {clockOf(0, 0, 0, 0), clockOf(5000, 50, 0, 0),
                                    clockOf(3e15, -1000, 1, 0), clockOf(12345.5, 1000, -1, 0)};
  const long double times[] = {-1e6L, 0, 1, 3.6e15L, 9.9e16L, 1e17L, 2e17L};
  for (const auto& c : clocks) {
    for (const long double t : times) {
      const long double local = tdcsim::localTimePs(c, t);
      // Long double keeps a few parts in 1e19: far below a picosecond at 2e17 ps.
      EXPECT_NEAR(static_cast<double>(tdcsim::trueTimePs(c, local) - t), 0.0, 1e-3)
          << "offset " << c.offset_ps << " ppm " << c.rate_ppm << " at " << static_cast<double>(t);
      EXPECT_LT(tdcsim::localTimePs(c, t), tdcsim::localTimePs(c, t + 1)) << "strictly increasing";
    }
  }
  // The rate after one second with a drift: 50 ppm + 0.5 ppm/s * 1 s.
  const auto c = clockOf(1000, 50, 0.5, 0);
  const long double at = 1e12L + 1000;
  const long double slope = tdcsim::localTimePs(c, at + 1e6L) - tdcsim::localTimePs(c, at);
  EXPECT_NEAR(static_cast<double>(slope - 1e6L), 1e6 * 50.5e-6, 1e-3);
  EXPECT_EQ(tdcsim::localTimePs(c, 1000), 0.0L);  // local zero at the offset
}

struct ClockCase {
  const char* name;
  InstrumentClock clock;
  std::int64_t fromLsb;  // where the local run starts
};

class ClockedReference : public ::testing::TestWithParam<ClockCase> {};

// Every rising edge of a periodic source is stamped where the clock puts its true time: exactly
// without phase noise, within it with; none is missing or doubled.
TEST_P(ClockedReference, EdgesLieWhereTheClockPutsTheirTrueTimes) {
  const auto& p = GetParam();
  auto cfg = quiet(3);
  cfg.clock = p.clock;
  const PeriodicSource ref = reference();
  cfg.periodic = {{2, ref}};
  SignalModel model(cfg);
  const double lsb = model.lsbPs();
  const std::int64_t span = static_cast<std::int64_t>(2e9 / lsb);  // 2 ms: 20000 edges
  const auto edges = rises(run(model, p.fromLsb, p.fromLsb + span, 13), 2);

  // Edge k: the source rises in true LSB floor(phase + k period), stamped at the floor of that
  // instant's local time.
  auto stamp = [&](std::int64_t k) {
    const double trueLsb =
        std::floor(ref.phase_ps / lsb + static_cast<double>(k) * (ref.period_ps / lsb));
    return static_cast<std::int64_t>(
        std::floor(tdcsim::localTimePs(p.clock, static_cast<long double>(trueLsb) * lsb) / lsb));
  };
  const long double firstTrue =
      tdcsim::trueTimePs(p.clock, p.fromLsb * static_cast<long double>(lsb));
  const auto k0 = static_cast<std::int64_t>(std::floor((firstTrue - ref.phase_ps) / ref.period_ps));
  const double noise = p.clock.phase_noise_ps;
  if (noise == 0.0) {
    std::vector<std::int64_t> expected;
    for (std::int64_t k = std::max<std::int64_t>(0, k0 - 2);; ++k) {
      const std::int64_t t = stamp(k);
      if (t >= p.fromLsb + span) break;
      if (t >= p.fromLsb) expected.push_back(t);
    }
    ASSERT_EQ(edges.size(), expected.size());
    EXPECT_EQ(edges, expected);
    return;
  }
  const long double lastTrue =
      tdcsim::trueTimePs(p.clock, (p.fromLsb + span) * static_cast<long double>(lsb));
  ASSERT_NEAR(static_cast<double>(edges.size()),
              static_cast<double>((lastTrue - firstTrue) / ref.period_ps), 2.0);
  double sum = 0, sumSq = 0;
  for (const std::int64_t t : edges) {
    const long double trueAt = tdcsim::trueTimePs(p.clock, t * static_cast<long double>(lsb));
    const auto k = std::llround((trueAt - ref.phase_ps) / ref.period_ps);
    const double error = static_cast<double>(t - stamp(k)) * lsb;
    ASSERT_LE(std::fabs(error), 6 * noise + lsb) << "edge " << k;
    sum += error;
    sumSq += error * error;
  }
  const double n = static_cast<double>(edges.size());
  const double mean = sum / n;
  const double rms = std::sqrt(sumSq / n - mean * mean);
  // Stamping the noisy time floors it: that adds up to half an LSB to the mean and between
  // -lsb^2 / 12 and lsb^2 / 4 to the variance.
  EXPECT_NEAR(mean, 0.0, lsb / 2 + 5 * noise / std::sqrt(n));
  EXPECT_GT(rms, std::sqrt(noise * noise - lsb * lsb / 12) * (1 - 5 / std::sqrt(2 * n)));
  EXPECT_LT(rms, std::sqrt(noise * noise + lsb * lsb / 4) * (1 + 5 / std::sqrt(2 * n)));
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ClockedReference,
    ::testing::Values(ClockCase{"identity", clockOf(0, 0, 0, 0), 0},
                      ClockCase{"offset", clockOf(3333.3, 0, 0, 0), 0},
                      ClockCase{"fast", clockOf(0, 50, 0, 0), 0},
                      ClockCase{"slow_drifting_noisy", clockOf(2500, -200, 0.05, 8), 0},
                      ClockCase{"after_an_hour", clockOf(4000, 50, 0.01, 5),
                                static_cast<std::int64_t>(3.6e15 / (4000.0 / 1024))}),
    [](const auto& info) { return std::string(info.param.name); });

// The same edges whatever the interval sizes: the true intervals follow from the local ones
// exactly, the phase noise is drawn edge by edge in true-time order.
TEST(ClockedModel, TheSameEdgesWhateverTheIntervalSizes) {
  for (const auto& clock : {clockOf(777, 50, 0.2, 0), clockOf(777, -30, 0, 6)}) {
    auto cfg = quiet(4, 21);
    cfg.clock = clock;
    cfg.channels[1].rate_hz = 2e6;
    cfg.channels[1].width_ps = 100;
    cfg.channels[3].noise_rate_hz = 5e5;
    cfg.channels[3].noise_v = 0.1;
    cfg.periodic = {{2, reference(10)}};
    std::vector<Event> reference;
    for (const int chunks : {1, 7, 250, 4000}) {
      SignalModel model(cfg);
      const auto events = run(model, 0, 400'000'000, chunks);  // 1.56 ms
      if (chunks == 1) {
        reference = events;
        EXPECT_GT(events.size(), 5000u);
        continue;
      }
      ASSERT_EQ(events.size(), reference.size()) << chunks << " chunks";
      for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i].time, reference[i].time) << chunks << " chunks, edge " << i;
        ASSERT_EQ(events[i].channel, reference[i].channel);
        ASSERT_EQ(events[i].edge, reference[i].edge);
      }
    }
  }
}

TEST(ClockedModel, EdgesOfAChannelAlternateDespiteThePhaseNoise) {
  auto cfg = quiet(2);
  cfg.clock = clockOf(0, 10, 0, 30);  // noise far wider than the 1-LSB pulses
  cfg.channels[1].rate_hz = 1e7;
  cfg.channels[1].width_ps = 1;
  SignalModel model(cfg);
  const auto events = run(model, 0, 100'000'000, 9);
  ASSERT_GT(events.size(), 1000u);
  Edge expected = Edge::rising;
  for (const Event& e : events) {
    ASSERT_EQ(e.edge, expected);
    expected = expected == Edge::rising ? Edge::falling : Edge::rising;
  }
}

// The reference's edge spacing, read in local time, shows the clock's frequency error.
TEST(ClockedModel, ReferenceSpacingShowsTheRate) {
  for (const double ppm : {-100.0, 0.0, 50.0, 1000.0}) {
    auto cfg = quiet(8);
    cfg.clock = clockOf(1500, ppm, 0, 10);
    cfg.periodic = {{7, reference(10, 99)}};
    SignalModel model(cfg);
    const auto edges = rises(run(model, 0, 1'000'000'000, 3), 7);  // 3.9 ms, 39000 edges
    ASSERT_GT(edges.size(), 30000u);
    const double lsb = model.lsbPs();
    const double n = static_cast<double>(edges.size() - 1);
    const double spacing = static_cast<double>(edges.back() - edges.front()) * lsb / n;
    // The two end edges carry reference jitter, phase noise and one LSB each.
    const double endError = std::sqrt(2.0 * (10 * 10 + 10 * 10 + lsb * lsb / 12));
    EXPECT_NEAR(spacing, 100000 * (1 + ppm * 1e-6), 5 * endError / n) << ppm << " ppm";
  }
}

TEST(PeriodicJitter, EdgesJitterByTheirSeedAlone) {
  auto make = [](std::uint64_t seed, std::uint64_t modelSeed) {
    auto cfg = quiet(2, modelSeed);
    cfg.period_ps = 1;
    cfg.fine_bits = 0;
    cfg.periodic = {{1, reference(10, seed)}};
    SignalModel model(cfg);
    return rises(run(model, 0, 1'000'000'000, 11), 1);  // 1 ms, 10000 edges
  };
  const auto a = make(7, 1);
  EXPECT_EQ(a, make(7, 2)) << "another instrument fed from the same source";
  EXPECT_NE(a, make(8, 1));
  ASSERT_EQ(a.size(), 10000u);
  double sumSq = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double error = static_cast<double>(a[k]) + 0.5 - (1234 + 100000.0 * k);
    sumSq += error * error;
  }
  const double rms = std::sqrt(sumSq / a.size());
  const double expected = std::sqrt(100 + 1.0 / 12);  // jitter and flooring to 1 ps
  EXPECT_NEAR(rms, expected, 5 * expected / std::sqrt(2.0 * a.size()));
}

// Two instruments with their own clocks see the same pairs: photon B, mapped back to true time,
// follows photon A by the fibre delay within the pair's jitter.
TEST(SharedPair, BothEndsSeeTheSamePairsAndTheCrossDelayIsTrue) {
  const double delay = 50000, jitter = 50;
  const InstrumentClock clocks[2] = {clockOf(2000, 0, 0, 3), clockOf(7000, 50, 0.1, 3)};
  std::vector<long double> trueTimes[2];
  for (int side = 0; side < 2; ++side) {
    auto cfg = quiet(3, 100 + side);  // the instruments' own seeds differ
    cfg.clock = clocks[side];
    SharedPairEnd end;
    end.seed = 42;
    end.rate_hz = 1e5;
    end.delay_ps = delay;
    end.jitter_ps = jitter;
    end.channel = 1;
    end.b_side = side == 1;
    cfg.shared_pairs = {end};
    SignalModel model(cfg);
    for (const auto t : rises(run(model, 0, 50'000'000'000, 17), 1)) {  // 0.2 s
      trueTimes[side].push_back(
          tdcsim::trueTimePs(clocks[side], t * static_cast<long double>(model.lsbPs())));
    }
  }
  ASSERT_GT(trueTimes[0].size(), 15000u);
  // Pairs are ~10 us apart: each A photon has its B photon alone within +-1 ns of the delay.
  double sum = 0, sumSq = 0;
  std::size_t matched = 0;
  auto b = trueTimes[1].begin();
  for (const long double a : trueTimes[0]) {
    b = std::lower_bound(b, trueTimes[1].end(), a + delay - 1000);
    if (b == trueTimes[1].end()) break;
    if (*b > a + delay + 1000) continue;
    const double d = static_cast<double>(*b - a);
    sum += d;
    sumSq += d * d;
    ++matched;
  }
  // Photons lost in the other's 5 ns pulse (none here: pairs lie far apart) or at the ends only.
  EXPECT_GE(matched + 3, trueTimes[0].size());
  const double mean = sum / matched;
  const double rms = std::sqrt(sumSq / matched - mean * mean);
  const double lsb = 4000.0 / 1024;
  const double expected = std::sqrt(jitter * jitter + 2 * (9 + lsb * lsb / 12));
  EXPECT_NEAR(mean, delay, 5 * expected / std::sqrt(matched) + lsb / 2);
  EXPECT_NEAR(rms, expected, 5 * expected / std::sqrt(2.0 * matched));
}

TEST(SharedPair, TheSameSeedGivesTheSameTimesAtEveryEndAndChunking) {
  auto make = [](std::uint64_t seed, bool bSide, std::uint64_t modelSeed, int chunks) {
    auto cfg = quiet(2, modelSeed);
    cfg.period_ps = 1;
    cfg.fine_bits = 0;
    SharedPairEnd end;
    end.seed = seed;
    end.rate_hz = 2e5;
    end.delay_ps = 0;
    end.b_side = bSide;
    cfg.shared_pairs = {end};
    SignalModel model(cfg);
    return rises(run(model, 0, 100'000'000'000, chunks), 1);  // 0.1 s
  };
  const auto a = make(5, false, 1, 1);
  EXPECT_NEAR(static_cast<double>(a.size()), 2e4, 5 * std::sqrt(2e4));
  EXPECT_EQ(a, make(5, true, 2, 1)) << "photon B with no delay and no jitter is photon A";
  EXPECT_EQ(a, make(5, false, 3, 97)) << "chunking";
  EXPECT_NE(a, make(6, false, 1, 1)) << "another source";
}

TEST(SharedPair, AnEndOpenedLaterSeesTheSamePairsFromThen) {
  auto cfg = quiet(2);
  cfg.period_ps = 1;
  cfg.fine_bits = 0;
  SharedPairEnd end;
  end.seed = 9;
  end.rate_hz = 1e6;
  end.delay_ps = 30000;
  end.jitter_ps = 100;
  end.b_side = true;
  cfg.shared_pairs = {end};
  SignalModel whole(cfg), late(cfg);
  const auto all = rises(run(whole, 0, 20'000'000'000, 5), 1);
  const auto part = rises(run(late, 7'000'000'000, 20'000'000'000, 3), 1);
  std::vector<std::int64_t> tail;
  for (const auto t : all) {
    if (t >= 7'000'000'000) tail.push_back(t);
  }
  EXPECT_EQ(part, tail);
}

TEST(ClockedModel, RefusesValuesOutsideTheLimits) {
  struct Bad {
    const char* what;
    void (*change)(SignalConfig&);
  };
  const Bad cases[] = {
      {"offset_ps", [](SignalConfig& c) { c.clock.offset_ps = -1; }},
      {"offset_ps", [](SignalConfig& c) { c.clock.offset_ps = 4e15; }},
      {"rate_ppm", [](SignalConfig& c) { c.clock.rate_ppm = 1001; }},
      {"rate_ppm",
       [](SignalConfig& c) { c.clock.rate_ppm = std::numeric_limits<double>::quiet_NaN(); }},
      {"drift_ppm_per_s", [](SignalConfig& c) { c.clock.drift_ppm_per_s = -2; }},
      {"phase_noise_ps", [](SignalConfig& c) { c.clock.phase_noise_ps = -1; }},
      {"jitter_ps",
       [](SignalConfig& c) {
         c.periodic = {{1, reference(10001)}};
       }},
      {"does not exist",
       [](SignalConfig& c) {
         c.shared_pairs = {SharedPairEnd{1, 1e3, 0, 0, 5}};
       }},
      {"rate_hz",
       [](SignalConfig& c) {
         c.shared_pairs = {SharedPairEnd{1, 0, 0, 0, 1}};
       }},
      {"rate_hz",
       [](SignalConfig& c) {
         c.shared_pairs = {SharedPairEnd{1, 2e9, 0, 0, 1}};
       }},
      {"delay_ps",
       [](SignalConfig& c) {
         c.shared_pairs = {SharedPairEnd{1, 1e3, -1, 0, 1}};
       }},
  };
  for (const auto& bad : cases) {
    auto cfg = quiet(2);
    bad.change(cfg);
    try {
      SignalModel model(cfg);
      ADD_FAILURE() << bad.what << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(bad.what), std::string::npos) << e.what();
    }
  }
}

TEST(ClockedModel, IntervalsOutOfOrderAreRefused) {
  auto cfg = quiet(2);
  cfg.clock = clockOf(10, 5, 0, 1);
  SignalModel model(cfg);
  std::vector<Event> out;
  model.generate(0, 1000, out);
  EXPECT_THROW(model.generate(500, 2000, out), std::invalid_argument);
  EXPECT_THROW(model.generate(3000, 2000, out), std::invalid_argument);
  model.reset();
  EXPECT_NO_THROW(model.generate(0, 1000, out));
}

}  // namespace
