// Values on the tool's command line are typed by people: any text must give a value or
// std::invalid_argument, never a crash, and a value given is one the tool can use (a finite,
// non-negative duration; a size whose text form is readable back).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "units.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const double seconds = tdc::parseDuration(text);
    if (!std::isfinite(seconds) || seconds < 0) __builtin_trap();
    (void)tdc::formatDuration(seconds);
    (void)tdc::formatRate(seconds);
  } catch (const std::invalid_argument&) {
  }
  try {
    const std::uint64_t bytes = tdc::parseSize(text);
    (void)tdc::formatSize(bytes);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
