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
  static const char* const NAME;
  static const unsigned int TID;

  using reg_t = si5338::Register;

  // Registers of the configuration sequence.
  static constexpr std::uint16_t REG_DEVICE = 2;      // bits 5..0: 38 on an SI5338
  static constexpr std::uint16_t REG_FCAL_OVRD = 45;  // 45-47: calibration override
  static constexpr std::uint16_t REG_FCAL_CTRL = 49;
  static constexpr std::uint16_t REG_STATUS = 218;
  static constexpr std::uint16_t REG_MS_RESET = 226;
  static constexpr std::uint16_t REG_OUTPUT_ENABLE = 230;
  static constexpr std::uint16_t REG_FCAL = 235;  // 235-237: calibration result
  static constexpr std::uint16_t REG_LOL = 241;
  static constexpr std::uint16_t REG_SOFT_RESET = 246;
  static constexpr std::uint16_t REG_PAGE = 255;

  // Status register bits.
  static constexpr std::uint8_t SYS_CAL = 0x01;
  static constexpr std::uint8_t LOS_CLKIN = 0x04;
  static constexpr std::uint8_t LOS_FDBK = 0x08;
  static constexpr std::uint8_t PLL_LOL = 0x10;

  IIC_SI5338(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
             std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Register access; addresses 0-511 (others: std::invalid_argument). Bus failures throw
  // CommunicationException.
  std::uint8_t readRegister(std::uint16_t address);
  // Changes the bits of `mask` to those of `value` (mask 0: nothing is sent).
  void writeRegister(std::uint16_t address, std::uint8_t value, std::uint8_t mask);
  void writeRegister(const reg_t& r);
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
  bool getInputCheck() const { return inputCheck; }
  void setLockTimeout(std::chrono::milliseconds timeout) { lockTimeout_ = timeout; }
  std::chrono::milliseconds lockTimeout() const { return lockTimeout_; }

  // The SI5338 is configured by register files only: both throw std::logic_error.
  double setFrequency(double hertz) override;
  double getFrequency() override;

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
