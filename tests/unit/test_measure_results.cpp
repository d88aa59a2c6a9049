// Results at their edges: no number where there is none, windows at a marker's very time, the
// stream's unit as given, only the channels a stream carries, and arrays bounded in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "decayfit.h"
#include "flim.h"
#include "logbins.h"
#include "markers.h"
#include "measurements.h"
#include "modules/tdcchannel.h"
#include "multitau.h"
#include "stability.h"
#include "tagstream.h"
#include "timediff.h"

using namespace tdcmeasure;

namespace {

constexpr double kPs = 1e-12;

Tag tag(Channel c, std::uint64_t t) {
  return Tag(c, TDCChannel::RISING, t);
}

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// ---------------------------------------------------------------------------------------------
// g(2) of a channel without tags is undefined, in every correlation.

TEST(UndefinedG2, EveryCorrelationGivesNaNAndSaysWhy) {
  TagStream s(kPs);
  Correlation linear(s, 1, 2, 10 * kPs, 1 * kPs);
  LogCorrelation log(s, 1, 2, 1 * kPs, 100 * kPs, 8);
  MultiTau multi(s, 1, 2, 100 * kPs);
  linear.start();
  log.start();
  multi.start();
  // Channel 1 only: nothing to normalise by.
  s.push(std::vector<Tag>{tag(1, 100), tag(1, 200), tag(1, 300)});
  s.flush();
  const auto allNaN = [](const std::vector<double>& v) {
    for (double x : v) {
      if (!std::isnan(x)) return false;
    }
    return !v.empty();
  };
  const auto l = linear.getData();
  EXPECT_TRUE(allNaN(l.g2));
  EXPECT_EQ(l.note, "g(2) undefined: no tags on channel 2");
  const auto g = log.getData();
  EXPECT_TRUE(allNaN(g.g2));
  EXPECT_EQ(g.note, "g(2) undefined: no tags on channel 2");
  const auto m = multi.getData();
  EXPECT_TRUE(allNaN(m.g2));
  EXPECT_TRUE(allNaN(m.G));
  EXPECT_EQ(m.note, "g(2) undefined: no tags on channel 2");
}

TEST(UndefinedG2, DefinedOnceBothChannelsHaveTags) {
  TagStream s(kPs);
  Correlation c(s, 1, 2, 10 * kPs, 1 * kPs);
  c.start();
  s.push(std::vector<Tag>{tag(1, 100), tag(2, 103), tag(1, 500), tag(2, 900)});
  s.flush();
  const auto d = c.getData();
  EXPECT_TRUE(d.note.empty());
  for (double x : d.g2) EXPECT_FALSE(std::isnan(x));
}

// ---------------------------------------------------------------------------------------------
// A decay fit needs counts.

TEST(DecayFitLimits, AnEmptyHistogramIsRefusedWithTheReason) {
  std::vector<double> edges(201);
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = static_cast<double>(i) * 100 * kPs;
  const std::vector<std::uint64_t> empty(200, 0);
  EXPECT_EQ(thrown([&] { fitDecay(edges, empty, 2, 0, edges.back()); }),
            "no counts in the fit range: nothing to fit");
  // A decay of 2 ns on a background of 3 counts is still fitted.
  std::vector<std::uint64_t> decay(200);
  for (std::size_t i = 0; i < decay.size(); ++i) {
    const double t = (edges[i] + edges[i + 1]) / 2;
    decay[i] = static_cast<std::uint64_t>(std::llround(1e4 * std::exp(-t / 2e-9) + 3));
  }
  const auto f = fitDecay(edges, decay, 1, 0, edges.back());
  ASSERT_EQ(f.components.size(), 1u);
  EXPECT_NEAR(f.components[0].tau, 2e-9, 0.02e-9);
  EXPECT_TRUE(f.converged);
}

// ---------------------------------------------------------------------------------------------
// Frequency stability: only the averaging times the data spans; a nominal period a little off
// drops out.

std::vector<Tag> clock(std::uint64_t periodTicks, std::size_t edges, double jitterTicks,
                       unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> jitter(0, jitterTicks);
  std::vector<Tag> v;
  for (std::size_t k = 0; k < edges; ++k) {
    const double t = 1e6 + static_cast<double>(k * periodTicks) + jitter(rng);
    v.push_back(tag(0, static_cast<std::uint64_t>(std::llround(t))));
  }
  return v;
}

TEST(StabilityLimits, OnlyAveragingTimesTheDataSpansThreeTimes) {
  // 1 us edges for 20 ms, analysed with a nominal period of 1 s.
  TagStream s(kPs);
  FrequencyStability f(s, 0, 1.0);
  f.start();
  s.push(clock(1'000'000, 20'001, 0, 1));
  s.flush();
  const auto d = f.getData();
  const double span = 20e-3;
  for (double tau : d.taus) EXPECT_LE(3 * tau, span * (1 + 1e-9)) << tau;
  EXPECT_FALSE(d.taus.empty());
  EXPECT_NEAR(d.measuredPeriod, 1e-6, 1e-15);
  EXPECT_NE(d.note.find("every 1e-06 s on average, not every 1 s"), std::string::npos) << d.note;
}

TEST(StabilityLimits, ANominalPeriodALittleOffDropsOutOfAllThreeDeviations) {
  const auto tags = clock(1'000'000, 50'000, 20, 7);  // 1 us, 20 ps of white phase noise
  std::vector<FrequencyStability::Data> runs;
  for (double nominal : {1e-6, 1.0001e-6}) {
    TagStream s(kPs);
    FrequencyStability f(s, 0, nominal);
    f.start();
    s.push(tags);
    s.flush();
    runs.push_back(f.getData());
  }
  ASSERT_EQ(runs[0].taus.size(), runs[1].taus.size());
  ASSERT_FALSE(runs[0].taus.empty());
  for (std::size_t i = 0; i < runs[0].taus.size(); ++i) {
    EXPECT_NEAR(runs[1].taus[i], runs[0].taus[i], 1e-9 * runs[0].taus[i]);
    EXPECT_NEAR(runs[1].adev[i], runs[0].adev[i], 1e-6 * runs[0].adev[i]) << i;
    EXPECT_NEAR(runs[1].mdev[i], runs[0].mdev[i], 1e-6 * runs[0].mdev[i]) << i;
    EXPECT_NEAR(runs[1].tdev[i], runs[0].tdev[i], 1e-6 * runs[0].tdev[i]) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Counts between markers.

TEST(MarkerEdges, TagsAtAMarkersTimeGoInChannelOrderWhateverTheirArrival) {
  // Marker 3 opens windows of 1000 ticks; at its very time tags on 1 (before it in channel
  // order: not in the window) and 5 (after it: in the window).
  const std::vector<Tag> inOrder = {tag(1, 100), tag(3, 100), tag(5, 100), tag(5, 500),
                                    tag(1, 2000)};
  const std::vector<Tag> swapped = {tag(5, 100), tag(3, 100), tag(1, 100), tag(5, 500),
                                    tag(1, 2000)};
  for (const auto* tags : {&inOrder, &swapped}) {
    TagStream s(kPs);
    MarkerCounts m(s, {1, 5}, MarkerCounts::after(3, 1000 * kPs));
    m.start();
    s.push(*tags);
    s.flush();
    const auto d = m.getData();
    ASSERT_EQ(d.windows, 1u);
    EXPECT_EQ(d.counts[0][0], 0u);  // channel 1
    EXPECT_EQ(d.counts[1][0], 2u);  // channel 5
  }
}

TEST(MarkerEdges, TheLastFixedWindowClosesOnAnyLaterTag) {
  TagStream s(kPs);
  MarkerCounts m(s, {1}, MarkerCounts::after(3, 100 * kPs));
  m.start();
  // Two windows; after the second only a tag of channel 7 (neither marker nor counted).
  s.push(
      std::vector<Tag>{tag(3, 0), tag(1, 50), tag(3, 200), tag(1, 250), tag(1, 260), tag(7, 400)});
  s.flush();
  const auto d = m.getData();
  ASSERT_EQ(d.windows, 2u);
  EXPECT_EQ(d.counts[0], (std::vector<std::uint64_t>{1, 2}));
  EXPECT_DOUBLE_EQ(d.lengths[1], 100 * kPs);
}

// ---------------------------------------------------------------------------------------------
// The stream's unit.

TEST(StreamUnit, KeepsAPeriodOverAPowerOfTwoExactly) {
  const double unit = 4e-9 / 65536;  // 4 ns / 2^16, as the TDC gives it
  EXPECT_EQ(TagStream(unit).unitSeconds(), unit);
  // The same unit from a file header's femtoseconds is the same number.
  EXPECT_EQ(TagStream(4000000.0 / 65536 * 1e-15).unitSeconds(), unit);
  EXPECT_EQ(TagStream(1e-12).unitSeconds(), 1e-12);
  // Any other unit stays as given.
  EXPECT_EQ(TagStream(1.2345678901234e-13).unitSeconds(), 1.2345678901234e-13);
  // Durations with it: 2^16 ticks are 4 ns.
  TagStream s(unit);
  CountRate r(s, {1});
  r.start();
  s.push(std::vector<Tag>{tag(1, 0), tag(1, 65536)});
  s.flush();
  EXPECT_EQ(r.duration(), 4e-9);
}

// ---------------------------------------------------------------------------------------------
// Multi-tau levels: about m lags each, one more where the next level must take up exactly
// where a level ends.

TEST(MultiTauLevels, LevelsFollowEachOtherWithoutGapWithMOrMPlusOneLags) {
  for (std::size_t fine : {16u, 20u, 26u}) {
    TagStream s(kPs);
    MultiTau::Options o;
    o.lagsPerOctave = 8;
    o.fineBins = fine;
    MultiTau m(s, 1, 1, 1e6 * kPs, o);
    const auto d = m.getData();
    // Lags grouped by width (level), each level's lags in units of its width.
    std::vector<std::vector<double>> levels;
    double width = 0;
    for (std::size_t i = 0; i < d.lags.size(); ++i) {
      if (d.widths[i] != width) {
        width = d.widths[i];
        levels.emplace_back();
      }
      levels.back().push_back(d.lags[i] / d.widths[i]);
    }
    ASSERT_GT(levels.size(), 3u);
    EXPECT_EQ(levels[0].size(), fine);
    for (std::size_t l = 1; l < levels.size(); ++l) {
      const std::size_t n = levels[l].size();
      EXPECT_TRUE(n == 8 || (fine != 16 && n == 9))
          << "fine " << fine << " level " << l << ": " << n;
      // The first lag of a level is where the level below ends, in bins twice as wide.
      EXPECT_EQ(levels[l].front() * 2, levels[l - 1].back() + 1)
          << "fine " << fine << " level " << l;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Only channels the stream carries.

TEST(StreamChannels, AMeasurementOfAChannelTheStreamDoesNotCarryIsRefused) {
  TagStream s(kPs);
  s.setInputs({1, 2});
  const std::string why = "Channel 9 is not in the stream (channels: 1, 2)";
  EXPECT_EQ(thrown([&] { Correlation m(s, 1, 9, 10 * kPs, 1 * kPs); }), why);
  EXPECT_EQ(thrown([&] { StartStop m(s, 9, 1, 1 * kPs, 10); }), why);
  EXPECT_EQ(thrown([&] { CountRate m(s, {1, 9}); }), why);
  EXPECT_EQ(thrown([&] { MultiTau m(s, 9, 9, 100 * kPs); }), why);
  EXPECT_EQ(thrown([&] { LogCorrelation m(s, 1, 9, 1 * kPs, 10 * kPs, 4); }), why);
  EXPECT_EQ(thrown([&] { MarkerCounts m(s, {1}, MarkerCounts::between(9, 2)); }), why);
  EXPECT_EQ(thrown([&] { FrequencyStability m(s, 9, 1e-6); }), why);
  EXPECT_EQ(thrown([&] { s.addDelayed(9, 1e-9); }), why);
  // A virtual channel is carried once it was added; one not added is not.
  EXPECT_EQ(thrown([&] { CountRate m(s, {128}); }),
            "Channel 128 is not in the stream (channels: 1, 2)");
  const Channel late = s.addDelayed(2, 1e-9);
  Correlation ok(s, 1, late, 10 * kPs, 1 * kPs);
  EXPECT_EQ(thrown([&] { CountRate m(s, {129}); }),
            "Channel 129 is not in the stream (channels: 1, 2, virtual 128)");
}

TEST(StreamChannels, AStreamFedByHandTakesAnyInput) {
  TagStream s(kPs);
  Correlation c(s, 1, 9, 10 * kPs, 1 * kPs);
  EXPECT_EQ(c.getData().counts.size(), 20u);
}

// ---------------------------------------------------------------------------------------------
// Memory bounded before it is allocated.

class MemoryLimit : public ::testing::Test {
 protected:
  void TearDown() override { setMemoryLimit(kDefaultMemoryLimit); }
};

TEST_F(MemoryLimit, AFlimImageAtItsStatedLimitsIsRefusedNamingTheMemory) {
  TagStream s(kPs);
  FlimImage::Config c;
  c.pixels = 4096;
  c.lines = 4096;
  c.histogramBins = 16;
  c.histogramBinSeconds = 100 * kPs;
  // Six images and two histograms per pixel, and the copy getData() returns: four images, one
  // histogram.
  EXPECT_EQ(thrown([&] { FlimImage m(s, c); }),
            "FLIM image needs 7.78 GB of memory, more than the limit of 1 GiB (the measurements' "
            "memory limit can be raised)");
}

TEST_F(MemoryLimit, EveryMeasurementSizedFromItsSettingsIsBounded) {
  EXPECT_EQ(memoryLimit(), std::uint64_t{1} << 30);
  TagStream s(kPs);
  const std::vector<Channel> many(200, 1);
  // Arrays the default limit refuses: count traces of many channels (the ring, the copy of
  // it getData() returns and the one array of all channels front ends make).
  EXPECT_NE(thrown([&] { CountTrace m(s, many, 1e-3, 1 << 24); }).find("Count trace needs 80.7 GB"),
            std::string::npos);
  // A lower limit reaches the others: what each holds and what its getData() returns.
  setMemoryLimit(std::uint64_t{1} << 20);
  EXPECT_EQ(thrown([&] { Correlation m(s, 1, 2, 1e6 * kPs, 1 * kPs); }),
            "Correlation needs 64 MB of memory, more than the limit of 1 MiB (the measurements' "
            "memory limit can be raised)");
  const struct {
    std::function<void()> make;
    const char* needs;
  } cases[] = {
      // Counts; edges and counts.
      {[&] { StartStop m(s, 1, 2, kPs, 1 << 20); }, "Start-stop histogram needs 25.2 MB"},
      {[&] { Histogram2D m(s, 0, 1, 2, kPs, 4096, kPs, 4096); }, "2-D histogram needs 269 MB"},
      {[&] { TimeDifferences m(s, 1, 2, 3, kPs, 1 << 10, 1 << 10); },
       "Time differences needs 16.8 MB"},
      {[&] { MarkerCounts m(s, {1}, MarkerCounts::between(3, 4), 1 << 20); },
       "Counts between markers needs 58.7 MB"},
      {[&] { FrequencyStability m(s, 0, 1e-6, 1 << 20); }, "Frequency stability needs 33.6 MB"},
      {[&] { LogStartStop m(s, 1, 2, kPs, 1e6 * kPs, 65536); },
       "Logarithmic start-stop histogram needs 2.62 MB"},
      {[&] { LogCorrelation m(s, 1, 2, kPs, 1e6 * kPs, 65536); },
       "Logarithmic correlation needs 5.77 MB"},
      {[&] {
         MultiTau::Options o;
         o.fineBins = 1 << 20;
         MultiTau m(s, 1, 2, 1e-3, o);
       },
       "Multi-tau correlation needs 268 MB"},
  };
  for (const auto& c : cases) {
    const std::string message = thrown(c.make);
    EXPECT_EQ(message.rfind(c.needs, 0), 0u) << message;
    EXPECT_NE(message.find("more than the limit of 1 MiB"), std::string::npos) << message;
  }
  EXPECT_EQ(thrown([&] { setMemoryLimit(1000); }),
            "Memory limit must be at least 1 MiB: 1000 bytes given");
  // Within the limit all is well.
  Correlation small(s, 1, 2, 100 * kPs, 1 * kPs);
  EXPECT_EQ(small.getData().counts.size(), 200u);
}

// A histogram that reaches beyond the time a tick count can hold names its bounds and the limit.
TEST(Binning, ARangeBeyondTheUnitsReachNamesItsBoundsAndTheLimit) {
  EXPECT_EQ(thrown([] { Binning b(-1e10, 1.0, 16, kPs); }),
            "Histogram range out of range: -1e+10 s to -1e+10 s; at most 4e+06 s either side of "
            "0 (4e+18 time units of 1e-12 s)");
  EXPECT_EQ(thrown([] { Binning b(std::nan(""), 1e-9, 16, kPs); }),
            "Histogram range out of range: starts at nan s, no time");
  Binning fits(-1e6, 1.0, 16, kPs);
  EXPECT_EQ(fits.edges().size(), 17u);
}

}  // namespace
