// One TDC input channel: properties and their cache, edge arbitration between consumers, dead
// times, virtual delay, period and the calibration-table read-out.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <mutex>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "../support/tdctree.h"
#include "modules/tdcchannel.h"
#include "modules/virtual/tdcmodule.h"
#include "vizerologger.h"

using namespace tdc_test;
using Edge = TDCChannel::edgeTrigger_type;
using seconds = std::chrono::duration<double>;

namespace {

// 4000 ps / 2^12
const double kLSB = std::ldexp(4000e-12, -12);

class Channel : public FakeBackendTest {
 protected:
  // Loads one TDC node with the given channel count and virtual delay width, then clears the
  // device log, so a test sees only its own bus traffic and not the writes made while loading.
  void load(std::uint32_t channels = 4, int width = 10) {
    loadTree({tdcNode(channels, width)});
    dev->clearLog();
  }
  TDCModule& tdc() { return module<TDCModule>(kTdcHandle); }
  // Channel c is reached at module handle 2 + c; the first test checks that this is the same
  // object the TDC returns as its channel c.
  TDCChannel& ch(std::uint32_t c) { return module<TDCChannel>(2 + c); }
  // Returns every value written to channel c's EDGETRIGGER register, in order, which shows exactly
  // which edge changes reached the hardware.
  std::vector<std::uint32_t> edgeWrites(std::uint32_t c) {
    return dev->writesTo(channelReg(c, TDCChannel::EDGETRIGGER));
  }
};

// Here loadTree is called directly, so the log is kept and shows that loading writes 0 (no edge)
// exactly once to each channel's edge register.
TEST_F(Channel, StartsWithNoEdgeAndRegistersOnItsTDC) {
  loadTree({tdcNode(2)});
  EXPECT_EQ(edgeWrites(0), std::vector<std::uint32_t>{0});
  EXPECT_EQ(edgeWrites(1), std::vector<std::uint32_t>{0});
  EXPECT_EQ(&tdc().ch(1), &ch(1));
  EXPECT_EQ(ch(1).getIndex(), 1u);
  EXPECT_STREQ(ch(1).name(), "TDC Channel");
  EXPECT_EQ(ch(1).typeID(), 0xF09F94A7u);
}

// Each case names a different TDC handle for one channel node; every such channel must fail to
// load with a generic error, and the messages arrive in node order.
TEST_F(Channel, HandleOfTheTDCModuleIsChecked) {
  struct Case {
    std::uint32_t handle;
    std::string message;
  };
  const Case cases[] = {
      {0xFFFFFFFF, "Invalid handle: null"},
      {7, "Unsatisfied dependency"},
      {0, "std::bad_cast"},  // the master module
  };
  std::vector<std::string> messages;
  // The checks inside the callback run for every failing module, so a failure reported under any
  // other module name would also fail the test.
  backend->setModuleLoadFailureCB([&](unsigned int, std::optional<std::string> name,
                                      TDCBackend::ModuleFailureReason reason, std::string message) {
    EXPECT_EQ(name, std::optional<std::string>("TDC Channel"));
    EXPECT_EQ(reason, TDCBackend::GENERIC_ERROR);
    messages.push_back(std::move(message));
  });
  std::vector<hwlink_testing::TreeNode> nodes;
  for (std::uint32_t i = 0; i < std::size(cases); ++i)
    nodes.push_back(channelNode(i, 4, cases[i].handle));
  LogCapture log;
  loadTree(nodes);
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(messages[i], cases[i].message);
}

// A set caches the value it gets back. get(…, true) then answers with no transfer, while get(…,
// false) reads the register and refreshes the cache; so the later cached get returns 2 with the
// read count still at 1.
TEST_F(Channel, CachedGetAnswersWithoutBusTraffic) {
  load();
  EXPECT_EQ(ch(2).set(TDCChannel::EDGETRIGGER, 1), 1u);
  dev->clearLog();
  EXPECT_EQ(ch(2).get(TDCChannel::EDGETRIGGER, true), 1u);
  EXPECT_TRUE(dev->log().empty());
  dev->setWord(channelReg(2, TDCChannel::EDGETRIGGER), 2);
  EXPECT_EQ(ch(2).get(TDCChannel::EDGETRIGGER, false), 2u);
  EXPECT_EQ(dev->readCount(channelReg(2, TDCChannel::EDGETRIGGER)), 1u);
  EXPECT_EQ(ch(2).get(TDCChannel::EDGETRIGGER, true), 2u);  // the read refreshed the cache
  EXPECT_EQ(dev->readCount(channelReg(2, TDCChannel::EDGETRIGGER)), 1u);
}

TEST_F(Channel, SetKeepsTheValueReadBack) {
  load();
  const std::uint32_t reg = channelReg(1, TDCChannel::IL_DIVIDER);
  // The write hook keeps only the low 8 bits: writing 0x1234 leaves 0x34, so set must read back
  // what the register really holds.
  dev->onWrite(reg, [&](std::uint32_t a, std::uint32_t v) {
    dev->setWord(a, v & 0xFF);  // the divider is 8 bits wide
    return std::error_code{};
  });
  // set returns and caches the read-back value, not the requested one, which is why the log holds
  // one write followed by one read.
  EXPECT_EQ(ch(1).set(TDCChannel::IL_DIVIDER, 0x1234), 0x34u);
  EXPECT_EQ(ch(1).get(TDCChannel::IL_DIVIDER, true), 0x34u);
  EXPECT_EQ(dev->log(),
            (std::vector<hwlink_testing::Transfer>{hwlink_testing::Transfer::write(reg, {0x1234}),
                                                   hwlink_testing::Transfer::read(reg, {0x34})}));
}

// After a failed write, neither the old 3 nor the requested 5 may stay cached: the cached get has
// to read the register and returns 4, which only the device holds.
TEST_F(Channel, FailedSetForgetsTheCachedValue) {
  load();
  ch(1).set(TDCChannel::BB_DIVIDER, 3);
  const std::uint32_t reg = channelReg(1, TDCChannel::BB_DIVIDER);
  dev->failNext(reg, make_error_code(xfer_error::slverr));
  LogCapture log;
  EXPECT_THROW(ch(1).set(TDCChannel::BB_DIVIDER, 5), CommunicationException);
  dev->setWord(reg, 4);
  EXPECT_EQ(ch(1).get(TDCChannel::BB_DIVIDER, true), 4u);
}

// The register holds 6, which is no edge code; getEdge masks it with 3 (6 & 3 = 2, FALLING) and
// warns with the raw value in hex, logged from the channel's own source.
TEST_F(Channel, UnexpectedEdgeValueIsMaskedWithAWarning) {
  load();
  dev->setWord(channelReg(0, TDCChannel::EDGETRIGGER), 6);
  LogCapture log;
  EXPECT_EQ(ch(0).getEdge(false), TDCChannel::FALLING);
  ASSERT_EQ(log.warnings(),
            std::vector<std::string>{"Unexpected value in EDGETRIGGER property: 0x00000006"});
  EXPECT_EQ(log.at(spdlog::level::warn)[0].function, "TDCChannel::getEdge");
  EXPECT_EQ(log.at(spdlog::level::warn)[0].file, "modules/tdcchannel.cpp");
}

// Requests are counted per edge. Two RISING and one FALLING give BOTH (3). Releasing FALLING gives
// RISING (1). Releasing the first RISING changes nothing because one is left, so no write is made.
// The last release gives NONE, hence the writes 1, 3, 1, 0.
TEST_F(Channel, RisingAndFallingRequestsCombine) {
  load();
  auto r1 = ch(3).requestEdge(TDCChannel::RISING);
  auto r2 = ch(3).requestEdge(TDCChannel::RISING);
  auto f = ch(3).requestEdge(TDCChannel::FALLING);
  EXPECT_EQ(ch(3).getEdge(false), TDCChannel::BOTH);
  f.reset();
  EXPECT_EQ(ch(3).getEdge(false), TDCChannel::RISING);
  r1.reset();
  EXPECT_EQ(ch(3).getEdge(false), TDCChannel::RISING);
  r2.reset();
  EXPECT_EQ(ch(3).getEdge(false), TDCChannel::NONE);
  // Only changes reach the register.
  EXPECT_EQ(edgeWrites(3), (std::vector<std::uint32_t>{1, 3, 1, 0}));
}

// A request made with no edge takes the single edge already active. From NONE or BOTH it sets
// RISING. A value put straight on the device belongs to no request, so releasing always writes
// NONE (0).
TEST_F(Channel, AnyEdgeIsServedByTheActiveSingleEdge) {
  struct Case {
    Edge before;  // register when the request comes
    Edge during;  // register while the request lives
    std::vector<std::uint32_t> writes;
  };
  const Case cases[] = {
      {TDCChannel::NONE, TDCChannel::RISING, {1, 0}},
      {TDCChannel::RISING, TDCChannel::RISING, {0}},
      {TDCChannel::FALLING, TDCChannel::FALLING, {0}},
      {TDCChannel::BOTH, TDCChannel::RISING, {1, 0}},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(TDCChannel::edgeTrigger_str[c.before]);
    dev->setWord(channelReg(2, TDCChannel::EDGETRIGGER), c.before);
    dev->clearLog();
    // An any-edge request holds no specific edge, which is what hasEdge() reports as false.
    auto any = ch(2).requestEdge();
    EXPECT_FALSE(any->hasEdge());
    EXPECT_EQ(dev->word(channelReg(2, TDCChannel::EDGETRIGGER)), c.during);
    any.reset();  // nothing is requested any more
    EXPECT_EQ(edgeWrites(2), c.writes);
  }
}

// The any-edge request sets RISING (write 1). The FALLING request switches the channel to FALLING
// (write 2). Once FALLING is released, the any-edge request stays served by FALLING, so there is
// no third write.
TEST_F(Channel, AnyEdgeBesideAnEdgeRequestFollowsIt) {
  load();
  auto any = ch(1).requestEdge();
  auto falling = ch(1).requestEdge(TDCChannel::FALLING);
  EXPECT_EQ(ch(1).getEdge(false), TDCChannel::FALLING);
  falling.reset();  // the any-edge request is still served by FALLING
  EXPECT_EQ(ch(1).getEdge(false), TDCChannel::FALLING);
  EXPECT_EQ(edgeWrites(1), (std::vector<std::uint32_t>{1, 2}));
}

// On the SYNC channel the FALLING bit of a request is dropped with a warning: BOTH keeps RISING
// and FALLING keeps NONE. The checks read ch(0), so the test takes SYNC_CH to be channel 0.
TEST_F(Channel, FallingIsNeverRequestedOnSync) {
  struct Case {
    Edge requested;
    Edge kept;
    std::string warning;
    Edge edge;
  };
  const Case cases[] = {
      {TDCChannel::BOTH, TDCChannel::RISING,
       "Ignoring FALLING request on SYNC, request changed from BOTH to RISING", TDCChannel::RISING},
      {TDCChannel::FALLING, TDCChannel::NONE,
       "Ignoring FALLING request on SYNC, request changed from FALLING to NONE", TDCChannel::NONE},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    LogCapture log;
    auto request = ch(TDCModule::SYNC_CH).requestEdge(c.requested);
    EXPECT_EQ(request->edge(), c.kept);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{c.warning});
    EXPECT_EQ(ch(0).getEdge(false), c.edge);
    // Releasing the altered request must decrement only the edges it kept; no logged error shows
    // the counts stayed balanced.
    request.reset();
    EXPECT_EQ(ch(0).getEdge(false), TDCChannel::NONE);
    EXPECT_TRUE(log.errors().empty());  // the counts balance
  }
}

TEST_F(Channel, InvalidEdgeIsRefused) {
  load();
  // Edge 4 lies outside NONE..BOTH (0..3) and is refused before any transfer.
  EXPECT_EQ(messageOf([&] { ch(1).requestEdge(static_cast<Edge>(4)); }), "Invalid edge");
  EXPECT_TRUE(dev->log().empty());
}

TEST_F(Channel, FailedReleaseIsLoggedAndCaughtUpLater) {
  load();
  auto rising = ch(1).requestEdge(TDCChannel::RISING);
  // The next access to the edge register fails with SLVERR, so the release cannot complete.
  dev->failNext(channelReg(1, TDCChannel::EDGETRIGGER), make_error_code(xfer_error::slverr));
  LogCapture log;
  rising.reset();
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 2u);  // the read, then the release
  // rfind(prefix, 0) == 0 checks only that the message starts with this text, which must match the
  // code's wording exactly, spelling included.
  EXPECT_EQ(errors[1].rfind("Error while releasing edge, will be relased on next edge request or "
                            "release (Communication error: Read status not OK",
                            0),
            0u);
  // The pending release is applied by the next request: the register becomes FALLING instead of
  // BOTH, because the old RISING count is gone.
  EXPECT_EQ(ch(1).getEdge(false), TDCChannel::RISING);  // still as before
  auto falling = ch(1).requestEdge(TDCChannel::FALLING);
  EXPECT_EQ(ch(1).getEdge(false), TDCChannel::FALLING);
}

// Closing the backend destroys the channel. The request then reports a null channel, and dropping
// it makes no transfer.
TEST_F(Channel, RequestOutlivingItsChannelIsInert) {
  load();
  auto request = ch(1).requestEdge(TDCChannel::RISING);
  EXPECT_EQ(request->channel(), &ch(1));
  backend->close();
  EXPECT_EQ(request->channel(), nullptr);
  dev->clearLog();
  request.reset();
  EXPECT_TRUE(dev->log().empty());
}

// setDeadTime converts seconds to LSB by truncation, splits the count into a LO word (low 32 bits)
// and a HI word (the rest), and writes that pair for each edge in the mask. Counts up to 2^48 - 2
// are accepted. 2^48 - 1, negatives, NaN and infinity are refused with no write.
TEST_F(Channel, DeadTimeLimitsAndRegisterWords) {
  struct Case {
    const char* name;
    double lsbs;  // requested time in LSB
    Edge edge;
    bool accepted;
    std::uint32_t low, high;
  };
  constexpr double kMax = 281474976710654.0;  // 2^48 - 2
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"largest", kMax + 0.5, TDCChannel::RISING, true, 0xFFFFFFFE, 0xFFFF},
      {"reserved", kMax + 1.5, TDCChannel::RISING, false, 0, 0},
      {"falling", 5.5, TDCChannel::FALLING, true, 5, 0},
      {"both", 4294967296.0 + 7.5, TDCChannel::BOTH, true, 7, 1},
      {"zero", 0, TDCChannel::RISING, true, 0, 0},
      {"negative", -1, TDCChannel::RISING, false, 0, 0},
      {"slightly negative", -0.25, TDCChannel::RISING, false, 0, 0},
      {"nan", nan, TDCChannel::BOTH, false, 0, 0},
      {"infinite", inf, TDCChannel::BOTH, false, 0, 0},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev->clearLog();
    // Fractions are truncated: 5.5 LSB becomes 5, and kMax + 0.5 becomes kMax.
    const seconds t(c.lsbs * kLSB);
    if (!c.accepted) {
      EXPECT_EQ(messageOf([&] { ch(2).setDeadTime(t, c.edge); }),
                "Requested dead time exceed the maximum");
      EXPECT_TRUE(dev->writes().empty());
      continue;
    }
    const seconds set = ch(2).setDeadTime(t, c.edge);
    // raw rebuilds the expected count; for "both" it is 1 * 2^32 + 7 = 4294967303 LSB. The
    // returned time must equal raw * kLSB exactly.
    const double raw = std::uint64_t{c.high} << 32 | c.low;
    EXPECT_EQ(set.count(), raw * kLSB);
    std::vector<hwlink_testing::Transfer> expected;
    // Appends the LO write, then the HI write, for one edge.
    const auto pair = [&](TDCChannel::channel_property lo, TDCChannel::channel_property hi) {
      for (auto [p, v] : {std::pair{lo, c.low}, std::pair{hi, c.high}}) {
        expected.push_back(hwlink_testing::Transfer::write(channelReg(2, p), {v}));
      }
    };
    // The rising pair comes before the falling pair, so BOTH expects four writes in that order.
    if (c.edge & TDCChannel::RISING)
      pair(TDCChannel::DEADTIME_RISING_LO, TDCChannel::DEADTIME_RISING_HI);
    if (c.edge & TDCChannel::FALLING)
      pair(TDCChannel::DEADTIME_FALLING_LO, TDCChannel::DEADTIME_FALLING_HI);
    EXPECT_EQ(dev->writes(), expected);
  }
}

TEST_F(Channel, DeadTimeOfAWholeNumberOfLsbIsExact) {
  // Quotients that land a hair below the whole number in binary floating point (1 s / kLSB is
  // 1023999999999.9999) still give that number of LSB; a true fraction is still truncated.
  struct Case {
    double seconds;
    std::uint64_t lsbs;
  };
  const Case cases[] = {
      {1.0, 1024000000000}, {7e-6, 7168000},   {0.1, 102400000000},
      {2.5, 2560000000000}, {10.5 * kLSB, 10},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    dev->clearLog();
    ch(2).setDeadTime(seconds(c.seconds), TDCChannel::RISING);
    // 1024000000000 LSB splits into HI = 238 and LO = 1024000000000 - 238 * 2^32 = 1797783552.
    EXPECT_EQ(dev->writesTo(channelReg(2, TDCChannel::DEADTIME_RISING_LO)),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.lsbs)}));
    EXPECT_EQ(dev->writesTo(channelReg(2, TDCChannel::DEADTIME_RISING_HI)),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.lsbs >> 32)}));
  }
}

TEST_F(Channel, DeadTimeOfNoEdgeWritesNothing) {
  load();
  // With NONE the time is still converted and returned (10.5 LSB gives 10 LSB), but no register
  // pair is written.
  EXPECT_EQ(ch(1).setDeadTime(seconds(10.5 * kLSB), TDCChannel::NONE).count(), 10 * kLSB);
  EXPECT_TRUE(dev->writes().empty());
}

TEST_F(Channel, DeadTimeReadsHighThenLow) {
  load();
  dev->setWord(channelReg(1, TDCChannel::DEADTIME_FALLING_HI), 2);
  dev->setWord(channelReg(1, TDCChannel::DEADTIME_FALLING_LO), 3);
  // The value is HI * 2^32 + LO, here 2 * 4294967296 + 3 LSB, and HI is read before LO.
  EXPECT_EQ(ch(1).getDeadTime(TDCChannel::FALLING).count(), (2.0 * 4294967296.0 + 3) * kLSB);
  EXPECT_EQ(
      dev->reads(),
      (std::vector<hwlink_testing::Transfer>{
          hwlink_testing::Transfer::read(channelReg(1, TDCChannel::DEADTIME_FALLING_HI), {2}),
          hwlink_testing::Transfer::read(channelReg(1, TDCChannel::DEADTIME_FALLING_LO), {3})}));
  // Only a single edge has one dead time; BOTH and NONE are refused.
  for (Edge e : {TDCChannel::BOTH, TDCChannel::NONE}) {
    EXPECT_EQ(messageOf([&] { ch(1).getDeadTime(e); }),
              "Only RISING or FALLING dead time can be requested");
  }
  // After clearDeadTime the falling pair reads back as zero.
  ch(1).clearDeadTime(TDCChannel::FALLING);
  EXPECT_EQ(ch(1).getDeadTime(TDCChannel::FALLING).count(), 0.0);
}

// The period is not cached: each getPeriod reads both halves, so changing only LO moves the result
// from 0x1200000345 to 0x1200000346.
TEST_F(Channel, PeriodIsReadFromTheHardwareEveryTime) {
  load();
  dev->setWord(channelReg(0, TDCChannel::PERIOD_HI), 0x12);
  dev->setWord(channelReg(0, TDCChannel::PERIOD_LO), 0x345);
  EXPECT_EQ(ch(0).getPeriod(), 0x1200000345u);
  dev->setWord(channelReg(0, TDCChannel::PERIOD_LO), 0x346);
  EXPECT_EQ(ch(0).getPeriod(), 0x1200000346u);
}

TEST_F(Channel, VirtualDelayRange) {
  load(2, 10);
  // With width 10 the raw range is ±511, while getMaxVirtualDelay gives half of 1023 LSB, that is
  // 511.5 LSB.
  EXPECT_EQ(ch(1).getMaxVirtualDelayRaw(), 511);
  EXPECT_EQ(ch(1).getMinVirtualDelayRaw(), -511);
  EXPECT_DOUBLE_EQ(ch(1).getMaxVirtualDelay().count(), 1023 * kLSB * 0.5);
  // The delay is enabled first; while it is disabled, a set writes nothing and returns 0.
  tdc().setVirtualDelayEnable(true);
  struct Case {
    int raw;
    std::string error;
    std::uint32_t stored;
  };
  // The register stores raw + 511: 0 is stored as 511, -511 as 0 and 511 as 1022. Raw ±512 is
  // refused with no write.
  const Case cases[] = {
      {0, "", 511},
      {-511, "", 0},
      {511, "", 1022},
      {512, "Requested delay exceed the maximum", 0},
      {-512, "Requested delay exceed the minimum", 0},
  };
  const std::uint32_t reg = channelReg(1, TDCChannel::VIRTUAL_DELAY);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    dev->clearLog();
    if (!c.error.empty()) {
      EXPECT_EQ(messageOf([&] { ch(1).setVirtualDelayRaw(c.raw); }), c.error);
      EXPECT_TRUE(dev->writesTo(reg).empty());
      continue;
    }
    EXPECT_EQ(ch(1).setVirtualDelayRaw(c.raw), c.raw);
    EXPECT_EQ(dev->writesTo(reg), std::vector<std::uint32_t>{c.stored});
    EXPECT_EQ(ch(1).getVirtualDelayRaw(), c.raw);
  }
}

TEST_F(Channel, VirtualDelayInSeconds) {
  load(1, 10);
  tdc().setVirtualDelayEnable(true);
  // The setter truncates toward zero, so -100.7 LSB becomes -100 rather than the -101 that
  // nearestVirtualDelay gives.
  EXPECT_DOUBLE_EQ(ch(0).setVirtualDelay(seconds(-100.7 * kLSB)).count(), -100 * kLSB);
  EXPECT_DOUBLE_EQ(ch(0).getVirtualDelay().count(), -100 * kLSB);
  // Beyond any register, and NaN, are refused rather than converted.
  const double huge = 1e30 * kLSB;
  EXPECT_EQ(messageOf([&] { ch(0).setVirtualDelay(seconds(huge)); }),
            "Requested delay exceed the maximum");
  EXPECT_EQ(messageOf([&] { ch(0).setVirtualDelay(seconds(-huge)); }),
            "Requested delay exceed the minimum");
  EXPECT_EQ(
      messageOf([&] { ch(0).setVirtualDelay(seconds(std::numeric_limits<double>::quiet_NaN())); }),
      "Requested delay exceed the maximum");
}

// The front ends' rule: the nearest step within the raw limits, which is the range they name.
TEST_F(Channel, NearestVirtualDelay) {
  load(1, 10);
  // The range returned here is the raw limits, ±511 LSB, not the 511.5 LSB of getMaxVirtualDelay.
  const auto [low, high] = ch(0).getVirtualDelayRangeSet();
  EXPECT_DOUBLE_EQ(high.count(), 511 * kLSB);
  EXPECT_DOUBLE_EQ(low.count(), -511 * kLSB);
  struct Case {
    double lsb;  // asked, in LSB
    int step;
    bool rounded;
    std::string error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values round to the nearest step, and rounded is true unless the request already sat on a
  // step. 511.49 rounds into range, while 511.51 would round to 512 and is refused; NaN is
  // reported as above the maximum.
  const Case cases[] = {
      {-100.7, -101, true, ""},
      {100.3, 100, true, ""},
      {-256, -256, false, ""},
      {0, 0, false, ""},
      {511.49, 511, true, ""},
      {-511.49, -511, true, ""},
      {511.51, 0, false, "Requested delay exceed the maximum"},
      {-511.51, 0, false, "Requested delay exceed the minimum"},
      {nan, 0, false, "Requested delay exceed the maximum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lsb);
    if (!c.error.empty()) {
      EXPECT_EQ(messageOf([&] { (void)ch(0).nearestVirtualDelay(seconds(c.lsb * kLSB)); }),
                c.error);
      continue;
    }
    const auto step = ch(0).nearestVirtualDelay(seconds(c.lsb * kLSB));
    EXPECT_EQ(step.lsb, c.step);
    EXPECT_DOUBLE_EQ(step.delay.count(), c.step * kLSB);
    EXPECT_EQ(step.rounded, c.rounded);
  }
  // A whole number of LSB that is not one in binary floating point is not rounded.
  EXPECT_FALSE(ch(0).nearestVirtualDelay(seconds(0.25e-9)).rounded);
}

TEST_F(Channel, DisabledVirtualDelayIsIgnored) {
  load(3, 10);
  tdc().setVirtualDelayEnable(true);
  // Clearing channel 1's enable bit is enough for channel 2's set and get to act as if the delay
  // were disabled.
  dev->setWord(channelReg(1, TDCChannel::VIRTUAL_DELAY_ENABLE), 0);  // one channel disabled
  dev->setWord(channelReg(2, TDCChannel::VIRTUAL_DELAY), 600);
  dev->clearLog();
  EXPECT_EQ(ch(2).setVirtualDelayRaw(100), 0);
  EXPECT_TRUE(dev->writes().empty());
  EXPECT_EQ(ch(2).getVirtualDelayRaw(), 0);
  dev->setWord(channelReg(1, TDCChannel::VIRTUAL_DELAY_ENABLE), 1);
  // Once enabled again, the stored 600 decodes as 600 - 511 = 89.
  EXPECT_EQ(ch(2).getVirtualDelayRaw(), 600 - 511);
}

TEST_F(Channel, ChecksOfDeadTimeAndDelaySetNothing) {
  // What a front end checks before it sets anything: the setters' own limits, without a write,
  // and the delay's range also while the delay is disabled.
  load(2, 10);
  dev->clearLog();
  // deadTimeLsb truncates 10.5 to 10 and refuses a negative or an oversized time, with the same
  // message as setDeadTime.
  EXPECT_EQ(ch(1).deadTimeLsb(seconds(10.5 * kLSB)), 10u);
  EXPECT_EQ(messageOf([&] { ch(1).deadTimeLsb(seconds(-kLSB)); }),
            "Requested dead time exceed the maximum");
  EXPECT_EQ(messageOf([&] { ch(1).deadTimeLsb(seconds(1e30)); }),
            "Requested dead time exceed the maximum");
  // virtualDelayLsb truncates -100.7 to -100 and checks ±511 even though the delay was never
  // enabled here.
  EXPECT_EQ(ch(1).virtualDelayLsb(seconds(-100.7 * kLSB)), -100);
  EXPECT_EQ(ch(1).virtualDelayLsb(seconds(511 * kLSB)), 511);
  EXPECT_EQ(messageOf([&] { ch(1).virtualDelayLsb(seconds(1.0)); }),
            "Requested delay exceed the maximum");
  EXPECT_EQ(messageOf([&] { ch(1).virtualDelayLsb(seconds(-512 * kLSB)); }),
            "Requested delay exceed the minimum");
  EXPECT_TRUE(dev->writes().empty());
}

TEST_F(Channel, EnablingTheDelayAtZeroMovesNoChannel) {
  load(3, 10);
  // Registers never written read as the most negative delay once enabled.
  for (std::uint32_t c = 0; c < 3; ++c) dev->setWord(channelReg(c, TDCChannel::VIRTUAL_DELAY), 0);
  // A register at 0 would decode to -511, so after this call every channel reading 0 shows that
  // each register was left at the offset 511.
  tdc().enableVirtualDelayAtZero();
  EXPECT_TRUE(tdc().virtualDelayEnabled());
  for (unsigned short c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(ch(c).getVirtualDelayRaw(), 0);
  }
}

TEST_F(Channel, MissingVirtualDelayIsNotImplemented) {
  LogCapture log;
  // Width -1 loads a TDC without virtual delay; every setter throws before any write.
  load(2, -1);
  EXPECT_FALSE(tdc().virtualDelayPresent());
  EXPECT_EQ(messageOf([&] { ch(1).setVirtualDelayRaw(0); }), "Virtual delay not implemented");
  EXPECT_EQ(messageOf([&] { tdc().setVirtualDelayEnable(true); }), "Virtual delay not implemented");
  EXPECT_EQ(messageOf([&] { tdc().enableVirtualDelayAtZero(); }), "Virtual delay not implemented");
  EXPECT_TRUE(dev->writes().empty());
  dev->setWord(channelReg(1, TDCChannel::VIRTUAL_DELAY_ENABLE), 1);
  dev->setWord(channelReg(0, TDCChannel::VIRTUAL_DELAY_ENABLE), 1);
  // A getter still answers 0 here, even with enable bits set on the device.
  EXPECT_EQ(ch(1).getVirtualDelayRaw(), 0);
}

// --- calibration table

constexpr std::uint32_t kCtControl = TDCChannel::CT_CONTROL;
constexpr std::uint32_t kCtAbort = TDCChannel::CT_ABORT;
constexpr std::uint32_t kCtStatus = TDCChannel::CT_STATUS;
constexpr std::uint32_t kCtData = TDCChannel::CT_DATA;

// The CT state machine of one channel. Writing 489 to CT_CONTROL starts it: the status goes to
// `acquiring`, the data port answers SLVERR `notReady` times, then yields the table (words of
// `errors` are answered with that error instead) and the status returns to idle after the last
// word. Writing CT_ABORT returns it to idle at once.
class FakeCT {
 public:
  // Hooks on the channel's CT registers share the fake's state under mutex_, since the test thread
  // and the read-out behind getCT's future both reach it.
  FakeCT(hwlink_testing::FakeDevice& dev, std::uint32_t base) : dev_(dev), base_(base) {
    dev.onRead(base + kCtStatus, [this](std::uint32_t) -> hwlink_testing::ReadAnswer {
      std::lock_guard<std::mutex> lock(mutex_);
      return status_;
    });
    dev.onWrite(base + kCtControl, [this](std::uint32_t, std::uint32_t v) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only this value starts an acquisition. started is fulfilled once, because a second
      // set_value on a promise throws.
      if (v == 489) {
        status_ = acquiring;
        if (!started_) started.set_value();
        started_ = true;
      }
      return std::error_code{};
    });
    dev.onWrite(base + kCtAbort, [this](std::uint32_t, std::uint32_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Status 1 is idle; an abort returns to it whatever the write's value.
      status_ = 1;
      return std::error_code{};
    });
    dev.onRead(base + kCtData, [this](std::uint32_t) -> hwlink_testing::ReadAnswer {
      std::lock_guard<std::mutex> lock(mutex_);
      // Data is served only at status 3, so setting acquiring to anything else keeps the machine
      // busy without ever yielding a word.
      if (status_ != 3) return xfer_error::slverr;
      if (notReady > 0) {
        --notReady;
        return xfer_error::slverr;
      }
      // An empty code in errors uses up a slot and falls through to serve the next word.
      if (!errors.empty()) {
        auto e = errors.front();
        errors.pop_front();
        if (e) return e;
      }
      if (table.empty()) return xfer_error::slverr;
      const std::uint32_t word = table.front();
      table.pop_front();
      // Status goes idle right after the last word, which is how the channel learns the table is
      // complete.
      if (table.empty()) status_ = 1;
      return word;
    });
  }
  // The hooks are removed so that the device never calls into a destroyed fake; CTDataErrors
  // builds a new fake for each case.
  ~FakeCT() {
    for (std::uint32_t reg : {kCtStatus, kCtData}) dev_.onRead(base_ + reg, {});
    for (std::uint32_t reg : {kCtControl, kCtAbort}) dev_.onWrite(base_ + reg, {});
  }

  // The status reported after a start; 3 lets data flow, while 2 (used below) stays busy with no
  // data.
  std::uint32_t acquiring = 3;
  // Number of SLVERR answers the data port gives before its first word.
  int notReady = 0;
  std::deque<std::uint32_t> table;
  std::deque<std::error_code> errors;  // answers of the data port, an empty code: a word
  std::promise<void> started;

 private:
  hwlink_testing::FakeDevice& dev_;
  std::uint32_t base_;
  std::mutex mutex_;
  std::uint32_t status_ = 1;
  bool started_ = false;
};

// Builds n distinct words: 1000, 1003, 1006, and so on.
std::vector<std::uint32_t> ramp(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = 1000 + 3 * i;
  return v;
}

// Two not-ready answers before the data are tolerated with no warning. A zero timeout does not end
// the read-out by itself: in CTAbortEndsTheReadOut it lasts until abortCT.
TEST_F(Channel, CTIsReadUntilTheMachineIsIdle) {
  load();
  FakeCT ct(*dev, channelBase(2));
  const auto table = ramp(16);  // 2^4 words
  ct.table.assign(table.begin(), table.end());
  ct.notReady = 2;
  ch(2).setCTPollInterval(std::chrono::milliseconds(1));
  LogCapture log;
  auto future = ch(2).getCT(std::chrono::seconds(0));
  EXPECT_EQ(future.get(), table);
  // One start write and no abort on success.
  EXPECT_EQ(dev->writesTo(channelBase(2) + kCtControl), std::vector<std::uint32_t>{489});
  EXPECT_TRUE(dev->writesTo(channelBase(2) + kCtAbort).empty());
  EXPECT_TRUE(log.warnings().empty());
}

TEST_F(Channel, CTOfUnexpectedLengthIsReturnedWithAWarning) {
  load();
  FakeCT ct(*dev, channelBase(1));
  ct.table = {1, 2, 3};
  ch(1).setCTPollInterval(std::chrono::milliseconds(1));
  LogCapture log;
  // A 3-word table is still returned, with a warning giving its length and the expected 16.
  EXPECT_EQ(ch(1).getCT(std::chrono::seconds(5)).get(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"Unexpected CT length (was 3, expected 16)"});
}

TEST_F(Channel, CTRefusedWhenTheMachineIsBusy) {
  load();
  // Status 5 is not idle, so getCT throws at once, before writing anything.
  dev->setWord(channelBase(1) + kCtStatus, 5);
  EXPECT_EQ(messageOf([&] { ch(1).getCT(std::chrono::seconds(1)); }),
            "Another CT acquisition is in progress. CT FSM status != IDLE");
  EXPECT_TRUE(dev->writes().empty());
}

// Returns what() of the exception stored in the future, or a marker if the future holds a table.
std::string futureError(std::future<std::vector<std::uint32_t>>& f) {
  try {
    f.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST_F(Channel, CTTimesOutAndAborts) {
  load();
  FakeCT ct(*dev, channelBase(1));
  // The machine stays busy but never serves data, so only the 1 s timeout, polled every 10 ms, can
  // end the read-out.
  ct.acquiring = 2;  // never any data
  ch(1).setCTPollInterval(std::chrono::milliseconds(10));
  auto future = ch(1).getCT(std::chrono::seconds(1));
  EXPECT_EQ(futureError(future),
            "Timeout waiting for calibration data. Is the channel receiving data?");
  // After the timeout the channel writes 0 to CT_ABORT once.
  EXPECT_EQ(dev->writesTo(channelBase(1) + kCtAbort), std::vector<std::uint32_t>{0});
}

TEST_F(Channel, CTAbortEndsTheReadOut) {
  load();
  FakeCT ct(*dev, channelBase(3));
  ct.acquiring = 2;
  ch(3).setCTPollInterval(std::chrono::milliseconds(1));
  // Waiting for the start write makes sure abortCT comes after the acquisition has begun, not
  // before it.
  auto started = ct.started.get_future();
  auto future = ch(3).getCT(std::chrono::seconds(0));
  started.wait();
  ch(3).abortCT();
  EXPECT_EQ(futureError(future), "Operation aborted");
}

TEST_F(Channel, CTDataErrors) {
  struct Case {
    const char* name;
    std::deque<std::error_code> errors;
    std::string message;
  };
  const auto dec = make_error_code(xfer_error::decerr);
  // An error on the first word fails at once. After one good word, eleven errors in a row fail,
  // and the message counts 10 of them; both cases then abort.
  const Case cases[] = {
      {"first word", {dec}, "Received error while reading CT"},
      {"eleven in a row",
       {{}, dec, dec, dec, dec, dec, dec, dec, dec, dec, dec, dec},
       "Received 10 errors while reading data"},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev->clearLog();
    // A fresh fake per case; the previous one's destructor has already removed its hooks.
    FakeCT ct(*dev, channelBase(1));
    ct.table = {1, 2, 3, 4};
    ct.errors = c.errors;
    ch(1).setCTPollInterval(std::chrono::milliseconds(1));
    LogCapture log;
    auto future = ch(1).getCT(std::chrono::seconds(0));
    EXPECT_EQ(futureError(future), c.message);
    EXPECT_EQ(dev->writesTo(channelBase(1) + kCtAbort), std::vector<std::uint32_t>{0});
  }
}

TEST_F(Channel, TenErrorsInARowAreTolerated) {
  load();
  FakeCT ct(*dev, channelBase(1));
  ct.table = {1, 2, 3, 4};
  const auto dec = make_error_code(xfer_error::decerr);
  // One good word, then exactly ten errors, after which words 2, 3 and 4 come through and the
  // table is complete.
  ct.errors = {{}, dec, dec, dec, dec, dec, dec, dec, dec, dec, dec};
  ch(1).setCTPollInterval(std::chrono::milliseconds(1));
  LogCapture log;
  EXPECT_EQ(ch(1).getCT(std::chrono::seconds(0)).get(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST_F(Channel, DestroyingTheChannelEndsItsReadOut) {
  load();
  FakeCT ct(*dev, channelBase(1));
  ct.acquiring = 2;
  ch(1).setCTPollInterval(std::chrono::milliseconds(1));
  auto future = ch(1).getCT(std::chrono::seconds(0));
  // Closing the backend destroys the channel mid read-out, and the future fails with "Operation
  // aborted" instead of waiting forever.
  backend->close();
  EXPECT_EQ(futureError(future), "Operation aborted");
}

}  // namespace
