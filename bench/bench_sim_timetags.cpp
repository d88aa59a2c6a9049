// The virtual instrument's time-tag firmware at full rate: eight channels (0 to 7) with 10 M
// pulses/s each, rising edges tagged. Each iteration advances the instrument's manual clock by one
// millisecond, which returns once the firmware has generated, packed and sent every tag due
// (the host decodes them on its own threads meanwhile and discards them).
//
// BM_GenerateTimeTags reports tags/s. Its "ratio" counter compares the firmware's time per tag
// with the same run's baseline: copying the words it sent, the floor of handing data out. Both
// on the wall clock; "gen_tags_per_cpu_s" and "cpu_ratio" do the same on the CPU clocks of the
// firmware thread and of the copying thread (one core's work, whatever else runs).
// "tags_sent" must equal the host's captured count (checked: the program exits 1 otherwise).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <vector>

#include "benchutil.h"
#include "instrument.h"
#include "models/ttmmodel.h"
#include "modules/ttmmodule.h"
#include "provider.h"
#include "tdcbackend.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr tdcsim::SimTime kMs = 1'000'000'000;

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_GenerateTimeTags(benchmark::State& state) {
  auto d = tdcsim::preset("current");
  d.time_scale = 0;
  for (unsigned int c = 0; c < d.signals.channels.size(); ++c) {
    auto& ch = d.signals.channels[c];
    ch.noise_rate_hz = 0;
    ch.rate_hz = c < 8 ? 10e6 : 0;
    ch.width_ps = 1000;
  }
  d.signals.pairs.clear();
  d.signals.sync.period_ps = 0;
  const std::string serial = d.serial_number;
  std::uint32_t ttmAddress = 0;
  for (const auto& ref : tdcsim::flatten(d)) {
    if (ref.module->name == "ttm") ttmAddress = ref.module->address;
  }
  tdcsim::Installation sim = tdcsim::install(std::move(d));
  TDCBackend backend;
  if (backend.open(serial, 1000ms).first) throw std::runtime_error("can't open the instrument");
  backend.loadModules(TDCBackend::MasterDefaultAddress);
  TTMModule* ttm = nullptr;
  for (const auto& m : backend.getModules()) {
    if (auto* t = dynamic_cast<TTMModule*>(m.get())) ttm = t;
  }
  if (!ttm) throw std::runtime_error("no TTM");
  sim.instrument().poke(ttmAddress + tdcsim::TtmModel::kLinkCapacity, 0xFFFFFFFF);

  // The tap runs on the firmware thread: it reads that thread's CPU clock, which the load of a
  // shared machine does not inflate the way it does wall time.
  std::size_t words = 0;
  double firmwareCpu = -1;  // at the latest block
  sim.instrument().withModel<tdcsim::TtmModel>("ttm", [&](tdcsim::TtmModel& m) {
    m.setStreamTap([&](const std::vector<std::uint32_t>& b) {
      words += b.size();
      firmwareCpu = threadCpuSeconds();
    });
  });
  std::map<std::uint8_t, TDCChannel::edgeTrigger_type> channels;
  for (std::uint8_t c = 0; c < 8; ++c) channels[c] = TDCChannel::RISING;
  ttm->syncReconstruct = false;  // channel 0 carries pulses like the others here
  ttm->enable([](std::vector<TTMModule::measurement>) {}, TTMModule::HW_LSB, channels,
              TDCChannel::NONE);

  Clock::duration generating{}, copying{};
  double copyingCpu = 0;
  std::vector<std::uint32_t> from, to;
  // The firmware's CPU time is counted from the first block on: the tags of the first
  // millisecond are left out of the CPU figure.
  std::uint64_t tagsAtFirstBlock = 0;
  double cpuAtFirstBlock = -1;
  for (auto _ : state) {
    const std::size_t before = words;
    const auto t0 = Clock::now();
    sim.instrument().advance(kMs);
    const auto t1 = Clock::now();
    generating += t1 - t0;
    if (cpuAtFirstBlock < 0) {
      sim.instrument().withModel<tdcsim::TtmModel>("ttm", [&](tdcsim::TtmModel& m) {
        cpuAtFirstBlock = firmwareCpu;
        tagsAtFirstBlock = m.tagged();
      });
    }
    // Baseline: copy as many words as were sent.
    from.resize(words - before, 1u);
    to.resize(from.size());
    const auto t2 = Clock::now();
    const double c2 = threadCpuSeconds();
    std::memcpy(to.data(), from.data(), from.size() * sizeof(std::uint32_t));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    copyingCpu += threadCpuSeconds() - c2;
    copying += Clock::now() - t2;
  }
  const double cpuAtLastBlock = sim.instrument().withModel<tdcsim::TtmModel>(
      "ttm", [&](tdcsim::TtmModel&) { return firmwareCpu; });
  ttm->disable();
  ttm->queue_waitEmpty(10000ms);
  const std::uint64_t sent = sim.instrument().withModel<tdcsim::TtmModel>(
      "ttm", [](tdcsim::TtmModel& m) { return m.tagged(); });
  sim.instrument().withModel<tdcsim::TtmModel>("ttm",
                                               [](tdcsim::TtmModel& m) { m.setStreamTap({}); });
  if (ttm->captured_events() != sent || ttm->lost_events() != 0) {
    tdc_bench::fail(state, "the host did not receive every tag the firmware sent");
    return;
  }
  const double seconds = std::chrono::duration<double>(generating).count();
  state.counters["tags_sent"] = static_cast<double>(sent);
  state.counters["gen_tags_per_s"] = static_cast<double>(sent) / seconds;
  state.counters["ratio"] =
      seconds / std::max(1e-12, std::chrono::duration<double>(copying).count());
  // The same on the CPU clocks: the firmware thread's time per tag against the copy's.
  const double firmwareSeconds = cpuAtLastBlock - cpuAtFirstBlock;
  if (cpuAtFirstBlock >= 0 && firmwareSeconds > 0 && copyingCpu > 0) {
    const auto tags = static_cast<double>(sent - tagsAtFirstBlock);
    state.counters["gen_tags_per_cpu_s"] = tags / firmwareSeconds;
    state.counters["cpu_ratio"] =
        (firmwareSeconds / tags) / (copyingCpu / static_cast<double>(sent));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_GenerateTimeTags)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

TDC_BENCHMARK_MAIN();
