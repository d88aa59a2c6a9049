// The virtual instrument's time-tag firmware on a wall clock that the test moves: a stall of the
// firmware thread shorter than a quarter of a second is caught up at full rate without a loss,
// a longer one overflows the FIFO and counts what it lost.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "description.h"
#include "model.h"
#include "models/ttmmodel.h"
#include "signalmodel.h"

namespace {

using tdcsim::SimTime;
constexpr SimTime kMs = 1'000'000'000;

// A firmware whose clock follows the wall clock at scale 1 (so it can't slow time), standing
// still between the test's steps; it counts the data words the time-tag model streams.
class WallClockFirmware final : public tdcsim::Firmware {
 public:
  explicit WallClockFirmware(tdcsim::Description d) : desc_(std::move(d)), signals_(desc_.signals) {
    for (const tdcsim::ModuleRef& ref : tdcsim::flatten(desc_)) {
      // The models with the description's power-on values, as the instrument makes them.
      tdcsim::ModuleModel* model = nullptr;
      if (ref.module->type == "ttm") {
        ttm_ = std::make_unique<tdcsim::TtmModel>(*ref.module);
        model = ttm_.get();
      } else if (ref.module->type == "channel") {
        auto channel = std::make_unique<tdcsim::RegisterBlock>(*ref.module);
        model = channel.get();
        channels_[ref.handle] = std::move(channel);
      }
      if (!model) continue;
      for (const auto& [offset, value] : ref.module->registers)
        model->setPowerOnValue(offset, value);
      if (ref.module->type == "channel") model->write(0x100, 1);  // tags rising edges
    }
    ttm_->bind(*this);
    ttm_->start();
  }

  tdcsim::TtmModel& ttm() { return *ttm_; }
  // Moves the clock and runs what is due, as the firmware thread would once it gets a core.
  void advanceTo(SimTime t) {
    now_ = t;
    for (bool ran = true; ran;) {
      ran = false;
      for (auto& [id, timer] : timers_) {
        if (timer.at > now_) continue;
        auto fn = timer.fn;
        if (timer.period > 0) {
          timer.at = std::max(timer.at + timer.period, now_);
        } else {
          timers_.erase(id);
        }
        fn();
        ran = true;
        break;
      }
    }
  }
  std::uint64_t words() const { return words_; }

  SimTime now() const override { return now_; }
  bool followsWallClock() const override { return true; }
  bool canSlowTime() const override { return false; }
  void holdClock(bool) override {}
  TimerId schedule(SimTime at, std::function<void()> fn) override {
    timers_[++lastId_] = Timer{at, 0, std::move(fn)};
    return lastId_;
  }
  TimerId every(SimTime first, SimTime period, std::function<void()> fn) override {
    timers_[++lastId_] = Timer{first, period, std::move(fn)};
    return lastId_;
  }
  void cancel(TimerId id) override { timers_.erase(id); }
  void push(std::uint32_t, std::vector<std::uint32_t>) override {}
  void stream(std::uint8_t, std::vector<std::uint32_t> words) override { words_ += words.size(); }
  tdcsim::SignalModel& signals() override { return signals_; }
  const tdcsim::Description& description() const override { return desc_; }
  tdcsim::ModuleModel* module(std::uint32_t handle) override {
    const auto it = channels_.find(handle);
    return it == channels_.end() ? nullptr : it->second.get();
  }
  tdcsim::ModuleModel* module(std::string_view) override { return nullptr; }

 private:
  struct Timer {
    SimTime at;
    SimTime period;
    std::function<void()> fn;
  };
  tdcsim::Description desc_;
  tdcsim::SignalModel signals_;
  std::unique_ptr<tdcsim::TtmModel> ttm_;
  std::map<std::uint32_t, std::unique_ptr<tdcsim::RegisterBlock>> channels_;
  std::map<TimerId, Timer> timers_;
  TimerId lastId_ = 0;
  SimTime now_ = 0;
  std::uint64_t words_ = 0;
};

// Eight channels at 5 M/s each, rising edges only: 40 M tags/s.
tdcsim::Description fullRate() {
  auto d = tdcsim::preset("current");
  d.time_scale = 1;
  for (auto& ch : d.signals.channels) {
    ch.rate_hz = 5e6;
    ch.noise_rate_hz = 0;
  }
  d.signals.pairs.clear();
  d.signals.sync.period_ps = 0;
  return d;
}

struct Tags {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
};

// A run of `length` at full rate whose firmware thread keeps up (1 ms steps), then gets no core
// for the last `stall` of it and catches up as fast as it can, its timer due again at once while
// the clock stands.
Tags run(SimTime length, SimTime stall) {
  WallClockFirmware fw(fullRate());
  auto& ttm = fw.ttm();
  for (std::uint32_t ch = 0; ch < 8; ++ch) {
    ttm.write(tdcsim::TtmModel::kEdgeFilter, (ch == 0 ? 0x80u : 0u) | 1u);
  }
  ttm.write(tdcsim::TtmModel::kEnable, 1);
  for (SimTime t = kMs; t <= length - stall; t += kMs) fw.advanceTo(t);
  EXPECT_EQ(ttm.lost(), 0u) << "before the stall";
  fw.advanceTo(length);
  for (int i = 0; i < 10000 && fw.words() <= ttm.tagged(); ++i) fw.advanceTo(length);
  ttm.write(tdcsim::TtmModel::kEnable, 0);
  return {ttm.tagged(), ttm.lost()};
}

TEST(SimTtmModel, AStallShorterThanAQuarterSecondIsCaughtUpAndALongerOneOverflows) {
  // 100 ms at this rate are 4 M tags, twice what the firmware once caught up on.
  const Tags steady = run(110 * kMs, 0);
  const Tags caught = run(110 * kMs, 100 * kMs);
  ASSERT_GT(steady.sent, 4'000'000u);
  EXPECT_EQ(caught.lost, 0u);
  // Both runs are Poisson counts of the same mean: 5 sigma of their difference.
  const double sigma = std::sqrt(2.0 * static_cast<double>(steady.sent));
  EXPECT_NEAR(static_cast<double>(caught.sent), static_cast<double>(steady.sent), 5 * sigma);

  // Past a quarter of a second the FIFO overflows: it keeps its last four flush intervals (4 ms)
  // and the rest of the stall counts as lost.
  const Tags overflowed = run(410 * kMs, 400 * kMs);
  const double perMs = static_cast<double>(steady.sent) / 110.0;
  EXPECT_GT(static_cast<double>(overflowed.lost), 0.9 * perMs * 396.0);
  EXPECT_LT(static_cast<double>(overflowed.sent), perMs * 20.0);
}

}  // namespace
