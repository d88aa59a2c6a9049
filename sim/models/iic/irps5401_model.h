// Model of the IRPS5401 power-management controller on PMBus.
//
// Five pages (PAGE, command 0x00): four switching regulators fed from 12 V and a linear
// regulator fed from 3.3 V. Each answers READ_VIN, READ_IIN (not the linear one), READ_VOUT
// (LINEAR16, exponent in VOUT_MODE), READ_IOUT, READ_TEMPERATURE_1, READ_POUT and READ_PIN
// with plausible values that wander slightly with simulated time, the status commands
// (STATUS_WORD, STATUS_VOUT, _IOUT, _INPUT, _TEMPERATURE) and the MFR_ID and MFR_MODEL
// blocks. Faults are injected per page and status register; STATUS_WORD carries the summary
// bits of the status bytes. A page above 4 is not acknowledged and flags a communication
// fault; an unknown command is not acknowledged either.
//
// Metadata (the host reads none for this chip): faults present from power-on, as triples of
// page, status command and bits, e.g. [2, "0x7A", "0x80"] for an output overvoltage on rail C.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "models/buschip.h"

namespace tdcsim {

// The IRPS5401 (see the top of the file).
class Irps5401Model final : public BusChipModel, public I2cChip {
 public:
  static constexpr unsigned kPages = 5;  // rails A-D (switching) and the linear regulator

  // The nominal operating point of one rail; readings wander slightly around it.
  struct Rail {
    double vin;          // input voltage, V
    double vout;         // output voltage, V
    double iout;         // output current, A
    double efficiency;   // output power / input power
    double temperature;  // degC
  };

  // Page 0, fixed rails, and the faults the metadata lists.
  explicit Irps5401Model(const ModuleDesc& desc);

  bool i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) override;
  bool i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) override;

  // Sets bits of a status register (0x7A ... 0x7D, or 0x79 for STATUS_WORD's own bits) of a
  // page, as a fault would; 0 clears them.
  void injectFault(unsigned page, std::uint8_t statusCommand, std::uint16_t bits);
  // The nominal values of a page's rail. std::out_of_range for a page above 4.
  const Rail& rail(unsigned page) const { return rails_.at(page); }
  // The page selected by the last PAGE command.
  unsigned page() const { return page_; }

  // LINEAR11 word of a value (the exponent that keeps the most digits).
  static std::uint16_t linear11(double value);

 private:
  // The reply to a command on the current page, or nothing for an unknown command.
  bool reply(std::uint8_t command, std::vector<std::uint8_t>& bytes);
  double wander(unsigned channel) const;
  std::uint16_t statusWord() const;

  std::array<Rail, kPages> rails_;
  std::array<std::map<std::uint8_t, std::uint16_t>, kPages> status_;
  unsigned page_ = 0;
  bool cml_ = false;
};

}  // namespace tdcsim
