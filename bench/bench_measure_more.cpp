// Multi-tau correlation, counts between markers and FLIM images on the virtual instrument's
// presets, against a pass over the same tags that only sums their timestamps (the floor of any
// pass). Report: items/s of each and their ratio to its baseline. Each benchmark checks its
// result and fails when it is wrong.
//
// antibunching: 1 Mcounts/s on each of channels 1 and 2 (multi-tau correlation of 1 and 2).
// flim: 40 MHz SYNC, the emitter and the pixel, line and frame markers of a 16 x 16 scan.
// Two measurements on one stream (the autocorrelations of channels 1 and 2): both on the pushing
// thread, and each on a branch of a FanOut (the first on the pushing thread, the second on a
// thread of its own); wall-clock rates, the ratio is the speed-up. On a loaded machine the wall
// clock measures the load: busiest_thread_cpu_s, the CPU time of the busiest thread per run (the
// pushing thread's, or the rest of the process's), is what a run takes on idle cores, and the
// ratio of the two benchmarks' values the speed-up they would give.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "description.h"
#include "flim.h"
#include "markers.h"
#include "modules/tdcchannel.h"
#include "multitau.h"
#include "signalmodel.h"
#include "tagstream.h"
#include "worker.h"

namespace {

using namespace tdcmeasure;

struct Tags {
  std::vector<Tag> tags;
  double unit = 0;
};

// `seconds` of the rising edges of `channels` of a preset.
Tags presetTags(const char* name, const std::vector<unsigned>& channels, double seconds) {
  tdcsim::SignalModel model(tdcsim::preset(name).signals);
  for (unsigned c = 0; c < model.channels(); ++c) model.setEdgeMask(c, 0);
  for (unsigned c : channels) model.setEdgeMask(c, 1);
  std::vector<tdcsim::Event> events;
  model.generate(0, model.psToLsb(seconds * 1e12), events);
  Tags out;
  out.unit = model.lsbPs() * 1e-12;
  for (const auto& e : events) {
    out.tags.emplace_back(e.channel, TDCChannel::RISING, static_cast<std::uint64_t>(e.time));
  }
  return out;
}

const Tags& antibunching() {
  static const Tags t = presetTags("antibunching", {1, 2}, 1.0);
  return t;
}

const Tags& flim() {
  static const Tags t = presetTags("flim", {0, 1, 3, 4, 7}, 0.1);
  return t;
}

void setItems(benchmark::State& state, const Tags& t) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(t.tags.size()));
}

void sumBaseline(benchmark::State& state, const Tags& t) {
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const Tag& tag : t.tags) sum += tag.timestamp;
    benchmark::DoNotOptimize(sum);
  }
  setItems(state, t);
}

void BM_SumBaselineAntibunching(benchmark::State& state) {
  sumBaseline(state, antibunching());
}
BENCHMARK(BM_SumBaselineAntibunching);

void BM_MultiTau(benchmark::State& state) {
  const auto& t = antibunching();
  for (auto _ : state) {
    TagStream s(t.unit);
    MultiTau m(s, 1, 2, 1.0);
    m.start();
    s.push(t.tags);
    s.flush();
    // The antibunching dip: g2 near zero lag well below 1.
    const auto d = m.getData();
    double dip = 0, n = 0;
    for (std::size_t i = 0; i < d.lags.size(); ++i) {
      if (std::abs(d.lags[i]) > 0.5e-9 && std::abs(d.lags[i]) < 2e-9 && d.widths[i] > 50e-12) {
        dip += d.g2[i];
        n += 1;
      }
    }
    if (!(n > 0 && dip / n < 0.4)) state.SkipWithError("no antibunching dip");
  }
  setItems(state, t);
}
BENCHMARK(BM_MultiTau);

// The same with the finest levels counted directly out to a reach of 0 (every level bins),
// 0.25, 1, 4 and 16 microseconds (argument: nanoseconds); the same counts at other speeds.
void BM_MultiTauDirectReach(benchmark::State& state) {
  const auto& t = antibunching();
  std::uint64_t expected = 0;
  for (auto _ : state) {
    TagStream s(t.unit);
    MultiTau::Options o;
    o.directSeconds = static_cast<double>(state.range(0)) * 1e-9;
    MultiTau m(s, 1, 2, 1.0, o);
    m.start();
    s.push(t.tags);
    s.flush();
    const auto d = m.getData();
    const auto total = std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0});
    if (expected != 0 && total != expected) state.SkipWithError("counts differ between runs");
    expected = total;
  }
  setItems(state, t);
}
BENCHMARK(BM_MultiTauDirectReach)->Arg(0)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void twoAutocorrelations(benchmark::State& state, bool workers) {
  const auto& t = antibunching();
  double busiest = 0;
  for (auto _ : state) {
    const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    TagStream s(t.unit);
    std::optional<FanOut> fan;
    if (workers) fan.emplace(s, 2);
    MultiTau m1(workers ? fan->branch(0) : s, 1, 1, 1.0),
        m2(workers ? fan->branch(1) : s, 2, 2, 1.0);
    m1.start();
    m2.start();
    // In batches of 64 k tags, as the time-tag module delivers them.
    for (std::size_t i = 0; i < t.tags.size(); i += 65536) {
      s.push(std::span(t.tags).subspan(i, std::min<std::size_t>(65536, t.tags.size() - i)));
    }
    s.flush();
    if (workers) fan->drain();
    const double thread = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    const double others = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - thread;
    busiest += std::max(thread, others);
    if (m1.getData().countsA + m2.getData().countsA != t.tags.size()) {
      state.SkipWithError("tags lost");
    }
  }
  setItems(state, t);
  state.counters["busiest_thread_cpu_s"] =
      benchmark::Counter(busiest, benchmark::Counter::kAvgIterations);
}

void BM_TwoMeasurementsOneThread(benchmark::State& state) {
  twoAutocorrelations(state, false);
}
BENCHMARK(BM_TwoMeasurementsOneThread)->UseRealTime();

void BM_TwoMeasurementsTwoThreads(benchmark::State& state) {
  twoAutocorrelations(state, true);
}
BENCHMARK(BM_TwoMeasurementsTwoThreads)->UseRealTime();

void BM_SumBaselineFlim(benchmark::State& state) {
  sumBaseline(state, flim());
}
BENCHMARK(BM_SumBaselineFlim);

void BM_MarkerCounts(benchmark::State& state) {
  const auto& t = flim();
  std::uint64_t photons = 0;
  for (const Tag& tag : t.tags) photons += tag.channel == 1;
  for (auto _ : state) {
    TagStream s(t.unit);
    MarkerCounts m(s, {1}, MarkerCounts::between(4, 4));
    m.start();
    s.push(t.tags);
    s.flush();
    const auto d = m.getData();
    const auto counted = std::accumulate(d.counts[0].begin(), d.counts[0].end(), std::uint64_t{0});
    // Every photon but those of the last line, still open.
    if (counted > photons || counted < photons * 9 / 10) state.SkipWithError("wrong counts");
  }
  setItems(state, t);
}
BENCHMARK(BM_MarkerCounts);

void BM_FlimImage(benchmark::State& state) {
  const auto& t = flim();
  for (auto _ : state) {
    TagStream s(t.unit);
    FlimImage::Config cfg;
    cfg.frame = 7;
    cfg.pixels = cfg.lines = 16;
    FlimImage m(s, cfg);
    m.start();
    s.push(t.tags);
    s.flush();
    const auto d = m.getData();
    // Lifetimes rise from left to right: 1 ns to 3 ns after a 1 ns delay.
    if (d.frames < 10 || !(d.meanArrival[15] - d.meanArrival[0] > 1.5e-9)) {
      state.SkipWithError("wrong image");
    }
  }
  setItems(state, t);
}
BENCHMARK(BM_FlimImage);

}  // namespace
