// Measurements on the virtual instrument's default signals (the current preset: SYNC at 1 MHz
// on channel 0, channels at 1 kHz to 100 kHz, a correlated pair 1 -> 2 at 5 ns) against a pass
// over the same tags that only sums their timestamps (the floor of any pass). Report: items/s
// of each and their ratio to the baseline. Each benchmark checks its result and fails when it
// is wrong.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "description.h"
#include "logbins.h"
#include "measurements.h"
#include "modules/tdcchannel.h"
#include "signalmodel.h"
#include "stability.h"
#include "tagstream.h"
#include "timediff.h"

namespace {

using namespace tdcmeasure;

// Holds the generated tags with `unit`, the length of one timestamp step in seconds, which every
// TagStream below is built with.
struct Tags {
  std::vector<Tag> tags;
  double unit = 0;
};

// 200 ms of rising edges of every channel, as the time-tag module delivers them.
const Tags& defaultTags() {
  // Built once, on first call, by the lambda; every benchmark then shares the same tags, so
  // generation never falls inside a timed loop.
  static const Tags t = [] {
    auto d = tdcsim::preset("current");
    auto cfg = d.signals;
    tdcsim::SignalModel model(cfg);
    std::vector<tdcsim::Event> events;
    // psToLsb(200e9) turns 200e9 ps, that is 200 ms, into timestamp steps; generate fills `events`
    // for [0, that).
    model.generate(0, model.psToLsb(200e9), events);
    Tags out;
    // lsbPs() is picoseconds per step, so multiplying by 1e-12 gives seconds per step.
    out.unit = model.lsbPs() * 1e-12;
    for (const auto& e : events) {
      // Falling edges are dropped, so each pulse gives exactly one tag.
      if (e.edge != tdcsim::Edge::rising) continue;
      out.tags.emplace_back(e.channel, TDCChannel::RISING, static_cast<std::uint64_t>(e.time));
    }
    return out;
  }();
  return t;
}

// Items are iterations times the tag count, so the items/s of every benchmark in this file are
// directly comparable with BM_SumBaseline.
void setItems(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(defaultTags().tags.size()));
}

void BM_SumBaseline(benchmark::State& state) {
  const auto& t = defaultTags();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const Tag& tag : t.tags) sum += tag.timestamp;
    // Keeps the sum alive so the loop is not removed as dead code.
    benchmark::DoNotOptimize(sum);
  }
  setItems(state);
}
BENCHMARK(BM_SumBaseline);

void BM_CountRate(benchmark::State& state) {
  const auto& t = defaultTags();
  // The expected channel 1 count is computed before the timed loop.
  std::uint64_t ones = 0;
  for (const Tag& tag : t.tags) ones += tag.channel == 1;
  for (auto _ : state) {
    // A fresh stream and measurement each iteration, so counts start from zero; the order is
    // start, push all tags, flush, and only then read the data.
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
  // max_element returns the first of equal fullest bins; edges must hold one entry more than
  // counts for edges[i + 1] to exist.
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
    // The check accepts a peak centre up to 20 ps from 5 ns.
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
    // The check accepts a peak centre up to 100 ps from 20 ns.
    if (std::abs(peakCentre(d) - 20e-9) > 100e-12) {
      state.SkipWithError("lifetime peak is not at 20 ns");
    }
  }
  setItems(state);
}
BENCHMARK(BM_Lifetime);

// Tags on channel c.
std::uint64_t tagsOn(Channel c) {
  std::uint64_t n = 0;
  // Scans the whole shared tag set on every call; callers use it only before their timed loops.
  for (const Tag& tag : defaultTags().tags) n += tag.channel == c;
  return n;
}

// True when the fullest bin of counts (bins between edges) holds `seconds`.
template <class Data>
bool peakHolds(const Data& d, double seconds) {
  const auto i = static_cast<std::size_t>(std::max_element(d.counts.begin(), d.counts.end()) -
                                          d.counts.begin());
  // Bins are half-open, so a value exactly on an edge belongs to the upper bin; this test needs no
  // tolerance, which suits bins of unequal width.
  return d.edges[i] <= seconds && seconds < d.edges[i + 1];
}

void BM_CountTrace(benchmark::State& state) {
  const auto& t = defaultTags();
  const std::uint64_t ones = tagsOn(1);
  for (auto _ : state) {
    TagStream s(t.unit);
    CountTrace m(s, {0, 1, 2, 3, 4, 5, 6, 7}, 1e-3, 1000);
    m.start();
    s.push(t.tags);
    s.flush();
    const auto d = m.getData();
    // Equality requires every channel 1 tag to land in some bin of the trace; any tag outside its
    // span fails the check.
    if (std::accumulate(d.counts[1].begin(), d.counts[1].end(), std::uint64_t{0}) != ones) {
      state.SkipWithError("wrong count on channel 1");
    }
  }
  setItems(state);
}
BENCHMARK(BM_CountTrace);

void BM_LogCorrelation(benchmark::State& state) {
  const auto& t = defaultTags();
  for (auto _ : state) {
    TagStream s(t.unit);
    LogCorrelation m(s, 1, 2, 10e-12, 1e-6, 60);
    m.start();
    s.push(t.tags);
    s.flush();
    // Only the bin holding 5 ns has to be the fullest.
    if (!peakHolds(m.getData(), 5e-9)) state.SkipWithError("correlation peak is not at 5 ns");
  }
  setItems(state);
}
BENCHMARK(BM_LogCorrelation);

void BM_LogLifetime(benchmark::State& state) {
  const auto& t = defaultTags();
  for (auto _ : state) {
    TagStream s(t.unit);
    LogStartStop m(s, 0, 4, 100e-12, 1e-6, 60);
    m.start();
    s.push(t.tags);
    s.flush();
    if (!peakHolds(m.getData(), 20e-9)) state.SkipWithError("lifetime peak is not at 20 ns");
  }
  setItems(state);
}
BENCHMARK(BM_LogLifetime);

void BM_Histogram2D(benchmark::State& state) {
  const auto& t = defaultTags();
  const std::uint64_t syncs = tagsOn(0);
  for (auto _ : state) {
    TagStream s(t.unit);
    // From each SYNC, the first tags on channels 1 and 3 within its microsecond.
    Histogram2D m(s, 0, 1, 3, 10e-9, 100, 10e-9, 100);
    m.start();
    s.push(t.tags);
    s.flush();
    const auto d = m.getData();
    const auto binned = std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0});
    // Each SYNC start must end up either in a bin or among the missed ones, so binned plus missed
    // equals the SYNC tag count; binned being nonzero rules out a histogram where every start was
    // missed.
    if (d.starts != syncs || binned == 0 || binned + d.missed != syncs) {
      state.SkipWithError("wrong 2-D histogram");
    }
  }
  setItems(state);
}
BENCHMARK(BM_Histogram2D);

void BM_TimeDifferences(benchmark::State& state) {
  const auto& t = defaultTags();
  const std::uint64_t syncs = tagsOn(0), sweeps = tagsOn(4);
  for (auto _ : state) {
    TagStream s(t.unit);
    // Channel 1 after each SYNC, one row per sweep marker on channel 4.
    TimeDifferences m(s, 0, 1, 4, 1e-9, 1000, 64);
    m.start();
    s.push(t.tags);
    s.flush();
    const auto d = m.getData();
    // starts must equal the SYNC tags on channel 0 and sweeps the marker tags on channel 4.
    if (d.starts != syncs || d.sweeps != sweeps) state.SkipWithError("wrong starts or sweeps");
  }
  setItems(state);
}
BENCHMARK(BM_TimeDifferences);

void BM_FrequencyStability(benchmark::State& state) {
  const auto& t = defaultTags();
  const std::uint64_t syncs = tagsOn(0);
  for (auto _ : state) {
    TagStream s(t.unit);
    FrequencyStability m(s, 0, 1e-6);
    m.start();
    s.push(t.tags);
    s.flush();
    const auto d = m.getData();
    // The period must lie within 1 ns of 1 microsecond; the negated less-than form also fails when
    // measuredPeriod is NaN.
    if (d.edges != syncs || !(std::abs(d.measuredPeriod - 1e-6) < 1e-9) || d.adev.empty()) {
      state.SkipWithError("wrong SYNC stability");
    }
  }
  setItems(state);
}
BENCHMARK(BM_FrequencyStability);

}  // namespace
