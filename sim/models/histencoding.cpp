/*
 * Packs values greedily: at each position it takes the first form in kForms whose count fits the
 * values left and whose field width holds all of them, so the densest fitting form wins and each
 * word carries at least one value.
 */
#include "models/histencoding.h"

#include <algorithm>

namespace tdcsim {
namespace {

struct Form {
  unsigned count;
  unsigned bits;
  std::uint32_t tag;  // the selecting top bits, in place
};

// Densest first; the last one takes any value.
constexpr Form kForms[] = {
    {7, 4, 0xC0000000u},  {5, 5, 0xA0000000u},  {4, 7, 0x80000000u},
    {3, 10, 0x40000000u}, {2, 15, 0x00000000u}, {1, 29, 0xE0000000u},
};

}  // namespace

void packHistogramValues(std::span<const std::uint32_t> values, std::vector<std::uint32_t>& out) {
  out.reserve(out.size() + values.size());
  std::size_t i = 0;
  while (i < values.size()) {
    const std::size_t left = values.size() - i;
    for (const Form& f : kForms) {
      if (f.count > left) continue;
      const std::uint32_t limit = (1u << f.bits) - 1;
      const auto run = values.subspan(i, f.count);
      // The one-value form skips this test and so always matches; a value over 29 bits is masked
      // down by limit.
      if (f.count > 1 && std::any_of(run.begin(), run.end(), [&](auto v) { return v > limit; }))
        continue;
      std::uint32_t word = f.tag;
      for (unsigned k = 0; k < f.count; ++k) word |= (run[k] & limit) << (k * f.bits);
      out.push_back(word);
      i += f.count;
      break;
    }
  }
}

}  // namespace tdcsim
