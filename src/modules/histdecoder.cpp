/*
 * Unpacks the histogrammer's compressed words into a reusable buffer. Each decoded block is then
 * read as an end marker, a window, or a block of the wrong length. WindowReader::read calls
 * decodeWords with the header plus the used bins as its limit, then checks the window number
 * against the previous one. restart() resets that numbering through the atomic first_ flag.
 */
#include "modules/histdecoder.h"

#include <algorithm>
#include <numeric>

namespace tdc::histogram {
namespace {

// Largest value count of any word layout (seven 4-bit values). decodeWords sizes its fast path and
// its scratch buffer by it.
constexpr std::size_t kMostPerWord = 7;

template <unsigned N, unsigned Bits>
inline std::uint32_t* unpack(std::uint32_t word, std::uint32_t* out) {
  constexpr std::uint32_t mask = (1u << Bits) - 1;
  for (unsigned i = 0; i < N; ++i) out[i] = (word >> (i * Bits)) & mask;
  return out + N;
}

// Writes the values of one word at `out` (room for seven) and returns the end of them.
inline std::uint32_t* unpackWord(std::uint32_t word, std::uint32_t* out) {
  // The top three bits pick the layout. Values 0/1 and 2/3 share a case because those layouts use
  // 30 bits and are selected by the top two bits alone.
  switch (word >> 29) {
    case 0:
    case 1:
      return unpack<2, 15>(word, out);
    case 2:
    case 3:
      return unpack<3, 10>(word, out);
    case 4:
      return unpack<4, 7>(word, out);
    case 5:
      return unpack<5, 5>(word, out);
    case 6:
      return unpack<7, 4>(word, out);
    default:
      return unpack<1, 29>(word, out);
  }
}

}  // namespace

std::size_t decodeWords(std::span<const std::uint32_t> words, std::vector<std::uint32_t>& out,
                        std::size_t limit) {
  // Takes the smaller of `limit` and seven per word without multiplying first, so a huge word
  // count cannot overflow. For example, limit 10 and two words gives 10.
  const std::size_t most =
      words.size() > limit / kMostPerWord ? limit : words.size() * kMostPerWord;
  out.resize(most);
  std::uint32_t* const begin = out.data();
  std::uint32_t* const end = begin + most;
  std::uint32_t* o = begin;
  std::size_t beyond = 0;  // values past the limit: counted, not kept
  std::size_t i = 0;
  // Fast path: unpacks straight into `out` while room for a whole word's values remains.
  for (; i < words.size() && static_cast<std::size_t>(end - o) >= kMostPerWord; ++i)
    o = unpackWord(words[i], o);
  // Slow path near the limit: unpacks into scratch, keeps what fits and counts the rest.
  // Continuing the example, two seven-value words keep 7 and then 3, leaving 4 beyond. The call
  // returns 14 while `out` holds 10 values.
  for (; i < words.size(); ++i) {
    std::uint32_t scratch[kMostPerWord];
    const auto n = static_cast<std::size_t>(unpackWord(words[i], scratch) - scratch);
    const std::size_t kept = std::min(n, static_cast<std::size_t>(end - o));
    o = std::copy_n(scratch, kept, o);
    beyond += n - kept;
  }
  const auto decoded = static_cast<std::size_t>(o - begin);
  out.resize(decoded);
  return decoded + beyond;
}

WindowBlock WindowReader::read(std::span<const std::uint32_t> words, std::uint32_t usedBins) {
  const std::size_t expected = std::size_t{usedBins} + kHeaderValues;
  WindowBlock block;
  block.values = decodeWords(words, decoded_, expected);
  // A single value marks the end. `expected` is at least three, so it can never be mistaken for a
  // window.
  if (block.values == 1) {
    block.kind = WindowBlock::Kind::end;
    return block;
  }
  if (block.values != expected) return block;

  block.kind = WindowBlock::Kind::window;
  block.bins = std::span<const std::uint32_t>(decoded_).subspan(kHeaderValues);
  block.winID = decoded_[1];
  // exchange consumes a restart() from another thread exactly once. The first window's number is
  // forced to 0, so the next window is expected to be 1.
  if (first_.exchange(false)) {
    block.first = true;
    block.integral = std::accumulate(block.bins.begin(), block.bins.end(), std::uint64_t{0});
    block.winID = 0;
  } else {
    // The arithmetic is unsigned, so a number that wraps from 0xFFFFFFFF to 0 still counts as
    // following.
    block.lost = lastWinID_ + 1 != block.winID;
  }
  lastWinID_ = block.winID;
  block.overflow = (decoded_[2] & 1u) != 0;
  return block;
}

}  // namespace tdc::histogram
