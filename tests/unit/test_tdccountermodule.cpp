// Event counters: block layouts of both kinds, divider scaling, integration time, polling and
// pushed blocks handed to the user callback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "../support/tdctree.h"
#include "modules/tdcchannel.h"
#include "modules/tdccountermodule.h"
#include "modules/virtual/tdcmodule.h"
#include "vizerologger.h"

using namespace tdc_test;
using seconds = std::chrono::duration<double>;
using Words = std::vector<std::uint32_t>;

namespace {

// Base address of the counter node in the tree. The tests use offset 0x004 for the raw integration
// time, 0x008 for the identification word and 0x00C for the autopush switch.
constexpr std::uint32_t kCounter = 0x8000;
// The counter block is both read and pushed at base + 0x100. A belt-bus block is five words: the
// time, then two words per channel. An input-logic block is three words: the time, then one word
// per channel.
constexpr std::uint32_t kBlock = kCounter + 0x100;
constexpr std::size_t kCounterPosition = 4;  // master, TDC, two channels, counter
// Seconds per raw belt-bus time unit. For example, a raw integration time of 1000 reads back as
// 1000 * 1e-8 = 1e-5 s.
constexpr double kBeltbusUnit = 1e-8;        // 100 MHz
// Seconds per time unit of an input-logic block. For example, a block time of 250 gives 250 * 4e-9
// = 1e-6 s.
constexpr double kPeriod = 4000e-12;

// What the callback saw, in order.
class Blocks {
 public:
  // The module's value mutex is locked before this object's own mutex. That holds the pushed
  // values steady while they are copied. waitFor takes only mutex_, so the two locks are never
  // taken in the opposite order.
  TDCCounterModule::callback_t callback() {
    return [this](std::mutex& m, seconds& time, const Words& values) {
      std::lock_guard<std::mutex> values_lock(m);
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.emplace_back(time.count(), values);
      cv_.notify_all();
    };
  }
  // A timeout is only recorded as a test failure and whatever arrived is still returned. Callers
  // therefore check the size themselves with ASSERT_EQ before indexing.
  std::vector<std::pair<double, Words>> waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; }));
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<double, Words>> seen_;
};

class Counter : public FakeBackendTest {
 protected:
  // Builds a TDC with two channels plus one counter whose metadata is {kTdcHandle, type}. The
  // device log is then cleared, so later checks see only the transfers made by the test itself.
  TDCCounterModule& load(TDCCounterModule::counter_type type = TDCCounterModule::BELTBUS) {
    loadTree({tdcNode(2), TreeNode(TDCCounterModule::TID, versionWord(3, 0, 0), kCounter, 0x400,
                                   {kTdcHandle, type})});
    dev->clearLog();
    return counter();
  }
  TDCCounterModule& counter() { return module<TDCCounterModule>(kCounterPosition); }
  // Channel modules sit after the master and the TDC, so channel c is module 2 + c.
  TDCChannel& ch(std::uint32_t c) { return module<TDCChannel>(2 + c); }
  // Closing destroys every loaded module and restores its defaults. Reopening gives an empty
  // backend, so the next load starts from scratch inside a loop.
  void reopen() {
    backend->close();
    ASSERT_FALSE(backend->open(dev->description(), {}, std::chrono::milliseconds(1000)));
  }
  // getCounters hands back the mutex that guards the values. The copy is taken under that lock.
  Words values() {
    auto [mutex, time, v] = counter().getCounters();
    std::lock_guard<std::mutex> lock(mutex);
    return v;
  }
};

// Sets the integration-time, identification and autopush registers before the tree loads, so the
// values the module reports come from what its constructor read. The identification keeps only the
// low 16 bits: 0x12345678 reads back as 0x5678.
TEST_F(Counter, ConstructionReadsTheSettingsAndArmsEveryChannel) {
  dev->setWord(kCounter + 0x004, 1000);
  dev->setWord(kCounter + 0x008, 0x12345678);
  dev->setWord(kCounter + 0x00C, 3);
  auto& c = load();
  EXPECT_STREQ(c.name(), "TDC Counter");
  EXPECT_EQ(c.getIdentification(), 0x5678u);
  EXPECT_TRUE(c.autoPushEnabled());
  EXPECT_EQ(c.getIntegrationTimeRaw(), 1000u);
  EXPECT_DOUBLE_EQ(c.getIntegrationTime().count(), 1000 * kBeltbusUnit);
  EXPECT_EQ(c.channelCount(), 2u);
  // The constructor arms each channel on the rising edge.
  for (std::uint32_t ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(dev->word(channelReg(ch, TDCChannel::EDGETRIGGER)), TDCChannel::RISING);
  }
}

// Metadata type 2 is refused. The module-load failure callback receives "Invalid metadata", and
// the logged error shows the raw type value.
TEST_F(Counter, InvalidTypeIsRefused) {
  std::vector<std::string> failures;
  backend->setModuleLoadFailureCB(
      [&](unsigned int, std::optional<std::string>, TDCBackend::ModuleFailureReason,
          std::string message) { failures.push_back(std::move(message)); });
  LogCapture log;
  loadTree({tdcNode(2), TreeNode(TDCCounterModule::TID, versionWord(3, 0, 0), kCounter, 0x400,
                                 {kTdcHandle, 2})});
  EXPECT_EQ(failures, std::vector<std::string>{"Invalid metadata"});
  EXPECT_EQ(log.errors().front(), "Invalid 'type': 0x00000002");
}

// The expected values fit word * (ilDivider + 1) * (bbDivider + 1). In a belt-bus block a rising
// channel takes the first word of its pair and a falling channel takes the second. Examples:
// channel 1 falling reads 11 * 2 = 22; both dividers give 5 * 2 * 3 = 30. The wrap case gives
// 0x80000001 * 2 = 2 in 32 bits. Input logic ignores bbDivider, so 7 * 2 = 14.
TEST_F(Counter, BlocksAreScaledByTheDividers) {
  struct Case {
    const char* name;
    TDCCounterModule::counter_type type;
    Words block;
    bool channel1Falling;
    std::uint32_t ilDivider, bbDivider;
    Words values;
    double time;
  };
  const Case cases[] = {
      {"belt-bus, channel 1 falling",
       TDCCounterModule::BELTBUS,
       {100, 5, 7, 9, 11},
       true,
       1,
       0,
       {10, 22},
       100 * kBeltbusUnit},
      {"belt-bus, both dividers",
       TDCCounterModule::BELTBUS,
       {100, 5, 7, 9, 11},
       false,
       1,
       2,
       {30, 54},
       100 * kBeltbusUnit},
      {"products wrap",
       TDCCounterModule::BELTBUS,
       {1, 0x80000001, 0, 1, 0},
       false,
       1,
       0,
       {2, 2},
       kBeltbusUnit},
      {"input logic ignores the belt-bus divider",
       TDCCounterModule::INPUTLOGIC,
       {250, 5, 7},
       false,
       1,
       2,
       {10, 14},
       250 * kPeriod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh counter of its own type, so the previous tree is closed first.
    reopen();
    auto& counter = load(c.type);
    std::unique_ptr<TDCChannel::EdgeRequest> falling;
    // The returned request is held in falling until the end of the iteration, which keeps channel
    // 1 on the falling edge during the read.
    if (c.channel1Falling) falling = ch(1).requestEdge(TDCChannel::FALLING);
    for (std::uint32_t i = 0; i < 2; ++i) {
      ch(i).set(TDCChannel::IL_DIVIDER, c.ilDivider);
      ch(i).set(TDCChannel::BB_DIVIDER, c.bbDivider);
    }
    dev->setWords(kBlock, c.block);
    dev->clearLog();
    auto [mutex, time, values] = counter.getCounters();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(values, c.values);
    EXPECT_DOUBLE_EQ(time.count(), c.time);
    // One burst of the block; the dividers and edges come from the channels' caches.
    EXPECT_EQ(
        dev->log(),
        (std::vector<hwlink_testing::Transfer>{hwlink_testing::Transfer::read(kBlock, c.block)}));
  }
}

// The blocks are {time, rising, falling, ...} with both dividers at 0, so the rising words 1 and 2
// come through unscaled. A failed read leaves {1, 2} in place, and the next successful poll picks
// up {3, 4}.
TEST_F(Counter, FailedPollKeepsThePreviousValues) {
  auto& c = load();
  dev->setWords(kBlock, {10, 1, 0, 2, 0});
  EXPECT_EQ(values(), (Words{1, 2}));
  dev->setWords(kBlock, {10, 3, 0, 4, 0});
  dev->failNext(kBlock, make_error_code(xfer_error::slverr));
  EXPECT_EQ(values(), (Words{1, 2}));
  EXPECT_EQ(values(), (Words{3, 4}));
  (void)c;
}

// Raw values 0 and 1 are refused with invalid_argument and nothing is written. Values from 2 up to
// 0xFFFFFFFF are written as given and cached.
TEST_F(Counter, IntegrationTimeRaw) {
  struct Case {
    std::uint32_t raw;
    std::error_code ec;
    Words written;
  };
  const Case cases[] = {
      {0, make_error_code(std::errc::invalid_argument), {}},
      {1, make_error_code(std::errc::invalid_argument), {}},
      {2, {}, {2}},
      {0xFFFFFFFF, {}, {0xFFFFFFFF}},
  };
  auto& c = load();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.raw);
    dev->clearLog();
    LogCapture log;
    const std::error_code ec = c.setIntegrationTime(k.raw);
    EXPECT_EQ(ec, k.ec);
    EXPECT_EQ(dev->writesTo(kCounter + 0x004), k.written);
    if (ec) {
      EXPECT_EQ(ec.value(), 22);
      EXPECT_EQ(ec.category(), std::generic_category());
      EXPECT_EQ(log.errors(),
                std::vector<std::string>{"Failed to set integration time: " + ec.message()});
    } else {
      EXPECT_EQ(c.getIntegrationTimeRaw(), k.raw);
    }
  }
}

// Examples: 1e-6 s is 100 units. 2.5e-8 s gives 2.5 units and is written as 2. 1.5e-8 s would give
// 1, which is below the raw minimum of 2, so it is refused. A refused request writes nothing, logs
// one error and reports the unchanged 500 units.
TEST_F(Counter, IntegrationTimeInSeconds) {
  struct Case {
    double seconds;
    bool accepted;
    std::uint32_t raw;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1e-6, true, 100},  {2.5e-8, true, 2}, {1.5e-8, false, 0},  // one time unit
      {2.9e-7, true, 29},  // 28.999999999999996 units in floating point: still 29
      {-1.0, false, 0},   {nan, false, 0},   {1e3, false, 0},  // 1e11 units do not fit the register
  };
  auto& c = load();
  // A known starting point of 500 units lets each refused case report 500 * 1e-8 s.
  ASSERT_FALSE(c.setIntegrationTime(std::uint32_t{500}));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.seconds);
    dev->clearLog();
    LogCapture log;
    const auto [ec, now] = c.setIntegrationTime(seconds(k.seconds));
    if (k.accepted) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(dev->writesTo(kCounter + 0x004), Words{k.raw});
      EXPECT_DOUBLE_EQ(now.count(), k.raw * kBeltbusUnit);
      ASSERT_FALSE(c.setIntegrationTime(std::uint32_t{500}));
    } else {
      EXPECT_EQ(ec, std::errc::invalid_argument);
      EXPECT_TRUE(dev->writes().empty());
      EXPECT_DOUBLE_EQ(now.count(), 500 * kBeltbusUnit);
      EXPECT_EQ(log.errors().size(), 1u);
    }
  }
}

// With both registers always failing, each setter returns the bus error and keeps its cached
// state: 500 units and autopush off. Each setter also logs one error.
TEST_F(Counter, BusFailuresAreReturnedNotThrown) {
  auto& c = load();
  ASSERT_FALSE(c.setIntegrationTime(std::uint32_t{500}));
  dev->failAlways(kCounter + 0x004, make_error_code(xfer_error::slverr));
  dev->failAlways(kCounter + 0x00C, make_error_code(xfer_error::slverr));
  LogCapture log;
  EXPECT_EQ(c.setIntegrationTime(std::uint32_t{7}), make_error_code(xfer_error::slverr));
  EXPECT_EQ(c.getIntegrationTimeRaw(), 500u);
  EXPECT_EQ(c.setAutoPush(true), make_error_code(xfer_error::slverr));
  EXPECT_FALSE(c.autoPushEnabled());
  const std::string message = make_error_code(xfer_error::slverr).message();
  EXPECT_EQ(log.errors(),
            (std::vector<std::string>{"Failed to set integration time: " + message,
                                      "Failed to enable/disable autopush: " + message}));
  log.clear();
  backend->close();  // the default cannot be restored either
  EXPECT_EQ(
      log.errors().back(),
      "Can't propertly restore module default options for TDC Counter at 0x00008000: " + message);
}

// On close the module writes 0 to the autopush register and 0 to each channel's edge register,
// even though autopush had been turned on.
TEST_F(Counter, DestructionRestoresPollingAndReleasesTheChannels) {
  auto& c = load();
  ASSERT_FALSE(c.setAutoPush(true));
  dev->clearLog();
  backend->close();
  EXPECT_EQ(dev->writesTo(kCounter + 0x00C), Words{0});
  for (std::uint32_t ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(dev->writesTo(channelReg(ch, TDCChannel::EDGETRIGGER)), Words{0});
  }
}

// setCallback returns the callback it replaces: empty the first time, the installed one at the
// end. Enabling autopush writes 1 to base + 0x00C. The pushed block {40, 6, 0, 8, 0} arrives as 40
// * 1e-8 s with values {6, 8}.
TEST_F(Counter, PushedBlocksReachTheCallbackWithoutPolling) {
  auto& c = load();
  Blocks blocks;
  EXPECT_FALSE(c.setCallback(blocks.callback()));
  ASSERT_FALSE(c.setAutoPush(true));
  EXPECT_EQ(dev->writesTo(kCounter + 0x00C), Words{1});
  dev->clearLog();
  ASSERT_TRUE(dev->push(kBlock, {40, 6, 0, 8, 0}));
  const auto seen = blocks.waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_DOUBLE_EQ(seen[0].first, 40 * kBeltbusUnit);
  EXPECT_EQ(seen[0].second, (Words{6, 8}));
  dev->clearLog();
  // While autopush is on, getCounters returns the last pushed block without touching the bus.
  EXPECT_EQ(values(), (Words{6, 8}));
  EXPECT_TRUE(dev->log().empty());
  EXPECT_TRUE(c.setCallback({}));  // hands back the installed callback
}

// While the module's thread is stuck in the first callback, blocks 2 and 3 both arrive. Only the
// newest waiting block is kept, so the callback sees values 1 and then 3.
TEST_F(Counter, OnlyTheNewestWaitingBlockIsDelivered) {
  auto& c = load();
  ASSERT_FALSE(c.setAutoPush(true));
  std::promise<void> entered;
  std::promise<void> proceed;
  auto resume = proceed.get_future().share();
  Blocks blocks;
  auto record = blocks.callback();
  bool first = true;  // only the module's thread touches it
  c.setCallback([&](std::mutex& valueMutex, seconds& time, const Words& values) {
    record(valueMutex, time, values);
    if (first) {
      first = false;
      entered.set_value();
      resume.wait();
    }
  });
  ASSERT_TRUE(dev->push(kBlock, {1, 1, 0, 0, 0}));
  entered.get_future().wait();  // the thread is busy with the first block
  ASSERT_TRUE(dev->push(kBlock, {1, 2, 0, 0, 0}));
  ASSERT_TRUE(dev->push(kBlock, {1, 3, 0, 0, 0}));
  // Waits until the link has handed both pushes to the module before the first callback is
  // released. Otherwise block 3 could arrive after block 2 was already taken.
  ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
  proceed.set_value();
  const auto seen = blocks.waitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, (Words{1, 0}));
  EXPECT_EQ(seen[1].second, (Words{3, 0}));  // block 2 was replaced before it was taken
  c.setCallback({});
  // After the callback is cleared, no further block is recorded.
  EXPECT_EQ(blocks.waitFor(2).size(), 2u);
}

// Each bad push is dropped with its own log line and never reaches the callback. The foreign
// address only warns. A wrong length is an error, and the message names the counter base rather
// than the block address.
TEST_F(Counter, BadPushesAreDropped) {
  struct Case {
    const char* name;
    std::uint32_t address;
    Words words;
    std::error_code ec;
    spdlog::level::level_enum level;
    std::string log;
  };
  const Case cases[] = {
      {"foreign address",
       kBlock + 4,
       {1, 2, 3, 4},
       {},
       spdlog::level::warn,
       "Received data from unknown address 0x00008104"},
      {"wrong length",
       kBlock,
       {1, 2, 3},
       {},
       spdlog::level::err,
       "Discarding data sent from hardware counter. Data len mismatch (received 3 words, "
       "expected 5) @ 0x00008000"},
      // The handler raises; the link catches it and reports it to the backend.
      {"error code",
       kBlock,
       {1, 2, 3, 4, 5},
       make_error_code(xfer_error::slverr),
       spdlog::level::err,
       "HWLINK error: A link callback threw an exception"},
  };
  auto& c = load();
  ASSERT_FALSE(c.setAutoPush(true));
  Blocks blocks;
  c.setCallback(blocks.callback());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    // The push carries k.ec as its transfer status.
    ASSERT_TRUE(dev->push(k.address, k.words, k.ec));
    ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
    EXPECT_EQ(log.texts(k.level), std::vector<std::string>{k.log});
  }
  // A well-formed block after the bad ones is still delivered, and it is the only one seen: {9, 1,
  // 0, 2, 0} gives {1, 2}.
  ASSERT_TRUE(dev->push(kBlock, {9, 1, 0, 2, 0}));
  const auto seen = blocks.waitFor(1);
  c.setCallback({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, (Words{1, 2}));
}

// Each callback throws after recording. The module logs every failure and keeps its thread alive,
// so the second block still arrives.
TEST_F(Counter, FailingCallbackDoesNotStopTheThread) {
  auto& c = load();
  ASSERT_FALSE(c.setAutoPush(true));
  Blocks blocks;
  auto record = blocks.callback();
  c.setCallback([&](std::mutex& m, seconds& t, const Words& v) {
    record(m, t, v);
    throw std::runtime_error("user failure");
  });
  LogCapture log;
  ASSERT_TRUE(dev->push(kBlock, {1, 1, 0, 0, 0}));
  blocks.waitFor(1);
  ASSERT_TRUE(dev->push(kBlock, {1, 2, 0, 0, 0}));
  EXPECT_EQ(blocks.waitFor(2).at(1).second, (Words{2, 0}));
  c.setCallback({});  // after this no call is running, and its failure is logged
  EXPECT_EQ(log.errors(), (std::vector<std::string>{"Counter callback failed: user failure",
                                                    "Counter callback failed: user failure"}));
}

}  // namespace
