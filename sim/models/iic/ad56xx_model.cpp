/*
 * Simulates a family of multi-channel DACs whose width and channel count come from the first
 * metadata word. Each write command stores a left-aligned code into input registers, copies input
 * registers into DAC registers through update, or sets the power-down word. The output voltage is
 * computed on demand from the DAC register, the width, the reference and the two power-down bits
 * of the channel. Every change of an output voltage, caused by an update or by power-down, is
 * reported through notifyOutput. Reads return the DAC registers as two-byte words, high byte
 * first.
 */
#include "models/iic/ad56xx_model.h"

namespace tdcsim {

namespace {

struct Part {
  std::uint32_t modelId;
  unsigned bits;
  unsigned channels;
};

constexpr Part kParts[] = {
    {0x35363735, 16, 8},  // AD5675R
    {0x35363731, 12, 8},  // AD5671R
    {0x35363936, 16, 4},  // AD5696R
    {0x35363935, 14, 4},  // AD5695R
    {0x35363934, 12, 4},  // AD5694R
};

}  // namespace

// The whole table is searched for the model number. With no match, or with no metadata, bits_ and
// channels_ stay 0, both register vectors are empty and known() rejects all bus traffic.
Ad56xxModel::Ad56xxModel(const ModuleDesc& desc) : BusChipModel(desc) {
  const auto& md = desc.metadata;
  if (!md.empty()) {
    for (const Part& p : kParts) {
      if (p.modelId != md[0]) continue;
      bits_ = p.bits;
      channels_ = p.channels;
    }
  }
  // The reference is given in microvolts, so 2500000 becomes 2.5 V; a zero keeps the 2.5 V
  // default.
  if (md.size() > 1 && md[1] != 0) reference_ = md[1] * 1e-6;
  input_.assign(channels_, 0);
  dac_.assign(channels_, 0);
}

double Ad56xxModel::outputVoltage(unsigned output) const {
  if (output >= channels_) return 0.0;
  // Channel n owns bits 2n+1 and 2n of the power-down word, so channel 2 is off when bits 5..4 are
  // not 00.
  if ((powerDown_ >> (2 * output)) & 0x3) return 0.0;
  // Example: on a 14-bit part a register of 0x8000 gives code 0x2000 = 8192, and 8192 x 2.5 /
  // 16384 = 1.25 V.
  const unsigned code = dac_[output] >> (16 - bits_);
  return code * reference_ / static_cast<double>(1u << bits_);
}

// The channel index is used unchecked, so callers pass only channels below channels_. Comparing
// the voltage before and after the copy means a powered-down channel, which reads 0 V both times,
// sends no notification.
void Ad56xxModel::update(unsigned channel) {
  const double before = outputVoltage(channel);
  dac_[channel] = input_[channel];
  const double after = outputVoltage(channel);
  if (after != before) notifyOutput(channel, after);
}

// Each channel's voltage is captured before the word changes, so only the channels whose output
// actually moves are notified. For example, powering down a channel at 1.25 V reports 0.0.
void Ad56xxModel::setPowerDown(std::uint16_t word) {
  std::vector<double> before(channels_);
  for (unsigned c = 0; c < channels_; ++c) before[c] = outputVoltage(c);
  // The 4-channel parts have fields for their channels only.
  powerDown_ = masked() ? static_cast<std::uint16_t>(word & 0xFF) : word;
  for (unsigned c = 0; c < channels_; ++c)
    if (outputVoltage(c) != before[c]) notifyOutput(c, outputVoltage(c));
}

bool Ad56xxModel::i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) {
  if (!known() || data.size() != 2) return false;
  // The high nibble selects the command, and the low nibble selects a channel or a channel mask.
  const unsigned command = reg >> 4;
  const unsigned low = reg & 0x0F;
  // Codes narrower than 16 bits ignore the bits below them.
  const auto value =
      static_cast<std::uint16_t>((data[0] << 8 | data[1]) & (0xFFFFu << (16 - bits_)) & 0xFFFFu);

  // Channels a command addresses: one channel (8-channel parts) or a mask (4-channel parts).
  std::vector<unsigned> targets;
  // On 4-channel parts the field is a mask, and a mask of 0 yields no targets but is still
  // accepted. On 8-channel parts a field from 8 to 15 is rejected.
  auto addressed = [&](unsigned field) {
    targets.clear();
    if (masked()) {
      for (unsigned c = 0; c < channels_; ++c)
        if (field & (1u << c)) targets.push_back(c);
      return true;
    }
    if (field >= channels_) return false;
    targets.push_back(field);
    return true;
  };

  switch (command) {
    case 0x1:
      if (!addressed(low)) return false;
      for (unsigned c : targets) input_[c] = value;
      return true;
    // On 8-channel parts the channels come from the data low byte, so 0x05 updates channels 0 and
    // 2.
    case 0x2:
      if (masked()) {
        if (!addressed(low)) return false;
      } else {
        targets.clear();
        for (unsigned c = 0; c < channels_; ++c)
          if (data[1] & (1u << c)) targets.push_back(c);
      }
      for (unsigned c : targets) update(c);
      return true;
    case 0x3:
      if (!addressed(low)) return false;
      for (unsigned c : targets) {
        input_[c] = value;
        update(c);
      }
      return true;
    case 0x4:
      if (low != 0) return false;
      // The power-down word uses the raw data, not the width-masked value.
      setPowerDown(static_cast<std::uint16_t>(data[0] << 8 | data[1]));
      return true;
    case 0x9:
      if (masked()) {
        // The read-back command is the register byte of a read.
        return false;
      }
      if (low != 0) return false;
      // Only bit 0 of the data low byte matters; the other bits are ignored.
      readBack_ = (data[1] & 1) != 0;
      return true;
    case 0xB:
      // Broadcast write-and-update exists on the 8-channel parts only.
      if (low != 0 || masked()) return false;
      for (unsigned c = 0; c < channels_; ++c) {
        input_[c] = value;
        update(c);
      }
      return true;
    default:
      return false;
  }
}

bool Ad56xxModel::i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) {
  if (!known()) return false;
  unsigned start = 0;
  if (masked()) {
    if ((reg >> 4) != 0x9) return false;
    const unsigned mask = reg & 0x0F;
    while (start < channels_ && mask != 0 && !(mask & (1u << start))) ++start;
    if (start == channels_) start = 0;
  } else if (!readBack_ || reg != 0x00) {
    // Without read-back the chip has nothing to say: the bus reads high.
    for (auto& b : out) b = 0xFF;
    return true;
  }
  // Each channel gives two bytes and the channel index wraps, so reading 6 bytes from start 2 on a
  // 4-channel part returns channels 2, 3 and 0.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint16_t word = dac_[(start + i / 2) % channels_];
    out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? word >> 8 : word & 0xFF);
  }
  return true;
}

}  // namespace tdcsim
