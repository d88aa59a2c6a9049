// Instrument descriptions are JSON files written by users: any text must end in a description
// or a DescriptionError, and a description that passes must build its tree image.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const tdcsim::Description d = tdcsim::parseDescription(text);
    (void)tdcsim::treeImage(d);
    (void)tdcsim::flatten(d);
  } catch (const tdcsim::DescriptionError&) {
  }
  return 0;
}
