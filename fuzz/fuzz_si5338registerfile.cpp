// SI5338 register files (CSV) come from users and from clock-planning tools.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "modules/iic/si5338registerfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the number base of fields without a 0x prefix.
  const bool hexadecimal = (data[0] & 1) != 0;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  try {
    const auto registers = si5338::parseRegisterFile(in, hexadecimal);
    for (const auto& r : registers) {
      if (r.address > si5338::kLastRegister) __builtin_trap();
    }
  } catch (const si5338::RegisterFileError&) {
  }
  return 0;
}
