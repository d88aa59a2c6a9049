// IRPS5401 power-management controller, read over PMBus.
//
// The chip has five regulators, each a PMBus page: four switching regulators (0 ... 3) and a
// linear regulator (4, no input-current reading). Every reading selects the page first; the
// page selection and the reads after it hold the bridge, so that no other transfer on the bus
// comes between them.
#pragma once

#include "tdcexport.h"

#include <array>
#include <cstdint>
#include <vector>

#include "modules/iicmodule.h"

// The IRPS5401 monitor (see the file comment): read-only, nothing is ever written but the
// PMBus page. Safe to use from several threads.
class TDC_API IIC_IRPS5401 : public TDCSoftwareModule, public IIC2AXI::SMBUSDevice {
 public:
  // The module's name in the module tree, "IRPS5401 PMIC".
  static const char* const NAME;
  // The firmware module type this class drives (0x12C05401).
  static const unsigned int TID;

  // The regulators, by PMBus page: switchers A to D and the linear regulator.
  enum Regulator : std::uint8_t { SW_A = 0, SW_B = 1, SW_C = 2, SW_D = 3, LDO = 4 };
  // Number of regulators (pages 0 ... 4).
  static constexpr unsigned int REGULATORS = 5;

  // Volts, amperes and watts; input current NaN for the linear regulator.
  struct Readings {
    double inputVoltage;   // V, READ_VIN
    double inputCurrent;   // A, READ_IIN (NaN for LDO)
    double inputPower;     // W, READ_PIN
    double outputVoltage;  // V, READ_VOUT
    double outputCurrent;  // A, READ_IOUT
    double outputPower;    // W, READ_POUT
  };

  // A fault or warning flagged in the PMBus status registers of a regulator; the texts are in
  // Fault_description.
  enum Fault : std::uint8_t {
    VOUT_OV_FAULT = 0,
    VOUT_OV_WARNING = 1,
    VOUT_UV_WARNING = 2,
    VOUT_UV_FAULT = 3,
    VOUT_MAX = 4,
    TON_MAX_FAULT = 5,
    IOUT_OC_FAULT = 6,
    IOUT_OC_WARNING = 7,
    VIN_OV_FAULT = 8,
    VIN_UV_WARNING = 9,
    VIN_UV_FAULT = 10,
    OT_FAULT = 11,
    OT_WARNING = 12,
    POWER_GOOD_N = 13,
    OFF = 14,
    CML = 15,
    UNKNOWN = 16,
    NO_FAULT = 17,
  };
  // A text for each Fault, indexed by it ("Output overvoltage fault", ..., "No errors or
  // warnings").
  static const std::array<const char*, 18> Fault_description;

  // Created by TDCBackend::loadModules below its I2C bridge (the node address is the bus
  // address); throws not_present unless the chip identifies as an IRPS5401.
  IIC_IRPS5401(hwlink& link, unsigned int index, TDCBackend& backend,
               TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Each throws the SMBus errors ("I2C read returned error", ...) and std::runtime_error
  // ("Error while changing page") when the page can't be selected; a regulator above 4
  // std::invalid_argument("No such regulator").
  Readings getReadings(Regulator r);
  // The faults and warnings the status registers flag, or the single NO_FAULT.
  std::vector<Fault> getStatus(Regulator r);
  // Degrees Celsius.
  double getTemperature(Regulator r);

  // True when MFR_ID and MFR_MODEL identify an IRPS5401; false also when they can't be read.
  bool isPresent() override;

 private:
  void selectPage(Regulator r);
};
