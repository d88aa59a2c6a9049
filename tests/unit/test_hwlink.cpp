// The device link stand-in: transfers, delivery thread, handler tables, providers.
#include "hwlink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "driver.h"
#include "fakedevice.h"

namespace {

using hwlink_testing::FakeDevice;
using hwlink_testing::Transfer;
using hwlink_testing::waitDelivered;
using ::testing::ElementsAre;
using Words = std::vector<std::uint32_t>;
using namespace std::chrono_literals;

// Short name for the burst type passed to every transfer below.
constexpr auto INCR = xfer_common::BurstType::INCR;

// Builds "Suite.Name" so that each test's fake device gets its own serial number.
std::string testName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// What the link reported through its two handlers.
struct Reports {
  // Handlers append from the delivery thread while the test reads, so both sides lock; mutable
  // lets the const accessors lock too.
  mutable std::mutex mutex;
  std::vector<std::error_code> errors;
  std::vector<qor_connection_status_t> statuses;

  // Returns a copy taken under the lock, so the caller can inspect it while reports keep arriving.
  std::vector<std::error_code> errorList() const {
    std::lock_guard lock(mutex);
    return errors;
  }
  std::vector<qor_connection_status_t> statusList() const {
    std::lock_guard lock(mutex);
    return statuses;
  }
};

// Both handlers hold r by reference, so r must outlive the link; the fixture declares reports
// before link, which makes link the first of the two destroyed.
std::unique_ptr<hwlink> makeLink(Reports& r) {
  return std::make_unique<hwlink>(
      [&r](const std::error_code& ec) {
        std::lock_guard lock(r.mutex);
        r.errors.push_back(ec);
      },
      [&r](qor_connection_status_t s) {
        std::lock_guard lock(r.mutex);
        r.statuses.push_back(s);
      });
}

// Transfers take shared, const word data; this wraps a plain vector.
std::shared_ptr<const hwlink_ext::word_vector> data(Words w) {
  return std::make_shared<const hwlink_ext::word_vector>(std::move(w));
}

class Link : public ::testing::Test {
 protected:
  // open returns an error_code that is false on success, hence ASSERT_FALSE here and in most tests
  // below.
  void SetUp() override {
    dev = FakeDevice::install(FakeDevice::d3xx(testName()));
    link = makeLink(reports);
    ASSERT_FALSE(link->open(dev->description(), {}, 0, 1));
  }
  // The link is destroyed before the device, so the link's close still finds its device installed.
  void TearDown() override {
    link.reset();
    dev.reset();
  }

  // On error the expectation fails and an empty vector comes back, so a null word pointer is never
  // dereferenced.
  Words readWords(std::uint32_t address, std::uint32_t count) {
    auto [ec, words] = link->read(address, count, INCR, {}).get();
    EXPECT_FALSE(ec) << ec.message();
    return words ? *words : Words{};
  }
  std::error_code readError(std::uint32_t address, std::uint32_t count = 1) {
    return link->read(address, count, INCR, {}).get().first;
  }
  std::error_code writeWords(std::uint32_t address, Words w) {
    return link->write(address, data(std::move(w)), INCR, {}).get();
  }

  Reports reports;
  std::shared_ptr<FakeDevice> dev;
  std::unique_ptr<hwlink> link;
};

// --- vocabulary ------------------------------------------------------------------------------

TEST(LinkVocabulary, StatusTexts) {
  // Values 0 to 6 each have a text; 7 and -1 both fall through to "Unknown status".
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Connected"},      {1, "Reconnecting"},   {2, "Closed"},
      {3, "Unknown error"},  {4, "Disconnected"},   {5, "Link error"},
      {6, "Device removed"}, {7, "Unknown status"}, {-1, "Unknown status"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(qor_connection_status_str(static_cast<qor_connection_status_t>(value)), text)
        << value;
  }
}

TEST(LinkVocabulary, ErrorCodesCompareByEnumAndCategory) {
  EXPECT_STREQ(xfer_error_category().name(), "xfer_error");
  EXPECT_STREQ(hwlink_error_category().name(), "hwlink");
  // The same number 3 means slverr in xfer_error but compares unequal to hwlinkError(3): codes
  // compare by category as well as value.
  std::error_code slverr = make_error_code(xfer_error(3));
  EXPECT_EQ(slverr, xfer_error::slverr);
  EXPECT_NE(slverr, make_error_code(xfer_error::decerr));
  EXPECT_NE(slverr, make_error_code(hwlinkError(3)));
  EXPECT_EQ(make_error_code(hwlinkError(5)), hwlinkError::protocol_mismatch);
  // timeout is declared equivalent to std::errc::timed_out, while slverr has no such match with
  // not_connected.
  EXPECT_EQ(make_error_code(xfer_error::timeout), std::errc::timed_out);
  EXPECT_NE(make_error_code(xfer_error::slverr), std::errc::not_connected);
  // Every value from 0 to 8 yields a non-empty message in both categories.
  for (int v = 0; v <= 8; ++v) {
    EXPECT_FALSE(xfer_error_category().message(v).empty());
    EXPECT_FALSE(hwlink_error_category().message(v).empty());
  }
  // abandoned() has its own message and is not not_connected, although a completion callback for
  // an abandoned transfer later sees not_connected.
  EXPECT_FALSE(hwlink_driver::abandoned().message().empty());
  EXPECT_NE(hwlink_driver::abandoned(), std::errc::not_connected);
}

// --- transfers -------------------------------------------------------------------------------

TEST_F(Link, WriteThenReadIsLoggedInOrder) {
  // An INCR burst advances 4 bytes per word, so three words at 0x100 land at 0x100, 0x104 and
  // 0x108; the last check reads 0x108 straight from the device.
  ASSERT_FALSE(writeWords(0x100, {1, 2, 3}));
  EXPECT_EQ(readWords(0x100, 3), (Words{1, 2, 3}));
  EXPECT_EQ(readWords(0x200, 2), (Words{0, 0}));  // unwritten registers read 0
  EXPECT_THAT(dev->log(),
              ElementsAre(Transfer::write(0x100, {1, 2, 3}), Transfer::read(0x100, {1, 2, 3}),
                          Transfer::read(0x200, {0, 0})));
  EXPECT_EQ(dev->word(0x108), 3u);
}

// read and write finish the transfer before returning, so their futures are already ready and
// get() does not block.
TEST_F(Link, TransferFuturesAreReadyOnReturn) {
  auto r = link->read(0, 1, INCR, {});
  auto w = link->write(0, data({1}), INCR, {});
  EXPECT_EQ(r.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(w.wait_for(0s), std::future_status::ready);
}

TEST_F(Link, InjectedTransferErrorsReachTheCaller) {
  // Each of these codes, including a generic errc, reaches the caller unchanged.
  const std::vector<std::error_code> cases = {
      make_error_code(xfer_error::timeout), make_error_code(xfer_error::decerr),
      make_error_code(xfer_error::slverr), std::make_error_code(std::errc::not_connected)};
  for (const auto& ec : cases) {
    dev->failNext(0x40, ec);
    EXPECT_EQ(readError(0x40), ec) << ec.message();
    EXPECT_FALSE(readError(0x40)) << "failNext fails once";
    // The two-word write at 0x40 also covers 0x44, so a failure set on the second word fails the
    // whole transfer.
    dev->failNext(0x44, ec);
    EXPECT_EQ(writeWords(0x40, {7, 8}), ec) << "a transfer touching the address fails";
  }
}

// failAlways keeps failing until clearFailures, and a failed write never stores its data.
TEST_F(Link, FailedWriteLeavesRegistersAlone) {
  dev->setWord(0x10, 5);
  dev->failAlways(0x10, xfer_error::slverr);
  EXPECT_EQ(writeWords(0x10, {9}), xfer_error::slverr);
  EXPECT_EQ(writeWords(0x10, {9}), xfer_error::slverr);
  EXPECT_EQ(dev->word(0x10), 5u);
  dev->clearFailures();
  EXPECT_FALSE(writeWords(0x10, {9}));
  EXPECT_EQ(dev->word(0x10), 9u);
}

// An abandoned transfer throws device_disconnected from its future instead of returning a code;
// the read and the write are checked separately.
TEST_F(Link, AbandonedTransfersBreakTheirPromise) {
  dev->failNext(0x20, hwlink_driver::abandoned());
  auto r = link->read(0x20, 1, INCR, {});
  EXPECT_THROW(r.get(), xfer_defs::device_disconnected);
  dev->failNext(0x20, hwlink_driver::abandoned());
  auto w = link->write(0x20, data({1}), INCR, {});
  EXPECT_THROW(w.get(), xfer_defs::device_disconnected);
  EXPECT_FALSE(readError(0x20)) << "the link itself stays usable";
}

// Asking for 4 words and receiving 2 yields bad_length.
TEST_F(Link, ShortReadIsBadLength) {
  dev->shortenNextRead(0x0, 2);
  EXPECT_EQ(readError(0x0, 4), xfer_error::bad_length);
}

// A zero count, null data and empty data are refused as bad_request before anything reaches the
// device.
TEST_F(Link, MalformedTransfersAreBadRequests) {
  EXPECT_EQ(readError(0x0, 0), xfer_error::bad_request);
  EXPECT_EQ(link->write(0x0, nullptr, INCR, {}).get(), xfer_error::bad_request);
  EXPECT_EQ(writeWords(0x0, {}), xfer_error::bad_request);
  EXPECT_TRUE(dev->log().empty()) << "nothing reaches the device";
}

TEST_F(Link, TimeoutIsKept) {
  EXPECT_EQ(hwlink_ext::getTimeout(*link), hwlink_ext::default_timeout);
  link->setTimeout(250ms);
  EXPECT_EQ(hwlink_ext::getTimeout(*link), 250ms);
}

// --- open and close --------------------------------------------------------------------------

TEST_F(Link, OpenCloseAndStatus) {
  // A second open on an open link gives already_open and leaves the first connection in place.
  EXPECT_TRUE(link->isConnected());
  EXPECT_EQ(link->open(dev->description(), {}, 0, 1), hwlinkError::already_open);
  link->close();
  EXPECT_FALSE(link->isConnected());
  EXPECT_FALSE(dev->isOpen());
  // Closing twice reports QOR_CLOSED only once, as the single-element status list below shows.
  link->close();  // harmless
  EXPECT_EQ(readError(0x0), std::errc::not_connected);
  EXPECT_EQ(writeWords(0x0, {1}), std::errc::not_connected);
  // Status reports arrive on the delivery thread, so the test waits for it to empty before reading
  // them.
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_THAT(reports.statusList(), ElementsAre(QOR_CLOSED));
  ASSERT_FALSE(link->open(dev->description(), {}, 0, 1)) << "a closed link opens again";
  // Both successful opens reached the device, so the count is 2.
  EXPECT_EQ(dev->openCount(), 2u);
}

TEST(LinkOpen, UnknownDeviceIsNoSuchDevice) {
  Reports reports;
  auto link = makeLink(reports);
  // No installed device has this serial number, so open fails and the link stays unconnected.
  EXPECT_EQ(link->open(FakeDevice::d3xx("nobody-has-this"), {}, 0, 1), hwlinkError::no_such_device);
  EXPECT_FALSE(link->isConnected());
  EXPECT_EQ(link->read(0, 1, INCR, {}).get().first, std::errc::not_connected);
}

TEST(LinkOpen, FailOpenFailsOnceWithItsCode) {
  auto dev = FakeDevice::install(FakeDevice::libftdi(testName()));
  Reports reports;
  auto link = makeLink(reports);
  // failOpen makes one open fail with the given code; the retry succeeds. openCount counts the
  // failed attempt too, so it reaches 2.
  dev->failOpen(make_error_code(hwlinkError::protocol_mismatch));
  auto ec = link->open(dev->description(), {}, 0, 1);
  EXPECT_EQ(ec, make_error_code(hwlinkError(5)));
  EXPECT_FALSE(link->isConnected());
  EXPECT_FALSE(link->open(dev->description(), {}, 0, 1));
  EXPECT_TRUE(link->isConnected());
  EXPECT_EQ(dev->openCount(), 2u);
}

TEST(LinkOpen, FailOpenForOneDeviceClassLetsTheLegacyCopyOpen) {
  auto dev = FakeDevice::install(FakeDevice::libftdi(testName()));
  // failOpenFor fails every open whose device_class matches, so both LibFTDI attempts fail until
  // device_class is changed.
  dev->failOpenFor("LibFTDI", make_error_code(hwlinkError::protocol_mismatch));
  Reports reports;
  auto link = makeLink(reports);
  EXPECT_EQ(link->open(dev->description(), {}, 0, 1), hwlinkError::protocol_mismatch);
  EXPECT_EQ(link->open(dev->description(), {}, 0, 1), hwlinkError::protocol_mismatch);
  auto legacy = dev->description();
  legacy["device_class"] = "legacy";
  EXPECT_FALSE(link->open(legacy, {{"k", "v"}}, 0, 1));
  // opens records every attempt with its class, arguments and result; the third, the legacy one,
  // succeeded with its k=v argument.
  auto opens = dev->opens();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0].deviceClass(), "LibFTDI");
  EXPECT_EQ(opens[2].deviceClass(), "legacy");
  EXPECT_EQ(opens[2].arguments.at("k"), "v");
  EXPECT_FALSE(opens[2].result);
}

TEST(LinkOpen, ADeviceHeldByOneLinkDoesNotOpenOnAnother) {
  auto dev = FakeDevice::install(FakeDevice::d3xx(testName()));
  Reports r1, r2;
  auto a = makeLink(r1);
  auto b = makeLink(r2);
  ASSERT_FALSE(a->open(dev->description(), {}, 0, 1));
  // A device held open by link a refuses link b with open_failed until a closes.
  EXPECT_EQ(b->open(dev->description(), {}, 0, 1), hwlinkError::open_failed);
  a->close();
  EXPECT_FALSE(b->open(dev->description(), {}, 0, 1));
}

// --- completion callbacks --------------------------------------------------------------------

TEST_F(Link, CompletionCallbacksRunOnTheDeliveryThread) {
  // Each promise carries the id of the thread that ran its callback. Both callbacks must share one
  // thread that is not the test's, and the write callback receives the injected slverr.
  dev->setWord(0x8, 42);
  std::promise<std::pair<std::thread::id, Words>> readDone;
  std::promise<std::pair<std::thread::id, std::error_code>> writeDone;
  link->read(0x8, 1, INCR, [&](const std::error_code& ec, const hwlink_ext::word_vector& w) {
    EXPECT_FALSE(ec);
    readDone.set_value({std::this_thread::get_id(), w});
  });
  dev->failNext(0xC, xfer_error::slverr);
  link->write(0xC, data({1}), INCR, [&](const std::error_code& ec) {
    writeDone.set_value({std::this_thread::get_id(), ec});
  });
  auto [readThread, words] = readDone.get_future().get();
  auto [writeThread, ec] = writeDone.get_future().get();
  EXPECT_NE(readThread, std::this_thread::get_id());
  EXPECT_EQ(readThread, writeThread);
  EXPECT_EQ(words, Words{42});
  EXPECT_EQ(ec, xfer_error::slverr);
}

TEST_F(Link, CompletionCallbackOfAnAbandonedTransferSeesNotConnected) {
  // A transfer whose future would throw device_disconnected instead hands its completion callback
  // not_connected.
  dev->failNext(0x0, hwlink_driver::abandoned());
  std::error_code seen;
  link->read(0x0, 1, INCR,
             [&](const std::error_code& ec, const hwlink_ext::word_vector&) { seen = ec; });
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_EQ(seen, std::errc::not_connected);
}

// --- pushes and streams ----------------------------------------------------------------------

TEST_F(Link, PushesAndStreamsArriveInOrderOnTheDeliveryThread) {
  // The handlers fill these without locks: only the delivery thread writes them, and the test
  // reads them after waitDelivered.
  std::vector<std::string> events;  // only touched on the delivery thread, read after waiting
  std::vector<unsigned> sequences;
  std::set<std::thread::id> threads;
  // The range is inclusive, so 0x10FC (4348) is inside and 0x2000 is not.
  ASSERT_FALSE(
      link->setRangeCallback(0x1000, 0x10FF,
                             [&](unsigned address, std::unique_ptr<hwlink_ext::word_vector> w,
                                 xfer_common::BurstType, std::error_code ec, unsigned seq) {
                               threads.insert(std::this_thread::get_id());
                               events.push_back("push " + std::to_string(address) + ":" +
                                                std::to_string(w->at(0)) + (ec ? " err" : ""));
                               sequences.push_back(seq);
                             },
                             {}));
  ASSERT_FALSE(hwlink_ext::setStreamCallback(
      *link, 4, [&](std::uint8_t id, std::unique_ptr<hwlink_ext::word_vector> w) {
        threads.insert(std::this_thread::get_id());
        events.push_back("stream " + std::to_string(id) + ":" + std::to_string(w->size()));
      }));
  // push and stream return true when the device sends; they return false once it has disconnected.
  EXPECT_TRUE(dev->push(0x1000, {1}));
  EXPECT_TRUE(dev->stream(4, {1, 2, 3}));
  EXPECT_TRUE(dev->push(0x2000, {9}));  // no range: dropped
  EXPECT_TRUE(dev->stream(5, {1}));     // no handler: dropped
  // A push carrying an error code is still delivered, with ec set, and a zero-word stream block
  // arrives with size 0.
  EXPECT_TRUE(dev->push(0x10FC, {2}, make_error_code(xfer_error::slverr)));
  EXPECT_TRUE(dev->stream(4, {}));
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_THAT(events, ElementsAre("push 4096:1", "stream 4:3", "push 4348:2 err", "stream 4:0"));
  // The dropped push to 0x2000 used sequence number 1, so the delivered pushes carry 0 and 2;
  // stream blocks do not take a sequence number.
  EXPECT_THAT(sequences, ElementsAre(0u, 2u)) << "every push counts, delivered or not";
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(hwlink_ext::pendingDeliveries(*link), 0u);
}

// The second handler given to setRangeCallback hears of pushes the device dropped, with their
// first and last addresses and the code.
TEST_F(Link, DroppedPushReachesTheRangeEventHandler) {
  std::vector<std::tuple<unsigned, unsigned, std::error_code>> dropped;
  ASSERT_FALSE(link->setRangeCallback(
      0x300, 0x3FF, [](auto, auto, auto, auto, auto) {},
      [&](unsigned first, unsigned last, xfer_common::BurstType, std::error_code ec, unsigned) {
        dropped.emplace_back(first, last, ec);
      }));
  dev->dropPush(0x300, 0x30C, make_error_code(xfer_error::timeout));
  ASSERT_TRUE(waitDelivered(*link));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], std::make_tuple(0x300u, 0x30Cu, make_error_code(xfer_error::timeout)));
}

// The handler makes a blocking read on the delivery thread; the test passes only if that read
// completes rather than waiting on the thread that is running it.
TEST_F(Link, HandlersMayUseTheLinkFromTheDeliveryThread) {
  dev->setWord(0x500, 77);
  std::promise<std::uint32_t> seen;
  ASSERT_FALSE(link->setRangeCallback(0x100, 0x100,
                                      [&](auto, auto, auto, auto, auto) {
                                        auto [ec, w] = link->read(0x500, 1, INCR, {}).get();
                                        seen.set_value(ec ? 0 : w->at(0));
                                      },
                                      {}));
  dev->push(0x100, {1});
  EXPECT_EQ(seen.get_future().get(), 77u);
}

TEST_F(Link, PushesFromAWriteHandlerAreDelivered) {
  std::atomic<int> calls{0};
  ASSERT_FALSE(
      link->setRangeCallback(0x200, 0x200, [&](auto, auto, auto, auto, auto) { ++calls; }, {}));
  // The write hook pushes only when the value is 5, so exactly one of the two writes produces a
  // delivery.
  dev->onWrite(0x118, [&](std::uint32_t, std::uint32_t v) {
    if (v == 5) dev->push(0x200, {v});
    return std::error_code{};
  });
  ASSERT_FALSE(writeWords(0x118, {0}));
  ASSERT_FALSE(writeWords(0x118, {5}));
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dev->writesTo(0x118), (Words{0, 5}));
}

// --- handler tables --------------------------------------------------------------------------

TEST_F(Link, OverlappingRangesAreRefused) {
  // Ranges are inclusive. Touching 0x100 or 0x1FF, lying inside, enclosing or matching
  // 0x100..0x1FF is address_in_use; the neighbours 0x200..0x2FF and 0x000..0x0FF are accepted;
  // first above last is invalid_argument.
  auto handler = [](auto, auto, auto, auto, auto) {};
  ASSERT_FALSE(link->setRangeCallback(0x100, 0x1FF, handler, {}));
  struct Case {
    unsigned first, last;
    std::error_code expected;
  };
  const auto inUse = std::make_error_code(std::errc::address_in_use);
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  const std::vector<Case> cases = {
      {0x000, 0x100, inUse}, {0x1FF, 0x300, inUse}, {0x150, 0x160, inUse}, {0x000, 0x300, inUse},
      {0x100, 0x1FF, inUse}, {0x200, 0x2FF, {}},    {0x000, 0x0FF, {}},    {0x400, 0x3FF, invalid}};
  for (const auto& c : cases) {
    EXPECT_EQ(link->setRangeCallback(c.first, c.last, handler, {}), c.expected)
        << std::hex << c.first << ".." << c.last;
  }
  // An empty handler is refused, and deletion must name a range by its first address exactly.
  EXPECT_EQ(link->setRangeCallback(0x800, 0x800, {}, {}), invalid) << "empty handler";
  EXPECT_EQ(link->deleteRangeCallback(0x150), invalid) << "not the first address of a range";
  EXPECT_FALSE(link->deleteRangeCallback(0x100));
  EXPECT_FALSE(link->setRangeCallback(0x150, 0x160, handler, {})) << "free again after delete";
}

TEST_F(Link, DeleteWaitsForTheCallInProgressAndNoCallFollows) {
  // The first call signals entered and then blocks on release, so the test can act while a
  // delivery is in progress.
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<int> calls{0};
  ASSERT_FALSE(link->setRangeCallback(0x0, 0xFF,
                                      [&](auto, auto, auto, auto, auto) {
                                        if (calls++ == 0) {
                                          entered.set_value();
                                          releaseFuture.wait();
                                        }
                                      },
                                      {}));
  dev->push(0x10, {1});
  entered.get_future().wait();
  // This push waits in the queue behind the blocked call.
  dev->push(0x10, {2});  // queued behind the running call
  // Deletion runs on another thread because it does not return while a call for that range is
  // running; after 50 ms it must still be pending.
  auto deleted = std::async(std::launch::async, [&] { return link->deleteRangeCallback(0x0); });
  EXPECT_EQ(deleted.wait_for(50ms), std::future_status::timeout) << "delete waits for the call";
  release.set_value();
  EXPECT_FALSE(deleted.get());
  ASSERT_TRUE(waitDelivered(*link));
  // The queued second push found the range deleted, so the handler ran once.
  EXPECT_EQ(calls.load(), 1) << "the queued push finds no handler";
}

TEST_F(Link, AHandlerMayDeleteItselfOnTheDeliveryThread) {
  std::atomic<int> calls{0};
  // The code starts non-zero, so the final check proves the handler really stored a successful
  // result.
  std::error_code deleted{1, std::generic_category()};
  ASSERT_FALSE(link->setRangeCallback(0x0, 0xFF,
                                      [&](auto, auto, auto, auto, auto) {
                                        ++calls;
                                        // Deleting its own range from inside the handler returns
                                        // at once rather than waiting on the call it is part of;
                                        // the second push finds nothing.
                                        deleted = link->deleteRangeCallback(0x0);
                                      },
                                      {}));
  dev->push(0x0, {1});
  dev->push(0x0, {2});
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(deleted);
}

// Setting a stream handler again replaces it, and setting an empty one removes it; deleting an id
// with no handler gives invalid_argument, while deleting id 3 removes it so its block is dropped.
TEST_F(Link, StreamCallbacksAreReplacedAndRemoved) {
  std::vector<int> seen;
  ASSERT_FALSE(hwlink_ext::setStreamCallback(*link, 2, [&](auto, auto) { seen.push_back(1); }));
  dev->stream(2, {0});
  ASSERT_TRUE(waitDelivered(*link));
  ASSERT_FALSE(hwlink_ext::setStreamCallback(*link, 2, [&](auto, auto) { seen.push_back(2); }));
  dev->stream(2, {0});
  ASSERT_TRUE(waitDelivered(*link));
  ASSERT_FALSE(hwlink_ext::setStreamCallback(*link, 2, {}));
  dev->stream(2, {0});
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_THAT(seen, ElementsAre(1, 2));
  EXPECT_EQ(hwlink_ext::deleteStreamCallback(*link, 2), std::errc::invalid_argument);
  ASSERT_FALSE(hwlink_ext::setStreamCallback(*link, 3, [&](auto, auto) { seen.push_back(3); }));
  EXPECT_FALSE(hwlink_ext::deleteStreamCallback(*link, 3));
  dev->stream(3, {0});
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_THAT(seen, ElementsAre(1, 2));
}

// A handler held up on its first block lets the queue fill: blocks past the byte limit are
// dropped whole and the stream hears of each gap in order with its blocks.
TEST_F(Link, StreamBlocksPastTheByteLimitAreDroppedAndReportedAsGaps) {
  // The limit is in bytes, so 16 bytes is four 4-byte words.
  hwlink_ext::setStreamQueueLimit(*link, 16);  // four words
  EXPECT_EQ(hwlink_ext::streamQueueLimit(*link), 16u);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> events;  // delivery thread only; read after waiting
  ASSERT_FALSE(hwlink_ext::setStreamCallback(
      *link, 2,
      [&, first = true](std::uint8_t, std::unique_ptr<hwlink_ext::word_vector> w) mutable {
        events.push_back("block " + std::to_string(w->front()));
        if (first) {
          first = false;
          entered.set_value();
          released.wait();
        }
      },
      [&](std::uint8_t id, std::uint64_t words) {
        events.push_back("gap " + std::to_string(id) + ":" + std::to_string(words));
      }));
  dev->stream(2, {1, 2, 3});
  entered.get_future().wait();  // taken off the queue: it holds nothing now

  // Trace: 12 bytes queued; 12 + 8 = 20 > 16 drops {7,8}; 12 + 4 = 16 fits; 16 + 12 and 16 + 4
  // both exceed, so 10 to 13 drop into a single gap.
  const std::vector<std::pair<Words, std::uint64_t>> blocks = {
      {{4, 5, 6}, 12},     // fits
      {{7, 8}, 12},        // 20 bytes: dropped
      {{9}, 16},           // fits exactly; the stream goes on after the gap
      {{10, 11, 12}, 16},  // dropped
      {{13}, 16},          // dropped, same gap
  };
  for (const auto& [words, queued] : blocks) {
    dev->stream(2, words);
    EXPECT_EQ(hwlink_ext::streamQueueBytes(*link), queued) << "after block " << words.front();
  }
  release.set_value();
  ASSERT_TRUE(waitDelivered(*link));
  // Each gap is delivered in order before the next block that got through: 2 words before block 9,
  // and 4 at the end, for 6 dropped words in all.
  EXPECT_THAT(events, ElementsAre("block 1", "block 4", "gap 2:2", "block 9", "gap 2:4"));
  EXPECT_EQ(hwlink_ext::droppedStreamWords(*link), 6u);
  EXPECT_EQ(hwlink_ext::streamQueueBytes(*link), 0u);
  // Reported once, however many blocks went within the second.
  EXPECT_THAT(reports.errorList(), ElementsAre(make_error_code(hwlinkError::stream_overflow)));
}

TEST_F(Link, AStreamQueueWithoutLimitKeepsEveryBlock) {
  EXPECT_EQ(hwlink_ext::streamQueueLimit(*link), hwlink_ext::default_stream_queue_limit);
  // A limit of 0 means the queue never drops a block.
  hwlink_ext::setStreamQueueLimit(*link, 0);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::uint64_t words = 0;
  ASSERT_FALSE(hwlink_ext::setStreamCallback(
      *link, 3, [&](std::uint8_t, std::unique_ptr<hwlink_ext::word_vector> w) {
        released.wait();
        words += w->size();
      }));
  for (int i = 0; i < 8; ++i) dev->stream(3, Words(4096, 1));
  // The handler blocks on its first block, so at least the other seven 4096-word blocks stay
  // queued: 7 * 4096 * 4 = 114688 bytes.
  EXPECT_GE(hwlink_ext::streamQueueBytes(*link), 7u * 4096 * 4);
  release.set_value();
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_EQ(words, 8u * 4096);
  EXPECT_EQ(hwlink_ext::droppedStreamWords(*link), 0u);
  EXPECT_TRUE(reports.errorList().empty());
}

// A handler that throws, even a non-exception value such as 42, is reported as callback_failed,
// and delivery continues: the second push still reaches the range handler.
TEST_F(Link, AThrowingHandlerIsReportedAndDeliveryGoesOn) {
  std::atomic<int> calls{0};
  ASSERT_FALSE(link->setRangeCallback(0x0, 0xFF,
                                      [&](auto, auto, auto, auto, auto) {
                                        if (calls++ == 0) throw std::runtime_error("bad push");
                                      },
                                      {}));
  ASSERT_FALSE(hwlink_ext::setStreamCallback(*link, 1, [](auto, auto) { throw 42; }));
  dev->push(0x0, {1});
  dev->stream(1, {1});
  dev->push(0x0, {2});
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_THAT(reports.errorList(), ElementsAre(make_error_code(hwlinkError::callback_failed),
                                               make_error_code(hwlinkError::callback_failed)));
}

// Exceptions from the status and error handlers are caught. Each status-handler throw is reported
// to the error handler, but the error handler's own throws are not reported again, so the count is
// 2 + 1 = 3.
TEST(LinkHandlers, ThrowingStatusAndErrorHandlersAreSwallowed) {
  auto dev = FakeDevice::install(FakeDevice::d3xx(testName()));
  std::atomic<int> errors{0}, statuses{0};
  hwlink link(
      [&](const std::error_code&) {
        ++errors;
        throw std::runtime_error("error handler");
      },
      [&](qor_connection_status_t) {
        ++statuses;
        throw std::runtime_error("status handler");
      });
  ASSERT_FALSE(link.open(dev->description(), {}, 0, 1));
  dev->setStatus(QOR_RECONNECTING);
  dev->setStatus(QOR_CONNECTED);
  dev->reportError(make_error_code(xfer_error::timeout));
  ASSERT_TRUE(waitDelivered(link));
  EXPECT_EQ(statuses.load(), 2);
  EXPECT_EQ(errors.load(), 3);  // two status handler failures and the device's error
  // After all these throws, the link still completes transfers.
  EXPECT_FALSE(link.read(0, 1, INCR, {}).get().first);
}

TEST_F(Link, DeviceStatusAndErrorsReachTheHandlers) {
  dev->setStatus(QOR_RECONNECTING);
  dev->reportError(make_error_code(xfer_error::decerr));
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_THAT(reports.statusList(), ElementsAre(QOR_RECONNECTING));
  EXPECT_THAT(reports.errorList(), ElementsAre(make_error_code(xfer_error::decerr)));
}

// --- disconnect ------------------------------------------------------------------------------

TEST_F(Link, DisconnectMarksTheLinkNotConnected) {
  // After disconnect the link reports not connected at once, and its transfers fail as
  // not_connected without reaching the device, so the log stays empty.
  ASSERT_TRUE(dev->disconnect());
  EXPECT_FALSE(link->isConnected());
  EXPECT_EQ(readError(0x0), std::errc::not_connected);
  EXPECT_EQ(writeWords(0x0, {1}), std::errc::not_connected);
  EXPECT_FALSE(dev->push(0x0, {1})) << "a vanished device sends nothing";
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_THAT(reports.statusList(), ElementsAre(QOR_DISCONNECTED));
  EXPECT_TRUE(dev->log().empty());

  // A disconnected link reopens without an explicit close; a later close still reports QOR_CLOSED
  // after QOR_DISCONNECTED.
  ASSERT_FALSE(link->open(dev->description(), {}, 0, 1)) << "reopens without close";
  EXPECT_FALSE(readError(0x0));
  link->close();
  ASSERT_TRUE(waitDelivered(*link));
  EXPECT_THAT(reports.statusList(), ElementsAre(QOR_DISCONNECTED, QOR_CLOSED));
}

TEST_F(Link, CloseOnAnotherThreadDuringTransfersIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  // Each worker writes to its own address. Any failure must be not_connected, or
  // device_disconnected for a transfer caught in progress by the close.
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      while (!stop) {
        try {
          auto ec = link->write(0x100 + 4 * t, data({1}), INCR, {}).get();
          if (ec) {
            EXPECT_EQ(ec, std::errc::not_connected);
          }
        } catch (const xfer_defs::device_disconnected&) {
          // a transfer that reached the device while it closed was abandoned
        }
      }
    });
  }
  while (dev->log().size() < 30) std::this_thread::yield();
  // The close happens only after at least 30 transfers are logged, so the workers are certainly
  // running.
  link->close();
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_FALSE(dev->isOpen());
}

// --- lifetime --------------------------------------------------------------------------------

TEST(LinkLifetime, DestroyingALinkWithQueuedDeliveriesIsSafe) {
  auto dev = FakeDevice::install(FakeDevice::d3xx(testName()));
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<int> calls{0};
  // Null status and error handlers are accepted.
  auto link = std::make_unique<hwlink>(nullptr, nullptr);
  ASSERT_FALSE(link->open(dev->description(), {}, 0, 1));
  ASSERT_FALSE(link->setRangeCallback(0x0, 0xFF,
                                      [&](auto, auto, auto, auto, auto) {
                                        if (calls++ == 0) {
                                          entered.set_value();
                                          releaseFuture.wait();
                                        }
                                      },
                                      {}));
  // The first delivery blocks in the handler, so most of these 100 pushes wait in the queue.
  for (std::uint32_t i = 0; i < 100; ++i) dev->push(0x0, {i});
  entered.get_future().wait();
  EXPECT_GE(hwlink_ext::pendingDeliveries(*link), 2u);
  // reset may wait for the running handler, which is waiting for release; running it on another
  // thread lets the test release it.
  auto destroyed = std::async(std::launch::async, [&] { link.reset(); });
  release.set_value();
  destroyed.get();
  EXPECT_LE(calls.load(), 100);  // queued deliveries are dropped, never run after destruction
  const int after = calls.load();
  // After destruction the device is closed, pushes fail, and no queued delivery runs.
  EXPECT_FALSE(dev->push(0x0, {1})) << "the link closed the device";
  EXPECT_EQ(calls.load(), after);
}

// The handler destroys the very link that is delivering to it, and that must close the device.
TEST(LinkLifetime, AHandlerMayDestroyItsLink) {
  auto dev = FakeDevice::install(FakeDevice::d3xx(testName()));
  auto link = std::make_unique<hwlink>(nullptr, nullptr);
  ASSERT_FALSE(link->open(dev->description(), {}, 0, 1));
  std::promise<void> done;
  ASSERT_FALSE(link->setRangeCallback(0x0, 0x0,
                                      [&](auto, auto, auto, auto, auto) {
                                        link.reset();
                                        done.set_value();
                                      },
                                      {}));
  dev->push(0x0, {1});
  done.get_future().wait();
  EXPECT_FALSE(dev->isOpen());
}

// --- providers -------------------------------------------------------------------------------

class ListOnlyProvider : public hwlink_driver::DeviceProvider {
 public:
  // Lists fixed descriptions but claims none and refuses every open.
  explicit ListOnlyProvider(std::vector<hwlink_driver::DeviceDescription> d)
      : devices_(std::move(d)) {}
  std::vector<hwlink_driver::DeviceDescription> devices() override { return devices_; }
  bool claims(const hwlink_driver::DeviceDescription&) override { return false; }
  std::unique_ptr<hwlink_driver::Transport> open(const hwlink_driver::DeviceDescription&,
                                                 const hwlink_driver::Arguments&,
                                                 hwlink_driver::Sink&,
                                                 std::error_code& ec) override {
    ec = make_error_code(hwlinkError::open_failed);
    return nullptr;
  }

 private:
  std::vector<hwlink_driver::DeviceDescription> devices_;
};

// Keeps only serial numbers that start with prefix, since rfind(prefix, 0) == 0 tests for a
// prefix, so devices installed by other tests do not affect the comparison.
std::vector<std::string> serials(const std::vector<hwlink_ext::device_description>& devices,
                                 const std::string& prefix) {
  std::vector<std::string> result;
  for (const auto& d : devices) {
    auto it = d.find("serial_number");
    if (it != d.end() && it->second.rfind(prefix, 0) == 0) result.push_back(it->second);
  }
  return result;
}

// Registrations add providers after any already present, in registration order, and getDevices
// lists their devices in that order.
TEST(LinkProviders, RegistrationIsScopedAndOrdered) {
  const auto before = hwlink_driver::providers().size();
  auto p1 = std::make_shared<ListOnlyProvider>(
      std::vector<hwlink_driver::DeviceDescription>{{{"serial_number", "reg-1"}}});
  auto p2 = std::make_shared<ListOnlyProvider>(
      std::vector<hwlink_driver::DeviceDescription>{{{"serial_number", "reg-2"}}});
  {
    hwlink_driver::ProviderRegistration r1(p1);
    hwlink_driver::ProviderRegistration r2(p2);
    auto all = hwlink_driver::providers();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before], p1);
    EXPECT_EQ(all[before + 1], p2);
    hwlink link(nullptr, nullptr);
    EXPECT_THAT(serials(link.getDevices({}), "reg-"), ElementsAre("reg-1", "reg-2"));
    // Moving a registration adds no provider; at the end of the scope the moved-from and moved-to
    // registrations together remove each provider once, restoring the count.
    hwlink_driver::ProviderRegistration moved(std::move(r1));
    EXPECT_EQ(hwlink_driver::providers().size(), before + 2);
  }
  EXPECT_EQ(hwlink_driver::providers().size(), before);
}

// Claims every device and remembers what it was asked to open (then refuses it).
class ClaimAllProvider : public hwlink_driver::DeviceProvider {
 public:
  explicit ClaimAllProvider(std::string scheme) : scheme_(std::move(scheme)) {}
  std::vector<hwlink_driver::DeviceDescription> devices() override { return {}; }
  bool claims(const hwlink_driver::DeviceDescription&) override { return true; }
  std::unique_ptr<hwlink_driver::Transport> open(const hwlink_driver::DeviceDescription& device,
                                                 const hwlink_driver::Arguments&,
                                                 hwlink_driver::Sink&,
                                                 std::error_code& ec) override {
    asked.push_back(device);
    ec = make_error_code(hwlinkError::open_failed);
    return nullptr;
  }
  std::string scheme() const override { return scheme_; }
  std::vector<hwlink_driver::DeviceDescription> asked;

 private:
  std::string scheme_;
};

TEST(LinkProviders, ADescriptionThatNamesItsSchemeGoesToThatSchemesProvider) {
  // plain has an empty scheme and named has "x"; both claim everything, refuse to open and record
  // what they were asked.
  auto plain = std::make_shared<ClaimAllProvider>("");
  auto named = std::make_shared<ClaimAllProvider>("x");
  hwlink_driver::ProviderRegistration r1(plain);
  hwlink_driver::ProviderRegistration r2(named);
  hwlink link(nullptr, nullptr);
  struct Case {
    std::string scheme;  // "" for none
    ClaimAllProvider* opener;
  };
  // "x" goes to the provider named x; no scheme, or "y", which no provider names, goes to plain.
  // Exactly one provider is asked each time.
  for (const Case& c : {Case{"x", named.get()}, Case{"", plain.get()}, Case{"y", plain.get()}}) {
    plain->asked.clear();
    named->asked.clear();
    hwlink_driver::DeviceDescription d{{"serial_number", "same"}};
    if (!c.scheme.empty()) d[hwlink_driver::kSchemeKey] = c.scheme;
    // Both providers refuse, so open returns an error here; only the routing is being checked.
    EXPECT_TRUE(link.open(d, {}, 0, 1)) << c.scheme;
    // The provider gets the description without the routing key.
    EXPECT_EQ(c.opener->asked,
              (std::vector<hwlink_driver::DeviceDescription>{{{"serial_number", "same"}}}))
        << c.scheme;
    EXPECT_EQ(plain->asked.size() + named->asked.size(), 1u) << c.scheme;
  }
}

TEST(LinkProviders, AFilterThatThrowsRejectsOnlyThatDevice) {
  // Device b has no device_class, so the filter's at() throws for it; a throw drops that device
  // only, while the filter's false drops c.
  auto a = FakeDevice::install(FakeDevice::d3xx("gd-a"));
  auto b = FakeDevice::install({{"serial_number", "gd-b"}});  // no device_class
  auto c = FakeDevice::install(FakeDevice::libftdi("gd-c"));
  hwlink link(nullptr, nullptr);
  auto devices = link.getDevices([](const hwlink_ext::device_description& d) {
    return d.at("device_class") != "LibFTDI";  // throws std::out_of_range for b
  });
  EXPECT_THAT(serials(devices, "gd-"), ElementsAre("gd-a"));
  EXPECT_THAT(serials(link.getDevices({}), "gd-"), ElementsAre("gd-a", "gd-b", "gd-c"));
  // Both uninstall and releasing the last handle remove a device from listing.
  b->uninstall();
  EXPECT_THAT(serials(link.getDevices({}), "gd-"), ElementsAre("gd-a", "gd-c"));
  c.reset();
  EXPECT_THAT(serials(link.getDevices({}), "gd-"), ElementsAre("gd-a"));
}

TEST(LinkProviders, OpenGoesToTheDeviceWithTheSerialNumber) {
  auto a = FakeDevice::install(FakeDevice::d3xx("sn-a"));
  auto b = FakeDevice::install(FakeDevice::d3xx("sn-b"));
  a->setWord(0, 0xA);
  b->setWord(0, 0xB);
  hwlink link(nullptr, nullptr);
  // open picks the device with b's serial number, so the read returns 0xB and a's log stays empty.
  ASSERT_FALSE(link.open(b->description(), {}, 0, 1));
  auto [ec, words] = link.read(0, 1, INCR, {}).get();
  ASSERT_FALSE(ec);
  EXPECT_EQ(words->at(0), 0xBu);
  EXPECT_TRUE(a->log().empty());
  EXPECT_EQ(b->log().size(), 1u);
}

// --- threads ---------------------------------------------------------------------------------

TEST_F(Link, ConcurrentTransfersPushesAndHandlerChanges) {
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  auto handler = [&](auto, auto, auto, auto, auto) { ++delivered; };
  std::vector<std::thread> threads;
  // Two writers each cycle through 16 words of their own block: 0x1000 to 0x103C and 0x2000 to
  // 0x203C.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 300; ++i) {
        const std::uint32_t a = 0x1000 * (t + 1) + 4 * (i % 16);
        EXPECT_FALSE(link->write(a, data({i}), INCR, {}).get());
        auto [ec, w] = link->read(a, 1, INCR, {}).get();
        EXPECT_FALSE(ec);
      }
    });
  }
  // Pushes target 0x00 to 0x70 and streams ids 0 to 2, the same addresses and ids whose handlers
  // the next thread keeps adding and removing.
  threads.emplace_back([&] {
    for (std::uint32_t i = 0; !stop; ++i) {
      dev->push(0x10 * (i % 8), {i});
      dev->stream(static_cast<std::uint8_t>(i % 3), {i});
    }
  });
  threads.emplace_back([&] {
    for (unsigned i = 0; !stop; ++i) {
      const unsigned first = 0x10 * (i % 8);
      // Deletes only a range it has just registered, so each range is free again on the next pass.
      if (!link->setRangeCallback(first, first + 0xF, handler, {})) {
        EXPECT_FALSE(link->deleteRangeCallback(first));
      }
      hwlink_ext::setStreamCallback(*link, static_cast<std::uint8_t>(i % 3), [](auto, auto) {});
      hwlink_ext::setStreamCallback(*link, static_cast<std::uint8_t>(i % 3), {});
    }
  });
  // The writers finish on their own; stop then ends the pusher and the handler changer, and
  // afterwards the delivery queue must drain completely.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_TRUE(waitDelivered(*link));
  EXPECT_EQ(hwlink_ext::pendingDeliveries(*link), 0u);
}

}  // namespace
