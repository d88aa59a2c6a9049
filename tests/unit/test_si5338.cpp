// SI5338 clock generator: paging, masked writes, and the configuration sequence of a load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "../support/fakebackend.h"
#include "../support/i2cfake.h"
#include "../support/logcapture.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/iicmodule.h"

using namespace tdc_test;
using namespace std::chrono_literals;

namespace {

// Bridge address under which the chip's tree is loaded and whose I2C traffic is read back; kChip
// is the chip's bus address that every expected operation names.
constexpr std::uint32_t kBridge = 0x40000;
constexpr std::uint16_t kChip = 0x70;

class Si5338 : public FakeBackendTest {
 protected:
  // Maps a chip register to the fake device word through i2cWord, so setReg presets what a later
  // read returns; onRead, readCount and writesTo key on the same word.
  std::uint32_t word(std::uint8_t reg) { return i2cWord(kBridge, kChip, reg); }
  void setReg(std::uint8_t reg, std::uint8_t value) { dev->setWord(word(reg), value); }
  IIC_SI5338& load() {
    // Set before loadBridgeTree so the value is in place when the module is created; clearing the
    // log afterwards leaves only each test's own operations in ops().
    setReg(2, 0xE6);  // part number 38
    loadBridgeTree(*dev, *backend, kBridge,
                   {TreeNode(IIC_SI5338::TID, versionWord(1, 0, 0), kChip)});
    dev->clearLog();
    return module<IIC_SI5338>(2);
  }
  std::vector<I2cOp> ops() { return i2cOps(*dev, kBridge); }
  // Drops reads (masked-write reads, status polls), so the load sequences are compared by their
  // writes alone.
  std::vector<I2cOp> writes() {
    std::vector<I2cOp> out;
    for (const auto& op : ops()) {
      if (op.kind == I2cOp::Write) out.push_back(op);
    }
    return out;
  }
};

// Registers 256-511 sit on page 1: 300 and 301 go out as 44 and 45 (300 - 256) after one write of
// 1 to register 255, and the page is remembered across calls, so only the return to register 6
// selects page 0 again.
TEST_F(Si5338, ConsecutiveWritesOnPageOneSelectItOnce) {
  auto& gen = load();
  gen.writeRegister(300, 0x12, 0xFF);
  gen.writeRegister(301, 0x34, 0xFF);
  gen.writeRegister(6, 0x56, 0xFF);
  EXPECT_EQ(ops(), (std::vector<I2cOp>{
                       i2cWrite(kChip, 255, {1}),
                       i2cWrite(kChip, 44, {0x12}),
                       i2cWrite(kChip, 45, {0x34}),
                       i2cWrite(kChip, 255, {0}),
                       i2cWrite(kChip, 6, {0x56}),
                   }));
}

// A zero mask sends nothing, not even a read. With mask 0x18 the chip's 0xA5 is read, its bits
// outside the mask are kept (0xA5 & 0xE7 = 0xA5) and the masked bits of 0x1F are added (0x18),
// giving 0xBD. A full mask writes without reading, as the test above shows.
TEST_F(Si5338, MaskedWritesMergeAndAnEmptyMaskSendsNothing) {
  auto& gen = load();
  setReg(230, 0xA5);
  gen.writeRegister(230, 0x10, 0x00);
  EXPECT_TRUE(dev->log().empty());
  gen.writeRegister(230, 0x1F, 0x18);
  EXPECT_EQ(ops(), (std::vector<I2cOp>{i2cRead(kChip, 230, {0xA5}), i2cWrite(kChip, 230, {0xBD})}));
}

// Valid addresses are 0-511; anything above is refused before any bus operation.
TEST_F(Si5338, AddressesBeyondTheSecondPageAreRefused) {
  auto& gen = load();
  EXPECT_THROW(gen.writeRegister(512, 1, 0xFF), std::invalid_argument);
  EXPECT_THROW(gen.readRegister(0xFFFF), std::invalid_argument);
  EXPECT_TRUE(dev->log().empty());
}

// A write of 1 straight to register 255 is taken as the current page, so 256 then goes out as
// register 0 with no further page select, and exactly one warning is logged.
TEST_F(Si5338, APageSelectedByHandIsRememberedWithAWarning) {
  auto& gen = load();
  LogCapture log;
  gen.writeRegister(255, 1, 0xFF);
  gen.writeRegister(256, 7, 0xFF);
  EXPECT_EQ(writes(), (std::vector<I2cOp>{i2cWrite(kChip, 255, {1}), i2cWrite(kChip, 0, {7})}));
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_THAT(log.warnings()[0], ::testing::StartsWith("PAGE_SEL manually set by user to 1"));
}

// Registers 235-237 are preset as the calibration the load reads back: 235 and 236 reach 45 and 46
// unchanged, while 237's 0xFB arrives at 47 as 0x17. The file's header line is skipped, and its
// page-1 register is bracketed by page selects, with page 0 restored before the status is read.
TEST_F(Si5338, LoadingFollowsTheConfigurationSequence) {
  auto& gen = load();
  // Calibration result of the lock.
  setReg(235, 0x11);
  setReg(236, 0x22);
  setReg(237, 0xFB);
  std::istringstream file("Address,Data,Mask\n28,0x16,0xFF\n300,0x5A,0xFF\n");
  gen.loadFromCSV(file, false);
  EXPECT_EQ(writes(), (std::vector<I2cOp>{
                          i2cWrite(kChip, 230, {0x10}),  // outputs off
                          i2cWrite(kChip, 241, {0x80}),  // loss-of-lock paused
                          i2cWrite(kChip, 28, {0x16}),   // the file
                          i2cWrite(kChip, 255, {1}),     //
                          i2cWrite(kChip, 44, {0x5A}),   //
                          i2cWrite(kChip, 255, {0}),     // (status read on page 0)
                          i2cWrite(kChip, 49, {0x00}),   // FCAL override off
                          i2cWrite(kChip, 246, {0x02}),  // soft reset: lock
                          i2cWrite(kChip, 241, {0x00}),  // loss-of-lock on
                          i2cWrite(kChip, 47, {0x17}),   // calibration copied
                          i2cWrite(kChip, 46, {0x22}),   //
                          i2cWrite(kChip, 45, {0x11}),   //
                          i2cWrite(kChip, 49, {0x80}),   // FCAL override on
                          i2cWrite(kChip, 226, {0x04}),  // multisynth reset
                          i2cWrite(kChip, 226, {0x00}),  //
                          i2cWrite(kChip, 230, {0x00}),  // outputs on
                      }));
}

// With the flag in 218 set, a load without the input check still runs to the final outputs-on
// write; with the check enabled, the same load throws instead.
TEST_F(Si5338, WaitsForTheFeedbackInputOnlyWhenAsked) {
  auto& gen = load();
  setReg(218, 0x08);  // LOS_FDBK
  std::istringstream plain("28,0x16,0xFF\n");
  gen.loadFromCSV(plain, false);
  EXPECT_EQ(writes().back(), i2cWrite(kChip, 230, {0x00}));

  gen.setInputCheck(true);
  gen.setLockTimeout(150ms);
  std::istringstream checked("28,0x16,0xFF\n");
  EXPECT_THROW(gen.loadFromCSV(checked, false), std::system_error);
}

// Register 218 always reads 0x10, so the lock is never reported: the load throws timed_out, its
// last write re-enables loss-of-lock (241 = 0x00), and register 230 keeps 0x10, the outputs-off
// value.
TEST_F(Si5338, AClockThatNeverLocksTimesOutWithTheOutputsLeftOff) {
  auto& gen = load();
  gen.setLockTimeout(250ms);
  dev->onRead(word(218), [](std::uint32_t) -> hwlink_testing::ReadAnswer { return 0x10; });
  std::istringstream file("28,0x16,0xFF\n");
  try {
    gen.loadFromCSV(file, false);
    FAIL() << "no time-out";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
    EXPECT_THAT(e.what(), ::testing::StartsWith(
                              "SI5338: PLL not locked after 250 ms; the outputs stay disabled"));
  }
  // Polled every 100 ms: the first read and at least two more before giving up.
  EXPECT_GE(dev->readCount(word(218)), 3u);
  EXPECT_EQ(writes().back(), i2cWrite(kChip, 241, {0x00}));
  EXPECT_EQ(dev->word(word(230)), 0x10u);
}

// Address 600 makes the file invalid, and since the whole file is parsed first, not even the
// outputs-off write reaches the bus.
TEST_F(Si5338, ABadFileChangesNothingOnTheChip) {
  auto& gen = load();
  std::istringstream file("6,0x08,0x1D\n600,0x00,0xFF\n");
  EXPECT_THROW(gen.loadFromCSV(file, false), si5338::RegisterFileError);
  EXPECT_TRUE(dev->log().empty());
}

// The failure is injected on the soft-reset write to 246; register 230 then holds only the
// outputs-off write, since the outputs-on step is never reached.
TEST_F(Si5338, ABusFailurePartWayLeavesTheOutputsOff) {
  auto& gen = load();
  dev->failNext(word(246), make_error_code(xfer_error::decerr));
  std::istringstream file("28,0x16,0xFF\n");
  EXPECT_THROW(gen.loadFromCSV(file, false), CommunicationException);
  EXPECT_EQ(dev->writesTo(word(230)), std::vector<std::uint32_t>{0x10});
}

// Both frequency calls throw logic_error, and the message points to loadFromCSV instead.
TEST_F(Si5338, FrequencyCallsPointToRegisterFiles) {
  auto& gen = load();
  EXPECT_THROW(gen.setFrequency(100e6), std::logic_error);
  try {
    gen.getFrequency();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Function not (yet?) implemented - use IIC_SI5338::loadFromCSV()");
  }
}

}  // namespace
