// The I2C bridge: the data window, the error register, the chip mix-ins and SMBus reads.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "modules/iicmodule.h"
#include "modules/spimodule.h"

using namespace tdc_test;
using hwlink_testing::Transfer;
using Words = std::vector<std::uint32_t>;

namespace {

// Exercises IIC2AXI, the I2C bridge mapped at kIic, on a fake backend that also holds an SPI
// module. A device register is one word access at window(device, register). Each transfer that
// succeeds, or fails with SLVERR, is followed by one read of the error register at kError, and its
// flags decide the returned code. Other link errors skip that read. SMBUSDevice chips sit on a
// bridge and read their registers through its window as byte, word or block reads, decoding
// LINEAR11 or raw values. lockBus() keeps a sequence of transfers from being interleaved with
// other threads.
constexpr unsigned int kIic = 0x40000;
constexpr unsigned int kSpi = 0x60000;
constexpr unsigned int kError = kIic + 0x400;

// Word address of a device register in the data window.
constexpr unsigned int window(unsigned int device, unsigned int reg) {
  // Each device gets 256 register words of 4 bytes, so window(0x0C, 0x30) = 0x40000 + 0xC30 * 4 =
  // 0x430C0.
  return kIic + ((device << 8) | reg) * 4;
}

// Brings in the SMBUSDevice constructors so tests can build a chip directly on any parent.
struct Chip : IIC2AXI::SMBUSDevice {
  using SMBUSDevice::SMBUSDevice;
};

class IicBridge : public FakeBackendTest {
 protected:
  void SetUp() override {
    FakeBackendTest::SetUp();
    // The SPI module is there only to serve as a wrong parent for a chip.
    loadTree({TreeNode(IIC2AXI::TID, versionWord(2, 0, 0), kIic, 0x20000),
              TreeNode(SPIModule::TID, versionWord(1, 0, 0), kSpi, 0x2000)});
    dev->clearLog();
  }
  IIC2AXI& iic() { return module<IIC2AXI>(1); }
  std::shared_ptr<const Words> bytes(Words w) {
    return std::make_shared<const Words>(std::move(w));
  }
};

TEST(IicErrorCategory, MessagesAndConditions) {
  struct Case {
    int value;
    const char* message;
    std::error_condition condition;
  };
  // Codes 1 to 4 map to standard conditions; the rest keep the IIC category, and a code past the
  // last known one gets its own message.
  const Case cases[] = {
      {0, "No errors", {0, iic_category()}},
      {1, "Wrong operation", std::errc::protocol_error},
      {2, "No slave found at given address", std::errc::bad_address},
      {3, "No read ACK received", std::errc::io_error},
      {4, "No write ACK received", std::errc::io_error},
      {5, "AXI error (hwlink returned error)", {5, iic_category()}},
      {8, "Address out of range", {8, iic_category()}},
      {9, "Unknown error", {9, iic_category()}},
      {10, "Unknown error: no message", {10, iic_category()}},
  };
  EXPECT_STREQ(iic_category().name(), "IIC bus module");
  for (const Case& c : cases) {
    const std::error_code ec(c.value, iic_category());
    EXPECT_EQ(ec.message(), c.message) << c.value;
    EXPECT_EQ(ec.default_error_condition(), c.condition) << c.value;
  }
}

TEST_F(IicBridge, ErrorRegisterDecodesTheLowestKnownFlag) {
  const std::pair<std::uint32_t, iic_error> cases[] = {
      {0x00, iic_error::no_error},        {0x01, iic_error::wrong_operation},
      {0x1F, iic_error::wrong_operation}, {0x0A, iic_error::no_slave},
      {0x04, iic_error::no_write_ack},    {0x0C, iic_error::no_write_ack},
      {0x08, iic_error::no_read_ack},     {0x10, iic_error::address_out_of_range},
      {0x20, iic_error::unknown_error},   {0x80000000, iic_error::unknown_error},
  };
  // Only the lowest known set bit counts: 0x1F decodes by bit 0 and 0x0A by bit 1, 0x0C by bit 2
  // (no write ACK) over bit 3 (no read ACK), and bits above bit 4 alone give unknown_error. A
  // write that the link completes still fails when the register holds flags.
  for (const auto& [flags, expected] : cases) {
    dev->setWord(kError, flags);
    EXPECT_EQ(iic().write(0x0C, 0x30, bytes({1, 2})), make_error_code(expected))
        << std::hex << flags;
  }
}

TEST_F(IicBridge, WriteSendsTheWordsToTheDeviceRegisterThenReadsTheErrorRegister) {
  EXPECT_EQ(iic().buildAddress(0x0C, 0x30), window(0x0C, 0x30));
  EXPECT_FALSE(iic().write(0x0C, 0x30, bytes({0x12, 0x34})));
  EXPECT_EQ(dev->log(), (std::vector<Transfer>{Transfer::write(window(0x0C, 0x30), {0x12, 0x34}),
                                               Transfer::read(kError, {0})}));
}

TEST_F(IicBridge, ReadReturnsOneByteAWord) {
  dev->setWords(window(0x50, 0x10), {0xAB, 0xCD, 0xEF});
  auto [ec, words] = iic().read(0x50, 0x10, 3);
  EXPECT_FALSE(ec);
  EXPECT_EQ(*words, (Words{0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(dev->log(),
            (std::vector<Transfer>{Transfer::read(window(0x50, 0x10), {0xAB, 0xCD, 0xEF}),
                                   Transfer::read(kError, {0})}));
}

TEST_F(IicBridge, SlaveErrorConsultsTheErrorRegisterOtherLinkErrorsPassThrough) {
  // The bridge answers a failed I2C transfer with SLVERR: the flags say what went wrong.
  dev->setWord(kError, 0x02);
  // The window write fails with SLVERR, so the flags 0x02 (bit 1) turn it into no_slave.
  dev->failNext(window(0x0C, 0), make_error_code(xfer_error::slverr));
  EXPECT_EQ(iic().write(0x0C, 0, bytes({0})), make_error_code(iic_error::no_slave));

  dev->clearLog();
  // A timeout is returned as it is: the error register is never read, and read() still gives back
  // a non-null word vector.
  dev->failNext(window(0x0C, 0), make_error_code(xfer_error::timeout));
  auto [ec, words] = iic().read(0x0C, 0, 2);
  EXPECT_EQ(ec, make_error_code(xfer_error::timeout));
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(dev->readCount(kError), 0u);

  // A failing error register read is reported as the link's error.
  dev->failNext(kError, make_error_code(xfer_error::decerr));
  EXPECT_EQ(iic().write(0x0C, 0, bytes({0})), make_error_code(xfer_error::decerr));
}

TEST_F(IicBridge, ASlaveErrorWithoutAnErrorFlagIsStillAFailure) {
  dev->setWord(kError, 0);
  dev->failNext(window(0x0C, 0), make_error_code(xfer_error::slverr));
  // With no flag set, the SLVERR itself is returned.
  EXPECT_EQ(iic().write(0x0C, 0, bytes({0})), make_error_code(xfer_error::slverr));
  dev->failNext(window(0x0C, 0), make_error_code(xfer_error::slverr));
  EXPECT_EQ(iic().read(0x0C, 0, 2).first, make_error_code(xfer_error::slverr));
  // Each failNext hits one transfer only, so this write succeeds.
  EXPECT_FALSE(iic().write(0x0C, 0, bytes({0})));
}

TEST_F(IicBridge, DeviceAddressesWiderThanSevenBitsAreRefusedWithoutBusTraffic) {
  LogCapture log;
  // 0x80 and 0x10C need more than 7 bits. Both fail with no transfer, and the read gives an empty
  // vector rather than null, while buildAddress just drops the high bits.
  EXPECT_EQ(iic().write(0x80, 0, bytes({1})), make_error_code(iic_error::address_out_of_range));
  auto [ec, words] = iic().read(0x10C, 0, 1);
  EXPECT_EQ(ec, make_error_code(iic_error::address_out_of_range));
  EXPECT_TRUE(words->empty());
  EXPECT_TRUE(dev->log().empty());
  // The window never reaches past the bridge's 128 devices.
  EXPECT_EQ(iic().buildAddress(0x17F, 0xFF), window(0x7F, 0xFF));
}

TEST_F(IicBridge, ChipsMustHaveABridgeAsParent) {
  LogCapture log;
  // A null parent and a parent of another module type both throw bad_parent, each after logging
  // its own error.
  EXPECT_THROW(Chip(nullptr, 0x10), bad_parent);
  EXPECT_THROW(Chip(&module<SPIModule>(2), 0x10), bad_parent);
  EXPECT_EQ(log.errors(),
            (std::vector<std::string>{
                "An I2C module can not be orphane - Please make me a children of IIC2AXI Module",
                "My parent is not a IIC2AXI (TID = 0xf09f94b1)"}));
  // Under a bridge, the chip's register writes go through the window at its own device address.
  Chip chip(&iic(), 0x21);
  EXPECT_FALSE(chip.write(0x05, bytes({7})));
  EXPECT_EQ(dev->writesTo(window(0x21, 0x05)), Words{7});
}

TEST_F(IicBridge, BlockReadReadsTheLengthThenTheWholeBlock) {
  Chip chip(&iic(), 0x43);
  // First read: the length byte; second read: length and data.
  int reads = 0;
  // The register answers 3 to both reads. The three data words follow the length word, so the
  // second read of 1 + 3 words returns length and data, and the length is stripped from the
  // result.
  dev->onRead(window(0x43, 0x9A),
              [&](std::uint32_t) -> hwlink_testing::ReadAnswer { return ++reads == 1 ? 3u : 3u; });
  dev->setWords(window(0x43, 0x9A) + 4, {0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(chip.smbus_read_raw(0x9A, Chip::BLOCK, 3),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33}));
  std::vector<std::uint32_t> counts;
  for (const auto& t : dev->reads())
    if (t.address == window(0x43, 0x9A)) counts.push_back(t.count);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 4}));
}

TEST_F(IicBridge, BlockWhoseLengthChangesIsRefused) {
  LogCapture log;
  Chip chip(&iic(), 0x43);
  int reads = 0;
  // The length reads 3 the first time and 2 the second, so the header of the full read disagrees
  // with the first read; the read throws and logs both counts.
  dev->onRead(window(0x43, 0x9A),
              [&](std::uint32_t) -> hwlink_testing::ReadAnswer { return ++reads == 1 ? 3u : 2u; });
  try {
    chip.smbus_read_raw(0x9A, Chip::BLOCK, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SMBUS block length mismatch");
  }
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Read 3 words, but the block header says 2"});
}

TEST_F(IicBridge, FailedSmbusReadThrows) {
  LogCapture log;
  Chip chip(&iic(), 0x43);
  // Flags 0x02 make the WORD read fail with no_slave, which smbus_read_raw logs and turns into a
  // runtime_error.
  dev->setWord(kError, 0x02);
  try {
    chip.smbus_read_raw(0x8B, Chip::WORD, 2);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "I2C read returned error");
  }
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{"Error reading I2C: No slave found at given address"});
}

TEST_F(IicBridge, SmbusReadingsInLinear11AndRaw) {
  Chip chip(&iic(), 0x43);
  struct Case {
    Words bytes;
    double value;
  };
  const Case cases[] = {
      {{0xFF, 0xFB}, 511.5},  // exponent -1, mantissa 1023
      {{0x00, 0x04}, -1024},  // exponent 0, mantissa -1024
      {{0x19, 0xF0}, 6.25},   // exponent -2, mantissa 25
      {{0x01, 0x08}, 2},      // exponent 1, mantissa 1
      {{0xFF, 0x03}, 1023},   // exponent 0, mantissa 1023
  };
  for (const Case& c : cases) {
    dev->setWords(window(0x43, 0x8B), c.bytes);
    // LINEAR11 takes the little-endian word low | high << 8, its top 5 bits as a signed exponent
    // and its low 11 bits as a signed mantissa. For example 0xF019 gives exponent 0x1E = -2 and
    // mantissa 0x019 = 25, so 25 / 4 = 6.25.
    const auto r = chip.smbus_read({0x8B, 2, Chip::WORD, Chip::LINEAR11});
    EXPECT_EQ(r.value, c.value) << std::hex << c.bytes[0] << " " << c.bytes[1];
    EXPECT_EQ(r.raw, c.bytes[0] | c.bytes[1] << 8);
    EXPECT_EQ(r.format, Chip::LINEAR11);
  }
  dev->setWords(window(0x43, 0x20), {0x17});
  const auto raw = chip.smbus_read({0x20, 1, Chip::BYTE, Chip::RAW});
  EXPECT_EQ(raw.raw, 0x17u);
  // RAW fills only the raw bits and leaves value as NaN.
  EXPECT_TRUE(std::isnan(raw.value));
}

TEST_F(IicBridge, SmbusReadOfSixBytesKeepsFourAndWarnsOnce) {
  LogCapture log;
  Chip chip(&iic(), 0x43);
  // A block header of 6 with six data bytes: raw packs the first four little-endian, and both the
  // size mismatch and the truncation are warned about.
  dev->setWords(window(0x43, 0x99), {6, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  const auto r = chip.smbus_read({0x99, 4, Chip::BLOCK, Chip::RAW});
  EXPECT_EQ(r.raw, 0x04030201u);
  EXPECT_EQ(
      log.warnings(),
      (std::vector<std::string>{
          "SMBUS read - Device 0x43 Register 0x99 - Requested 4 bytes, but 6 were transferred",
          "Warning: requested more than 4 bytes using smbus_read! value will be trunacated to 4 "
          "LSBytes"}));
}

TEST(SignExtend, WidthsAndBounds) {
  using S = IIC2AXI::SMBUSDevice;
  // The top bit of the given width is the sign: 0x1F in 5 bits is -1, 0x0F is 15, and 0x400 in 11
  // bits is -1024.
  EXPECT_EQ(S::signExtend(0x1F, 5), -1);
  EXPECT_EQ(S::signExtend(0x0F, 5), 15);
  EXPECT_EQ(S::signExtend(0x400, 11), -1024);
  EXPECT_EQ(S::signExtend(0x2, 2), -2);
  EXPECT_EQ(S::signExtend(std::uint64_t{1} << 62, 63), std::int64_t{-1} << 62);
  // Widths below 2 or above 63 throw invalid_argument.
  for (unsigned bits : {0u, 1u, 64u, 200u}) {
    try {
      S::signExtend(1, bits);
      ADD_FAILURE() << bits;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "len_bits should be between 2 and 63");
    }
  }
}

// A sequence held under lockBus() is not interleaved with another thread's transfers.
TEST_F(IicBridge, ASequenceUnderTheBusLockIsNotInterleaved) {
  std::mutex m;
  std::condition_variable cv;
  bool otherLanded = false;
  std::thread other;
  // The second word of the first write is 1, and of the last write 0, so this runs once, inside
  // the locked sequence.
  dev->onWrite(window(0x0C, 0x90) + 4, [&](std::uint32_t, std::uint32_t value) {
    if (value != 1) return std::error_code{};
    // Inside the sequence: another thread writes to another chip.
    other = std::thread([&] { iic().write(0x21, 0x01, bytes({5})); });
    // It must not land before the sequence ends; give it the chance to.
    std::unique_lock lock(m);
    // Waits up to 100 ms for the other thread's write. While the lock is held that write can't
    // land, so the wait times out and the sequence goes on.
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return otherLanded; });
    return std::error_code{};
  });
  dev->onWrite(window(0x21, 0x01), [&](std::uint32_t, std::uint32_t) {
    std::lock_guard lock(m);
    otherLanded = true;
    cv.notify_all();
    return std::error_code{};
  });
  {
    // The lock lasts until the block ends and covers all three transfers; other is joined only
    // after it is released.
    auto lock = iic().lockBus();
    iic().write(0x0C, 0x90, bytes({0x00, 0x01}));
    iic().read(0x0C, 0x00, 2);
    iic().write(0x0C, 0x90, bytes({0x00, 0x00}));
  }
  other.join();
  std::vector<unsigned int> order;
  for (const auto& t : dev->log())
    if (t.address != kError) order.push_back(t.address);
  EXPECT_EQ(order, (std::vector<unsigned int>{window(0x0C, 0x90), window(0x0C, 0x00),
                                              window(0x0C, 0x90), window(0x21, 0x01)}));
}

}  // namespace
