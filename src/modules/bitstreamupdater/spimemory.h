// Configuration flash chips behind the version 4 updater, with their block-protection schemes.
//
// Both keep the protection bits in the chip's status registers (register 0 holds BP0..BP2 in
// bits 2..4). Changing them goes through writeReg and so needs `unlocked`.
#pragma once

#include "tdcexport.h"

#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"

namespace SPIMemory {

// Cypress/Infineon S25FL064L: register 0 BP0..BP2 (bits 2..4), TB (bit 5), SEC (bit 6);
// register 1 CMP (bit 6). Protects 4 KiB sectors (SEC) or 128 KiB blocks, growing with BP, from
// the top (TB = 0) or the bottom; CMP protects the complement.
class TDC_API S25FL064L : public BitstreamUpdaterModule_v4 {
 public:
  // Passed to the firmware with every status-register request for this chip.
  static constexpr std::uint32_t REQUEST_CODE = 0xA80B76FB;

  // Created through BitstreamUpdaterModule::create when the node names this chip; errors as
  // BitstreamUpdaterModule_v4.
  S25FL064L(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
            std::shared_ptr<const Node> node);

  std::pair<std::uint32_t, std::uint32_t> getProtectedRegion() override;
  // start == end removes the protection. Throws std::invalid_argument for a region the chip
  // can't protect.
  void setProtectedRegion(std::uint32_t start, std::uint32_t end) override;

  // The region that these bits protect on a memory of memorySize bytes.
  static std::pair<std::uint32_t, std::uint32_t> region(std::uint32_t memorySize, bool cmp,
                                                        bool sec, bool tb, unsigned int bp);
};

// Cypress/Infineon S25FL128S and S25FL256S (uniform sectors): register 0 BP0..BP2 (bits 2..4),
// register 1 TBPROT (bit 5). BP protects 1/64 of the memory doubling with each step, from the
// top (TBPROT = 0) or the bottom.
class TDC_API S25FLxxxSxxxxxx0 : public BitstreamUpdaterModule_v4 {
 public:
  // Passed to the firmware with every status-register request for this chip.
  static constexpr std::uint32_t REQUEST_CODE = 0xD95D3944;

  // Created through BitstreamUpdaterModule::create when the node names this chip; errors as
  // BitstreamUpdaterModule_v4.
  S25FLxxxSxxxxxx0(hwlink& link, unsigned int index, TDCBackend& backend,
                   TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);

  std::pair<std::uint32_t, std::uint32_t> getProtectedRegion() override;
  void setProtectedRegion(std::uint32_t start, std::uint32_t end) override;

  // The region that these bits protect on a memory of memorySize bytes.
  static std::pair<std::uint32_t, std::uint32_t> region(std::uint32_t memorySize, bool tbprot,
                                                        unsigned int bp);
};

}  // namespace SPIMemory
