// The virtual instrument's histogrammer and synchronizer models, on a manual clock: window
// packing, windows in simulated time, the end marker, the hold of the synchronizer, and which
// inputs count.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <random>

#include "fakedevice.h"
#include "models/histencoding.h"
#include "models/histogrammer.h"
#include "modules/histdecoder.h"
#include "provider.h"

namespace {

using Values = std::vector<std::uint32_t>;
using HM = tdcsim::HistogrammerModel;
using tdcsim::kPsPerSecond;

Values decode(const Values& words) {
  Values out;
  tdc::histogram::decodeWords(words, out, 1u << 20);
  return out;
}

TEST(SimHistEncoding, DensestFormForEachRun) {
  struct Case {
    Values values;
    Values words;
  };
  const Case cases[] = {
      {Values(7, 0), {0xC0000000}},
      {{1, 0x7FFF}, {0x3FFF8001}},
      {{5}, {0xE0000005}},
      {{15, 15, 15, 15, 15, 15, 15}, {0xCFFFFFFF}},
      // 16 needs 5 bits: five values in one word, the last two in the 15-bit form.
      {{16, 0, 0, 0, 0, 1, 2}, {0xA0000010, 0x00010001}},
      {{0x3FF, 0, 0}, {0x400003FF}},
      {{0x7F, 0, 0, 0}, {0x8000007F}},
      {{0x1FFFFFFF}, {0xFFFFFFFF}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tdcsim::packHistogramValues(c.values), c.words);
    EXPECT_EQ(decode(c.words), c.values);
  }
}

TEST(SimHistEncoding, RoundTripsThroughTheHostDecoder) {
  std::mt19937 rng(7);
  for (unsigned bits : {1u, 4u, 5u, 7u, 10u, 15u, 29u}) {
    std::uniform_int_distribution<std::uint32_t> value(0, (1u << bits) - 1);
    Values values(1027);
    for (auto& v : values) v = value(rng);
    EXPECT_EQ(decode(tdcsim::packHistogramValues(values)), values) << bits;
  }
}

// hist0 of the current instrument, on a manual clock.
class SimHistogrammer : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kBase = 0x23000;
  static constexpr std::uint32_t kSync = 0x22000;
  static constexpr std::uint8_t kStream = 2;
  static constexpr std::uint32_t kUsed = 1280;

  // Every reference pulse on channel 1 (1 MHz) is followed by two on channel 2, 5 and 15 ns
  // later.
  virtual void describe(tdcsim::Description& d) {
    d.time_scale = 0;
    d.signals.channels.at(1).rate_hz = 1e6;
    d.signals.pairs = {{1, 2, 5000, 50, 1.0}, {1, 2, 15000, 50, 1.0}};
  }

  void SetUp() override {
    auto d = tdcsim::preset("current");
    describe(d);
    sim = tdcsim::install(d);
    link = std::make_unique<hwlink>(nullptr, nullptr);
    ASSERT_FALSE(link->open(sim.device(), {}, 0, 1));
    link->setStreamCallback(kStream,
                            [this](std::uint8_t, std::unique_ptr<hwlink_ext::word_vector> w) {
                              std::lock_guard lock(mutex);
                              windows.push_back(decode(*w));
                            });
    link->setRangeCallback(kBase + HM::kRunning, kBase + HM::kRunning,
                           [this](unsigned, std::unique_ptr<hwlink_ext::word_vector> w,
                                  xfer_common::BurstType, std::error_code, unsigned) {
                             std::lock_guard lock(mutex);
                             pushes.push_back(w->at(0));
                           },
                           {});
    // Reference channel 1 and measure channel 2 on their rising edges, which the channels pass.
    poke(0x12000 + 0x100, 1);
    poke(0x13000 + 0x100, 1);
    poke(kBase + HM::kRefChannel, 0x80000001);
    poke(kBase + HM::kMeasChannel, 0x80000002);
    // [0, 5120) LSB in bins of 4 LSB; windows of 1 ms (250000 gate units of 4 ns).
    poke(kBase + HM::kLength, 5120);
    poke(kBase + HM::kBinWidthLog2, 2);
    poke(kBase + HM::kUsedBins, kUsed - 1);
    poke(kBase + HM::kWindowDuration, 250000);
  }
  void TearDown() override { link.reset(); }

  void poke(std::uint32_t address, std::uint32_t value) { sim.instrument().poke(address, value); }
  void advance(double s) {
    sim.instrument().advance(static_cast<tdcsim::SimTime>(s * kPsPerSecond));
    ASSERT_TRUE(hwlink_testing::waitDelivered(*link));
  }
  std::vector<Values> received() {
    EXPECT_TRUE(hwlink_testing::waitDelivered(*link));
    std::lock_guard lock(mutex);
    return windows;
  }
  static std::uint64_t integral(const Values& w) {
    return std::accumulate(w.begin() + 3, w.end(), std::uint64_t{0});
  }

  tdcsim::Installation sim;
  std::unique_ptr<hwlink> link;
  std::mutex mutex;
  std::vector<Values> windows;
  Values pushes;
};

TEST_F(SimHistogrammer, WindowsCountUpAndTheEndMarkerFollowsTheLast) {
  poke(kBase + HM::kWindowCount, 3);
  poke(kBase + HM::kControl, 1);
  auto w = received();
  ASSERT_EQ(w.size(), 1u);  // the cleared memory
  EXPECT_EQ(w[0].size(), kUsed + 3);
  EXPECT_EQ(w[0][1], 0u);
  EXPECT_EQ(integral(w[0]), 0u);
  EXPECT_EQ(pushes, Values{1});
  EXPECT_EQ(sim.instrument().peek(kBase + HM::kRunning), 1u);

  advance(0.0005);
  EXPECT_EQ(received().size(), 1u);  // the window is not over yet
  advance(0.0025);
  w = received();
  ASSERT_EQ(w.size(), 5u);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(w[i].size(), kUsed + 3);
    EXPECT_EQ(w[i][1], i);
    EXPECT_EQ(w[i][2], 0u);  // no overflow
    // About 1000 events a window, all near 5000 ps = bin 320.
    EXPECT_NEAR(static_cast<double>(integral(w[i])), 1000, 150);
    const auto peak = std::max_element(w[i].begin() + 3, w[i].end()) - (w[i].begin() + 3);
    EXPECT_NEAR(static_cast<double>(peak), 320, 2);
  }
  EXPECT_EQ(w[4], Values{0});  // end marker
  EXPECT_EQ(sim.instrument().peek(kBase + HM::kRunning), 0u);
}

TEST_F(SimHistogrammer, StopEndsWithTheMarkerAndDropsThePartialWindow) {
  poke(kBase + HM::kControl, 1);
  advance(0.0015);
  poke(kBase + HM::kControl, 0);
  const auto w = received();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1][1], 1u);
  EXPECT_EQ(w[2], Values{0});
  advance(0.01);
  EXPECT_EQ(received().size(), 3u);  // nothing after the stop
}

TEST_F(SimHistogrammer, HeldBySynchronizerUntilApplied) {
  poke(kSync + 0x204, ~1u);  // hist0 holds bit 0
  poke(kSync + 0x200, 0x69420);
  poke(kBase + HM::kControl, 1);
  advance(0.005);
  EXPECT_EQ(received().size(), 1u);  // window 0 only: held
  EXPECT_FALSE(sim.instrument().withModel<HM>("hist0", [](HM& m) { return m.acquiringSince(); }));
  poke(kSync + 0x204, ~0u);
  EXPECT_EQ(received().size(), 1u);  // staged, not applied
  poke(kSync + 0x200, 0x69420);
  advance(0.001);
  const auto w = received();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1][1], 1u);
  EXPECT_EQ(sim.instrument().withModel<HM>("hist0", [](HM& m) { return *m.acquiringSince(); }),
            static_cast<tdcsim::SimTime>(0.005 * kPsPerSecond));
}

TEST_F(SimHistogrammer, OnlyEnabledEdgesInsideTheGateCount) {
  struct Case {
    const char* what;
    std::uint32_t measEdges;  // the measure channel's edge register
    std::uint32_t gateUnits;
    bool multiHit;
    double low, high;  // expected events in a 1 ms window
  };
  const Case cases[] = {
      {"all", 1, 0, false, 850, 1150},
      {"measure channel without its edge", 2, 0, false, 0, 0},
      {"gate of 0.1 ms", 1, 25000, false, 70, 130},
      {"multi-hit: both pulses after each reference", 1, 0, true, 1700, 2300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mutex);
      windows.clear();
    }
    poke(0x13000 + 0x100, c.measEdges);
    poke(kBase + HM::kGate, c.gateUnits);
    poke(kBase + HM::kMultiHit, c.multiHit);
    poke(kBase + HM::kWindowCount, 1);
    poke(kBase + HM::kControl, 1);
    advance(0.001);
    const auto w = received();
    ASSERT_EQ(w.size(), 3u);
    const auto n = static_cast<double>(integral(w[1]));
    EXPECT_GE(n, c.low);
    EXPECT_LE(n, c.high);
  }
}

// Bins of 4 bits: the peak saturates.
class SimHistogrammerNarrowBins : public SimHistogrammer {
  void describe(tdcsim::Description& d) override {
    SimHistogrammer::describe(d);
    for (auto& m : d.modules)
      if (m.name == "hist0") m.registers[HM::kBinValueLog2] = 4;
  }
};

TEST_F(SimHistogrammerNarrowBins, SaturatedBinsSetTheOverflowFlag) {
  poke(kBase + HM::kWindowCount, 1);
  poke(kBase + HM::kControl, 1);
  advance(0.001);
  const auto w = received();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1][2], 1u);
  EXPECT_EQ(*std::max_element(w[1].begin() + 3, w[1].end()), 15u);
}

}  // namespace

namespace {

// The measure channel's virtual delay moves the peak: 5 ns (1280 LSB, bin 320) plus 256 LSB.
TEST_F(SimHistogrammer, TheMeasureChannelsVirtualDelayMovesThePeak) {
  for (const int delayLsb : {0, 256}) {
    SCOPED_TRACE(delayLsb);
    {
      std::lock_guard lock(mutex);
      windows.clear();
    }
    // The register holds the delay offset by half its 10-bit range.
    poke(0x13000 + 0x320, static_cast<std::uint32_t>(511 + delayLsb));
    poke(0x13000 + 0x324, 1);
    poke(kBase + HM::kWindowCount, 1);
    poke(kBase + HM::kControl, 1);
    advance(0.001);
    const auto w = received();
    ASSERT_EQ(w.size(), 3u);
    // The centroid of the 5 ns peak (bins 200..600; the 15 ns one lies at 960).
    double sum = 0, weighted = 0;
    for (std::size_t i = 200; i < 600; ++i) {
      sum += w[1][3 + i];
      weighted += static_cast<double>(i) * w[1][3 + i];
    }
    ASSERT_GT(sum, 500);
    EXPECT_NEAR(weighted / sum, 320 + delayLsb / 4, 1.0);
  }
}

}  // namespace

namespace {

// A pulse generator started after the instrument opened is seen by the histogrammer: channel 5
// (wired to the generator, nothing else on it) counts only once the source runs.
TEST_F(SimHistogrammer, APulseGeneratorStartedLaterIsSeen) {
  poke(0x16000 + 0x100, 1);
  poke(kBase + HM::kMeasChannel, 0x80000005);
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running);
    if (running) {
      tdcsim::PeriodicSource s;
      s.period_ps = 10000;  // within 20 ns of every reference pulse
      s.high_ps = 2000;
      sim.instrument().signals().setPeriodicSource(5, s);
    }
    {
      std::lock_guard lock(mutex);
      windows.clear();
    }
    poke(kBase + HM::kWindowCount, 1);
    poke(kBase + HM::kControl, 1);
    advance(0.001);
    const auto w = received();
    ASSERT_EQ(w.size(), 3u);
    const auto n = integral(w[1]);
    if (running) {
      EXPECT_GT(n, 500u);  // about one per reference pulse: 1000
    } else {
      EXPECT_EQ(n, 0u);
    }
  }
}

}  // namespace
