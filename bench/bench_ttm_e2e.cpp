// Time tagging end to end on the virtual instrument at its highest rate: the stream blocks of
// seven channels at 20 MHz each (140 M edges/s), recorded once from the instrument's time-tag
// firmware, are sent again by the instrument and travel the whole host path: the link's
// delivery thread, the module's stream handler and queue, the decoding worker and the binary
// file writer (into TDC_BENCH_DIR, default /dev/shm when present, else /tmp). Each iteration
// is one acquisition, from the first block to queue_waitEmpty after the end marker. The signal
// generation itself is not timed (bench_sim_signal measures it).
//
// BM_ReplayIntoWriter reports tags/s through the whole path; BM_DecodeAndWriteOnly does the
// same blocks' decoding and writing on one thread without the link, which is what the worker's
// core does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instrument.h"
#include "models/ttmmodel.h"
#include "modules/ttmdecoder.h"
#include "modules/ttmmodule.h"
#include "provider.h"
#include "tdcbackend.h"

namespace {

using namespace std::chrono_literals;
constexpr tdcsim::SimTime kMs = 1'000'000'000;
constexpr int kRecordMs = 20;

std::string benchPath() {
  const char* dir = std::getenv("TDC_BENCH_DIR");
  const std::string base =
      dir ? dir : (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  return base + "/bench_ttm_e2e." + std::to_string(::getpid()) + ".ttm";
}

struct Setup {
  Setup() {
    auto d = tdcsim::preset("current");
    d.time_scale = 0;
    for (unsigned int c = 0; c < d.signals.channels.size(); ++c) {
      auto& ch = d.signals.channels[c];
      ch.noise_rate_hz = 0;
      ch.rate_hz = c == 0 ? 0 : 20e6;
      ch.width_ps = 1000;
    }
    d.signals.pairs.clear();
    serial = d.serial_number;
    for (const auto& ref : tdcsim::flatten(d)) {
      if (ref.module->name == "ttm") ttmAddress = ref.module->address;
    }
    sim = tdcsim::install(std::move(d));
    if (backend.open(serial, 1000ms).first) throw std::runtime_error("can't open the instrument");
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* t = dynamic_cast<TTMModule*>(m.get())) ttm = t;
    }
    if (!ttm) throw std::runtime_error("no TTM");
    // The link takes everything.
    sim.instrument().poke(ttmAddress + tdcsim::TtmModel::kLinkCapacity, 0xFFFFFFFF);

    // Record the blocks of one acquisition.
    sim.instrument().withModel<tdcsim::TtmModel>("ttm", [&](tdcsim::TtmModel& m) {
      m.setStreamTap([this](const std::vector<std::uint32_t>& b) { blocks.push_back(b); });
    });
    ttm->enable([](std::vector<TTMModule::measurement>) {}, TTMModule::HW_LSB, {},
                TDCChannel::RISING);
    for (int i = 0; i < kRecordMs; ++i) sim.instrument().advance(kMs);
    ttm->disable();
    ttm->queue_waitEmpty(0ms);
    tags = ttm->captured_events();
    sim.instrument().withModel<tdcsim::TtmModel>("ttm", [&](tdcsim::TtmModel& m) {
      streamId = m.streamId();
      m.setStreamTap({});
    });
    // The last word is the end marker: each replay ends with its own.
    if (!blocks.empty()) {
      blocks.back().pop_back();
      if (blocks.back().empty()) blocks.pop_back();
    }
  }

  std::string serial;
  std::uint32_t ttmAddress = 0;
  tdcsim::Installation sim;
  TDCBackend backend;
  TTMModule* ttm = nullptr;
  std::vector<std::vector<std::uint32_t>> blocks;
  std::uint64_t tags = 0;
  std::uint8_t streamId = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ReplayIntoWriter(benchmark::State& state) {
  Setup& s = setup();
  const std::string path = benchPath();
  std::uint64_t tags = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<TTMModule::file_writer> writer;
    writer.emplace(path, TTMModule::file_writer::BINARY, false, s.ttm, 1, 0,
                   std::chrono::seconds(0), std::function<void()>{});
    s.ttm->enable([&](std::vector<TTMModule::measurement> v) { writer->write(std::move(v)); },
                  TTMModule::HW_LSB, {}, TDCChannel::RISING);
    state.ResumeTiming();
    s.sim.instrument().withFirmware([&](tdcsim::Firmware& fw) {
      for (const auto& b : s.blocks) fw.stream(s.streamId, b);
    });
    s.ttm->disable();  // the firmware's end marker follows the blocks
    s.ttm->queue_waitEmpty(0ms);
    state.PauseTiming();
    tags += s.ttm->captured_events();
    bytes += writer->get_total_size();
    writer.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  state.counters["tags/s"] =
      benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  state.counters["tags/acq"] = static_cast<double>(s.tags);
}
BENCHMARK(BM_ReplayIntoWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeAndWriteOnly(benchmark::State& state) {
  Setup& s = setup();
  const std::string path = benchPath();
  std::uint64_t tags = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<TTMModule::file_writer> writer;
    writer.emplace(path, TTMModule::file_writer::BINARY, false, s.ttm, 1, 0,
                   std::chrono::seconds(0), std::function<void()>{});
    TTMDecoder decoder(4, true);  // the layout of the instrument's time-tag module
    state.ResumeTiming();
    for (const auto& b : s.blocks) {
      std::vector<TTMModule::measurement> out;
      decoder.decode(b, out, {});
      tags += out.size();
      writer->write(std::move(out));
    }
    state.PauseTiming();
    writer.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  state.counters["tags/s"] =
      benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndWriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
