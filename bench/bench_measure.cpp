// Measurements on the virtual instrument's default signals (the current preset: SYNC at 1 MHz,
// channels at 1 kHz to 100 kHz, a correlated pair 1 -> 2 at 5 ns) against a pass over the same
// tags that only sums their timestamps (the floor of any pass). Report: items/s of each and
// their ratio to the baseline. Each benchmark checks its result and fails when it is wrong.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "description.h"
#include "measurements.h"
#include "modules/tdcchannel.h"
#include "signalmodel.h"
#include "tagstream.h"

namespace {

using namespace tdcmeasure;

struct Tags {
  std::vector<Tag> tags;
  double unit = 0;
};

// 200 ms of rising edges of every channel, as the time-tag module delivers them.
const Tags& defaultTags() {
  static const Tags t = [] {
    auto d = tdcsim::preset("current");
    auto cfg = d.signals;
    tdcsim::SignalModel model(cfg);
    std::vector<tdcsim::Event> events;
    model.generate(0, model.psToLsb(200e9), events);
    Tags out;
    out.unit = model.lsbPs() * 1e-12;
    for (const auto& e : events) {
      if (e.edge != tdcsim::Edge::rising) continue;
      out.tags.emplace_back(e.channel, TDCChannel::RISING, static_cast<std::uint64_t>(e.time));
    }
    return out;
  }();
  return t;
}

void setItems(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(defaultTags().tags.size()));
}

void BM_SumBaseline(benchmark::State& state) {
  const auto& t = defaultTags();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const Tag& tag : t.tags) sum += tag.timestamp;
    benchmark::DoNotOptimize(sum);
  }
  setItems(state);
}
BENCHMARK(BM_SumBaseline);

void BM_CountRate(benchmark::State& state) {
  const auto& t = defaultTags();
  std::uint64_t ones = 0;
  for (const Tag& tag : t.tags) ones += tag.channel == 1;
  for (auto _ : state) {
    TagStream s(t.unit);
    CountRate m(s, {0, 1, 2, 3, 4, 5, 6, 7});
    m.start();
    s.push(t.tags);
    s.flush();
    if (m.getData().counts[1] != ones) state.SkipWithError("wrong count on channel 1");
  }
  setItems(state);
}
BENCHMARK(BM_CountRate);

void BM_Coincidences(benchmark::State& state) {
  const auto& t = defaultTags();
  double ones = 0;
  for (const Tag& tag : t.tags) ones += tag.channel == 1;
  for (auto _ : state) {
    TagStream s(t.unit);
    Coincidences m(s, {{1, 2}}, 6e-9);
    m.start();
    s.push(t.tags);
    s.flush();
    // The pair's probability is 0.3.
    const double ratio = static_cast<double>(m.getData().counts[0]) / ones;
    if (ratio < 0.27 || ratio > 0.33) state.SkipWithError("coincidence ratio is not 0.3");
  }
  setItems(state);
}
BENCHMARK(BM_Coincidences);

// Centre of the fullest bin of a histogram with its bin edges.
template <class Data>
double peakCentre(const Data& d) {
  const auto i = static_cast<std::size_t>(std::max_element(d.counts.begin(), d.counts.end()) -
                                          d.counts.begin());
  return (d.edges[i] + d.edges[i + 1]) / 2;
}

void BM_Correlation(benchmark::State& state) {
  const auto& t = defaultTags();
  for (auto _ : state) {
    TagStream s(t.unit);
    Correlation m(s, 1, 2, 10e-9, 10e-12);
    m.start();
    s.push(t.tags);
    s.flush();
    const auto d = m.getData();
    if (std::abs(peakCentre(d) - 5e-9) > 20e-12) {
      state.SkipWithError("correlation peak is not at 5 ns");
    }
  }
  setItems(state);
}
BENCHMARK(BM_Correlation);

void BM_Lifetime(benchmark::State& state) {
  const auto& t = defaultTags();
  for (auto _ : state) {
    TagStream s(t.unit);
    StartStop m(s, 0, 4, 25e-12, 4000);
    m.start();
    s.push(t.tags);
    s.flush();
    const auto d = m.getData();
    if (std::abs(peakCentre(d) - 20e-9) > 100e-12) {
      state.SkipWithError("lifetime peak is not at 20 ns");
    }
  }
  setItems(state);
}
BENCHMARK(BM_Lifetime);

}  // namespace
