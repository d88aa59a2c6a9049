// A group of virtual instruments as one: the merged stream holds every tag of each in time
// order under the group's channel numbers, a silent instrument does not hold it back, the
// offset and reference time bases bring a shifted instrument's tags onto the other's, losses
// are reported per instrument, and a disconnect ends the acquisition with an error naming the
// instrument and keeps what came before.
//
// Every instrument runs on a manual clock, stepped in lock step by the test, so that their
// clocks agree unless a test shifts one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "group.h"
#include "instrument.h"
#include "models/ttmmodel.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "provider.h"

using namespace std::chrono_literals;
using namespace tdcmeasure;
using ::testing::HasSubstr;

namespace {

constexpr tdcsim::SimTime kUs = 1'000'000;  // ps
constexpr tdcsim::SimTime kMs = 1000 * kUs;
constexpr auto R = tdc::TimeTag::RISING;

// What the group delivered, as a test reads it.
struct Collected {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Tag> tags;
  std::vector<std::uint64_t> lost;
  bool last = false;
  std::string error;

  TagMerge::Output output() {
    return [this](const TagMerge::Batch& b) {
      std::lock_guard lock(mutex);
      tags.insert(tags.end(), b.tags.begin(), b.tags.end());
      if (lost.size() < b.lost.size()) lost.resize(b.lost.size());
      for (std::size_t i = 0; i < b.lost.size(); ++i) lost[i] += b.lost[i];
      last = b.last;
      error = std::string(b.error);
      cv.notify_all();
    };
  }
  // Waits until some tag of the channels [from, to) arrived.
  bool waitFor(Channel from, Channel to) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] {
      return std::any_of(tags.begin(), tags.end(),
                         [&](const Tag& t) { return t.channel >= from && t.channel < to; });
    });
  }
  std::vector<Tag> of(Channel c) {
    std::lock_guard lock(mutex);
    std::vector<Tag> out;
    for (const Tag& t : tags) {
      if (t.channel == c) out.push_back(t);
    }
    return out;
  }
  std::uint64_t count(Channel from, Channel to) {
    std::lock_guard lock(mutex);
    return static_cast<std::uint64_t>(std::count_if(tags.begin(), tags.end(), [&](const Tag& t) {
      return t.channel >= from && t.channel < to;
    }));
  }
};

class Group : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tdcsim::registerAddressScheme(); }

  // Two virtual instruments of the current preset on manual clocks.
  // With `adopt`, opened first and handed to the group.
  void open(GroupOptions options = {}, bool adopt = false) {
    options.timeScale = 0;
    if (adopt) {
      tdc::OpenOptions o;
      o.timeScale = 0;
      std::vector<tdc::Instrument> opened;
      for (int i = 0; i < 2; ++i) opened.push_back(tdc::Instrument::open("sim:current", o));
      group = InstrumentGroup::adopt(std::move(opened), options);
    } else {
      group = InstrumentGroup::open({"sim:current", "sim:current"}, options);
    }
    for (std::size_t i = 0; i < group->size(); ++i) {
      sims.push_back(tdcsim::reachedInstrument(group->instrument(i).serial()));
      ASSERT_NE(sims.back(), nullptr);
    }
  }
  // Steps the instruments in `which` on by `duration`, a millisecond at a time.
  void run(tdcsim::SimTime duration, std::vector<std::size_t> which = {0, 1}) {
    for (tdcsim::SimTime t = 0; t < duration; t += kMs) {
      for (auto i : which) sims[i]->advance(std::min(kMs, duration - t));
    }
  }
  void periodic(std::size_t i, unsigned channel, double periodPs, double phasePs) {
    sims[i]->withFirmware([&](tdcsim::Firmware& f) {
      f.signals().setPeriodicSource(channel, tdcsim::PeriodicSource{periodPs, 1000, phasePs, 0.8});
    });
  }
  std::uint64_t captured(std::size_t i) {
    return group->instrument(i).module<TTMModule>()->captured_events();
  }
  static void expectTimeOrder(const std::vector<Tag>& tags) {
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) {
      return a.timestamp < b.timestamp;
    }));
  }

  Collected got;  // outlives the group, which may still deliver when a test gives up
  std::vector<std::shared_ptr<tdcsim::Instrument>> sims;
  std::unique_ptr<InstrumentGroup> group;
};

TEST(GroupChannelText, ParsesAndShows) {
  EXPECT_EQ(parseGroupChannel("1:3").instrument, 1u);
  EXPECT_EQ(parseGroupChannel("1:3").channel, 3);
  EXPECT_EQ(formatGroupChannel(parseGroupChannel("12:127")), "12:127");
  for (const char* bad : {"", "1", "1:", ":3", "a:3", "1:3x", "-1:3", "1:128", "1 :3", "1:3:4"}) {
    try {
      parseGroupChannel(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("group channel '" + std::string(bad) + "'"));
      EXPECT_THAT(e.what(), HasSubstr("from 0 to 127"));
    }
  }
  EXPECT_EQ(parseTimeBase("reference"), TimeBase::reference);
  EXPECT_THROW(parseTimeBase("shared"), std::invalid_argument);
}

// Without a reorder window and with one (tags held back for a microsecond of tag time).
class Merge : public Group, public ::testing::WithParamInterface<double> {};

TEST_P(Merge, EveryTagOfBothInTimeOrderUnderGroupChannels) {
  GroupOptions o;
  o.reorderSeconds = GetParam();
  open(o);
  ASSERT_EQ(group->channels().stride(), 8u);
  EXPECT_EQ(group->channel("1:7"), 15);
  EXPECT_EQ(group->channelName(15), "1:7");
  EXPECT_THROW(group->channel("2:0"), std::invalid_argument);
  EXPECT_THROW(group->channel("0:8"), std::invalid_argument);
  EXPECT_NE(group->instrument(0).serial(), group->instrument(1).serial());

  group->start({{group->channel("0:1"), R},
                {group->channel("0:3"), R},
                {group->channel("1:1"), R},
                {group->channel("1:7"), R}},
               got.output());
  run(20 * kMs);
  group->stop();

  ASSERT_TRUE(got.last);
  EXPECT_EQ(got.error, "");
  expectTimeOrder(got.tags);
  const auto st = group->status();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got.count(static_cast<Channel>(8 * i), static_cast<Channel>(8 * i + 8)), captured(i))
        << "instrument " << i;
    EXPECT_EQ(st[i].tags, captured(i));
    EXPECT_EQ(st[i].late, 0u);
    EXPECT_EQ(st[i].lost, 0u);
  }
  // Each channel where it belongs, at its rate (Poisson: 5 sigma).
  const auto expectRate = [&](Channel c, double hz) {
    const double n = static_cast<double>(got.of(c).size());
    const double mean = hz * 0.02;
    EXPECT_NEAR(n, mean, 5 * std::sqrt(mean)) << group->channelName(c);
  };
  expectRate(1, 1e5);
  expectRate(3, 5e4);
  expectRate(9, 1e5);
  expectRate(15, 8e4);
  for (const Channel c : {0, 2, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14}) {
    EXPECT_TRUE(got.of(c).empty()) << group->channelName(c);
  }
}

INSTANTIATE_TEST_SUITE_P(ReorderWindow, Merge, ::testing::Values(0.0, 1e-6));

TEST_F(Group, ASilentInstrumentDoesNotHoldTheMerge) {
  GroupOptions o;
  o.silentAfter = 20ms;
  o.silentLagSeconds = 2e-3;
  open(o);
  // Input 5 of the second instrument carries nothing.
  group->start({{group->channel("0:1"), R}, {group->channel("1:5"), R}}, got.output());
  run(20 * kMs);
  // Delivered while the silent one still runs: its watermark moved on without tags.
  ASSERT_TRUE(got.waitFor(0, 8)) << "the silent instrument held the merge";
  EXPECT_FALSE(got.last);
  group->stop();
  EXPECT_EQ(got.count(0, 8), captured(0));
  EXPECT_EQ(got.count(8, 16), 0u);
  expectTimeOrder(got.tags);
  EXPECT_EQ(group->status()[0].late, 0u);
}

TEST_F(Group, LossesAreReportedPerInstrument) {
  open();
  group->start({{group->channel("0:1"), R}, {group->channel("1:1"), R}}, got.output());
  run(5 * kMs);
  // The second instrument's link drops its next three packets.
  sims[1]->poke(0x25000 + tdcsim::TtmModel::kDropPackets, 3);
  run(15 * kMs);
  group->stop();
  const std::uint64_t dropped =
      sims[1]->withModel<tdcsim::TtmModel>("ttm", [](tdcsim::TtmModel& m) { return m.lost(); });
  ASSERT_GT(dropped, 0u);
  const auto st = group->status();
  EXPECT_EQ(st[0].lost, 0u);
  EXPECT_EQ(st[1].lost, dropped);
  ASSERT_EQ(got.lost.size(), 2u);
  EXPECT_EQ(got.lost[0], 0u);
  EXPECT_EQ(got.lost[1], dropped);
  EXPECT_EQ(got.count(8, 16), captured(1));
}

// Opened by the group (its link tells) or handed to it (the group looks).
class Disconnect : public Group, public ::testing::WithParamInterface<bool> {};

TEST_P(Disconnect, EndsTheGroupNamingTheInstrumentAndKeepsWhatCameBefore) {
  open({}, GetParam());
  const std::string gone = group->instrument(1).serial();
  group->start({{group->channel("0:1"), R}, {group->channel("1:1"), R}}, got.output());
  run(10 * kMs);
  sims[1]->disconnect();
  run(10 * kMs, {0});
  ASSERT_TRUE(group->waitEnded(20s));
  EXPECT_THAT(group->error(), HasSubstr("instrument 1: sim:current (" + gone + ")"));
  EXPECT_THAT(group->error(), HasSubstr("disconnected"));
  try {
    group->stop();
    ADD_FAILURE() << "stop() after a disconnect did not say so";
  } catch (const tdc::Error& e) {
    EXPECT_EQ(e.condition(), tdc::Condition::disconnected);
    EXPECT_THAT(e.what(), HasSubstr(gone));
  }
  EXPECT_TRUE(got.last);
  EXPECT_THAT(got.error, HasSubstr(gone));
  expectTimeOrder(got.tags);
  const auto st = group->status();
  EXPECT_TRUE(st[1].disconnected);
  // Everything the instrument that went delivered is in the stream, and the other's tags up
  // to the time it had reached (10 ms, 3.90625 ps ticks).
  const auto second = got.of(9);
  EXPECT_EQ(second.size(), st[1].tags);
  ASSERT_GT(second.size(), 500u);
  const auto first = got.of(1);
  ASSERT_FALSE(first.empty());
  const double end = static_cast<double>(first.back().timestamp) * group->unitSeconds();
  EXPECT_GT(end, 9e-3);
  EXPECT_LT(end, 10.5e-3);
}

INSTANTIATE_TEST_SUITE_P(OpenedOrAdopted, Disconnect, ::testing::Bool());

TEST_F(Group, AnInstrumentThatHoldsTheOthersBackEndsTheGroupWithinItsMemory) {
  GroupOptions o;
  o.timeBase = TimeBase::offset;
  o.referenceInput = 6;
  o.capacity = 500;
  o.maxWait = 50ms;
  open(o);
  // The common signal reaches only the first instrument: the second never gets a time base,
  // and the first one's tags wait for it.
  periodic(0, 6, 1e12, 1e9);
  group->start({{group->channel("0:1"), R}, {group->channel("1:1"), R}}, got.output());
  run(20 * kMs);
  ASSERT_TRUE(group->waitEnded(20s));
  EXPECT_THAT(group->error(), HasSubstr("instrument 1 holds the group back"));
  EXPECT_THAT(group->error(), HasSubstr("at most 500 may wait"));
  try {
    group->stop();
    ADD_FAILURE() << "stop() did not say the group ended early";
  } catch (const tdc::Error& e) {
    EXPECT_EQ(e.condition(), tdc::Condition::timeout);
  }
  const auto st = group->status();
  EXPECT_TRUE(st[0].locked);
  EXPECT_FALSE(st[1].locked);
  EXPECT_GT(st[1].unlocked, 0u);

  // Both instruments' queues were emptied: the group starts again (no common pulse now: no
  // time base, nothing merged, nothing held).
  Collected again;
  group->start({{group->channel("0:1"), R}, {group->channel("1:1"), R}}, again.output());
  run(2 * kMs);
  EXPECT_NO_THROW(group->stop());
  EXPECT_TRUE(again.last);
  EXPECT_EQ(again.error, "");
}

// The second instrument's clock runs 3.2 us ahead. A pulse source on input 5 of both (a photon
// pair split across them) and a common signal on input 6.
class Shifted : public Group {
 protected:
  static constexpr double kShiftPs = 3.2e6;
  void shiftAndWire(double commonPeriodPs, double commonPhasePs, double shiftPs = kShiftPs) {
    sims[1]->advance(static_cast<tdcsim::SimTime>(shiftPs));
    for (std::size_t i = 0; i < 2; ++i) {
      const double shift = i == 1 ? shiftPs : 0;
      periodic(i, 5, 10e6, 5e6 + shift);
      periodic(i, 6, commonPeriodPs, commonPhasePs + shift);
    }
  }
  // The pairs' times in the group's stream, one against the other, in seconds.
  std::vector<double> pairDifferences() {
    const auto a = got.of(group->channel("0:5"));
    const auto b = got.of(group->channel("1:5"));
    std::vector<double> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      out.push_back((static_cast<double>(b[i].timestamp) - static_cast<double>(a[i].timestamp)) *
                    group->unitSeconds());
    }
    return out;
  }
};

TEST_F(Shifted, TheOffsetTimeBaseRemovesTheShift) {
  GroupOptions o;
  o.timeBase = TimeBase::offset;
  o.referenceInput = 6;
  open(o);
  shiftAndWire(1e12, 2e9);  // one pulse at 2 ms
  group->start({{group->channel("0:5"), R}, {group->channel("1:5"), R}}, got.output());
  run(20 * kMs);
  group->stop();
  const auto st = group->status();
  ASSERT_TRUE(st[0].locked && st[1].locked);
  EXPECT_NEAR(static_cast<double>(st[1].offsetTicks) - static_cast<double>(st[0].offsetTicks),
              kShiftPs / 3.90625, 1);
  const auto d = pairDifferences();
  ASSERT_GT(d.size(), 1500u);  // 18 ms of 100 kHz after the common pulse
  for (const double x : d) ASSERT_NEAR(x, 0, 4e-12);
  EXPECT_TRUE(got.of(group->channel("0:6")).empty()) << "the common signal left out";
  expectTimeOrder(got.tags);
}

TEST_F(Shifted, WithoutATimeBaseTheShiftStays) {
  open();
  shiftAndWire(1e12, 2e9);
  group->start({{group->channel("0:5"), R}, {group->channel("1:5"), R}}, got.output());
  run(20 * kMs);
  group->stop();
  // The same pulses, the second instrument's times 3.2 us late.
  const auto d = pairDifferences();
  ASSERT_GT(d.size(), 1900u);
  for (const double x : d) ASSERT_NEAR(x, kShiftPs * 1e-12, 4e-12);
}

TEST_F(Shifted, TheReferenceTimeBaseLocksEachToTheReference) {
  GroupOptions o;
  o.timeBase = TimeBase::reference;
  o.referenceInput = 6;
  o.referencePeriodSeconds = 100e-6;
  o.windowEdges = 50;
  o.firstEdge = FirstEdge::raw;
  o.unitSeconds = 1e-12;
  open(o);
  shiftAndWire(100e6, 10e6);  // the reference: 10 kHz from 10 us
  // The output may look at the group's figures while it runs.
  auto collect = got.output();
  std::uint64_t edgesSeen = 0;
  group->start({{group->channel("0:5"), R}, {group->channel("1:5"), R}},
               [&](const TagMerge::Batch& b) {
                 collect(b);
                 const auto now = group->status()[1].edges;
                 EXPECT_GE(now, edgesSeen);
                 edgesSeen = now;
               });
  run(20 * kMs);
  group->stop();
  EXPECT_GT(edgesSeen, 100u);
  const auto st = group->status();
  for (const auto& s : st) {
    EXPECT_TRUE(s.locked);
    EXPECT_NEAR(static_cast<double>(s.edges), 200, 1);
    EXPECT_EQ(s.rejected, 0u);
    EXPECT_NEAR(s.rateError, 0, 1e-6);
    EXPECT_LT(s.jitterSeconds, 4e-12);
  }
  const auto d = pairDifferences();
  ASSERT_GT(d.size(), 1900u);
  for (const double x : d) ASSERT_NEAR(x, 0, 6e-12);
  EXPECT_TRUE(got.of(group->channel("1:6")).empty()) << "the reference left out";
  expectTimeOrder(got.tags);
}

TEST_F(Shifted, TheStartNumbersTheReferencesFirstEdgeFromTheHostsEnables) {
  GroupOptions o;
  o.timeBase = TimeBase::reference;
  o.referenceInput = 6;
  o.referencePeriodSeconds = 10e-3;  // slow enough for the host's start times to number it
  o.windowEdges = 2;
  open(o);
  // The second instrument 6 ms ahead: the edge nearest its raw time would be the next one.
  shiftAndWire(10e9, 1e9, 6e9);  // edges at 1, 11, 21 ms
  group->start({{group->channel("0:5"), R}, {group->channel("1:5"), R}}, got.output());
  run(25 * kMs);
  group->stop();
  for (const auto& s : group->status()) EXPECT_EQ(s.edges, 3u);
  const auto d = pairDifferences();
  ASSERT_GT(d.size(), 1300u);  // from the second edge on
  for (const double x : d) ASSERT_NEAR(x, 0, 6e-12);
}

TEST_F(Group, TheDescriptionSaysWhereEachChannelCameFromAndHowTheTimeBaseWasSet) {
  GroupOptions o;
  o.timeBase = TimeBase::reference;
  o.referenceInput = 7;
  o.unitSeconds = 1e-12;
  open(o);
  const auto j = nlohmann::json::parse(group->describe());
  EXPECT_EQ(j["time_base"], "reference");
  EXPECT_EQ(j["reference_input"], 7);
  EXPECT_EQ(j["reference_period_s"], 1e-7);
  EXPECT_EQ(j["first_edge"], "start");
  EXPECT_EQ(j["unit_s"], 1e-12);
  ASSERT_EQ(j["instruments"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& m = j["instruments"][i];
    EXPECT_EQ(m["address"], "sim:current");
    EXPECT_EQ(m["serial"], group->instrument(i).serial());
    EXPECT_EQ(m["channels"], nlohmann::json::array({8 * i, 8 * i + 7}));
  }
  EXPECT_EQ(InstrumentGroup::sidecarPath("run_000.ttm"), "run_000.ttm.group.json");
}

TEST_F(Group, ARecordingOfTheGroupHoldsTheMergedStreamAndItsDescriptionBesideIt) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("tdc_group_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "group.ttm").string();
  open();
  {
    // The binary writer takes its header from the first instrument: the group's unit is its tick.
    TTMModule::file_writer writer(path, TTMModule::file_writer::BINARY, false,
                                  &group->instrument(0).module<TTMModule>().get(), 1, 0,
                                  std::chrono::seconds(0), {});
    auto collect = got.output();
    group->start({{group->channel("0:1"), R}, {group->channel("1:7"), R}},
                 [&](const TagMerge::Batch& b) {
                   collect(b);
                   writer.write(b.tags);
                 });
    run(10 * kMs);
    group->stop();
  }
  group->writeSidecar(InstrumentGroup::sidecarPath(path));

  TTMFileReader reader(path);
  std::vector<Tag> recorded;
  reader.read(recorded, 1'000'000);
  EXPECT_EQ(recorded, got.tags);
  ASSERT_GT(got.count(15, 16), 500u);

  std::ifstream side(InstrumentGroup::sidecarPath(path));
  const auto j = nlohmann::json::parse(side);
  EXPECT_EQ(j["time_base"], "none");
  EXPECT_EQ(j["instruments"][1]["serial"], group->instrument(1).serial());
  EXPECT_EQ(j["instruments"][1]["channels"], nlohmann::json::array({8, 15}));
  EXPECT_EQ(j["instruments"][1]["tags"], group->status()[1].tags);
  std::filesystem::remove_all(dir);
}

TEST_F(Group, RefusesWhatItCannotDo) {
  GroupOptions o;
  o.timeScale = 0;
  EXPECT_THROW(InstrumentGroup::open({}, o), std::invalid_argument);
  try {
    InstrumentGroup::open({"sim:current", "sim:nope"}, o);
    ADD_FAILURE() << "opened an unknown preset";
  } catch (const tdc::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("instrument 1 (sim:nope)"));
  }
  struct Case {
    std::function<void(GroupOptions&)> set;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](GroupOptions& g) { g.unitSeconds = -1e-12; }, "unit -1e-12 s; it must be a time > 0 s"},
      {[](GroupOptions& g) { g.reorderSeconds = -1; }, "reorder window -1 s; it must be from 0"},
      {[](GroupOptions& g) { g.silentLagSeconds = std::nan(""); }, "silent lag nan s"},
      {[](GroupOptions& g) { g.referenceInput = 200; }, "reference input 200; at most 127"},
      {[](GroupOptions& g) {
         g.timeBase = TimeBase::offset;
         g.referenceInput = 9;
       },
       "reference input 9 is not a channel of sim:current (8 channels"},
      {[](GroupOptions& g) {
         g.timeBase = TimeBase::reference;
         g.windowEdges = 1;
       },
       "window of 1 edges; it must hold 2 to"},
      {[](GroupOptions& g) { g.stride = 100; }, "at most 128 channels"},
      {[](GroupOptions& g) { g.unitSeconds = 1e-12; }, "every instrument must tick in the group"},
  };
  for (const auto& c : cases) {
    GroupOptions g;
    g.timeScale = 0;
    c.set(g);
    try {
      InstrumentGroup::open({"sim:current", "sim:current"}, g);
      ADD_FAILURE() << "took options that should say: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
