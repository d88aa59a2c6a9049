// Legacy histogrammer: pushed blocks with their tags, accumulation, bin geometry, channels,
// trigger words, and the user thread that survives failing reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "../support/tdctree.h"
#include "modules/tdcoldhistogrammermodule.h"

using namespace tdc_test;
using seconds = std::chrono::duration<double>;
using Words = std::vector<std::uint32_t>;
using Bins = std::vector<std::uint64_t>;
using Hist = TDCOldHistogrammerModule;

namespace {

// The histogrammer's base address; the settings, the push target and the status registers are all
// offsets from it.
constexpr std::uint32_t kHist = 0x8000;
constexpr std::size_t kHistPosition = 4;  // master, TDC, two channels, histogrammer
// With 12 fine bits, one LSB is kPeriod / 4096, and the bin-width cases below are measured against
// that.
constexpr double kPeriod = 4000e-12;      // 12 fine bits, trigger clock 100 MHz (tdctree.h)

// The bins every bins callback saw last, and the running states reported.
class Seen {
 public:
  Seen() = default;
  Seen(const Seen&) = delete;
  Seen& operator=(const Seen&) = delete;
  // The module outlives the test body: its thread must not call into a Seen that is gone
  // (setting a callback waits for a call in progress).
  ~Seen() {
    if (!attached_) return;
    attached_->setCallback({});
    attached_->setStateChangeCallback({});
  }
  void attach(Hist& h) {
    attached_ = &h;
    // Takes the module's bins mutex before its own and copies the bins under both, so only the
    // latest block's totals are kept before waiters are woken.
    h.setCallback([this](std::mutex& m, const Bins& bins) {
      std::lock_guard<std::mutex> binsLock(m);
      std::lock_guard<std::mutex> lock(mutex_);
      bins_ = bins;
      cv_.notify_all();
    });
    // Appends every reported running state in order, so states() shows the full sequence of
    // transitions.
    h.setStateChangeCallback([this](bool running) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(running);
      cv_.notify_all();
    });
  }
  bool waitForBins(const Bins& expected) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if the latest copy has not equalled expected within 10 s; an earlier matching
    // copy that was since overwritten does not count.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return bins_ == expected; });
  }
  bool waitForStates(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return states_.size() >= n; });
  }
  std::vector<bool> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

 private:
  // Set by attach; the destructor detaches only a module that was attached.
  Hist* attached_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  Bins bins_;
  std::vector<bool> states_;
};

// A pushed block: (count << 4) | tag per bin.
Words block(const Bins& counts, std::uint32_t tag) {
  Words out;
  // The count is shifted left by 4 and the tag fills the low 4 bits, so a count must fit in 28
  // bits to survive the 32-bit word.
  for (const auto c : counts) out.push_back(static_cast<std::uint32_t>(c << 4 | tag));
  return out;
}

class OldHist : public FakeBackendTest {
 protected:
  // 2^n bins on a TDC of two channels.
  Hist& load(std::uint32_t n = 3, hwlink_testing::TreeNode tdc = tdcNode(2)) {
    // The bin-count exponent is stored before loading, because the module reads it at
    // construction: n = 4 gives 16 bins.
    dev->setWord(kHist + 0x100, n);
    loadTree(
        {std::move(tdc), TreeNode(Hist::TID, versionWord(5, 0, 0), kHist, 0x1000, {kTdcHandle})});
    // Loading transfers are cleared so each test sees only the ones it causes.
    dev->clearLog();
    return module<Hist>(kHistPosition);
  }
  void deliver(const Words& words) {
    // Pushes to kHist + 0x300, then waits until the link has handed the words on, so the module
    // has the block before the test continues.
    ASSERT_TRUE(dev->push(kHist + 0x300, words));
    ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
  }
};

TEST_F(OldHist, ConstructionReadsTheSettings) {
  dev->setWord(kHist + 0x208, 5);
  // Only the low 8 bits are kept, so 0x1FF reads back as 0xFF.
  dev->setWord(kHist + 0x20C, 0x1FF);  // 8 bits are kept
  dev->setWord(kHist + 0x410, 1);
  dev->setWord(kHist + 0x200, 1);
  dev->setWords(kHist + 0x210, {7, 1});
  // The low word comes first: {7, 1} gives 2^32 + 7 events, and 200000000 cycles at the 100 MHz
  // trigger clock give 2 s.
  dev->setWords(kHist + 0x218, {200000000, 0});
  auto& h = load(4);
  EXPECT_STREQ(h.name(), "TDC Old Histogrammer");
  EXPECT_EQ(h.binCount(), 16u);
  EXPECT_EQ(h.getBitTrunc(), 5);
  EXPECT_EQ(h.getTimeOffsetBit(), 0xFFu);
  EXPECT_TRUE(h.getAutoPush());
  EXPECT_EQ(h.getMeasCH(), Hist::channel_t(1, TDCChannel::FALLING));
  EXPECT_EQ(h.getEventsTrig(), std::make_pair(true, (std::uint64_t{1} << 32) + 7));
  EXPECT_EQ(h.getTimeTrig(), std::make_pair(true, seconds(2.0)));
}

TEST_F(OldHist, UnsupportedMemorySizeIsRefused) {
  std::vector<std::string> failures;
  backend->setModuleLoadFailureCB(
      [&](unsigned int, std::optional<std::string>, TDCBackend::ModuleFailureReason,
          std::string message) { failures.push_back(std::move(message)); });
  LogCapture log;
  // 2^40 bins exceed the 2^20 limit, so the module fails to load as invalid metadata.
  dev->setWord(kHist + 0x100, 40);
  loadTree({tdcNode(2), TreeNode(Hist::TID, versionWord(5, 0, 0), kHist, 0x1000, {kTdcHandle})});
  EXPECT_EQ(failures, std::vector<std::string>{"Invalid metadata"});
  EXPECT_EQ(log.errors().front(), "Unsupported histogram memory of 2^40 bins (at most 2^20)");
}

TEST_F(OldHist, BlocksOfTheCurrentTagAccumulateStaleOnesAreDropped) {
  auto& h = load();
  Seen seen;
  seen.attach(h);
  ASSERT_FALSE(h.startIntegration());
  // Starting writes the next tag to 0x404, so only blocks tagged 3 count and the tag-2 block is
  // dropped with a warning.
  EXPECT_EQ(dev->writesTo(kHist + 0x404), Words{3});  // the tag starts at 2

  LogCapture log;
  deliver(block({9, 9, 9, 9, 9, 9, 9, 9}, 2));  // pushed before the start
  deliver(block({1, 2, 3, 4, 5, 6, 7, 0x0FFFFFFF}, 3));
  deliver(block({1, 0, 0, 0, 0, 0, 0, 0x0FFFFFFF}, 3));
  // 64-bit bins: two 28-bit maxima do not wrap.
  EXPECT_TRUE(seen.waitForBins({2, 2, 3, 4, 5, 6, 7, 2 * std::uint64_t{0x0FFFFFFF}}));
  EXPECT_EQ(log.warnings(), std::vector<std::string>{
                                "Discarding histogram data with bad TSG (got 0x00000002 instead "
                                "of 0x00000003)"});

  // After a reset, blocks of the earlier integration are stale and the bins start again.
  ASSERT_FALSE(h.resetBinsCount());
  deliver(block({1, 1, 1, 1, 1, 1, 1, 1}, 3));
  deliver(block({0, 0, 0, 0, 0, 0, 0, 4}, 4));
  EXPECT_TRUE(seen.waitForBins({0, 0, 0, 0, 0, 0, 0, 4}));
  auto [mutex, bins] = h.getBins();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(bins, (Bins{0, 0, 0, 0, 0, 0, 0, 4}));
}

TEST_F(OldHist, MalformedPushesAreDropped) {
  auto& h = load();
  LogCapture log;
  // Seven words against eight bins is refused as a whole block.
  deliver(block({1, 1, 1, 1, 1, 1, 1}, 2));
  // A push that arrives with a link error is also dropped, and the bins remain all zero.
  ASSERT_TRUE(dev->push(kHist + 0x300, block({1, 1, 1, 1, 1, 1, 1, 1}, 2),
                        make_error_code(xfer_error::slverr)));
  ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "Discarding data sent from hardware histogrammer. Data len mismatch (received 7 "
            "words, expected 8) @ 0x00008000");
  EXPECT_EQ(errors[1].rfind("Discarding data sent from hardware histogrammer. Received HWLINK "
                            "error: ",
                            0),
            0u);
  auto [mutex, bins] = h.getBins();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(bins, Bins(8, 0));
}

TEST_F(OldHist, StateChangesAreReportedAndAFailingReadDoesNotStopTheThread) {
  auto& h = load();
  Seen seen;
  seen.attach(h);
  LogCapture log;
  // Each write to 0x404 makes the status register at 0x408 read 1, as the firmware would when
  // integrating.
  dev->onWrite(kHist + 0x404, [&](std::uint32_t, std::uint32_t) {
    dev->setWord(kHist + 0x408, 1);  // the firmware integrates
    return std::error_code{};
  });
  std::atomic<int> reads{0};
  dev->onRead(kHist + 0x408, [&](std::uint32_t at) -> hwlink_testing::ReadAnswer {
    // Only the first status read fails; later reads return the stored word.
    if (reads++ == 0) return xfer_error::slverr;
    return dev->word(at);
  });
  ASSERT_FALSE(h.startIntegration());  // the thread's status read fails
  deliver(block({0, 1, 0, 0, 0, 0, 0, 0}, 3));
  EXPECT_TRUE(seen.waitForBins({0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_FALSE(h.pauseIntegration());  // 0 lands in 0x408
  ASSERT_TRUE(seen.waitForStates(1));
  // Only the transition to false is reported after the pause, and the thread that lost its first
  // read is still delivering bins.
  EXPECT_EQ(seen.states(), std::vector<bool>{false});
  const auto errors = log.errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind("Can't read the integration status: ", 0), 0u) << errors.back();
}

TEST_F(OldHist, BinWidthAndRange) {
  auto& h = load(12);
  ASSERT_FALSE(h.setBitTrunc(3));
  // With N = 12 bins exponent, F = 12 fine bits and T = 3, the bin width is P / 2^9 = P / 512 and
  // the range is P * 2^3 = 8P.
  EXPECT_DOUBLE_EQ(h.getBinW().count(), kPeriod / 512);  // P / 2^(F - T)
  EXPECT_DOUBLE_EQ(h.getFSR().count(), kPeriod * 8);     // P * 2^(T + N - F)

  struct Case {
    const char* what;
    bool range;
    double value;
    std::uint32_t written;
  };
  // A bin width between powers takes the finer one (P / 300 lies between P / 512 and P / 256 and
  // gives 3), and anything below an LSB gives 0. A range must be covered: 2P needs T = 1, 2.1P
  // needs T = 2, and 1e9 s is capped at 31.
  const Case cases[] = {
      {"one LSB", false, kPeriod / 4096, 0},
      {"eight LSB", false, kPeriod / 512, 3},
      {"between powers", false, kPeriod / 300, 3},
      {"below one LSB", false, kPeriod / 1e6, 0},
      {"range of 2 periods", true, 2 * kPeriod, 1},
      {"range just above 2 periods", true, 2.1 * kPeriod, 2},
      {"range beyond the cap", true, 1e9, 31},
  };
  for (const Case& c : cases) {
    dev->clearLog();
    const std::error_code ec = c.range ? h.setFSR(seconds(c.value)) : h.setBinW(seconds(c.value));
    EXPECT_FALSE(ec) << c.what;
    EXPECT_EQ(dev->writesTo(kHist + 0x208), Words{c.written}) << c.what;
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero, negative, NaN and infinity are refused by both setters before any write.
  for (const double bad : {0.0, -1e-9, nan, std::numeric_limits<double>::infinity()}) {
    dev->clearLog();
    EXPECT_EQ(h.setBinW(seconds(bad)), std::errc::invalid_argument) << bad;
    EXPECT_EQ(h.setFSR(seconds(bad)), std::errc::invalid_argument) << bad;
    EXPECT_TRUE(dev->writes().empty()) << bad;
  }
}

TEST_F(OldHist, BitTruncationIsCapped) {
  auto& h = load();
  LogCapture log;
  // Requests above 31 are capped with a warning instead of failing.
  ASSERT_FALSE(h.setBitTrunc(200));
  EXPECT_EQ(dev->writesTo(kHist + 0x208), Words{31});
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"BIT trunc too large. Capping to 31"});
}

TEST_F(OldHist, TimeOffsetInClockPeriods) {
  auto& h = load();
  // 10.5 periods are truncated to 10, and the getter reports 10 periods.
  ASSERT_FALSE(h.setTimeOffset(seconds(10.5 * kPeriod)));
  EXPECT_EQ(dev->writesTo(kHist + 0x20C), Words{10});
  EXPECT_DOUBLE_EQ(h.getTimeOffset().count(), 10 * kPeriod);
  dev->clearLog();
  // The offset must fit in 8 bits (0 to 255), and a negative or NaN time is refused without a
  // write.
  EXPECT_EQ(h.setTimeOffsetBit(256), std::errc::invalid_argument);
  EXPECT_EQ(h.setTimeOffsetBit(-1), std::errc::invalid_argument);
  EXPECT_EQ(h.setTimeOffset(seconds(-kPeriod)), std::errc::invalid_argument);
  EXPECT_EQ(h.setTimeOffset(seconds(std::numeric_limits<double>::quiet_NaN())),
            std::errc::invalid_argument);
  EXPECT_TRUE(dev->writes().empty());
}

TEST_F(OldHist, ChannelsAndTheirEdges) {
  auto& h = load();
  LogCapture log;
  EXPECT_FALSE(h.setMeasCH(1, TDCChannel::RISING));
  EXPECT_FALSE(h.setRefCH(0, TDCChannel::RISING));
  // The measured channel goes to 0x200 and the reference channel to 0x204.
  EXPECT_EQ(dev->writesTo(kHist + 0x200), Words{1});
  EXPECT_EQ(dev->writesTo(kHist + 0x204), Words{0});
  EXPECT_EQ(h.setMeasCH(1, TDCChannel::BOTH), std::errc::invalid_argument);
  // Only RISING or FALLING is accepted, and index 2 does not exist on this two-channel TDC.
  EXPECT_EQ(h.setRefCH(2, TDCChannel::RISING), std::errc::invalid_argument);
  EXPECT_EQ(log.errors(),
            (std::vector<std::string>{"Only RISING and FALLING edge edgeSensitivity is supported!",
                                      "Wrong channel number 2 for reference channel"}));
  dev->failNext(kHist + 0x200, make_error_code(xfer_error::slverr));
  // When the write fails, an error is returned and the cached measured channel keeps its earlier
  // value.
  EXPECT_TRUE(h.setMeasCH(0, TDCChannel::FALLING));
  EXPECT_EQ(h.getMeasCH(), Hist::channel_t(1, TDCChannel::RISING));

  // The edges are requested on the channels when the integration starts.
  ASSERT_FALSE(h.startIntegration());
  EXPECT_EQ(dev->word(channelReg(1, TDCChannel::EDGETRIGGER)), TDCChannel::RISING);
  EXPECT_EQ(dev->word(channelReg(0, TDCChannel::EDGETRIGGER)), TDCChannel::RISING);
}

TEST_F(OldHist, TriggerWords) {
  auto& h = load();
  // The minimum is 100 cycles of the 100 MHz trigger clock, 1e-6 s, and the maximum is 2^64 cycles
  // / 1e8.
  EXPECT_DOUBLE_EQ(h.TimeTrig_min().count(), 1e-6);
  EXPECT_DOUBLE_EQ(h.TimeTrig_max().count(), 18446744073709551616.0 / 1e8);
  struct Case {
    const char* what;
    double seconds;
    Words written;
    bool capped;
  };
  // An hour is 3.6e11 cycles, which is 0x53 * 2^32 + 0xD1AC1000, written low word first. Values
  // outside the limits are clamped with one warning: 0 s becomes 100 cycles and 1e30 s saturates
  // both words.
  const Case cases[] = {
      {"one second at 100 MHz", 1.0, {100000000, 0}, false},
      {"an hour: two words, low first", 3600.0, {0xD1AC1000, 0x53}, false},
      {"below the minimum", 0.0, {100, 0}, true},
      {"beyond 2^64 cycles", 1e30, {0xFFFFFFFF, 0xFFFFFFFF}, true},
  };
  for (const Case& c : cases) {
    dev->clearLog();
    LogCapture log;
    EXPECT_FALSE(h.setTimeTrig(seconds(c.seconds))) << c.what;
    EXPECT_EQ(dev->writes(), (std::vector<hwlink_testing::Transfer>{
                                 hwlink_testing::Transfer::write(kHist + 0x218, c.written)}))
        << c.what;
    EXPECT_EQ(log.warnings().size(), c.capped ? 1u : 0u) << c.what;
  }
  dev->clearLog();
  EXPECT_EQ(h.setTimeTrig(seconds(std::numeric_limits<double>::quiet_NaN())),
            std::errc::invalid_argument);
  EXPECT_TRUE(dev->writes().empty());

  ASSERT_FALSE(h.setEventsTrig((std::uint64_t{1} << 32) + 5));
  ASSERT_FALSE(h.disableTimeTrig());
  EXPECT_EQ(h.getEventsTrig(true), std::make_pair(true, (std::uint64_t{1} << 32) + 5));
  EXPECT_EQ(h.getTimeTrig(true).first, false);
  ASSERT_FALSE(h.disableEventsTrig());
  // Disabling both triggers leaves all four trigger words, events at 0x210 and time at 0x218, at
  // zero.
  EXPECT_EQ(dev->words(kHist + 0x210, 4), (Words{0, 0, 0, 0}));
}

TEST_F(OldHist, NoTriggerClockMeansNoTimeTrigger) {
  // A TDC that publishes no trigger clock (metadata word 4 = 0).
  std::vector<hwlink_testing::TreeNode> channels{channelNode(0), channelNode(1)};
  auto& h = load(3, TreeNode(TDCModule::TID, versionWord(6, 0, 0), kTdcBase, 0x100,
                             {4000, 2, 12, 10, 0, 10}, std::move(channels)));
  EXPECT_EQ(h.TimeTrig_max().count(), 0.0);
  EXPECT_EQ(h.TimeTrig_min().count(), 0.0);
  // Without a trigger clock both limits are 0 and a time trigger is refused as not supported,
  // without a write.
  EXPECT_EQ(h.setTimeTrig(seconds(1)), std::errc::not_supported);
  EXPECT_TRUE(dev->writes().empty());
}

TEST_F(OldHist, BacklogIsBoundedAndCounted) {
  auto& h = load();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  h.setCallback([&, released](std::mutex&, const Bins&) {
    // Only the first call blocks; `first` is touched only by the user thread.
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  });
  ASSERT_FALSE(h.startIntegration());
  deliver(block(Bins(8, 1), 3));
  entered.get_future().wait();  // the user thread is held in the callback
  LogCapture log;
  // With the user thread held, the queue fills to MAX_QUEUED_BLOCKS, and each of the three extra
  // blocks is dropped, counted and logged once.
  for (std::size_t i = 0; i < Hist::MAX_QUEUED_BLOCKS + 3; ++i) deliver(block(Bins(8, 1), 3));
  EXPECT_EQ(h.droppedBlocks(), 3u);
  EXPECT_EQ(log.errors().size(), 3u);
  release.set_value();
  h.setCallback({});  // waits for the call in progress: the callback uses this test's locals
}

}  // namespace
