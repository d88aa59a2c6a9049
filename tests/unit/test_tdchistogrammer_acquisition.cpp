// Histogrammer acquisitions: starting and stopping, the start confirmation, window decoding and
// accumulation, single-shot runs.
#include <future>

#include "histogrammer_fixture.h"

using namespace tdc_test;
using hwlink_testing::Transfer;
using hwlink_testing::waitDelivered;

namespace {

using seconds = Hist::seconds;
using Bins = std::vector<std::uint32_t>;

// used bins 4: window [0, 4), bin width 1.
class Acquisition : public HistogrammerTest {
 protected:
  // The window [0, 4) gets bin width 1 (k = 0) and exactly 4 used bins. The recorder is installed
  // before the device log is cleared.
  Hist& loadSmall() {
    Hist& h = load();
    h.setBoundsRaw(0, {}, 4);  // k = 0, 4 bins
    EXPECT_EQ(h.getUsedBins(), 4u);
    h.setCallback(recorder.callback());
    dev->clearLog();
    return h;
  }
  // Keeps only writes that fall inside the first histogrammer's 0x1000-byte register range, as
  // offsets from its base.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> histWrites() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const Transfer& t : dev->writes())
      if (t.address >= kHistBase && t.address < kHistBase + 0x1000)
        out.emplace_back(t.address - kHistBase, t.words.at(0));
    return out;
  }
  TDCChannel::edgeTrigger_type edge(std::uint32_t channel) {
    return static_cast<TDCChannel::edgeTrigger_type>(
        dev->word(channelReg(channel, TDCChannel::EDGETRIGGER)));
  }
  // Callbacks receive a vector sized to the whole 1024-bin memory, so the expected bins are padded
  // with zeros.
  static std::vector<std::uint64_t> bins(std::initializer_list<std::uint64_t> first) {
    std::vector<std::uint64_t> b(first);
    b.resize(1024, 0);
    return b;
  }

  Recorder recorder;
};

// 10.5 gate units are truncated to a duration of 10. The start writes ARM, a trigger word of 0,
// the duration, the window count 7, and finally CONTROL 1. The measure and reference channels are
// held on their edges while running and drop to NONE after the stop.
TEST_F(Acquisition, EnableWritesTheWindowAndStarts) {
  Hist& h = loadSmall();
  h.setMeasCh(3, TDCChannel::FALLING);
  h.setRefCh(1, TDCChannel::RISING);
  dev->clearLog();
  const seconds set = h.enable(seconds(10.5 * kGateUnit), 7);
  EXPECT_DOUBLE_EQ(set.count(), 10 * kGateUnit);
  EXPECT_EQ(histWrites(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{Hist::ARM, 1},
                                                                  {Hist::WINDOW_TRIGGER, 0},
                                                                  {Hist::WINDOW_DURATION, 10},
                                                                  {Hist::WINDOW_COUNT, 7},
                                                                  {Hist::CONTROL, 1}}));
  EXPECT_TRUE(h.isRunning());
  EXPECT_EQ(edge(3), TDCChannel::FALLING);  // the acquisition holds its edges
  EXPECT_EQ(edge(1), TDCChannel::RISING);

  h.disable(true);  // the firmware answers the stop with the end marker
  EXPECT_FALSE(h.isRunning());
  EXPECT_EQ(edge(3), TDCChannel::NONE);
  EXPECT_EQ(edge(1), TDCChannel::NONE);
}

// With an external trigger the duration is written as 0 before the trigger word. The trigger word
// is 0xC0000005 for rising channel 5 and 0x80000006 for falling channel 6. Channels 1 and 2 are
// already in use, and BOTH is refused. None of these refusals writes anything or starts the
// histogram.
TEST_F(Acquisition, ExternalTriggerWindows) {
  Hist& h = loadSmall();
  h.enable(Hist::ChannelAndEdge{5, TDCChannel::RISING}, 3);
  auto writes = histWrites();
  EXPECT_EQ(writes.at(1), std::make_pair(Hist::WINDOW_DURATION, 0u));
  EXPECT_EQ(writes.at(2), std::make_pair(Hist::WINDOW_TRIGGER, 0xC0000005u));
  EXPECT_EQ(edge(5), TDCChannel::RISING);  // the trigger channel must see its edge
  h.disable(true);

  dev->clearLog();
  h.enable(Hist::ChannelAndEdge{6, TDCChannel::FALLING}, 3);
  EXPECT_EQ(histWrites().at(2), std::make_pair(Hist::WINDOW_TRIGGER, 0x80000006u));
  h.disable(true);

  dev->clearLog();
  for (std::uint16_t used : {1, 2}) {  // the reference and measure channels
    try {
      h.enable(Hist::ChannelAndEdge{used, TDCChannel::RISING}, 3);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "Cannot use measure or reference channel as trigger channel for external "
                   "windowing");
    }
  }
  EXPECT_THROW(h.enable(Hist::ChannelAndEdge{5, TDCChannel::BOTH}, 3), std::invalid_argument);
  EXPECT_TRUE(histWrites().empty());
  EXPECT_FALSE(h.isRunning());
}

TEST_F(Acquisition, SecondStartIsRefused) {
  Hist& h = loadSmall();
  h.enable(seconds(1e-3), 1);
  EXPECT_THROW(
      {
        try {
          h.enable(seconds(1e-3), 1);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Histogram already running");
          throw;
        }
      },
      std::runtime_error);
  // Negative and NaN durations are refused with invalid_argument.
  EXPECT_THROW(h.enable(seconds(-1), 1), std::invalid_argument);
  EXPECT_THROW(h.enable(seconds(std::nan("")), 1), std::invalid_argument);
}

// A failed WINDOW_COUNT write throws CommunicationException and leaves the histogram idle, so the
// next start succeeds.
TEST_F(Acquisition, FailedStartLeavesTheHistogramIdle) {
  Hist& h = loadSmall();
  dev->failNext(kHistBase + Hist::WINDOW_COUNT, make_error_code(xfer_error::slverr));
  LogCapture logs;
  EXPECT_THROW(h.enable(seconds(1e-3), 1), CommunicationException);
  EXPECT_FALSE(h.isRunning());
  h.enable(seconds(1e-3), 1);  // the next start works
  h.disable(true);
}

// With 4 bins a window block is 7 words, so 3 bins (6 words) and 5 bins (8 words) are dropped with
// warnings. Window 0 is never delivered, so only window 3 reaches the callback. The end marker
// then delivers one more call with running false and the same bins.
TEST_F(Acquisition, WindowsByLength) {
  Hist& h = loadSmall();
  h.enable(seconds(1e-3), 0);
  LogCapture logs;
  stream(windowWords(0, 0, {0, 0, 0, 0}));  // the first window
  stream(windowWords(1, 0, {1, 2, 3}));     // one bin short: dropped
  stream(windowWords(2, 0, {1, 2, 3, 4, 5}));
  stream(windowWords(3, 0, {4, 3, 2, 1}));
  ASSERT_TRUE(recorder.waitFor(1));
  auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bins, bins({4, 3, 2, 1}));
  EXPECT_EQ(calls[0].status.winID, 3u);
  EXPECT_EQ(logs.warnings(),
            (std::vector<std::string>{"Received stream with wrong length: 6 instead of 7",
                                      "Received stream with wrong length: 8 instead of 7"}));
  stream(endMarker());
  ASSERT_TRUE(recorder.waitFor(2));
  calls = recorder.calls();
  EXPECT_FALSE(calls[1].status.running);
  EXPECT_EQ(calls[1].bins, calls[0].bins);
  {
    std::unique_lock<std::mutex> lock(h.getAccumulator().mutex);
    EXPECT_FALSE(h.getAccumulator().running);
  }
  h.disable(true);  // already ended: returns at once
}

// A first window with counts only warns, with the integral 5, and is not delivered. Window 1 after
// it is not flagged lost. Window 3 after 1 is flagged lost, and window 4 is not.
TEST_F(Acquisition, FirstWindowIsNeverDeliveredAndNumbersAreChecked) {
  Hist& h = loadSmall();
  h.enable(seconds(1e-3), 0);
  LogCapture logs;
  stream(windowWords(17, 0, {0, 5, 0, 0}));  // leftovers of an earlier run
  stream(windowWords(1, 0, {1, 0, 0, 0}));
  stream(windowWords(3, 0, {0, 1, 0, 0}));
  stream(windowWords(4, 0, {0, 0, 1, 0}));
  ASSERT_TRUE(recorder.waitFor(3));
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].status.winID, 1u);
  EXPECT_FALSE(calls[0].status.lost);
  EXPECT_EQ(calls[1].status.winID, 3u);
  EXPECT_TRUE(calls[1].status.lost);
  EXPECT_FALSE(calls[2].status.lost);  // without accumulation each status is its window's
  EXPECT_TRUE(calls[2].status.running);
  EXPECT_EQ(logs.warnings(),
            std::vector<std::string>{"First window ID contains events (Integral = 5). Maybe "
                                     "histogrammer was not stopped correctly?"});
}

// Without accumulation each call carries only its own window. With accumulation the bins add up to
// {1,1,1,0} + {1,0,0,0} + {0,1,0,1} = {2,2,1,1}, and the overflow and lost flags stay set once
// raised. Each case reopens the backend so that it starts from a fresh module.
TEST_F(Acquisition, AccumulationKeepsFlagsOnceSet) {
  struct Case {
    bool accumulate;
    std::vector<std::uint64_t> lastBins;
    bool lastOverflow, lastLost;
  };
  for (const Case& c : {Case{false, bins({0, 1, 0, 1}), false, false},
                        Case{true, bins({2, 2, 1, 1}), true, true}}) {
    SCOPED_TRACE(c.accumulate);
    Hist& h = loadSmall();
    Recorder rec;
    h.setCallback(rec.callback());
    h.setAccumulate(c.accumulate);
    h.enable(seconds(1e-3), 0);
    stream(windowWords(0, 0, {0, 0, 0, 0}));
    stream(windowWords(1, 1, {1, 1, 1, 0}));  // overflow
    stream(windowWords(3, 0, {1, 0, 0, 0}));  // window 2 lost
    stream(windowWords(4, 0, {0, 1, 0, 1}));
    ASSERT_TRUE(rec.waitFor(3));
    const auto calls = rec.calls();
    EXPECT_TRUE(calls[0].status.overflow);
    EXPECT_TRUE(calls[1].status.lost);
    EXPECT_EQ(calls[1].status.overflow, c.accumulate);
    EXPECT_EQ(calls[2].bins, c.lastBins);
    EXPECT_EQ(calls[2].status.overflow, c.lastOverflow);
    EXPECT_EQ(calls[2].status.lost, c.lastLost);
    h.disable(true);
    backend->close();
    ASSERT_FALSE(backend->open(dev->description(), {}, std::chrono::milliseconds(1000)));
  }
}

// After a pause the next start adds to the old bins: {1,2,3,4} + {1,1,1,1} = {2,3,4,5}. Call 1 is
// the end of the paused run, and call 2 is the new window. After disable, enable starts again from
// zero.
TEST_F(Acquisition, PauseKeepsTheBinsForTheNextStart) {
  Hist& h = loadSmall();
  h.setAccumulate(true);
  h.enable(seconds(1e-3), 0);
  stream(windowWords(0, 0, {0, 0, 0, 0}));
  stream(windowWords(1, 0, {1, 2, 3, 4}));
  ASSERT_TRUE(recorder.waitFor(1));
  h.pause(true);
  h.enable(seconds(1e-3), 0);
  stream(windowWords(0, 0, {0, 0, 0, 0}));
  stream(windowWords(1, 0, {1, 1, 1, 1}));
  ASSERT_TRUE(recorder.waitFor(3));  // end of the paused run, then the window
  EXPECT_EQ(recorder.calls()[2].bins, bins({2, 3, 4, 5}));
  h.disable(true);
  h.enable(seconds(1e-3), 0);  // after disable the bins start from zero
  {
    std::unique_lock<std::mutex> lock(h.getAccumulator().mutex);
    EXPECT_EQ(h.getAccumulator().bins, bins({}));
  }
}

// The first call throws and is logged, and the worker still delivers window 2.
TEST_F(Acquisition, CallbackFailuresAreLoggedAndTheWorkerGoesOn) {
  Hist& h = loadSmall();
  std::promise<void> second;
  int calls = 0;
  h.setCallback([&](const std::vector<std::uint64_t>&, Hist::Status) {
    if (++calls == 1) throw std::runtime_error("user code");
    second.set_value();
  });
  LogCapture logs;
  h.enable(seconds(1e-3), 0);
  stream(windowWords(0, 0, {0, 0, 0, 0}));
  stream(windowWords(1, 0, {1, 0, 0, 0}));
  stream(windowWords(2, 0, {1, 0, 0, 0}));
  ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(logs.errors(), std::vector<std::string>{"Histogram callback threw: user code"});
  h.setCallback(nullptr);
}

// --- single shot

TEST_F(Acquisition, SingleShotRunsWindowsOfAtMostThreeQuartersOfASecond) {
  // 2 s are split into windows of at most 0.75 s. Two windows of 1 s are too long, so there are
  // three of 2/3 s each, every one truncated to whole gate units. During the run the gate is set
  // to 0, accumulation is turned on and the user callback is set aside.
  Hist& h = loadSmall();
  h.setGateLen(seconds(3 * kGateUnit));
  dev->clearLog();
  auto future = h.enableSingle(seconds(2.0));
  const std::uint32_t units = static_cast<std::uint32_t>(2.0 / 3 / kGateUnit);
  EXPECT_EQ(reg(Hist::WINDOW_COUNT), 3u);
  EXPECT_EQ(reg(Hist::WINDOW_DURATION), units);
  EXPECT_EQ(reg(Hist::GATE_LENGTH), 0u);  // no gate during the run
  EXPECT_TRUE(h.getAccumulate());
  EXPECT_THROW(
      {
        try {
          h.enableSingle(seconds(1.0));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Already running");
          throw;
        }
      },
      std::runtime_error);

  stream(windowWords(0, 0, {0, 0, 0, 0}));
  stream(windowWords(1, 0, {1, 2, 0, 0}));
  stream(windowWords(2, 0, {1, 0, 3, 0}));
  stream(windowWords(3, 0, {1, 0, 0, 4}));
  endByItself();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The result time is 3 windows times their duration. The bins add to {1,2,0,0} + {1,0,3,0} +
  // {1,0,0,4} = {3,2,3,4}. By the time the future is ready, the gate, the accumulation flag and
  // the callback are back to their earlier state.
  const Hist::SingleResult result = future.get();
  EXPECT_DOUBLE_EQ(result.first.count(), units * kGateUnit * 3);
  EXPECT_EQ(result.second, bins({3, 2, 3, 4}));
  // The histogram is idle and its settings are back when the future is ready.
  EXPECT_FALSE(h.isRunning());
  EXPECT_FALSE(h.getAccumulate());
  EXPECT_DOUBLE_EQ(h.getGateLen()->count(), 3 * kGateUnit);
  EXPECT_EQ(reg(Hist::GATE_LENGTH), 3u);
  EXPECT_EQ(writesTo(Hist::CONTROL), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_TRUE(recorder.calls().empty());  // set aside during the run

  // The user callback is called again afterwards, and another single shot can start at once.
  h.enable(seconds(1e-3), 0);
  stream(windowWords(0, 0, {0, 0, 0, 0}));
  stream(windowWords(1, 0, {1, 0, 0, 0}));
  ASSERT_TRUE(recorder.waitFor(1));
  h.disable(true);
  // A second single shot can start right away. Stopping it with disable makes its future throw
  // acquisition_aborted.
  auto again = h.enableSingle(seconds(0.1));
  h.disable(true);
  EXPECT_THROW(again.get(), Hist::acquisition_aborted);
}

// disable makes the pending future ready at once with acquisition_aborted, and it turns
// accumulation back off.
TEST_F(Acquisition, DisableDuringSingleShotAbortsItsFuture) {
  Hist& h = loadSmall();
  auto future = h.enableSingle(seconds(1.0));
  stream(windowWords(0, 0, {0, 0, 0, 0}));
  stream(windowWords(1, 0, {1, 2, 0, 0}));
  h.disable(true);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  try {
    future.get();
    ADD_FAILURE();
  } catch (const Hist::acquisition_aborted& e) {
    EXPECT_STREQ(e.what(), "Acquisition aborted by caller");
  }
  EXPECT_FALSE(h.getAccumulate());
  EXPECT_FALSE(h.isRunning());
}

// A failed CONTROL write throws CommunicationException and still restores the gate and the
// accumulation flag. A later single shot then starts normally. Durations of 0 and 1e12 s are
// refused.
TEST_F(Acquisition, SingleShotThatCannotStartRestoresItsSettings) {
  Hist& h = loadSmall();
  h.setGateLen(seconds(2 * kGateUnit));
  dev->failNext(kHistBase + Hist::CONTROL, make_error_code(xfer_error::slverr));
  LogCapture logs;
  EXPECT_THROW(h.enableSingle(seconds(1.0)), CommunicationException);
  EXPECT_FALSE(h.isRunning());
  EXPECT_FALSE(h.getAccumulate());
  EXPECT_DOUBLE_EQ(h.getGateLen()->count(), 2 * kGateUnit);
  EXPECT_EQ(reg(Hist::GATE_LENGTH), 2u);
  // Nothing is left pending.
  auto future = h.enableSingle(seconds(1.0));
  h.disable(true);
  EXPECT_THROW(future.get(), Hist::acquisition_aborted);
  EXPECT_THROW(h.enableSingle(seconds(0)), std::invalid_argument);
  EXPECT_THROW(h.enableSingle(seconds(1e12)), std::invalid_argument);
}

// --- start confirmation

TEST_F(Acquisition, StartWaitsForTheRunningRegister) {
  // With a timeout set, enable returns only after the running register reports the start.
  Hist& h = loadSmall();
  h.enableWaitForSOA(std::chrono::milliseconds(10000));
  h.enable(seconds(1e-3), 0);  // the firmware pushes 1 to the running register
  EXPECT_TRUE(h.isRunning());
  h.disable(true);
}

TEST_F(Acquisition, StartWithoutConfirmationTimesOut) {
  // With no confirmation, enable waits 100 ms, logs an error, writes CONTROL 0 after the start,
  // and throws SOA_timeout.
  Hist& h = loadSmall();
  fw().confirmStart = false;
  h.enableWaitForSOA(std::chrono::milliseconds(100));
  LogCapture logs;
  try {
    h.enable(seconds(1e-3), 0);
    ADD_FAILURE();
  } catch (const Hist::SOA_timeout& e) {
    EXPECT_STREQ(e.what(), "Timeout waiting for start of acquisition");
  }
  EXPECT_EQ(logs.errors(), std::vector<std::string>{"Timeout waiting SOA! Disabling histogram..."});
  EXPECT_EQ(writesTo(Hist::CONTROL), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_FALSE(h.isRunning());
}

TEST_F(Acquisition, RunningRegisterPushes) {
  // Pushes to the running register are not checked against a start. 1 is accepted silently, any
  // other value only warns, and an empty push or a push with an error code logs an error.
  struct Case {
    std::vector<std::uint32_t> words;
    std::error_code ec;
    const char* error;
    const char* warning;
  };
  const Case cases[] = {
      {{1}, {}, nullptr, nullptr},
      {{7}, {}, nullptr, "runningCallback received suspicious data: 0x00000007"},
      {{}, {}, "runningCallback received no data. Histogram may be cursed now", nullptr},
      {{1},
       make_error_code(xfer_error::slverr),
       "runningCallback received error. Histogram may be cursed now",
       nullptr},
  };
  load();
  for (const Case& c : cases) {
    LogCapture logs;
    ASSERT_TRUE(dev->push(kHistBase + Hist::RUNNING, c.words, c.ec));
    ASSERT_TRUE(waitDelivered(link()));
    EXPECT_EQ(logs.errors(),
              c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    EXPECT_EQ(logs.warnings(),
              c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
  }
}

// --- groups take over starting and stopping

TEST_F(Acquisition, MembersOfAGroupCannotStartOrStopAlone) {
  // While in a group, every start, stop and pause on the member throws group_error. Once it is
  // removed from the group, it can start and stop on its own again.
  Hist& h = loadSmall();
  Hist::Group group;
  group.addHistogram(h);
  EXPECT_THROW(h.enable(seconds(1e-3), 1), Hist::group_error);
  EXPECT_THROW(h.enable(Hist::ChannelAndEdge{5, TDCChannel::RISING}, 1), Hist::group_error);
  EXPECT_THROW(h.enableSingle(seconds(1)), Hist::group_error);
  EXPECT_THROW(h.disable(true), Hist::group_error);
  try {
    h.pause(false);
    ADD_FAILURE();
  } catch (const Hist::group_error& e) {
    EXPECT_STREQ(e.what(), "Not permitted: histogram is part of group");
  }
  EXPECT_TRUE(group.removeHistogram(h));
  h.enable(seconds(1e-3), 1);
  h.disable(true);
}

TEST_F(Acquisition, DestroyingARunningHistogramStopsIt) {
  loadSmall().enable(seconds(1e-3), 0);
  fw().endOnStop = false;  // nothing comes back; destruction must not wait for it
  dev->clearLog();
  backend->close();
  // The only CONTROL write on close is the stop, 0.
  EXPECT_EQ(writesTo(Hist::CONTROL), std::vector<std::uint32_t>{0});
}

}  // namespace
