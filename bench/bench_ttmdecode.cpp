// Decoding of the time-tag stream. Each iteration handles one block of 64 Ki words, the way the
// worker receives them, into a fresh batch.
//
// BM_SyncVsPlain is the figure for SYNC reconstruction: the same blocks decoded with
// reconstruction and without it, block by block in one loop; "cost_ratio" is the time with
// reconstruction / the time without (aim: at most 1.2), both in the thread's CPU time (the
// decoding is single-threaded; wall time on a busy machine mostly measures the other processes).
// Argument: one SYNC edge in so many periods is tagged (1: every period; 16: fifteen of sixteen
// SYNC events are reconstructed). Both decoders check every word for being possible, as they
// do behind the firmware's edge filter. BM_DecodeVsCopy compares plain decoding with copying the
// words into records (the least any decoder must do). Every benchmark checks its batches against a
// decoding of the whole stream made before timing: the tags decoded equal the tags sent, and with
// reconstruction the SYNC events fall on every period.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "benchutil.h"
#include "modules/tdcchannel.h"
#include "modules/ttmdecoder.h"

namespace {

constexpr std::size_t kBlockWords = 65536;
constexpr std::size_t kStreamBlocks = 16;
constexpr std::size_t kPacketData = 1023;    // data words per packet
constexpr std::uint64_t kSyncPeriod = 6400;  // 100 ns at 15.625 ps

struct Stream {
  std::vector<std::uint32_t> words;
  std::uint64_t tags = 0;       // data words sent, SYNC edges included
  std::uint64_t dataTags = 0;   // data words on channels other than 0
  std::uint64_t firstSync = 0;  // timestamp of the first SYNC edge sent
  std::uint64_t lastData = 0;   // timestamp of the last data event
};

// Layout: 7 channel bits, an edge bit, 24 timestamp bits. Data on channels 1..7 every 37 LSB;
// with `syncEvery`, a SYNC edge (channel 0) at every multiple of it, of which one in
// `tagEvery` is tagged.
Stream makeStream(std::size_t words, std::uint64_t syncEvery, std::uint64_t tagEvery = 1) {
  Stream s;
  auto& w = s.words;
  w.reserve(words + kPacketData + 2);
  std::uint64_t t = 1000;
  std::uint64_t nextSync = syncEvery;
  std::uint64_t period = 1;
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
        nextSync += syncEvery;
        if (period++ % tagEvery != 0) continue;
        channel = 0;
        at = nextSync - syncEvery;
        if (s.firstSync == 0) s.firstSync = at;
      } else {
        ch = ch % 7 + 1;
        s.lastData = t;
        ++s.dataTags;
        t += 37;
      }
      const std::uint32_t edge = (i++ & 1) ? 0u : 1u;
      w.push_back(channel << 25 | edge << 24 | static_cast<std::uint32_t>(at & 0xFFFFFF));
      ++count;
    }
    w[header] = (static_cast<std::uint32_t>(base) & 0xFF000000u) | (count + 1);
    s.tags += count;
  }
  return s;
}

// The edges the firmware's filter passes in the product: both edges of channels 0..7, no other
// channel. Every word of the streams here is possible, but the decoder has to check them.
void acceptFilter(TTMDecoder& decoder) {
  decoder.setAcceptedEdges(std::vector<TDCChannel::edgeTrigger_type>(8, TDCChannel::BOTH));
}

// Decodes `stream` block by block the way the timed loops do and records each batch's size.
// Returns an error text when the output is wrong.
std::string reference(const Stream& stream, std::uint64_t period, TTMDecoder::Options options,
                      std::vector<std::size_t>& sizes) {
  TTMDecoder decoder(7, true);
  decoder.setSyncPeriod(period);
  std::vector<TTMMeasurement> all;
  for (std::size_t pos = 0; pos < stream.words.size(); pos += kBlockWords) {
    std::vector<TTMMeasurement> out;
    const std::size_t n = std::min(kBlockWords, stream.words.size() - pos);
    decoder.decode(std::span(stream.words).subspan(pos, n), out, options);
    sizes.push_back(out.size());
    all.insert(all.end(), out.begin(), out.end());
  }
  if (!decoder.carryOver().empty()) return "a packet was left undecoded";
  std::uint64_t data = 0;
  std::vector<std::uint64_t> syncs;
  for (const auto& m : all) {
    if (m.channel == 0) {
      syncs.push_back(m.timestamp);
    } else {
      ++data;
    }
  }
  if (!options.syncReconstruct || period == 0) {
    if (all.size() != stream.tags) return "tags decoded != tags sent";
    return {};
  }
  if (data != stream.dataTags) return "data tags decoded != data tags sent";
  if (options.syncCollapse) return {};
  // Every period from the first SYNC edge to the last data event has exactly one SYNC event.
  const std::uint64_t first = stream.firstSync / period;
  if (syncs.size() != stream.lastData / period - first + 1) return "SYNC events != periods";
  for (std::size_t k = 0; k < syncs.size(); ++k) {
    if (syncs[k] != (first + k) * period) return "a SYNC event off its period";
  }
  return {};
}

void runDecode(benchmark::State& state, std::uint64_t syncEvery, TTMDecoder::Options options) {
  const auto stream = makeStream(kBlockWords * kStreamBlocks, syncEvery);
  std::vector<std::size_t> sizes;
  if (const auto error = reference(stream, syncEvery, options, sizes); !error.empty()) {
    tdc_bench::fail(state, error);
    return;
  }
  TTMDecoder decoder(7, true);
  decoder.setSyncPeriod(syncEvery);
  std::size_t pos = 0, block = 0;
  std::size_t words = 0, tags = 0;
  bool wrong = false;
  for (auto _ : state) {
    const std::size_t n = std::min(kBlockWords, stream.words.size() - pos);
    std::vector<TTMMeasurement> out;
    decoder.decode(std::span(stream.words).subspan(pos, n), out, options);
    benchmark::DoNotOptimize(out.data());
    wrong = wrong || out.size() != sizes[block];
    words += n;
    tags += out.size();
    pos += n;
    ++block;
    if (pos == stream.words.size()) {
      pos = block = 0;
      decoder.clearCarryOver();
      decoder.resetSync();
    }
  }
  if (wrong) tdc_bench::fail(state, "a batch differs from the reference decoding");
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

// The same blocks with and without SYNC reconstruction, alternating which goes first.
void BM_SyncVsPlain(benchmark::State& state) {
  const auto tagEvery = static_cast<std::uint64_t>(state.range(0));
  const auto stream = makeStream(kBlockWords * kStreamBlocks, kSyncPeriod, tagEvery);
  const TTMDecoder::Options plainOptions{false, false}, syncOptions{true, false};
  std::vector<std::size_t> plainSizes, syncSizes;
  for (const auto& error : {reference(stream, kSyncPeriod, plainOptions, plainSizes),
                            reference(stream, kSyncPeriod, syncOptions, syncSizes)}) {
    if (!error.empty()) {
      tdc_bench::fail(state, error);
      return;
    }
  }
  TTMDecoder plain(7, true), sync(7, true);
  plain.setSyncPeriod(kSyncPeriod);
  sync.setSyncPeriod(kSyncPeriod);
  acceptFilter(plain);
  acceptFilter(sync);
  tdc_bench::Stopwatch plainTime(tdc_bench::Stopwatch::threadCpu),
      syncTime(tdc_bench::Stopwatch::threadCpu);
  std::size_t pos = 0, block = 0, words = 0, plainTags = 0, syncTags = 0;
  bool wrong = false, syncFirst = false;
  for (auto _ : state) {
    const std::size_t n = std::min(kBlockWords, stream.words.size() - pos);
    const auto words_ = std::span(stream.words).subspan(pos, n);
    const auto decodeWith = [&](TTMDecoder& d, const TTMDecoder::Options& o,
                                tdc_bench::Stopwatch& clock, std::size_t expected,
                                std::size_t& count) {
      clock.start();
      std::vector<TTMMeasurement> out;
      d.decode(words_, out, o);
      benchmark::DoNotOptimize(out.data());
      clock.stop();
      wrong = wrong || out.size() != expected;
      count += out.size();
    };
    if (syncFirst) decodeWith(sync, syncOptions, syncTime, syncSizes[block], syncTags);
    decodeWith(plain, plainOptions, plainTime, plainSizes[block], plainTags);
    if (!syncFirst) decodeWith(sync, syncOptions, syncTime, syncSizes[block], syncTags);
    syncFirst = !syncFirst;
    words += n;
    pos += n;
    ++block;
    if (pos == stream.words.size()) {
      pos = block = 0;
      for (TTMDecoder* d : {&plain, &sync}) {
        d->clearCarryOver();
        d->resetSync();
      }
    }
  }
  if (wrong) tdc_bench::fail(state, "a batch differs from the reference decoding");
  state.SetItemsProcessed(static_cast<std::int64_t>(words));
  state.counters["cost_ratio"] = tdc_bench::ratio(syncTime, plainTime);
  state.counters["plain_tags/cpu_s"] = static_cast<double>(plainTags) / plainTime.seconds();
  state.counters["sync_tags/cpu_s"] = static_cast<double>(syncTags) / syncTime.seconds();
}
BENCHMARK(BM_SyncVsPlain)->Arg(1)->Arg(16);

// The baseline: one record per word, without looking at the word's fields.
void copyBlock(const std::uint32_t* w, std::size_t n, std::vector<TTMMeasurement>& out) {
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(static_cast<std::uint8_t>(w[i] >> 25), TDCChannel::RISING, w[i]);
  }
}

void BM_CopyBaseline(benchmark::State& state) {
  const auto stream = makeStream(kBlockWords * kStreamBlocks, 0);
  std::size_t pos = 0, words = 0;
  for (auto _ : state) {
    const std::size_t n = std::min(kBlockWords, stream.words.size() - pos);
    std::vector<TTMMeasurement> out;
    copyBlock(stream.words.data() + pos, n, out);
    benchmark::DoNotOptimize(out.data());
    words += n;
    pos = (pos + n) % stream.words.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(words));
  state.SetBytesProcessed(static_cast<std::int64_t>(words * 4));
}
BENCHMARK(BM_CopyBaseline);

// Both in one loop, block by block: the ratio needs no second run to compare with. Argument 1:
// the edge filter is in force (acceptFilter), so every word is checked for being possible.
void BM_DecodeVsCopy(benchmark::State& state) {
  const bool checked = state.range(0) != 0;
  state.SetLabel(checked ? "impossible words checked" : "every word possible");
  const auto stream = makeStream(kBlockWords * kStreamBlocks, 0);
  std::vector<std::size_t> sizes;
  if (const auto error = reference(stream, 0, {}, sizes); !error.empty()) {
    tdc_bench::fail(state, error);
    return;
  }
  TTMDecoder decoder(7, true);
  if (checked) acceptFilter(decoder);
  std::size_t pos = 0, block = 0, words = 0;
  bool wrong = false;
  tdc_bench::Stopwatch copyTime(tdc_bench::Stopwatch::threadCpu),
      decodeTime(tdc_bench::Stopwatch::threadCpu);
  for (auto _ : state) {
    const std::size_t n = std::min(kBlockWords, stream.words.size() - pos);
    copyTime.start();
    {
      std::vector<TTMMeasurement> out;
      copyBlock(stream.words.data() + pos, n, out);
      benchmark::DoNotOptimize(out.data());
    }
    copyTime.stop();
    decodeTime.start();
    {
      std::vector<TTMMeasurement> out;
      decoder.decode(std::span(stream.words).subspan(pos, n), out, {});
      benchmark::DoNotOptimize(out.data());
      decodeTime.stop();
      wrong = wrong || out.size() != sizes[block];
    }
    words += n;
    pos += n;
    ++block;
    if (pos == stream.words.size()) {
      pos = block = 0;
      decoder.clearCarryOver();
    }
  }
  if (wrong) tdc_bench::fail(state, "a batch differs from the reference decoding");
  state.SetItemsProcessed(static_cast<std::int64_t>(words));
  state.counters["ratio"] = tdc_bench::ratio(decodeTime, copyTime);
  state.counters["decode_words/cpu_s"] = static_cast<double>(words) / decodeTime.seconds();
  state.counters["copy_words/cpu_s"] = static_cast<double>(words) / copyTime.seconds();
}
BENCHMARK(BM_DecodeVsCopy)->Arg(0)->Arg(1);

}  // namespace

TDC_BENCHMARK_MAIN();
