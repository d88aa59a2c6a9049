// Model of the belt-bus order checker.
//
// Registers: 0x100 the count of out-of-order timestamps (pushed to the host whenever it
// changes), 0x104 the filter flag. Both are plain storage, as the rest of the block. Timestamps
// arrive in order on a healthy belt bus, so out-of-order ones only appear as an injected fault:
// inject(n) from a test, or a steady rate per simulated second given by node metadata word 0
// (absent or 0: none).
#pragma once

#include <cstdint>

#include "model.h"
#include "rng.h"

namespace tdcsim {

// The belt-bus order checker (see the top of the file).
class OrderCheckerModel final : public RegisterBlock {
 public:
  static constexpr std::uint32_t COUNT = 0x100;   // out-of-order timestamps seen (pushed)
  static constexpr std::uint32_t FILTER = 0x104;  // the filter flag
  // How often the injected rate is applied.
  static constexpr SimTime kTick = kPsPerSecond / 10;

  // Count 0; the injected rate comes from metadata word 0 when the instrument binds.
  explicit OrderCheckerModel(const ModuleDesc& desc);

  void bind(Firmware& fw) override;
  void start() override;

  // `n` more timestamps arrived out of order: the count grows (saturating) and is pushed.
  void inject(std::uint32_t n);

 private:
  double ratePerSecond_ = 0;
  Rng rng_;
};

}  // namespace tdcsim
