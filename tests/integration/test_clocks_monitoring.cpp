// Clock chips, the power controller, the EEPROM and the XADC on the virtual instrument: the
// drivers against the chip models behind the I2C bridge model.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "models/iic/iicmemory_model.h"
#include "models/iic/irps5401_model.h"
#include "models/iic/lmk61e2_model.h"
#include "models/iic/si5338_model.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iic/iicmemory.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/xadcmodule.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;

namespace {

// Fixture for each test: it builds a fresh instrument from the "current" preset, opens the backend
// on its serial number and loads the modules, so no chip state carries over between tests.
class ClocksAndMonitoring : public ::testing::Test {
 protected:
  // The order matters: configure runs before install, because install builds the instrument from
  // the description, and a later edit would not reach it. open returns its error first, so
  // ASSERT_FALSE stops the test before loadModules when the link fails.
  void SetUp() override {
    description = tdcsim::preset("current");
    configure(description);
    sim = tdcsim::install(description);
    ASSERT_FALSE(backend.open(description.serial_number, 1000ms).first);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
  }
  void TearDown() override { backend.close(); }
  // Hook for derived fixtures to edit the description; ManualClock uses it to set time_scale to 0.
  virtual void configure(tdcsim::Description&) {}

  // Returns the first loaded module whose dynamic type is Module; throws logic_error naming
  // Module::NAME when the backend loaded none.
  template <class Module>
  Module& module() {
    for (const auto& m : backend.getModules()) {
      if (auto* p = dynamic_cast<Module*>(m.get())) return *p;
    }
    throw std::logic_error(std::string("no ") + Module::NAME);
  }
  // Runs f against the chip model registered under name and passes back whatever f returns.
  template <class Model, class F>
  decltype(auto) withModel(const char* name, F&& f) {
    return sim.instrument().withModel<Model>(name, std::forward<F>(f));
  }

  tdcsim::Description description;
  tdcsim::Installation sim;
  TDCBackend backend;
};

TEST_F(ClocksAndMonitoring, TheOscillatorGivesTheFrequencyTheDividerSearchPromises) {
  auto& osc = module<IIC_LMK61E2>();
  EXPECT_DOUBLE_EQ(osc.getFrequency(), 156.25e6);  // the chip's reset configuration
  // The expected value is what dividers() can reach, not the wanted value itself. The driver's
  // return value and the model's own frequency must both match that promised value.
  for (const double wanted : {100e6, 125e6, 161.1328125e6, 10e6, 1.12e9}) {
    const auto promised = IIC_LMK61E2::dividers(wanted);
    EXPECT_DOUBLE_EQ(osc.setFrequency(wanted), promised.frequency) << wanted;
    EXPECT_DOUBLE_EQ(
        withModel<tdcsim::Lmk61e2Model>("osc_ref", [](auto& chip) { return chip.frequency(); }),
        promised.frequency)
        << wanted;
  }
  // One EEPROM write reports 1, and the model counts exactly one programming cycle.
  EXPECT_EQ(osc.write2EEPROM(), 1u);
  EXPECT_EQ(
      withModel<tdcsim::Lmk61e2Model>("osc_ref", [](auto& chip) { return chip.programCount(); }),
      1u);
}

TEST_F(ClocksAndMonitoring, ARegisterFileLoadsAndTheClockGeneratorLocks) {
  auto& gen = module<IIC_SI5338>();
  // The file has a comment line and a header, then address, data and mask rows. Register 301 is
  // written with mask 0x0F, so only its low four bits are checked below.
  std::istringstream file(
      "# generated for the test\n"
      "Address,Data,Mask\n"
      "6,0x08,0x1D\n"
      "28,0x16,0xFF\n"
      "300,0x5A,0xFF\n"
      "301,0x03,0x0F\n");
  gen.loadFromCSV(file, false);
  withModel<tdcsim::Si5338Model>("clock_gen", [](tdcsim::Si5338Model& chip) {
    EXPECT_TRUE(chip.outputsEnabled());
    EXPECT_TRUE(chip.locked());
    EXPECT_EQ(chip.softResets(), 1u);
    EXPECT_EQ(chip.reg(28), 0x16);
    EXPECT_EQ(chip.reg(300), 0x5A);
    EXPECT_EQ(chip.reg(301) & 0x0F, 0x03);
    // The calibration found by the lock became the fixed setting.
    EXPECT_EQ(chip.reg(45), chip.reg(235));
    EXPECT_EQ(chip.reg(46), chip.reg(236));
    EXPECT_EQ(chip.reg(47), (chip.reg(237) & 0x03) | 0x14);
    EXPECT_EQ(chip.reg(49) & 0x80, 0x80);
  });
  EXPECT_EQ(gen.readRegister(300), 0x5A);  // page 1, selected again after the page-0 registers
}

TEST_F(ClocksAndMonitoring, WithoutAnInputClockTheLoadTimesOutWithTheOutputsOff) {
  auto& gen = module<IIC_SI5338>();
  // Caps the wait for lock at 250 ms. With the model's input clock off the chip never locks, so
  // loadFromCSV must throw a system_error with timed_out.
  gen.setLockTimeout(250ms);
  withModel<tdcsim::Si5338Model>("clock_gen", [](auto& chip) { chip.setInputClock(false); });
  std::istringstream file("28,0x16,0xFF\n");
  try {
    gen.loadFromCSV(file, false);
    FAIL() << "no time-out";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
    EXPECT_NE(std::string(e.what()).find("outputs stay disabled"), std::string::npos);
  }
  // After the time-out the model's outputs are still disabled, matching the message checked above.
  EXPECT_FALSE(withModel<tdcsim::Si5338Model>("clock_gen",
                                              [](auto& chip) { return chip.outputsEnabled(); }));
}

TEST_F(ClocksAndMonitoring, TheEepromKeepsWhatIsWrittenAcrossPagesAndBlocks) {
  auto& eeprom = module<IICMemory>();
  ASSERT_EQ(eeprom.size(), 2048u);
  auto data = std::make_shared<IICMemory::bytes_t>(300);
  // Each byte is i*7 truncated to 8 bits; 7 is odd, so the pattern repeats only every 256 bytes.
  for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<std::uint8_t>(i * 7);
  // From inside a page of block 0 into block 1: 11 bytes, 18 whole pages, 1 byte.
  ASSERT_FALSE(eeprom.write(0xF5, data));
  const auto [ec, back] = eeprom.read(0xF5, 300);  // waits out the last write cycle
  ASSERT_FALSE(ec);
  EXPECT_EQ(back, *data);
  withModel<tdcsim::IicMemoryModel>("eeprom", [&](auto& chip) {
    // 0xF5 is 245, so 11 bytes reach the page edge at 256. 289 bytes remain, which is 18 pages of
    // 16 plus 1 byte, giving 1 + 18 + 1 = 20 page writes.
    EXPECT_EQ(chip.pageWrites(), 20u);
    // The bytes just before 0xF5 and just past the 300 written still read 0xFF in the model, so no
    // neighbour was touched.
    EXPECT_EQ(chip.contents().at(0xF4), 0xFF);  // untouched neighbours
    EXPECT_EQ(chip.contents().at(0xF5 + 300), 0xFF);
  });
  // 2040 + 9 = 2049 runs past the 2048-byte size, so the read is refused with bad_address.
  EXPECT_EQ(eeprom.read(2040, 9).first, std::errc::bad_address);
}

// Simulated time stands still unless the test moves it.
class ManualClock : public ClocksAndMonitoring {
 protected:
  // With time_scale 0, simulated time moves only when the test calls advance.
  void configure(tdcsim::Description& d) override { d.time_scale = 0; }
};

TEST_F(ManualClock, TheEepromIgnoresTheBusDuringItsWriteCycle) {
  auto& eeprom = module<IICMemory>();
  auto data = std::make_shared<IICMemory::bytes_t>(20, 0x5A);
  // The second page finds the chip still busy with the first: not acknowledged.
  EXPECT_EQ(eeprom.write(0, data), make_error_code(iic_error::no_write_ack));
  // 5 ms in picoseconds: kPsPerSecond / 1000 is one millisecond.
  sim.instrument().advance(tdcsim::kPsPerSecond / 1000 * 5);
  // Rewrites only bytes 16 to 19, the part refused above, so the full 20 bytes read back as data.
  EXPECT_FALSE(eeprom.write(16, std::make_shared<IICMemory::bytes_t>(4, 0x5A)));
  sim.instrument().advance(tdcsim::kPsPerSecond / 1000 * 5);
  const auto [ec, back] = eeprom.read(0, 20);
  EXPECT_FALSE(ec);
  EXPECT_EQ(back, *data);
}

// A write cycle ends with its session: simulated time starts again at 0 when the link opens
// again, and the memory answers at once (a new `tdc` command after `tdc eeprom write`).
TEST_F(ManualClock, TheEepromAnswersWhenTheLinkOpensAgain) {
  sim.instrument().advance(tdcsim::kPsPerSecond);
  ASSERT_FALSE(module<IICMemory>().write(0x40, std::make_shared<IICMemory::bytes_t>(4, 0xA5)));
  // Closes and reopens the link and reloads the modules, then looks the memory module up again.
  backend.close();
  ASSERT_FALSE(backend.open(description.serial_number, 1000ms).first);
  backend.loadModules(TDCBackend::MasterDefaultAddress);
  const auto [ec, back] = module<IICMemory>().read(0x40, 4);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(back, IICMemory::bytes_t(4, 0xA5));
}

TEST_F(ClocksAndMonitoring, EveryRailReadsPlausibleValues) {
  auto& pmic = module<IIC_IRPS5401>();
  // Checks every regulator index against the model's rail values. Voltages must match within 1 %,
  // current and output power within 3 %, and temperature within 3 degrees.
  for (unsigned r = 0; r < IIC_IRPS5401::REGULATORS; ++r) {
    const auto regulator = static_cast<IIC_IRPS5401::Regulator>(r);
    const auto expected =
        withModel<tdcsim::Irps5401Model>("pmic", [&](auto& chip) { return chip.rail(r); });
    const auto readings = pmic.getReadings(regulator);
    EXPECT_NEAR(readings.outputVoltage, expected.vout, expected.vout * 0.01) << r;
    EXPECT_NEAR(readings.inputVoltage, expected.vin, expected.vin * 0.01) << r;
    EXPECT_NEAR(readings.outputCurrent, expected.iout, expected.iout * 0.03) << r;
    EXPECT_NEAR(readings.outputPower, readings.outputVoltage * readings.outputCurrent,
                readings.outputPower * 0.03)
        << r;
    // Input power must exceed output power on every rail.
    EXPECT_GT(readings.inputPower, readings.outputPower) << r;
    // Input current is NaN on the LDO rail and only there.
    EXPECT_EQ(std::isnan(readings.inputCurrent), r == IIC_IRPS5401::LDO) << r;
    EXPECT_NEAR(pmic.getTemperature(regulator), expected.temperature, 3.0) << r;
    EXPECT_EQ(pmic.getStatus(regulator), std::vector<IIC_IRPS5401::Fault>{IIC_IRPS5401::NO_FAULT});
  }
}

TEST_F(ClocksAndMonitoring, AnInjectedFaultShowsOnItsRailOnly) {
  auto& pmic = module<IIC_IRPS5401>();
  // The test expects faults injected on model rail 2 to show on SW_C, listed in this order, while
  // SW_B still reports NO_FAULT.
  withModel<tdcsim::Irps5401Model>("pmic", [](auto& chip) {
    chip.injectFault(2, 0x7A, 0x80);  // output overvoltage
    chip.injectFault(2, 0x7D, 0x20);  // over-temperature warning
  });
  EXPECT_EQ(
      pmic.getStatus(IIC_IRPS5401::SW_C),
      (std::vector<IIC_IRPS5401::Fault>{IIC_IRPS5401::VOUT_OV_FAULT, IIC_IRPS5401::OT_WARNING}));
  EXPECT_EQ(pmic.getStatus(IIC_IRPS5401::SW_B),
            std::vector<IIC_IRPS5401::Fault>{IIC_IRPS5401::NO_FAULT});
}

TEST_F(ClocksAndMonitoring, TheFpgaMonitorReadsATypicalBoard) {
  auto& xadc = module<XADCModule>();
  // The die temperature must lie between 20 and 60, and the recorded minimum and maximum must
  // bracket it. Each supply must read within 10 mV of 1.0, 1.8 and 1.0 V.
  const double t = xadc.getTemperature();
  EXPECT_GT(t, 20.0);
  EXPECT_LT(t, 60.0);
  EXPECT_LE(xadc.getTemperature(XADCModule::MIN), t);
  EXPECT_GE(xadc.getTemperature(XADCModule::MAX), t);
  EXPECT_NEAR(xadc.read(XADCModule::VCCINT), 1.0, 0.01);
  EXPECT_NEAR(xadc.read(XADCModule::VCCAUX), 1.8, 0.01);
  EXPECT_NEAR(xadc.read(XADCModule::VCCBRAM), 1.0, 0.01);
}

}  // namespace
