// Decoding of histogram windows against copying the same number of words. A window is 1024
// bins packed the way the firmware packs them; each iteration decodes a batch of 64 windows, as
// the worker receives them. The "ratio" counter of BM_DecodeVsCopy is decode time / copy time
// for the same batches, measured in the same loop; "values/s" counts decoded values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "models/histencoding.h"
#include "modules/histdecoder.h"

namespace {

constexpr std::size_t kBins = 1024;
constexpr std::size_t kHeader = 3;
constexpr std::size_t kBatch = 64;

// Bin contents: a flat background of `mean` counts per bin with a peak 20 times higher in the
// middle, as a start-stop histogram of a correlated pair looks.
std::vector<std::vector<std::uint32_t>> makeWindows(double mean) {
  std::mt19937 rng(12345);
  std::vector<std::vector<std::uint32_t>> windows;
  for (std::size_t w = 0; w < kBatch; ++w) {
    std::vector<std::uint32_t> values{0, static_cast<std::uint32_t>(w), 0};
    for (std::size_t b = 0; b < kBins; ++b) {
      const double peak = std::abs(static_cast<double>(b) - kBins / 2.0) < 16 ? 20.0 : 1.0;
      if (mean > 0) {
        std::poisson_distribution<std::uint32_t> counts(mean * peak);
        values.push_back(counts(rng));
      } else {
        values.push_back(0);
      }
    }
    windows.push_back(tdcsim::packHistogramValues(values));
  }
  return windows;
}

double nanos(std::chrono::nanoseconds t) {
  return static_cast<double>(std::max<std::int64_t>(t.count(), 1));
}

// Arg: mean counts per background bin (0: empty windows, 7 values a word; 2: mostly 4 and 5 bit
// values; 400: 10 and 15 bit values).
void BM_DecodeVsCopy(benchmark::State& state) {
  const auto windows = makeWindows(static_cast<double>(state.range(0)));
  std::size_t words = 0;
  for (const auto& w : windows) words += w.size();
  std::vector<std::uint32_t> decoded;
  std::vector<std::uint32_t> copied(kBins + kHeader);
  std::chrono::nanoseconds copyTime{0}, decodeTime{0};
  std::size_t values = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& w : windows) {
      tdc::histogram::decodeWords(w, decoded, kBins + kHeader);
      benchmark::DoNotOptimize(decoded.data());
      benchmark::ClobberMemory();
    }
    const auto t1 = std::chrono::steady_clock::now();
    // The baseline moves as many words as the decoder writes.
    for (const auto& w : windows) {
      (void)w;
      std::copy(decoded.begin(), decoded.end(), copied.begin());
      benchmark::DoNotOptimize(copied.data());
      benchmark::ClobberMemory();
    }
    const auto t2 = std::chrono::steady_clock::now();
    decodeTime += t1 - t0;
    copyTime += t2 - t1;
    values += kBatch * (kBins + kHeader);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(values));
  state.counters["words/window"] = static_cast<double>(words) / kBatch;
  state.counters["values/s"] = static_cast<double>(values) * 1e9 / nanos(decodeTime);
  state.counters["copy_words/s"] = static_cast<double>(values) * 1e9 / nanos(copyTime);
  state.counters["ratio"] = nanos(decodeTime) / nanos(copyTime);
}
BENCHMARK(BM_DecodeVsCopy)->Arg(0)->Arg(2)->Arg(400);

}  // namespace
