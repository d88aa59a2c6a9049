// Event generation of the signal model against copying the same bytes (the floor any
// generator must pay to hand its events out). Report: items/s of each and their ratio.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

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

// One simulated millisecond per iteration: about 50 000 edges.
void BM_Generate(benchmark::State& state) {
  tdcsim::SignalModel model(busyConfig());
  const std::int64_t step = model.psToLsb(1e9);
  std::vector<tdcsim::Event> out;
  std::int64_t t = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    model.generate(t, t + step, out);
    t += step;
    events += out.size();
    benchmark::DoNotOptimize(out.data());
  }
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

}  // namespace
