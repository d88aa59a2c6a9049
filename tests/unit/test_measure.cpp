// Measurements on hand-built tag sequences: one tick is 1 ps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "measurements.h"
#include "modules/tdcchannel.h"
#include "multitau.h"
#include "recording.h"
#include "tagstream.h"

using namespace tdcmeasure;

namespace {

constexpr double kPs = 1e-12;
constexpr auto R = TDCChannel::RISING;

Tag tag(Channel c, std::uint64_t t) {
  return Tag(c, R, t);
}

// What the measurements see.
class Recorder final : public Measurement {
 public:
  explicit Recorder(TagStream& s) : Measurement(s) { start(); }
  ~Recorder() override { detach(); }
  std::vector<Tag> tags() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tags_;
  }

 private:
  void onTags(std::span<const Tag> t) override { tags_.insert(tags_.end(), t.begin(), t.end()); }
  void onClear() override { tags_.clear(); }
  std::vector<Tag> tags_;
};

void feed(TagStream& s, const std::vector<Tag>& tags) {
  s.push(tags);
  s.flush();
}

// Tags of two channels at random times (sorted), close enough to pair often.
std::vector<Tag> randomPairs(unsigned seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::vector<Tag> v;
  std::uint64_t t = 1000;
  for (std::size_t i = 0; i < n; ++i) {
    t += rng() % 7;  // ties included
    v.push_back(tag(rng() % 2 ? 1 : 2, t));
  }
  return v;
}

TEST(Correlation, CountsEveryPairWithinRangeOnceInBothDirections) {
  TagStream s(kPs);
  Correlation c(s, 1, 2, 10 * kPs, 1 * kPs);
  c.start();
  // a at 100; b 5 before, 3 after, exactly +range after (outside: bins end at +range) and far.
  feed(s, {tag(2, 95), tag(1, 100), tag(2, 103), tag(2, 110), tag(2, 300)});
  const auto d = c.getData();
  ASSERT_EQ(d.counts.size(), 20u);
  ASSERT_EQ(d.edges.size(), 21u);
  EXPECT_DOUBLE_EQ(d.edges.front(), -10 * kPs);
  EXPECT_DOUBLE_EQ(d.edges.back(), 10 * kPs);
  std::map<int, std::uint64_t> nonzero;
  for (std::size_t i = 0; i < d.counts.size(); ++i) {
    if (d.counts[i] != 0) nonzero[static_cast<int>(i) - 10] = d.counts[i];
  }
  EXPECT_EQ(nonzero, (std::map<int, std::uint64_t>{{-5, 1}, {3, 1}}));
  EXPECT_EQ(d.countsA, 1u);
  EXPECT_EQ(d.countsB, 4u);
}

TEST(Correlation, SimultaneousTagsPairOnceWhicheverComesFirst) {
  for (const bool aFirst : {true, false}) {
    TagStream s(kPs);
    Correlation c(s, 1, 2, 5 * kPs, 1 * kPs);
    c.start();
    feed(s, aFirst ? std::vector<Tag>{tag(1, 50), tag(2, 50)}
                   : std::vector<Tag>{tag(2, 50), tag(1, 50)});
    const auto d = c.getData();
    EXPECT_EQ(d.counts[5], 1u) << "a first: " << aFirst;
    EXPECT_EQ(std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0}), 1u);
  }
}

// Against every pair of the sequence, for whole-tick and fractional requested bin widths.
TEST(Correlation, MatchesAllPairsForAnyBinWidth) {
  const auto tags = randomPairs(7, 4000);
  for (const double width : {1.0, 4.0, 2.5, 0.7}) {
    const double range = 40;
    TagStream s(kPs);
    Correlation c(s, 1, 2, range * kPs, width * kPs);
    c.start();
    for (std::size_t i = 0; i < tags.size(); i += 333) {
      s.push(std::span(tags).subspan(i, std::min<std::size_t>(333, tags.size() - i)));
    }
    s.flush();
    const auto d = c.getData();
    // Widths are rounded to whole ticks: 2.5 -> 3, 0.7 -> 1; 0 is an edge, 40 is covered.
    const double used = static_cast<double>(c.binWidth().ticks);
    EXPECT_EQ(c.binWidth().rounded, used != width);
    EXPECT_NEAR(d.edges[1] - d.edges[0], used * kPs, 1e-24);
    EXPECT_NEAR(d.edges[d.counts.size() / 2], 0, 1e-24);
    EXPECT_LE(d.edges.front(), -range * kPs);
    EXPECT_GE(d.edges.back(), range * kPs);
    std::vector<std::uint64_t> expected(d.counts.size(), 0);
    for (const Tag& a : tags) {
      if (a.channel != 1) continue;
      for (const Tag& b : tags) {
        if (b.channel != 2) continue;
        const double dt = static_cast<double>(b.timestamp) - static_cast<double>(a.timestamp);
        const double x = std::floor((dt - std::round(d.edges.front() / kPs)) / used);
        if (x >= 0 && x < static_cast<double>(expected.size())) {
          ++expected[static_cast<std::size_t>(x)];
        }
      }
    }
    EXPECT_EQ(d.counts, expected) << "bin width " << width;
  }
}

TEST(Correlation, ChannelWithItselfCountsEveryOrderedPairOfDifferentTags) {
  TagStream s(kPs);
  Correlation c(s, 3, 3, 10 * kPs, 1 * kPs);
  c.start();
  feed(s, {tag(3, 100), tag(3, 104), tag(3, 130)});
  const auto d = c.getData();
  EXPECT_EQ(d.counts[10 - 4], 1u);
  EXPECT_EQ(d.counts[10 + 4], 1u);
  EXPECT_EQ(std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0}), 2u);
}

TEST(Correlation, G2DividesByWhatUncorrelatedChannelsWouldGive) {
  TagStream s(kPs);
  Correlation c(s, 1, 2, 2 * kPs, 1 * kPs);
  c.start();
  // 2 tags on a, 2 on b over 1000 ps; one pair at +1.
  feed(s, {tag(1, 0), tag(2, 1), tag(1, 500), tag(2, 1000)});
  const auto d = c.getData();
  EXPECT_DOUBLE_EQ(d.duration, 1000 * kPs);
  // counts * T / (Na * Nb * width) = 1 * 1000 / (2 * 2 * 1)
  EXPECT_DOUBLE_EQ(d.g2[3], 250.0);
  EXPECT_DOUBLE_EQ(d.g2[0], 0.0);
}

TEST(Correlation, G2AtZeroIsTheMeanOverTheBinsNextToZero) {
  TagStream s(kPs);
  Correlation c(s, 1, 2, 4 * kPs, 1 * kPs);
  EXPECT_TRUE(std::isnan(c.getData().g2AtZero()));  // no tags: no number
  c.start();
  // 2 tags on a, 4 on b over 1000 ps; pairs at +1 ps (a at 0), -1 and +2 ps (a at 500).
  feed(s, {tag(1, 0), tag(2, 1), tag(2, 499), tag(1, 500), tag(2, 502), tag(2, 1000)});
  const auto d = c.getData();
  ASSERT_EQ(d.countsA, 2u);
  ASSERT_EQ(d.countsB, 4u);
  // Bin i covers [i - 4, i - 3) ps: the bins next to 0 hold the pair at -1 ps only.
  EXPECT_EQ(d.counts[3] + d.counts[4], 1u);
  const double perPair = d.duration / (2.0 * 4.0 * 1 * kPs);
  struct Case {
    double window;
    double expected;
  };
  const Case cases[] = {
      {0, (d.g2[3] + d.g2[4]) / 2},          // the two bins next to 0
      {0.2 * kPs, (d.g2[3] + d.g2[4]) / 2},  // never fewer
      {1.5 * kPs, (d.g2[2] + d.g2[3] + d.g2[4] + d.g2[5]) / 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.window);
    EXPECT_DOUBLE_EQ(d.g2AtZero(k.window), k.expected);
  }
  EXPECT_DOUBLE_EQ(d.g2AtZero(), perPair * (d.counts[3] + d.counts[4]) / 2);
}

TEST(Correlation, RefusesBadRanges) {
  TagStream s(kPs);
  EXPECT_THROW(Correlation(s, 1, 2, 0, kPs), std::invalid_argument);
  EXPECT_THROW(Correlation(s, 1, 2, 10 * kPs, -kPs), std::invalid_argument);
  EXPECT_THROW(Correlation(s, 1, 2, 1, 1e-15), std::invalid_argument);  // 2e15 bins
}

// Window boundaries: a group counts when its oldest and newest tag are at most `window` apart.
TEST(Coincidences, WindowIsInclusive) {
  struct Case {
    std::vector<Tag> tags;
    double window;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{tag(1, 100), tag(2, 110)}, 10, 1},           // exactly the window apart
      {{tag(1, 100), tag(2, 111)}, 10, 0},           // one tick more
      {{tag(2, 100), tag(1, 100)}, 0, 1},            // simultaneous, zero window
      {{tag(1, 0), tag(2, 5), tag(3, 10)}, 10, 1},   // three-fold, exactly the window
      {{tag(1, 0), tag(2, 5), tag(3, 10)}, 9, 0},    // first tag one tick too old
      {{tag(1, 0), tag(2, 1), tag(2, 2)}, 10, 1},    // a tag takes part once
      {{tag(1, 0), tag(1, 50), tag(2, 55)}, 10, 1},  // the newer tag of 1 completes it
  };
  for (const auto& c : cases) {
    TagStream s(kPs);
    const bool threeFold = c.tags.size() == 3 && c.tags[2].channel == 3;
    Coincidences m(s, {threeFold ? std::vector<Channel>{1, 2, 3} : std::vector<Channel>{1, 2}},
                   c.window * kPs);
    m.start();
    feed(s, c.tags);
    EXPECT_EQ(m.getData().counts.at(0), c.expected)
        << "window " << c.window << ", first gap " << c.tags[1].timestamp - c.tags[0].timestamp;
  }
}

// Only a coincidence's own tags are used up: 1@5 and 2@8 make the first, the unused 1@3 and
// 2@12 the second.
TEST(Coincidences, UnusedTagsWaitForTheNextCoincidence) {
  TagStream s(kPs);
  Coincidences m(s, {{1, 2}}, 10 * kPs);
  m.start();
  feed(s, {tag(1, 3), tag(1, 5), tag(2, 8), tag(2, 12)});
  EXPECT_EQ(m.getData().counts.at(0), 2u);
}

TEST(Coincidences, SeveralGroupsAndTheirRates) {
  TagStream s(kPs);
  Coincidences m(s, {{1, 2}, {2, 3}, {1, 2, 3}}, 5 * kPs);
  m.start();
  feed(s, {tag(1, 0), tag(2, 2), tag(3, 4), tag(1, 1000), tag(3, 1003), tag(2, 2000)});
  const auto d = m.getData();
  EXPECT_EQ(d.counts, (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_DOUBLE_EQ(d.duration, 2000 * kPs);
  EXPECT_DOUBLE_EQ(d.rates[0], 1 / (2000 * kPs));
  EXPECT_THROW(Coincidences(s, {{1, 1}}, kPs), std::invalid_argument);
  EXPECT_THROW(Coincidences(s, {{1}}, kPs), std::invalid_argument);
}

TEST(StartStop, MultiAndSingleStart) {
  // Starts at 0 and 10, stops at 12 and 20; bins of 3 ticks (not a power of two) up to 30.
  const std::vector<Tag> tags = {tag(0, 0), tag(0, 10), tag(5, 12), tag(5, 20)};
  struct Case {
    StartStop::Mode mode;
    std::map<std::size_t, std::uint64_t> bins;  // bin -> count
  };
  const Case cases[] = {
      // 12-0=12 -> 4, 12-10=2 -> 0, 20-0=20 -> 6, 20-10=10 -> 3
      {StartStop::Mode::MultiStart, {{0, 1}, {3, 1}, {4, 1}, {6, 1}}},
      // the start at 10 replaced the one at 0; the stop at 12 uses it up
      {StartStop::Mode::SingleStart, {{0, 1}}},
  };
  for (const auto& c : cases) {
    TagStream s(kPs);
    StartStop h(s, 0, 5, 3 * kPs, 10, c.mode);
    h.start();
    feed(s, tags);
    const auto d = h.getData();
    std::map<std::size_t, std::uint64_t> got;
    for (std::size_t i = 0; i < d.counts.size(); ++i) {
      if (d.counts[i]) got[i] = d.counts[i];
    }
    EXPECT_EQ(got, c.bins);
    EXPECT_EQ(d.starts, 2u);
    EXPECT_EQ(d.stops, 2u);
    EXPECT_DOUBLE_EQ(d.edges[1], 3 * kPs);
  }
}

TEST(StartStop, StopsBeyondTheRangeAreNotCounted) {
  TagStream s(kPs);
  StartStop h(s, 0, 5, 1 * kPs, 10);
  h.start();
  feed(s, {tag(0, 0), tag(5, 9), tag(5, 10)});
  const auto d = h.getData();
  EXPECT_EQ(std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0}), 1u);
  EXPECT_EQ(d.counts[9], 1u);
  EXPECT_THROW(StartStop(s, 1, 1, kPs, 10), std::invalid_argument);
  EXPECT_THROW(StartStop(s, 1, 2, kPs, 0), std::invalid_argument);
}

// A partner channel that never fires: what is kept for pairing stays within the range.
TEST(Correlation, KeepsOnlyTagsWithinTheRangeWhenThePartnerIsSilent) {
  for (const Channel busy : {Channel{1}, Channel{2}}) {
    TagStream s(kPs);
    Correlation c(s, 1, 2, 100 * kPs, 1 * kPs);
    StartStop h(s, 1, 2, 1 * kPs, 100);
    c.start();
    h.start();
    std::vector<Tag> batch;
    for (std::uint64_t i = 0; i < 200'000; ++i) batch.push_back(tag(busy, 1000 + 50 * i));
    feed(s, batch);
    // At most 3 tags are within 100 ticks; the released part is bounded by the prune step.
    EXPECT_LT(c.held(), 5000u) << "busy channel " << int(busy);
    EXPECT_LT(h.held(), 5000u) << "busy channel " << int(busy);
  }
}

// Flat data binned at 6.4 ticks: bins of alternately 6 and 7 ticks would differ by about 15 %;
// with rounding to 6 ticks adjacent bins differ only by Poisson noise.
TEST(StartStop, FlatDataAtAFractionalWidthHasNoComb) {
  const double unit = 3.90625 * kPs;
  TagStream s(unit);
  const std::size_t bins = 100;
  StartStop h(s, 0, 1, 6.4 * unit, bins);
  EXPECT_TRUE(h.binWidth().rounded);
  EXPECT_EQ(h.binWidth().ticks, 6u);
  EXPECT_DOUBLE_EQ(h.binWidth().seconds, 6 * unit);
  h.start();
  // Every SYNC period of 1000 ticks, stops uniformly within the first 640.
  std::mt19937_64 rng(11);
  std::vector<Tag> tags;
  for (std::uint64_t p = 0; p < 2000; ++p) {
    const std::uint64_t sync = 1000 + 1000 * p;
    tags.push_back(tag(0, sync));
    std::vector<std::uint64_t> stops(1000);
    for (auto& t : stops) t = sync + rng() % 640;
    std::sort(stops.begin(), stops.end());
    for (auto t : stops) tags.push_back(tag(1, t));
  }
  feed(s, tags);
  const auto d = h.getData();
  // All 100 bins (600 ticks) lie within the 640 ticks the stops cover.
  for (std::size_t i = 0; i + 1 < bins; ++i) {
    const double a = static_cast<double>(d.counts[i]), b = static_cast<double>(d.counts[i + 1]);
    // a - b has variance a + b for independent Poisson counts: 5 sigma per pair.
    EXPECT_LE(std::abs(a - b), 5 * std::sqrt(a + b)) << "bins " << i << " and " << i + 1;
  }
}

TEST(BinWidth, RoundsToWholeTicksAndSaysSo) {
  struct Case {
    double requested;  // in ticks
    std::uint64_t ticks;
    bool rounded;
  };
  const Case cases[] = {
      {6.4, 6, true}, {6.6, 7, true}, {6, 6, false}, {0.2, 1, true}, {1, 1, false}};
  const double unit = 3.90625 * kPs;
  for (const auto& c : cases) {
    const BinWidth w = roundBinWidth(c.requested * unit, unit);
    EXPECT_EQ(w.ticks, c.ticks) << c.requested;
    EXPECT_EQ(w.rounded, c.rounded) << c.requested;
    EXPECT_DOUBLE_EQ(w.seconds, static_cast<double>(c.ticks) * unit);
  }
  EXPECT_THROW(roundBinWidth(0, unit), std::invalid_argument);
  EXPECT_THROW(roundBinWidth(-1e-12, unit), std::invalid_argument);
  EXPECT_THROW(roundBinWidth(1e-12, 0), std::invalid_argument);
}

TEST(CountRate, CountsWhileRunningAndClears) {
  TagStream s(kPs);
  CountRate r(s, {1, 2});
  feed(s, {tag(1, 0), tag(2, 0)});  // before start: not counted
  r.start();
  s.push(std::vector<Tag>{tag(1, 100), tag(1, 200), tag(2, 300), tag(3, 400)});
  r.stop();
  s.push(std::vector<Tag>{tag(1, 500)});
  s.flush();
  auto d = r.getData();
  EXPECT_EQ(d.counts, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_FALSE(r.isRunning());
  r.clear();
  d = r.getData();
  EXPECT_EQ(d.counts, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(d.duration, 0);
}

TEST(CountTrace, KeepsTheNewestBins) {
  TagStream s(kPs);
  CountTrace t(s, {1, 2}, 10 * kPs, 3);
  t.start();
  // bins from the first tag (at 5): [5,15) [15,25) [25,35) [35,45) ... [65,75)
  feed(s, {tag(1, 5), tag(1, 14), tag(2, 20), tag(1, 40), tag(2, 41), tag(1, 70)});
  const auto d = t.getData();
  // The newest three bins: 4 [45,55), 5 [55,65), 6 [65,75); bins 5 and 4 had no tags.
  ASSERT_EQ(d.edges.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(d.edges[i], (40.0 + 10.0 * i) * kPs, 1e-20);
  EXPECT_EQ(d.counts[0], (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(d.counts[1], (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(VirtualChannels, DelayedThenCombined) {
  TagStream s(kPs);
  // Longer than any hardware delay: 1 ms.
  const Channel delayed = s.addDelayed(1, 1e-3);
  const Channel both = s.addCombined({delayed, 2});
  EXPECT_EQ(delayed, 128);
  EXPECT_EQ(both, 129);
  Recorder rec(s);
  const std::uint64_t ms = 1'000'000'000;
  s.push(std::vector<Tag>{tag(1, 10), tag(2, 30), tag(1, 50)});
  s.push(std::vector<Tag>{tag(2, ms + 20)});
  s.flush();
  const std::vector<Tag> expected = {
      tag(1, 10),        tag(2, 30),      tag(129, 30),      tag(1, 50),        tag(128, ms + 10),
      tag(129, ms + 10), tag(2, ms + 20), tag(129, ms + 20), tag(128, ms + 50), tag(129, ms + 50)};
  EXPECT_EQ(rec.tags(), expected);
}

TEST(VirtualChannels, GatedAndDivided) {
  TagStream s(kPs);
  const Channel gated = s.addGated(1, 0, 10 * kPs);
  const Channel divided = s.addDivided(1, 2);
  CountRate r(s, {gated, divided});
  Recorder rec(s);
  r.start();
  // Gate opens at 100 for 10 ps (110 included); a second gate at 200.
  feed(s,
       {tag(1, 90), tag(0, 100), tag(1, 100), tag(1, 110), tag(1, 111), tag(0, 200), tag(1, 205)});
  std::vector<std::uint64_t> gatedAt, dividedAt;
  for (const Tag& t : rec.tags()) {
    if (t.channel == gated) gatedAt.push_back(t.timestamp);
    if (t.channel == divided) dividedAt.push_back(t.timestamp);
  }
  EXPECT_EQ(gatedAt, (std::vector<std::uint64_t>{100, 110, 205}));
  EXPECT_EQ(dividedAt, (std::vector<std::uint64_t>{100, 111}));
  EXPECT_THROW(s.addDivided(1, 0), std::invalid_argument);
  EXPECT_THROW(s.addGated(1, 1, 1e-9), std::invalid_argument);
}

// A time or count out of range is refused naming the value given and the limit.
TEST(VirtualChannels, RefusalsNameTheValueAndTheLimit) {
  TagStream s(kPs);
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"Window out of range: 1e+30 s; from 0 s to 1.8e+19 time units of 1e-12 s (1.8e+07 s)",
       [] { coincidenceWindowTicks(1e30, kPs); }},
      {"Gate window out of range: inf s; from 0 s to 1.8e+19 time units of 1e-12 s (1.8e+07 s)",
       [&] { s.addGated(1, 0, INFINITY); }},
      {"Delay out of range: -1e+30 s; at most 1.8e+19 time units of 1e-12 s (1.8e+07 s) either "
       "way",
       [&] { s.addDelayed(1, -1e30); }},
      {"Bin width out of range: 1e-09 s; from 0 s to 4.6e+18 time units of 1e-300 s (4.6e-282 s)",
       [] { roundBinWidth(1e-9, 1e-300); }},
      {"Longest lag out of range: 1e+30 s; from 0 s to 4.61169e+18 time units of 1e-12 s "
       "(4.61169e+06 s)",
       [&] { MultiTau(s, 1, 2, 1e30); }},
      {"Divider must be at least 1 and at most 2^30 (1073741824), not 0",
       [&] { s.addDivided(1, 0); }},
      {"Divider must be at least 1 and at most 2^30 (1073741824), not 1073741825",
       [&] { s.addDivided(1, (1 << 30) + 1); }},
      {"Divider must be at least 1 and at most 2^30 (1073741824), not 1099511627776",
       [&] { s.addDivided(1, std::int64_t{1} << 40); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_NO_THROW(s.addDivided(1, TagStream::kMaxDivider));
}

// A negative delay: the channel's tags come earlier than their source, and everything still
// reaches the measurements in time order, however the tags are cut into batches.
TEST(VirtualChannels, NegativeDelayKeepsTheOrder) {
  std::vector<Tag> tags;
  for (std::uint64_t t = 10; t < 400; t += 7) tags.push_back(tag(t % 2 ? 1 : 2, t));
  for (const std::size_t batch : {std::size_t{1}, std::size_t{5}, tags.size()}) {
    TagStream s(kPs);
    const Channel early = s.addDelayed(1, -30 * kPs);
    const Channel late = s.addDelayed(early, 5 * kPs);
    Recorder rec(s);
    for (std::size_t i = 0; i < tags.size(); i += batch) {
      s.push(std::span(tags).subspan(i, std::min(batch, tags.size() - i)));
    }
    s.flush();
    const auto got = rec.tags();
    EXPECT_TRUE(
        std::is_sorted(got.begin(), got.end(),
                       [](const Tag& a, const Tag& b) { return a.timestamp < b.timestamp; }))
        << "batch " << batch;
    std::vector<std::uint64_t> expectEarly, expectLate, gotEarly, gotLate;
    for (const Tag& t : tags) {
      if (t.channel == 1 && t.timestamp >= 30) expectEarly.push_back(t.timestamp - 30);
    }
    for (auto t : expectEarly) expectLate.push_back(t + 5);
    for (const Tag& t : got) {
      if (t.channel == early) gotEarly.push_back(t.timestamp);
      if (t.channel == late) gotLate.push_back(t.timestamp);
    }
    EXPECT_EQ(gotEarly, expectEarly) << "batch " << batch;
    EXPECT_EQ(gotLate, expectLate) << "batch " << batch;
    EXPECT_EQ(got.size(), tags.size() + 2 * expectEarly.size());
  }
}

// A pair 40 ticks apart peaks at +40; with channel 2 moved 25 ticks earlier, at +15.
TEST(Correlation, NegativeDelayMovesThePeak) {
  for (const int delay : {0, -25}) {
    TagStream s(kPs);
    const Channel b = delay == 0 ? Channel{2} : s.addDelayed(2, delay * kPs);
    Correlation c(s, 1, b, 100 * kPs, 1 * kPs);
    c.start();
    std::vector<Tag> tags;
    for (std::uint64_t t = 1000; t < 100'000; t += 1000) {
      tags.push_back(tag(1, t));
      tags.push_back(tag(2, t + 40));
    }
    feed(s, tags);
    const auto d = c.getData();
    const auto peak = std::max_element(d.counts.begin(), d.counts.end()) - d.counts.begin();
    EXPECT_NEAR(d.edges[static_cast<std::size_t>(peak)], (40 + delay) * kPs, 1e-15);
  }
}

TEST(TagStream, RestoresOrderWithinTheWindowAndCountsWhatIsBeyond) {
  TagStream s(kPs, 15 * kPs);
  Recorder rec(s);
  s.push(std::vector<Tag>{tag(1, 10), tag(1, 30)});  // 10 is due: 30 - 15 = 15
  s.push(std::vector<Tag>{tag(2, 20), tag(2, 40)});  // 20 finds its place before 30
  s.push(std::vector<Tag>{tag(3, 12)});              // before the delivered 20: too late
  s.push(std::vector<Tag>{tag(3, 35), tag(3, 33)});  // out of order within the batch
  s.flush();
  std::vector<std::uint64_t> times;
  for (const Tag& t : rec.tags()) times.push_back(t.timestamp);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{10, 20, 30, 33, 35, 40}));
  EXPECT_EQ(s.outOfOrder(), 1u);
  EXPECT_EQ(s.delivered(), 6u);
}

// A tag more than the window older than one before it is dropped whatever the batches: live
// (small batches) and replayed (large ones) give the same tags.
TEST(TagStream, DropsTheSameLateTagsWhateverTheBatches) {
  const std::vector<Tag> tags = {tag(1, 100), tag(1, 200), tag(2, 150), tag(2, 195),
                                 tag(1, 300), tag(2, 250), tag(1, 301)};
  std::vector<Tag> reference;
  for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{3}, tags.size()}) {
    TagStream s(kPs, 10 * kPs);
    Recorder rec(s);
    for (std::size_t i = 0; i < tags.size(); i += batch) {
      s.push(std::span(tags).subspan(i, std::min(batch, tags.size() - i)));
    }
    s.flush();
    std::vector<std::uint64_t> times;
    for (const Tag& t : rec.tags()) times.push_back(t.timestamp);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{100, 195, 200, 300, 301})) << "batch " << batch;
    EXPECT_EQ(s.outOfOrder(), 2u) << "batch " << batch;
  }
}

// A binary time-tag file of 1-ps ticks with these records, in this order.
std::string writeRecording(const std::string& name, const std::vector<Tag>& tags) {
  const std::string path = testing::TempDir() + name;
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t header[10] = {0x69B58C9FF09A8CE2ull, 10, 0, 0, 1000, 0, 0, 8, 0, ~0ull};
  for (std::uint64_t w : header) {
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>(w >> (8 * i)));
  }
  for (const Tag& t : tags) {
    out.put(static_cast<char>(t.channel | 0x80));
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>(t.timestamp >> (8 * i)));
  }
  return path;
}

// The first records out of order: a paced replay must not wait on the difference (it once
// waited for years) and says how many records came after a later one.
TEST(Recording, PacedReplayOfUnorderedFirstRecordsDoesNotWait) {
  const std::string path =
      writeRecording("unordered_first.ttm", {tag(1, 20), tag(1, 10), tag(2, 15), tag(1, 30)});
  Recording rec({path});
  TagStream s(rec.unitSeconds(), 100 * kPs);
  Recorder seen(s);
  std::atomic<bool> cancel{false};
  Recording::Options o;
  o.realTime = true;
  o.batch = 1;
  o.cancel = &cancel;
  auto done = std::async(std::launch::async, [&] { return rec.replay(s, o); });
  const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  cancel = true;
  EXPECT_TRUE(finished) << "the replay waited on an unordered time";
  EXPECT_EQ(done.get(), 4u);
  EXPECT_EQ(rec.reordered(), 2u);
  std::vector<std::uint64_t> times;
  for (const Tag& t : seen.tags()) times.push_back(t.timestamp);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{10, 15, 20, 30}));
  std::remove(path.c_str());
}

TEST(TagStream, RefusesAUnitThatIsNotPositive) {
  EXPECT_THROW(TagStream(0), std::invalid_argument);
  EXPECT_THROW(TagStream(kPs, -1), std::invalid_argument);
}

TEST(TagStreamLife, AMeasurementMayOutliveItsStream) {
  auto stream = std::make_unique<TagStream>(kPs);
  CountRate rate(*stream, {1});
  rate.start();
  stream.reset();  // the measurement forgets the stream instead of detaching from freed memory
  EXPECT_EQ(rate.getData().counts, std::vector<std::uint64_t>{0});
}

}  // namespace

// A recording cut at `cut` and measured in two parts, the second read from `cut` less the reach
// and counting from `cut`, gives the counts of one pass: every pair is counted by the part that
// holds its later tag. Cuts on a tag, between tags, on a run of simultaneous tags, before the
// first and after the last; batches of several sizes so that the cut falls inside one.
TEST(TagStream, CountFromSplitsARecordingExactly) {
  const std::vector<Tag> tags = randomPairs(7, 4000);
  struct Counts {
    std::vector<std::uint64_t> corr, multi, single;
    std::uint64_t a = 0, b = 0, starts = 0, stops = 0, rate1 = 0;
    double duration = 0;
  };
  const auto measureRange = [&](std::uint64_t from, std::uint64_t to,
                                std::optional<std::uint64_t> countFrom, std::size_t batch) {
    TagStream s(kPs);
    if (countFrom) s.countFrom(*countFrom);
    Correlation corr(s, 1, 2, 40 * kPs, 3 * kPs);
    StartStop multi(s, 1, 2, 2 * kPs, 25, StartStop::Mode::MultiStart);
    StartStop single(s, 2, 1, 2 * kPs, 25, StartStop::Mode::SingleStart);
    CountRate rate(s, {1});
    for (Measurement* m : std::initializer_list<Measurement*>{&corr, &multi, &single, &rate}) {
      m->start();
    }
    std::vector<Tag> part;
    for (const Tag& t : tags) {
      if (t.timestamp >= from && t.timestamp < to) part.push_back(t);
    }
    for (std::size_t i = 0; i < part.size(); i += batch) {
      s.push(std::span<const Tag>(part).subspan(i, std::min(batch, part.size() - i)));
    }
    s.flush();
    Counts c;
    const auto cd = corr.getData();
    c.corr = cd.counts;
    c.a = cd.countsA;
    c.b = cd.countsB;
    const auto md = multi.getData();
    c.multi = md.counts;
    c.starts = md.starts;
    c.stops = md.stops;
    c.single = single.getData().counts;
    c.rate1 = rate.getData().counts[0];
    c.duration = corr.duration();
    return c;
  };
  const std::uint64_t end = tags.back().timestamp + 1;
  const Counts whole = measureRange(0, end, std::nullopt, 4096);
  const std::uint64_t reach = 60;  // more than the correlation's and histograms' 50 ticks
  const std::uint64_t cuts[] = {tags[1234].timestamp,
                                tags[1234].timestamp + 1,
                                tags[2000].timestamp - 1,
                                tags[3999].timestamp,
                                0,
                                end};
  for (const std::uint64_t cut : cuts) {
    for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << ", batches of " << batch);
      const Counts first = measureRange(0, cut, std::nullopt, batch);
      const Counts second = measureRange(cut > reach ? cut - reach : 0, end, cut, batch);
      const auto sum = [](std::vector<std::uint64_t> x, const std::vector<std::uint64_t>& y) {
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
        return x;
      };
      EXPECT_EQ(sum(first.corr, second.corr), whole.corr);
      EXPECT_EQ(sum(first.multi, second.multi), whole.multi);
      EXPECT_EQ(sum(first.single, second.single), whole.single);
      EXPECT_EQ(first.a + second.a, whole.a);
      EXPECT_EQ(first.b + second.b, whole.b);
      EXPECT_EQ(first.starts + second.starts, whole.starts);
      EXPECT_EQ(first.stops + second.stops, whole.stops);
      EXPECT_EQ(first.rate1 + second.rate1, whole.rate1);
      // The second part's time runs from its first counted tag.
      const auto own =
          std::lower_bound(tags.begin(), tags.end(), cut,
                           [](const Tag& t, std::uint64_t c) { return t.timestamp < c; });
      const double expected =
          own == tags.end() ? 0.0
                            : static_cast<double>(tags.back().timestamp - own->timestamp) * kPs;
      EXPECT_DOUBLE_EQ(second.duration, expected);
    }
  }
}
