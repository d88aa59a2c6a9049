// Decoding of the time-tag stream against copying the same words into measurement records (the
// least any decoder must do). Each iteration handles one block of 64 Ki words, the way the
// worker receives them; the "ratio" counter of BM_DecodeVsCopy is decode time / copy time for
// the same blocks, measured in the same loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "modules/ttmdecoder.h"

namespace {

constexpr std::size_t kBlockWords = 65536;
constexpr std::size_t kPacketData = 1023;    // data words per packet
constexpr std::uint64_t kSyncPeriod = 6400;  // 100 ns at 15.625 ps

// Layout: 7 channel bits, an edge bit, 24 timestamp bits. `syncEvery` puts a SYNC edge (channel
// 0) among the data every so many LSB; 0 for none.
std::vector<std::uint32_t> makeStream(std::size_t words, std::uint64_t syncEvery) {
  std::vector<std::uint32_t> w;
  w.reserve(words + kPacketData + 2);
  std::uint64_t t = 1000;
  std::uint64_t nextSync = syncEvery;
  std::uint32_t ch = 1;
  std::size_t i = 0;
  while (w.size() < words) {
    // A packet ends after kPacketData tags or where the time base changes.
    const std::uint64_t base = t & ~std::uint64_t{0xFFFFFF};
    const std::size_t header = w.size();
    w.push_back(0);
    w.push_back(static_cast<std::uint32_t>(base >> 32));
    std::uint32_t count = 0;
    while (count < kPacketData && (t & ~std::uint64_t{0xFFFFFF}) == base) {
      std::uint32_t channel = ch;
      std::uint64_t at = t;
      if (syncEvery != 0 && t >= nextSync) {
        channel = 0;
        at = nextSync;
        nextSync += syncEvery;
      } else {
        ch = ch % 7 + 1;
        t += 37;
      }
      const std::uint32_t edge = (i++ & 1) ? 0u : 1u;
      w.push_back(channel << 25 | edge << 24 | static_cast<std::uint32_t>(at & 0xFFFFFF));
      ++count;
    }
    w[header] = (static_cast<std::uint32_t>(base) & 0xFF000000u) | (count + 1);
  }
  return w;
}

// The baseline: one record per word, without looking at the word's fields.
void copyBlock(const std::uint32_t* w, std::size_t n, std::vector<TTMMeasurement>& out) {
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(static_cast<std::uint8_t>(w[i] >> 25), TDCChannel::RISING, w[i]);
  }
}

void runDecode(benchmark::State& state, std::uint64_t syncEvery, TTMDecoder::Options options) {
  const auto stream = makeStream(kBlockWords * 16, syncEvery);
  TTMDecoder decoder(7, true);
  decoder.setSyncPeriod(syncEvery);
  std::size_t pos = 0;
  std::size_t words = 0, tags = 0;
  for (auto _ : state) {
    const std::size_t n = std::min(kBlockWords, stream.size() - pos);
    std::vector<TTMMeasurement> out;
    decoder.decode(std::span(stream).subspan(pos, n), out, options);
    benchmark::DoNotOptimize(out.data());
    words += n;
    tags += out.size();
    pos += n;
    if (pos == stream.size()) {
      pos = 0;
      decoder.clearCarryOver();
      decoder.resetSync();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(words));
  state.SetBytesProcessed(static_cast<std::int64_t>(words * 4));
  state.counters["tags/s"] =
      benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
}

void BM_Decode(benchmark::State& state) {
  runDecode(state, 0, {});
}
BENCHMARK(BM_Decode);

void BM_DecodeSyncReconstruct(benchmark::State& state) {
  runDecode(state, kSyncPeriod, {true, false});
}
BENCHMARK(BM_DecodeSyncReconstruct);

void BM_DecodeSyncCollapse(benchmark::State& state) {
  runDecode(state, kSyncPeriod, {true, true});
}
BENCHMARK(BM_DecodeSyncCollapse);

void BM_CopyBaseline(benchmark::State& state) {
  const auto stream = makeStream(kBlockWords * 16, 0);
  std::size_t pos = 0, words = 0;
  for (auto _ : state) {
    const std::size_t n = std::min(kBlockWords, stream.size() - pos);
    std::vector<TTMMeasurement> out;
    copyBlock(stream.data() + pos, n, out);
    benchmark::DoNotOptimize(out.data());
    words += n;
    pos = (pos + n) % stream.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(words));
  state.SetBytesProcessed(static_cast<std::int64_t>(words * 4));
}
BENCHMARK(BM_CopyBaseline);

// Both in one loop, block by block: the ratio needs no second run to compare with.
void BM_DecodeVsCopy(benchmark::State& state) {
  const auto stream = makeStream(kBlockWords * 16, 0);
  TTMDecoder decoder(7, true);
  std::size_t pos = 0, words = 0;
  std::chrono::nanoseconds copyTime{0}, decodeTime{0};
  for (auto _ : state) {
    const std::size_t n = std::min(kBlockWords, stream.size() - pos);
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<TTMMeasurement> out;
      copyBlock(stream.data() + pos, n, out);
      benchmark::DoNotOptimize(out.data());
    }
    const auto t1 = std::chrono::steady_clock::now();
    {
      std::vector<TTMMeasurement> out;
      decoder.decode(std::span(stream).subspan(pos, n), out, {});
      benchmark::DoNotOptimize(out.data());
    }
    const auto t2 = std::chrono::steady_clock::now();
    copyTime += t1 - t0;
    decodeTime += t2 - t1;
    words += n;
    pos += n;
    if (pos == stream.size()) {
      pos = 0;
      decoder.clearCarryOver();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(words));
  state.counters["ratio"] = static_cast<double>(decodeTime.count()) /
                            static_cast<double>(std::max<std::int64_t>(copyTime.count(), 1));
  state.counters["decode_words/s"] =
      benchmark::Counter(static_cast<double>(words) * 1e9 /
                         static_cast<double>(std::max<std::int64_t>(decodeTime.count(), 1)));
  state.counters["copy_words/s"] =
      benchmark::Counter(static_cast<double>(words) * 1e9 /
                         static_cast<double>(std::max<std::int64_t>(copyTime.count(), 1)));
}
BENCHMARK(BM_DecodeVsCopy);

}  // namespace
