// Two-dimensional start-stop histograms and start-multistop sweeps on hand-built tag sequences
// (one tick is 1 ps) and on random ones, where every start must land exactly once.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "modules/tdcchannel.h"
#include "tagstream.h"
#include "timediff.h"

using namespace tdcmeasure;

namespace {

constexpr double kPs = 1e-12;

Tag tag(Channel c, std::uint64_t t) {
  return Tag(c, TDCChannel::RISING, t);
}

void feed(TagStream& s, const std::vector<Tag>& tags) {
  s.push(tags);
  s.flush();
}

TEST(Histogram2D, BinsTheFirstStopOfEachChannelAfterEachStart) {
  TagStream s(kPs);
  Histogram2D h(s, 0, 1, 2, 10 * kPs, 4, 10 * kPs, 3);
  h.start();
  feed(s, {
              tag(0, 100), tag(1, 115), tag(1, 120), tag(2, 125),  // x 15, y 25: bin (1, 2)
              tag(0, 200), tag(2, 200), tag(1, 239),               // y 0, x 39: bin (3, 0)
              tag(0, 300), tag(1, 305),                            // no y before the next start
              tag(0, 400), tag(2, 430),                            // y beyond its axis: missed
              tag(1, 401),                                         // already missed
              tag(0, 500), tag(1, 500), tag(2, 509),               // x 0, y 9: bin (0, 0)
              tag(0, 600),                                         // still waiting
          });
  const auto d = h.getData();
  std::vector<std::uint64_t> expected(12, 0);
  expected[1 * 3 + 2] = 1;
  expected[3 * 3 + 0] = 1;
  expected[0] = 1;
  EXPECT_EQ(d.counts, expected);
  EXPECT_EQ(d.starts, 6u);
  EXPECT_EQ(d.missed, 3u);  // the start at 300, the one at 400 and the one still waiting
  EXPECT_EQ(d.xEdges.size(), 5u);
  EXPECT_DOUBLE_EQ(d.yEdges.back(), 30 * kPs);
}

TEST(TimeDifferences, FillsOneRowPerSweepWithEveryStopAgainstTheNewestStart) {
  TagStream s(kPs);
  TimeDifferences td(s, 0, 1, 9, 10 * kPs, 5, 2, TimeDifferences::AfterLastRow::Stop);
  td.start();
  feed(s, {
              tag(0, 100), tag(1, 105), tag(1, 125), tag(0, 130), tag(1, 141),  // row 0
              tag(9, 150), tag(1, 155),               // row 1: no start yet in this row
              tag(0, 160), tag(1, 160), tag(1, 210),  // 0, and 50 beyond the range
              tag(9, 300), tag(0, 310), tag(1, 311),  // past the last row
          });
  const auto d = td.getData();
  const std::vector<std::uint64_t> expected = {1, 1, 1, 0, 0,   // 5, 25, 11
                                               1, 0, 0, 0, 0};  // 0
  EXPECT_EQ(d.counts, expected);
  EXPECT_EQ(d.rowStarts, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(d.starts, 4u);
  EXPECT_EQ(d.startsAfterLastRow, 1u);
  EXPECT_EQ(d.sweeps, 2u);
}

// Random starts, stops and sweeps: every start lands once, in a bin, a row or among the missed.
TEST(TimeDifferences, EveryStartIsHeldExactlyOnce) {
  std::mt19937_64 rng(5);
  std::vector<Tag> tags;
  std::uint64_t t = 0, starts = 0;
  for (int i = 0; i < 200000; ++i) {
    t += rng() % 50;
    const auto c = static_cast<Channel>(rng() % 10 == 0 ? 9 : rng() % 3);
    starts += c == 0;
    tags.push_back(tag(c, t));
  }
  for (auto after : {TimeDifferences::AfterLastRow::Wrap, TimeDifferences::AfterLastRow::Stop}) {
    TagStream s(kPs);
    TimeDifferences td(s, 0, 1, 9, 3 * kPs, 40, 64, after);
    Histogram2D h(s, 0, 1, 2, 7 * kPs, 30, 5 * kPs, 20);
    td.start();
    h.start();
    feed(s, tags);
    const auto d = td.getData();
    EXPECT_EQ(d.starts, starts);
    EXPECT_EQ(std::accumulate(d.rowStarts.begin(), d.rowStarts.end(), std::uint64_t{0}) +
                  d.startsAfterLastRow,
              starts);
    EXPECT_EQ(d.startsAfterLastRow == 0, after == TimeDifferences::AfterLastRow::Wrap);
    const auto h2 = h.getData();
    EXPECT_EQ(h2.starts, starts);
    const auto binned = std::accumulate(h2.counts.begin(), h2.counts.end(), std::uint64_t{0});
    EXPECT_GT(binned, starts / 10);
    EXPECT_EQ(binned + h2.missed, starts);
  }
}

TEST(TimeDifferences, RefusesBadArguments) {
  TagStream s(kPs);
  EXPECT_THROW(TimeDifferences(s, 0, 0, 9, kPs, 10, 4), std::invalid_argument);
  EXPECT_THROW(TimeDifferences(s, 0, 1, 9, kPs, 10, 0), std::invalid_argument);
  EXPECT_THROW(TimeDifferences(s, 0, 1, 9, kPs, 1 << 20, 1 << 10), std::invalid_argument);
  EXPECT_THROW(Histogram2D(s, 0, 1, 1, kPs, 10, kPs, 10), std::invalid_argument);
  EXPECT_THROW(Histogram2D(s, 0, 1, 2, kPs, 5000, kPs, 10), std::invalid_argument);
}

}  // namespace
