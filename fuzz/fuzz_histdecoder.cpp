// Histogram windows come from the device: any words must decode without a crash or memory
// beyond the limit, the count must be the sum of the words' value counts, and the values kept
// must be the first ones the words carry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modules/histdecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First two bytes: the limit; then the words.
  const std::size_t limit = std::size_t{data[0]} << 8 | data[1];
  std::vector<std::uint32_t> words((size - 2) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 2, words.size() * 4);

  std::vector<std::uint32_t> all, kept;
  const std::size_t total = tdc::histogram::decodeWords(words, all, SIZE_MAX);
  const std::size_t count = tdc::histogram::decodeWords(words, kept, limit);
  std::size_t expected = 0;
  for (std::uint32_t w : words) expected += tdc::histogram::valuesInWord(w);
  if (total != expected || count != expected || all.size() != total) std::abort();
  if (kept.size() != std::min(limit, total)) std::abort();
  if (!std::equal(kept.begin(), kept.end(), all.begin())) std::abort();
  return 0;
}
