// Version 3 of the bitstream updater: the host writes the image page by page into a page
// window. A page written while the final flag is set ends the image; a blank page written with
// the flag set before the image starts a new one.
#pragma once

#include "tdcexport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "modules/bitstreamupdatermodule.h"

class TDC_API BitstreamUpdaterModule_v3 : public BitstreamUpdaterModule {
 public:
  // Register offsets from the module base.
  static constexpr unsigned int V3_FINAL_REG = 0x08;
  // One 256-byte page of the image, written as 64 words.
  static constexpr unsigned int V3_PAGE_WINDOW = 0x100;
  // Attempts of a page write that the bus answers with a slave error.
  static constexpr unsigned int SLVERR_ATTEMPTS = 100;

  // The pauses the firmware needs. The defaults are the hardware's; a virtual instrument that
  // runs faster than real time may shorten them.
  struct Timing {
    std::chrono::microseconds finalFlag{1500000};  // around a change of the final flag
    std::chrono::microseconds page{400};           // after every page
    std::chrono::microseconds slaveError{500000};  // before retrying a refused page
  };

  // Created through BitstreamUpdaterModule::create for a version 3 node; writes nothing.
  BitstreamUpdaterModule_v3(hwlink& link, unsigned int index, TDCBackend& backend,
                            TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);

  // True when the update failed: the stream went bad before its end, or a page or the final
  // flag could not be written.
  bool write(std::istream& in, fileFormat format) override;
  // Pages written x page size.
  std::uint64_t progress() override;

  // The pauses write makes; set before write, not during it.
  Timing timing;

 private:
  bool writePage(const std::vector<std::uint8_t>& page);
  bool setFinal(bool flag);

  const std::uint32_t pageSize = 256;
  std::atomic<std::uint32_t> pagesWritten{0};
};
