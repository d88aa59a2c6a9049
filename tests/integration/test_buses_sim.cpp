// The bus bridges and DAC chips on the virtual instrument: every driver against its chip model,
// the chips' state across sessions, and what an I2C scan finds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../support/logcapture.h"
#include "models/iic/ad56xx_model.h"
#include "models/iicbridge.h"
#include "models/spi/ad5721_model.h"
#include "models/spi/ltc2688_model.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iicmodule.h"
#include "modules/spi/dacmodule_AD5721.h"
#include "modules/spi/dacmodule_LTC2688.h"
#include "modules/spimodule.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;

namespace {

// The "current" preset with a second, 4-channel AD56xx (channel-mask addressing) at 0x0D.
tdcsim::Description withSecondAd56xx() {
  // The preset's JSON text is edited rather than parsed. The new entry ends in a comma and goes in
  // just before the osc_ref object, so it becomes one more element of the same list. If the anchor
  // is missing, the EXPECT records it and insert at npos then throws std::out_of_range.
  std::string json = tdcsim::presetJson("current");
  const std::string anchor = R"({"name": "osc_ref")";
  const auto at = json.find(anchor);
  EXPECT_NE(at, std::string::npos);
  json.insert(at, R"({"name": "dac_b", "type": "ad56xx", "address": "0x0D",
                      "metadata": ["0x35363934", 2048000, 4]},
      )");
  return tdcsim::parseDescription(json);
}

class BusesOnSim : public ::testing::Test {
 protected:
  // The description is installed in the simulator before open, because open finds the instrument
  // by the description's serial number. The installation lives as long as the fixture, so chip
  // state survives reopen.
  void SetUp() override {
    description = withSecondAd56xx();
    sim = tdcsim::install(description);
    open();
  }
  void TearDown() override { backend.close(); }

  void open() {
    // open returns a pair whose first member is an error code, so ASSERT_FALSE demands no error. A
    // failed ASSERT leaves this helper before loadModules, and later module lookups then fail.
    ASSERT_FALSE(backend.open(description.serial_number, 1000ms).first);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
  }
  // Only the backend session is closed and reopened. sim keeps its chip models and their
  // registers, which DriversOfANewSessionReadTheChipsBack depends on.
  void reopen() {
    backend.close();
    open();
  }

  // Filters the loaded modules by their dynamic type and keeps getModules' order, so index i of
  // one<M> means the i-th such module in that order.
  template <class M>
  std::vector<M*> all() {
    std::vector<M*> out;
    for (const auto& m : backend.getModules())
      if (auto* p = dynamic_cast<M*>(m.get())) out.push_back(p);
    return out;
  }
  template <class M>
  M& one(std::size_t i = 0) {
    auto v = all<M>();
    EXPECT_GT(v.size(), i) << M::NAME;
    return *v.at(i);
  }
  // Reads the chip model's own output, not the driver's readback. Model must be the type installed
  // under name.
  template <class Model>
  double output(const char* name, unsigned channel) {
    return sim.instrument().withModel<Model>(name,
                                             [&](Model& m) { return m.outputVoltage(channel); });
  }

  // Members are destroyed in reverse order, so backend goes before the installation it talks to.
  tdcsim::Description description;
  tdcsim::Installation sim;
  TDCBackend backend;
};

TEST_F(BusesOnSim, EveryDacDriverLoadsOnItsChipModel) {
  // Two AD56xx drivers: the preset's dac_thr and the dac_b added by withSecondAd56xx.
  EXPECT_EQ(all<IIC_AD56xx>().size(), 2u);
  EXPECT_EQ(all<SPI_LTC2688>().size(), 1u);
  EXPECT_EQ(all<SPI_AD5721>().size(), 1u);
  // Power-on: the AD56xx chips were all zero, so their drivers set half the reference; the
  // LTC2688 was configured to 0 V; the AD5721 was configured with its mid-scale code.
  EXPECT_DOUBLE_EQ(output<tdcsim::Ad56xxModel>("dac_thr", 5), 1.25);
  // Half the reference is 1.25 V on dac_thr and 1.024 V on dac_b.
  EXPECT_DOUBLE_EQ(output<tdcsim::Ad56xxModel>("dac_b", 3), 1.024);
  EXPECT_DOUBLE_EQ(output<tdcsim::Ltc2688Model>("dac_bias", 15), 0.0);
  EXPECT_DOUBLE_EQ(output<tdcsim::Ad5721Model>("dac_aux", 0), 0.0);
}

TEST_F(BusesOnSim, ModelsFollowTheDriversWithinOneCode) {
  struct Case {
    DACModule* dac;
    const char* model;
    std::uint8_t channel;
    double volts;
  };
  // One case per driver, each with a channel and voltage inside that chip's range. The LTC2688
  // case is negative, so its range must reach below 0 V.
  const Case cases[] = {
      {&one<IIC_AD56xx>(0), "dac_thr", 3, 0.1234},
      {&one<IIC_AD56xx>(1), "dac_b", 2, 1.5},
      {&one<SPI_LTC2688>(), "dac_bias", 9, -1.1},
      {&one<SPI_AD5721>(), "dac_aux", 0, 2.0},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.dac->setVoltage(c.channel, c.volts)) << c.model;
    const auto range = c.dac->getRange();
    // One LSB is the span divided by 2^bits. For example, a 0 to 2.5 V range with 12 bits gives
    // 2.5 / 4096, about 0.61 mV.
    const double lsb = (range.max - range.min) / std::ldexp(1.0, static_cast<int>(range.bits));
    double seen = 0;
    // withModel needs the model type at compile time, so the type is chosen here from the instance
    // name.
    if (std::string(c.model) == "dac_bias") {
      seen = output<tdcsim::Ltc2688Model>(c.model, c.channel);
    } else if (std::string(c.model) == "dac_aux") {
      seen = output<tdcsim::Ad5721Model>(c.model, c.channel);
    } else {
      seen = output<tdcsim::Ad56xxModel>(c.model, c.channel);
    }
    // The chip holds a whole code, so its output may differ from the request by up to one LSB. The
    // driver's readback must equal the chip's output exactly.
    EXPECT_NEAR(seen, c.volts, lsb) << c.model;
    EXPECT_DOUBLE_EQ(seen, c.dac->getVoltage(c.channel).second) << c.model;
  }
}

TEST_F(BusesOnSim, OutputListenersHearChangesAndPowerDown) {
  std::vector<std::pair<unsigned, double>> heard;
  // The listener captures heard by reference. It is cleared before the test returns, so it cannot
  // run once heard is gone.
  sim.instrument().withModel<tdcsim::Ad56xxModel>("dac_thr", [&](tdcsim::Ad56xxModel& m) {
    m.onOutputChange([&](unsigned output, double volts) { heard.emplace_back(output, volts); });
  });
  auto& dac = one<IIC_AD56xx>(0);
  // The vector overload writes channels 2 and 4 in one call, which is heard as two changes in
  // channel order.
  ASSERT_FALSE(dac.setVoltage(std::vector<std::uint8_t>{2, 4}, 0.625));
  ASSERT_FALSE(dac.setChannelStatus(4, DACModule::POWER_DOWN));
  // The expected events: power-down drops channel 4 to 0 V, this write is not heard, and the
  // return to NORMAL brings the output back at 0.625 V.
  ASSERT_FALSE(dac.setVoltage(4, 0.625));  // powered down: the output stays at 0 V
  ASSERT_FALSE(dac.setChannelStatus(4, DACModule::NORMAL));
  sim.instrument().withModel<tdcsim::Ad56xxModel>(
      "dac_thr", [](tdcsim::Ad56xxModel& m) { m.onOutputChange({}); });
  EXPECT_EQ(heard, (std::vector<std::pair<unsigned, double>>{
                       {2, 0.625}, {4, 0.625}, {4, 0.0}, {4, 0.625}}));
}

TEST_F(BusesOnSim, DriversOfANewSessionReadTheChipsBack) {
  ASSERT_FALSE(one<IIC_AD56xx>(0).setVoltage(1, 0.5));
  ASSERT_FALSE(one<IIC_AD56xx>(1).setVoltage(0, 0.25));
  ASSERT_FALSE(one<SPI_LTC2688>().setVoltage(7, 1.0));
  ASSERT_FALSE(one<SPI_AD5721>().setVoltage(0, -1.0));
  // These are the first session's readbacks. After reopen they are compared exactly, so the new
  // drivers must read the codes from the chips rather than write defaults.
  const double before[] = {
      one<IIC_AD56xx>(0).getVoltage(1).second, one<IIC_AD56xx>(1).getVoltage(0).second,
      one<SPI_LTC2688>().getVoltage(7).second, one<SPI_AD5721>().getVoltage(0).second};
  // The AD5721 model counts its resets. The count must not grow when the second session finds the
  // chip configured.
  const unsigned resets = sim.instrument().withModel<tdcsim::Ad5721Model>(
      "dac_aux", [](auto& m) { return m.resets(); });
  reopen();
  EXPECT_EQ(one<IIC_AD56xx>(0).getVoltage(1).second, before[0]);
  EXPECT_EQ(one<IIC_AD56xx>(0).getVoltage(0).second, 1.25);  // not reset to half reference
  EXPECT_EQ(one<IIC_AD56xx>(1).getVoltage(0).second, before[1]);
  EXPECT_EQ(one<SPI_LTC2688>().getVoltage(7).second, before[2]);
  EXPECT_EQ(one<SPI_AD5721>().getVoltage(0).second, before[3]);
  EXPECT_EQ(sim.instrument().withModel<tdcsim::Ad5721Model>("dac_aux",
                                                            [](auto& m) { return m.resets(); }),
            resets);  // configured already: no second reset
}

TEST_F(BusesOnSim, ScanFindsExactlyTheAnsweringChips) {
  auto& iic = one<IIC2AXI>();
  std::vector<unsigned> found;
  // 0x08 to 0x77 are the 7-bit I2C addresses that are not reserved; each gets a one-byte read of
  // register 0.
  for (std::uint16_t a = 0x08; a <= 0x77; ++a) {
    const auto ec = iic.read(a, 0, 1).first;
    // Any result other than no_slave, including refusals such as no_write_ack, means a chip
    // acknowledged its address.
    if (ec != make_error_code(iic_error::no_slave)) found.push_back(a);
  }
  // The DACs, the PMIC, the 2 KiB EEPROM at each of its eight block addresses, the LMK61E2
  // and the SI5338.
  EXPECT_EQ(found, (std::vector<unsigned>{0x0C, 0x0D, 0x43, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55,
                                          0x56, 0x57, 0x58, 0x70}));
}

TEST_F(BusesOnSim, ChipsRefuseWhatTheChipRefuses) {
  auto& iic = one<IIC2AXI>();
  auto words = [](std::vector<unsigned> w) {
    return std::make_shared<const std::vector<unsigned>>(std::move(w));
  };
  struct Case {
    std::uint16_t device;
    std::uint8_t reg;
    std::vector<unsigned> data;
    std::error_code expected;
  };
  const Case cases[] = {
      {0x0C, 0x10, {0x12, 0x34}, make_error_code(iic_error::no_error)},
      {0x0C, 0x18, {0x12, 0x34}, make_error_code(iic_error::no_write_ack)},  // no channel 8
      {0x0C, 0x10, {0x12}, make_error_code(iic_error::no_write_ack)},        // short command
      {0x0D, 0xB0, {0x12, 0x34}, make_error_code(iic_error::no_write_ack)},  // 8-channel only
      {0x22, 0x10, {0x12, 0x34}, make_error_code(iic_error::no_slave)},
      {0x01, 0x00, {0x00}, make_error_code(iic_error::wrong_operation)},  // the error register
  };
  // unsigned{c.reg} streams the register as a number; a bare uint8_t would print as a character.
  for (const Case& c : cases)
    EXPECT_EQ(iic.write(c.device, c.reg, words(c.data)), c.expected)
        << std::hex << c.device << " " << unsigned{c.reg};

  // The error register's place in the window reads the flags of the last transfer, which
  // reading them does not clear.
  ASSERT_EQ(iic.write(0x22, 0, words({0})), make_error_code(iic_error::no_slave));
  // The read returns the stored error code, so ec is no_slave even though the register was
  // reached.
  auto [ec, flags] = iic.read(0x01, 0x00, 1);
  EXPECT_EQ(ec, make_error_code(iic_error::no_slave));
  EXPECT_EQ(flags->at(0), tdcsim::IicBridgeModel::NO_SLAVE);
}

TEST_F(BusesOnSim, SpiFramesAChipDoesNotTakeAreAnsweredWithZeros) {
  auto& spi = one<SPIModule>();
  auto [ec, rx] =
      spi.transceive(1, std::make_shared<const SPIModule::bytes_t>(4, 0x00), false, false);
  // Slave 1 is the AD5721, which takes 3-byte frames.
  EXPECT_FALSE(ec);
  EXPECT_EQ(rx, SPIModule::bytes_t(4, 0x00));
  // Nothing answers on slave 2, so this transfer fails rather than returning zeros.
  EXPECT_EQ(spi.transceive(2, std::make_shared<const SPIModule::bytes_t>(1, 0), false, false).first,
            make_error_code(spi_error::slave_not_available));
}

}  // namespace
