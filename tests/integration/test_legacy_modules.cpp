// The legacy histogrammer, the order checker and the pulse generator end to end on the virtual
// instrument: a histogram of correlated pairs, pushed out-of-order counts, and pulse outputs
// wired back to inputs that the counters see.
//
// The instrument runs on its manual clock: the test moves simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "models/orderchecker_model.h"
#include "modules/orderchecker.h"
#include "modules/pwmmodule.h"
#include "modules/tdccountermodule.h"
#include "modules/tdcoldhistogrammermodule.h"
#include "modules/virtual/tdcmodule.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;
using seconds = std::chrono::duration<double>;
using Bins = std::vector<std::uint64_t>;

namespace {

constexpr tdcsim::SimTime kSecond = tdcsim::kPsPerSecond;

class OnInstrument : public ::testing::Test {
 protected:
  void open(const std::string& preset) {
    description = tdcsim::preset(preset);
    description.time_scale = 0;
    sim = tdcsim::install(description);
    ASSERT_FALSE(backend.open(description.serial_number, 1000ms).first);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
  }
  void TearDown() override { backend.close(); }

  template <class M>
  M& find() {
    for (const auto& m : backend.getModules()) {
      if (auto* p = dynamic_cast<M*>(m.get())) return *p;
    }
    throw std::logic_error(std::string("no ") + M::NAME);
  }
  void advance(double s) { sim.instrument().advance(static_cast<tdcsim::SimTime>(s * kSecond)); }

  tdcsim::Description description;
  tdcsim::Installation sim;
  TDCBackend backend;
};

TEST_F(OnInstrument, LegacyHistogramPeaksAtThePairDelay) {
  open("legacy");
  auto& h = find<TDCOldHistogrammerModule>();
  // Channel 2 follows channel 1 by 10 ns (jitter 80 ps) in half of the cases.
  ASSERT_FALSE(h.setRefCH(1, TDCChannel::RISING));
  ASSERT_FALSE(h.setMeasCH(2, TDCChannel::RISING));
  ASSERT_FALSE(h.setBitTrunc(3));  // 8 LSB per bin: 5000 ps / 512 * 8
  ASSERT_FALSE(h.setTimeTrig(seconds(0.1)));

  std::mutex mutex;
  std::condition_variable cv;
  Bins bins;
  h.setCallback([&](std::mutex& m, const Bins& b) {
    std::scoped_lock lock(m, mutex);
    bins = b;
    cv.notify_all();
  });
  ASSERT_FALSE(h.startIntegration());
  advance(0.15);  // the time trigger ends the integration and the firmware pushes
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
    return std::any_of(bins.begin(), bins.end(), [](auto v) { return v != 0; });
  }));
  const auto peak = std::max_element(bins.begin(), bins.end()) - bins.begin();
  const double binPs = h.getBinW().count() * 1e12;
  EXPECT_NEAR(peak * binPs, 10000.0, 2 * binPs + 200);
  // About 50 kHz * 0.1 s * 0.5 pairs land near the peak.
  std::uint64_t nearPeak = 0;
  for (auto i = std::max<std::ptrdiff_t>(0, peak - 10); i < peak + 10; ++i) nearPeak += bins[i];
  EXPECT_NEAR(static_cast<double>(nearPeak), 2500.0, 300.0);
  EXPECT_FALSE(h.isStarted(true));
}

TEST_F(OnInstrument, OrderCheckerPushesInjectedCounts) {
  open("current");
  auto& checker = find<OrderChecker>();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::uint32_t> seen;
  checker.setCallback([&](std::uint32_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(n);
    cv.notify_all();
  });
  for (std::uint32_t n : {5u, 2u}) {
    sim.instrument().withModel<tdcsim::OrderCheckerModel>(
        "order_checker", [n](tdcsim::OrderCheckerModel& m) { m.inject(n); });
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{5, 7}));
  lock.unlock();
  EXPECT_EQ(checker.errorCount(), 7u);
  checker.enableFilter();
  EXPECT_TRUE(checker.filterEnabled());
}

TEST_F(OnInstrument, PulseOutputsDriveTheWiredInputs) {
  open("current");
  auto& pwm = find<PWMModule>();
  TDCCounterModule* counter = nullptr;
  for (const auto& m : backend.getModules()) {
    auto* c = dynamic_cast<TDCCounterModule*>(m.get());
    if (c && c->getType() == TDCCounterModule::INPUTLOGIC) counter = c;
  }
  ASSERT_NE(counter, nullptr);
  auto rate = [&](unsigned channel) {
    const auto [ec, t] = counter->setIntegrationTime(seconds(0.1));
    EXPECT_FALSE(ec);
    advance(0.15);
    auto [mutex, time, values] = counter->getCounters();
    std::lock_guard<std::mutex> lock(mutex);
    return values.at(channel) / time.count();
  };
  // The inputs also carry their own detector pulses.
  const double before = rate(5);
  const double before6 = rate(6);
  EXPECT_LT(before, 1e5);
  EXPECT_LT(before6, 1e5);

  // Output 0 drives input 5 and output 1 input 6; both start in the same cycle.
  pwm.configChannels({0, 1}, std::vector<std::uint32_t>{0, 0}, std::vector<std::uint32_t>{25, 50},
                     std::vector<std::uint32_t>{75, 150}, true);
  EXPECT_NEAR(rate(5), 1e6 + before, 0.01e6);
  EXPECT_NEAR(rate(6), 0.5e6 + before6, 0.02e6);

  const auto [f, duty] = pwm.setFrequency(0, 2e6, 0.5);
  EXPECT_DOUBLE_EQ(f, 2e6);
  EXPECT_NEAR(rate(5), 2e6 + before, 0.03e6);

  pwm.resetPWM(std::vector<std::uint32_t>{0, 1});
  EXPECT_LT(rate(5), 1e5);
  EXPECT_LT(rate(6), 1e5);
}

}  // namespace
