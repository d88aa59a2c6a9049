// Histogrammer groups: membership rules and the synchronizer bits around starts and stops.
#include <algorithm>
#include <future>

#include "histogrammer_fixture.h"

using namespace tdc_test;
using hwlink_testing::Transfer;

namespace {

using seconds = Hist::seconds;
using Group = Hist::Group;

// Runs f and passes only if it throws std::logic_error whose message equals text exactly;
// returning normally records a non-fatal failure and the test goes on, while any other exception
// type escapes to the test.
template <typename F>
void expectLogicError(F&& f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

class HistogrammerGroup : public HistogrammerTest {
 protected:
  // The synchronizer's bit word at base + 0x204: the tests expect a member's bit to read 0 while
  // the group holds it and the word to be all ones when nothing is held.
  std::uint32_t bitWord() { return dev->word(kSyncBase + 0x204); }
  // Counts writes to base + 0x200, which these tests treat as apply strobes of the synchronizer.
  std::size_t applies() { return dev->writesTo(kSyncBase + 0x200).size(); }
  // Position in the device log of the last write of `value` to `address`.
  std::ptrdiff_t lastWrite(std::uint32_t address, std::uint32_t value) {
    // Scans backwards so the latest matching write wins; -1 means no write of that value reached
    // that address.
    const auto log = dev->log();
    for (std::size_t i = log.size(); i-- > 0;)
      if (log[i].kind == Transfer::Kind::Write && log[i].address == address &&
          log[i].words.at(0) == value)
        return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
};

// Adding a histogram clears its bit with one apply, and a second add to any group throws; removing
// a non-member returns false and writes nothing, while removing a member sets the bit again with a
// second apply.
TEST_F(HistogrammerGroup, MembersAreHeldUntilRemoved) {
  Hist& h = load();
  Group group;
  EXPECT_TRUE(group.addHistogram(h));
  EXPECT_EQ(bitWord(), ~(1u << kHistBit));
  EXPECT_EQ(applies(), 1u);
  expectLogicError([&] { group.addHistogram(h); },
                   "Can't add an histogram which is already in another group");
  Group other;
  expectLogicError([&] { other.addHistogram(h); },
                   "Can't add an histogram which is already in another group");

  EXPECT_FALSE(group.removeHistogram(hist2()));
  EXPECT_TRUE(group.removeHistogram(h));
  EXPECT_EQ(bitWord(), ~0u);
  EXPECT_EQ(applies(), 2u);
  EXPECT_FALSE(group.removeHistogram(h));
}

TEST_F(HistogrammerGroup, OneSynchronizerPerGroup) {
  Hist& h = load();
  Group group;
  group.addHistogram(h);
  // Cleared so that the check below proves the two refused adds wrote nothing at all.
  dev->clearLog();
  expectLogicError([&] { group.addHistogram(hist3()); },
                   "Can't add histogram: synchronizer is different from current group "
                   "synchronizer");
  // hist4 has no synchronizer, which is refused even though the group already has one.
  expectLogicError([&] { group.addHistogram(hist4()); },
                   "Can't add an histogram without an associated synchronizer");
  EXPECT_TRUE(dev->writes().empty());
  // The refused histogram still works on its own.
  hist3().enable(seconds(1e-3), 1);
  hist3().disable(true);

  // Once the last member has left, the group takes any synchronizer.
  group.removeHistogram(h);
  // After the removal the group is empty, so hist3's synchronizer at kSync2Base becomes the
  // group's and h is now the one refused.
  EXPECT_TRUE(group.addHistogram(hist3()));
  EXPECT_EQ(dev->word(kSync2Base + 0x204), ~(1u << kHist3Bit));
  expectLogicError([&] { group.addHistogram(h); },
                   "Can't add histogram: synchronizer is different from current group "
                   "synchronizer");
}

// A running histogram can't join, and while the group runs it can neither gain nor lose members;
// after disable, removal works again.
TEST_F(HistogrammerGroup, RunningStateLocksMembership) {
  Hist& h = load();
  h.enable(seconds(1e-3), 0);
  Group group;
  expectLogicError([&] { group.addHistogram(h); }, "Can't add a running histogram to a group");
  h.disable(true);
  group.addHistogram(h);
  group.enable(seconds(1e-3), 0);
  expectLogicError([&] { group.addHistogram(hist2()); },
                   "Can't add histograms while group is running");
  expectLogicError([&] { group.removeHistogram(h); },
                   "Can't remove histogram while group is running");
  group.disable(true);
  EXPECT_TRUE(group.removeHistogram(h));
}

TEST_F(HistogrammerGroup, EmptyGroup) {
  load();
  Group group;
  dev->clearLog();
  // Both start paths refuse an empty group, while disable and pause on it throw nothing and reach
  // no register.
  expectLogicError([&] { group.enable(seconds(1e-3), 1); }, "Can't enable an empty group");
  expectLogicError([&] { group.enableSingle(seconds(1)); }, "Can't enable an empty group");
  group.disable(true);
  group.pause(false);
  EXPECT_FALSE(group.isRunning());
  EXPECT_TRUE(dev->writes().empty());
}

TEST_F(HistogrammerGroup, StartReleasesEveryMemberWithOneApply) {
  Hist& h = load();
  Hist& h2 = hist2();
  Group group;
  group.addHistogram(h2);
  group.addHistogram(h);
  dev->clearLog();
  // 5.5 gate units come back as 5, so the window set is rounded down to whole gate units and the
  // actual value is returned.
  const seconds set = group.enable(seconds(5.5 * kGateUnit), 4);
  EXPECT_DOUBLE_EQ(set.count(), 5 * kGateUnit);
  EXPECT_TRUE(group.isRunning());
  EXPECT_TRUE(h.isRunning());
  EXPECT_TRUE(h2.isRunning());
  // Both bits cleared and applied, both armed, then one apply releases both.
  EXPECT_EQ(applies(), 2u);
  // The releasing apply must follow both CONTROL = 1 writes, so that neither member starts before
  // the other is armed.
  const auto release = lastWrite(kSyncBase + 0x200, 431136);
  EXPECT_GT(release, lastWrite(kHistBase + Hist::CONTROL, 1));
  EXPECT_GT(release, lastWrite(kHist2Base + Hist::CONTROL, 1));
  EXPECT_EQ(bitWord(), ~0u);
  expectLogicError([&] { group.enable(seconds(1e-3), 1); },
                   "At least one histogram in group is already running");

  dev->clearLog();
  group.disable(true);
  EXPECT_FALSE(group.isRunning());
  // Held first, so that all stop in the same window; the bits stay 0 until the next start.
  EXPECT_EQ(bitWord(), ~(1u << kHistBit | 1u << kHist2Bit));
  // The holding apply comes before both CONTROL = 0 writes, the reverse of the start order.
  const auto hold = lastWrite(kSyncBase + 0x200, 431136);
  EXPECT_LT(hold, lastWrite(kHistBase + Hist::CONTROL, 0));
  EXPECT_LT(hold, lastWrite(kHist2Base + Hist::CONTROL, 0));
}

TEST_F(HistogrammerGroup, TriggeredAndSingleShotStarts) {
  Hist& h = load();
  Group group;
  group.addHistogram(h);
  group.addHistogram(hist2());
  // A channel-and-edge start writes the same trigger word to every member: channel 5 on its
  // falling edge gives 0x80000005 in both.
  group.enable(Hist::ChannelAndEdge{5, TDCChannel::FALLING}, 2);
  EXPECT_EQ(reg(Hist::WINDOW_TRIGGER), 0x80000005u);
  EXPECT_EQ(dev->word(kHist2Base + Hist::WINDOW_TRIGGER), 0x80000005u);
  group.pause(false);
  group.disable(true);

  // Each future resolves with that member's bins. Windows 1 and 2 carry i + 1 in every bin and
  // window 0 carries zeros, so the sum is 2 * (i + 1): 2 for h and 4 for hist2.
  auto futures = group.enableSingle(seconds(1.0));
  ASSERT_EQ(futures.size(), 2u);  // by base address: h, then hist2
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint8_t id = fw(i).stream;
    stream(windowWords(0, 0, std::vector<std::uint32_t>(1024, 0)), id);
    stream(windowWords(1, 0, std::vector<std::uint32_t>(1024, std::uint32_t(i + 1))), id);
    stream(windowWords(2, 0, std::vector<std::uint32_t>(1024, std::uint32_t(i + 1))), id);
    endByItself(i);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    auto result = futures[i].get();
    EXPECT_EQ(result.second, std::vector<std::uint64_t>(1024, 2 * (i + 1)));
  }
}

TEST_F(HistogrammerGroup, DestroyedGroupStopsAndReleasesItsMembers) {
  Hist& h = load();
  {
    Group group;
    group.addHistogram(h);
    group.enable(seconds(1e-3), 0);
  }
  // Leaving scope disabled the running member and released its bit, so h can run alone again.
  EXPECT_FALSE(h.isRunning());
  EXPECT_EQ(bitWord(), ~0u);
  h.enable(seconds(1e-3), 1);  // on its own again
  h.disable(true);
}

TEST_F(HistogrammerGroup, DestroyedHistogramLeavesItsGroup) {
  Hist& h = load();
  Group group;
  group.addHistogram(h);
  group.enable(seconds(1e-3), 0);
  // Closing the backend destroys h, which takes itself out of the group, leaving it empty and
  // stopped.
  backend->close();
  EXPECT_FALSE(group.isRunning());
  expectLogicError([&] { group.enable(seconds(1e-3), 1); }, "Can't enable an empty group");
}

TEST_F(HistogrammerGroup, HistogramDestroyedOnALostDeviceStillLeavesItsGroup) {
  Hist& h = load();
  Group group;
  group.addHistogram(h);
  group.enable(seconds(1e-3), 0);
  LogCapture logs;
  dev->disconnect();
  // With the device gone the stop fails and an error is logged, yet membership is still dropped.
  backend->close();  // nothing can be stopped, yet the group forgets the histogram
  EXPECT_FALSE(group.isRunning());
  expectLogicError([&] { group.enable(seconds(1e-3), 1); }, "Can't enable an empty group");
  EXPECT_FALSE(logs.errors().empty());
}

}  // namespace
