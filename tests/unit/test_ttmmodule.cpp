// Time tagging on the fake device: configuration, the stream path to the callback, the
// acquisition states, lost events.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <span>

#include "../support/logcapture.h"
#include "modules/linkstream.h"
#include "ttmfixture.h"

using namespace tdc_test;

namespace {

using M = TTMModule::measurement;
constexpr auto R = TDCChannel::RISING;
constexpr auto F = TDCChannel::FALLING;
using Edges = std::map<std::uint8_t, TDCChannel::edgeTrigger_type>;

class TTM : public TTMTest {
 protected:
  // Packets of one time base with `tagsPerPacket` tags each, tag i of the stream at 1000 + i
  // (far from a plausible word count), and the words of all of them followed by the end marker.
  struct Recording {
    static constexpr std::uint64_t kBase = 0x0000000201000000ull;
    Recording(unsigned int packets, unsigned int tagsPerPacket) {
      for (unsigned int p = 0; p < packets; ++p) {
        std::vector<std::uint32_t> data;
        std::vector<M> tags;
        for (unsigned int i = 0; i < tagsPerPacket; ++i) {
          const std::uint32_t ts = 1000 + p * tagsPerPacket + i;
          data.push_back(tag(1, R, ts));
          tags.push_back({1, R, kBase | ts});
        }
        const auto w = packet(kBase, data);
        words.insert(words.end(), w.begin(), w.end());
        packetTags.push_back(tags);
      }
      words.push_back(kEndMarker);
    }
    std::vector<std::uint32_t> block(std::size_t from, std::size_t to) const {
      return {words.begin() + static_cast<std::ptrdiff_t>(from),
              words.begin() + static_cast<std::ptrdiff_t>(to)};
    }
    std::vector<M> tagsOf(std::initializer_list<unsigned int> packets) const {
      std::vector<M> out;
      for (unsigned int p : packets)
        out.insert(out.end(), packetTags[p].begin(), packetTags[p].end());
      return out;
    }
    std::vector<std::uint32_t> words;
    std::vector<std::vector<M>> packetTags;
  };
};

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

// A view callback sees every batch in the same memory, reused from one batch to the next; a
// view that throws is logged like a callback and tagging goes on.
TEST_F(TTM, AViewSeesEachBatchInMemoryTheModuleReuses) {
  LogCapture logs;
  auto& ttm = load();
  std::vector<M> seen;
  std::set<const M*> memory;
  int calls = 0;
  ttm.enable_view(
      [&](std::span<const M> v) {
        ++calls;
        seen.insert(seen.end(), v.begin(), v.end());
        if (!v.empty()) memory.insert(v.data());
        if (calls == 2) throw std::runtime_error("disk full");
      },
      TTMModule::HW_LSB, {{1, R}, {2, R}}, TDCChannel::NONE);
  // The largest batch first: the later ones fit in its memory.
  dev->stream(kStream, packet(0, {tag(1, R, 1), tag(2, R, 2), tag(1, R, 3), tag(2, R, 4)}));
  dev->stream(kStream, packet(0, {tag(1, R, 5), tag(2, R, 6)}));
  dev->stream(kStream, packet(0, {tag(2, R, 7)}));
  ttm.disable();
  dev->stream(kStream, {kEndMarker});
  ASSERT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(seen,
            (std::vector<M>{
                {1, R, 1}, {2, R, 2}, {1, R, 3}, {2, R, 4}, {1, R, 5}, {2, R, 6}, {2, R, 7}}));
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(calls, 4);  // the end marker's block too (with no measurement)
  EXPECT_EQ(ttm.captured_events(), 7u);
  const auto errors = logs.errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Time-tag callback failed: disk full"), 1);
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

TEST_F(TTM, HeaderBitsOutsideTheCountAndTheTimeBaseLoseNoTag) {
  // 4 channel bits and an edge bit: header bits 27..31 carry the time base; this firmware
  // leaves its packet counter in bits 24..26, which carry nothing the driver uses.
  setTtmRegisters(4, 1);
  loadTree(tree());
  auto& ttm = module<TTMModule>(2 + kChannelCount);
  Collector got;
  ttm.enable(got.callback(), TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  std::vector<M> expected;
  for (std::uint32_t k = 0; k < 8; ++k) {
    const std::uint64_t base = 0x200000000ull | std::uint64_t{k} << 27;
    dev->stream(kStream, {static_cast<std::uint32_t>(base) | k << 24 | 2u,
                          static_cast<std::uint32_t>(base >> 32), 1u << 28 | 1u << 27 | k});
    expected.push_back({1, R, base | k});
  }
  ttm.disable();
  dev->stream(kStream, {kEndMarker | 5u << 24});
  EXPECT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(got.all(), expected);
  EXPECT_EQ(ttm.captured_events(), 8u);
  EXPECT_EQ(ttm.lost_events(), 0u);
}

// A consumer held up in its first callback until released.
class SlowConsumer {
 public:
  TTMModule::callback_type callback() {
    return [this](std::vector<M> v) {
      if (first_) {
        first_ = false;
        entered_.set_value();
        released_.wait();
      }
      got_.callback()(std::move(v));
    };
  }
  void waitEntered() { entered_.get_future().wait(); }
  void release() { release_.set_value(); }
  std::vector<M> all() { return got_.all(); }

 private:
  bool first_ = true;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  Collector got_;
};

TEST_F(TTM, ASlowConsumerUnderAByteLimitLosesWholeBlocksAndDecodingResumes) {
  LogCapture logs;
  auto& ttm = load();
  EXPECT_EQ(ttm.get_queue_limit(), TTMModule::DEFAULT_QUEUE_LIMIT);
  ttm.set_queue_limit(120);  // 30 words
  SlowConsumer consumer;
  ttm.enable(consumer.callback(), TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  // Six packets of five tags, seven words each, at words 0, 7, 14, 21, 28 and 35; the end
  // marker at 42. Blocks are cut inside packets.
  const Recording rec(6, 5);
  dev->stream(kStream, rec.block(0, 5));
  consumer.waitEntered();  // 5 words held by the worker
  const struct {
    std::size_t from, to;
    std::uint64_t queued;  // bytes after the block
  } blocks[] = {
      {5, 10, 40},    // kept
      {10, 17, 68},   // kept: ends after the first tag of packet 2
      {17, 31, 68},   // 14 words do not fit: dropped (the rest of packet 2, packet 3, the start
                      // of packet 4)
      {31, 37, 92},   // kept: the rest of packet 4 (lost with its start), packet 5 begins at 35
      {37, 43, 116},  // kept: the rest of packet 5 and the end marker
  };
  for (const auto& b : blocks) {
    dev->stream(kStream, rec.block(b.from, b.to));
    ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
    EXPECT_EQ(ttm.queue_size(), b.queued) << "after words " << b.from << " to " << b.to;
    EXPECT_LE(ttm.queue_size(), ttm.get_queue_limit());
  }
  consumer.release();
  ttm.disable();
  ASSERT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));

  EXPECT_EQ(consumer.all(), rec.tagsOf({0, 1, 5}));
  EXPECT_EQ(ttm.captured_events(), 15u);
  EXPECT_EQ(ttm.lost_events(), 15u);  // packets 2, 3 and 4
  EXPECT_EQ(ttm.queue_size(), 0u);
  const auto warnings = logs.warnings();
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) {
                            return w.starts_with("Time-tag queue full (limit 120 bytes)");
                          }),
            1);

  // No limit: everything waits for the consumer.
  ttm.set_queue_limit(0);
  SlowConsumer patient;
  ttm.enable(patient.callback(), TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  EXPECT_EQ(ttm.lost_events(), 0u);
  dev->stream(kStream, rec.block(0, 5));
  patient.waitEntered();
  dev->stream(kStream, rec.block(5, 43));
  ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
  EXPECT_EQ(ttm.queue_size(), 43u * 4);
  patient.release();
  ttm.disable();
  ASSERT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(patient.all(), rec.tagsOf({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ttm.lost_events(), 0u);
}

// Blocks the link itself dropped (its delivery queue was full) leave the position in the
// packet stream unknown: decoding resumes at the first chain of packet headers after the gap.
TEST_F(TTM, DecodingResumesAfterBlocksTheLinkDropped) {
  if (!LinkStream::reportsGaps())
    GTEST_SKIP() << "the library was built for a link without gap reports";
  auto& ttm = load();
  Collector got;
  ttm.enable(got.callback(), TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  // Ten packets of two tags, four words each, at words 0, 4, ..., 36; the end marker at 40.
  const Recording rec(10, 2);
  // Hold the link's delivery thread in a register push so that its queue fills.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  ASSERT_FALSE(link().setRangeCallback(0x9000, 0x9000,
                                       [&](auto, auto, auto, auto, auto) {
                                         entered.set_value();
                                         released.wait();
                                       },
                                       {}));
  hwlink_ext::setStreamQueueLimit(link(), 100);
  dev->push(0x9000, {1});
  entered.get_future().wait();
  dev->stream(kStream, rec.block(0, 6));    // 24 bytes
  dev->stream(kStream, rec.block(6, 12));   // 48
  dev->stream(kStream, rec.block(12, 30));  // 120: dropped by the link (packets 3 to 6, and 7
                                            // up to its time base)
  dev->stream(kStream, rec.block(30, 34));  // the rest of 7, then 8 up to its time base: one
                                            // header, not enough to be sure of it
  dev->stream(kStream, rec.block(34, 41));  // the rest of 8, packet 9 and the end marker
  EXPECT_EQ(hwlink_ext::droppedStreamWords(link()), 18u);
  release.set_value();
  ttm.disable();
  ASSERT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  link().deleteRangeCallback(0x9000);

  EXPECT_EQ(got.all(), rec.tagsOf({0, 1, 2, 9}));
  // Every word the link dropped counts (headers among them): at least the 12 tags.
  EXPECT_GE(ttm.lost_events(), 12u);
  EXPECT_LE(ttm.lost_events(), 24u);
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
