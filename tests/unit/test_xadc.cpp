// XADC conversions and the register each reading comes from.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "../support/fakebackend.h"
#include "modules/xadcmodule.h"

using namespace tdc_test;

namespace {

// Base address of the XADC module in the fake tree. Its sample registers start at kBase + 0x200,
// one 32-bit word per XADC register.
constexpr unsigned int kBase = 0x28000;

class Xadc : public FakeBackendTest {
 protected:
  // Loads a tree holding only the XADC module and clears the device log, so each test sees only
  // the transfers of its own reads.
  XADCModule& load() {
    loadTree({TreeNode(XADCModule::TID, versionWord(3, 0, 0), kBase, 0x400)});
    dev->clearLog();
    return module<XADCModule>(1);
  }
  // Puts a 12-bit sample into XADC register r (bits 15..4, low bits noise).
  void sample(std::uint32_t r, std::uint32_t s) {
    // 0xA fills the four low bits, which the module must drop: 0x9C4 is stored as 0x9C4A and still
    // reads back raw as 0x9C4.
    dev->setWord(kBase + 0x200 + 4 * r, s << 4 | 0xA);
  }
};

TEST_F(Xadc, TemperatureOfTheDatasheetExample) {
  auto& xadc = load();
  sample(0x00, 0x9C4);  // 2500
  EXPECT_NEAR(xadc.getTemperature(XADCModule::CURRENT), 34.4519, 1e-4);
  EXPECT_EQ(xadc.read_raw(XADCModule::TEMPERATURE), 0x9C4);
}

TEST_F(Xadc, EachReadingComesFromItsRegister) {
  auto& xadc = load();
  // Sample 0x555 everywhere: 0.99976 V, or -105.199 degC through the temperature formula.
  constexpr double kVolts = 0.999755859375;
  constexpr double kCelsius = -105.1994;
  struct Case {
    const char* what;
    std::uint32_t address;
    std::function<double()> read;
    double expected;
  };
  // Addresses follow kBase + 0x200 + 4 × r: VCCINT is r = 1, VCCBRAM r = 6, aux k is r = 0x10 + k,
  // and the max and min temperatures are r = 0x20 and 0x24.
  const Case cases[] = {
      {"channel 0 in volts", kBase + 0x200, [&] { return xadc.read(XADCModule::TEMPERATURE); },
       kVolts},
      {"VCCINT", kBase + 0x204, [&] { return xadc.read(XADCModule::VCCINT); }, kVolts},
      {"VCCBRAM", kBase + 0x218, [&] { return xadc.read(XADCModule::VCCBRAM); }, kVolts},
      {"aux 0", kBase + 0x240, [&] { return xadc.read_aux(0); }, kVolts},
      {"aux 15", kBase + 0x27C, [&] { return xadc.read_aux(15); }, kVolts},
      {"temperature", kBase + 0x200, [&] { return xadc.getTemperature(); }, kCelsius},
      {"max temperature", kBase + 0x280, [&] { return xadc.getTemperature(XADCModule::MAX); },
       kCelsius},
      {"min temperature", kBase + 0x290, [&] { return xadc.getTemperature(XADCModule::MIN); },
       kCelsius},
  };
  for (const auto& c : cases) {
    dev->clearLog();
    // 0x5550 is sample 0x555 shifted into bits 15..4. The word is zeroed after each case, so a
    // read from the wrong register sees 0 and misses the expected value.
    dev->setWord(c.address, 0x5550);
    EXPECT_NEAR(c.read(), c.expected, 1e-4) << c.what;
    // Each reading must make exactly one bus transfer, at the case's address.
    ASSERT_EQ(dev->log().size(), 1u) << c.what;
    EXPECT_EQ(dev->log()[0].address, c.address) << c.what;
    dev->setWord(c.address, 0);
  }
}

TEST_F(Xadc, SamplesConvertAtThreeVoltsFullScale) {
  auto& xadc = load();
  // Volts are sample × 3 / 4096. For example, 0x555 = 1365 gives 1365 × 3 / 4096 = 0.999755859375,
  // and 0xFFF gives 2.999267578125, just under 3 V.
  const std::pair<std::uint32_t, double> cases[] = {
      {0x000, 0.0}, {0x555, 0.999755859375}, {0x99A, 1.80029296875}, {0xFFF, 2.999267578125}};
  for (const auto& [s, volts] : cases) {
    // Register 2 feeds VCCAUX, and register 0x1F feeds aux 15.
    sample(0x02, s);
    sample(0x1F, s);
    EXPECT_DOUBLE_EQ(xadc.read(XADCModule::VCCAUX), volts) << s;
    EXPECT_DOUBLE_EQ(xadc.read_aux(15), volts) << s;
  }
}

TEST_F(Xadc, UnknownChannelsAreRefusedWithoutABusTransfer) {
  auto& xadc = load();
  // Enum values past the known channels, and aux indices from 16 up, must be refused before any
  // transfer. This includes the largest 32-bit values.
  const std::function<void()> calls[] = {
      [&] { xadc.read(static_cast<XADCModule::main_channels>(7)); },
      [&] { xadc.read_raw(static_cast<XADCModule::main_channels>(0xFFFFFFFF)); },
      [&] { xadc.read_aux(16); },
      [&] { xadc.read_aux_raw(0x80000000); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "No such ADC channel");
    }
  }
  EXPECT_TRUE(dev->log().empty());
}

TEST_F(Xadc, AFailedReadIsACommunicationError) {
  auto& xadc = load();
  // A slave error on the VCCINT register read must surface as CommunicationException, not as a
  // value.
  dev->failNext(kBase + 0x204, make_error_code(xfer_error::slverr));
  EXPECT_THROW(xadc.read(XADCModule::VCCINT), CommunicationException);
}

}  // namespace
