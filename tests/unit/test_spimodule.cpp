// The SPI bridge: one transaction through the buffer, the length register and the pushed reply.
#include <gtest/gtest.h>

#include <utility>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "../support/spiresponder.h"
#include "modules/iicmodule.h"
#include "modules/spimodule.h"

using namespace tdc_test;
using namespace std::chrono_literals;
using hwlink_testing::Transfer;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

namespace {

// Base address of the bridge; kIic is an IIC2AXI module, used as the wrong parent in
// ChipsMustHaveAnSpiBridgeAsParent.
constexpr unsigned int kSpi = 0x60000;
constexpr unsigned int kIic = 0x40000;
// The bridge's constructor reads these two values back from registers 0x18 and 0x1C, where SetUp
// stores them.
constexpr unsigned int kSlaves = 4;
constexpr unsigned int kDepth = 16;

// Inherits SPIDevice's constructors so that the tests can build a device on the bridge.
struct Chip : SPIModule::SPIDevice {
  using SPIDevice::SPIDevice;
};

// Wraps bytes in the shared_ptr<const> form that transceive takes.
std::shared_ptr<const Bytes> tx(Bytes b) {
  return std::make_shared<const Bytes>(std::move(b));
}

class SpiBridge : public FakeBackendTest {
 protected:
  // The size registers must hold their values before loadTree, since constructing the bridge reads
  // them; the tree makes the bridge module 1 and the IIC2AXI module 2.
  void SetUp() override {
    FakeBackendTest::SetUp();
    dev->setWord(kSpi + 0x18, kSlaves);
    dev->setWord(kSpi + 0x1C, kDepth);
    loadTree({TreeNode(SPIModule::TID, versionWord(1, 0, 0), kSpi, 0x2000),
              TreeNode(IIC2AXI::TID, versionWord(2, 0, 0), kIic, 0x20000)});
  }
  SPIModule& spi() { return module<SPIModule>(1); }
  // Answers every transaction with its bytes + 1.
  SpiResponder echo() {
    // The responder answers each started transaction by pushing the returned bytes back to the
    // bridge's buffer.
    return SpiResponder(dev, kSpi, [](std::uint32_t, std::uint32_t, const Bytes& b) {
      Bytes r = b;
      for (auto& x : r) ++x;
      return r;
    });
  }
};

// Besides the two size reads, construction writes 1 to register 0x20, and only once.
TEST_F(SpiBridge, ConstructionReadsTheSizesAndAnnouncesItself) {
  EXPECT_EQ(spi().max_num_slaves(), kSlaves);
  EXPECT_EQ(spi().buffer_depth(), kDepth);
  EXPECT_EQ(dev->writesTo(kSpi + 0x20), Words{1});
}

// The log is cleared after the responder is set up, so only the transaction's writes remain: the
// five bytes packed little-endian into two buffer words (0x04030201, then 0x05), slave 2 into 0x14
// and 0x10, and last the length 5 into 0x100, which sends the frame.
TEST_F(SpiBridge, FiveByteTransactionEndToEnd) {
  auto responder = echo();
  dev->clearLog();
  auto [ec, rx] = spi().transceive(2, tx({1, 2, 3, 4, 5}), true, false);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(rx, (Bytes{2, 3, 4, 5, 6}));
  EXPECT_EQ(dev->writes(), (std::vector<Transfer>{
                               Transfer::write(kSpi + 0x1000, {0x04030201, 0x00000005}),
                               Transfer::write(kSpi + 0x14, {2}),
                               Transfer::write(kSpi + 0x10, {2}),
                               Transfer::write(kSpi + 0x100, {5}),
                           }));
  // The success code is spi_error::no_error of the SPI category, not a default-constructed
  // error_code, since equality compares categories too.
  EXPECT_EQ(make_error_code(spi_error::no_error), ec);
}

// A slave index must be below kSlaves (4) and a frame at most kDepth (16) bytes; when both are
// wrong the slave is reported, and no case writes to the bus.
TEST_F(SpiBridge, RefusalsComeBeforeAnyBusTraffic) {
  auto responder = echo();
  LogCapture log;
  struct Case {
    std::uint32_t slave;
    std::size_t size;
    std::error_code expected;
  };
  const Case cases[] = {
      {kSlaves, 1, make_error_code(spi_error::slave_not_available)},
      {kSlaves - 1, kDepth + 1, make_error_code(spi_error::transaction_too_long)},
      {kSlaves, kDepth + 1, make_error_code(spi_error::slave_not_available)},
  };
  for (const Case& c : cases) {
    dev->clearLog();
    auto [ec, rx] = spi().transceive(c.slave, tx(Bytes(c.size, 7)), false, false);
    EXPECT_EQ(ec, c.expected) << c.slave << " " << c.size;
    EXPECT_TRUE(rx.empty());
    EXPECT_TRUE(dev->log().empty());
  }
  // Both limits exactly met, slave 3 with 16 bytes, are accepted.
  auto [ec, rx] = spi().transceive(kSlaves - 1, tx(Bytes(kDepth, 7)), false, false);
  EXPECT_FALSE(ec);
  EXPECT_EQ(rx, Bytes(kDepth, 8));
}

// Codes outside the enum, such as 4, get the fallback message, and each code compares equal to a
// generic errc condition.
TEST(SpiErrorCategory, MessagesAndConditions) {
  EXPECT_STREQ(spi_category().name(), "IIC bus module");
  EXPECT_EQ(make_error_code(spi_error::slave_not_available).message(), "Slave not available");
  EXPECT_EQ(make_error_code(spi_error::transaction_too_long).message(), "Transaction too long");
  EXPECT_EQ(make_error_code(spi_error::bus_busy).message(), "SPI bus is busy");
  EXPECT_EQ(std::error_code(4, spi_category()).message(), "Unknown error: no message");
  EXPECT_EQ(make_error_code(spi_error::slave_not_available), std::errc::address_not_available);
  EXPECT_EQ(make_error_code(spi_error::transaction_too_long), std::errc::io_error);
  EXPECT_EQ(make_error_code(spi_error::bus_busy), std::errc::device_or_resource_busy);
}

// The responder calls transceive again from inside the running transaction: that call returns
// bus_busy at once and never reaches the device, so the responder sees a single frame.
TEST_F(SpiBridge, ASecondCallerWhileOneRunsIsRefused) {
  std::error_code inner;
  SpiResponder responder(dev, kSpi, [&](std::uint32_t, std::uint32_t, const Bytes& b) {
    // The first transaction is running: another caller gets "busy" at once.
    inner = spi().transceive(0, tx({9}), false, false).first;
    return b;
  });
  auto [ec, rx] = spi().transceive(1, tx({1, 2}), false, false);
  EXPECT_FALSE(ec);
  EXPECT_EQ(rx, (Bytes{1, 2}));
  EXPECT_EQ(inner, make_error_code(spi_error::bus_busy));
  EXPECT_EQ(responder.frames().size(), 1u);
}

// With no responder nothing is pushed, so the wait ends after 20 ms with a code that compares
// equal to errc::timed_out, and one error is logged.
TEST_F(SpiBridge, NoReplyTimesOutAndFreesTheBus) {
  LogCapture log;
  spi().setTimeout(20ms);
  auto [ec, rx] = spi().transceive(0, tx({1}), false, false);
  EXPECT_EQ(ec, std::errc::timed_out);
  EXPECT_TRUE(rx.empty());
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{"SPI transaction with slave 0 got no answer within 20 ms"});

  // The late reply is dropped: the next transaction gets its own.
  dev->push(kSpi + 0x1000, {0xEE});
  // The late reply must be delivered before the next transaction starts, so that the bridge drops
  // it rather than racing with it.
  ASSERT_TRUE(hwlink_ext::waitIdle(link(), 5s));
  auto responder = echo();
  spi().setTimeout(5s);  // the echo answers at once, however loaded the machine
  auto [ec2, rx2] = spi().transceive(0, tx({1}), false, false);
  EXPECT_FALSE(ec2);
  EXPECT_EQ(rx2, Bytes{2});
}

// The first reply arrives late, inside the second transaction and before its own answer: the
// bridge has to skip it as owed and take 6, the echo of 5.
TEST_F(SpiBridge, AReplyLaterThanItsTimeOutIsNeverTheNextTransactionsAnswer) {
  spi().setTimeout(30ms);
  EXPECT_EQ(spi().transceive(0, tx({1}), false, false).first, std::errc::timed_out);
  // The first reply comes only once the next transaction has started, just before that
  // transaction's own answer.
  bool late = true;
  SpiResponder responder(dev, kSpi, [&](std::uint32_t, std::uint32_t, const Bytes& b) {
    // std::exchange makes the stray push happen only in the first transaction the responder
    // serves.
    if (std::exchange(late, false)) dev->push(kSpi + 0x1000, {0xEE});
    return Bytes{static_cast<std::uint8_t>(b[0] + 1)};
  });
  auto [ec, rx] = spi().transceive(0, tx({5}), false, false);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(rx, Bytes{6});
  auto [ec2, rx2] = spi().transceive(0, tx({7}), false, false);
  EXPECT_FALSE(ec2) << ec2.message();
  EXPECT_EQ(rx2, Bytes{8});
}

// The owed reply never comes: the next transaction waits for it within its own time-out, then
// takes the one answer it got, logs a warning, and the debt is cleared.
TEST_F(SpiBridge, AReplyLostForGoodCostsTheNextTransactionOnlyItsOwnTimeOut) {
  LogCapture log;
  spi().setTimeout(30ms);
  EXPECT_EQ(spi().transceive(0, tx({1}), false, false).first, std::errc::timed_out);
  auto responder = echo();
  // The silent device's reply never comes. The next transaction waits for it within its own
  // time-out (long enough for the echo on a loaded machine), then takes the answer it got.
  spi().setTimeout(300ms);
  auto [ec, rx] = spi().transceive(0, tx({1}), false, false);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(rx, Bytes{2});
  EXPECT_EQ(log.warnings(), std::vector<std::string>{
                                "SPI bridge: the late reply of an earlier transaction never came; "
                                "the transaction with slave 0 takes the reply it got as its own"});
  // Nothing is owed any more: the one after is answered at once.
  auto [ec2, rx2] = spi().transceive(0, tx({3}), false, false);
  EXPECT_FALSE(ec2) << ec2.message();
  EXPECT_EQ(rx2, Bytes{4});
}

// Each timed-out transaction owes one reply, so the 0xEE and 0xEF pushes are both skipped and only
// the third push is taken as the answer.
TEST_F(SpiBridge, TwoSilentTransactionsAreOwedTwoRepliesBeforeTheNextAnswer) {
  spi().setTimeout(30ms);
  EXPECT_EQ(spi().transceive(0, tx({1}), false, false).first, std::errc::timed_out);
  EXPECT_EQ(spi().transceive(0, tx({2}), false, false).first, std::errc::timed_out);
  // Both late replies come once the next transaction has started, before its own answer.
  bool late = true;
  SpiResponder responder(dev, kSpi, [&](std::uint32_t, std::uint32_t, const Bytes& b) {
    if (std::exchange(late, false)) {
      dev->push(kSpi + 0x1000, {0xEE});
      dev->push(kSpi + 0x1000, {0xEF});
    }
    return Bytes{static_cast<std::uint8_t>(b[0] + 1)};
  });
  spi().setTimeout(5s);  // answered at once: the third reply ends the wait
  auto [ec, rx] = spi().transceive(0, tx({5}), false, false);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(rx, Bytes{6});
}

// 0x1004 lies inside the reply range but is not its first address, so this push completes no
// transaction and the wait runs out.
TEST_F(SpiBridge, APushToAnotherBufferAddressWakesNobody) {
  spi().setTimeout(20ms);
  dev->onWrite(kSpi + 0x100, [&](std::uint32_t, std::uint32_t) {
    dev->push(kSpi + 0x1004, {1});
    return std::error_code{};
  });
  EXPECT_EQ(spi().transceive(0, tx({1}), false, false).first, std::errc::timed_out);
}

// A reply too short for the five bytes sent, one word or none at all, is bad_length; an error
// reported with the push is passed on as it stands; in each case rx stays empty.
TEST_F(SpiBridge, ShortRepliesAndReplyErrorsAreReported) {
  struct Case {
    Words words;
    std::error_code pushed;
    std::error_code expected;
  };
  const Case cases[] = {
      {{0x04030201}, {}, make_error_code(xfer_error::bad_length)},
      {{}, {}, make_error_code(xfer_error::bad_length)},
      {{1, 2}, make_error_code(xfer_error::slverr), make_error_code(xfer_error::slverr)},
  };
  LogCapture log;
  for (const Case& c : cases) {
    dev->onWrite(kSpi + 0x100, [&](std::uint32_t, std::uint32_t) {
      dev->push(kSpi + 0x1000, c.words, c.pushed);
      return std::error_code{};
    });
    auto [ec, rx] = spi().transceive(0, tx({1, 2, 3, 4, 5}), false, false);
    EXPECT_EQ(ec, c.expected);
    EXPECT_TRUE(rx.empty());
  }
  // A reply the device reports lost ends the wait with that error.
  dev->onWrite(kSpi + 0x100, [&](std::uint32_t, std::uint32_t) {
    // The device reports the reply for the first buffer word lost with a timeout error.
    dev->dropPush(kSpi + 0x1000, kSpi + 0x1003, make_error_code(xfer_error::timeout));
    return std::error_code{};
  });
  EXPECT_EQ(spi().transceive(0, tx({1}), false, false).first, make_error_code(xfer_error::timeout));
}

// The buffer write fails, so the length register 0x100 is never written and no frame goes out; the
// bus is freed, because the next transaction succeeds.
TEST_F(SpiBridge, FailedBufferWriteLeavesTheBusFree) {
  dev->failNext(kSpi + 0x1000, make_error_code(xfer_error::slverr));
  auto [ec, rx] = spi().transceive(0, tx({1}), false, false);
  EXPECT_EQ(ec, make_error_code(xfer_error::slverr));
  EXPECT_TRUE(dev->writesTo(kSpi + 0x100).empty());
  auto responder = echo();
  EXPECT_FALSE(spi().transceive(0, tx({1}), false, false).first);
}

// The bridge's reply range spans kDepth bytes from the buffer's start: a callback that overlaps
// its last word is refused, and one starting just past it is accepted.
TEST_F(SpiBridge, TheReplyRangeCoversTheBufferInBytes) {
  auto noop = [](unsigned, std::unique_ptr<hwlink_ext::word_vector>, xfer_common::BurstType,
                 std::error_code, unsigned) {};
  EXPECT_EQ(link().setRangeCallback(kSpi + 0x1000 + kDepth - 4, kSpi + 0x1000 + kDepth, noop, {}),
            std::errc::address_in_use);
  EXPECT_FALSE(
      link().setRangeCallback(kSpi + 0x1000 + kDepth, kSpi + 0x1000 + kDepth + 4, noop, {}));
}

// Bridges at a second address are built and torn down while pushes to their buffer are still
// arriving; after each destruction the range can be claimed and released again.
TEST_F(SpiBridge, DestructionRemovesTheReplyRangeWhilePushesArrive) {
  constexpr unsigned int kOther = 0x70000;
  dev->setWord(kOther, SPIModule::TID);
  dev->setWord(kOther + 0x18, 1);
  dev->setWord(kOther + 0x1C, 8);
  auto node = std::make_shared<tdc::Node>(SPIModule::TID, versionWord(1, 0, 0), kOther, 0x2000);
  auto noop = [](unsigned, std::unique_ptr<hwlink_ext::word_vector>, xfer_common::BurstType,
                 std::error_code, unsigned) {};
  for (int round = 0; round < 20; ++round) {
    auto bridge = std::make_unique<SPIModule>(link(), 1, *backend, nullptr, node);
    for (int i = 0; i < 20; ++i) dev->push(kOther + 0x1000, {1, 2});
    bridge.reset();  // while the link may be delivering to it
    ASSERT_FALSE(link().setRangeCallback(kOther + 0x1000, kOther + 0x1007, noop, {}));
    ASSERT_FALSE(link().deleteRangeCallback(kOther + 0x1000));
  }
}

// Register 0x20 fails, so construction throws, and afterwards the reply range can still be
// claimed.
TEST_F(SpiBridge, FailedConstructionLeavesNoReplyRange) {
  constexpr unsigned int kOther = 0x70000;
  dev->setWord(kOther, SPIModule::TID);
  dev->setWord(kOther + 0x1C, 8);
  dev->failNext(kOther + 0x20, make_error_code(xfer_error::slverr));
  auto node = std::make_shared<tdc::Node>(SPIModule::TID, versionWord(1, 0, 0), kOther, 0x2000);
  LogCapture log;
  EXPECT_THROW(SPIModule(link(), 1, *backend, nullptr, node), CommunicationException);
  EXPECT_FALSE(link().setRangeCallback(kOther + 0x1000, kOther + 0x1007,
                                       [](unsigned, std::unique_ptr<hwlink_ext::word_vector>,
                                          xfer_common::BurstType, std::error_code, unsigned) {},
                                       {}));
}

// A chip needs an SPIModule parent: a null parent and the IIC2AXI module are both refused with
// bad_parent, each logging one error, while a chip on slave 3 writes 3 to both 0x14 and 0x10.
TEST_F(SpiBridge, ChipsMustHaveAnSpiBridgeAsParent) {
  LogCapture log;
  EXPECT_THROW(Chip(nullptr, 0, false, false), bad_parent);
  EXPECT_THROW(Chip(&module<IIC2AXI>(2), 0, false, false), bad_parent);
  EXPECT_EQ(log.errors(),
            (std::vector<std::string>{
                "An SPI module can not be orphane - Please make me a children of SPIModule",
                "My parent is not a SPIModule (TID = 0x12c00000)"}));
  auto responder = echo();
  Chip chip(&spi(), 3, true, true);
  auto [ec, rx] = chip.transceive(tx({0x40}));
  EXPECT_FALSE(ec);
  EXPECT_EQ(rx, Bytes{0x41});
  EXPECT_EQ(dev->writesTo(kSpi + 0x14), Words{3});
  EXPECT_EQ(dev->writesTo(kSpi + 0x10), Words{3});
}

}  // namespace
