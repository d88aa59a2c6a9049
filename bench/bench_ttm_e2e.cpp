// Time tagging end to end, the path a recording takes in the product: the stream blocks of
// seven channels at 20 MHz each (140 M edges/s) and a 1 MHz SYNC on channel 0, recorded once
// from the virtual instrument's time-tag firmware, are sent again by the instrument and travel
// the link's delivery thread, the module's stream handler and queue, the decoding worker with
// SYNC reconstruction on, and the binary file writer into a real directory (TDC_BENCH_DIR,
// default the system's temporary directory; the label says whether it is a disk or memory).
// Channel 0 is tagged for the first millisecond only, so that from then on every SYNC event is
// reconstructed. The signal generation itself is not timed (bench_sim_signal measures it).
//
// Each iteration is one acquisition, timed from the first block to the closed file. Checked
// every time: the tags delivered equal those of a reference decoding of the same blocks (the
// tags sent plus the reconstructed SYNC events), and the file holds 80 + 9 x tags bytes.
// Reported: tags/s through the whole path, and "vs_disk_write", the time of the whole path /
// the time of writing the same bytes with plain write(2) into the same directory, measured in
// the same iteration.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "benchutil.h"
#include "instrument.h"
#include "models/ttmmodel.h"
#include "modules/tdcchannel.h"
#include "modules/ttmdecoder.h"
#include "modules/ttmmodule.h"
#include "provider.h"
#include "tdcbackend.h"

namespace {

using namespace std::chrono_literals;
constexpr tdcsim::SimTime kMs = 1'000'000'000;
constexpr int kRecordMs = 20;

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
    d.signals.sync.period_ps = 1e6;
    serial = d.serial_number;
    for (const auto& ref : tdcsim::flatten(d)) {
      if (ref.module->name == "ttm") ttmAddress = ref.module->address;
    }
    sim = tdcsim::install(std::move(d));
    if (backend.open(serial, 1000ms).first) throw std::runtime_error("can't open the instrument");
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* t = dynamic_cast<TTMModule*>(m.get())) ttm = t;
      if (auto* c = dynamic_cast<TDCChannel*>(m.get()); c && c->getIndex() == 0) sync = c;
    }
    if (!ttm || !sync) throw std::runtime_error("no TTM or no channel 0");
    // Channel 0 keeps triggering (its period counter runs) whatever the time tagging asks for.
    syncHold = sync->requestEdge(TDCChannel::RISING);
    // The link takes everything.
    sim.instrument().poke(ttmAddress + tdcsim::TtmModel::kLinkCapacity, 0xFFFFFFFF);

    // Record the blocks of one acquisition.
    std::uint64_t before = 0;
    sim.instrument().withModel<tdcsim::TtmModel>("ttm", [&](tdcsim::TtmModel& m) {
      before = m.tagged();
      m.setStreamTap([this](const std::vector<std::uint32_t>& b) { blocks.push_back(b); });
    });
    ttm->enable([](std::vector<TTMModule::measurement>) {}, TTMModule::HW_LSB, {},
                TDCChannel::RISING);
    sim.instrument().advance(kMs);
    ttm->set_channels_edges({{0, TDCChannel::NONE}}, TDCChannel::RISING);
    for (int i = 1; i < kRecordMs; ++i) sim.instrument().advance(kMs);
    ttm->disable();
    ttm->queue_waitEmpty(0ms);
    sim.instrument().withModel<tdcsim::TtmModel>("ttm", [&](tdcsim::TtmModel& m) {
      sent = m.tagged() - before;
      streamId = m.streamId();
      m.setStreamTap({});
    });
    // The last word is the end marker: each replay ends with its own.
    if (!blocks.empty()) {
      blocks.back().pop_back();
      if (blocks.back().empty()) blocks.pop_back();
    }
    reference();
  }

  // The same blocks through a decoder of the same layout with the same SYNC period.
  void reference() {
    period = sync->getPeriod();
    TTMDecoder decoder(4, true);  // the layout of the instrument's time-tag module
    decoder.setSyncPeriod(period);
    for (const auto& b : blocks) {
      std::vector<TTMModule::measurement> out;
      decoder.decode(b, out, {true, false});
      expected += out.size();
    }
  }

  std::string serial;
  std::uint32_t ttmAddress = 0;
  tdcsim::Installation sim;
  TDCBackend backend;
  TTMModule* ttm = nullptr;
  TDCChannel* sync = nullptr;
  std::unique_ptr<TDCChannel::EdgeRequest> syncHold;
  std::vector<std::vector<std::uint32_t>> blocks;
  std::uint64_t sent = 0;      // tags the firmware sent
  std::uint64_t expected = 0;  // tags a decoding with SYNC reconstruction gives
  std::uint64_t period = 0;
  std::uint8_t streamId = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

// Writes `bytes` bytes into a new file with write(2) in blocks of 1 MiB; false on an error.
bool diskWrite(const std::string& path, std::size_t bytes) {
  static const std::vector<char> block(std::size_t{1} << 20, '\x5A');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t left = bytes; ok && left != 0;) {
    const std::size_t n = std::min(left, block.size());
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    left -= n;
  }
  return ::close(fd) == 0 && ok;
}

void BM_RecordToFiles(benchmark::State& state) {
  Setup& s = setup();
  const auto dir = tdc_bench::benchDir();
  state.SetLabel(tdc_bench::fileSystemLabel(dir));
  const std::string pid = std::to_string(::getpid());
  const std::string path = (dir / ("bench_ttm_e2e." + pid + ".ttm")).string();
  const std::string plainPath = (dir / ("bench_ttm_e2e_plain." + pid)).string();
  if (s.expected <= s.sent) {
    tdc_bench::fail(state, "the reference decoding reconstructed no SYNC event");
    return;
  }
  tdc_bench::Stopwatch pathTime, diskTime;
  std::uint64_t tags = 0;
  for (auto _ : state) {
    std::optional<TTMModule::file_writer> writer;
    writer.emplace(path, TTMModule::file_writer::BINARY, false, s.ttm, 1, 0,
                   std::chrono::seconds(0), std::function<void()>{});
    s.ttm->syncReconstruct = true;
    s.ttm->enable_view([&](std::span<const TTMModule::measurement> v) { writer->write(v); },
                       TTMModule::HW_LSB, {}, TDCChannel::RISING);
    pathTime.start();
    s.sim.instrument().withFirmware([&](tdcsim::Firmware& fw) {
      for (const auto& b : s.blocks) fw.stream(s.streamId, b);
    });
    s.ttm->disable();  // the firmware's end marker follows the blocks
    s.ttm->queue_waitEmpty(0ms);
    const std::uint64_t captured = s.ttm->captured_events();
    const std::uint64_t bytes = writer->get_total_size();
    const bool failed = writer->has_failed();
    writer.reset();  // the final header; the file is complete
    pathTime.stop();

    diskTime.start();
    const bool diskOk = diskWrite(plainPath, bytes + TTMModule::file_writer::HEADER_BYTES);
    diskTime.stop();

    std::error_code ec;
    const auto fileSize = std::filesystem::file_size(path, ec);
    std::filesystem::remove(path);
    std::filesystem::remove(plainPath);
    tags += captured;
    if (captured != s.expected) {
      tdc_bench::fail(state, "tags delivered " + std::to_string(captured) + " != expected " +
                                 std::to_string(s.expected));
      return;
    }
    if (failed || bytes != 9 * captured || fileSize != 80 + 9 * captured) {
      tdc_bench::fail(state, "file size != 80 + 9 x tags");
      return;
    }
    if (!diskOk) {
      tdc_bench::fail(state, "plain write(2) failed");
      return;
    }
  }
  state.counters["tags/s"] = static_cast<double>(tags) / pathTime.seconds();
  state.counters["vs_disk_write"] = tdc_bench::ratio(pathTime, diskTime);
  state.counters["tags/acq"] = static_cast<double>(s.expected);
  state.counters["syncs_reconstructed/acq"] = static_cast<double>(s.expected - s.sent);
}
BENCHMARK(BM_RecordToFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TDC_BENCHMARK_MAIN();
