// Model of the AD5721, a single-channel 12-bit DAC on the SPI bus (clock polarity 0, phase 1).
//
// A frame is three bytes: a command byte and a 16-bit data word (the code in bits 15 ... 4).
// Commands: 0x00 no operation, 0x01 write the input register, 0x02 update the output, 0x03
// write and update, 0x04 control register, 0x0B read the output register, 0x0C read the control
// register, 0x0F software full reset. A read request is answered in bytes 1 and 2 of the next
// frame. The output is driven while control bit 5 is set, over -2.46 ... +2.46 V; at power-on
// (and after a reset) the control register is 0 and the code mid-scale.
// Frames of another length or clocked in another mode are ignored and answered with zeros.
#pragma once

#include <cstdint>
#include <optional>

#include "models/buschip.h"
#include "models/dacoutputs.h"

namespace tdcsim {

// The AD5721 (see the top of the file).
class Ad5721Model final : public BusChipModel, public SpiChip, public DacOutputs {
 public:
  static constexpr double kMin = -2.46;  // output at code 0, volts
  static constexpr double kMax = 2.46;   // output at the full-scale code, volts

  // In its power-on state: control 0, code mid-scale.
  explicit Ad5721Model(const ModuleDesc& desc);

  std::vector<std::uint8_t> spiTransfer(bool cpol, bool cpha,
                                        std::span<const std::uint8_t> mosi) override;

  // One output.
  unsigned outputCount() const override { return 1; }
  double outputVoltage(unsigned output) const override;

  // The DAC (output) register: the code in bits 15 ... 4.
  std::uint16_t outputRegister() const { return dac_; }
  // The control register (bit 5: output driven).
  std::uint16_t control() const { return control_; }
  // Software full resets received since power-on.
  unsigned resets() const { return resets_; }

 private:
  void reset();

  std::uint16_t input_ = 0x8000;
  std::uint16_t dac_ = 0x8000;
  std::uint16_t control_ = 0;
  std::optional<std::uint8_t> pendingRead_;
  unsigned resets_ = 0;
};

}  // namespace tdcsim
