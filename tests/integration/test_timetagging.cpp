// Time tagging end to end on the virtual instrument: tags of configured signals arrive with the
// right channels, edges and rates, reconstructed SYNC events fall on the SYNC period, the end
// marker closes an acquisition, and what the link can't carry is counted as lost.
//
// The instrument runs on a manual clock: advance() moves simulated time and returns when the
// firmware has sent everything due, so nothing here sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "../support/logcapture.h"
#include "instrument.h"
#include "models/ttmmodel.h"
#include "modules/ttmmodule.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;

namespace {

using M = TTMModule::measurement;
constexpr auto R = TDCChannel::RISING;
constexpr auto F = TDCChannel::FALLING;
constexpr tdcsim::SimTime kMs = 1'000'000'000;  // ps

// The current preset on a manual clock, without noise; channel rates as given (Hz).
tdcsim::Description description(const std::map<unsigned int, double>& rates,
                                double syncPeriodPs = 0) {
  auto d = tdcsim::preset("current");
  d.time_scale = 0;
  for (unsigned int c = 0; c < d.signals.channels.size(); ++c) {
    auto& ch = d.signals.channels[c];
    ch.noise_rate_hz = 0;
    ch.rate_hz = rates.count(c) ? rates.at(c) : 0;
  }
  d.signals.sync.period_ps = syncPeriodPs;
  d.signals.pairs.clear();
  return d;
}

std::uint32_t addressOf(const tdcsim::Description& d, const std::string& name) {
  for (const auto& ref : tdcsim::flatten(d)) {
    if (ref.module->name == name) return ref.module->address;
  }
  ADD_FAILURE() << "no module " << name;
  return 0;
}

class Collector {
 public:
  TTMModule::callback_type callback() {
    return [this](std::vector<M> v) {
      std::lock_guard lock(mutex_);
      all_.insert(all_.end(), v.begin(), v.end());
    };
  }
  std::vector<M> all() {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  std::mutex mutex_;
  std::vector<M> all_;
};

// Stops the time tagger and its callbacks when a test body is left early (a failed ASSERT): the
// callbacks capture the body's locals, so it is declared after them and goes first.
// `unblock` frees a callback the test holds back.
class StopOnExit {
 public:
  explicit StopOnExit(TTMModule& ttm, std::function<void()> unblock = {})
      : ttm_(ttm), unblock_(std::move(unblock)) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() {
    try {
      if (unblock_) unblock_();
      ttm_.disable();
      ttm_.queue_discard();
    } catch (const std::exception&) {
      // The test has failed already, or the instrument is gone: nothing more is delivered then.
    }
  }

 private:
  TTMModule& ttm_;
  std::function<void()> unblock_;
};

class TimeTagging : public ::testing::Test {
 protected:
  void start(tdcsim::Description d) {
    desc = d;
    sim = tdcsim::install(std::move(d));
    ASSERT_FALSE(backend.open(desc.serial_number, 1000ms).first);
  }
  TTMModule& load() {
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* t = dynamic_cast<TTMModule*>(m.get())) return *t;
    }
    throw std::runtime_error("no TTM loaded");
  }
  tdcsim::Instrument& instrument() { return sim.instrument(); }
  // Eight channels at 400 M pulses/s: the firmware model cannot generate what the scale asks
  // of it, on any host. It must hold its clock instead of overflowing, and lose nothing.
  void slowsTimeAndLosesNothing(double kScale);
  // Moves simulated time on in steps of 1 ms.
  void run(tdcsim::SimTime duration) {
    for (tdcsim::SimTime t = 0; t < duration; t += kMs) instrument().advance(kMs);
  }

  tdcsim::Description desc;
  tdcsim::Installation sim;
  TDCBackend backend;
};

TEST_F(TimeTagging, TagsArriveWithTheirChannelsEdgesAndRates) {
  start(description({{1, 1e6}, {2, 5e5}, {3, 2e6}}));
  auto& ttm = load();
  Collector got;
  const StopOnExit stop{ttm};
  ttm.enable(got.callback(), TTMModule::HW_LSB, {{1, TDCChannel::BOTH}, {2, R}}, TDCChannel::NONE);
  run(10 * kMs);
  ttm.disable();
  ASSERT_TRUE(ttm.queue_waitEmpty(0ms));

  const auto tags = got.all();
  std::map<std::pair<int, int>, std::int64_t> counts;  // (channel, edge) -> tags
  for (const auto& m : tags) ++counts[{m.channel, m.edge}];
  EXPECT_EQ(counts.size(), 3u) << "channel 3 and the falling edges of 2 are not tagged";
  const auto count = [&](int channel, TDCChannel::edgeTrigger_type edge) {
    return counts[{channel, edge}];
  };
  // Poisson counts over 10 ms: 10000 +- 100 and 5000 +- 71; five sigma.
  EXPECT_NEAR(static_cast<double>(count(1, R)), 10000, 500);
  EXPECT_NEAR(static_cast<double>(count(2, R)), 5000, 360);
  // Every pulse of channel 1 has both edges (one may be cut by the end of the run).
  EXPECT_LE(count(1, R) - count(1, F), 1);
  EXPECT_GE(count(1, R) - count(1, F), 0);
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end(),
                             [](const M& a, const M& b) { return a.timestamp < b.timestamp; }));
  EXPECT_EQ(ttm.captured_events(), tags.size());
  EXPECT_EQ(ttm.lost_events(), 0u);
  EXPECT_EQ(ttm.queue_size(), 0u);

  // A falling edge of channel 1 follows its rising edge by the pulse width (5 ns).
  const double lsbPs = 4000.0 / 1024;
  std::uint64_t lastRise = 0;
  for (const auto& m : tags) {
    if (m.channel != 1) continue;
    if (m.edge == R) {
      lastRise = m.timestamp;
    } else if (lastRise != 0) {
      EXPECT_NEAR(static_cast<double>(m.timestamp - lastRise) * lsbPs, 5000, 2 * lsbPs);
    }
  }
}

TEST_F(TimeTagging, ReconstructedSyncsFallExactlyOnThePeriod) {
  // 10 MHz SYNC: 100 ns = 25600 LSB of 3.90625 ps.
  constexpr std::uint64_t kPeriodLsb = 25600;
  start(description({{1, 2e5}}, 100000));
  auto& ttm = load();
  // Channel 0 keeps triggering (its period counter runs) whatever the time tagging asks for.
  TDCChannel* sync = nullptr;
  for (const auto& m : backend.getModules()) {
    if (auto* c = dynamic_cast<TDCChannel*>(m.get()); c && c->getIndex() == 0) sync = c;
  }
  ASSERT_NE(sync, nullptr);
  auto hold = sync->requestEdge(R);

  Collector got;
  const StopOnExit stop{ttm};
  ttm.enable(got.callback(), TTMModule::HW_LSB, {{0, R}, {1, R}}, TDCChannel::NONE);
  run(1 * kMs);
  // SYNC edges no longer tagged: from now on every SYNC event is reconstructed.
  ASSERT_FALSE(ttm.set_channels_edges({{1, R}}, TDCChannel::NONE));
  run(2 * kMs);
  ttm.disable();
  ASSERT_TRUE(ttm.queue_waitEmpty(0ms));

  const auto tags = got.all();
  std::vector<std::uint64_t> syncs;
  std::uint64_t lastData = 0;
  for (const auto& m : tags) {
    if (m.channel == 0) {
      EXPECT_EQ(m.edge, R);
      syncs.push_back(m.timestamp);
    } else {
      lastData = m.timestamp;
    }
  }
  ASSERT_GT(syncs.size(), 20000u);  // 3 ms of 10 MHz, up to the last data event
  for (std::size_t i = 0; i < syncs.size(); ++i) {
    ASSERT_EQ(syncs[i] % kPeriodLsb, 0u) << "SYNC " << i;
    if (i > 0) {
      ASSERT_EQ(syncs[i] - syncs[i - 1], kPeriodLsb) << "SYNC " << i;
    }
  }
  // No gap at the end: the last SYNC is the last period boundary before the last data event.
  EXPECT_EQ(syncs.back(), lastData - lastData % kPeriodLsb);
}

TEST_F(TimeTagging, WaitEmptyReturnsOnceTheEndMarkerIsDecoded) {
  start(description({{1, 1e6}}));
  auto& ttm = load();
  std::uint64_t before = 0;
  for (int run = 0; run < 3; ++run) {
    Collector got;
    const StopOnExit stop{ttm};
    ttm.enable(got.callback(), TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
    this->run(2 * kMs);
    ttm.disable();
    ASSERT_TRUE(ttm.queue_waitEmpty(0ms)) << "run " << run;
    // Everything the firmware tagged has been delivered.
    const auto tagged = instrument().withModel<tdcsim::TtmModel>(
        "ttm", [](tdcsim::TtmModel& m) { return m.tagged(); });
    EXPECT_EQ(got.all().size(), tagged - before) << "run " << run;
    before = tagged;
    EXPECT_EQ(ttm.captured_events(), got.all().size());
  }
}

TEST_F(TimeTagging, WhatTheLinkCantCarryIsCountedAsLost) {
  start(description({{1, 4e6}}));
  // 1 M words/s for 4 M tags/s.
  instrument().poke(addressOf(desc, "ttm") + tdcsim::TtmModel::kLinkCapacity, 1'000'000);
  auto& ttm = load();
  Collector got;
  const StopOnExit stop{ttm};
  ttm.enable(got.callback(), TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  run(5 * kMs);
  // A fault drops the next packets as well.
  instrument().poke(addressOf(desc, "ttm") + tdcsim::TtmModel::kDropPackets, 3);
  run(5 * kMs);
  ttm.disable();
  ASSERT_TRUE(ttm.queue_waitEmpty(0ms));
  const std::uint64_t delivered = got.all().size();
  const std::uint64_t lost = ttm.lost_events();
  EXPECT_GT(lost, delivered);
  EXPECT_LE(delivered, 10'000u);  // 1 M words/s for 10 ms, packet words included
  // Every edge of channel 1 was either delivered or counted: 40000 less 2 % of pulses that
  // arrive while the comparator is still high, +- 5 sigma.
  EXPECT_NEAR(static_cast<double>(delivered + lost), 39200, 1000);
}

// Resident memory of this process in kB (0 where /proc is not available).
std::uint64_t residentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

TEST_F(TimeTagging, AnInstrumentThatCantKeepUpOverflowsWithFlatMemory) {
  // Eight channels at 400 M pulses/s each on the wall clock: far beyond what the model can
  // generate. It must behave like an overloaded instrument, not lag and grow.
  auto d = description({});
  d.time_scale = 1;
  d.real_time = true;  // keeps to the wall clock, as the hardware does
  for (unsigned int c = 1; c <= 8 && c < d.signals.channels.size(); ++c) {
    d.signals.channels[c].rate_hz = 4e8;
    d.signals.channels[c].width_ps = 100;
  }
  start(d);
  auto& ttm = load();
  std::atomic<std::uint64_t> delivered{0};
  std::map<std::uint8_t, TDCChannel::edgeTrigger_type> channels;
  for (unsigned int c = 1; c <= 8 && c < d.signals.channels.size(); ++c)
    channels[static_cast<std::uint8_t>(c)] = R;
  const std::uint64_t before = residentKb();
  const StopOnExit stop{ttm};
  ttm.enable([&](std::vector<M> v) { delivered += v.size(); }, TTMModule::HW_LSB, channels,
             TDCChannel::NONE);
  // The acquisition's duration on the wall clock; nothing to wait on instead.
  std::this_thread::sleep_for(300ms);
  ttm.disable();  // the host's transfers get through although the firmware is behind
  ASSERT_TRUE(ttm.queue_waitEmpty(5000ms));
  const std::uint64_t after = residentKb();

  EXPECT_GT(ttm.lost_events(), delivered.load()) << "most of the tags overflowed";
  EXPECT_GT(delivered.load(), 0u);
  // Events are 16 bytes: lagging behind by the run would need gigabytes.
  if (before != 0) {
    EXPECT_LT(after - std::min(after, before), 256u * 1024) << "kB";
  }
}

TEST_F(TimeTagging, BelowRealTimeAnInstrumentThatCantKeepUpSlowsTimeAndLosesNothing) {
  slowsTimeAndLosesNothing(0.5);
}

TEST_F(TimeTagging, AtRealTimeAnInstrumentThatCantKeepUpSlowsItsClockLosesNothingAndSaysSo) {
  slowsTimeAndLosesNothing(1.0);
  EXPECT_TRUE(instrument().slowed());
  EXPECT_LT(instrument().pace(), 0.5);
  const std::string report = instrument().paceReport();
  // Below half real time: "0.43×", or "0×" when a starved host let the clock stand throughout.
  EXPECT_NE(report.find("the virtual instrument ran at 0"), std::string::npos) << report;
  EXPECT_NE(report.find("\u00d7 real time"), std::string::npos) << report;
}

void TimeTagging::slowsTimeAndLosesNothing(double scale) {
  // Some 3 G tags per simulated second, far beyond the model. Instead of overflowing it holds
  // simulated time while it catches up: an acquisition of 400 us takes longer than 400 us / scale
  // of wall time, and every tag of it arrives.
  constexpr double kLsbPs = 4000.0 / 1024;
  constexpr double kRunPs = 400e6;
  auto d = description({});
  d.time_scale = scale;
  for (unsigned int c = 1; c <= 8 && c < d.signals.channels.size(); ++c) {
    d.signals.channels[c].rate_hz = 4e8;
    d.signals.channels[c].width_ps = 100;
  }
  start(d);
  auto& ttm = load();
  const std::uint32_t at = addressOf(desc, "ttm");
  instrument().poke(at + tdcsim::TtmModel::kLinkCapacity, 0xFFFFFFFF);  // the link keeps up
  instrument().poke(at + tdcsim::TtmModel::kFlushMicros, 20);

  std::atomic<std::uint64_t> delivered{0};
  std::uint64_t first = 0, previous = 0, widestGap = 0;  // LSB; on the callback's thread
  std::promise<void> reached;
  auto done = reached.get_future();
  std::map<std::uint8_t, TDCChannel::edgeTrigger_type> channels;
  for (unsigned int c = 1; c <= 8 && c < d.signals.channels.size(); ++c)
    channels[static_cast<std::uint8_t>(c)] = R;
  const std::uint64_t before = residentKb();
  const double simulatedAtStart = static_cast<double>(instrument().now());
  const auto started = std::chrono::steady_clock::now();
  // Both clocks are read where the run's last tag arrives: the test's thread may wake much later
  // on a loaded machine, while simulated time goes on.
  double wallPs = 0, simulatedPs = 0;
  const StopOnExit stop{ttm};
  ttm.enable(
      [&, last = false](std::vector<M> v) mutable {
        for (const M& m : v) {
          if (delivered == 0 && first == 0) first = m.timestamp;
          if (previous != 0) widestGap = std::max(widestGap, m.timestamp - previous);
          previous = m.timestamp;
        }
        delivered += v.size();
        if (!last && static_cast<double>(previous - first) * kLsbPs >= kRunPs) {
          last = true;
          simulatedPs = static_cast<double>(instrument().now()) - simulatedAtStart;
          wallPs =
              std::chrono::duration<double, std::pico>(std::chrono::steady_clock::now() - started)
                  .count();
          reached.set_value();
        }
      },
      TTMModule::HW_LSB, channels, TDCChannel::NONE);
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  ttm.disable();
  ASSERT_TRUE(ttm.queue_waitEmpty(10000ms));
  const std::uint64_t after = residentKb();

  EXPECT_EQ(ttm.lost_events(), 0u);
  const auto tagged = instrument().withModel<tdcsim::TtmModel>(
      "ttm", [](tdcsim::TtmModel& m) { return m.tagged(); });
  EXPECT_EQ(delivered.load(), tagged);
  EXPECT_EQ(ttm.captured_events(), tagged);
  // 3 G tags/s: gaps of 0.3 ns on average, a few ns at the most. Time skipped by an overflow
  // would leave a gap of at least a flush interval (20 us).
  EXPECT_LT(static_cast<double>(widestGap) * kLsbPs, 100e3);
  EXPECT_GT(static_cast<double>(delivered.load()), 0.9 * 3e9 * kRunPs * 1e-12);
  // Simulated time ran at a fraction of the scale: the model generates a few tens of millions
  // of tags per second of wall time, a fiftieth of what the scale asks.
  EXPECT_LT(simulatedPs, 0.5 * scale * wallPs);
  if (before != 0) {
    EXPECT_LT(after - std::min(after, before), 256u * 1024) << "kB";
  }
}

TEST_F(TimeTagging, ASlowConsumerKeepsTheQueueWithinItsLimitAndEveryTagIsCounted) {
  start(description({{1, 8e6}}));
  auto& ttm = load();
  constexpr std::uint64_t kLimit = 256 * 1024;  // four of the firmware's blocks
  ttm.set_queue_limit(kLimit);
  // The consumer is stuck in its first batch while the firmware goes on for 20 ms (some
  // 160000 tags, 640 kB).
  std::promise<void> release;
  auto released = release.get_future().share();
  Collector got;
  bool releasedOnce = false;
  const StopOnExit stop{ttm, [&] {
                          if (!std::exchange(releasedOnce, true)) release.set_value();
                        }};
  ttm.enable(
      [&, first = true](std::vector<M> v) mutable {
        if (first) {
          first = false;
          released.wait();
        }
        got.callback()(std::move(v));
      },
      TTMModule::HW_LSB, {{1, R}}, TDCChannel::NONE);
  std::uint64_t most = 0;
  for (int ms = 0; ms < 20; ++ms) {
    instrument().advance(kMs);
    most = std::max(most, ttm.queue_size());
  }
  ASSERT_TRUE(hwlink_ext::waitIdle(*backend.getHwlinkHandler(), 10000ms));
  most = std::max(most, ttm.queue_size());
  releasedOnce = true;
  release.set_value();
  ttm.disable();
  ASSERT_TRUE(ttm.queue_waitEmpty(0ms));

  EXPECT_LE(most, kLimit);
  const auto tagged = instrument().withModel<tdcsim::TtmModel>(
      "ttm", [](tdcsim::TtmModel& m) { return m.tagged(); });
  const std::uint64_t delivered = got.all().size();
  const std::uint64_t lost = ttm.lost_events();
  // The queue holds 64 Ki words of the some 160000 tags, so some were dropped. How many depends
  // on how far the reader got before the consumer stalled (and, through the remote path, on the
  // blocks the transport holds in flight), so only that there were losses is certain.
  EXPECT_GT(lost, 0U);
  // Whole packets were delivered or counted: nothing is invented, nothing disappears.
  EXPECT_EQ(delivered + lost, tagged);
  EXPECT_EQ(ttm.captured_events(), delivered);
  const auto tags = got.all();
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end(),
                             [](const M& a, const M& b) { return a.timestamp < b.timestamp; }));
}

}  // namespace
