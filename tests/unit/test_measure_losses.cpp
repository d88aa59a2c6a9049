// Measurements and the tags the instrument lost: an instrument whose FIFO overflowed loses every
// channel for a while and reports only how many tags it lost. The time that stands for is left
// out of every measurement's duration, so that rates and g(2) stay right, and each says what
// was lost.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "logbins.h"
#include "measurements.h"
#include "modules/tdcchannel.h"
#include "multitau.h"
#include "recording.h"
#include "tagstream.h"
#include "worker.h"

using namespace tdcmeasure;

namespace {

constexpr double kNs = 1e-9;

// Two independent Poisson channels (1 and 2) of 1 tag per microsecond each over `ticks` ns,
// with every tag in [gapFrom, gapTo) missing, as an overflowing FIFO loses them.
struct LossyRun {
  std::vector<Tag> kept;
  std::uint64_t lost = 0;
  std::size_t gapAt = 0;  // index in `kept` of the first tag after the gap
};

LossyRun overflowingRun(std::uint64_t ticks, std::uint64_t gapFrom, std::uint64_t gapTo) {
  std::mt19937_64 rng(40);
  std::exponential_distribution<double> interval(1.0 / 1000.0);  // per ns
  std::vector<Tag> all;
  for (Channel c : {Channel{1}, Channel{2}}) {
    double t = 0;
    for (;;) {
      t += interval(rng);
      if (t >= static_cast<double>(ticks)) break;
      all.emplace_back(c, TDCChannel::RISING, static_cast<std::uint64_t>(t));
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Tag& a, const Tag& b) { return a.timestamp < b.timestamp; });
  LossyRun r;
  for (const Tag& t : all) {
    if (t.timestamp >= gapFrom && t.timestamp < gapTo) {
      ++r.lost;
      continue;
    }
    if (t.timestamp < gapFrom) r.gapAt = r.kept.size() + 1;
    r.kept.push_back(t);
  }
  return r;
}

// Pushes the run in batches and reports the loss where the instrument would: with the batch
// after the gap.
void feed(TagStream& s, const LossyRun& r) {
  const std::span<const Tag> all(r.kept);
  s.push(all.first(r.gapAt));
  s.noteLostTotal(r.lost);
  for (std::size_t i = r.gapAt; i < all.size(); i += 4096) {
    s.push(all.subspan(i, std::min<std::size_t>(4096, all.size() - i)));
  }
  s.flush();
}

// Σ counts / Σ (counts / g2) over the bins with counts: the mean g(2) the normalisation gives,
// and the pairs it rests on.
struct MeanG2 {
  double g2 = 0;
  double pairs = 0;
};
MeanG2 meanG2(const std::vector<std::uint64_t>& counts, const std::vector<double>& g2) {
  double c = 0, expected = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0 || !(g2[i] > 0)) continue;
    c += static_cast<double>(counts[i]);
    expected += static_cast<double>(counts[i]) / g2[i];
  }
  return {expected > 0 ? c / expected : 0, c};
}

class MeasurementLosses : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kTicks = 200'000'000;  // 0.2 s of 1 ns ticks
  // A fifth of the run lost.
  LossyRun run = overflowingRun(kTicks, 80'000'000, 120'000'000);
  // Relative statistical spread of the estimated live time (the lost and kept tag counts).
  double liveSpread() const {
    return std::sqrt(1.0 / static_cast<double>(run.lost) +
                     1.0 / static_cast<double>(run.kept.size()));
  }
};

TEST_F(MeasurementLosses, GTwoOfUncorrelatedChannelsStaysOneWhenAFifthIsLost) {
  ASSERT_GT(run.lost, 0u);
  TagStream s(kNs);
  // The normalisations of every correlating measurement read the same duration.
  struct Case {
    const char* name;
    std::unique_ptr<Measurement> m;
    std::function<std::pair<MeanG2, std::pair<std::uint64_t, std::uint64_t>>()> g2;
  };
  auto corr = std::make_unique<Correlation>(s, 1, 2, 5000 * kNs, 50 * kNs);
  auto logc = std::make_unique<LogCorrelation>(s, 1, 2, 10 * kNs, 5000 * kNs, 40);
  auto mt = std::make_unique<MultiTau>(s, 1, 2, 5000 * kNs);
  Correlation* c = corr.get();
  LogCorrelation* l = logc.get();
  MultiTau* t = mt.get();
  std::vector<Case> cases;
  cases.push_back({"Correlation", std::move(corr), [c] {
                     const auto d = c->getData();
                     return std::pair(meanG2(d.counts, d.g2), std::pair(d.countsA, d.countsB));
                   }});
  cases.push_back({"LogCorrelation", std::move(logc), [l] {
                     const auto d = l->getData();
                     return std::pair(meanG2(d.counts, d.g2), std::pair(d.countsA, d.countsB));
                   }});
  cases.push_back({"MultiTau", std::move(mt), [t] {
                     const auto d = t->getData();
                     return std::pair(meanG2(d.counts, d.g2), std::pair(d.countsA, d.countsB));
                   }});
  for (auto& k : cases) k.m->start();
  feed(s, run);
  EXPECT_EQ(s.lost(), run.lost);
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto [mean, singles] = k.g2();
    // Poisson spreads of the pairs, the singles and the live time, 5 sigma.
    const double tol =
        5 * std::sqrt(1 / mean.pairs + 1 / static_cast<double>(singles.first) +
                      1 / static_cast<double>(singles.second) + liveSpread() * liveSpread());
    // Without the lost time left out, g(2) comes out 1 / (1 - 1/5) = 1.25.
    EXPECT_NEAR(mean.g2, 1.0, tol);
    const Losses lost = k.m->losses();
    EXPECT_EQ(lost.tags, run.lost);
    EXPECT_FALSE(lost.exact);
    EXPECT_NEAR(lost.seconds, 40'000'000 * kNs, 40'000'000 * kNs * 5 * liveSpread());
    EXPECT_NEAR(k.m->duration(), 160'000'000 * kNs, 160'000'000 * kNs * 5 * liveSpread());
  }
}

TEST_F(MeasurementLosses, RatesAreOverTheTimeTagged) {
  TagStream s(kNs);
  CountRate rate(s, {1, 2});
  rate.start();
  feed(s, run);
  const auto d = rate.getData();
  for (std::size_t i = 0; i < 2; ++i) {
    // 1 tag per microsecond while the instrument tagged (0.8e6 with the lost time counted).
    const double tol =
        5 * std::sqrt(1 / static_cast<double>(d.counts[i]) + liveSpread() * liveSpread());
    EXPECT_NEAR(d.rates[i], 1e6, 1e6 * tol) << "channel " << i + 1;
  }
}

TEST_F(MeasurementLosses, LossesReachMeasurementsOnAWorkerThread) {
  TagStream s(kNs);
  WorkerStream w(s, 5000);
  CountRate direct(s, {1, 2});
  CountRate onWorker(w.stream(), {1, 2});
  for (Measurement* m : std::initializer_list<Measurement*>{&w, &direct, &onWorker}) m->start();
  feed(s, run);
  w.drain();
  EXPECT_EQ(w.stream().lost(), run.lost);
  const Losses a = direct.losses(), b = onWorker.losses();
  EXPECT_EQ(b.tags, run.lost);
  EXPECT_EQ(b.tags, a.tags);
  EXPECT_DOUBLE_EQ(b.seconds, a.seconds);
  EXPECT_DOUBLE_EQ(onWorker.duration(), direct.duration());
}

// A binary recording whose final header counts `lost` lost events (all ones: not final).
void writeRecording(const std::string& path, const std::vector<Tag>& tags, bool final,
                    std::uint64_t lost) {
  // 4 ns clock, 10 fine bits: ticks of 3.90625 ps.
  const std::uint64_t header[10] = {
      0x69B58C9FF09A8CE2ull,           10, 1700000000000, 0, 4000000, 0, 10, 8, final ? 1u : 0u,
      final ? lost : ~std::uint64_t{0}};
  std::ofstream f(path, std::ios::binary);
  const auto le = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  for (std::uint64_t w : header) le(w);
  for (const Tag& t : tags) {
    f.put(static_cast<char>(t.channel | 0x80));
    le(t.timestamp);
  }
}

TEST(MeasurementLossesRecording, AReplayTakesTheLostEventsOfTheFinalHeader) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("measure_losses_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<Tag> tags;
  for (std::uint64_t i = 0; i <= 100; ++i) tags.emplace_back(1, TDCChannel::RISING, i * 1000);
  for (const bool final : {true, false}) {
    SCOPED_TRACE(final ? "final header" : "header not final");
    const std::string path = (dir / (final ? "final.ttm" : "open.ttm")).string();
    writeRecording(path, tags, final, 101);
    Recording rec({path});
    TagStream s(rec.unitSeconds());
    CountRate rate(s, {1});
    rate.start();
    EXPECT_EQ(rec.replay(s), tags.size());
    const Losses l = rate.losses();
    // 101 tags kept, 101 lost: half of the time. A header that is not final knows nothing.
    EXPECT_EQ(l.tags, final ? 101u : 0u);
    EXPECT_EQ(l.exact, !final);
    const double span = 100'000 * rec.unitSeconds();
    EXPECT_NEAR(rate.duration(), final ? span / 2 : span, span * 1e-12);
  }
  std::filesystem::remove_all(dir);
}

TEST(MeasurementLossesCounting, OnlyLossesWhileRunningCountAndNothingLostIsExact) {
  TagStream s(kNs);
  CountRate rate(s, {1});
  std::vector<Tag> tags;
  for (std::uint64_t i = 0; i < 100; ++i) tags.emplace_back(1, TDCChannel::RISING, i * 10);
  const std::span<const Tag> all(tags);
  // Lost before the measurement started: not its loss.
  s.noteLostTotal(7);
  s.push(all.first(10));
  rate.start();
  s.push(all.subspan(10, 40));
  Losses l = rate.losses();
  EXPECT_EQ(l.tags, 0u);
  EXPECT_TRUE(l.exact);
  EXPECT_EQ(l.seconds, 0.0);
  EXPECT_DOUBLE_EQ(rate.duration(), 390 * kNs);
  // The instrument's count grows by 50: 50 lost while running, among 50 tags kept so far.
  s.noteLostTotal(57);
  s.push(all.subspan(50, 50));
  s.flush();
  l = rate.losses();
  EXPECT_EQ(l.tags, 50u);
  EXPECT_FALSE(l.exact);
  // 91 tags seen while running (from 90 ns: a stream without reorder window holds its newest
  // tag back until the next), 900 ns of tag time, 50 lost: 900 * 50 / 141 of it lost.
  EXPECT_NEAR(l.seconds, 900 * kNs * 50 / 141, 1e-15);
  EXPECT_NEAR(rate.duration(), 900 * kNs * 91 / 141, 1e-15);
  EXPECT_EQ(s.lost(), 57u);
  // A count that went down belongs to a new acquisition: counted from 0.
  s.noteLostTotal(3);
  EXPECT_EQ(s.lost(), 60u);
  rate.clear();
  EXPECT_EQ(rate.losses().tags, 0u);
}

}  // namespace
