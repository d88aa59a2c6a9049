// The TDC core module: timing constants from its metadata and the index of its channels.
#include <gtest/gtest.h>

#include <cmath>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "../support/tdctree.h"
#include "modules/tdcchannel.h"
#include "modules/virtual/tdcmodule.h"

using namespace tdc_test;

namespace {

class TDC : public FakeBackendTest {
 protected:
  // Channel c sits at position 2 + c in the backend's module list, after the two modules that
  // precede it.
  TDCModule& tdc() { return module<TDCModule>(kTdcHandle); }
  TDCChannel& ch(std::uint32_t c) { return module<TDCChannel>(2 + c); }

  // A channel made outside the backend's list, on the loaded TDC module.
  std::unique_ptr<TDCSoftwareModule> standaloneChannel(std::uint32_t index) {
    // The word at the node's base is set to the channel TID so the created module finds its own
    // type there; metadata links it to the loaded TDC with the given index.
    auto node = std::make_shared<tdc::Node>(TDCChannel::TID, versionWord(3, 0, 0),
                                            channelBase(index), 0x500);
    node->metadata = {kTdcHandle, index, 4};
    dev->setWord(channelBase(index), TDCChannel::TID);
    std::optional<std::string> name;
    // The caller owns the result, and destroying it is what the DestroyedChannelLeavesTheIndex
    // test exercises.
    return TDCSoftwareModule::create(link(), 9, *backend, nullptr, node, name);
  }
};

TEST_F(TDC, TimingConstantsComeFromMetadata) {
  loadTree({tdcNode(3, 10)});
  EXPECT_STREQ(tdc().name(), "TDC");
  EXPECT_EQ(tdc().typeID(), 0x5444434Du);
  EXPECT_DOUBLE_EQ(tdc().period, 4000e-12);
  // A period of 4000 ps gives 4000e-12 s, and 12 fine bits give LSB = period / 2^12 = period /
  // 4096; a delay width of 10 gives the mask 2^10 - 1 = 1023.
  EXPECT_EQ(tdc().ch_num, 3u);
  EXPECT_EQ(tdc().fineBits, 12u);
  EXPECT_EQ(tdc().gateExponent, 10u);
  EXPECT_EQ(tdc().beltbusClock, 100000000u);
  EXPECT_DOUBLE_EQ(tdc().LSB_s, 4000e-12 / 4096);
  EXPECT_EQ(tdc().virtualDelayMask, 1023u);
  EXPECT_TRUE(tdc().virtualDelayPresent());
}

TEST_F(TDC, VirtualDelayWidths) {
  struct Case {
    int width;  // negative: no metadata word 5
    std::uint32_t mask;
    int maxRaw;
    std::size_t errorLines;
  };
  // For each width, the largest raw delay is mask >> 1 and the smallest is its negation: for width
  // 31, 0x7FFFFFFF >> 1 = 0x3FFFFFFF.
  const Case cases[] = {
      {-1, 0, 0, 1},  // the missing word is logged as every missing metadata word is
      {0, 0, 0, 0},
      {1, 1, 0, 0},
      {31, 0x7FFFFFFF, 0x3FFFFFFF, 0},
      {32, 0xFFFFFFFF, 0x7FFFFFFF, 0},
      {40, 0xFFFFFFFF, 0x7FFFFFFF, 0},  // wider than the register: the whole register
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // Reopened for every case so that each tree is loaded into a fresh module list and its errors
    // are counted alone.
    backend->close();
    ASSERT_FALSE(backend->open(dev->description(), {}, std::chrono::milliseconds(1000)));
    LogCapture log;
    loadTree({tdcNode(1, c.width)});
    EXPECT_EQ(tdc().virtualDelayMask, c.mask);
    EXPECT_EQ(tdc().virtualDelayPresent(), c.mask != 0);
    EXPECT_EQ(ch(0).getMaxVirtualDelayRaw(), c.maxRaw);
    EXPECT_EQ(ch(0).getMinVirtualDelayRaw(), -c.maxRaw);
    EXPECT_EQ(log.errors().size(), c.errorLines);
  }
}

TEST_F(TDC, UnknownChannelIndex) {
  loadTree({tdcNode(2)});
  // An unknown index escapes as std::out_of_range from the map lookup, carrying that lookup's own
  // message.
  EXPECT_EQ(messageOf([&] { tdc().ch(2); }), "invalid map<K, T> key");
  EXPECT_THROW(tdc().ch(2), std::out_of_range);
}

TEST_F(TDC, DuplicatedChannelIndexFailsTheSecondChannel) {
  auto node = tdcNode(2);
  node.children.push_back(channelNode(1));
  std::vector<std::string> failures;
  backend->setModuleLoadFailureCB(
      [&](unsigned int, std::optional<std::string>, TDCBackend::ModuleFailureReason,
          std::string message) { failures.push_back(std::move(message)); });
  LogCapture log;
  loadTree({node});
  // Only the second channel with index 1 fails: its load failure is reported with this reason, its
  // slot 4 stays null, and the index keeps the first one.
  EXPECT_EQ(failures, std::vector<std::string>{"Duplicated channel index"});
  EXPECT_EQ(log.errors().front(), "A channel with index 1 was already registered on this TDC");
  EXPECT_EQ(&tdc().ch(1), &ch(1));
  EXPECT_EQ(backend->getModules().at(4), nullptr);
}

TEST_F(TDC, DestroyedChannelLeavesTheIndex) {
  loadTree({tdcNode(2)});
  auto extra = standaloneChannel(5);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(&tdc().ch(5), extra.get());
  LogCapture log;
  // Destroying the channel removes its index entry silently, so the TDC no longer refers to a
  // freed module.
  extra.reset();
  EXPECT_THROW(tdc().ch(5), std::out_of_range);
  EXPECT_TRUE(log.warnings().empty());
  // The module no longer reaches it: only the two loaded channels are read.
  dev->setWord(channelReg(0, TDCChannel::VIRTUAL_DELAY_ENABLE), 1);
  dev->setWord(channelReg(1, TDCChannel::VIRTUAL_DELAY_ENABLE), 1);
  dev->clearLog();
  EXPECT_TRUE(tdc().virtualDelayEnabled());
  EXPECT_EQ(
      dev->reads(),
      (std::vector<hwlink_testing::Transfer>{
          hwlink_testing::Transfer::read(channelReg(0, TDCChannel::VIRTUAL_DELAY_ENABLE), {1}),
          hwlink_testing::Transfer::read(channelReg(1, TDCChannel::VIRTUAL_DELAY_ENABLE), {1})}));
}

TEST_F(TDC, VirtualDelayEnableWalksTheChannelsInOrder) {
  loadTree({tdcNode(3)});
  dev->clearLog();
  // Writes go out in channel index order, one per channel.
  tdc().setVirtualDelayEnable(true);
  std::vector<std::uint32_t> written;
  for (const auto& t : dev->writes()) written.push_back(t.address);
  EXPECT_EQ(written, (std::vector<std::uint32_t>{channelReg(0, TDCChannel::VIRTUAL_DELAY_ENABLE),
                                                 channelReg(1, TDCChannel::VIRTUAL_DELAY_ENABLE),
                                                 channelReg(2, TDCChannel::VIRTUAL_DELAY_ENABLE)}));
  EXPECT_TRUE(tdc().virtualDelayEnabled());
  dev->setWord(channelReg(1, TDCChannel::VIRTUAL_DELAY_ENABLE), 0);
  dev->clearLog();
  EXPECT_FALSE(tdc().virtualDelayEnabled());
  // Reading also walks in index order and returns false at the first disabled channel: with
  // channel 1 off, only channels 0 and 1 are read.
  EXPECT_EQ(dev->reads().size(), 2u);  // stops at the first disabled channel
}

TEST_F(TDC, WithoutChannelsVirtualDelayCountsAsEnabled) {
  loadTree({TreeNode(TDCModule::TID, versionWord(6, 0, 0), kTdcBase, 0x100, tdcMetadata(0))});
  dev->clearLog();
  // With no channels, the walk finds no disabled one, so the answer is true without touching the
  // device.
  EXPECT_TRUE(tdc().virtualDelayEnabled());
  EXPECT_TRUE(dev->log().empty());
}

}  // namespace
