// A photon pair split across two virtual instruments on their own clocks ("pair2": a 50 ns
// fibre from input 1 of one to input 1 of the other, 50 ppm apart, a 10 MHz reference on input
// 7 of each): the group locked to the reference measures the pair's correlation at the true
// delay, as sharp as the same pair on one instrument, live and from the group's recording.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "group.h"
#include "instrument.h"
#include "measurements.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "provider.h"
#include "recording.h"
#include "simgroup.h"

using namespace tdcmeasure;

namespace {

constexpr tdcsim::SimTime kMs = 1'000'000'000;  // ps
constexpr double kRange = 100e-9;

// The peak of a correlation: its centroid and rms width (seconds) over the bins within
// `halfWidth` of the fullest one, and the pairs in it.
struct Peak {
  double centre = 0, width = 0, pairs = 0;
};
Peak peakOf(const Correlation::Data& d, double halfWidth) {
  const auto top = std::max_element(d.counts.begin(), d.counts.end()) - d.counts.begin();
  const auto centre = [&](std::size_t i) { return (d.edges[i] + d.edges[i + 1]) / 2; };
  const double at = centre(static_cast<std::size_t>(top));
  double n = 0, s = 0, s2 = 0;
  for (std::size_t i = 0; i < d.counts.size(); ++i) {
    const double x = centre(i);
    if (std::abs(x - at) > halfWidth) continue;
    const double c = static_cast<double>(d.counts[i]);
    n += c;
    s += c * x;
    s2 += c * x * x;
  }
  Peak p;
  p.pairs = n;
  p.centre = s / n;
  p.width = std::sqrt(std::max(0.0, s2 / n - p.centre * p.centre));
  return p;
}

// Runs `group` on manual clocks for `duration` of simulated time into a correlation of `a` and
// `b`; with `record`, the merged stream goes into that binary file as well.
Correlation::Data correlate(InstrumentGroup& group, const std::string& a, const std::string& b,
                            tdcsim::SimTime duration, const std::string& record = {}) {
  std::vector<std::shared_ptr<tdcsim::Instrument>> sims;
  for (std::size_t i = 0; i < group.size(); ++i) {
    sims.push_back(tdcsim::reachedInstrument(group.instrument(i).serial()));
  }
  TagStream stream(group.unitSeconds());
  Correlation corr(stream, group.channel(a), group.channel(b), kRange, 4 * group.unitSeconds());
  corr.start();
  std::unique_ptr<TTMModule::file_writer> writer;
  if (!record.empty()) {
    writer = std::make_unique<TTMModule::file_writer>(
        record, TTMModule::file_writer::BINARY, false,
        &group.instrument(0).module<TTMModule>().get(), 1, 0, std::chrono::seconds(0),
        std::function<void()>{});
  }
  const auto into = TagMerge::into(stream);
  group.start({{group.channel(a), tdc::TimeTag::RISING}, {group.channel(b), tdc::TimeTag::RISING}},
              [&](const TagMerge::Batch& batch) {
                if (writer) writer->write(batch.tags);
                into(batch);
              });
  for (tdcsim::SimTime t = 0; t < duration; t += kMs) {
    for (auto& s : sims) s->advance(kMs);
  }
  group.stop();
  writer.reset();
  corr.stop();
  return corr.getData();
}

class GroupPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tdcsim::registerAddressScheme(); }
};

TEST_F(GroupPair, ThePairAcrossTwoInstrumentsPeaksAtTheTrueDelayAsSharpAsOnOneInstrument) {
  const auto truth = tdcsim::groupPreset("pair2");
  const double delay = *tdcsim::trueDelayPs(truth, {0, 1}, {1, 1}) * 1e-12;

  // The pair on one instrument: the same source with both ends on inputs 1 and 2 of one member.
  auto one = nlohmann::json::parse(tdcsim::groupPresetJson("pair2"));
  one["links"][0]["b"] = {{"instrument", 0}, {"channel", 2}};
  auto& channels = one["instruments"][0]["signals"]["channels"];
  auto second = channels[0];
  second["channel"] = 2;
  channels.push_back(second);
  const auto dir =
      std::filesystem::temp_directory_path() / ("tdc_group_pair_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "one.json").string();
  std::ofstream(file) << one.dump();

  GroupOptions plain;
  plain.timeScale = 0;
  auto single = InstrumentGroup::open({"sim:" + file + "/0"}, plain);
  const Peak alone = peakOf(correlate(*single, "0:1", "0:2", 300 * kMs), 500e-12);
  single.reset();

  GroupOptions locked;
  locked.timeScale = 0;
  locked.timeBase = TimeBase::reference;
  locked.referenceInput = 7;
  locked.referencePeriodSeconds = 1e-7;
  // The members count from their common start (each one's opening is true time 0).
  locked.firstEdge = FirstEdge::raw;
  auto group = InstrumentGroup::open({"sim:pair2/0", "sim:pair2/1"}, locked);
  const std::string rec = (dir / "pair.ttm").string();
  const auto live = correlate(*group, "0:1", "1:1", 300 * kMs, rec);
  const Peak across = peakOf(live, 500e-12);
  const double bin = live.edges[1] - live.edges[0];

  // Enough pairs that the centroid's and the width's own errors (width / sqrt(pairs), width /
  // sqrt(2 pairs)) are far below the tolerances.
  ASSERT_GT(across.pairs, 5000);
  ASSERT_GT(alone.pairs, 5000);
  EXPECT_NEAR(across.centre, delay, bin);
  EXPECT_NEAR(alone.centre, delay, bin);
  EXPECT_NEAR(across.width, alone.width, 0.1 * alone.width);
  for (const auto& s : group->status()) {
    EXPECT_TRUE(s.locked) << s.address;
    EXPECT_EQ(s.late, 0u) << s.address;
  }

  // The same from the group's recording: every merged tag is in the file.
  TTMFileReader reader(rec);
  TagStream replay(group->unitSeconds());
  Correlation again(replay, group->channel("0:1"), group->channel("1:1"), kRange,
                    4 * group->unitSeconds());
  again.start();
  std::vector<Tag> tags;
  while (reader.read(tags, 1 << 16) != 0) replay.push(tags);
  replay.flush();
  const auto replayed = again.getData();
  EXPECT_EQ(replayed.countsA, live.countsA);
  EXPECT_EQ(replayed.countsB, live.countsB);
  EXPECT_EQ(replayed.counts, live.counts);
  std::filesystem::remove_all(dir);
}

}  // namespace
