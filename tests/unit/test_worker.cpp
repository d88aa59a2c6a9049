// Measurements on a WorkerStream's thread give what they give on the source's thread.
#include <gtest/gtest.h>

#include <random>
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

}  // namespace
