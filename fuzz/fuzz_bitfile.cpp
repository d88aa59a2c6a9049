// Bitstream files are user files: any byte sequence must parse or end in a clear exception,
// and format detection must leave the stream inside the file.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "modules/bitstreamupdatermodule.h"

namespace {

struct Detect : BitstreamUpdaterModule {
  using BitstreamUpdaterModule::parseAndSeek;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(bytes);
    try {
      const auto header = BitstreamUpdaterModule::parseHeader(in);
      if (header.dataStart < 0 || static_cast<std::size_t>(header.dataStart) > size ||
          size - static_cast<std::size_t>(header.dataStart) < header.dataLength) {
        __builtin_trap();
      }
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {
    }
    // The parser leaves the stream where it found it.
    if (in.tellg() != 0) __builtin_trap();
  }
  std::istringstream in(bytes);
  try {
    Detect::parseAndSeek(in, BitstreamUpdaterModule::AUTO);
    const auto at = in.tellg();
    if (at < 0 || static_cast<std::size_t>(at) > size) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
