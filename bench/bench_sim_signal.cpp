// Event generation of the signal model against copying the same bytes (the floor any generator
// must pay to hand its events out). BM_GenerateVsCopy does both in one loop on the thread's CPU
// time: each iteration generates one simulated millisecond and copies as many events as it
// produced; "ratio" is generation time / copy time, beside the events/s of each. The events
// are checked: sorted by time, within the interval asked for, and as many as the rates promise
// (8 channels of 2 MHz Poisson pulses, both edges, a 10 MHz SYNC: about 50 000 per ms).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "benchutil.h"
#include "signalmodel.h"

namespace {

tdcsim::SignalConfig busyConfig() {
  tdcsim::SignalConfig cfg;
  cfg.period_ps = 4000;
  cfg.fine_bits = 10;
  cfg.seed = 7;
  cfg.channels.assign(8, tdcsim::ChannelSignal{});
  for (auto& c : cfg.channels) {
    c.rate_hz = 2e6;
    c.width_ps = 2000;
    c.noise_rate_hz = 0;
  }
  cfg.sync.period_ps = 100000;  // 10 MHz SYNC
  cfg.pairs.push_back({1, 2, 5000, 50, 0.5});
  return cfg;
}

// Empty when the events of [t0, t1) look right.
std::string check(const std::vector<tdcsim::Event>& v, std::int64_t t0, std::int64_t t1) {
  if (!std::is_sorted(v.begin(), v.end(), [](const tdcsim::Event& a, const tdcsim::Event& b) {
        return a.time < b.time;
      }))
    return "events not sorted by time";
  if (!v.empty() && (v.front().time < t0 || v.back().time >= t1)) return "event outside [t0, t1)";
  return {};
}

// One simulated millisecond per iteration: about 50 000 edges.
void BM_Generate(benchmark::State& state) {
  tdcsim::SignalModel model(busyConfig());
  const std::int64_t step = model.psToLsb(1e9);
  std::vector<tdcsim::Event> out;
  std::int64_t t = 0;
  std::size_t events = 0;
  std::string error;
  for (auto _ : state) {
    model.generate(t, t + step, out);
    if (error.empty()) error = check(out, t, t + step);
    t += step;
    events += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (!error.empty()) tdc_bench::fail(state, error);
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_Generate);

void BM_CopyBaseline(benchmark::State& state) {
  const std::size_t n = 50000;
  std::vector<tdcsim::Event> src(n), dst(n);
  for (std::size_t i = 0; i < n; ++i) src[i].time = static_cast<std::int64_t>(i);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n * sizeof(tdcsim::Event));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}
BENCHMARK(BM_CopyBaseline);

void BM_GenerateVsCopy(benchmark::State& state) {
  tdcsim::SignalModel model(busyConfig());
  const std::int64_t step = model.psToLsb(1e9);
  std::vector<tdcsim::Event> out, copy;
  std::int64_t t = 0;
  std::size_t events = 0;
  std::string error;
  tdc_bench::Stopwatch generateTime(tdc_bench::Stopwatch::threadCpu),
      copyTime(tdc_bench::Stopwatch::threadCpu);
  for (auto _ : state) {
    generateTime.start();
    model.generate(t, t + step, out);
    benchmark::DoNotOptimize(out.data());
    generateTime.stop();
    copy.resize(out.size());
    copyTime.start();
    std::memcpy(copy.data(), out.data(), out.size() * sizeof(tdcsim::Event));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    copyTime.stop();
    if (error.empty()) error = check(out, t, t + step);
    t += step;
    events += out.size();
  }
  // Expected per ms: 8 x 2e6 pulses x 2 edges, half of channel 1's pulses again on channel 2,
  // 1e4 SYNC pulses x 2 edges on channel 0, less what dead time and overlaps take.
  const double perMs = static_cast<double>(events) /
                       static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  if (error.empty() && state.iterations() > 0 && (perMs < 25000 || perMs > 60000)) {
    error = "events per ms outside the rates' range: " + std::to_string(perMs);
  }
  if (!error.empty()) {
    tdc_bench::fail(state, error);
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["ratio"] = tdc_bench::ratio(generateTime, copyTime);
  state.counters["generate_events/cpu_s"] = static_cast<double>(events) / generateTime.seconds();
  state.counters["copy_events/cpu_s"] = static_cast<double>(events) / copyTime.seconds();
  state.counters["events/ms"] = perMs;
}
BENCHMARK(BM_GenerateVsCopy);

// The instrument's own clock against none: two models of the same signals, one with a clock
// (+50 ppm, a drift, 2 ps phase noise) whose edges are mapped from true time, each generating one
// simulated millisecond per iteration on the thread's CPU time. "ratio" is clocked / plain time.
void BM_ClockedVsPlain(benchmark::State& state) {
  auto clocked = busyConfig();
  clocked.clock.offset_ps = 5000;
  clocked.clock.rate_ppm = 50;
  clocked.clock.drift_ppm_per_s = 0.01;
  clocked.clock.phase_noise_ps = 2;
  tdcsim::SignalModel plainModel(busyConfig()), clockedModel(clocked);
  const std::int64_t step = plainModel.psToLsb(1e9);
  std::vector<tdcsim::Event> plainOut, clockedOut;
  std::int64_t t = 0;
  std::size_t events = 0;
  std::string error;
  tdc_bench::Stopwatch plainTime(tdc_bench::Stopwatch::threadCpu),
      clockedTime(tdc_bench::Stopwatch::threadCpu);
  for (auto _ : state) {
    plainTime.start();
    plainModel.generate(t, t + step, plainOut);
    benchmark::DoNotOptimize(plainOut.data());
    plainTime.stop();
    clockedTime.start();
    clockedModel.generate(t, t + step, clockedOut);
    benchmark::DoNotOptimize(clockedOut.data());
    clockedTime.stop();
    if (error.empty()) error = check(clockedOut, t, t + step);
    t += step;
    events += clockedOut.size();
  }
  if (!error.empty()) {
    tdc_bench::fail(state, error);
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["ratio"] = tdc_bench::ratio(clockedTime, plainTime);
  state.counters["clocked_events/cpu_s"] = static_cast<double>(events) / clockedTime.seconds();
}
BENCHMARK(BM_ClockedVsPlain);

}  // namespace

TDC_BENCHMARK_MAIN();
