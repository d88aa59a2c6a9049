// The automatic threshold search's decisions on scripted count curves: where it sets the
// threshold, what each channel reports, what it does on abort and time-out. The thresholds and
// the counts are scripted here; the counter lease is tested against the fake device.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../support/logcapture.h"
#include "modules/virtual/thresholdsearch.h"

using namespace tdc::threshold;
using namespace tdc_test;

namespace {

constexpr double kMax = 2.5;  // a 0 to 2.5 V DAC
constexpr double kCoarse = kMax / 64;
constexpr double kFine = kMax / 256;
constexpr double kOld = 0.1;

// Thresholds of a few channels: ranges, current volts and every write.
class ScriptedThresholds : public Thresholds {
 public:
  struct Channel {
    Range range{16, 0.0, kMax};
    double volts = kOld;
    std::error_code readError;
  };
  std::map<std::uint16_t, Channel> channels;
  std::vector<std::pair<std::uint16_t, double>> writes;
  std::function<std::error_code(std::uint16_t, double)> failWrite;

  std::pair<std::error_code, double> getVoltage(std::uint16_t ch) override {
    const Channel& c = channels.at(ch);
    return {c.readError, c.volts};
  }
  Range getRange(std::uint16_t ch) override { return channels.at(ch).range; }
  std::error_code setVoltage(std::uint16_t ch, double volts) override {
    writes.emplace_back(ch, volts);
    if (failWrite) {
      if (auto ec = failWrite(ch, volts)) return ec;
    }
    channels.at(ch).volts = volts;
    return {};
  }
};

// Counts as a function of channel, threshold and integration time.
class ScriptedCounts : public CountSource {
 public:
  using Curve = std::function<std::uint32_t(std::uint16_t channel, double volts, double seconds)>;
  ScriptedCounts(ScriptedThresholds& thresholds, Curve curve)
      : thresholds(thresholds), curve(std::move(curve)) {}

  unsigned int channelCount() const override { return 8; }
  void begin(double integration) override {
    ++begun;
    integrations.push_back(integration);
  }
  void setIntegrationTime(double integration) override { integrations.push_back(integration); }
  std::vector<std::uint32_t> measure(const std::vector<std::uint16_t>& chs) override {
    ++measurements;
    if (interrupt) interrupt(measurements);
    std::vector<std::uint32_t> out;
    for (auto ch : chs)
      out.push_back(curve(ch, thresholds.channels.at(ch).volts, integrations.back()));
    return out;
  }
  void end() noexcept override { ++ended; }

  ScriptedThresholds& thresholds;
  Curve curve;
  std::function<void(int measurement)> interrupt;  // may throw what the counter would
  std::vector<double> integrations;
  int measurements = 0;
  int begun = 0;
  int ended = 0;
};

struct Result {
  std::uint16_t channel;
  std::error_code code;
  double volts;
  bool counterGivenBack;  // when the result was delivered
};

// Runs a search and collects the results by request position.
struct Harness {
  ScriptedThresholds thresholds;
  ScriptedCounts counts;
  std::map<std::size_t, Result> results;
  std::vector<ScanPoint> points;

  explicit Harness(ScriptedCounts::Curve curve, std::vector<std::uint16_t> dacChannels = {1})
      : counts(thresholds, std::move(curve)) {
    for (auto ch : dacChannels) thresholds.channels[ch] = {};
  }
  void run(const std::vector<std::uint16_t>& request) {
    Search search(
        thresholds, counts,
        [this](std::size_t position, std::uint16_t ch, std::error_code code, double volts) {
          EXPECT_FALSE(results.count(position)) << "position " << position << " delivered twice";
          results[position] = {ch, code, volts, counts.ended > 0};
        },
        [this](const ScanPoint& p) { points.push_back(p); });
    search.run(request);
  }
  std::size_t pointsOf(ScanPoint::Phase phase) const {
    std::size_t n = 0;
    for (const auto& p : points) n += p.phase == phase;
    return n;
  }
};

// A detector channel: noise falling off up to 0.3 V, a flat 10000 counts per 100 ms up to
// 1.7 V, nothing above.
std::uint32_t plateauCurve(std::uint16_t, double v, double seconds) {
  double perSecond = 0;
  if (v < 0.3) {
    perSecond = 1e6 + (0.3 - v) * 1e7;
  } else if (v < 1.7) {
    perSecond = 1e5;
  }
  return static_cast<std::uint32_t>(perSecond * seconds);
}

TEST(ThresholdSearch, SettlesInTheMiddleOfThePlateau) {
  Harness h(plateauCurve);
  h.run({1});
  ASSERT_EQ(h.results.size(), 1u);
  const Result r = h.results.at(0);
  EXPECT_EQ(r.channel, 1);
  EXPECT_FALSE(r.code) << r.code.message();
  // Upwards from the first coarse step (which saw noise): the first four fine steps on the
  // plateau end at 1 coarse + 30 fine steps. Downwards from the last coarse step with events
  // (43 x 39 mV = 1.68 V): already flat, so 3 fine steps lower.
  const double up = kCoarse + 30 * kFine;
  const double down = 43 * kCoarse - 3 * kFine;
  EXPECT_DOUBLE_EQ(r.volts, (up + down) / 2);
  EXPECT_DOUBLE_EQ(h.thresholds.channels.at(1).volts, r.volts);
  EXPECT_TRUE(r.counterGivenBack);
  EXPECT_GT(r.volts, 0.3 + 2 * kFine);
  EXPECT_LT(r.volts, 1.7 - 2 * kFine);

  // 64 short integrations, then long ones; the counter is borrowed once and given back.
  EXPECT_EQ(h.pointsOf(ScanPoint::COARSE), 64u);
  EXPECT_EQ(h.pointsOf(ScanPoint::UP), 31u);
  EXPECT_EQ(h.pointsOf(ScanPoint::DOWN), 4u);
  EXPECT_EQ(h.pointsOf(ScanPoint::CHECK), 0u);
  EXPECT_EQ(h.counts.integrations, (std::vector<double>{0.01, 0.1}));
  EXPECT_EQ(h.counts.begun, 1);
  EXPECT_EQ(h.counts.ended, 1);
  // The points that ended the walks are the plateau's ends.
  std::vector<std::pair<ScanPoint::Edge, double>> edges;
  for (const auto& p : h.points) {
    if (p.edge != ScanPoint::NONE) edges.emplace_back(p.edge, p.volts);
  }
  EXPECT_EQ(edges, (std::vector<std::pair<ScanPoint::Edge, double>>{{ScanPoint::LOW, up},
                                                                    {ScanPoint::HIGH, down}}));
  // Progress only grows, per channel.
  double last = 0;
  for (const auto& p : h.points) {
    EXPECT_GE(p.progress, last);
    last = p.progress;
  }
}

// One flat curve, one silent channel and one that never settles, searched together.
TEST(ThresholdSearch, ReportsEachChannelOnItsOwn) {
  Harness h(
      [](std::uint16_t ch, double v, double s) -> std::uint32_t {
        switch (ch) {
          case 1:  // events everywhere
            return static_cast<std::uint32_t>(50000 * s);
          case 2:  // no events at all
            return 0;
          default:  // events that never agree within 1.5 % (every other step 10 % more)
            return static_cast<std::uint32_t>((std::lround(v / kFine) % 2 ? 1.1e5 : 1e5) * s);
        }
      },
      {1, 2, 3});
  LogCapture log;
  h.run({1, 2, 3});
  ASSERT_EQ(h.results.size(), 3u);

  // Flat from the first to the last coarse step: 3 fine steps in from both.
  EXPECT_FALSE(h.results.at(0).code);
  EXPECT_DOUBLE_EQ(h.results.at(0).volts, (kCoarse + 3 * kFine + kMax - 3 * kFine) / 2);

  // Both failures are io_error (errno 5) in the generic sense, with messages that say why.
  EXPECT_EQ(h.results.at(1).code, std::errc::io_error);
  EXPECT_EQ(h.results.at(1).code.default_error_condition().value(), EIO);
  EXPECT_EQ(h.results.at(1).code.message(),
            "no plateau found: no events at any threshold (the input may carry no signal)");
  EXPECT_TRUE(std::isnan(h.results.at(1).volts));
  EXPECT_EQ(h.thresholds.channels.at(2).volts, kOld);

  EXPECT_EQ(h.results.at(2).code, std::errc::io_error);
  EXPECT_EQ(h.results.at(2).code.default_error_condition().value(), EIO);
  EXPECT_EQ(h.results.at(2).code.message().rfind("no plateau found: the count rate did not "
                                                 "settle",
                                                 0),
            0u)
      << h.results.at(2).code.message();
  EXPECT_NE(h.results.at(2).code.message().find("may carry no signal"), std::string::npos);
  EXPECT_EQ(h.results.at(2).volts, 0.0);
  EXPECT_EQ(h.thresholds.channels.at(3).volts, kOld);

  const auto errors = log.errors();
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "Auto threshold failed: no signal has been detected on channel 2 for any "
                      "available threshold voltage with integration period of 0.01s"),
            errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      fmt::format("Channel 3: auto threshold failed: reached voltage limit ({} V)",
                                  kMax)),
            errors.end());
}

TEST(ThresholdSearch, ChannelsThatCannotBeSearchedGetTheirOwnResult) {
  Harness h([](std::uint16_t, double, double s) { return static_cast<std::uint32_t>(5e4 * s); },
            {1, 2, 4, 12});
  h.thresholds.channels.at(2).range = {0, 0.25, 0.25};  // a fixed threshold
  h.thresholds.channels.at(4).readError = std::make_error_code(std::errc::io_error);
  LogCapture log;
  h.run({2, 1, 9, 1, 4, 12});

  struct Expected {
    std::size_t position;
    std::uint16_t channel;
    std::errc code;
  };
  const Expected expected[] = {
      {0, 2, std::errc::operation_not_permitted},  // fixed
      {2, 9, std::errc::invalid_argument},         // no such channel
      {3, 1, std::errc::invalid_argument},         // listed twice
      {4, 4, std::errc::io_error},                 // its DAC can't be read
      {5, 12, std::errc::invalid_argument},        // beyond the counter
  };
  ASSERT_EQ(h.results.size(), 6u);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.position);
    EXPECT_EQ(h.results.at(e.position).channel, e.channel);
    EXPECT_EQ(h.results.at(e.position).code, e.code);
    EXPECT_TRUE(std::isnan(h.results.at(e.position).volts));
  }
  EXPECT_FALSE(h.results.at(1).code);  // the first request of channel 1 is searched
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"Skipping fixed voltage channel 2"});
  // Only channel 1 was written.
  for (const auto& [ch, v] : h.thresholds.writes) EXPECT_EQ(ch, 1);
}

TEST(ThresholdSearch, NothingToSearchLeavesTheCounterAlone) {
  Harness h([](std::uint16_t, double, double) { return 1u; }, {2});
  h.thresholds.channels.at(2).range = {0, 0.25, 0.25};
  h.run({2});
  EXPECT_EQ(h.results.at(0).code, std::errc::operation_not_permitted);
  EXPECT_EQ(h.counts.begun, 0);
  EXPECT_EQ(h.counts.measurements, 0);
}

// The counter source ends the search at its 10th (coarse) or 80th (fine) integration.
TEST(ThresholdSearch, AbortAndTimeOutGiveTheOldThresholdsBack) {
  struct Case {
    const char* name;
    int at;
    bool abort;
    std::errc code;
  };
  const Case cases[] = {
      {"abort in the coarse sweep", 10, true, std::errc::operation_canceled},
      {"abort in the fine walk", 80, true, std::errc::operation_canceled},
      {"counter time-out", 10, false, std::errc::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(plateauCurve, {1, 3});
    h.counts.interrupt = [&c](int n) {
      if (n < c.at) return;
      if (c.abort) throw abortedException();
      throw counterTimeoutException();
    };
    h.run({3, 1});
    ASSERT_EQ(h.results.size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) {
      EXPECT_EQ(h.results.at(p).code, c.code);
      EXPECT_EQ(h.results.at(p).volts, 0.0);
      EXPECT_TRUE(h.results.at(p).counterGivenBack);
    }
    EXPECT_EQ(h.thresholds.channels.at(1).volts, kOld);
    EXPECT_EQ(h.thresholds.channels.at(3).volts, kOld);
    EXPECT_EQ(h.counts.ended, 1);
  }
}

// Ends that disagree by more than 3 %: the lower one is searched again from its end.
TEST(ThresholdSearch, DisagreeingEndsAreCheckedFromTheLowerOne) {
  // 12000 counts up to 0.9 V, 10000 above, nothing from 1.7 V.
  Harness h([](std::uint16_t ch, double v, double s) {
    if (v >= 0.3 && v < 0.9) return static_cast<std::uint32_t>(1.2e5 * s);
    return plateauCurve(ch, v, s);
  });
  h.run({1});
  const Result r = h.results.at(0);
  ASSERT_FALSE(r.code);
  EXPECT_GT(h.pointsOf(ScanPoint::CHECK), 0u);
  // The upper end (10000 counts) was walked down from again: still flat, 3 steps lower.
  const double up = kCoarse + 30 * kFine;
  const double down = 43 * kCoarse - 6 * kFine;
  EXPECT_DOUBLE_EQ(r.volts, (up + down) / 2);
}

// A threshold that the DAC refuses to take is not reported as found.
TEST(ThresholdSearch, AFailedFinalWriteIsNoSuccess) {
  Harness h(plateauCurve);
  const double expected = (kCoarse + 30 * kFine + 43 * kCoarse - 3 * kFine) / 2;
  h.thresholds.failWrite = [expected](std::uint16_t, double v) {
    return v == expected ? std::make_error_code(std::errc::io_error) : std::error_code{};
  };
  LogCapture log;
  h.run({1});
  EXPECT_EQ(h.results.at(0).code, std::errc::io_error);
  EXPECT_DOUBLE_EQ(h.results.at(0).volts, expected);
  EXPECT_FALSE(log.errors().empty());
}

// Counts taken at a threshold the DAC refused are not counts at that threshold: a channel whose
// threshold can't be set fails at once, whichever phase it is in; the others go on.
TEST(ThresholdSearch, AChannelWhoseThresholdCantBeSetFails) {
  const auto fine = [](double v) {
    const double steps = v / kCoarse;
    return std::fabs(steps - std::round(steps)) > 1e-6;
  };
  const struct {
    const char* what;
    std::function<bool(double)> fails;
  } cases[] = {
      {"every write", [](double) { return true; }},
      {"in the fine walks", fine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(plateauCurve, {1, 2});
    h.thresholds.failWrite = [&](std::uint16_t ch, double v) {
      return ch == 2 && v != kOld && c.fails(v) ? make_error_code(std::errc::io_error)
                                                : std::error_code{};
    };
    LogCapture log;
    h.run({1, 2});
    ASSERT_EQ(h.results.size(), 2u);
    EXPECT_FALSE(h.results.at(0).code) << h.results.at(0).code.message();
    EXPECT_EQ(h.results.at(1).code, std::errc::io_error);
    EXPECT_TRUE(std::isnan(h.results.at(1).volts));
    EXPECT_DOUBLE_EQ(h.thresholds.channels.at(2).volts, kOld) << "the old threshold is back";
    for (const auto& p : h.points) {
      if (p.channel == 2) {
        EXPECT_FALSE(c.fails(p.volts)) << "a point at a threshold never set";
      }
    }
  }
  // When no channel is left, nothing more is measured.
  Harness h(plateauCurve, {1});
  h.thresholds.failWrite = [](std::uint16_t, double v) {
    return v != kOld ? make_error_code(std::errc::io_error) : std::error_code{};
  };
  h.run({1});
  EXPECT_EQ(h.results.at(0).code, std::errc::io_error);
  EXPECT_EQ(h.counts.measurements, 0);
}

TEST(ThresholdSearch, AThrowingCallbackDoesNotStopTheOthers) {
  Harness h([](std::uint16_t, double, double s) { return static_cast<std::uint32_t>(5e4 * s); },
            {1, 2});
  std::vector<std::uint16_t> seen;
  Search search(
      h.thresholds, h.counts,
      [&](std::size_t, std::uint16_t ch, std::error_code, double) {
        seen.push_back(ch);
        throw std::runtime_error("user code failed");
      },
      [](const ScanPoint&) { throw std::runtime_error("observer failed"); });
  LogCapture log;
  search.run({1, 2});
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(h.counts.ended, 1);
}

}  // namespace
