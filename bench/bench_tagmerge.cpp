// The merge of several instruments' tag streams (TagMerge) against a plain k-way merge of the
// same sorted arrays with a binary heap (std::priority_queue), timed in the same loop on the
// calling thread's CPU clock.
//
// Each input holds 2^20 tags at random times of the same rate, so that the inputs interleave
// tag by tag: the hardest case for a merge of runs. TagMerge takes them in batches of 4096 per
// input, pushed in turns from one thread (watermarks follow the pushes), and copies what it
// delivers into one output array; the heap merge writes the same output array. Both outputs
// must be the same sequence (the benchmark fails otherwise).
//
// Counters: "tags_per_s" the merge's aggregate rate (aim: at least 100 M tags/s);
// "heap_tags_per_s" the heap merge's; "ratio" merge time / heap time (below 1: faster).
#include <benchmark/benchmark.h>

#include <cstring>
#include <queue>
#include <random>
#include <vector>

#include "benchutil.h"
#include "tagmerge.h"

using tdcmeasure::Tag;
using tdcmeasure::TagMerge;

namespace {

constexpr std::size_t kPerInput = std::size_t{1} << 20;
constexpr std::size_t kBatch = 4096;
constexpr std::size_t kStride = 16;

std::vector<std::vector<Tag>> makeInputs(std::size_t inputs) {
  std::mt19937_64 rng(inputs);
  std::exponential_distribution<double> gap(1.0 / 100.0);  // 100 ticks apart on average
  std::uniform_int_distribution<int> channel(0, kStride - 1);
  std::vector<std::vector<Tag>> in(inputs);
  for (auto& v : in) {
    double t = 0;
    v.reserve(kPerInput);
    for (std::size_t k = 0; k < kPerInput; ++k) {
      t += gap(rng);
      v.emplace_back(static_cast<std::uint8_t>(channel(rng)), tdc::TimeTag::RISING,
                     static_cast<std::uint64_t>(t));
    }
  }
  return in;
}

// The baseline: one heap entry per input, one pop and push per tag; ties in input order.
void heapMerge(const std::vector<std::vector<Tag>>& in, std::vector<Tag>& out) {
  struct Head {
    std::uint64_t t;
    std::size_t input, at;
    bool operator>(const Head& o) const { return t != o.t ? t > o.t : input > o.input; }
  };
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (!in[i].empty()) heap.push({in[i][0].timestamp, i, 0});
  }
  std::size_t w = 0;
  while (!heap.empty()) {
    Head h = heap.top();
    heap.pop();
    Tag t = in[h.input][h.at];
    t.channel = static_cast<std::uint8_t>(t.channel + h.input * kStride);
    out[w++] = t;
    if (++h.at < in[h.input].size()) {
      h.t = in[h.input][h.at].timestamp;
      heap.push(h);
    }
  }
}

void BM_TagMergeVsHeap(benchmark::State& state) {
  const auto inputs = static_cast<std::size_t>(state.range(0));
  const auto in = makeInputs(inputs);
  const std::size_t total = inputs * kPerInput;
  std::vector<Tag> outMerge(total), outHeap(total);
  tdc_bench::Stopwatch merge(tdc_bench::Stopwatch::threadCpu),
      heap(tdc_bench::Stopwatch::threadCpu);
  for (auto _ : state) {
    std::size_t w = 0;
    merge.start();
    {
      TagMerge m({.inputs = inputs, .stride = kStride}, [&](const TagMerge::Batch& b) {
        std::memcpy(outMerge.data() + w, b.tags.data(), b.tags.size() * sizeof(Tag));
        w += b.tags.size();
      });
      for (std::size_t at = 0; at < kPerInput; at += kBatch) {
        for (std::size_t i = 0; i < inputs; ++i) {
          m.push(i, std::span<const Tag>(in[i]).subspan(at, kBatch));
        }
      }
      for (std::size_t i = 0; i < inputs; ++i) m.finish(i);
    }
    merge.stop();
    heap.start();
    heapMerge(in, outHeap);
    heap.stop();
    benchmark::DoNotOptimize(outMerge.data());
    benchmark::DoNotOptimize(outHeap.data());
    if (w != total || outMerge != outHeap) {
      tdc_bench::fail(state, "the merge's output differs from the heap merge's");
      return;
    }
  }
  const double n = static_cast<double>(total * state.iterations());
  state.counters["tags_per_s"] = merge.seconds() > 0 ? n / merge.seconds() : 0;
  state.counters["heap_tags_per_s"] = heap.seconds() > 0 ? n / heap.seconds() : 0;
  state.counters["ratio"] = tdc_bench::ratio(merge, heap);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_TagMergeVsHeap)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

TDC_BENCHMARK_MAIN();
