/*
 * Simulates the clock generator's two-page register file. address maps a register byte plus the
 * PAGE_SEL bit to 0 ... 511, store drops writes to read-only registers and handles soft reset, and
 * each read of the status register counts down the reads left until lock.
 */
#include "models/iic/si5338_model.h"

namespace tdcsim {
namespace {

constexpr std::uint16_t STATUS = 218;
constexpr std::uint16_t SOFT_RESET = 246;
constexpr std::uint16_t PAGE_SEL = 255;
constexpr std::uint8_t SYS_CAL = 0x01;
constexpr std::uint8_t LOS_CLKIN = 0x04;
constexpr std::uint8_t LOS_FDBK = 0x08;
constexpr std::uint8_t PLL_LOL = 0x10;

}  // namespace

Si5338Model::Si5338Model(const ModuleDesc& desc) : BusChipModel(desc) {
  regs_[0] = 0x01;  // revision
  regs_[2] = 0xE6;  // part number 38 in bits 5..0
  regs_[3] = 0x00;
  regs_[241] = 0x65;  // loss-of-lock enabled
  regs_[235] = 0x31;  // calibration of the factory configuration
  regs_[236] = 0x9C;
  regs_[237] = 0x02;
}

std::uint16_t Si5338Model::address(std::uint8_t reg) const {
  if (reg == PAGE_SEL) return PAGE_SEL;
  // Example: with PAGE_SEL 1, register 10 maps to 266, while register 255 always maps to itself.
  return static_cast<std::uint16_t>((regs_[PAGE_SEL] & 1) << 8 | reg);
}

std::uint8_t Si5338Model::status() {
  std::uint8_t s = 0;
  if (inputMissing_) s |= LOS_CLKIN | PLL_LOL;
  if (feedbackMissing_) s |= LOS_FDBK;
  if (lockReads_ > 0) {
    s |= PLL_LOL | SYS_CAL;
    // The countdown stops while the input clock is missing. With kLockReads 2, the first two
    // status reads after a reset show PLL_LOL and SYS_CAL, and the third is clear.
    if (!inputMissing_) --lockReads_;
  }
  return s;
}

void Si5338Model::store(std::uint16_t a, std::uint8_t value) {
  // Only 218 on page 0 is the status register; the same byte on page 1 is plain storage.
  if (a == STATUS || a == 235 || a == 236 || a == 237 || a == 0 || a == 2 || a == 3) return;
  if (a == SOFT_RESET) {
    if (value & 0x02) {
      ++softResets_;
      lockReads_ = kLockReads;
      // A fresh calibration result, as the chip finds it for the new configuration.
      regs_[235] = static_cast<std::uint8_t>(0x31 + softResets_);
      regs_[236] = static_cast<std::uint8_t>(0x9C ^ softResets_);
      regs_[237] = static_cast<std::uint8_t>(0x02 | (softResets_ & 1));
    }
    regs_[a] = static_cast<std::uint8_t>(value & ~0x02);  // self-clearing
    return;
  }
  regs_[a] = value;
}

bool Si5338Model::i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size(); ++i)
    store(address(static_cast<std::uint8_t>(reg + i)), data[i]);
  return true;
}

bool Si5338Model::i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint16_t a = address(static_cast<std::uint8_t>(reg + i));
    out[i] = a == STATUS ? status() : regs_[a];
  }
  return true;
}

}  // namespace tdcsim
