// The DAC drivers: command words and codes on the bus, caches, power-down words and metadata.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <thread>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "../support/spiresponder.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iicmodule.h"
#include "modules/spi/dacmodule_AD5721.h"
#include "modules/spi/dacmodule_LTC2688.h"
#include "modules/spimodule.h"

using namespace tdc_test;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

namespace {

// Base addresses of the IIC2AXI and SPI modules in the fake device; commands() relies on the I2C
// window being 0x20000 bytes, the size given to its tree node in SetUp.
constexpr unsigned int kIic = 0x40000;
constexpr unsigned int kSpi = 0x60000;
constexpr unsigned int kDac = 0x0C;  // I2C address of the AD56xx
// Used to check that infinite voltages are clamped to the ends of the range and that NaN is
// refused.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Model words go first in an AD56xx node's metadata; the tests below show AD5675R giving 16-bit
// codes, AD5671R 12-bit codes and AD5694R four channels addressed by mask.
constexpr std::uint32_t AD5675R = 0x35363735;
constexpr std::uint32_t AD5671R = 0x35363731;
constexpr std::uint32_t AD5694R = 0x35363934;

// Maps an I2C command byte to the fake-device address the IIC2AXI module uses for it: device
// address in bits 8 and up, command in the low byte, scaled to bytes. Example: command 0x90 gives
// 0x40000 + 0xC90 * 4 = 0x43240.
constexpr unsigned int window(unsigned int reg) {
  return kIic + ((kDac << 8) | reg) * 4;
}

// One I2C write as the chip sees it: command byte and data bytes.
struct Command {
  // Only the low byte of the word index, so the device address is dropped; data holds one byte per
  // word.
  std::uint32_t cmd;
  Words data;
  // Defaulted equality plus the operator<< below let gtest compare whole command lists and print
  // them on failure.
  bool operator==(const Command&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Command& c) {
  os << std::hex << "{0x" << c.cmd;
  for (auto b : c.data) os << ", 0x" << b;
  return os << "}";
}

class Dac : public FakeBackendTest {
 protected:
  void SetUp() override {
    FakeBackendTest::SetUp();
    // Preset before loadTree so the values are already in these registers when the modules are
    // created from the tree.
    dev->setWord(kSpi + 0x18, 4);
    dev->setWord(kSpi + 0x1C, 16);
    loadTree({TreeNode(IIC2AXI::TID, versionWord(2, 0, 0), kIic, 0x20000),
              TreeNode(SPIModule::TID, versionWord(1, 0, 0), kSpi, 0x2000)});
    // Cleared so each test sees only the traffic of its own drivers, starting with their
    // construction.
    dev->clearLog();
  }
  // Module indices follow the order of the nodes passed to loadTree.
  IIC2AXI& iic() { return module<IIC2AXI>(1); }
  SPIModule& spi() { return module<SPIModule>(2); }

  // Metadata is model word, reference in microvolts, channel count (2500000 gives a 2.5 V range).
  // The constructor talks to the chip, so its traffic appears in commands().
  std::unique_ptr<IIC_AD56xx> ad56xx(Words metadata) {
    auto node = std::make_shared<tdc::Node>(IIC_AD56xx::TID, versionWord(1, 0, 0), kDac, 0);
    node->metadata = std::move(metadata);
    return std::make_unique<IIC_AD56xx>(link(), 0, *backend, &iic(), node);
  }
  template <class Driver>
  std::unique_ptr<Driver> spiDac(unsigned int slave, Words metadata = {}) {
    auto node = std::make_shared<tdc::Node>(Driver::TID, versionWord(1, 0, 0), slave, 0);
    node->metadata = std::move(metadata);
    return std::make_unique<Driver>(link(), 0, *backend, &spi(), node);
  }

  // The chip's writes since the log was cleared.
  std::vector<Command> commands() {
    std::vector<Command> out;
    for (const auto& t : dev->writes()) {
      // Keeps only writes inside the IIC2AXI window, so SPI traffic never shows up as I2C
      // commands.
      if (t.address < kIic || t.address >= kIic + 0x20000) continue;
      // Undoes window(): byte offset to word index, then the low byte is the command. Example:
      // 0x4305C gives 0x305C / 4 = 0xC17, so command 0x17.
      out.push_back({((t.address - kIic) / 4) & 0xFF, t.words});
    }
    return out;
  }
};

// --- AD56xx ----------------------------------------------------------------------------------

TEST_F(Dac, Ad5675rStartsWithReadBackThenHalfReferenceWhenAllCodesAreZero) {
  // The read-back returns two big-endian bytes per channel; all eight are zero here, so the driver
  // writes 0x8000 to every channel with 0xB0 and then an all-normal power-down word.
  auto dac = ad56xx({AD5675R, 2500000, 8});
  EXPECT_EQ(
      commands(),
      (std::vector<Command>{
          {0x90, {0x00, 0x01}}, {0x90, {0x00, 0x00}}, {0xB0, {0x80, 0x00}}, {0x40, {0x00, 0x00}}}));
  // Only the second read is checked; it fetches 16 bytes, two for each of the eight channels.
  EXPECT_EQ(dev->reads().at(1).address, window(0x00));
  EXPECT_EQ(dev->reads().at(1).count, 16u);
  for (std::uint8_t c = 0; c < 8; ++c) {
    // 0x8000 out of 65536 on a 2.5 V reference is 1.25 V.
    EXPECT_EQ(dac->getVoltage(c).second, 1.25);
    EXPECT_EQ(dac->getChannelStatus(c).second, DACModule::NORMAL);
  }
  const auto range = dac->getRange();
  EXPECT_EQ(range.bits, 16u);
  EXPECT_EQ(range.min, 0.0);
  EXPECT_EQ(range.max, 2.5);
}

TEST_F(Dac, Ad56xxKeepsTheCodesItReadsBack) {
  // Channel 1: 0x4000, channel 3: 0xFFF0 (a 12-bit chip ignores the low nibble).
  dev->setWords(window(0x00), {0, 0, 0x40, 0x00, 0, 0, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0});
  // A 2048000 µV reference gives a 2.048 V range.
  auto dac = ad56xx({AD5671R, 2048000, 8});
  // No 0xB0 write here: the half-scale start happens only when every code read back is zero.
  EXPECT_EQ(commands(), (std::vector<Command>{
                            {0x90, {0x00, 0x01}}, {0x90, {0x00, 0x00}}, {0x40, {0x00, 0x00}}}));
  EXPECT_EQ(dac->getVoltage(0).second, 0.0);
  // The 12-bit code is the read word shifted right by four: 0x4000 gives 0x400, which is 0.512 V
  // on 2.048 V.
  EXPECT_EQ(dac->getVoltage(1).second, 0x400 * 2.048 / 4096);
  EXPECT_EQ(dac->getVoltage(3).second, 0xFFF * 2.048 / 4096);
}

TEST_F(Dac, Ad56xxCodesForATableOfVoltages) {
  struct Case {
    std::uint32_t model;
    double volts;
    std::uint32_t code;
  };
  // Codes scale volts by 2^bits over the reference and clamp to 0 .. 2^bits - 1: 0.625 V is 0.625
  // / 2.5 * 65536 = 0x4000, 2.5 V would be 65536 and becomes 0xFFFF; on 12 bits 1.0 V gives
  // 1638.4, written as 1638, and 1e-4 V gives 0.16, written as 0.
  const Case cases[] = {
      {AD5675R, 0.0, 0x0000},  {AD5675R, 0.625, 0x4000}, {AD5675R, 1.25, 0x8000},
      {AD5675R, 2.5, 0xFFFF},  {AD5675R, 3.0, 0xFFFF},   {AD5675R, kInf, 0xFFFF},
      {AD5675R, -1.0, 0x0000}, {AD5675R, -kInf, 0x0000}, {AD5671R, 1.0, 1638},
      {AD5671R, 2.5, 4095},    {AD5671R, 1e-4, 0},
  };
  for (const Case& c : cases) {
    // Every case uses a 2.5 V reference, the 12-bit part as well.
    auto dac = ad56xx({c.model, 2500000, 8});
    const unsigned int bits = dac->getRange().bits;
    dev->clearLog();
    // setVoltage returns an error_code, so false means success.
    EXPECT_FALSE(dac->setVoltage(7, c.volts));
    // The code is left-aligned in the two data bytes: a 12-bit 1638 goes out as 1638 << 4.
    const std::uint32_t word = c.code << (16 - bits);
    // One channel takes command 0x10 | channel with the code, then 0x20 with a mask byte, bit 7
    // for channel 7.
    EXPECT_EQ(commands(),
              (std::vector<Command>{{0x17, {word >> 8, word & 0xFF}}, {0x20, {0x00, 0x80}}}))
        << c.volts;
    // The cache is derived from the clamped code, so 0xFFFF reads back as 65535 * 2.5 / 65536,
    // just below 2.5 V.
    EXPECT_EQ(dac->getVoltage(7).second, c.code * 2.5 / (1u << bits)) << c.volts;
  }
}

TEST_F(Dac, Ad56xxAddressing) {
  auto eight = ad56xx({AD5675R, 2500000, 8});
  dev->clearLog();
  // One channel: 0x12 with the code, then 0x20 with mask 0x04.
  EXPECT_FALSE(eight->setVoltage(std::vector<std::uint8_t>{2}, 0.625));
  // Every channel listed, one of them twice: a single 0xB0 write covers all eight and no mask
  // write follows.
  EXPECT_FALSE(eight->setVoltage(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 7}, 0.625));
  // Channels 6, 1, 6: one write each for 1 and then 6, ascending with the duplicate dropped, then
  // one 0x20 with mask 0x42 for bits 1 and 6.
  EXPECT_FALSE(eight->setVoltage(std::vector<std::uint8_t>{6, 1, 6}, 1.25));
  EXPECT_EQ(commands(), (std::vector<Command>{{0x12, {0x40, 0x00}},
                                              {0x20, {0x00, 0x04}},
                                              {0xB0, {0x40, 0x00}},
                                              {0x11, {0x80, 0x00}},
                                              {0x16, {0x80, 0x00}},
                                              {0x20, {0x00, 0x42}}}));

  // The 4-channel parts address channels by mask and read back with command 0x9m.
  dev->clearLog();
  auto four = ad56xx({AD5694R, 2500000, 4});
  // Eight bytes: two for each of the four channels.
  EXPECT_EQ(dev->reads().at(0).address, window(0x90));
  EXPECT_EQ(dev->reads().at(0).count, 8u);
  dev->clearLog();
  // On the four-channel part channels 1 and 3 go in one write, 0x30 | 0b1010 = 0x3A, and no mask
  // write follows.
  EXPECT_FALSE(four->setVoltage(std::vector<std::uint8_t>{1, 3}, 0.625));
  EXPECT_EQ(commands(), (std::vector<Command>{{0x3A, {0x40, 0x00}}}));
  EXPECT_EQ(four->getVoltage(3).second, 0.625);
  // Channel 0 still holds the half-scale code set during construction.
  EXPECT_EQ(four->getVoltage(0).second, 1.25);
}

TEST_F(Dac, PowerDownWordsKeepTheChannelsNotListed) {
  auto dac = ad56xx({AD5675R, 2500000, 8});
  dev->clearLog();
  // Listed channels get the first status, the others the second; channel c owns bits 2c and 2c + 1
  // of the word, 0b11 meaning power-down. No channel is listed here, so all eight go down: 0xFFFF.
  EXPECT_FALSE(
      dac->setChannelStatus(std::vector<std::uint8_t>{}, DACModule::NORMAL, DACModule::POWER_DOWN));
  // Channel 5 normal and the rest unchanged clears bits 10 and 11: 0xF3FF.
  EXPECT_FALSE(
      dac->setChannelStatus(std::vector<std::uint8_t>{5}, DACModule::NORMAL, DACModule::UNCHANGED));
  // The single-channel form leaves the others unchanged; channel 1 is already down, yet the same
  // word is sent again.
  EXPECT_FALSE(dac->setChannelStatus(1, DACModule::POWER_DOWN));
  // Channel 0 down and every other channel normal: 0x0003.
  EXPECT_FALSE(dac->setChannelStatus(std::vector<std::uint8_t>{0}, DACModule::POWER_DOWN,
                                     DACModule::NORMAL));
  EXPECT_EQ(
      commands(),
      (std::vector<Command>{
          {0x40, {0xFF, 0xFF}}, {0x40, {0xF3, 0xFF}}, {0x40, {0xF3, 0xFF}}, {0x40, {0x00, 0x03}}}));
  EXPECT_EQ(dac->getChannelStatus(0).second, DACModule::POWER_DOWN);
  EXPECT_EQ(dac->getChannelStatus(5).second, DACModule::NORMAL);
}

TEST_F(Dac, AFailedPowerDownWriteKeepsTheStatusTheChipHas) {
  auto dac = ad56xx({AD5675R, 2500000, 8});
  // Channel 1 down gives the word 0x000C.
  ASSERT_FALSE(dac->setChannelStatus(1, DACModule::POWER_DOWN));
  dev->setWord(kIic + 0x400, 0x04);  // the chip acknowledges no write
  // The bus error comes back as the call's result.
  EXPECT_EQ(
      dac->setChannelStatus(std::vector<std::uint8_t>{2}, DACModule::POWER_DOWN, DACModule::NORMAL),
      make_error_code(iic_error::no_write_ack));
  // The cache still holds the word from before the failed call.
  for (std::uint8_t channel = 0; channel < 8; ++channel) {
    EXPECT_EQ(dac->getChannelStatus(channel).second,
              channel == 1 ? DACModule::POWER_DOWN : DACModule::NORMAL)
        << int{channel};
  }
  // The next change starts from the word the chip holds.
  dev->setWord(kIic + 0x400, 0);
  dev->clearLog();
  ASSERT_FALSE(dac->setChannelStatus(3, DACModule::POWER_DOWN));
  // 0x00CC is channel 1 (bits 2-3) plus channel 3 (bits 6-7); the failed request for channel 2
  // left nothing behind.
  EXPECT_EQ(commands(), (std::vector<Command>{{0x40, {0x00, 0xCC}}}));
}

TEST_F(Dac, InvalidChannelsAndVoltagesAreRefusedBeforeAnyWrite) {
  auto dac = ad56xx({AD5675R, 2500000, 8});
  dev->clearLog();
  LogCapture log;
  const auto invalid = make_error_code(std::errc::invalid_argument);
  // One bad channel refuses the whole list, so channel 1 is not written either.
  EXPECT_EQ(dac->setVoltage(std::vector<std::uint8_t>{1, 8}, 1.0), invalid);
  EXPECT_EQ(
      dac->setChannelStatus(std::vector<std::uint8_t>{9}, DACModule::NORMAL, DACModule::UNCHANGED),
      invalid);
  // An out-of-range read returns the error together with 0.0.
  EXPECT_EQ(dac->getVoltage(8), std::make_pair(invalid, 0.0));
  // NaN is refused as well; only the two channel messages are checked in the log.
  EXPECT_EQ(dac->setVoltage(1, kNaN), invalid);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(log.errors().at(0), "Specified channel 8 out of valid range (0 - 7)");
  EXPECT_EQ(log.errors().at(1), "Specified channel 9 out of valid range (0 - 7)");
  // Channel 1 still holds the half-scale value from construction.
  EXPECT_EQ(dac->getVoltage(1).second, 1.25);
}

TEST_F(Dac, Ad56xxMetadata) {
  LogCapture log;
  // Reference 0 falls back to 2.5 V, and the missing channel count falls back to the model's 4
  // with a warning.
  auto defaults = ad56xx({AD5694R, 0});
  EXPECT_EQ(defaults->getNumberOfChannels(), 4u);
  EXPECT_EQ(defaults->getRange().max, 2.5);
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{
                "Using 4 as number of channels, update the metadata of this module"});

  struct Case {
    Words metadata;
    const char* what;
    const char* logged;
  };
  // Each bad node throws invalid_argument with a short message and logs a longer one.
  const Case cases[] = {
      {{AD5671R, 0, 9},
       "Invalid number of channels",
       "Specified number of channels (9) is over the maximum number supported by this device "
       "(AD5671R, maximum 8 channels)"},
      {{0x35363030, 0, 4}, "Unsupported AD56xx model", "Unsupported AD56xx model (0x35363030)"},
  };
  for (const Case& c : cases) {
    log.clear();
    try {
      ad56xx(c.metadata);
      // ADD_FAILURE does not end the test, so the remaining cases still run.
      ADD_FAILURE() << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_EQ(log.errors(), std::vector<std::string>{c.logged});
  }
  // With only the model word, reading the reference word is out of range and the constructor
  // throws.
  EXPECT_THROW(ad56xx({AD5675R}), std::out_of_range);
}

TEST_F(Dac, Ad56xxBusFailureDuringConstructionIsFatal) {
  LogCapture log;
  // 0x02 in this register makes the fake report that no slave answers at the address.
  dev->setWord(kIic + 0x400, 0x02);
  try {
    ad56xx({AD5675R, 0, 8});
    // Reached only if construction did not throw.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "I2C I/O error");
  }
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{
                "Could not write readback register: No slave found at given address"});
  // After construction bus failures are returned.
  dev->setWord(kIic + 0x400, 0);
  auto dac = ad56xx({AD5675R, 0, 8});
  dev->setWord(kIic + 0x400, 0x04);
  // After construction the same kind of bus failure is returned as an error_code instead of
  // thrown.
  EXPECT_EQ(dac->setVoltage(0, 2.0), make_error_code(iic_error::no_write_ack));
  EXPECT_EQ(dac->getVoltage(0).second, 1.25);  // the cache keeps the last code written
}

// --- LTC2688 ---------------------------------------------------------------------------------

// Answers read requests (bit 7) in the next frame from `registers`.
SpiResponder::Reply ltcChip(std::map<std::uint8_t, std::uint16_t> registers) {
  // The pending request lives in a shared_ptr so it persists between frames, across copies of the
  // returned lambda.
  auto pending = std::make_shared<std::optional<std::uint8_t>>();
  return [registers, pending](std::uint32_t, std::uint32_t, const Bytes& tx) {
    Bytes rx(tx.size(), 0);
    // Bytes 1 and 2 of this frame answer the register requested by the previous frame; a register
    // not in the map reads as 0.
    if (*pending) {
      auto it = registers.find(**pending);
      const std::uint16_t v = it == registers.end() ? 0 : it->second;
      rx[1] = static_cast<std::uint8_t>(v >> 8);
      rx[2] = static_cast<std::uint8_t>(v & 0xFF);
    }
    // A request is answered only once.
    pending->reset();
    // 0xFF frames are not requests even though bit 7 is set; any other frame with bit 7 set asks
    // for register tx[0] & 0x7F.
    if (tx[0] != 0xFF && (tx[0] & 0x80)) *pending = static_cast<std::uint8_t>(tx[0] & 0x7F);
    return rx;
  };
}

TEST_F(Dac, Ltc2688ConfiguresAFreshChipAndSetsZeroVolts) {
  // Empty map: register 0x70 reads 0, which the driver treats as a chip that still needs
  // configuring.
  SpiResponder chip(dev, kSpi, ltcChip({}));
  auto dac = spiDac<SPI_LTC2688>(2, {0, 0, 2});
  // Request 0xF0 for register 0x70, answered during the 0xFF frame; then frames 0x70 and 0x7A
  // carrying 0x0002, code 0x800 (sent as 0x8000) to both channels and the update frame 0x7C.
  EXPECT_EQ(chip.frames(), (std::vector<Bytes>{{0xF0, 0, 0, 0},
                                               {0xFF, 0, 0, 0},
                                               {0x70, 0, 0x02, 0},
                                               {0x7A, 0, 0x02, 0},
                                               {0x00, 0x80, 0x00, 0},
                                               {0x01, 0x80, 0x00, 0},
                                               {0x7C, 0x80, 0x00, 0}}));
  // Every frame uses SPI mode 0 and the node's slave number 2.
  for (auto mode : dev->writesTo(kSpi + 0x14)) EXPECT_EQ(mode, 0u);
  for (auto slave : dev->writesTo(kSpi + 0x10)) EXPECT_EQ(slave, 2u);
  // Code 2048 on the -2.5 to 2.5 V span is 5.0 * 2048 / 4096 - 2.5 = 0 V.
  EXPECT_EQ(dac->getVoltage(0).second, 0.0);
  EXPECT_EQ(dac->getVoltage(1).second, 0.0);
}

TEST_F(Dac, Ltc2688ReadsBackAConfiguredChip) {
  // 0x70 already holds 0x0002, so nothing is written: the driver only requests each channel's
  // code, one 0xFF frame after each request.
  SpiResponder chip(dev, kSpi, ltcChip({{0x70, 0x0002}, {0x00, 0x1230}, {0x01, 0xC000}}));
  auto dac = spiDac<SPI_LTC2688>(0, {0, 0, 2});
  EXPECT_EQ(chip.frames(), (std::vector<Bytes>{{0xF0, 0, 0, 0},
                                               {0xFF, 0, 0, 0},
                                               {0x80, 0, 0, 0},
                                               {0xFF, 0, 0, 0},
                                               {0x81, 0, 0, 0},
                                               {0xFF, 0, 0, 0}}));
  // 0x1230 holds code 0x123 in its top 12 bits.
  EXPECT_EQ(dac->getVoltage(0).second, 5.0 * 0x123 / 4096 - 2.5);
  // 0xC000 holds code 3072, which is 5.0 * 3072 / 4096 - 2.5 = 1.25 V.
  EXPECT_EQ(dac->getVoltage(1).second, 1.25);
}

TEST_F(Dac, Ltc2688CodesPowerDownAndLimits) {
  SpiResponder chip(dev, kSpi, ltcChip({}));
  LogCapture log;
  // No metadata: 16 channels with a warning.
  auto dac = spiDac<SPI_LTC2688>(1);
  EXPECT_EQ(dac->getNumberOfChannels(), 16u);
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{
                "Using 16 as number of channels, update the metadata of this module"});
  // code = (volts + 2.5) / 5 * 4096 clamped to 0..4095: 1.25 V gives 3072, 2.5 V would be 4096 and
  // becomes 4095.
  const std::pair<double, std::uint32_t> cases[] = {
      {-2.5, 0}, {0.0, 2048}, {1.25, 3072}, {2.5, 4095}, {3.0, 4095}, {-3.0, 0}, {-kInf, 0},
  };
  for (const auto& [volts, code] : cases) {
    chip.clear();
    // Channels go out ascending, 3 before 15, and the update frame 0x7C carries the same data
    // bytes.
    EXPECT_FALSE(dac->setVoltage(std::vector<std::uint8_t>{15, 3}, volts));
    // The 12-bit code left-aligned in two bytes: hi is code >> 4, lo the low nibble moved to the
    // top.
    const auto hi = static_cast<std::uint8_t>(code >> 4);
    const auto lo = static_cast<std::uint8_t>((code << 4) & 0xFF);
    EXPECT_EQ(chip.frames(),
              (std::vector<Bytes>{{0x03, hi, lo, 0}, {0x0F, hi, lo, 0}, {0x7C, hi, lo, 0}}))
        << volts;
    EXPECT_EQ(dac->getVoltage(15).second, 5.0 * code / 4096 - 2.5) << volts;
  }

  chip.clear();
  // Register 0x71 holds one bit per channel: all 16 down is 0xFFFF, then channel 5 normal clears
  // bit 5, giving 0xFFDF.
  EXPECT_FALSE(
      dac->setChannelStatus(std::vector<std::uint8_t>{}, DACModule::NORMAL, DACModule::POWER_DOWN));
  EXPECT_FALSE(dac->setChannelStatus(5, DACModule::NORMAL));
  EXPECT_EQ(chip.frames(), (std::vector<Bytes>{{0x71, 0xFF, 0xFF, 0}, {0x71, 0xFF, 0xDF, 0}}));
  EXPECT_EQ(dac->getChannelStatus(5).second, DACModule::NORMAL);
  EXPECT_EQ(dac->getChannelStatus(4).second, DACModule::POWER_DOWN);

  chip.clear();
  // Channel 16 and NaN are refused before any frame is sent.
  EXPECT_EQ(dac->setVoltage(16, 0.0), std::errc::invalid_argument);
  EXPECT_EQ(dac->setVoltage(0, kNaN), std::errc::invalid_argument);
  EXPECT_TRUE(chip.frames().empty());
}

TEST_F(Dac, Ltc2688AFailedPowerDownWriteKeepsTheStatusTheChipHas) {
  SpiResponder chip(dev, kSpi, ltcChip({}));
  auto dac = spiDac<SPI_LTC2688>(1, {0, 0, 4});
  // Channel 1 down gives the word 0x0002.
  ASSERT_FALSE(dac->setChannelStatus(1, DACModule::POWER_DOWN));
  dev->failNext(kSpi + 0x1000, make_error_code(xfer_error::slverr));  // the frame's buffer
  EXPECT_EQ(
      dac->setChannelStatus(std::vector<std::uint8_t>{2}, DACModule::POWER_DOWN, DACModule::NORMAL),
      make_error_code(xfer_error::slverr));
  // A failed frame leaves the cache as it was.
  for (std::uint8_t channel = 0; channel < 4; ++channel) {
    EXPECT_EQ(dac->getChannelStatus(channel).second,
              channel == 1 ? DACModule::POWER_DOWN : DACModule::NORMAL)
        << int{channel};
  }
  chip.clear();
  ASSERT_FALSE(dac->setChannelStatus(3, DACModule::POWER_DOWN));
  // 0x000A is bits 1 and 3; the failed channel 2 request left nothing behind.
  EXPECT_EQ(chip.frames(), (std::vector<Bytes>{{0x71, 0x00, 0x0A, 0}}));
}

TEST_F(Dac, Ltc2688RefusesMoreThanSixteenOutputs) {
  // Channel numbers are four bits in the command: a 17th output would drive output 0.
  SpiResponder chip(dev, kSpi, ltcChip({}));
  LogCapture log;
  // Refused in the constructor before any frame is sent.
  EXPECT_THROW(spiDac<SPI_LTC2688>(0, {0, 0, 17}), std::invalid_argument);
  EXPECT_TRUE(chip.frames().empty());
}

TEST_F(Dac, SpiDriversReportSpiFailuresAndCheckTheSlaveNumber) {
  LogCapture log;
  // No responder is attached, so the first transfer times out after 10 ms.
  spi().setTimeout(10ms);  // nothing answers
  try {
    spiDac<SPI_LTC2688>(0, {0, 0, 4});
    FAIL();
  } catch (const std::runtime_error& e) {
    // Construction failures are thrown as runtime_error; the cause is only in the log.
    EXPECT_STREQ(e.what(), "SPI I/O error");
  }
  EXPECT_EQ(log.errors().back(), "Could not request DAC configuration: Connection timed out");
  // Slave numbers 4 and 7 throw not_present, while 0 to 3 are accepted elsewhere in this file.
  EXPECT_THROW(spiDac<SPI_AD5721>(4), not_present);
  EXPECT_THROW(spiDac<SPI_LTC2688>(7, {0, 0, 4}), not_present);
}

// --- AD5721 ----------------------------------------------------------------------------------

SpiResponder::Reply ad5721Chip(std::uint16_t control, std::uint16_t code) {
  // Each reply carries the register named by the previous frame's first byte: 0x0C gives control,
  // 0x0B gives code, anything else 0. Unlike ltcChip, every frame counts as a request.
  auto pending = std::make_shared<std::uint8_t>(0);
  return [=](std::uint32_t, std::uint32_t, const Bytes& tx) {
    Bytes rx(tx.size(), 0);
    const std::uint16_t v = *pending == 0x0C ? control : *pending == 0x0B ? code : 0;
    rx[1] = static_cast<std::uint8_t>(v >> 8);
    rx[2] = static_cast<std::uint8_t>(v & 0xFF);
    *pending = tx[0];
    return rx;
  };
}

TEST_F(Dac, Ad5721ResetsAndConfiguresAFreshChip) {
  // Control 0 marks a fresh chip.
  SpiResponder chip(dev, kSpi, ad5721Chip(0x0000, 0x8000));
  auto dac = spiDac<SPI_AD5721>(3);
  // Control requested with 0x0C and answered in the 0x00 frame; it is 0, so a reset 0x0F, control
  // 0x022D written with 0x04, then the code requested with 0x0B and answered in the last frame.
  EXPECT_EQ(chip.frames(), (std::vector<Bytes>{{0x0C, 0, 0},
                                               {0x00, 0, 0},
                                               {0x0F, 0, 0},
                                               {0x04, 0x02, 0x2D},
                                               {0x0B, 0x02, 0x2D},
                                               {0x00, 0x02, 0x2D}}));
  // The AD5721 uses SPI mode 1.
  for (auto mode : dev->writesTo(kSpi + 0x14)) EXPECT_EQ(mode, 1u);
  // Code 0x8000 holds 0x800, the middle of the -2.46 to 2.46 V span: 0 V.
  EXPECT_EQ(dac->getVoltage(0).second, 0.0);
  EXPECT_EQ(dac->getNumberOfChannels(), 1u);
}

TEST_F(Dac, Ad5721CodesAndPowerDown) {
  // Control already 0x022D, so the four read frames suffice.
  SpiResponder chip(dev, kSpi, ad5721Chip(0x022D, 0x0000));
  auto dac = spiDac<SPI_AD5721>(0);
  EXPECT_EQ(chip.frames().size(), 4u);  // configured already: no reset
  // Code 0 is the bottom of the span: 4.92 * 0 / 4096 - 2.46.
  EXPECT_EQ(dac->getVoltage(0).second, -2.46);

  LogCapture log;
  // code = (volts + 2.46) / 4.92 * 4096, truncated and clamped: 1.0 V gives 2880.52, sent as 2880;
  // 2.46 V gives 4096, sent as 4095.
  const std::pair<double, std::uint32_t> cases[] = {{1.0, 2880},  {0.0, 2048}, {-2.46, 0},
                                                    {2.46, 4095}, {-5.0, 0},   {5.0, 4095}};
  for (const auto& [volts, code] : cases) {
    chip.clear();
    EXPECT_FALSE(dac->setVoltage(0, volts));
    // One frame per write: command 0x03 with the left-aligned 12-bit code and no separate update
    // frame.
    EXPECT_EQ(chip.frames(), (std::vector<Bytes>{{0x03, static_cast<std::uint8_t>(code >> 4),
                                                  static_cast<std::uint8_t>((code << 4) & 0xFF)}}))
        << volts;
    EXPECT_EQ(dac->getVoltage(0).second, 4.92 * code / 4096 - 2.46);
  }
  chip.clear();
  // NORMAL is accepted and sends nothing; any power-down request returns not_supported and logs an
  // error.
  EXPECT_FALSE(dac->setChannelStatus(0, DACModule::NORMAL));
  EXPECT_EQ(dac->setChannelStatus(0, DACModule::POWER_DOWN), std::errc::not_supported);
  EXPECT_EQ(
      dac->setChannelStatus(std::vector<std::uint8_t>{}, DACModule::NORMAL, DACModule::POWER_DOWN),
      std::errc::not_supported);
  // The part has only channel 0, so channel 1 is refused.
  EXPECT_EQ(dac->setVoltage(std::vector<std::uint8_t>{0, 1}, 0.0), std::errc::invalid_argument);
  EXPECT_TRUE(chip.frames().empty());
  EXPECT_EQ(log.errors().at(0), "AD5721 output power down is not supported");
}

// --- Calls from several threads ---------------------------------------------------------

// Runs `a` and `b` on two threads that start together.
void together(const std::function<void()>& a, const std::function<void()>& b) {
  // Both threads block on the latch until the other arrives, so a and b start at about the same
  // time.
  std::latch start(2);
  std::thread other([&] {
    start.arrive_and_wait();
    b();
  });
  start.arrive_and_wait();
  a();
  // a ran on this thread; join waits for b.
  other.join();
}

constexpr int kRounds = 100;

TEST_F(Dac, Ltc2688CallsFromTwoThreadsAreSerialised) {
  SpiResponder chip(dev, kSpi, ltcChip({}));
  // Four channels, so outputs 0 to 3 are valid.
  auto dac = spiDac<SPI_LTC2688>(0, {0, 0, 4});
  // Drops the construction frames so only the threads' frames are counted.
  chip.clear();
  std::atomic<int> failures{0};
  together(
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          if (dac->setVoltage(std::vector<std::uint8_t>{0, 1}, 1.25)) ++failures;
          if (dac->getVoltage(0).second != 1.25) ++failures;
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          if (dac->setVoltage(std::vector<std::uint8_t>{2, 3}, -1.25)) ++failures;
          if (dac->setChannelStatus(3, i % 2 ? DACModule::NORMAL : DACModule::POWER_DOWN))
            ++failures;
          if (dac->getVoltage(2).second != -1.25) ++failures;
        }
      });
  EXPECT_EQ(failures.load(), 0);
  // Each call's frames arrive whole and in order: outputs 0 and 1 get 1.25 V (code 3072), 2
  // and 3 get -1.25 V (code 1024), each pair followed by the update of its own call.
  const auto frames = chip.frames();
  // Three frames per two-channel setVoltage on each thread plus one 0x71 frame per round on the
  // second: 100 * 3 + 100 * 4 = 700.
  ASSERT_EQ(frames.size(), std::size_t{kRounds} * 7);
  const Bytes high{0x00, 0xC0, 0x00, 0}, low{0x00, 0x40, 0x00, 0};
  for (std::size_t i = 0; i < frames.size();) {
    const Bytes& f = frames[i];
    // Power-down frames may land between calls and are skipped.
    if (f[0] == 0x71) {
      ++i;
      continue;
    }
    // A voltage call needs three frames; this keeps the index loop inside the vector.
    ASSERT_LE(i + 3, frames.size());
    // The first frame of a group tells which thread sent it: output 0 belongs to the first
    // thread's call.
    const bool first = f[0] == 0x00;
    Bytes expected = first ? high : low;
    for (std::uint8_t k = 0; k < 3; ++k, ++i) {
      // Expected outputs 0, 1 or 2, 3, then 0x7C, all with that call's data; a frame from the
      // other call inside the group fails here.
      expected[0] = k == 2 ? 0x7C : static_cast<std::uint8_t>((first ? 0 : 2) + k);
      ASSERT_EQ(frames[i], expected) << "frame " << i;
    }
  }
}

TEST_F(Dac, Ad5721CallsFromTwoThreadsAreSerialised) {
  SpiResponder chip(dev, kSpi, ad5721Chip(0x022D, 0x0000));
  auto dac = spiDac<SPI_AD5721>(0);
  chip.clear();
  std::atomic<int> failures{0};
  const auto run = [&](double volts) {
    for (int i = 0; i < kRounds; ++i) {
      if (dac->setVoltage(0, volts)) ++failures;
      const double v = dac->getVoltage(0).second;
      // The other thread may write between this thread's set and get, so either value is accepted:
      // 2880 for 1.0 V, or 1215 for -1.0 V (1.46 / 4.92 * 4096 = 1215.5, truncated).
      if (v != 4.92 * 2880 / 4096 - 2.46 && v != 4.92 * 1215 / 4096 - 2.46) ++failures;
    }
  };
  together([&] { run(1.0); }, [&] { run(-1.0); });
  EXPECT_EQ(failures.load(), 0);
  const Bytes plus{0x03, 0xB4, 0x00}, minus{0x03, 0x4B, 0xF0};  // codes 2880 and 1215
  const auto frames = chip.frames();
  // One frame per setVoltage and none for getVoltage.
  ASSERT_EQ(frames.size(), std::size_t{2 * kRounds});
  // A frame mixing bytes from both calls would match neither.
  for (const Bytes& f : frames) EXPECT_TRUE(f == plus || f == minus);
}

}  // namespace
