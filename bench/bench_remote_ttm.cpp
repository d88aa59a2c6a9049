// Time tags through the network path against the local path, in the same run. One virtual
// instrument per path (seven channels at 20 MHz, time-tag blocks recorded once and sent again
// by the firmware), each opened by its own backend: the local one registered as is, the remote
// one behind a server on loopback and a remote provider. Each iteration replays the blocks on
// both paths into a callback that counts the tags; "remote/local" is the ratio of the two tag
// rates (at least 0.5 is the requirement).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "instrument.h"
#include "models/ttmmodel.h"
#include "modules/ttmmodule.h"
#include "provider.h"
#include "remote/remote.h"
#include "tdcbackend.h"

namespace {

hwlink_remote::ServerOptions loopbackServer() {
  hwlink_remote::ServerOptions o;
  o.bind = "tcp://127.0.0.1:*";
  return o;
}

hwlink_remote::ClientOptions clientOf(const hwlink_remote::Server& server) {
  hwlink_remote::ClientOptions o;
  o.endpoint = server.endpoint();
  return o;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr tdcsim::SimTime kMs = 1'000'000'000;
constexpr int kRecordMs = 20;

tdcsim::Description description(const std::string& serial) {
  auto d = tdcsim::preset("current");
  d.serial_number = serial;
  d.time_scale = 0;
  for (unsigned int c = 0; c < d.signals.channels.size(); ++c) {
    auto& ch = d.signals.channels[c];
    ch.noise_rate_hz = 0;
    ch.rate_hz = c == 0 ? 0 : 20e6;
    ch.width_ps = 1000;
  }
  d.signals.pairs.clear();
  return d;
}

struct Path {
  Path(const std::string& serial, bool remote) : sim(tdcsim::install(description(serial))) {
    auto device = sim.device();
    if (remote) {
      hwlink_driver::unregisterProvider(&sim.provider());
      server = std::make_unique<hwlink_remote::Server>(
          loopbackServer(), std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>>{
                                std::shared_ptr<hwlink_driver::DeviceProvider>(
                                    std::shared_ptr<void>(), &sim.provider())});
      client = hwlink_driver::ProviderRegistration(
          std::make_shared<hwlink_remote::RemoteProvider>(clientOf(*server)));
      device["remote"] = server->endpoint();
    }
    if (backend.open(device, {}, 1000ms)) throw std::runtime_error("can't open " + serial);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* t = dynamic_cast<TTMModule*>(m.get())) ttm = t;
    }
    if (!ttm) throw std::runtime_error("no TTM");
    std::uint32_t ttmAddress = 0;
    for (const auto& ref : tdcsim::flatten(sim.instrument().description())) {
      if (ref.module->name == "ttm") ttmAddress = ref.module->address;
    }
    sim.instrument().poke(ttmAddress + tdcsim::TtmModel::kLinkCapacity, 0xFFFFFFFF);
    sim.instrument().withModel<tdcsim::TtmModel>("ttm", [&](tdcsim::TtmModel& m) {
      m.setStreamTap([this](const std::vector<std::uint32_t>& b) { blocks.push_back(b); });
    });
    ttm->enable([](std::vector<TTMModule::measurement>) {}, TTMModule::HW_LSB, {},
                TDCChannel::RISING);
    for (int i = 0; i < kRecordMs; ++i) sim.instrument().advance(kMs);
    ttm->disable();
    ttm->queue_waitEmpty(0ms);
    sim.instrument().withModel<tdcsim::TtmModel>("ttm", [&](tdcsim::TtmModel& m) {
      streamId = m.streamId();
      m.setStreamTap({});
    });
    if (!blocks.empty()) {
      blocks.back().pop_back();  // the end marker: each replay ends with its own
      if (blocks.back().empty()) blocks.pop_back();
    }
  }

  // One replay; returns the tags delivered and the seconds it took.
  std::pair<std::uint64_t, double> replay() {
    std::atomic<std::uint64_t> tags{0};
    ttm->enable([&](std::vector<TTMModule::measurement> v) { tags += v.size(); }, TTMModule::HW_LSB,
                {}, TDCChannel::RISING);
    const auto start = Clock::now();
    sim.instrument().withFirmware([&](tdcsim::Firmware& fw) {
      for (const auto& b : blocks) fw.stream(streamId, b);
    });
    ttm->disable();
    ttm->queue_waitEmpty(0ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {tags.load(), seconds};
  }

  tdcsim::Installation sim;
  std::unique_ptr<hwlink_remote::Server> server;
  hwlink_driver::ProviderRegistration client;
  TDCBackend backend;
  TTMModule* ttm = nullptr;
  std::vector<std::vector<std::uint32_t>> blocks;
  std::uint8_t streamId = 0;
};

void BM_RemoteVsLocal(benchmark::State& state) {
  static Path local("BENCH-LOCAL", false);
  static Path remote("BENCH-REMOTE", true);
  double localTags = 0, localSeconds = 0, remoteTags = 0, remoteSeconds = 0;
  for (auto _ : state) {
    const auto [lt, ls] = local.replay();
    const auto [rt, rs] = remote.replay();
    localTags += static_cast<double>(lt);
    localSeconds += ls;
    remoteTags += static_cast<double>(rt);
    remoteSeconds += rs;
  }
  const double localRate = localSeconds > 0 ? localTags / localSeconds : 0;
  const double remoteRate = remoteSeconds > 0 ? remoteTags / remoteSeconds : 0;
  state.counters["local tags/s"] = localRate;
  state.counters["remote tags/s"] = remoteRate;
  state.counters["remote/local"] = localRate > 0 ? remoteRate / localRate : 0;
}
BENCHMARK(BM_RemoteVsLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
