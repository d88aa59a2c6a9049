// Model of the SI5338 clock generator.
//
// 512 byte registers on two pages; register 255 (PAGE_SEL, bit 0) is on both and selects the
// page of the others. Register 2 reads 38 in its low six bits (the part number). Status
// register 218: LOS_CLKIN (bit 2) while the input clock is missing, LOS_FDBK (bit 3) while the
// feedback input is, PLL_LOL (bit 4) and SYS_CAL (bit 0) from a soft reset (246 bit 1) until
// the PLL has locked, which takes a few status reads. A soft reset also leaves the
// calibration result in 235-237. Register 230 bit 4 (OEB_ALL) disables every output.
#pragma once

#include <array>
#include <cstdint>

#include "models/buschip.h"

namespace tdcsim {

// The SI5338 (see the top of the file).
class Si5338Model final : public BusChipModel, public I2cChip {
 public:
  static constexpr unsigned kLockReads = 2;  // status reads after a soft reset until lock

  // Power-on registers (revision, part number, factory calibration), clocks present, PLL locked.
  explicit Si5338Model(const ModuleDesc& desc);

  bool i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) override;
  bool i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) override;

  // A register by its full address (page * 256 + register, 0 ... 511), without side effects.
  // std::out_of_range beyond 511.
  std::uint8_t reg(std::uint16_t address) const { return regs_.at(address); }
  // False while OEB_ALL (230 bit 4) disables the outputs.
  bool outputsEnabled() const { return (regs_[230] & 0x10) == 0; }
  // True once the PLL has locked after the last soft reset.
  bool locked() const { return lockReads_ == 0; }
  // Soft resets (246 bit 1) received since power-on.
  unsigned softResets() const { return softResets_; }
  // Fault injection: the input (or feedback) clock goes missing; the PLL never locks then.
  void setInputClock(bool present) { inputMissing_ = !present; }
  // Fault injection: the feedback clock goes missing (false) or returns (true).
  void setFeedbackClock(bool present) { feedbackMissing_ = !present; }

 private:
  std::uint16_t address(std::uint8_t reg) const;
  void store(std::uint16_t address, std::uint8_t value);
  std::uint8_t status();

  std::array<std::uint8_t, 512> regs_{};
  unsigned lockReads_ = 0;
  unsigned softResets_ = 0;
  bool inputMissing_ = false;
  bool feedbackMissing_ = false;
};

}  // namespace tdcsim
