// Channels and counters end to end on the virtual instrument: calibration tables, event counts
// against the signal model's rates, auto-push and the SYNC period.
//
// The instrument runs on its manual clock: the test moves simulated time, so an integration of
// 0.1 s takes no real time and every count is reproducible.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include "../support/logcapture.h"
#include "modules/tdcchannel.h"
#include "modules/tdccountermodule.h"
#include "modules/virtual/tdcmodule.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;
using seconds = std::chrono::duration<double>;
using Words = std::vector<std::uint32_t>;

namespace {

constexpr tdcsim::SimTime kSecond = tdcsim::kPsPerSecond;
constexpr double kIntegration = 0.1;  // s

class Counting : public ::testing::Test {
 protected:
  void SetUp() override {
    description = tdcsim::preset("current");
    description.time_scale = 0;
    sim = tdcsim::install(description);
    ASSERT_FALSE(backend.open(description.serial_number, 1000ms).first);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* t = dynamic_cast<TDCModule*>(m.get())) tdc = t;
      if (auto* c = dynamic_cast<TDCCounterModule*>(m.get())) counters.push_back(c);
    }
    ASSERT_NE(tdc, nullptr);
    ASSERT_EQ(counters.size(), 2u);
  }
  void TearDown() override { backend.close(); }

  tdcsim::Instrument& instrument() { return sim.instrument(); }
  TDCCounterModule& counter(TDCCounterModule::counter_type type) {
    for (auto* c : counters) {
      if (c->getType() == type) return *c;
    }
    throw std::logic_error("no such counter");
  }
  double expectedRate(unsigned channel) {
    return instrument().withFirmware(
        [&](tdcsim::Firmware& fw) { return fw.signals().expectedRate(channel); });
  }
  void advance(double s) { instrument().advance(static_cast<tdcsim::SimTime>(s * kSecond)); }

  // Starts an integration of kIntegration and completes it; returns the values and the time.
  std::pair<Words, double> integrate(TDCCounterModule& c) {
    const auto [ec, t] = c.setIntegrationTime(seconds(kIntegration));
    EXPECT_FALSE(ec) << ec.message();
    advance(t.count() * 1.5);  // past the end of the first window
    auto [mutex, time, values] = c.getCounters();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_DOUBLE_EQ(time.count(), t.count());
    return {values, time.count()};
  }

  tdcsim::Description description;
  tdcsim::Installation sim;
  TDCBackend backend;
  TDCModule* tdc = nullptr;
  std::vector<TDCCounterModule*> counters;
};

// Within five standard deviations of a Poisson count, plus what the dividers round away.
void expectCount(double measured, double expected, double granularity, const std::string& what) {
  const double bound = 5 * std::sqrt(std::max(expected, 1.0)) + granularity + 1;
  EXPECT_NEAR(measured, expected, bound) << what;
}

TEST_F(Counting, CountsFollowTheSignalRates) {
  for (auto type : {TDCCounterModule::BELTBUS, TDCCounterModule::INPUTLOGIC}) {
    SCOPED_TRACE(type == TDCCounterModule::BELTBUS ? "belt bus" : "input logic");
    auto [values, t] = integrate(counter(type));
    ASSERT_EQ(values.size(), tdc->ch_num);
    for (unsigned c = 0; c < tdc->ch_num; ++c) {
      expectCount(values[c], expectedRate(c) * t, 0, "channel " + std::to_string(c));
    }
    // The SYNC pulses are periodic: exactly one per period.
    EXPECT_NEAR(values[0], t / 1e-6, 1);
  }
}

TEST_F(Counting, DividersDeadTimeEdgeAndThresholdApply) {
  auto& c = counter(TDCCounterModule::BELTBUS);
  tdc->ch(1).set(TDCChannel::IL_DIVIDER, 3);
  tdc->ch(1).set(TDCChannel::BB_DIVIDER, 1);
  tdc->ch(3).setDeadTime(seconds(2e-6), TDCChannel::FALLING);
  auto falling = tdc->ch(3).requestEdge(TDCChannel::FALLING);
  instrument().setThreshold(5, 0.6);  // above the pulses
  auto [values, t] = integrate(c);

  // Channel 1: the block holds one count in 8, the library scales it back.
  expectCount(values[1], expectedRate(1) * t, 8, "channel 1 scaled");
  const std::uint32_t raw = instrument().peek(c.address + 0x100 + 4 * (1 + 2 * 1));
  expectCount(raw, expectedRate(1) * t / 8, 1, "channel 1 in the block");
  EXPECT_EQ(values[1] % 8, 0u);

  // Channel 3 counts its falling edges, through a non-paralysable dead time of 2 us.
  const double r3 = expectedRate(3);
  expectCount(values[3], r3 * t / (1 + r3 * 2e-6), 0, "channel 3 falling with dead time");

  // Channel 5 no longer sees its pulses.
  EXPECT_EQ(values[5], 0u);
}

TEST_F(Counting, AutoPushDeliversOneBlockPerIntegration) {
  auto& c = counter(TDCCounterModule::BELTBUS);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<double, Words>> blocks;
  c.setCallback([&](std::mutex& valueMutex, seconds& time, const Words& values) {
    std::lock_guard<std::mutex> v(valueMutex);
    std::lock_guard<std::mutex> lock(m);
    blocks.emplace_back(time.count(), values);
    cv.notify_all();
  });
  // Removes the callback (which uses the locals above) however the test ends.
  struct Uninstall {
    TDCCounterModule& c;
    ~Uninstall() { c.setCallback({}); }
  } uninstall{c};
  const auto [ec, t] = c.setIntegrationTime(seconds(kIntegration));
  ASSERT_FALSE(ec);
  ASSERT_FALSE(c.setAutoPush(true));
  const auto pushesBefore = instrument().stats().pushes;
  constexpr std::size_t kBlocks = 5;
  advance(t.count() / 2);
  for (std::size_t n = 1; n <= kBlocks; ++n) {
    advance(t.count());  // to the middle of the next window
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocks.size() >= n; }));
  }
  EXPECT_EQ(instrument().stats().pushes - pushesBefore, kBlocks);
  c.setCallback({});  // no call runs after this: `blocks` is ours alone
  ASSERT_EQ(blocks.size(), kBlocks);
  for (const auto& [time, values] : blocks) {
    EXPECT_DOUBLE_EQ(time, t.count());
    expectCount(values[1], expectedRate(1) * time, 0, "channel 1");
  }
  EXPECT_NE(blocks[0].second, blocks[1].second);  // fresh counts every window
}

TEST_F(Counting, SyncPeriodRegisterMeasuresTheSyncPeriod) {
  const double lsbPs = tdc->LSB_s * 1e12;
  EXPECT_EQ(tdc->ch(0).getPeriod(),
            static_cast<std::uint64_t>(std::llround(description.signals.sync.period_ps / lsbPs)));
  EXPECT_EQ(tdc->ch(0).getPeriod(), 256000u);  // 1 us in LSB of 4000 ps / 2^10
}

TEST_F(Counting, CalibrationTableIsReadOut) {
  TDCChannel& ch = tdc->ch(1);
  ch.setCTPollInterval(1ms);
  auto table = ch.getCT(10s);
  // Drive the instrument's clock until the read-out ends.
  while (table.wait_for(1ms) != std::future_status::ready) advance(0.05);
  const Words words = table.get();
  ASSERT_EQ(words.size(), 1u << 10);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  const double hits = 16.0 * words.size();
  EXPECT_NEAR(words.back(), hits, 5 * std::sqrt(hits));
  // The machine is idle again: a second read-out may start.
  auto again = ch.getCT(10s);
  while (again.wait_for(1ms) != std::future_status::ready) advance(0.05);
  EXPECT_EQ(again.get().size(), words.size());
}

TEST_F(Counting, CalibrationTableCanBeAborted) {
  TDCChannel& ch = tdc->ch(5);
  ch.setCTPollInterval(1ms);
  auto table = ch.getCT(0s);  // the clock stands still: the acquisition never completes
  // The read-out may not have started the machine yet; abort until it has ended.
  while (table.wait_for(1ms) != std::future_status::ready) ch.abortCT();
  try {
    table.get();
    FAIL() << "the read-out went on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Operation aborted");
  }
}

}  // namespace
