// Programmable thresholds against the fake device: the channel table from the metadata, volts
// through the scale to the DAC chips' I2C commands, the list forms grouped by DAC, the counter
// lease, and the automatic search end to end with pushed counter blocks.
//
// The instrument: a TDC with 4 channels, a belt-bus counter, an I2C bridge with an AD5675R at
// 0x0C (8 outputs, 2.5 V) and an AD5696R at 0x0D (4 outputs, 2.5 V), and the threshold module:
//   channel 0  fixed 2.5 V
//   channel 1  AD5675R output 3, scale 1/2 (the DAC gives half the threshold)
//   channel 2  AD5675R output 5, scale 1/2
//   channel 3  AD5696R output 1, scale 1
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "../support/tdctree.h"
#include "modules/dacmodule.h"
#include "modules/iicmodule.h"
#include "modules/tdccountermodule.h"
#include "modules/virtual/programmableThreshold.h"

using namespace tdc_test;
using namespace std::chrono_literals;
using Words = std::vector<std::uint32_t>;
using Channels = std::vector<std::uint16_t>;
using PT = ProgrammableThreshold;

namespace {

constexpr std::uint32_t kCounter = 0x8000;
constexpr std::uint32_t kBridge = 0x40000;
constexpr std::uint32_t kThreshold = 0x2B000;
constexpr std::uint32_t kNull = 0xFFFFFFFF;
// Positions in the module list: master, TDC, 4 channels, counter, bridge, 2 DACs, threshold.
constexpr std::uint32_t kCounterHandle = 6;
constexpr std::uint32_t kDac8 = 8;
constexpr std::uint32_t kDac4 = 9;
constexpr std::size_t kThresholdPosition = 10;
constexpr double kLsb = 2.5 / 65536;  // both DACs: 16 bits over 2.5 V
constexpr auto kWait = 10s;           // upper bound for what must happen; never slept

Words defaultMapping() {
  return {kTdcHandle, kNull, 2500000, 1, 1, kDac8, 3, 1, 2, kDac8, 5, 1, 2, kDac4, 1, 1, 1};
}

class Threshold : public FakeBackendTest {
 protected:
  // Loads the instrument; the chips and the threshold module have no registers of their own.
  void load(Words thresholdMetadata = defaultMapping(), bool withCounter = true) {
    failures.clear();
    std::vector<TreeNode> nodes{tdcNode(4)};
    if (withCounter) {
      nodes.emplace_back(TDCCounterModule::TID, versionWord(3, 0, 0), kCounter, 0x400,
                         Words{kTdcHandle, TDCCounterModule::BELTBUS});
    }
    nodes.emplace_back(
        IIC2AXI::TID, versionWord(2, 0, 0), kBridge, 0x20000, Words{},
        std::vector<TreeNode>{
            TreeNode(0x12C01000, versionWord(1, 0, 0), 0x0C, 0, {0x35363735, 2500000, 8}),
            TreeNode(0x12C01000, versionWord(1, 0, 0), 0x0D, 0, {0x35363936, 0, 4})});
    nodes.emplace_back(PT::TID, versionWord(2, 0, 0), kThreshold, 0, std::move(thresholdMetadata));
    dev->loadTree(hwlink_testing::buildImage(nodes, plainMaster()));
    dev->setWord(kTdcBase, TDCModule::TID);
    for (std::uint32_t c = 0; c < 4; ++c) dev->setWord(channelBase(c), TDCChannel::TID);
    dev->setWord(kCounter, TDCCounterModule::TID);
    dev->setWord(kCounter + TDCCounterModule::INTEGRATION_TIME, 1000);
    dev->setWord(kBridge, IIC2AXI::TID);
    backend->setModuleLoadFailureCB(
        [this](unsigned int, std::optional<std::string>, TDCBackend::ModuleFailureReason,
               std::string message) { failures.push_back(std::move(message)); });
    backend->loadModules(TDCBackend::MasterDefaultAddress);
    dev->clearLog();
  }
  PT& threshold() {
    const auto& modules = backend->getModules();
    auto* t = dynamic_cast<PT*>(modules.back().get());
    EXPECT_NE(t, nullptr);
    return *t;
  }
  DACModule& dac(std::uint32_t handle) {
    return dynamic_cast<DACModule&>(*backend->getModules().at(handle));
  }
  TDCCounterModule& counter() { return module<TDCCounterModule>(kCounterHandle); }

  // The I2C writes the chips saw, as "device command data...".
  std::vector<std::string> i2cWrites() {
    std::vector<std::string> out;
    for (const auto& t : dev->writes()) {
      if (t.address < kBridge || t.address >= kBridge + 0x10000) continue;
      const std::uint32_t window = (t.address - kBridge) / 4;
      std::string s = fmt::format("{:02X} {:02X}", window >> 8, window & 0xFF);
      for (auto w : t.words) s += fmt::format(" {:02X}", w);
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> failures;
};

TEST_F(Threshold, ChannelTableFollowsTheMetadata) {
  LogCapture log;
  load();
  ASSERT_TRUE(failures.empty());
  PT& t = threshold();
  EXPECT_STREQ(t.name(), "Programmable Threshold");
  EXPECT_EQ(t.channelCount(), 4u);
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"No dac for channel 0, fixed voltage to 2.50V"});

  struct Expected {
    std::uint16_t channel;
    DACModule* dac;
    std::uint8_t output;
    float scale;
    DACModule::OutRange range;
  };
  const Expected expected[] = {
      {0, nullptr, 0, 1.0f, {0, 2.5, 2.5}},
      {1, &dac(kDac8), 3, 0.5f, {16, 0.0, 5.0}},
      {2, &dac(kDac8), 5, 0.5f, {16, 0.0, 5.0}},
      {3, &dac(kDac4), 1, 1.0f, {16, 0.0, 2.5}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.channel);
    const PT::Mapping m = t.mapping(e.channel);
    EXPECT_EQ(m.dac, e.dac);
    EXPECT_EQ(m.output, e.output);
    EXPECT_EQ(m.scale, e.scale);
    const DACModule::OutRange r = t.getRange(e.channel);
    EXPECT_EQ(r.bits, e.range.bits);
    EXPECT_DOUBLE_EQ(r.min, e.range.min);
    EXPECT_DOUBLE_EQ(r.max, e.range.max);
  }
  // Both DACs started at 0 and were set to half their reference.
  EXPECT_EQ(t.getVoltage(0), std::make_pair(std::error_code{}, 2.5));
  EXPECT_EQ(t.getVoltage(1), std::make_pair(std::error_code{}, 2.5));
  EXPECT_EQ(t.getVoltage(3), std::make_pair(std::error_code{}, 1.25));

  // The fixed channel is never written.
  log.clear();
  EXPECT_EQ(t.setVoltage(0, 1.0), std::errc::operation_not_supported);
  EXPECT_EQ(t.setChannelStatus(0, DACModule::POWER_DOWN), std::errc::operation_not_supported);
  EXPECT_EQ(log.warnings(), std::vector<std::string>(2, "Channel 0 is not mapped to any DAC"));
  EXPECT_TRUE(dev->writes().empty());

  // Channel 4 does not exist.
  EXPECT_THROW(t.setVoltage(4, 1.0), std::out_of_range);
  EXPECT_THROW(t.setVoltage(Channels{1, 4}, 1.0), std::out_of_range);
  EXPECT_THROW(t.getVoltage(4), std::out_of_range);
  EXPECT_THROW(t.getRange(4), std::out_of_range);
  EXPECT_THROW(t.setChannelStatus(4, DACModule::NORMAL), std::out_of_range);
  EXPECT_THROW(t.setChannelStatus(Channels{4}, DACModule::NORMAL, DACModule::UNCHANGED),
               std::out_of_range);
  EXPECT_TRUE(dev->writes().empty());
}

TEST_F(Threshold, ScaleAppliesBothWays) {
  load();
  PT& t = threshold();
  // 0.4 V threshold = 0.2 V on AD5675R output 3: code 5242 (0x147A), then the update of output 3.
  EXPECT_FALSE(t.setVoltage(1, 0.4));
  EXPECT_EQ(i2cWrites(), (std::vector<std::string>{"0C 13 14 7A", "0C 20 00 08"}));
  EXPECT_NEAR(dac(kDac8).getVoltage(3).second, 0.2, kLsb);
  const auto [ec, volts] = t.getVoltage(1);
  EXPECT_FALSE(ec);
  EXPECT_NEAR(volts, 0.4, 2 * kLsb);
  EXPECT_DOUBLE_EQ(volts, dac(kDac8).getVoltage(3).second / 0.5);
}

TEST_F(Threshold, CheckVoltageRefusesOrClampsOutsideTheRangeAndSetsNothing) {
  load();
  PT& t = threshold();
  // Channel 1 runs from 0 to 5 V (a 2.5 V DAC behind a scale of 0.5).
  struct Case {
    double volts;
    bool clamp;
    double used;  // NaN: refused
    bool clamped;
  };
  const double kNaN = std::nan("");
  const Case cases[] = {
      {0.4, false, 0.4, false},
      {5.0, false, 5.0, false},
      {5.0 + 1e-12, false, 5.0 + 1e-12, false},  // the scale's rounding at the end
      {99, false, kNaN, false},
      {-99, false, kNaN, false},
      {99, true, 5.0, true},
      {-99, true, 0.0, true},
      {kNaN, true, kNaN, false},
      {INFINITY, true, kNaN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} V clamp {}", c.volts, c.clamp));
    if (std::isnan(c.used)) {
      try {
        t.checkVoltage(1, c.volts, c.clamp);
        ADD_FAILURE() << "not refused";
      } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        if (std::isfinite(c.volts)) {
          EXPECT_EQ(
              what,
              fmt::format("threshold {:.4g} V is outside channel 1's range (0 V .. 5 V)", c.volts));
        } else {
          EXPECT_NE(what.find("not a number of volts"), std::string::npos) << what;
        }
      }
      continue;
    }
    const PT::VoltageRequest r = t.checkVoltage(1, c.volts, c.clamp);
    EXPECT_DOUBLE_EQ(r.volts, c.used);
    EXPECT_EQ(r.clamped, c.clamped);
    if (c.clamped) {
      EXPECT_EQ(r.note, fmt::format("threshold {:.4g} V is outside channel 1's range (0 V .. 5 V): "
                                    "set to {:.4g} V",
                                    c.volts, c.used));
    }
  }
  // A fixed channel passes unchanged (setVoltage refuses it); no channel 4.
  EXPECT_DOUBLE_EQ(t.checkVoltage(0, 7, false).volts, 7);
  EXPECT_THROW(t.checkVoltage(4, 1, false), std::out_of_range);
  EXPECT_TRUE(dev->writes().empty());
}

TEST_F(Threshold, ListFormsGroupTheChannelsByDac) {
  load();
  PT& t = threshold();
  struct Case {
    const char* name;
    Channels channels;
    std::errc result;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"empty list", {}, std::errc(), {}},
      // One request for both outputs of the AD5675R: two input writes, one update of mask 0x28.
      {"equal scales", {2, 1}, std::errc(), {"0C 13 14 7A", "0C 15 14 7A", "0C 20 00 28"}},
      // The fixed channel has the same scale as channel 3 and is skipped without a word.
      {"without a DAC", {0, 3}, std::errc(), {"0D 32 28 F5"}},
      // Different scales: one request per channel, 0.4 V on the AD5696R, 0.2 V on the AD5675R.
      {"different scales", {3, 1}, std::errc(), {"0D 32 28 F5", "0C 13 14 7A", "0C 20 00 08"}},
      {"the first failure",
       {0, 1},
       std::errc::operation_not_supported,
       {"0C 13 14 7A", "0C 20 00 08"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev->clearLog();
    const std::error_code ec = t.setVoltage(c.channels, 0.4);
    if (c.result == std::errc()) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      EXPECT_EQ(ec, c.result);
    }
    EXPECT_EQ(i2cWrites(), c.writes);
  }

  // Power-down: one power-down word per DAC (output 3: bits 7-6; output 1: bits 3-2).
  dev->clearLog();
  EXPECT_FALSE(t.setChannelStatus(Channels{1, 3, 0}, DACModule::POWER_DOWN, DACModule::UNCHANGED));
  auto writes = i2cWrites();
  std::sort(writes.begin(), writes.end());
  EXPECT_EQ(writes, (std::vector<std::string>{"0C 40 00 C0", "0D 40 00 0C"}));
  EXPECT_EQ(t.getChannelStatus(1).second, DACModule::POWER_DOWN);
  EXPECT_EQ(t.getChannelStatus(2).second, DACModule::NORMAL);
  EXPECT_EQ(t.getChannelStatus(0).first, std::errc::operation_not_supported);
  // Single form, back to normal.
  dev->clearLog();
  EXPECT_FALSE(t.setChannelStatus(1, DACModule::NORMAL));
  EXPECT_EQ(i2cWrites(), std::vector<std::string>{"0C 40 00 00"});
}

TEST_F(Threshold, BadMappingsLeaveTheChannelWithoutDac) {
  struct Case {
    const char* name;
    Words channel1;  // the four words of channel 1; fewer end the metadata there
    std::string warning;
  };
  const Case cases[] = {
      {"scale denominator 0",
       {kDac8, 3, 1, 0},
       "Invalid scale 1/0 for channel 1: channel left without a DAC"},
      {"scale 0", {kDac8, 3, 0, 1}, "Invalid scale 0/1 for channel 1: channel left without a DAC"},
      {"handle past the module list",
       {40, 3, 1, 1},
       "Invalid DAC handle for channel 1 (handle: 0x0028): only 10 modules are loaded before this "
       "one"},
      {"not a DAC", {kCounterHandle, 3, 1, 1}, "Invalid DAC handle for channel 1 (handle: 0x0006)"},
      {"metadata ends", {kDac8, 3}, "No mapping for channel 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Words meta{kTdcHandle, kNull, 2500000, 1, 1};
    meta.insert(meta.end(), c.channel1.begin(), c.channel1.end());
    if (c.channel1.size() == 4) meta.insert(meta.end(), {kDac8, 5, 1, 2, kDac4, 1, 1, 1});
    LogCapture log;
    load(meta);
    ASSERT_TRUE(failures.empty());
    const auto warnings = log.warnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end());
    PT& t = threshold();
    EXPECT_EQ(t.mapping(1).dac, nullptr);
    // Reading and writing report the missing DAC alike.
    EXPECT_EQ(t.setVoltage(1, 0.4), std::errc::operation_not_supported);
    const auto [ec, volts] = t.getVoltage(1);
    EXPECT_EQ(ec, std::errc::operation_not_supported);
    EXPECT_TRUE(std::isnan(volts));
    EXPECT_THROW(t.getRange(1), std::out_of_range);
  }
}

TEST_F(Threshold, TdcHandleProblemsRefuseTheModule) {
  struct Case {
    std::uint32_t handle;
    std::string failure;
  };
  for (const Case& c : {Case{kNull, "Invalid handle: null"}, Case{40, "Unsatisfied dependency"},
                        Case{kCounterHandle, "std::bad_cast"}}) {
    SCOPED_TRACE(c.failure);
    TearDown();
    SetUp();
    Words meta = defaultMapping();
    meta[0] = c.handle;
    load(meta);
    EXPECT_EQ(failures, std::vector<std::string>{c.failure});
    EXPECT_EQ(backend->getModules().at(kThresholdPosition), nullptr);
  }
}

// --- the counter lease ------------------------------------------------------------------------

// A belt-bus block for 4 channels with these counts on both edges.
Words block(const Words& counts) {
  Words w{1000};
  for (auto c : counts) w.insert(w.end(), {c, c});
  return w;
}

TEST_F(Threshold, LeaseBorrowsTheCounterAndGivesItBack) {
  load();
  TDCCounterModule& c = counter();
  bool sentinelCalled = false;
  c.setCallback(
      [&](std::mutex&, TDCCounterModule::seconds&, const Words&) { sentinelCalled = true; });
  std::atomic<bool> running{true};
  tdc::threshold::CounterSlot slot;
  {
    tdc::threshold::CounterLease lease(c, slot, running, 1000ms);
    lease.begin(0.01);
    EXPECT_TRUE(c.autoPushEnabled());
    lease.setIntegrationTime(0.1);
  }  // the lease ends with its scope
  // Auto-push off, 10 ms and 100 ms in 10 ns units, auto-push on; then the old settings back.
  EXPECT_EQ(dev->writesTo(kCounter + TDCCounterModule::AUTOPUSH), (Words{0, 1, 0}));
  EXPECT_EQ(dev->writesTo(kCounter + TDCCounterModule::INTEGRATION_TIME),
            (Words{1000000, 10000000, 1000}));
  EXPECT_FALSE(c.autoPushEnabled());
  EXPECT_EQ(c.getIntegrationTimeRaw(), 1000u);
  auto previous = c.setCallback({});
  ASSERT_TRUE(previous);
  std::mutex m;
  TDCCounterModule::seconds s{};
  previous(m, s, {});
  EXPECT_TRUE(sentinelCalled);
}

TEST_F(Threshold, LeaseCountsTheSecondBlockAfterArming) {
  load();
  std::atomic<bool> running{true};
  tdc::threshold::CounterSlot slot;
  tdc::threshold::CounterLease lease(counter(), slot, running, 10000ms);
  lease.begin(0.01);
  // Channels 2 and 0 in that order; channel 9 is not counted and reads 0.
  lease.arm({2, 0, 9});
  dev->push(kCounter + TDCCounterModule::BLOCK, block({1, 0, 2, 0}));
  {
    std::unique_lock<std::mutex> lock(slot.mutex);
    ASSERT_TRUE(slot.cv.wait_for(lock, kWait, [&] { return slot.pushes >= 1; }));
  }
  dev->push(kCounter + TDCCounterModule::BLOCK, block({10, 0, 20, 0}));
  EXPECT_EQ(lease.wait(), (Words{20, 10, 0}));

  // A cleared running flag ends the wait at once.
  running = false;
  lease.arm({1});
  EXPECT_THROW(lease.wait(), tdc::threshold::abortedException);
}

TEST_F(Threshold, LeaseGivesUpWhenTheCounterIsSilent) {
  load();
  std::atomic<bool> running{true};
  tdc::threshold::CounterSlot slot;
  tdc::threshold::CounterLease lease(counter(), slot, running, 20ms);
  lease.begin(0.01);
  LogCapture log;
  EXPECT_THROW(lease.measure({1}), tdc::threshold::counterTimeoutException);
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{"Auto threshold failed: the counter sent no data for 20 ms"});
}

// --- the search end to end --------------------------------------------------------------------

// Pushes counter blocks one after the other while it lives.
class CounterPump {
 public:
  CounterPump(hwlink_testing::FakeDevice& dev, hwlink& link, Words block)
      : thread([this, &dev, &link, block] {
          while (!stop) {
            dev.push(kCounter + TDCCounterModule::BLOCK, block);
            hwlink_testing::waitDelivered(link);
          }
        }) {}
  ~CounterPump() {
    stop = true;
    thread.join();
  }

 private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

std::vector<PT::result_t> collect(std::vector<std::future<PT::result_t>>& futures) {
  std::vector<PT::result_t> out;
  for (auto& f : futures) {
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no result";
      out.emplace_back(0, std::make_error_code(std::errc::timed_out), 0.0);
      continue;
    }
    out.push_back(f.get());
  }
  return out;
}

TEST_F(Threshold, SearchFindsEventsEverywhereAndNone) {
  load();
  PT& t = threshold();
  std::vector<PT::result_t> results;
  {
    // Channel 1 counts 500 at every threshold, channel 2 nothing.
    CounterPump pump(*dev, link(), block({0, 500, 0, 0}));
    auto futures = t.autoThreshold(Channels{1, 2});
    results = collect(futures);
  }
  ASSERT_EQ(results.size(), 2u);
  // Channel 1: flat from the first coarse step (5/64 V) to the top (5 V): 3 fine steps (5/256 V)
  // in from both ends.
  EXPECT_EQ(std::get<0>(results[0]), 1);
  EXPECT_FALSE(std::get<1>(results[0]));
  EXPECT_DOUBLE_EQ(std::get<2>(results[0]), (5.0 / 64 + 5.0) / 2);
  EXPECT_DOUBLE_EQ(t.getVoltage(1).second, (5.0 / 64 + 5.0) / 2);
  // Channel 2: no signal, back at its old 2.5 V; the message says so.
  EXPECT_EQ(std::get<1>(results[1]), std::errc::io_error);
  EXPECT_EQ(std::get<1>(results[1]).message(),
            "no plateau found: no events at any threshold (the input may carry no signal)");
  EXPECT_DOUBLE_EQ(t.getVoltage(2).second, 2.5);
  // The counter is as it was.
  EXPECT_FALSE(counter().autoPushEnabled());
  EXPECT_EQ(counter().getIntegrationTimeRaw(), 1000u);
  EXPECT_EQ(dev->word(kCounter + TDCCounterModule::AUTOPUSH), 0u);
  EXPECT_FALSE(t.abortAutoThreshold());
}

TEST_F(Threshold, AbortFromTheResultCallbackEndsTheSearch) {
  load();
  PT& t = threshold();
  std::promise<void> done;
  std::vector<std::tuple<std::uint16_t, std::error_code, double, bool>> seen;
  ASSERT_TRUE(t.autoThreshold(Channels{0, 1}, [&](std::uint16_t ch, std::error_code ec, double v) {
    // The fixed channel is reported first, before anything is measured.
    const bool aborted = ch == 0 && t.abortAutoThreshold();
    seen.emplace_back(ch, ec, v, aborted);
    if (ch == 1) done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(t.abortAutoThreshold());  // joins the ended search
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<1>(seen[0]), std::errc::operation_not_permitted);
  EXPECT_TRUE(std::get<3>(seen[0]));
  EXPECT_EQ(std::get<1>(seen[1]), std::errc::operation_canceled);
  EXPECT_EQ(std::get<2>(seen[1]), 0.0);
  EXPECT_DOUBLE_EQ(t.getVoltage(1).second, 2.5);
  EXPECT_FALSE(counter().autoPushEnabled());
}

TEST_F(Threshold, AbortCloseAndTimeOutEndARunningSearch) {
  enum class End { abort, close, timeout };
  struct Case {
    const char* name;
    End end;  // what ends the search that waits for counts
    std::errc code;
  };
  const Case cases[] = {
      {"abort", End::abort, std::errc::operation_canceled},
      {"close", End::close, std::errc::operation_canceled},
      {"counter time-out", End::timeout, std::errc::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    load();
    PT& t = threshold();
    // Long enough that only the time-out case ends through it.
    t.setCounterTimeout(c.end == End::timeout ? 20ms : 60000ms);
    const double before = t.getVoltage(3).second;
    auto futures = t.autoThreshold(Channels{3, 1, 1, 7});
    if (c.end == End::abort) {
      EXPECT_TRUE(t.abortAutoThreshold());
    }
    if (c.end == End::close) backend->close();
    const auto results = collect(futures);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(std::get<1>(results[0]), c.code);
    EXPECT_EQ(std::get<1>(results[1]), c.code);
    // The second request of channel 1 and the missing channel 7 have their own results.
    EXPECT_EQ(std::get<1>(results[2]), std::errc::invalid_argument);
    EXPECT_EQ(std::get<1>(results[3]), std::errc::invalid_argument);
    if (c.end == End::close) continue;
    EXPECT_DOUBLE_EQ(t.getVoltage(3).second, before);
    EXPECT_FALSE(counter().autoPushEnabled());
    EXPECT_EQ(counter().getIntegrationTimeRaw(), 1000u);
  }
}

TEST_F(Threshold, NoCounterNoSearch) {
  LogCapture log;
  load(defaultMapping(), /*withCounter=*/false);
  PT& t = threshold();
  EXPECT_FALSE(t.autoThreshold(
      Channels{1}, [](std::uint16_t, std::error_code, double) { ADD_FAILURE() << "called"; }));
  auto futures = t.autoThreshold(Channels{1, 3});
  const auto results = collect(futures);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(std::get<0>(results[1]), 3);
  for (const auto& r : results) EXPECT_EQ(std::get<1>(r), std::errc::no_such_device);
  EXPECT_EQ(log.errors(),
            std::vector<std::string>(
                2, "Unable to automatically set DAC threshold: no TDCCounterModule found"));
}

}  // namespace
