// Model of the AD56x5R/AD56x6R family of I2C DACs (AD5675R, AD5671R: 8 channels; AD5696R,
// AD5695R, AD5694R: 4 channels with channel-mask addressing).
//
// Every write is a command byte and two data bytes (the code left-aligned in 16 bits); a write
// of any other length is not acknowledged. Commands (high nibble; the low nibble is the channel
// on the 8-channel parts, a channel mask on the 4-channel parts):
//   0x1  write input register          0x2  update DAC registers (8-channel parts: data low
//   0x3  write and update                    byte is the channel mask)
//   0x4  power-down word, two bits per channel (00 driven, anything else powered down)
//   0x9  read-back: on the 8-channel parts data 0x0001 enables, 0x0000 disables reading the
//        DAC registers after register byte 0x00; on the 4-channel parts the read after command
//        byte 0x9m returns the DAC registers from the lowest channel of m on
//   0xB  write and update every channel
// Other commands and channels the part does not have are not acknowledged. At power-on every
// code is 0 and every output driven. Output voltage = code / 2^bits x reference.
//
// Metadata as the host reads it: 0 model number in ASCII digits, 1 reference in microvolts (0:
// 2.5 V). An unknown model number leaves the chip silent.
#pragma once

#include <cstdint>
#include <vector>

#include "models/buschip.h"
#include "models/dacoutputs.h"

namespace tdcsim {

// A DAC of the AD56x5R/AD56x6R family (see the top of the file).
class Ad56xxModel final : public BusChipModel, public I2cChip, public DacOutputs {
 public:
  // The part and reference from the metadata; every code 0, every output driven.
  explicit Ad56xxModel(const ModuleDesc& desc);

  bool i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) override;
  bool i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) override;

  // 8 or 4 by the part; 0 for an unknown model number.
  unsigned outputCount() const override { return channels_; }
  double outputVoltage(unsigned output) const override;

  // False for an unknown model number (the chip stays silent).
  bool known() const { return bits_ != 0; }
  // 16-bit DAC register (left-aligned code) of a channel.
  std::uint16_t dacRegister(unsigned channel) const { return dac_.at(channel); }
  // The power-down word: two bits per channel, 00 driven, anything else powered down.
  std::uint16_t powerDownWord() const { return powerDown_; }
  // True after read-back was enabled (8-channel parts, command 0x9 with data 1).
  bool readBackEnabled() const { return readBack_; }

 private:
  void update(unsigned channel);
  void setPowerDown(std::uint16_t word);
  bool masked() const { return channels_ == 4; }

  unsigned channels_ = 0;
  unsigned bits_ = 0;
  double reference_ = 2.5;
  std::vector<std::uint16_t> input_;
  std::vector<std::uint16_t> dac_;
  std::uint16_t powerDown_ = 0;
  bool readBack_ = false;
};

}  // namespace tdcsim
