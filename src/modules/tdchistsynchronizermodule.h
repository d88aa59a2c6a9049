// Start-enable bits of the histogrammers, staged and applied together.
//
// Bit b belongs to one histogrammer (its metadata names the bit). A histogrammer whose bit is 0
// is held, one whose bit is 1 runs. Writes to the bit words are staged until apply(), which is
// how a group of histogrammers starts or stops in the same window.
#pragma once

#include "tdcexport.h"

#include <vector>

#include "modules/tdcsoftwaremodule.h"

class TDC_API TDCHistSynchronizerModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "TDC Histogram Synchronizer".
  static const char* const NAME;
  // The firmware module type this class drives (0xF09F94AB).
  static const unsigned int TID;

  // Register offsets from the module base.
  static constexpr unsigned int APPLY = 0x200;
  static constexpr unsigned int BITS = 0x204;            // bit word w at BITS + 4 * w
  static constexpr unsigned int APPLY_COMMAND = 431136;  // 0x69420
  // Bits 0 ... 159 exist.
  static constexpr unsigned int MAX_BITS = 160;

  // Created by TDCBackend::loadModules before the histogrammers. Stages 1 in bits 0 ... 127
  // (every histogrammer free to run once applied).
  TDCHistSynchronizerModule(hwlink& link, unsigned int index, TDCBackend& backend,
                            TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Stages one bit (read-modify-write of its word). Bits from 160 on throw
  // std::invalid_argument("Invalid bit number").
  void setBit(unsigned int bit, bool value);
  // Stages several bits, one write per word. An invalid bit aborts before anything is written.
  void setBit(const std::vector<unsigned int>& bits, bool value);
  // Makes the staged bits take effect.
  void apply();
};
