/*
 * Simulates the oscillator's 256-byte register file together with shadow and EEPROM copies. Every
 * written byte passes through store, which drops writes to read-only registers and carries out the
 * NVMCTL and SWRST command bits at once. frequency derives the output from the PLL and divider
 * fields, and register addresses wrap at 8 bits in both directions.
 */
#include "models/iic/lmk61e2_model.h"

namespace tdcsim {
namespace {

constexpr std::uint8_t NVMCNT = 0x30;
constexpr std::uint8_t NVMCTL = 0x31;
constexpr std::uint8_t NVMUNLK = 0x38;
constexpr std::uint8_t SWRST = 0x48;
constexpr std::uint8_t kNvmctlReadOnly = 0x24;  // NVMCRCERR, NVMBUSY
constexpr std::uint8_t REGCOMMIT = 0x40;
constexpr std::uint8_t NVMPROG = 0x01;
constexpr std::uint8_t SWR2PLL = 0x02;
constexpr std::uint8_t kUnlockKey = 0xBE;

bool readOnly(std::uint8_t a) {
  return a <= 0x09 || a == 0x2F || a == NVMCNT || a == 0x34 || a == 0x42;
}

}  // namespace

Lmk61e2Model::Lmk61e2Model(const ModuleDesc& desc) : BusChipModel(desc) {
  // Register 0x08 holds the chip's own 7-bit bus address shifted left by one.
  const std::pair<std::uint8_t, std::uint8_t> reset[] = {
      {0x00, 0x10},
      {0x01, 0x0B},
      {0x02, 0x33},
      {0x03, 0x20},
      {0x08, static_cast<std::uint8_t>((desc.address & 0x7F) << 1)},
      {0x09, 0x01},
      {0x0A, 0x01},
      {0x10, 0x00},
      {0x11, 0x46},
      {0x15, 0x01},
      {0x16, 0x00},
      {0x17, 0x20},
      {0x19, 0x00},
      {0x1A, 0x32},
      {0x20, 0x01},
      {0x21, 0x00},
      {0x22, 0x28},
      {0x23, 0x04},
      {0x24, 0x01},
      {0x31, 0x10},
  };
  for (const auto& [a, v] : reset) regs_[a] = v;
  // The EEPROM starts equal to the registers; the shadow stays all-zero until the first REGCOMMIT.
  eeprom_ = regs_;
}

// With the reset values: divider 32, multiplier 50, numerator 0, denominator 1 and doubler 2,
// giving 50e6 x 2 x 50 / 32 = 156.25 MHz.
double Lmk61e2Model::frequency() const {
  const unsigned divider = (regs_[0x16] & 0x01) << 8 | regs_[0x17];
  const unsigned multiplier = (regs_[0x19] & 0x0F) << 8 | regs_[0x1A];
  const unsigned num = (regs_[0x1B] & 0x3F) << 16 | regs_[0x1C] << 8 | regs_[0x1D];
  const unsigned den = (regs_[0x1E] & 0x3F) << 16 | regs_[0x1F] << 8 | regs_[0x20];
  if (divider < 5) return 0.0;
  const double doubler = (regs_[0x22] & 0x20) ? 2.0 : 1.0;
  const double n = multiplier + (den ? static_cast<double>(num) / den : 0.0);
  return 50e6 * doubler * n / divider;
}

void Lmk61e2Model::store(std::uint8_t a, std::uint8_t value) {
  if (readOnly(a)) return;
  if (a == NVMCTL) {
    // REGCOMMIT is checked before NVMPROG, so one write with both bits set programs the freshly
    // committed shadow.
    if (value & REGCOMMIT) shadow_ = regs_;
    // Programming needs the unlock key in NVMUNLK at the moment of the write.
    if ((value & NVMPROG) && regs_[NVMUNLK] == kUnlockKey) {
      eeprom_ = shadow_;
      // The count saturates at 255.
      if (regs_[NVMCNT] < 0xFF) ++regs_[NVMCNT];
    }
    // The commands clear themselves; the read-only bits keep their state.
    regs_[a] = static_cast<std::uint8_t>((regs_[a] & kNvmctlReadOnly) |
                                         (value & ~kNvmctlReadOnly & ~REGCOMMIT & ~NVMPROG));
    return;
  }
  if (a == SWRST) {
    if (value & SWR2PLL) ++restarts_;
    regs_[a] = static_cast<std::uint8_t>(value & ~SWR2PLL);
    return;
  }
  regs_[a] = value;
}

bool Lmk61e2Model::i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) {
  // Every write is acknowledged, including bytes a read-only register drops, and the address wraps
  // from 0xFF to 0x00.
  for (std::size_t i = 0; i < data.size(); ++i) store(static_cast<std::uint8_t>(reg + i), data[i]);
  return true;
}

bool Lmk61e2Model::i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = regs_[static_cast<std::uint8_t>(reg + i)];
  return true;
}

}  // namespace tdcsim
