// Histogram windows come from the device. This target plays a stream of received blocks through
// the histogrammer's path: the bounded window queue, the window reader (decoder, header, window
// number, end marker) and the accumulation into a histogram of 2^B bins, as the worker does it.
// Any words must decode without a crash; every value must be the one the words carry; a block is
// a window, the end marker or dropped as the used-bin count says; windows are numbered as the
// stream numbers them (the first after a start as 0) and lost exactly when a number is skipped;
// no bin lands outside the histogram.
//
// Input: B, the queue bound, then operations until the input runs out:
//   op & 3 == 0  raw block: a count byte, then that many words
//   op & 3 == 1  a window encoded here from the input (number, flags, bins), its length off by
//                (op >> 6) - 2 values so that near misses of the used-bin count occur
//   op & 3 == 2  end marker
//   op & 3 == 3  the worker drains the queue
//   op & 4       a start (the reader restarts) before the operation
//   op & 8       a new used-bin count (two bytes) before the operation
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <numeric>
#include <optional>
#include <vector>

#include "modules/histdecoder.h"
#include "modules/histwindowqueue.h"

namespace {

using Values = std::vector<std::uint32_t>;
namespace hist = tdc::histogram;

void check(bool ok) {
  if (!ok) std::abort();
}

// The word format read bit by bit: the harness's own reading, to compare the decoder with.
Values referenceDecode(const Values& words) {
  Values out;
  for (std::uint32_t w : words) {
    unsigned n = 1, bits = 29;
    if ((w >> 30) == 0) {
      n = 2, bits = 15;
    } else if ((w >> 30) == 1) {
      n = 3, bits = 10;
    } else if ((w >> 29) == 4) {
      n = 4, bits = 7;
    } else if ((w >> 29) == 5) {
      n = 5, bits = 5;
    } else if ((w >> 29) == 6) {
      n = 7, bits = 4;
    }
    for (unsigned i = 0; i < n; ++i) {
      std::uint32_t v = 0;
      for (unsigned b = 0; b < bits; ++b) v |= ((w >> (i * bits + b)) & 1u) << b;
      out.push_back(v);
    }
  }
  return out;
}

// Packs values (each below 2^29) as the firmware does: the densest format the next values fit.
Values encode(const Values& values) {
  struct Format {
    std::uint32_t top;
    unsigned n, bits;
  };
  constexpr Format kFormats[] = {{6u << 29, 7, 4},  {5u << 29, 5, 5},  {4u << 29, 4, 7},
                                 {1u << 30, 3, 10}, {0u << 30, 2, 15}, {7u << 29, 1, 29}};
  Values words;
  std::size_t i = 0;
  while (i < values.size()) {
    for (const Format& f : kFormats) {
      if (values.size() - i < f.n) continue;
      if (!std::all_of(values.begin() + i, values.begin() + i + f.n,
                       [&](std::uint32_t v) { return v >> f.bits == 0; }))
        continue;
      std::uint32_t w = f.top;
      for (unsigned k = 0; k < f.n; ++k) w |= values[i + k] << (k * f.bits);
      words.push_back(w);
      i += f.n;
      break;
    }
  }
  return words;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= std::uint32_t{byte()} << (8 * i);
    return w;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The worker's side with a model of what each block must read as.
struct Worker {
  explicit Worker(unsigned B) : bins(std::size_t{1} << B, 0) {}

  std::vector<std::uint64_t> bins;  // the accumulator
  std::uint64_t added = 0;          // every bin value accumulated so far
  std::uint32_t used = 1;
  hist::WindowReader reader;
  bool firstPending = false;
  std::uint32_t lastWinID = 0;
  std::uint64_t windows = 0;

  void restart() {
    reader.restart();
    firstPending = true;
  }

  // `intended`: the window number of a window encoded by the harness.
  void read(const Values& words, std::optional<std::uint32_t> intended) {
    const Values values = referenceDecode(words);

    // The decoder alone: the values the words carry, at most `limit` kept.
    Values all, kept;
    check(hist::decodeWords(words, all, SIZE_MAX) == values.size() && all == values);
    const std::size_t limit = std::size_t{used} + hist::kHeaderValues;
    check(hist::decodeWords(words, kept, limit) == values.size());
    check(kept.size() == std::min(limit, values.size()));
    check(std::equal(kept.begin(), kept.end(), values.begin()));

    const hist::WindowBlock b = reader.read(words, used);
    check(b.values == values.size());
    if (values.size() == 1) {
      check(b.kind == hist::WindowBlock::Kind::end);
      return;
    }
    if (values.size() != limit) {
      check(b.kind == hist::WindowBlock::Kind::wrongLength);
      return;
    }
    check(b.kind == hist::WindowBlock::Kind::window);
    check(b.bins.size() == used && used <= bins.size());
    check(std::equal(b.bins.begin(), b.bins.end(), values.begin() + hist::kHeaderValues));
    check(b.overflow == ((values[2] & 1u) != 0));
    check(b.first == firstPending);
    if (firstPending) {
      firstPending = false;
      check(b.winID == 0 && !b.lost);
      check(b.integral == std::accumulate(b.bins.begin(), b.bins.end(), std::uint64_t{0}));
    } else {
      check(b.winID == values[1] && b.integral == 0);
      check(b.lost == (lastWinID + 1 != values[1]));
      if (intended) check(b.winID == *intended);
    }
    lastWinID = b.winID;
    // Accumulate as the worker does: the used bins, at their own index.
    for (std::uint32_t i = 0; i < used; ++i) bins[i] += b.bins[i];
    added += std::accumulate(b.bins.begin(), b.bins.end(), std::uint64_t{0});
    ++windows;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const unsigned B = 1u + in.byte() % 12u;
  hist::WindowQueue queue(1u + in.byte() % 8u);
  Worker worker(B);
  worker.used = static_cast<std::uint32_t>(worker.bins.size());
  // What the queue took, in order, with the window number the harness gave it.
  std::deque<std::pair<Values, std::optional<std::uint32_t>>> queued;

  const auto drain = [&] {
    Values words;
    while (queue.pop(words, std::chrono::microseconds(0))) {
      check(!queued.empty() && words == queued.front().first);
      worker.read(words, queued.front().second);
      queued.pop_front();
    }
    check(queued.empty() && queue.size() == 0);
  };

  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    if (op & 4) worker.restart();
    if (op & 8) {
      // As the module sets it: at least 1, at most the histogram's bins.
      const std::uint32_t low = in.byte();
      const std::uint32_t v = low | std::uint32_t{in.byte()} << 8;
      worker.used = static_cast<std::uint32_t>(1 + v % worker.bins.size());
    }
    Values words;
    std::optional<std::uint32_t> intended;
    switch (op & 3) {
      case 0: {
        const std::size_t n = in.byte();
        for (std::size_t i = 0; i < n && !in.empty(); ++i) words.push_back(in.word());
        break;
      }
      case 1: {
        const std::uint32_t winID = in.word() & 0x1FFFFFFF;
        const std::uint32_t flags = in.byte();
        const int off = (op >> 6) - 2;
        const auto n = static_cast<std::size_t>(std::max<long>(0, long{worker.used} + off)) +
                       hist::kHeaderValues;
        Values values{0, winID, flags};
        // Bins from the input while it lasts: a byte scaled by a shift, so that every word
        // format is needed; zeros afterwards.
        while (values.size() < n) {
          const std::uint8_t v = in.byte();
          values.push_back(std::uint32_t{v} << (v % 22));
        }
        values.resize(n);
        words = encode(values);
        check(referenceDecode(words) == values);
        if (off == 0) intended = winID;
        break;
      }
      case 2:
        words = encode({in.byte()});
        break;
      case 3:
        drain();
        continue;
    }
    Values copy = words;
    if (queue.tryPush(std::move(words))) {
      queued.emplace_back(std::move(copy), intended);
    } else {
      check(words == copy);  // refused without being touched; the window is lost
    }
    check(queue.size() == queued.size() && queue.size() <= queue.bound());
  }
  drain();
  check(std::accumulate(worker.bins.begin(), worker.bins.end(), std::uint64_t{0}) == worker.added);
  return 0;
}
