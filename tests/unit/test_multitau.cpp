// Multi-tau correlation on hand-built tag sequences (one tick is 1 ps), against a direct count
// of the pairs by its definition and against the linear correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "measurements.h"
#include "modules/tdcchannel.h"
#include "multitau.h"
#include "tagstream.h"

using namespace tdcmeasure;

namespace {

constexpr double kPs = 1e-12;

Tag tag(Channel c, std::uint64_t t) {
  return Tag(c, TDCChannel::RISING, t);
}

// Tags on channels 1 and 2 with gaps from 0 (ties) to `spread` ticks; a burst now and then
// and a long pause, so that every level sees full and empty bins.
std::vector<Tag> randomTags(unsigned seed, std::size_t n, std::uint64_t spread) {
  std::mt19937_64 rng(seed);
  std::vector<Tag> v;
  std::uint64_t t = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    t += rng() % spread;
    if (rng() % 50 == 0) t += rng() % (spread * 200);
    v.push_back(tag(rng() % 2 ? 1 : 2, t));
  }
  return v;
}

// Pairs per (level, lag) counted from the definition: a tag on a and a tag on b whose bins of
// the level's width lie `lag` apart; an autocorrelation takes every ordered pair of different
// tags with a lag >= 0.
std::map<double, std::uint64_t> bruteForce(const std::vector<Tag>& tags, Channel a, Channel b,
                                           const MultiTau::Data& d, double unit = kPs) {
  std::map<double, std::uint64_t> out;
  for (std::size_t k = 0; k < d.lags.size(); ++k) {
    const auto w = static_cast<std::uint64_t>(std::llround(d.widths[k] / unit));
    const auto lag = std::llround(d.lags[k] / d.widths[k]);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i].channel != a) continue;
      for (std::size_t j = 0; j < tags.size(); ++j) {
        if (tags[j].channel != b || (a == b && i == j)) continue;
        const auto di = static_cast<long long>(tags[j].timestamp / w) -
                        static_cast<long long>(tags[i].timestamp / w);
        n += di == lag;
      }
    }
    out[d.lags[k]] = n;
  }
  return out;
}

TEST(MultiTau, CountsThePairsOfEveryLevelAndLagByTheirDefinition) {
  const auto tags = randomTags(7, 600, 40);
  struct Case {
    Channel a, b;
    double base;
    unsigned int perOctave;
    std::size_t fine;
    double direct;  // reach of the directly counted levels: none, some, all
  };
  for (const Case& c : {Case{1, 2, 3 * kPs, 2, 0, 0}, Case{1, 2, 3 * kPs, 2, 0, 100 * kPs},
                        Case{1, 2, 1 * kPs, 4, 10, 0}, Case{1, 2, 1 * kPs, 4, 10, 1e-6},
                        Case{1, 1, 2 * kPs, 3, 0, 0}, Case{1, 1, 2 * kPs, 3, 0, 60 * kPs},
                        Case{2, 1, 5 * kPs, 1, 0, 0}, Case{2, 1, 5 * kPs, 1, 0, 200 * kPs}}) {
    SCOPED_TRACE(testing::Message() << "a " << int(c.a) << " b " << int(c.b) << " base " << c.base
                                    << " per octave " << c.perOctave << " direct " << c.direct);
    TagStream s(kPs);
    MultiTau m(s, c.a, c.b, 2e-9, {c.base, c.perOctave, c.fine, c.direct});
    m.start();
    // In batches, read in between: reading does not disturb the counting.
    for (std::size_t i = 0; i < tags.size(); i += 97) {
      s.push(std::span(tags).subspan(i, std::min<std::size_t>(97, tags.size() - i)));
      (void)m.getData();
    }
    s.flush();
    const auto d = m.getData();
    ASSERT_FALSE(d.lags.empty());
    EXPECT_GE(d.lags.back(), 2e-9 - 1e-18);
    EXPECT_EQ(d.baseWidth, c.base);
    const auto expected = bruteForce(tags, c.a, c.b, d);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < d.lags.size(); ++k) {
      EXPECT_EQ(d.counts[k], expected.at(d.lags[k])) << "lag " << d.lags[k];
      total += d.counts[k];
    }
    EXPECT_GT(total, 1000u);
    // Lags rise; a cross-correlation has them on both sides.
    for (std::size_t k = 1; k < d.lags.size(); ++k) EXPECT_LT(d.lags[k - 1], d.lags[k]);
    EXPECT_EQ(d.lags.front() < 0, c.a != c.b);
  }
}

// Streams that stress the split between the direct and the binned levels: bursts of tags at
// one time and on consecutive ticks, silences longer than any lag, and tags on either side of
// the bin edges of every level; pushed in batches of uneven sizes.
TEST(MultiTau, BurstsSilencesAndBinEdgesCountAsTheirDefinition) {
  std::mt19937_64 rng(3);
  std::vector<Tag> tags;
  std::uint64_t t = 0;
  auto add = [&](std::uint64_t at) { tags.push_back(tag(rng() % 3 == 0 ? 2 : 1, at)); };
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 12; ++i) add(t);      // one time
    for (int i = 0; i < 12; ++i) add(++t);    // consecutive ticks
    t += 5000 + rng() % 1000;                 // silence beyond every lag
    for (std::uint64_t l = 0; l < 11; ++l) {  // bin edges of each level
      const std::uint64_t edge = ((t >> l) + 1) << l;
      add(edge - 1);
      add(edge);
      t = edge + 1 + rng() % 40;
    }
    t += rng() % 3 == 0 ? 1u << 20 : 0;
  }
  struct Case {
    Channel a, b;
    unsigned int perOctave;
    std::optional<double> direct;  // none, the finest levels, all, chosen from the rate
    std::size_t firstBatch;        // the reach is chosen from the first batch
  };
  for (const Case& c :
       {Case{1, 2, 2, 0, 1}, Case{1, 2, 2, 40 * kPs, 1}, Case{1, 2, 2, 1e-6, 1},
        Case{1, 2, 3, std::nullopt, 1}, Case{1, 2, 3, std::nullopt, 1000}, Case{1, 1, 4, 0, 1},
        Case{1, 1, 4, 90 * kPs, 1}, Case{1, 1, 4, std::nullopt, 1000}}) {
    SCOPED_TRACE(testing::Message()
                 << "a " << int(c.a) << " b " << int(c.b) << " per octave " << c.perOctave
                 << " direct " << c.direct.value_or(-1) << " first batch " << c.firstBatch);
    TagStream s(kPs);
    MultiTau m(s, c.a, c.b, 2e-9, {0, c.perOctave, 0, c.direct});
    m.start();
    const std::size_t sizes[] = {c.firstBatch, 1, 2, 7, 64, 300};
    for (std::size_t i = 0, k = 0; i < tags.size(); ++k) {
      const std::size_t n = std::min(sizes[k == 0 ? 0 : 1 + k % 5], tags.size() - i);
      s.push(std::span(tags).subspan(i, n));
      i += n;
    }
    s.flush();
    const auto d = m.getData();
    const auto expected = bruteForce(tags, c.a, c.b, d);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < d.lags.size(); ++k) {
      EXPECT_EQ(d.counts[k], expected.at(d.lags[k])) << "lag " << d.lags[k];
      total += d.counts[k];
    }
    EXPECT_GT(total, 2000u);
  }
}

// A reach chosen on a slow start narrows when the rate rises (one tick is 1 ns here, so that
// the narrowest reach, 256 ns, leaves some levels to bin): the pairs of the tags from before
// with the later ones are still counted, once.
TEST(MultiTau, AReachChosenOnASlowStartNarrowsWhenTheRateRises) {
  constexpr double kNs = 1e-9;
  std::mt19937_64 rng(5);
  std::vector<Tag> tags;
  std::uint64_t t = 1000;
  auto run = [&](std::size_t n, std::uint64_t spread) {
    for (std::size_t i = 0; i < n; ++i) {
      t += rng() % spread;
      tags.push_back(tag(rng() % 2 ? 1 : 2, t));
    }
  };
  run(60, 400);   // slow: the reach spans every level
  run(500, 4);    // a burst: far more tags within the reach
  run(100, 100);  // slow again: the tags from before leave the old reach
  run(300, 3);    // another burst: the reach is already the narrowest
  for (const Channel b : {Channel{2}, Channel{1}}) {
    SCOPED_TRACE(testing::Message() << "b " << int(b));
    TagStream s(kNs);
    MultiTau m(s, 1, b, 2e-6, {0, 4, 0, std::nullopt});
    m.start();
    // The slow start alone first: the reach is chosen from it.
    s.push(std::span(tags).first(60));
    for (std::size_t i = 60; i < tags.size(); i += 97) {
      s.push(std::span(tags).subspan(i, std::min<std::size_t>(97, tags.size() - i)));
    }
    s.flush();
    const auto d = m.getData();
    const auto expected = bruteForce(tags, 1, b, d, kNs);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < d.lags.size(); ++k) {
      EXPECT_EQ(d.counts[k], expected.at(d.lags[k])) << "lag " << d.lags[k];
      total += d.counts[k];
    }
    EXPECT_GT(total, 10000u);
  }
}

TEST(MultiTau, FineLevelEqualsTheLinearCorrelationInOneTickBins) {
  const auto tags = randomTags(11, 5000, 9);
  TagStream s(kPs);
  MultiTau m(s, 1, 2, 1e-9, {0, 8, 64, 0});
  Correlation linear(s, 1, 2, 64 * kPs, 1 * kPs);
  m.start();
  linear.start();
  s.push(tags);
  s.flush();
  const auto d = m.getData();
  const auto l = linear.getData();
  std::size_t compared = 0;
  for (std::size_t k = 0; k < d.lags.size(); ++k) {
    if (d.widths[k] != 1 * kPs || std::abs(d.lags[k]) >= 64 * kPs) continue;
    const auto bin = static_cast<std::size_t>(std::llround(d.lags[k] / kPs) + 64);
    EXPECT_EQ(d.counts[k], l.counts[bin]) << "lag " << d.lags[k];
    EXPECT_NEAR(d.g2[k], l.g2[bin] / (1 - std::abs(d.lags[k]) / l.duration), 1e-12);
    ++compared;
  }
  EXPECT_EQ(compared, 127u);  // -63 to 63 ticks
}

TEST(MultiTau, PairsNeverReachAcrossAStop) {
  TagStream s(kPs);
  MultiTau m(s, 1, 2, 1e-9, {0, 4, 0, 0});
  MultiTau direct(s, 1, 2, 1e-9, {0, 4, 0, 1e-9});
  m.start();
  direct.start();
  s.push(std::vector<Tag>{tag(1, 100), tag(2, 103)});
  s.flush();
  m.stop();
  m.start();
  direct.stop();
  direct.start();
  s.push(std::vector<Tag>{tag(2, 105), tag(1, 110)});
  s.flush();
  const auto d = m.getData();
  std::map<double, std::uint64_t> nonzero;
  for (std::size_t k = 0; k < d.lags.size(); ++k) {
    if (d.counts[k] != 0 && d.widths[k] == kPs) nonzero[std::round(d.lags[k] / kPs)] += d.counts[k];
  }
  EXPECT_EQ(nonzero, (std::map<double, std::uint64_t>{{-5, 1}, {3, 1}}));
  EXPECT_EQ(direct.getData().counts, d.counts);
  m.clear();
  const auto e = m.getData();
  EXPECT_EQ(std::accumulate(e.counts.begin(), e.counts.end(), std::uint64_t{0}), 0u);
}

TEST(MultiTau, RefusesBadArgumentsNamingTheLimit) {
  TagStream s(kPs);
  EXPECT_THROW(MultiTau(s, 1, 2, 1 * kPs), std::invalid_argument);
  EXPECT_THROW(MultiTau(s, 1, 2, 1e-6, {0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(MultiTau(s, 1, 2, 1e-6, {0, 2000, 0}), std::invalid_argument);
  EXPECT_THROW(MultiTau(s, 1, 2, 1e-6, {-1, 8, 0}), std::invalid_argument);
  EXPECT_THROW(MultiTau(s, 1, 2, 1e-6, {0, 8, 2000000}), std::invalid_argument);
  // Seconds of lag from a picosecond: a few dozen levels, memory of a few thousand bins.
  MultiTau m(s, 1, 2, 10.0);
  const auto d = m.getData();
  EXPECT_GE(d.lags.back(), 10.0);
  EXPECT_LT(d.lags.size(), 2 * 8 * 46u);
}

}  // namespace
