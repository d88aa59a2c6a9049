// Signal model of the virtual instrument: rates, correlations, the comparator threshold rule and
// the shape of the event stream. Statistical checks use fixed seeds and 5-sigma bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "rng.h"
#include "signalmodel.h"

namespace {

using tdcsim::ChannelSignal;
using tdcsim::Edge;
using tdcsim::Event;
using tdcsim::SignalConfig;
using tdcsim::SignalModel;

constexpr double kSecondPs = 1e12;

// One LSB = 1 ps unless a test says otherwise.
SignalConfig quietChannels(unsigned n, std::uint64_t seed = 11) {
  SignalConfig cfg;
  cfg.seed = seed;
  cfg.channels.assign(n, ChannelSignal{});
  for (auto& c : cfg.channels) {
    c.rate_hz = 0;
    c.noise_rate_hz = 0;
  }
  return cfg;
}

// Runs [0, duration) in `chunks` consecutive calls and returns everything.
std::vector<Event> run(SignalModel& model, std::int64_t duration, int chunks) {
  std::vector<Event> all, out;
  const std::int64_t step = duration / chunks;
  for (int i = 0; i < chunks; ++i) {
    const std::int64_t t0 = step * i;
    const std::int64_t t1 = i + 1 == chunks ? duration : t0 + step;
    model.generate(t0, t1, out);
    for (const Event& e : out) {
      EXPECT_GE(e.time, t0);
      EXPECT_LT(e.time, t1);
    }
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

std::size_t rising(const std::vector<Event>& events, unsigned channel) {
  std::size_t n = 0;
  for (const Event& e : events) n += e.channel == channel && e.edge == Edge::rising;
  return n;
}

struct RateCase {
  double rate_hz;
  double width_ps;
  int chunks;
};

class SignalRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(SignalRate, MeetsTheConfiguredRateWithinFiveSigmaOverOneSecond) {
  const RateCase& p = GetParam();
  SignalConfig cfg = quietChannels(3);
  cfg.channels[1].rate_hz = p.rate_hz;
  cfg.channels[1].width_ps = p.width_ps;
  SignalModel model(cfg);

  const auto events = run(model, static_cast<std::int64_t>(kSecondPs), p.chunks);

  // A pulse arriving while the comparator is still high is lost: rate r / (1 + r w).
  const double expected = p.rate_hz / (1.0 + p.rate_hz * p.width_ps * 1e-12);
  const double n = static_cast<double>(rising(events, 1));
  EXPECT_NEAR(n, expected, 5.0 * std::sqrt(expected));
  EXPECT_EQ(rising(events, 0) + rising(events, 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, SignalRate,
                         ::testing::Values(RateCase{1e3, 5000, 1}, RateCase{1e5, 5000, 1000},
                                           RateCase{1e6, 20000, 333}));

TEST(SignalModel, EdgesAreSortedAndEachRiseFallsAfterItsWidthAcrossCalls) {
  SignalConfig cfg = quietChannels(4, 3);
  cfg.period_ps = 4000;
  cfg.fine_bits = 10;  // 3.90625 ps per LSB
  cfg.channels[1].rate_hz = 2e6;
  cfg.channels[1].width_ps = 3906.25;  // 1000 LSB
  cfg.channels[2].noise_rate_hz = 1e7;
  cfg.channels[2].threshold_v = 0.0;
  cfg.channels[2].noise_width_ps = 390.625;  // 100 LSB
  cfg.sync.period_ps = 100000;
  cfg.sync.width_ps = 1953.125;  // 500 LSB
  cfg.pairs.push_back({1, 3, 2000, 30, 0.5});
  SignalModel model(cfg);

  // Intervals (500 LSB) shorter than a pulse put falling edges into the next call.
  const auto events = run(model, 100'000'000, 200'000);

  ASSERT_GT(events.size(), 1000u);
  std::map<unsigned, std::int64_t> open;  // channel -> time of its unmatched rising edge
  // Channel 3 has the default 5000 ps pulses: 1280 LSB.
  const std::map<unsigned, std::int64_t> width = {{0, 500}, {1, 1000}, {2, 100}, {3, 1280}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (i > 0) {
      const Event& prev = events[i - 1];
      ASSERT_TRUE(prev.time < e.time || (prev.time == e.time && prev.channel <= e.channel));
    }
    if (e.edge == Edge::rising) {
      ASSERT_EQ(open.count(e.channel), 0u) << "two rising edges without a falling one";
      open[e.channel] = e.time;
    } else {
      ASSERT_EQ(open.count(e.channel), 1u) << "falling edge without a rising one";
      EXPECT_EQ(e.time - open[e.channel], width.at(e.channel));
      open.erase(e.channel);
    }
  }
  for (unsigned ch = 0; ch < 4; ++ch) EXPECT_GT(rising(events, ch), 0u) << "channel " << ch;
}

TEST(SignalModel, SyncPulsesArePeriodicOnChannelZero) {
  SignalConfig cfg = quietChannels(2);
  cfg.sync.period_ps = 12500;
  cfg.sync.phase_ps = 300;
  SignalModel model(cfg);

  const auto events = run(model, 1'000'000, 7);

  std::vector<std::int64_t> times;
  for (const Event& e : events) {
    if (e.edge == Edge::rising) {
      EXPECT_EQ(e.channel, 0);
      times.push_back(e.time);
    }
  }
  ASSERT_EQ(times.size(), 80u);
  for (std::size_t k = 0; k < times.size(); ++k) {
    EXPECT_EQ(times[k], 300 + 12500 * static_cast<std::int64_t>(k));
  }
}

struct PairCase {
  unsigned a;
  double trigger_hz;  // Poisson rate of a, or 0 for the SYNC as trigger
  double sync_period_ps;
  double delay_ps;
  double jitter_ps;
  double probability;
};

class CorrelatedPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(CorrelatedPair, DelayHistogramPeaksAtTheDelayWithTheJitterAndProbability) {
  const PairCase& p = GetParam();
  SignalConfig cfg = quietChannels(3, 5);
  cfg.channels[p.a].rate_hz = p.trigger_hz;
  cfg.sync.period_ps = p.sync_period_ps;
  cfg.pairs.push_back({p.a, 2, p.delay_ps, p.jitter_ps, p.probability});
  SignalModel model(cfg);

  const auto events = run(model, static_cast<std::int64_t>(5 * kSecondPs), 500);

  // Start-stop: each rising edge on b against the latest rising edge on a before it.
  std::int64_t lastA = -1;
  std::vector<double> delays;
  std::map<std::int64_t, int> histogram;  // bins one jitter wide, one centred on the delay
  const auto bin = static_cast<std::int64_t>(p.jitter_ps);
  std::size_t triggers = 0;
  for (const Event& e : events) {
    if (e.edge != Edge::rising) continue;
    if (e.channel == p.a) {
      lastA = e.time;
      ++triggers;
    } else if (e.channel == 2 && lastA >= 0) {
      const auto d = e.time - lastA;
      delays.push_back(static_cast<double>(d));
      ++histogram[(d + bin / 2) / bin];
    }
  }
  ASSERT_GT(delays.size(), 10000u);
  const double n = static_cast<double>(delays.size());
  // A pulse on a that a's comparator misses (it is still high from the previous one) fires b
  // all the same; start-stop then measures b against the earlier pulse on a. Those few
  // mismatches lie far outside the jitter and would dominate the moments: they are counted
  // apart.
  std::vector<double> matched;
  for (double d : delays) {
    if (std::fabs(d - p.delay_ps) < 10 * p.jitter_ps) matched.push_back(d);
  }
  EXPECT_LT(n - static_cast<double>(matched.size()), 1e-3 * n);
  const double m = static_cast<double>(matched.size());
  double mean = 0;
  for (double d : matched) mean += d;
  mean /= m;
  double var = 0;
  for (double d : matched) var += (d - mean) * (d - mean);
  const double sigma = std::sqrt(var / (m - 1));

  EXPECT_NEAR(mean, p.delay_ps, 5 * p.jitter_ps / std::sqrt(m));
  EXPECT_NEAR(sigma, p.jitter_ps, 5 * p.jitter_ps / std::sqrt(2 * m));
  auto peak = std::max_element(histogram.begin(), histogram.end(),
                               [](const auto& x, const auto& y) { return x.second < y.second; });
  EXPECT_EQ(static_cast<double>(peak->first * bin), p.delay_ps);
  const double fraction = n / static_cast<double>(triggers);
  EXPECT_NEAR(fraction, p.probability,
              5 * std::sqrt(p.probability * (1 - p.probability) / static_cast<double>(triggers)));
}

INSTANTIATE_TEST_SUITE_P(Pairs, CorrelatedPair,
                         ::testing::Values(PairCase{1, 2e4, 0, 5000, 100, 0.5},
                                           PairCase{0, 0, 50e6, 20000, 250, 0.3}));

// Rate against threshold for a channel with 100 kHz of 0.5 V pulses over 20 mV noise.
struct ThresholdCase {
  double threshold_v;
  enum { noisy, plateau, silent } expect;
};

class ThresholdCurve : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdCurve, HasItsPlateauBetweenNoiseAndAmplitude) {
  const ThresholdCase& p = GetParam();
  SignalConfig cfg = quietChannels(2, 17);
  auto& c = cfg.channels[1];
  c.rate_hz = 1e5;
  c.amplitude_v = 0.5;
  c.noise_v = 0.02;
  c.noise_rate_hz = 5e7;
  c.noise_width_ps = 1000;
  c.width_ps = 5000;
  SignalModel model(cfg);
  model.setThreshold(1, p.threshold_v);

  const std::int64_t duration = 20'000'000'000;  // 20 ms
  const auto events = run(model, duration, 20);
  const double n = static_cast<double>(rising(events, 1));
  const double plateau = 1e5 * 0.02;  // pulses in 20 ms

  switch (p.expect) {
    case ThresholdCase::noisy:
      EXPECT_GT(n, 10 * plateau);
      break;
    case ThresholdCase::plateau:
      EXPECT_NEAR(n, plateau, 5 * std::sqrt(plateau));
      break;
    case ThresholdCase::silent:
      EXPECT_EQ(n, 0);
      break;
  }
  // The analytic rate, less the crossings lost while the comparator is high (1 ns after a noise
  // crossing, 5 ns after a pulse), within 5 sigma and 0.5 % for that approximation.
  const double total = model.expectedRate(1);
  const double signal = p.threshold_v > 0 && p.threshold_v < 0.5 ? 1e5 : 0.0;
  const double busy = (total - signal) * 1e-9 + signal * 5e-9;
  const double expected = total / (1 + busy) * 0.02;
  EXPECT_NEAR(n, expected, 5 * std::sqrt(expected) + 0.005 * expected);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, ThresholdCurve,
                         ::testing::Values(ThresholdCase{0.0, ThresholdCase::noisy},
                                           ThresholdCase{0.02, ThresholdCase::noisy},
                                           ThresholdCase{0.05, ThresholdCase::noisy},
                                           ThresholdCase{0.15, ThresholdCase::plateau},
                                           ThresholdCase{0.3, ThresholdCase::plateau},
                                           ThresholdCase{0.45, ThresholdCase::plateau},
                                           ThresholdCase{0.55, ThresholdCase::silent},
                                           ThresholdCase{1.0, ThresholdCase::silent},
                                           ThresholdCase{-0.15, ThresholdCase::silent}));

TEST(SignalModel, NoiseRateFallsSmoothlyAsTheThresholdRisesThroughTheNoise) {
  SignalConfig cfg = quietChannels(2);
  cfg.channels[1].noise_v = 0.02;
  cfg.channels[1].noise_rate_hz = 5e7;
  SignalModel model(cfg);
  double previous = 1e300;
  for (double t = 0.0; t <= 0.12; t += 0.01) {
    model.setThreshold(1, t);
    const double rate = model.expectedRate(1);
    EXPECT_LT(rate, previous) << "at " << t << " V";
    previous = rate;
  }
  model.setThreshold(1, 0.02);  // one sigma: exp(-1/2)
  EXPECT_NEAR(model.expectedRate(1), 5e7 * std::exp(-0.5), 1.0);
}

TEST(SignalModel, NegativePulsesNeedANegativeThreshold) {
  SignalConfig cfg = quietChannels(2);
  cfg.channels[1].rate_hz = 1e4;
  cfg.channels[1].amplitude_v = -0.4;
  SignalModel model(cfg);
  model.setThreshold(1, -0.2);
  EXPECT_DOUBLE_EQ(model.expectedRate(1), 1e4);
  model.setThreshold(1, 0.2);
  EXPECT_DOUBLE_EQ(model.expectedRate(1), 0.0);
}

TEST(SignalModel, SameSeedRepeatsTheRunAndAnotherSeedDoesNot) {
  auto make = [](std::uint64_t seed) {
    SignalConfig cfg = quietChannels(3, seed);
    cfg.channels[1].rate_hz = 1e6;
    cfg.channels[2].noise_rate_hz = 1e6;
    cfg.channels[2].threshold_v = 0;
    SignalModel model(cfg);
    std::vector<Event> out;
    model.generate(0, 100'000'000, out);
    std::vector<std::int64_t> times;
    for (const Event& e : out) times.push_back(e.time * 4 + e.channel);
    return times;
  };
  EXPECT_EQ(make(42), make(42));
  EXPECT_NE(make(42), make(43));
}

TEST(SignalModel, RefusesIntervalsThatGoBackInTime) {
  SignalModel model(quietChannels(1));
  std::vector<Event> out;
  model.generate(0, 1000, out);
  EXPECT_THROW(model.generate(500, 2000, out), std::invalid_argument);
  EXPECT_THROW(model.generate(3000, 2000, out), std::invalid_argument);
  EXPECT_NO_THROW(model.generate(5000, 6000, out));  // a gap restarts the processes
  model.reset();
  EXPECT_NO_THROW(model.generate(0, 1000, out));
}

TEST(SignalModel, ThresholdOfAMissingChannelIsOutOfRange) {
  SignalModel model(quietChannels(2));
  EXPECT_THROW(model.setThreshold(2, 0.1), std::out_of_range);
  EXPECT_THROW(model.threshold(5), std::out_of_range);
}

TEST(SignalModel, LsbConversionsFollowPeriodAndFineBits) {
  SignalConfig cfg = quietChannels(1);
  cfg.period_ps = 4000;
  cfg.fine_bits = 10;
  SignalModel model(cfg);
  EXPECT_DOUBLE_EQ(model.lsbPs(), 3.90625);
  EXPECT_EQ(model.psToLsb(4000), 1024);
  EXPECT_EQ(model.psToLsb(4001), 1024);
  EXPECT_DOUBLE_EQ(model.lsbToPs(2048), 8000);
}

TEST(SignalModel, RefusesInconsistentConfigurations) {
  struct Case {
    const char* what;
    void (*change)(SignalConfig&);
  };
  const Case cases[] = {
      {"pair names a missing channel",
       [](SignalConfig& c) {
         c.pairs.push_back({0, 9, 1, 0, 1});
       }},
      {"pair on one channel",
       [](SignalConfig& c) {
         c.pairs.push_back({1, 1, 1, 0, 1});
       }},
      {"probability above 1",
       [](SignalConfig& c) {
         c.pairs.push_back({0, 1, 1, 0, 1.5});
       }},
      {"negative delay",
       [](SignalConfig& c) {
         c.pairs.push_back({0, 1, -5, 0, 1});
       }},
      {"negative rate", [](SignalConfig& c) { c.channels[0].rate_hz = -1; }},
      {"infinite amplitude", [](SignalConfig& c) { c.channels[0].amplitude_v = INFINITY; }},
      {"zero period", [](SignalConfig& c) { c.period_ps = 0; }},
      {"too many fine bits", [](SignalConfig& c) { c.fine_bits = 40; }},
  };
  for (const auto& k : cases) {
    SignalConfig cfg = quietChannels(2);
    k.change(cfg);
    EXPECT_THROW(SignalModel{cfg}, std::invalid_argument) << k.what;
  }
}

TEST(SignalModel, PeriodicSourceGivesEveryPulseOnceAcrossCalls) {
  // 1 MHz, high 250 ns, first rise at 3 us, on channel 1 beside a SYNC train on channel 0.
  SignalConfig cfg = quietChannels(2);
  cfg.sync.period_ps = 700000;
  SignalModel model(cfg);
  model.setPeriodicSource(1, tdcsim::PeriodicSource{1e6, 250000, 3e6, 0.8});
  const std::vector<Event> events = run(model, 20'000'000, 7);  // 20 us in uneven chunks
  std::vector<std::int64_t> rises, falls;
  for (const Event& e : events) {
    if (e.channel != 1) continue;
    (e.edge == Edge::rising ? rises : falls).push_back(e.time);
  }
  std::vector<std::int64_t> expected;
  for (std::int64_t t = 3'000'000; t < 20'000'000; t += 1'000'000) expected.push_back(t);
  EXPECT_EQ(rises, expected);
  ASSERT_EQ(falls.size(), expected.size());
  EXPECT_EQ(falls.front(), 3'250'000);
  EXPECT_EQ(rising(events, 0), 29u);  // the SYNC is untouched
  EXPECT_NEAR(model.expectedRate(1), 1e6, 1e-6);

  // Below the comparator threshold the source is not seen; removed, it is gone.
  model.setThreshold(1, 0.9);
  EXPECT_EQ(model.expectedRate(1), 0.0);
  model.setThreshold(1, 0.1);
  model.setPeriodicSource(1, std::nullopt);
  std::vector<Event> out;
  model.generate(20'000'000, 25'000'000, out);
  EXPECT_EQ(rising(out, 1), 0u);
  EXPECT_TRUE(model.config().periodic.empty());
}

TEST(SignalModel, PeriodicSourcesAreCheckedAndCopiedWithTheConfiguration) {
  SignalModel model(quietChannels(2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const tdcsim::PeriodicSource bad :
       {tdcsim::PeriodicSource{0, 1, 0, 0.8}, tdcsim::PeriodicSource{10, 0, 0, 0.8},
        tdcsim::PeriodicSource{nan, 1, 0, 0.8}, tdcsim::PeriodicSource{10, 1, -1, 0.8}}) {
    EXPECT_THROW(model.setPeriodicSource(1, bad), std::invalid_argument);
  }
  EXPECT_THROW(model.setPeriodicSource(2, tdcsim::PeriodicSource{10, 1, 0, 0.8}),
               std::out_of_range);
  model.setPeriodicSource(1, tdcsim::PeriodicSource{10, 5, 0, 0.8});
  SignalModel copy(model.config());
  ASSERT_TRUE(copy.periodicSource(1).has_value());
  EXPECT_EQ(copy.periodicSource(1)->period_ps, 10);
  EXPECT_FALSE(copy.periodicSource(0).has_value());
}

}  // namespace

TEST(SignalModel, EdgeMaskLeavesOutUnwantedEdgesAndNothingElse) {
  SignalConfig cfg = quietChannels(3);
  for (auto& c : cfg.channels) c.rate_hz = 2e6;
  cfg.pairs.push_back({2, 0, 3000, 100, 0.5});  // a masked channel still triggers its partner
  constexpr std::int64_t kHalf = 500'000'000;   // 0.5 ms
  SignalModel all(cfg), masked(cfg);
  masked.setEdgeMask(1, 1);  // rising only
  masked.setEdgeMask(2, 0);  // nothing
  std::vector<Event> a, m;
  all.generate(0, kHalf, a);
  masked.generate(0, kHalf, m);
  std::vector<Event> expected;
  for (const Event& e : a) {
    if (e.channel == 2 || (e.channel == 1 && e.edge == Edge::falling)) continue;
    expected.push_back(e);
  }
  ASSERT_EQ(m.size(), expected.size());
  for (std::size_t i = 0; i < m.size(); ++i) {
    ASSERT_EQ(m[i].time, expected[i].time) << i;
    ASSERT_EQ(m[i].channel, expected[i].channel) << i;
    ASSERT_EQ(m[i].edge, expected[i].edge) << i;
  }

  // Wanted again, the channel goes on from where generation stands, in order.
  masked.setEdgeMask(2, 3);
  masked.generate(kHalf, 2 * kHalf, m);
  std::size_t twos = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    ASSERT_GE(m[i].time, kHalf);
    if (i > 0) {
      ASSERT_GE(m[i].time, m[i - 1].time);
    }
    twos += m[i].channel == 2;
  }
  EXPECT_NEAR(static_cast<double>(twos), 2000, 250);  // 1000 pulses, both edges
}

// Channels firing in clusters: channel c at (channels - 1 - c) / 2 LSB after each period
// start, so that within a cluster higher channels come first and pairs of channels tie, and each
// pulse falls where the next one rises. The stream is ordered by time, ties by channel, a
// falling edge before a rising one of the same channel. A cluster of many channels in reverse
// order is sorted another way inside the model than a few: both must give the one order.
class ClusteredEdges : public ::testing::TestWithParam<unsigned> {};

TEST_P(ClusteredEdges, AreOrderedByTimeThenChannelFallingFirst) {
  const unsigned channels = GetParam();
  constexpr std::int64_t kPeriod = 1'000'000;  // LSB = ps
  constexpr std::int64_t kPeriods = 50;
  SignalConfig cfg = quietChannels(channels);
  auto phase = [&](unsigned c) { return static_cast<std::int64_t>((channels - 1 - c) / 2); };
  for (unsigned c = 0; c < channels; ++c) {
    cfg.periodic.push_back({c,
                            {static_cast<double>(kPeriod), static_cast<double>(kPeriod),
                             static_cast<double>(phase(c))}});
  }
  SignalModel model(cfg);
  std::vector<Event> out;
  model.generate(0, kPeriod * kPeriods, out);

  std::vector<Event> expected;
  for (unsigned c = 0; c < channels; ++c) {
    const auto ch = static_cast<std::uint8_t>(c);
    for (std::int64_t k = 0; k < kPeriods; ++k) {
      if (k > 0) expected.push_back({phase(c) + k * kPeriod, ch, Edge::falling});
      expected.push_back({phase(c) + k * kPeriod, ch, Edge::rising});
    }
  }
  std::sort(expected.begin(), expected.end(), [](const Event& x, const Event& y) {
    return std::tuple(x.time, x.channel, x.edge == Edge::rising) <
           std::tuple(y.time, y.channel, y.edge == Edge::rising);
  });
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].time, expected[i].time) << i;
    ASSERT_EQ(out[i].channel, expected[i].channel) << i;
    ASSERT_EQ(out[i].edge, expected[i].edge) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, ClusteredEdges, ::testing::Values(3u, 200u));

// The exponential draws behind every Poisson process: the tail probabilities of the unit
// exponential, in the ziggurat's layers and beyond its last edge (7.7), within five sigma.
TEST(SignalRng, ExponentialDrawsFollowTheUnitExponential) {
  tdcsim::Rng rng(17);
  constexpr int kDraws = 4'000'000;
  const double edges[] = {0.01, 0.1, 0.5, 1.0, 2.0, 4.0, 7.0, 7.7, 9.0};
  std::vector<int> above(std::size(edges), 0);
  double sum = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double x = rng.exponential();
    ASSERT_GE(x, 0.0);
    sum += x;
    for (std::size_t k = 0; k < std::size(edges); ++k) above[k] += x > edges[k];
  }
  EXPECT_NEAR(sum / kDraws, 1.0, 5.0 / std::sqrt(kDraws));
  for (std::size_t k = 0; k < std::size(edges); ++k) {
    const double p = std::exp(-edges[k]);
    EXPECT_NEAR(static_cast<double>(above[k]) / kDraws, p, 5 * std::sqrt(p * (1 - p) / kDraws))
        << "P(x > " << edges[k] << ")";
  }
}
