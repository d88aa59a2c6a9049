// Histograms acquired end to end on the virtual instrument: a correlated pair of channels, a
// single-shot run, a group started through the synchronizer, and a corrupted stream word.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>

#include "../support/logcapture.h"
#include "models/histogrammer.h"
#include "modules/tdchistogrammermodule.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;
using Hist = TDCHistogrammerModule;
using seconds = Hist::seconds;

namespace {

constexpr auto kWait = 10s;  // upper bound for what must happen; never slept
constexpr double kDelayPs = 5000;
constexpr double kJitterPs = 50;
constexpr double kRateHz = 100000;
// Stream index handed to corruptStream so that the damage lands on the stream that carries hist0's
// windows.
constexpr std::uint8_t kHist0Stream = 2;  // preset registers

// Each test gets its own virtual instrument and backend, so the models' counters and window IDs
// start fresh.
class Histogramming : public ::testing::Test {
 protected:
  void SetUp() override {
    description = tdcsim::preset("current");
    // At this scale the 0.5 s and 2 s runs take about 25 ms and 100 ms of wall time, well inside
    // kWait.
    description.time_scale = 20;  // a simulated second in 50 ms
    // Ties channel 2 to channel 1 with the 5 ns delay and 50 ps jitter that the first test checks.
    // Channel 1's rate then sets how many pairs each run should count.
    description.signals.pairs = {{1, 2, kDelayPs, kJitterPs, 1.0}};
    description.signals.channels.at(1).rate_hz = kRateHz;
    sim = tdcsim::install(description);
    backend = std::make_unique<TDCBackend>();
    // open returns a pair whose first member is the error, so a false value means the instrument
    // was reached within the 1 s limit.
    ASSERT_FALSE(backend->open(description.serial_number, 1000ms).first);
    backend->loadModules(TDCBackend::MasterDefaultAddress);
  }
  // Releases the backend and its modules while the installed simulation still exists.
  void TearDown() override { backend.reset(); }

  // Walks the flattened description to find the module called `name`, then uses its handle to
  // index the backend's module list. The dynamic_cast skips any same-named entry that is not a
  // histogrammer, and the method throws if none matches.
  Hist& hist(const std::string& name) {
    for (const auto& ref : tdcsim::flatten(description)) {
      if (ref.module->name != name) continue;
      auto* h = dynamic_cast<Hist*>(backend->getModules().at(ref.handle).get());
      if (h) return *h;
    }
    throw std::runtime_error("no histogrammer " + name);
  }
  // Reference channel 1, measure channel 2, both rising; window [0, 20 ns) in bins of 4 LSB.
  Hist& configured(const std::string& name) {
    Hist& h = hist(name);
    h.setRefCh(1, TDCChannel::RISING);
    h.setMeasCh(2, TDCChannel::RISING);
    // The bin width is 4 LSB. For instance, a 5000 ps period with 9 fine bits gives an LSB of
    // about 9.77 ps and bins of about 39 ps.
    h.setBounds(seconds(0), seconds(4 * lsb()), seconds(20e-9));
    return h;
  }
  double lsb() const {
    return description.tdc.period_ps * 1e-12 / std::ldexp(1.0, int(description.tdc.fine_bits));
  }
  // Runs `f` on the simulated histogrammer model named `name` and returns its result, so tests can
  // read firmware-side state such as window counts.
  template <typename F>
  auto withModel(const std::string& name, F&& f) {
    return sim.instrument().withModel<tdcsim::HistogrammerModel>(name, std::forward<F>(f));
  }

  tdcsim::Description description;
  tdcsim::Installation sim;
  std::unique_ptr<TDCBackend> backend;
};

struct Moments {
  double count = 0, mean = 0, sigma = 0;
};
// Count, mean and standard deviation of the bin centres, in seconds.
Moments moments(const std::vector<std::uint64_t>& bins, double width) {
  Moments m;
  double sum = 0, sum2 = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const double x = (static_cast<double>(i) + 0.5) * width;
    m.count += static_cast<double>(bins[i]);
    sum += static_cast<double>(bins[i]) * x;
    sum2 += static_cast<double>(bins[i]) * x * x;
  }
  if (m.count == 0) return m;
  m.mean = sum / m.count;
  m.sigma = std::sqrt(std::max(0.0, sum2 / m.count - m.mean * m.mean));
  return m;
}

TEST_F(Histogramming, CorrelatedPairPeaksAtItsDelayWithItsJitter) {
  Hist& h = configured("hist0");
  const double width = h.getBounds().binWidth->count();
  auto future = h.enableSingle(seconds(0.5));
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  const auto [time, bins] = future.get();
  const Moments m = moments(bins, width);
  // One channel 1 event per pair at 100 kHz for 0.5 s gives 50000 counts. Five Poisson sigmas is
  // about 1118.
  EXPECT_NEAR(m.count, kRateHz * 0.5, 5 * std::sqrt(kRateHz * 0.5));
  const auto peak = std::max_element(bins.begin(), bins.end()) - bins.begin();
  // The fullest bin's centre must lie within one bin of 5 ns.
  EXPECT_NEAR((static_cast<double>(peak) + 0.5) * width, kDelayPs * 1e-12, width);
  EXPECT_NEAR(m.mean, kDelayPs * 1e-12, width);
  // 10% of the 50 ps jitter leaves a 5 ps tolerance on the fitted sigma.
  EXPECT_NEAR(m.sigma, kJitterPs * 1e-12, 0.1 * kJitterPs * 1e-12);
}

TEST_F(Histogramming, SingleShotRunsThreeWindowsAndSumsThem) {
  Hist& h = configured("hist0");
  const std::uint64_t before = withModel("hist0", [](auto& m) { return m.windowsSent(); });
  auto future = h.enableSingle(seconds(2.0));
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  const auto [time, bins] = future.get();
  // Window 0 (the cleared memory), then three windows of 2/3 s.
  EXPECT_EQ(withModel("hist0", [](auto& m) { return m.windowsSent(); }) - before, 4u);
  // The reported integration time is the requested 2 s to within 1 µs.
  EXPECT_NEAR(time.count(), 2.0, 1e-6);
  const double events = kRateHz * 2.0;
  // 100 kHz for 2 s gives 200000 events, with a tolerance of about ±2236.
  EXPECT_NEAR(static_cast<double>(std::accumulate(bins.begin(), bins.end(), std::uint64_t{0})),
              events, 5 * std::sqrt(events));
  EXPECT_FALSE(h.isRunning());
}

// Both histogrammers are enabled through one group call. Equal acquiringSince values on the models
// show that they opened the same window.
TEST_F(Histogramming, GroupMembersStartInTheSameWindow) {
  Hist& h0 = configured("hist0");
  Hist& h1 = configured("hist1");
  Hist::Group group;
  ASSERT_TRUE(group.addHistogram(h0));
  ASSERT_TRUE(group.addHistogram(h1));
  auto futures = group.enableSingle(seconds(0.3));
  ASSERT_EQ(futures.size(), 2u);
  ASSERT_EQ(futures[0].wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(futures[1].wait_for(kWait), std::future_status::ready);
  const auto since0 = withModel("hist0", [](auto& m) { return m.acquiringSince(); });
  const auto since1 = withModel("hist1", [](auto& m) { return m.acquiringSince(); });
  ASSERT_TRUE(since0 && since1);
  EXPECT_EQ(*since0, *since1);
  // Same instant, same inputs: the same histogram.
  const auto bins0 = futures[0].get().second;
  // A non-empty histogram keeps the equality below from passing on two empty results.
  EXPECT_GT(std::accumulate(bins0.begin(), bins0.end(), std::uint64_t{0}), 0u);
  EXPECT_EQ(bins0, futures[1].get().second);
}

TEST_F(Histogramming, CorruptedStreamWordDropsAWindowAndTheNextShowsItLost) {
  Hist& h = configured("hist0");
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Hist::Status> statuses;
  // Every window status is collected under the mutex, and each one wakes the waiters.
  h.setCallback([&](const std::vector<std::uint64_t>&, Hist::Status s) {
    std::lock_guard lock(mutex);
    statuses.push_back(s);
    cv.notify_all();
  });
  // The capture starts before acquisition, so the length warning raised by the corrupted block is
  // recorded.
  tdc_test::LogCapture logs(vizeroLog::WARN);
  h.enable(seconds(0.05), 0);
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kWait, [&] { return pred(statuses); });
  };
  // Two clean windows first, so the lost one has a predecessor whose winID can be compared.
  ASSERT_TRUE(waitFor([](const auto& s) { return s.size() >= 2; }));
  // The next block on the stream, the next window, gets its first words damaged.
  sim.instrument().corruptStream(0, 40, kHist0Stream);
  ASSERT_TRUE(waitFor([](const auto& s) {
    return std::any_of(s.begin(), s.end(), [](const Hist::Status& x) { return x.lost; });
  }));
  h.disable(true);
  // Holding the lock keeps any late callback from changing statuses while they are searched.
  std::lock_guard lock(mutex);
  const auto lost =
      std::find_if(statuses.begin(), statuses.end(), [](const Hist::Status& x) { return x.lost; });
  ASSERT_NE(lost, statuses.begin());
  // A single dropped window makes the next ID jump by 2 instead of 1.
  EXPECT_EQ(lost->winID, std::prev(lost)->winID + 2);  // one window missing
  const auto warnings = logs.warnings();
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    // rfind with position 0 matches only warnings that begin with this text.
    return w.rfind("Received stream with wrong length", 0) == 0;
  }));
}

}  // namespace
