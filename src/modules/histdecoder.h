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

#include <atomic>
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

// A decoded window starts with three values: one the host does not interpret, the window
// number and the flags (bit 0: overflow). The used bins follow.
constexpr std::size_t kHeaderValues = 3;

// One received block, decoded and read against the used-bin count.
struct WindowBlock {
  // What the block holds.
  enum class Kind : std::uint8_t {
    window,       // header and exactly the used bins
    end,          // a single value: the acquisition has ended
    wrongLength,  // anything else; dropped
  };
  Kind kind = Kind::wrongLength;  // what the block holds
  std::size_t values = 0;         // values the words carry
  // The fields below describe a window only.
  std::uint32_t winID = 0;              // 0 for the first window of an acquisition
  bool overflow = false;                // flag bit 0: a bin of the window saturated
  bool lost = false;                    // the number did not follow the previous window's by 1
  bool first = false;                   // the first window after a start: never delivered
  std::uint64_t integral = 0;           // sum of the bins of a first window (0 for the others)
  std::span<const std::uint32_t> bins;  // the used bins; valid until the next read
};

// The worker's reading of the window stream: decodes each block and numbers the windows.
// restart() may be called from any thread; read() only from the one worker.
class WindowReader {
 public:
  // The next window is the first of an acquisition: its number is taken as 0 and it does not
  // count as lost, whatever came before.
  void restart() { first_.store(true); }

  // Decodes one received block for a histogram of `usedBins` bins, and checks its window
  // number against the previous window's.
  WindowBlock read(std::span<const std::uint32_t> words, std::uint32_t usedBins);

 private:
  std::vector<std::uint32_t> decoded_;
  std::uint32_t lastWinID_ = 0;
  std::atomic<bool> first_{false};
};

}  // namespace tdc::histogram
