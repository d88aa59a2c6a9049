// The histogrammer firmware's packing of window values into 32-bit stream words.
//
// A word carries 2 x 15, 3 x 10, 4 x 7, 5 x 5, 7 x 4 or 1 x 29 bits of values, lowest bits
// first, its form selected by the top bits (00, 01, 100, 101, 110, 111). The firmware takes,
// at each position, the form that packs the most of the following values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tdcsim {

// Largest value one word can carry.
constexpr std::uint32_t kHistWordMaxValue = (1u << 29) - 1;

// Appends the words for `values` to `out`. Values above kHistWordMaxValue must be saturated by
// the caller (they are cut to 29 bits here).
void packHistogramValues(std::span<const std::uint32_t> values, std::vector<std::uint32_t>& out);

// The words for `values`, as a new vector.
inline std::vector<std::uint32_t> packHistogramValues(std::span<const std::uint32_t> values) {
  std::vector<std::uint32_t> out;
  packHistogramValues(values, out);
  return out;
}

}  // namespace tdcsim
