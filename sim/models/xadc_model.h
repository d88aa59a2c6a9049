// Model of the FPGA's XADC behind its register window (XADC register r at 0x200 + 4 * r).
//
// The status registers read 12-bit samples in bits 15..4. Each starts from its power-on value
// in the description ("registers", e.g. {"0x200": "0x9F10"}) or from a typical board's reading
// (40 degC, VCCINT 1.0 V, VCCAUX 1.8 V, VREFP 1.25 V, VCCBRAM 1.0 V) and drifts slowly with
// simulated time: the temperature by about +-1 degC over ten minutes, the supplies by a few
// millivolts. The maximum (20h) and minimum (24h) temperature registers follow every
// temperature the model has shown. Status registers are read-only; the configuration
// registers (40h and above) are plain storage.
#pragma once

#include <array>
#include <cstdint>

#include "model.h"

namespace tdcsim {

// The XADC (see the top of the file).
class XadcModel final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kWindow = 0x200;  // offset of XADC register 0

  // Typical readings unless the description gives power-on values.
  explicit XadcModel(const ModuleDesc& desc);

  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // Status registers ignore writes; the rest is plain storage.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  void setPowerOnValue(std::uint32_t offset, std::uint32_t value) override;

  // The 12-bit sample of XADC status register r (0x00..0x1F) at simulated time t.
  std::uint16_t sampleAt(std::uint32_t r, SimTime t) const;

 private:
  static constexpr std::uint32_t kStatusRegisters = 0x40;
  static bool isStatus(std::uint32_t offset);
  SimTime now() const;
  void track(std::uint16_t temperature);

  std::array<std::uint16_t, 0x20> base_{};
  std::uint16_t max_ = 0;
  std::uint16_t min_ = 0xFFF;
};

}  // namespace tdcsim
