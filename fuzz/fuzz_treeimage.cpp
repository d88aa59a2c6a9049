// Module tree images come from the device or from a file: any word sequence must end in a
// node list or a clear exception.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "modules/tdcmastermodule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned int> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  try {
    const auto nodes = TDCMasterModule::parseImage(words);
    for (const auto& node : nodes) {
      if (!node) __builtin_trap();
      (void)TDCMasterModule::parseFwTAG(*node);
    }
  } catch (const std::out_of_range&) {
  } catch (const std::length_error&) {
  }
  return 0;
}
