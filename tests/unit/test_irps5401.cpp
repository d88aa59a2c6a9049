// IRPS5401 power controller: PMBus readings and their conversions, fault decoding, presence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "../support/fakebackend.h"
#include "../support/i2cfake.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iicmodule.h"

using namespace tdc_test;
using Fault = IIC_IRPS5401::Fault;

namespace {

// Bridge base address; together with kChip it addresses the chip's register words and filters the
// I2C log in ops().
constexpr std::uint32_t kBridge = 0x40000;
constexpr std::uint16_t kChip = 0x43;

// The fake chip answers each register read from the replies map. A test can therefore change a
// reply after load(), and the next read sees the new value.
class Irps5401 : public FakeBackendTest {
 protected:
  void SetUp() override {
    FakeBackendTest::SetUp();
    // These defaults describe a chip that identifies as expected and reports no faults. Two-byte
    // replies are low byte first, so {0x00, 0xD3} is the word 0xD300: its top five bits 11010 give
    // the exponent -6, and its low eleven bits give 768.
    replies = {
        {0x99, {3, 0x52, 0x49, 0x00}},  // MFR_ID
        {0x9A, {2, 0x52, 0x00}},        // MFR_MODEL
        {0x20, {0x14}},                 // VOUT_MODE: exponent -12
        {0x8B, {0x9A, 0x0D}},           // 3482 x 2^-12 V
        {0x88, {0x00, 0xD3}},           // 768 x 2^-6 = 12 V
        {0x8C, {0x80, 0xC2}},           // 640 x 2^-8 = 2.5 A
        {0x89, {0xCD, 0xB0}},           // 205 x 2^-10 A
        {0x96, {0x10, 0xC9}},           // 272 x 2^-7 = 2.125 W
        {0x97, {0x33, 0xC9}},           // 307 x 2^-7 W
        {0x8D, {0xB5, 0xF0}},           // 181 x 2^-2 = 45.25 degC
        {0x79, {0x00, 0x00}},           // status: nothing
        {0x7A, {0x00}},
        {0x7B, {0x00}},
        {0x7C, {0x00}},
        {0x7D, {0x00}},
    };
    // The callback looks the register up at read time; a register missing from the map is answered
    // with no bytes.
    chip = std::make_unique<FakeI2cChip>(dev, kBridge, kChip, [this](std::uint8_t reg) {
      auto it = replies.find(reg);
      return it == replies.end() ? std::vector<std::uint8_t>{} : it->second;
    });
  }
  // The log is cleared after loading so that ops() holds only the traffic of the test's own calls.
  IIC_IRPS5401& load() {
    loadBridgeTree(*dev, *backend, kBridge,
                   {TreeNode(IIC_IRPS5401::TID, versionWord(1, 0, 0), kChip)});
    dev->clearLog();
    return module<IIC_IRPS5401>(2);
  }
  std::vector<I2cOp> ops() { return i2cOps(*dev, kBridge); }

  std::map<std::uint8_t, std::vector<std::uint8_t>> replies;
  std::unique_ptr<FakeI2cChip> chip;
};

TEST_F(Irps5401, ReadingsConvertLinear16AndLinear11) {
  auto& pmic = load();
  // SW_C selects page 2, as the first logged write shows. VOUT_MODE (0x20) is read before the
  // output voltage because its exponent scales that mantissa: {0x9A, 0x0D} is 0x0D9A = 3482, and
  // 0x14 has low five bits 10100, which is -12.
  const auto r = pmic.getReadings(IIC_IRPS5401::SW_C);
  EXPECT_DOUBLE_EQ(r.outputVoltage, 3482.0 / 4096.0);
  EXPECT_DOUBLE_EQ(r.inputVoltage, 12.0);
  EXPECT_DOUBLE_EQ(r.outputCurrent, 2.5);
  EXPECT_DOUBLE_EQ(r.inputCurrent, 205.0 / 1024.0);
  EXPECT_DOUBLE_EQ(r.outputPower, 2.125);
  EXPECT_DOUBLE_EQ(r.inputPower, 307.0 / 128.0);
  EXPECT_EQ(ops(), (std::vector<I2cOp>{
                       i2cWrite(kChip, 0x00, {2}),  // PAGE
                       i2cRead(kChip, 0x20, {0x14}),
                       i2cRead(kChip, 0x8B, {0x9A, 0x0D}),
                       i2cRead(kChip, 0x88, {0x00, 0xD3}),
                       i2cRead(kChip, 0x8C, {0x80, 0xC2}),
                       i2cRead(kChip, 0x89, {0xCD, 0xB0}),
                       i2cRead(kChip, 0x96, {0x10, 0xC9}),
                       i2cRead(kChip, 0x97, {0x33, 0xC9}),
                   }));
}

TEST_F(Irps5401, ANegativeVoutModeExponentAndTheLinearRegulator) {
  auto& pmic = load();
  // 0x17 has low five bits 10111, which is -9 as a signed five-bit value, so the same mantissa
  // 3482 now reads as 3482/512 V.
  replies[0x20] = {0x17};  // exponent -9
  const auto r = pmic.getReadings(IIC_IRPS5401::LDO);
  EXPECT_DOUBLE_EQ(r.outputVoltage, 3482.0 / 512.0);
  // The linear regulator has no input-current reading: it comes back NaN and register 0x89 is
  // never read.
  EXPECT_TRUE(std::isnan(r.inputCurrent));
  for (const auto& op : ops()) EXPECT_NE(op.reg, 0x89) << "input current read on the LDO";
  // The LDO is selected as page 4.
  EXPECT_EQ(ops().front(), i2cWrite(kChip, 0x00, {4}));
}

TEST_F(Irps5401, TemperatureOfTheSelectedRail) {
  auto& pmic = load();
  // SW_A is page 0. {0xB5, 0xF0} is 0xF0B5: exponent 11110 = -2 and mantissa 0xB5 = 181.
  EXPECT_DOUBLE_EQ(pmic.getTemperature(IIC_IRPS5401::SW_A), 45.25);
  EXPECT_EQ(ops(),
            (std::vector<I2cOp>{i2cWrite(kChip, 0x00, {0}), i2cRead(kChip, 0x8D, {0xB5, 0xF0})}));
}

TEST_F(Irps5401, EachStatusBitDecodesToItsFault) {
  auto& pmic = load();
  const struct {
    std::uint8_t reg;
    int bit;
    Fault fault;
  } cases[] = {
      {0x7A, 7, IIC_IRPS5401::VOUT_OV_FAULT},
      {0x7A, 6, IIC_IRPS5401::VOUT_OV_WARNING},
      {0x7A, 5, IIC_IRPS5401::VOUT_UV_WARNING},
      {0x7A, 4, IIC_IRPS5401::VOUT_UV_FAULT},
      {0x7A, 3, IIC_IRPS5401::VOUT_MAX},
      {0x7A, 2, IIC_IRPS5401::TON_MAX_FAULT},
      {0x7B, 7, IIC_IRPS5401::IOUT_OC_FAULT},
      {0x7B, 5, IIC_IRPS5401::IOUT_OC_WARNING},
      {0x7C, 7, IIC_IRPS5401::VIN_OV_FAULT},
      {0x7C, 5, IIC_IRPS5401::VIN_UV_WARNING},
      {0x7C, 4, IIC_IRPS5401::VIN_UV_FAULT},
      {0x7D, 7, IIC_IRPS5401::OT_FAULT},
      {0x7D, 5, IIC_IRPS5401::OT_WARNING},
      {0x79, 11, IIC_IRPS5401::POWER_GOOD_N},
      {0x79, 6, IIC_IRPS5401::OFF},
      {0x79, 1, IIC_IRPS5401::CML},
      {0x79, 0, IIC_IRPS5401::UNKNOWN},
  };
  for (const auto& c : cases) {
    // Every case starts from the no-fault defaults, so exactly one bit is set and exactly one
    // fault is expected.
    const auto saved = replies;
    const unsigned value = 1u << c.bit;
    // STATUS_WORD (0x79) is two bytes, low first, so bit 11 becomes {0x00, 0x08}; the other status
    // registers are one byte.
    replies[c.reg] = c.reg == 0x79
                         ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(value),
                                                     static_cast<std::uint8_t>(value >> 8)}
                         : std::vector<std::uint8_t>{static_cast<std::uint8_t>(value)};
    EXPECT_EQ(pmic.getStatus(IIC_IRPS5401::SW_B), std::vector<Fault>{c.fault})
        << std::hex << int{c.reg} << " bit " << std::dec << c.bit;
    replies = saved;
  }
  // Bits without a fault of their own (STATUS_WORD's summary bits) are not reported.
  replies[0x79] = {0x04, 0xE0};
  // {0x04, 0xE0} is the word 0xE004, with bits 2, 13, 14 and 15 set, none of which appears among
  // the cases above. With nothing to report, the list holds NO_FAULT alone rather than being
  // empty.
  EXPECT_EQ(pmic.getStatus(IIC_IRPS5401::SW_B), std::vector<Fault>{IIC_IRPS5401::NO_FAULT});
  EXPECT_STREQ(IIC_IRPS5401::Fault_description[IIC_IRPS5401::NO_FAULT], "No errors or warnings");
}

TEST_F(Irps5401, SeveralFaultsComeInTableOrder) {
  auto& pmic = load();
  // The word 0x0841 sets bits 0, 6 and 11.
  replies[0x79] = {0x41, 0x08};  // OFF, UNKNOWN, POWER_GOOD#
  replies[0x7D] = {0x80};
  replies[0x7A] = {0x10};
  // The expected order follows the registers as the cases above list them: 0x7A, then 0x7D, then
  // 0x79, and within STATUS_WORD from the high bit down.
  EXPECT_EQ(
      pmic.getStatus(IIC_IRPS5401::SW_D),
      (std::vector<Fault>{IIC_IRPS5401::VOUT_UV_FAULT, IIC_IRPS5401::OT_FAULT,
                          IIC_IRPS5401::POWER_GOOD_N, IIC_IRPS5401::OFF, IIC_IRPS5401::UNKNOWN}));
}

TEST_F(Irps5401, AFailedPageSelectionStopsTheReading) {
  auto& pmic = load();
  // The page write comes first, so failing it must stop the reading: the log then holds that
  // single write and no register reads.
  dev->failNext(i2cWord(kBridge, kChip, 0x00), make_error_code(xfer_error::decerr));
  try {
    pmic.getReadings(IIC_IRPS5401::SW_A);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error while changing page");
  }
  EXPECT_EQ(ops().size(), 1u);
  // A regulator value outside the enumeration is refused with invalid_argument.
  EXPECT_THROW(pmic.getStatus(static_cast<IIC_IRPS5401::Regulator>(5)), std::invalid_argument);
}

TEST_F(Irps5401, AnotherChipAtTheAddressIsNotLoaded) {
  // This is set before loading, so the model register read at load differs from the default. The
  // module is then reported NOT_PRESENT through the failure callback instead of being loaded.
  replies[0x9A] = {2, 0x53, 0x00};
  std::vector<TDCBackend::ModuleFailureReason> failures;
  backend->setModuleLoadFailureCB([&](unsigned int, std::optional<std::string>,
                                      TDCBackend::ModuleFailureReason reason,
                                      std::string) { failures.push_back(reason); });
  loadBridgeTree(*dev, *backend, kBridge,
                 {TreeNode(IIC_IRPS5401::TID, versionWord(1, 0, 0), kChip)});
  EXPECT_EQ(failures, std::vector<TDCBackend::ModuleFailureReason>{TDCBackend::NOT_PRESENT});
}

}  // namespace
