// Measurements on a WorkerStream's thread, or on a FanOut's branches, give what they give on the
// source's thread.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "measurements.h"
#include "modules/tdcchannel.h"
#include "multitau.h"
#include "tagstream.h"
#include "worker.h"

using namespace tdcmeasure;

namespace {

constexpr double kPs = 1e-12;

TEST(WorkerStream, MeasurementsOnWorkersMatchThoseOnTheSource) {
  std::mt19937_64 rng(9);
  std::vector<Tag> tags;
  std::uint64_t t = 0;
  for (int i = 0; i < 200000; ++i) {
    t += rng() % 2000;
    tags.emplace_back(static_cast<Channel>(1 + rng() % 2), TDCChannel::RISING, t);
  }
  TagStream source(kPs);
  // A small queue: the source waits for the workers now and then.
  WorkerStream w1(source, 5000), w2(source, 5000);
  Correlation direct(source, 1, 2, 5000 * kPs, 10 * kPs);
  Correlation onWorker(w1.stream(), 1, 2, 5000 * kPs, 10 * kPs);
  MultiTau mtDirect(source, 1, 1, 1e-6);
  MultiTau mtWorker(w2.stream(), 1, 1, 1e-6);
  for (Measurement* m :
       std::initializer_list<Measurement*>{&w1, &w2, &direct, &onWorker, &mtDirect, &mtWorker}) {
    m->start();
  }
  for (std::size_t i = 0; i < tags.size(); i += 1000) {
    source.push(std::span(tags).subspan(i, std::min<std::size_t>(1000, tags.size() - i)));
    (void)onWorker.getData();  // reading while the worker fills
  }
  source.flush();
  w1.drain();
  w2.drain();
  const auto a = direct.getData(), b = onWorker.getData();
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.countsA, b.countsA);
  EXPECT_DOUBLE_EQ(a.duration, b.duration);
  EXPECT_EQ(mtDirect.getData().counts, mtWorker.getData().counts);
  EXPECT_EQ(w2.stream().delivered(), tags.size());
}

// ---------------------------------------------------------------------------------------------
// FanOut: every branch sees what a measurement on the source sees.

namespace fanout {

// Tags of channels 1 and 2, with a gap of `lost` tags reported after the first half.
struct TagRun {
  std::vector<Tag> tags;
  std::uint64_t lost = 0;
};

TagRun randomRun(std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  TagRun r;
  std::uint64_t t = 0;
  for (int i = 0; i < count; ++i) {
    t += rng() % 2000;
    r.tags.emplace_back(static_cast<Channel>(1 + rng() % 2), TDCChannel::RISING, t);
  }
  r.lost = 777;
  return r;
}

void feed(TagStream& s, const TagRun& r, std::size_t batch) {
  const std::span<const Tag> all(r.tags);
  for (std::size_t i = 0; i < all.size(); i += batch) {
    if (i >= all.size() / 2 && i < all.size() / 2 + batch) s.addLost(r.lost);
    s.push(all.subspan(i, std::min(batch, all.size() - i)));
  }
  s.flush();
}

struct Case {
  std::size_t branches;
  bool firstOnCaller;
  std::size_t maxQueued;  // tags per queue
  std::size_t batch;      // tags per push
};

class FanOutCases : public ::testing::TestWithParam<Case> {};

TEST_P(FanOutCases, EveryBranchMeasuresWhatTheSourceGives) {
  const Case c = GetParam();
  const TagRun run = randomRun(11, 100000);
  TagStream source(kPs);
  source.setInputs({1, 2});
  // A virtual channel of the source reaches every branch under its number.
  const Channel both = source.addCombined({1, 2});
  Correlation direct(source, 1, 2, 5000 * kPs, 10 * kPs);
  CountRate directRate(source, {1, 2, both});
  FanOut::Options o;
  o.maxQueuedTags = c.maxQueued;
  o.firstOnCaller = c.firstOnCaller;
  FanOut fan(source, c.branches, o);
  if (fan.size() == 0) {
    fan.add();
    fan.add();
  }
  EXPECT_EQ(fan.threaded(0), !c.firstOnCaller);
  std::vector<std::unique_ptr<Correlation>> corr;
  std::vector<std::unique_ptr<CountRate>> rate;
  for (std::size_t i = 0; i < fan.size(); ++i) {
    // A branch's own virtual channel comes after the source's.
    const Channel delayed = fan.branch(i).addDelayed(2, 0);
    EXPECT_EQ(delayed, both + 1);
    corr.push_back(std::make_unique<Correlation>(fan.branch(i), 1, delayed, 5000 * kPs, 10 * kPs));
    rate.push_back(std::make_unique<CountRate>(fan.branch(i), std::vector<Channel>{1, 2, both}));
    corr.back()->start();
    rate.back()->start();
  }
  direct.start();
  directRate.start();
  feed(source, run, c.batch);
  fan.drain();
  const auto a = direct.getData();
  for (std::size_t i = 0; i < fan.size(); ++i) {
    SCOPED_TRACE(i);
    const auto b = corr[i]->getData();
    EXPECT_EQ(a.counts, b.counts);
    EXPECT_DOUBLE_EQ(a.duration, b.duration);
    EXPECT_EQ(rate[i]->getData().counts, directRate.getData().counts);
    EXPECT_EQ(rate[i]->losses().tags, run.lost);
    EXPECT_DOUBLE_EQ(rate[i]->losses().seconds, directRate.losses().seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FanOutCases,
    ::testing::Values(Case{0, true, 1 << 22, 4096},   // branches added afterwards
                      Case{1, true, 1 << 22, 4096},   // one branch, on the pushing thread
                      Case{1, false, 1 << 22, 4096},  // one branch on a thread
                      Case{2, true, 1 << 22, 4096},   // the usual: one each
                      Case{3, false, 5000, 1000},     // small queues: the source waits
                      Case{4, true, 100, 1000}));     // batches larger than a queue

// A measurement that fails on its thread.
class Failing final : public Measurement {
 public:
  explicit Failing(TagStream& s) : Measurement(s) {}
  ~Failing() override { detach(); }

 private:
  void onTags(std::span<const Tag>) override { throw std::runtime_error("broken measurement"); }
  void onClear() override {}
};

TEST(FanOut, AnErrorOnABranchThreadComesBackFromDrainAndSparesTheOthers) {
  const TagRun run = randomRun(12, 20000);
  TagStream source(kPs);
  FanOut fan(source, 2);
  CountRate ok(fan.branch(0), {1, 2});
  Failing failing(fan.branch(1));
  ok.start();
  failing.start();
  feed(source, run, 1000);
  EXPECT_THROW(
      {
        try {
          fan.drain();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "broken measurement");
          throw;
        }
      },
      std::runtime_error);
  const auto counts = ok.getData().counts;
  EXPECT_EQ(counts[0] + counts[1], run.tags.size());
}

TEST(FanOut, RefusesWhatItCantBe) {
  TagStream source(kPs);
  EXPECT_THROW(FanOut(source, FanOut::kMaxBranches + 1), std::invalid_argument);
  FanOut full(source, FanOut::kMaxBranches);
  EXPECT_THROW(full.add(), std::length_error);
  FanOut::Options o;
  o.maxQueuedTags = 0;
  EXPECT_THROW(FanOut(source, 2, o), std::invalid_argument);
  FanOut fan(source, 2);
  EXPECT_THROW(fan.branch(2), std::out_of_range);
  // A branch carries the source's inputs: a channel the source lacks is refused there too.
  TagStream narrow(kPs);
  narrow.setInputs({1});
  FanOut narrowFan(narrow, 1);
  EXPECT_THROW(CountRate(narrowFan.branch(0), {2}), std::invalid_argument);
}

}  // namespace fanout

}  // namespace
