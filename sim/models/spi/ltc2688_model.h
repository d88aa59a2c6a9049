// Model of the LTC2688, a 16-channel DAC on the SPI bus (clock polarity 0, phase 0).
//
// A frame is four bytes: a command byte, a 16-bit data word and a byte of padding. A command
// with bit 7 set asks to read register (command & 0x7F); the chip shifts that register's value
// out in bytes 1 and 2 of the next frame (all other reply bytes are 0). 0xFF is the no-operation
// command. Registers and writes:
//   0x0n  code of channel n (input register; 12-bit codes sit in bits 15 ... 4)
//   0x70  configuration (0 at power-on)
//   0x71  power-down word, bit n powers channel n down
//   0x7A  span of every channel: 2 gives -2.5 ... +2.5 V, anything else 0 ... 5 V (power-on 0)
//   0x7C  update: every channel's input register goes to its output
// Frames of another length or clocked in another mode are ignored and answered with zeros.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "models/buschip.h"
#include "models/dacoutputs.h"

namespace tdcsim {

// The LTC2688 (see the top of the file).
class Ltc2688Model final : public BusChipModel, public SpiChip, public DacOutputs {
 public:
  static constexpr unsigned kChannels = 16;  // outputs

  // Power-on state: every code 0, span 0 ... 5 V, nothing powered down.
  explicit Ltc2688Model(const ModuleDesc& desc);

  std::vector<std::uint8_t> spiTransfer(bool cpol, bool cpha,
                                        std::span<const std::uint8_t> mosi) override;

  // kChannels outputs.
  unsigned outputCount() const override { return kChannels; }
  double outputVoltage(unsigned output) const override;

  // A channel's output (DAC) register. std::out_of_range past the last channel.
  std::uint16_t outputRegister(unsigned channel) const { return dac_.at(channel); }
  // The configuration register (0x70).
  std::uint16_t configuration() const { return config_; }
  // The power-down word (0x71): bit n set, channel n is powered down.
  std::uint16_t powerDownWord() const { return powerDown_; }

 private:
  std::uint16_t readRegister(std::uint8_t address) const;
  // Runs `change` and tells the listeners of every output it moved.
  template <typename F>
  void changeOutputs(F&& change);

  std::array<std::uint16_t, kChannels> input_{};
  std::array<std::uint16_t, kChannels> dac_{};
  std::uint16_t config_ = 0;
  std::uint16_t span_ = 0;
  std::uint16_t powerDown_ = 0;
  std::optional<std::uint8_t> pendingRead_;
};

}  // namespace tdcsim
