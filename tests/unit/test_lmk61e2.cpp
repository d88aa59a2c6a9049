// LMK61E2 oscillator: the field table, the divider search and what each operation sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <system_error>

#include "../support/fakebackend.h"
#include "../support/i2cfake.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iicmodule.h"

using namespace tdc_test;

namespace {

constexpr std::uint32_t kBridge = 0x40000;
constexpr std::uint16_t kChip = 0x58;

// The fake device holds one word per chip register, of which only the low byte is used. setReg and
// reg bypass the module, so a test can stage what the chip reports and inspect what the module
// left behind.
class Lmk61e2 : public FakeBackendTest {
 protected:
  void setReg(std::uint8_t reg, std::uint8_t value) {
    dev->setWord(i2cWord(kBridge, kChip, reg), value);
  }
  std::uint8_t reg(std::uint8_t r) {
    return static_cast<std::uint8_t>(dev->word(i2cWord(kBridge, kChip, r)));
  }
  // The presets decode as follows: 0x1A = 0x32 = 50 is N, 0x17 = 0x20 = 32 is the output divider,
  // and bit 5 of 0x22 (0x28) turns the doubler on. With the doubler on, each step of N is worth
  // 100 MHz, so 50 × 100 MHz / 32 = 156.25 MHz.
  IIC_LMK61E2& load() {
    // Identification, and 156.25 MHz: doubler on, N = 50, OUT_DIV = 32.
    for (const auto& [r, v] : {std::pair<std::uint8_t, std::uint8_t>{0x00, 0x10},
                               {0x01, 0x0B},
                               {0x02, 0x33},
                               {0x17, 0x20},
                               {0x1A, 0x32},
                               {0x22, 0x28},
                               {0x31, 0x10}}) {
      setReg(r, v);
    }
    loadBridgeTree(*dev, *backend, kBridge,
                   {TreeNode(IIC_LMK61E2::TID, versionWord(1, 0, 0), kChip)});
    dev->clearLog();
    return module<IIC_LMK61E2>(2);
  }
  std::vector<I2cOp> ops() { return i2cOps(*dev, kBridge); }
  // Plays the chip's EEPROM programming: NVMPROG (0x31 bit 0) with the unlock key in 0x38
  // counts in NVMCNT (0x30) and keeps NVMBUSY (0x31 bit 2) set for the next `busyReads` reads of
  // 0x31. The commands (REGCOMMIT, NVMPROG) clear themselves.
  void programsTheEeprom(int busyReads) {
    // The counter is shared by both callbacks, so a program command arms the busy count that later
    // reads of 0x31 consume.
    auto busy = std::make_shared<int>(0);
    const std::uint32_t control = i2cWord(kBridge, kChip, 0x31);
    dev->onWrite(control, [this, busy, busyReads](std::uint32_t, std::uint32_t value) {
      // Writing 0x11 while 0x38 holds the key raises NVMCNT by one and stores 0x10, because
      // masking with 0x41 clears bits 0 and 6.
      if ((value & 0x01) && reg(0x38) == 0xBE) {
        setReg(0x30, static_cast<std::uint8_t>(reg(0x30) + 1));
        *busy = busyReads;
      }
      setReg(0x31, static_cast<std::uint8_t>(value & ~0x41u));
      return std::error_code{};
    });
    dev->onRead(control, [this, busy](std::uint32_t) -> hwlink_testing::ReadAnswer {
      if (*busy <= 0) return reg(0x31);
      // When busyReads is the int maximum, the count never goes down, so NVMBUSY stays set for
      // good.
      if (*busy != std::numeric_limits<int>::max()) --*busy;
      // While busy, a stored 0x10 reads as 0x14.
      return reg(0x31) | 0x04u;
    });
  }
};

TEST(Lmk61e2Dividers, TheSearchFindsTheClosestMultiplierAndDivider) {
  const struct {
    double wanted;
    std::uint32_t n;
    std::uint32_t d;
    double reached;
  } cases[] = {
      {100e6, 46, 46, 100e6},                     // exact with the first multiplier (ties: first)
      {156.25e6, 50, 32, 156.25e6},               // exact only with N = 50
      {125e6, 50, 40, 125e6},                     //
      {161.1328125e6, 50, 31, 5e9 / 31},          // no exact setting: the nearest
      {9001956.947162427, 46, 511, 4.6e9 / 511},  // bottom of the range: the largest divider
      {1.12e9, 56, 5, 1.12e9},                    // top of the range: the smallest divider
      {10e6, 46, 460, 10e6},                      //
  };
  // Every reached frequency is N × 100 MHz over the divider, for example 50 × 100 MHz / 31 ≈
  // 161.29 MHz for a wanted 161.13 MHz. The bottom case uses 4.6 GHz / 511 and the top case 5.6
  // GHz / 5. On equal distance the first multiplier tried wins, so 100 MHz comes out as 46/46.
  for (const auto& c : cases) {
    const auto d = IIC_LMK61E2::dividers(c.wanted);
    EXPECT_EQ(d.multiplier, c.n) << c.wanted;
    EXPECT_EQ(d.divider, c.d) << c.wanted;
    EXPECT_DOUBLE_EQ(d.frequency, c.reached) << c.wanted;
  }
}

TEST_F(Lmk61e2, FrequencyIsReadFromDoublerMultiplierAndDivider) {
  auto& osc = load();
  EXPECT_DOUBLE_EQ(osc.getFrequency(), 156.25e6);
  // Clearing bit 5 of 0x22 turns the doubler off, and the same N and divider then give half:
  // 78.125 MHz.
  setReg(0x22, 0x08);  // doubler off
  EXPECT_DOUBLE_EQ(osc.getFrequency(), 78.125e6);
}

TEST_F(Lmk61e2, SetFrequencyWritesMultiplierDoublerDividerThenRestartsThePll) {
  auto& osc = load();
  setReg(0x22, 0x08);  // doubler off, charge pump 8
  EXPECT_DOUBLE_EQ(osc.setFrequency(161.1328125e6), 5e9 / 31);
  // N and the divider are written as two bytes, high first. The doubler shares 0x22 with other
  // bits, so it is set by a read-modify-write (0x08 becomes 0x28). Then 0x48 gets 0x02, and the
  // three settings are read back.
  EXPECT_EQ(ops(), (std::vector<I2cOp>{
                       i2cWrite(kChip, 0x19, {0x00, 50}),  // PLL_NDIV
                       i2cRead(kChip, 0x22, {0x08}),       // PLL_D: one bit of 0x22
                       i2cWrite(kChip, 0x22, {0x28}),
                       i2cWrite(kChip, 0x16, {0x00, 31}),  // OUTDIV
                       i2cWrite(kChip, 0x48, {0x02}),      // SWR2PLL
                       i2cRead(kChip, 0x22, {0x28}),       // read back
                       i2cRead(kChip, 0x19, {0x00, 50}),
                       i2cRead(kChip, 0x16, {0x00, 31}),
                   }));
}

TEST_F(Lmk61e2, FrequenciesOutsideTheRangeAreRefusedBeforeAnyWrite) {
  auto& osc = load();
  // 9 MHz lies below 4.6 GHz / 511 and 1.2 GHz above 1.12 GHz. All six values get the same
  // message, and the empty log shows that not even a read happened.
  for (const double f : {0.0, -100e6, 9e6, 1.2e9, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
    try {
      osc.setFrequency(f);
      ADD_FAILURE() << f << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Frequency out of range");
    }
  }
  EXPECT_TRUE(dev->log().empty());
}

TEST_F(Lmk61e2, AZeroDividerFromTheChipIsAnErrorNotAnInfiniteFrequency) {
  auto& osc = load();
  // With the divider byte cleared, the module throws instead of dividing by zero.
  setReg(0x17, 0);
  EXPECT_THROW(osc.getFrequency(), std::runtime_error);
}

TEST_F(Lmk61e2, FieldWritesKeepTheOtherBitsAndRefuseWhatDoesNotFit) {
  auto& osc = load();
  setReg(0x22, 0x8F);
  // PLL_D is bit 5 of 0x22: 0x8F | 0x20 = 0xAF, and writing 0 clears only that bit, giving 0x8F
  // again.
  osc.writeRegister(IIC_LMK61E2::PLL_D, 1);
  EXPECT_EQ(reg(0x22), 0xAF);
  osc.writeRegister(IIC_LMK61E2::PLL_D, 0);
  EXPECT_EQ(reg(0x22), 0x8F);
  dev->clearLog();
  // The ID field is read-only, 2 does not fit a one-bit field, and 0x100 does not fit NVMCTL. Each
  // refusal happens before any write, as the empty write list shows.
  try {
    osc.writeRegister(IIC_LMK61E2::ID, 0x100B33);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Can't write in read only register");
  }
  EXPECT_THROW(osc.writeRegister(IIC_LMK61E2::PLL_D, 2), std::invalid_argument);
  EXPECT_THROW(osc.writeRegister(IIC_LMK61E2::NVMCTL, 0x100), std::invalid_argument);
  EXPECT_TRUE(dev->writes().empty());
  // ID still reads as the chip's value, so the refused write changed nothing.
  EXPECT_EQ(osc.readRegister(IIC_LMK61E2::ID), IIC_LMK61E2::CHIP_ID);
}

TEST_F(Lmk61e2, StoringToEepromCommitsUnlocksProgramsAndLocksAgain) {
  auto& osc = load();
  programsTheEeprom(2);
  // NVMCNT starts at 4, so one programming pass makes the returned count 5.
  setReg(0x30, 4);  // programmed four times before
  EXPECT_EQ(osc.write2EEPROM(), 5u);
  std::vector<I2cOp> writes;
  for (const auto& op : ops()) {
    if (op.kind == I2cOp::Write) writes.push_back(op);
  }
  // 0x50 is the 0x10 that 0x31 held plus REGCOMMIT (0x40). 0x11 is that 0x10 plus NVMPROG (0x01).
  EXPECT_EQ(writes, (std::vector<I2cOp>{
                        i2cWrite(kChip, 0x31, {0x50}),  // REGCOMMIT
                        i2cWrite(kChip, 0x38, {0xBE}),  // unlock
                        i2cWrite(kChip, 0x31, {0x11}),  // NVMPROG
                        i2cWrite(kChip, 0x38, {0x00}),  // lock
                    }));
  // After the program command: NVMBUSY is polled until clear, then the EEPROM is locked and
  // the count the chip reports is read.
  const auto all = ops();
  // Find the program command and check everything that follows it.
  const auto program = std::find(all.begin(), all.end(), i2cWrite(kChip, 0x31, {0x11}));
  ASSERT_NE(program, all.end());
  EXPECT_EQ(std::vector<I2cOp>(program + 1, all.end()), (std::vector<I2cOp>{
                                                            i2cRead(kChip, 0x31, {0x14}),  // busy
                                                            i2cRead(kChip, 0x31, {0x14}),  // busy
                                                            i2cRead(kChip, 0x31, {0x10}),  // done
                                                            i2cWrite(kChip, 0x38, {0x00}),
                                                            i2cRead(kChip, 0x30, {5}),
                                                        }));
}

TEST_F(Lmk61e2, TheProgramBitIsSetWithoutTouchingTheOtherControlBits) {
  // Only NVMPROG is added to what the control register reads: adding 1 to a register whose
  // bit 0 reads set would start an erase (bit 1) instead of programming.
  auto& osc = load();
  // Each control value is restored after every write, so both commands must be built from the same
  // reading. For example, 0x00 must give 0x40 and then 0x01.
  for (const std::uint8_t control : std::initializer_list<std::uint8_t>{0x10, 0x11, 0x00}) {
    SCOPED_TRACE(static_cast<int>(control));
    setReg(0x31, control);
    dev->onWrite(i2cWord(kBridge, kChip, 0x31), [this, control](std::uint32_t, std::uint32_t) {
      setReg(0x31, control);  // reads the same after every command
      return std::error_code{};
    });
    dev->clearLog();
    osc.write2EEPROM();
    std::vector<std::uint8_t> commands;
    for (const auto& op : ops()) {
      if (op.kind == I2cOp::Write && op.reg == 0x31) commands.push_back(op.bytes.at(0));
    }
    EXPECT_EQ(commands, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(control | 0x40),
                                                   static_cast<std::uint8_t>(control | 0x01)}));
  }
}

TEST_F(Lmk61e2, AnEepromThatStaysBusyEndsWithATimeoutNamingTheLimitAndLocksAgain) {
  auto& osc = load();
  // The default limit is 2000 ms; a shorter one keeps the test fast.
  EXPECT_EQ(osc.eepromTimeout(), std::chrono::milliseconds(2000));
  osc.setEepromTimeout(std::chrono::milliseconds(50));
  // NVMBUSY never clears, so polling ends at the 50 ms limit and the message names that limit.
  programsTheEeprom(std::numeric_limits<int>::max());
  try {
    osc.write2EEPROM();
    ADD_FAILURE() << "no time-out";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
    EXPECT_NE(std::string(e.what()).find("still busy after 50 ms"), std::string::npos) << e.what();
  }
  // Even after the time-out, the last write to 0x38 must be the lock value 0.
  const auto keys = dev->writesTo(i2cWord(kBridge, kChip, 0x38));
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), 0u) << "the EEPROM is left unlocked";
}

TEST_F(Lmk61e2, TheEepromIsLockedAgainWhenStoringFails) {
  const std::uint32_t unlock = i2cWord(kBridge, kChip, 0x38);
  const std::uint32_t control = i2cWord(kBridge, kChip, 0x31);
  // Both addresses also receive writes that must succeed (0x38 gets the lock 0, 0x31 gets
  // REGCOMMIT 0x50), so the failing write is picked out by its value.
  const struct {
    const char* what;
    std::uint32_t address;  // whose write fails
    std::uint32_t value;    // the word of the failing write
  } cases[] = {
      {"the unlock key", unlock, 0xBE},
      {"the program command", control, 0x11},
  };
  auto& osc = load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setReg(0x31, 0x10);
    dev->onWrite(c.address, [&](std::uint32_t, std::uint32_t value) {
      return value == c.value ? make_error_code(xfer_error::decerr) : std::error_code{};
    });
    EXPECT_THROW(osc.write2EEPROM(), CommunicationException);
    // Removing the handler lets the next case start with working writes.
    dev->onWrite(c.address, {});
    const auto keys = dev->writesTo(unlock);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), 0u) << "the EEPROM is left unlocked";
    dev->clearLog();
  }
}

TEST_F(Lmk61e2, AFailedRelockIsReported) {
  auto& osc = load();
  // Only the relock write fails; that failure must still surface as an exception.
  dev->onWrite(i2cWord(kBridge, kChip, 0x38), [](std::uint32_t, std::uint32_t value) {
    return value == 0 ? make_error_code(xfer_error::decerr) : std::error_code{};
  });
  EXPECT_THROW(osc.write2EEPROM(), CommunicationException);
}

TEST_F(Lmk61e2, ABusErrorIsACommunicationError) {
  auto& osc = load();
  // Every transfer through the bridge then fails on the bus, and getFrequency must report this as
  // CommunicationException rather than return a value.
  dev->setWord(kBridge + 0x400, 0x02);  // no slave
  EXPECT_THROW(osc.getFrequency(), CommunicationException);
}

}  // namespace
