// Decoder of the histogrammer's compressed window words.
//
// The firmware packs the values of a window (a header of three values, then the bins) into
// 32-bit words, lowest bits first. The top bits of each word say how many values it holds and
// how wide each is:
//
//   00  2 x 15 bits     100  4 x 7 bits     110  7 x 4 bits
//   01  3 x 10 bits     101  5 x 5 bits     111  1 x 29 bits
//
// so 0xC0000000 is seven zero values and 0xE0000005 the single value 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tdc::histogram {

// Number of values carried by one word.
constexpr std::size_t valuesInWord(std::uint32_t word) {
  constexpr std::uint8_t kCount[8] = {2, 2, 3, 3, 4, 5, 7, 1};
  return kCount[word >> 29];
}

// Replaces the contents of `out` with the values packed in `words`, keeping at most `limit` of
// them, and returns how many values the words carry in all (which may exceed `limit`). The
// limit keeps a malformed window from growing the output beyond what a valid one needs; `out`
// keeps its capacity between calls, so a reused vector allocates only while it grows.
std::size_t decodeWords(std::span<const std::uint32_t> words, std::vector<std::uint32_t>& out,
                        std::size_t limit);

}  // namespace tdc::histogram
