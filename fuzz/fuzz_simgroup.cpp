// Group descriptions of the virtual instrument are files users write: any text must end in a
// group or a DescriptionError, and every member of a group that passes must build its tree
// image.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "description.h"
#include "simgroup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const tdcsim::GroupDescription g = tdcsim::parseGroupDescription(text);
    for (const auto& member : g.instruments) {
      (void)tdcsim::treeImage(member);
      (void)tdcsim::flatten(member);
    }
  } catch (const tdcsim::DescriptionError&) {
  }
  return 0;
}
