// Time tagging on the fake device: configuration, the stream path to the callback, the
// acquisition states, lost events.
#include <gtest/gtest.h>

#include <future>

#include "../support/logcapture.h"
#include "ttmfixture.h"

using namespace tdc_test;

namespace {

using M = TTMModule::measurement;
constexpr auto R = TDCChannel::RISING;
constexpr auto F = TDCChannel::FALLING;
using Edges = std::map<std::uint8_t, TDCChannel::edgeTrigger_type>;

class TTM : public TTMTest {};

TEST_F(TTM, ConstructionStopsTaggingAndClearsTheEdgeFilter) {
  load();
  EXPECT_EQ(dev->writesTo(kTtm + TTMModule::TTM_ENABLE), std::vector<std::uint32_t>{0});
  EXPECT_EQ(dev->writesTo(kTtm + TTMModule::EDGE_FILTER),
            (std::vector<std::uint32_t>{0x80, 0, 0, 0}));
}

TEST_F(TTM, EnableRequestsTheEdgesAndStartsDisableReleasesThem) {
  auto& ttm = load();
  dev->clearLog();
  ttm.enable({}, TTMModule::HW_LSB, {{1, R}, {2, TDCChannel::BOTH}, {3, F}}, TDCChannel::NONE);
  EXPECT_EQ(dev->writesTo(kTtm + TTMModule::EDGE_FILTER),
            (std::vector<std::uint32_t>{0x80, 1, 3, 2}));
  EXPECT_EQ(dev->word(edgeRegister(1)), 1u);
  EXPECT_EQ(dev->word(edgeRegister(2)), 3u);
  EXPECT_EQ(dev->word(edgeRegister(3)), 2u);
  EXPECT_EQ(dev->writesTo(kTtm + TTMModule::TTM_ENABLE), std::vector<std::uint32_t>{1});

  ttm.disable();
  EXPECT_EQ(dev->writesTo(kTtm + TTMModule::TTM_ENABLE), (std::vector<std::uint32_t>{1, 0}));
  for (unsigned int i = 0; i < kChannelCount; ++i) EXPECT_EQ(dev->word(edgeRegister(i)), 0u);
}

TEST_F(TTM, DefaultEdgeAppliesToChannelsNotInTheMapAndSyncStaysRising) {
  LogCapture logs;
  auto& ttm = load();
  dev->clearLog();
  ttm.enable({}, TTMModule::HW_LSB, {{2, TDCChannel::NONE}}, TDCChannel::BOTH);
  // The filter gets the request as given; the SYNC channel itself only triggers on RISING.
  EXPECT_EQ(dev->writesTo(kTtm + TTMModule::EDGE_FILTER),
            (std::vector<std::uint32_t>{0x83, 3, 0, 3}));
  EXPECT_EQ(dev->word(edgeRegister(0)), 1u);
  EXPECT_EQ(dev->word(edgeRegister(2)), 0u);
  ttm.disable();
}

TEST_F(TTM, MisuseIsRefusedWithoutSideEffects) {
  auto& ttm = load();
  const auto expectLogicError = [](auto&& f, const char* text) {
    try {
      f();
      ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  EXPECT_THROW(ttm.enable({}, 0, {{4, R}}, TDCChannel::NONE), std::invalid_argument);
  EXPECT_THROW(ttm.enable({}, 0, {{1, static_cast<TDCChannel::edgeTrigger_type>(7)}}, R),
               std::invalid_argument);
  EXPECT_EQ(ttm.set_channels_edges({{9, R}}, TDCChannel::NONE), std::errc::invalid_argument);
  EXPECT_TRUE(dev->writesTo(kTtm + TTMModule::TTM_ENABLE).size() == 1);  // construction only

  ttm.enable({}, 0, {}, R);
  expectLogicError([&] { ttm.enable({}, 0, {}, R); }, "TTM already running");
  expectLogicError([&] { ttm.queue_discard(); }, "Cannot discard the queue while TTM is running");
  expectLogicError([&] { ttm.queue_waitEmpty(std::chrono::milliseconds(0)); },
                   "Cannot wait for queue empty while TTM is running");
  ttm.disable();
  // No end marker yet: the previous acquisition still drains.
  expectLogicError([&] { ttm.enable({}, 0, {}, R); },
                   "Previous acquisition queue is not yet empty");
  EXPECT_FALSE(ttm.queue_waitEmpty(std::chrono::milliseconds(1)));
}

TEST_F(TTM, StreamBlocksReachTheCallbackUntilTheEndMarker) {
  auto& ttm = load();
  Collector got;
  ttm.enable(got.callback(), TTMModule::HW_LSB, {{1, TDCChannel::BOTH}, {2, R}}, TDCChannel::NONE);
  EXPECT_EQ(ttm.get_conversion_factor(), 0u);
  const std::uint64_t base = 0x0000000701000000ull;
  auto words = packet(base, {tag(1, R, 10), tag(1, F, 20), tag(2, R, 30)});
  // A block that ends inside the packet, the rest with the end marker.
  dev->stream(kStream, {words.begin(), words.begin() + 3});
  dev->stream(kStream, {words.begin() + 3, words.end()});
  ttm.disable();
  dev->stream(kStream, {kEndMarker});

  EXPECT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(got.all(), (std::vector<M>{{1, R, base | 10}, {1, F, base | 20}, {2, R, base | 30}}));
  EXPECT_EQ(ttm.captured_events(), 3u);
  EXPECT_EQ(ttm.queue_size(), 0u);

  // Idle again: a new acquisition may start, and counts from zero.
  ttm.enable(got.callback(), TTMModule::HW_LSB, {}, R);
  EXPECT_EQ(ttm.captured_events(), 0u);
  ttm.disable();
}

TEST_F(TTM, TimestampsConvertToTheRequestedUnit) {
  auto& ttm = load();
  Collector got;
  // LSB 15625 fs; a unit of 1 ns gives the factor 2^58 (64 LSB = 1 ns).
  ttm.enable(got.callback(), 1000000, {{1, R}}, TDCChannel::NONE);
  EXPECT_EQ(ttm.get_conversion_factor(), std::uint64_t{1} << 58);
  dev->stream(kStream, packet(0, {tag(1, R, 640)}));
  ttm.disable();
  dev->stream(kStream, {kEndMarker});
  ASSERT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(got.all(), (std::vector<M>{{1, R, 10}}));
}

TEST_F(TTM, DiscardDropsWhatIsLeftUpToTheEndMarker) {
  auto& ttm = load();
  Collector got;
  std::promise<void> first;
  auto delivered = first.get_future();
  ttm.enable(
      [&](std::vector<M> v) {
        got.callback()(std::move(v));
        first.set_value();
      },
      TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  dev->stream(kStream, packet(0, {tag(1, R, 1)}));
  delivered.wait();
  ttm.disable();
  ttm.queue_discard();
  dev->stream(kStream, packet(0, {tag(1, R, 2), tag(1, R, 3)}));
  dev->stream(kStream, {kEndMarker});
  EXPECT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(got.all(), (std::vector<M>{{1, R, 1}}));

  // After the end marker the decoder delivers again.
  ttm.queue_discard();  // idle: nothing to do
  Collector next;
  ttm.enable(next.callback(), TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  dev->stream(kStream, packet(0, {tag(1, R, 4)}));
  ttm.disable();
  dev->stream(kStream, {kEndMarker});
  ASSERT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(next.all(), (std::vector<M>{{1, R, 4}}));
}

TEST_F(TTM, ACallbackThatThrowsIsLoggedAndTaggingGoesOn) {
  LogCapture logs;
  auto& ttm = load();
  int calls = 0;
  ttm.enable(
      [&](std::vector<M>) {
        ++calls;
        throw std::runtime_error("disk full");
      },
      TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  dev->stream(kStream, packet(0, {tag(1, R, 1)}));
  dev->stream(kStream, packet(0, {tag(1, R, 2)}));
  ttm.disable();
  dev->stream(kStream, {kEndMarker});
  ASSERT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(calls, 3);  // the end marker's block too (with no measurement)
  EXPECT_EQ(ttm.captured_events(), 2u);
  const auto errors = logs.errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Time-tag callback failed: disk full"), 3);
}

TEST_F(TTM, LostEventsCountFromTheEnable) {
  auto& ttm = load();
  dev->setWord(kTtm + TTMModule::LOST_HI, 1);
  dev->setWord(kTtm + TTMModule::LOST_LO, 10);
  ttm.enable({}, TTMModule::HW_LSB, {}, R);
  dev->setWord(kTtm + TTMModule::LOST_LO, 25);
  EXPECT_EQ(ttm.lost_events(), 15u);
  dev->setWord(kTtm + TTMModule::LOST_HI, 2);
  EXPECT_EQ(ttm.lost_events(), (std::uint64_t{1} << 32) + 15);
  ttm.disable();

  dev->failNext(kTtm + TTMModule::LOST_HI, make_error_code(xfer_error::slverr));
  try {
    ttm.lost_events();
    FAIL();
  } catch (const CommunicationException& e) {
    EXPECT_EQ(e.address, kTtm + TTMModule::LOST_HI);
  }
}

TEST_F(TTM, AnEdgeFilterThatCantBeWrittenIsReported) {
  LogCapture logs;
  auto& ttm = load();
  dev->clearLog();
  dev->failAlways(kTtm + TTMModule::EDGE_FILTER, make_error_code(xfer_error::slverr));
  EXPECT_EQ(ttm.set_channels_edges({{1, R}}, TDCChannel::NONE),
            std::make_error_code(std::errc::function_not_supported));
  EXPECT_EQ(dev->writesTo(kTtm + TTMModule::EDGE_FILTER).size(), 1u);  // stops at the first
  const auto warnings = logs.warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back().rfind("Failed to set channel edges/filter. Missing TTM hardware "
                                  "support? Error: ",
                                  0),
            0u);
  // enable goes on with a warning.
  ttm.enable({}, TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  EXPECT_EQ(logs.warnings().back(), "Error while setting channel edges");
  EXPECT_EQ(dev->writesTo(kTtm + TTMModule::TTM_ENABLE).back(), 1u);
  ttm.disable();
}

TEST_F(TTM, AnImpossibleWordLayoutFailsTheModuleLoad) {
  // Channel bits and edge bit together beyond 8 leave fewer than the 24 timestamp bits the
  // header's time-base bits need.
  const std::pair<std::uint32_t, std::uint32_t> layouts[] = {{32, 1}, {8, 1}, {9, 0}};
  for (const auto& [channelBits, edgeBit] : layouts) {
    SCOPED_TRACE(testing::Message() << channelBits << " channel bits, edge bit " << edgeBit);
    TearDown();
    SetUp();
    setTtmRegisters(channelBits, edgeBit);
    std::vector<TDCBackend::ModuleFailureReason> reasons;
    std::vector<std::string> messages;
    backend->setModuleLoadFailureCB([&](unsigned int, std::optional<std::string>,
                                        TDCBackend::ModuleFailureReason r, std::string m) {
      reasons.push_back(r);
      messages.push_back(m);
    });
    {
      LogCapture logs;
      dev->loadTree(hwlink_testing::buildImage(tree()));
      answerTypeIDs(tree());
      backend->loadModules(TDCBackend::MasterDefaultAddress);
    }
    EXPECT_EQ(reasons, std::vector<TDCBackend::ModuleFailureReason>{TDCBackend::GENERIC_ERROR});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Unsupported time-tag word layout", 0), 0u) << messages[0];
    EXPECT_EQ(backend->getModules().back(), nullptr);
  }
}

TEST_F(TTM, WordsTheEdgeFilterDoesNotPassAreDroppedAndCountedAsLost) {
  LogCapture logs;
  auto& ttm = load();
  Collector got;
  ttm.enable(got.callback(), TTMModule::HW_LSB, {{1, R}, {2, F}}, TDCChannel::NONE);
  // Channel 3 is not tagged, channel 1 has no falling edge, channel 2 no rising edge, and the
  // TDC has no channel 9: such words only come from a corrupted stream.
  dev->stream(kStream, packet(0x100000000ull, {tag(1, R, 10), tag(3, R, 20), tag(1, F, 30),
                                               tag(2, R, 40), tag(9, F, 50), tag(2, F, 60)}));
  ttm.disable();
  dev->stream(kStream, {kEndMarker});
  EXPECT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(got.all(), (std::vector<M>{{1, R, 0x100000000ull | 10}, {2, F, 0x100000000ull | 60}}));
  EXPECT_EQ(ttm.lost_events(), 4u);
  EXPECT_FALSE(logs.warnings().empty());

  // A new acquisition counts from zero again.
  ttm.enable(got.callback(), TTMModule::HW_LSB, {}, R);
  EXPECT_EQ(ttm.lost_events(), 0u);
  ttm.disable();
}

TEST_F(TTM, ClosingWhileRunningStopsTheFirmware) {
  auto& ttm = load();
  Collector got;
  ttm.enable(got.callback(), TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  dev->stream(kStream, packet(0, {tag(1, R, 1)}));
  backend->close();
  EXPECT_EQ(dev->writesTo(kTtm + TTMModule::TTM_ENABLE).back(), 0u);
}

}  // namespace
