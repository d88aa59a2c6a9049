// Histograms with logarithmic bins against a direct count of every pair (one tick is 1 ps).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "logbins.h"
#include "modules/tdcchannel.h"
#include "tagstream.h"

using namespace tdcmeasure;

namespace {

// One tick in seconds, which is the time base given to TagStream.
constexpr double kPs = 1e-12;

// The tags are deterministic for a seed, with timestamps from 1000 on that never decrease. Steps
// of 0 to 39 ticks mean equal timestamps occur, and each tag lands on channel 1 or 2 at random.
std::vector<Tag> randomTags(unsigned seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::vector<Tag> v;
  std::uint64_t t = 1000;
  for (std::size_t i = 0; i < n; ++i) {
    t += rng() % 40;
    v.emplace_back(static_cast<Channel>(rng() % 2 ? 1 : 2), TDCChannel::RISING, t);
  }
  return v;
}

// Bin of x in [edges.front(), edges.back()), the lower edge included; -1 outside.
long binOf(const std::vector<double>& edges, double x) {
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    // Both edges are shifted down by 1e-18 s, a millionth of a tick. A difference that rounds to
    // just below an edge therefore still counts in the bin above.
    if (x >= edges[i] - 1e-18 && x < edges[i + 1] - 1e-18) return static_cast<long>(i);
  }
  return -1;
}

TEST(LogBins, EdgesAreEvenInLogFromFirstToLast) {
  // Three bins from 1 ns to 1 µs each span a factor of 10, giving four edges. A zero start, a
  // reversed range and zero bins all throw.
  const auto e = logEdges(1e-9, 1e-6, 3);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_DOUBLE_EQ(e[0], 1e-9);
  EXPECT_NEAR(e[1], 1e-8, 1e-20);
  EXPECT_NEAR(e[2], 1e-7, 1e-19);
  EXPECT_DOUBLE_EQ(e[3], 1e-6);
  EXPECT_THROW(logEdges(0, 1, 3), std::invalid_argument);
  EXPECT_THROW(logEdges(2, 1, 3), std::invalid_argument);
  EXPECT_THROW(logEdges(1, 2, 0), std::invalid_argument);
}

TEST(LogBins, StartStopAndCorrelationCountEveryPairInItsBin) {
  const auto tags = randomTags(3, 3000);
  TagStream s(kPs);
  LogStartStop ss(s, 1, 2, 3 * kPs, 500 * kPs, 12);
  LogCorrelation corr(s, 1, 2, 2 * kPs, 300 * kPs, 10);
  LogCorrelation self(s, 1, 1, 2 * kPs, 300 * kPs, 10);
  ss.start();
  corr.start();
  self.start();
  s.push(tags);
  s.flush();
  const auto a = ss.getData();
  const auto c = corr.getData(), d = self.getData();
  ASSERT_EQ(a.edges.size(), 14u);
  ASSERT_EQ(c.edges.size(), 22u);
  std::vector<std::uint64_t> ea(a.counts.size()), ec(c.counts.size()), ed(d.counts.size());
  // The reference count goes through every ordered pair of the 3000 tags, about nine million,
  // skipping a tag paired with itself.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    for (std::size_t j = 0; j < tags.size(); ++j) {
      if (i == j) continue;
      const double dt =
          (static_cast<double>(tags[j].timestamp) - static_cast<double>(tags[i].timestamp)) * kPs;
      // Start-stop: a stop after (or with, later in the stream) a start.
      if (tags[i].channel == 1 && tags[j].channel == 2 && (dt > 0 || (dt == 0 && i < j))) {
        if (const long k = binOf(a.edges, dt); k >= 0) ++ea[static_cast<std::size_t>(k)];
      }
      // Correlation counts both signs of dt. The self-correlation below pairs channel 1 with
      // itself.
      if (tags[i].channel == 1 && tags[j].channel == 2) {
        if (const long k = binOf(c.edges, dt); k >= 0) ++ec[static_cast<std::size_t>(k)];
      }
      if (tags[i].channel == 1 && tags[j].channel == 1) {
        if (const long k = binOf(d.edges, dt); k >= 0) ++ed[static_cast<std::size_t>(k)];
      }
    }
  }
  EXPECT_EQ(a.counts, ea);
  EXPECT_EQ(c.counts, ec);
  EXPECT_EQ(d.counts, ed);
  // More than 10000 correlation pairs make sure the histograms compared are not nearly empty.
  EXPECT_GT(std::accumulate(ec.begin(), ec.end(), std::uint64_t{0}), 10000u);
  // g2: counts over the accidentals of each bin's width.
  const double acc = static_cast<double>(c.countsA) * static_cast<double>(c.countsB) / c.duration;
  // acc = countsA × countsB / duration, so the expected accidental pairs in bin 5 are acc times
  // that bin's width, and g2[5] is the count divided by that.
  EXPECT_NEAR(c.g2[5], static_cast<double>(c.counts[5]) / (acc * (c.edges[6] - c.edges[5])), 1e-9);
}

}  // namespace
