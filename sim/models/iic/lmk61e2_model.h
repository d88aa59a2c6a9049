// Model of the LMK61E2 programmable oscillator.
//
// 256 byte registers with auto-increment, from the chip's reset values: identification
// 0x10 0x0B 0x33 at 0x00-0x02, a 156.25 MHz output (doubler on, N = 50, OUT_DIV = 32).
// Read-only registers (0x00-0x09, 0x2F, 0x30, 0x34, 0x42) and the read-only bits of NVMCTL
// (0x31: NVMCRCERR, NVMBUSY) ignore writes, as the chip does. The self-clearing commands act
// at once: REGCOMMIT (0x31 bit 6) copies the registers to the EEPROM's shadow, NVMPROG
// (0x31 bit 0) programs the EEPROM and counts in NVMCNT (0x30) when NVMUNLK (0x38) holds
// 0xBE, SWR2PLL (0x48 bit 1) restarts the PLL.
#pragma once

#include <array>
#include <cstdint>

#include "models/buschip.h"

namespace tdcsim {

// The LMK61E2 (see the top of the file).
class Lmk61e2Model final : public BusChipModel, public I2cChip {
 public:
  // Registers, shadow and EEPROM at the chip's reset values.
  explicit Lmk61e2Model(const ModuleDesc& desc);

  bool i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) override;
  bool i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) override;

  // A register's value, without side effects.
  std::uint8_t reg(std::uint8_t address) const { return regs_[address]; }
  // The output frequency the registers give, in hertz (0 for an output divider below 5).
  double frequency() const;
  // EEPROM programming cycles (NVMCNT, 0x30).
  std::uint32_t programCount() const { return regs_[0x30]; }
  // PLL restarts since power-on.
  std::uint32_t pllRestarts() const { return restarts_; }

 private:
  void store(std::uint8_t address, std::uint8_t value);

  std::array<std::uint8_t, 256> regs_{};
  std::array<std::uint8_t, 256> shadow_{};
  std::array<std::uint8_t, 256> eeprom_{};
  std::uint32_t restarts_ = 0;
};

}  // namespace tdcsim
