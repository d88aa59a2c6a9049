// Measurements on the virtual instrument's time tags: the correlated pairs it is configured with
// show up where they should, independent channels correlate to g(2) = 1, and a recording
// replayed from its files gives exactly what the live measurement gave.
//
// The instrument runs on a manual clock: advance() returns once the firmware sent everything
// due, so nothing here sleeps.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>

#include "instrument.h"
#include "measurements.h"
#include "models/ttmmodel.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "provider.h"
#include "recording.h"
#include "tagstream.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;
using namespace tdcmeasure;

namespace {

constexpr tdcsim::SimTime kMs = 1'000'000'000;  // ps
constexpr auto R = TDCChannel::RISING;

// The current preset on a manual clock without noise; rates in Hz.
tdcsim::Description description(const std::map<unsigned int, double>& rates) {
  auto d = tdcsim::preset("current");
  d.time_scale = 0;
  for (unsigned int c = 0; c < d.signals.channels.size(); ++c) {
    auto& ch = d.signals.channels[c];
    ch.noise_rate_hz = 0;
    ch.rate_hz = rates.count(c) ? rates.at(c) : 0;
  }
  d.signals.sync.period_ps = 0;
  d.signals.pairs.clear();
  return d;
}

class MeasureSim : public ::testing::Test {
 protected:
  void start(tdcsim::Description d) {
    desc = d;
    sim = tdcsim::install(std::move(d));
    ASSERT_FALSE(backend.open(desc.serial_number, 1000ms).first);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* t = dynamic_cast<TTMModule*>(m.get()); t && !ttm) ttm = t;
      if (auto* t = dynamic_cast<TDCModule*>(m.get()); t && !tdc) tdc = t;
    }
    ASSERT_TRUE(ttm && tdc);
  }
  // Tags the channels for `duration` of simulated time into `callback`.
  // `each` runs on this thread after every simulated millisecond, while the TTM's worker
  // feeds the measurements.
  void acquire(std::vector<std::uint8_t> channels, tdcsim::SimTime duration,
               TTMModule::callback_type callback, const std::function<void()>& each = {}) {
    std::map<std::uint8_t, TDCChannel::edgeTrigger_type> edges;
    for (auto c : channels) edges[c] = R;
    ttm->enable(std::move(callback), TTMModule::HW_LSB, edges, TDCChannel::NONE);
    for (tdcsim::SimTime t = 0; t < duration; t += kMs) {
      sim.instrument().advance(kMs);
      if (each) each();
    }
    ttm->disable();
    ASSERT_TRUE(ttm->queue_waitEmpty(0ms));
  }
  double unit() const { return timestampUnit(*ttm, tdc->LSB_s); }

  tdcsim::Description desc;
  tdcsim::Installation sim;
  TDCBackend backend;
  TTMModule* ttm = nullptr;
  TDCModule* tdc = nullptr;
};

TEST_F(MeasureSim, CorrelationPeakSitsAtThePairDelayWithItsJitter) {
  auto d = description({{1, 2e5}});
  d.signals.pairs.push_back({1, 2, 5000, 50, 0.5});
  start(d);
  TagStream stream(unit(), 1e-6);
  Correlation corr(stream, 1, 2, 10e-9, 10e-12);
  Coincidences coinc(stream, {{1, 2}}, 6e-9);
  CountRate rate(stream, {1, 2});
  corr.start();
  coinc.start();
  rate.start();
  // Read while running: the pairs only grow.
  std::uint64_t seen = 0;
  acquire({1, 2}, 50 * kMs, stream.callback(), [&] {
    const auto now = corr.getData();
    const auto pairs = std::accumulate(now.counts.begin(), now.counts.end(), std::uint64_t{0});
    EXPECT_GE(pairs, seen);
    seen = pairs;
  });
  stream.flush();

  const auto c = corr.getData();
  const auto peak = static_cast<std::size_t>(std::max_element(c.counts.begin(), c.counts.end()) -
                                             c.counts.begin());
  const double centre = (c.edges[peak] + c.edges[peak + 1]) / 2;
  EXPECT_NEAR(centre, 5e-9, 10e-12) << "within one bin of the configured delay";
  // Width: the spread of the counts within 6 sigma of the peak (the bins add 10/sqrt(12) ps).
  double n = 0, sum = 0, sum2 = 0;
  for (std::size_t i = 0; i < c.counts.size(); ++i) {
    const double x = (c.edges[i] + c.edges[i + 1]) / 2 - 5e-9;
    if (std::abs(x) > 300e-12) continue;
    n += static_cast<double>(c.counts[i]);
    sum += x * static_cast<double>(c.counts[i]);
    sum2 += x * x * static_cast<double>(c.counts[i]);
  }
  ASSERT_GT(n, 3000);
  const double sigma = std::sqrt(sum2 / n - (sum / n) * (sum / n));
  EXPECT_NEAR(sigma, std::sqrt(50e-12 * 50e-12 + 100e-24 / 12), 5e-12);

  // Half the pulses of channel 1 have a partner on 2 within the window.
  const auto r = rate.getData();
  const auto k = coinc.getData();
  ASSERT_GT(r.counts[0], 8000u);
  EXPECT_NEAR(static_cast<double>(k.counts[0]) / static_cast<double>(r.counts[0]), 0.5, 0.03);
  EXPECT_NEAR(k.rates[0], 0.5 * 2e5, 0.03 * 2e5);
  EXPECT_EQ(stream.outOfOrder(), 0u);
}

TEST_F(MeasureSim, IndependentPoissonChannelsHaveAFlatG2OfOne) {
  start(description({{1, 2e6}, {3, 2e6}}));
  TagStream stream(unit(), 1e-6);
  Correlation corr(stream, 1, 3, 10e-9, 1e-9);
  corr.start();
  acquire({1, 3}, 100 * kMs, stream.callback());
  stream.flush();
  const auto c = corr.getData();
  // About 2e6 * 2e6 * 1 ns * 0.1 s = 400 per bin: 5 % statistics per bin.
  double mean = 0;
  for (std::size_t i = 0; i < c.g2.size(); ++i) {
    EXPECT_NEAR(c.g2[i], 1.0, 0.25) << "bin " << i << " with " << c.counts[i] << " counts";
    mean += c.g2[i] / static_cast<double>(c.g2.size());
  }
  EXPECT_NEAR(mean, 1.0, 0.04);
}

TEST_F(MeasureSim, G2StaysOneWhenTheInstrumentLosesAFifthOfTheTags) {
  start(description({{1, 2e6}, {3, 2e6}}));
  std::uint32_t ttmAddress = 0;
  for (const auto& ref : tdcsim::flatten(desc)) {
    if (ref.module->name == "ttm") ttmAddress = ref.module->address;
  }
  ASSERT_NE(ttmAddress, 0u);
  TagStream stream(unit(), 1e-6);
  Correlation corr(stream, 1, 3, 10e-9, 1e-9);
  CountRate rate(stream, {1, 3});
  corr.start();
  rate.start();
  // 4 M tags/s in packets of at most 1024 tags: dropping 100 packets at 40 ms loses some 20 ms
  // of both channels at once, as an overflowing FIFO does.
  int ms = 0;
  acquire({1, 3}, 100 * kMs, stream.callback(*ttm), [&] {
    if (++ms == 40) sim.instrument().poke(ttmAddress + tdcsim::TtmModel::kDropPackets, 100);
  });
  stream.noteLostTotal(ttm->lost_events());
  stream.flush();
  const std::uint64_t lost = ttm->lost_events();
  EXPECT_EQ(stream.lost(), lost);
  const auto c = corr.getData();
  ASSERT_GT(lost, (c.countsA + c.countsB) / 10) << "a tenth of the tags at least";
  const Losses l = corr.losses();
  EXPECT_EQ(l.tags, lost);
  EXPECT_FALSE(l.exact);
  double pairs = 0, expected = 0;
  for (std::size_t i = 0; i < c.g2.size(); ++i) {
    pairs += static_cast<double>(c.counts[i]);
    expected += static_cast<double>(c.counts[i]) / c.g2[i];
  }
  // Poisson spreads of the pairs, the singles and the lost share of the tags, 5 sigma. With
  // the lost time counted as measured, g(2) is about 1 / (1 - 0.2) = 1.25.
  const double kept = static_cast<double>(c.countsA + c.countsB);
  const double tol =
      5 * std::sqrt(1 / pairs + 1 / static_cast<double>(c.countsA) +
                    1 / static_cast<double>(c.countsB) + 1 / static_cast<double>(lost) + 1 / kept);
  EXPECT_NEAR(pairs / expected, 1.0, tol) << lost << " tags lost";
  // The rates are those of the time tagged: 2 M/s.
  const auto r = rate.getData();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(r.rates[i], 2e6,
                2e6 * 5 *
                    std::sqrt(1 / static_cast<double>(r.counts[i]) + 1 / static_cast<double>(lost) +
                              1 / kept))
        << "channel " << static_cast<int>(r.channels[i]);
  }
  EXPECT_NEAR(corr.duration() + l.seconds, 0.1, 0.002);
}

TEST_F(MeasureSim, ReplayingTheRecordingGivesTheLiveResults) {
  auto d = description({{1, 3e5}, {3, 1e5}});
  d.signals.sync.period_ps = 1e6;
  d.signals.pairs.push_back({1, 2, 5000, 50, 0.3});
  d.signals.pairs.push_back({0, 4, 20000, 100, 0.2});
  start(d);
  const auto dir =
      std::filesystem::path(testing::TempDir()) / ("measure_replay_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string pattern = (dir / "rec_{:02d}.ttm").string();

  // The same set of measurements on either stream.
  struct Set {
    explicit Set(TagStream& s)
        : delayed(s.addDelayed(1, 5e-9)),
          rate(s, {0, 1, 2, 3, 4, delayed}),
          coinc(s, {{1, 2}, {1, 2, 3}}, 2e-9),
          corr(s, delayed, 2, 2e-9, 7e-12),
          life(s, 0, 4, 33e-12, 1000) {
      rate.start();
      coinc.start();
      corr.start();
      life.start();
    }
    Channel delayed;
    CountRate rate;
    Coincidences coinc;
    Correlation corr;
    StartStop life;
  };
  TagStream live(unit(), 1e-6);
  Set liveSet(live);
  std::vector<std::string> files;
  {
    TTMModule::file_writer writer(pattern, TTMModule::file_writer::BINARY, false, ttm, 100, 100'000,
                                  0s, {});
    acquire({0, 1, 2, 3, 4}, 20 * kMs, [&](std::vector<TTMModule::measurement> v) {
      live.push(v);
      writer.write(std::move(v));
    });
    ASSERT_GE(writer.get_file_count(), 2u) << "a rotated recording";
    for (std::uint16_t i = writer.get_file_count(); i-- > 0;) files.push_back(writer.file_name(i));
  }
  live.flush();

  Recording rec(files);  // given last file first: played in file-index order
  TagStream replayed(rec.unitSeconds(), 1e-6);
  Set replaySet(replayed);
  Recording::Options odd;
  odd.batch = 4093;  // batches cut elsewhere than the live ones
  EXPECT_EQ(rec.replay(replayed, odd), rec.recordCount());

  EXPECT_EQ(replayed.delivered(), live.delivered());
  EXPECT_EQ(replaySet.rate.getData().counts, liveSet.rate.getData().counts);
  EXPECT_EQ(replaySet.rate.getData().duration, liveSet.rate.getData().duration);
  EXPECT_EQ(replaySet.coinc.getData().counts, liveSet.coinc.getData().counts);
  EXPECT_EQ(replaySet.corr.getData().counts, liveSet.corr.getData().counts);
  EXPECT_EQ(replaySet.corr.getData().g2, liveSet.corr.getData().g2);
  EXPECT_EQ(replaySet.life.getData().counts, liveSet.life.getData().counts);
  const auto life = liveSet.life.getData();
  EXPECT_GT(std::accumulate(life.counts.begin(), life.counts.end(), std::uint64_t{0}), 500u);
  const auto corr = liveSet.corr.getData();
  EXPECT_GT(std::accumulate(corr.counts.begin(), corr.counts.end(), std::uint64_t{0}), 500u);
  std::filesystem::remove_all(dir);
}

}  // namespace
