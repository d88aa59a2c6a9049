// SI5338 clock generator on the I2C bus, configured from a register list.
//
// The chip has 512 registers on two pages; register 255 selects the page, and the driver keeps
// track of it so that a run of writes on one page selects it once. loadFromCSV follows the
// chip's configuration sequence: outputs off, loss-of-lock paused, the register list, input
// check, PLL lock, calibration values copied, multisynths reset, outputs on.
#pragma once

#include "tdcexport.h"

#include <chrono>
#include <cstdint>
#include <istream>
#include <vector>

#include "modules/iic/si5338registerfile.h"
#include "modules/iicmodule.h"
#include "modules/oscillatormodule.h"

class TDC_API IIC_SI5338 : public OscillatorModule, public IIC2AXI::IICDevice {
 public:
  // The module's name in the module tree, "SI5338 Oscillator Module".
  static const char* const NAME;
  // The firmware module type this class drives (0x12C03000).
  static const unsigned int TID;

  // One line of a register file: address, value, mask.
  using reg_t = si5338::Register;

  // Registers of the configuration sequence.
  static constexpr std::uint16_t REG_DEVICE = 2;           // bits 5..0: 38 on an SI5338
  static constexpr std::uint16_t REG_FCAL_OVRD = 45;       // 45-47: calibration override
  static constexpr std::uint16_t REG_FCAL_CTRL = 49;       // bit 7: use the override values
  static constexpr std::uint16_t REG_STATUS = 218;         // the status bits below
  static constexpr std::uint16_t REG_MS_RESET = 226;       // bit 2: multisynths held in reset
  static constexpr std::uint16_t REG_OUTPUT_ENABLE = 230;  // bit 4: all outputs off
  static constexpr std::uint16_t REG_FCAL = 235;           // 235-237: calibration result
  static constexpr std::uint16_t REG_LOL = 241;            // bit 7: loss-of-lock paused
  static constexpr std::uint16_t REG_SOFT_RESET = 246;     // bit 1: soft reset, PLL relocks
  static constexpr std::uint16_t REG_PAGE = 255;           // bit 0: register page

  // Status register bits.
  static constexpr std::uint8_t SYS_CAL = 0x01;    // calibration in progress
  static constexpr std::uint8_t LOS_CLKIN = 0x04;  // no clock at the input
  static constexpr std::uint8_t LOS_FDBK = 0x08;   // no clock at the feedback input
  static constexpr std::uint8_t PLL_LOL = 0x10;    // PLL not locked

  // Created by TDCBackend::loadModules below its I2C bridge (the node address is the bus
  // address). Changes nothing on the chip; throws not_present unless register 2 identifies an
  // SI5338.
  IIC_SI5338(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
             std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Register access; addresses 0-511 (others: std::invalid_argument). Bus failures throw
  // CommunicationException.
  std::uint8_t readRegister(std::uint16_t address);
  // Changes the bits of `mask` to those of `value` (mask 0: nothing is sent).
  void writeRegister(std::uint16_t address, std::uint8_t value, std::uint8_t mask);
  // Writes one register-file line (see the three-argument form).
  void writeRegister(const reg_t& r);
  // Writes the lines in order, without the configuration sequence of loadFromCSV; stops at the
  // first failure.
  void writeRegister(const std::vector<reg_t>& registers);

  // Loads a register file (see si5338registerfile.h; `hexadecimal` is the number base of
  // fields without a 0x prefix). The whole file is read first: a file with a bad line
  // (si5338::RegisterFileError) changes nothing on the chip. Each wait for the status
  // register ends after lockTimeout() with std::system_error(std::errc::timed_out). When the
  // sequence fails after it switched the outputs off (time-out or bus failure), the outputs
  // stay off: the chip may hold half a configuration, and the error says so.
  void loadFromCSV(std::istream& in, bool hexadecimal);

  // Whether the input check of the load also waits for the feedback input (LOS_FDBK), for
  // configurations that use one. Off at construction.
  void setInputCheck(bool feedback) { inputCheck = feedback; }
  // True when the load also waits for the feedback input.
  bool getInputCheck() const { return inputCheck; }
  // How long loadFromCSV waits for a valid input and for the PLL lock (5 s at construction).
  void setLockTimeout(std::chrono::milliseconds timeout) { lockTimeout_ = timeout; }
  // See setLockTimeout.
  std::chrono::milliseconds lockTimeout() const { return lockTimeout_; }

  // The SI5338 is configured by register files only: both throw std::logic_error.
  double setFrequency(double hertz) override;
  double getFrequency() override;

  // True when the device register (2) identifies an SI5338 (bits 5..0 = 38).
  bool isPresent() override;

 private:
  // Selects the page of `address` (always when forced) and returns the address within it.
  std::uint8_t set_PAGE_SEL(std::uint16_t address, bool force = false);
  void writeByte(std::uint16_t address, std::uint8_t value);
  // Polls the status register every 100 ms until none of `bits` is set.
  void waitStatusClear(std::uint8_t bits, const char* what);
  void loadSequence(const std::vector<reg_t>& registers);

  std::uint8_t page = 0;
  bool inputCheck = false;
  std::chrono::milliseconds lockTimeout_{5000};
};
