// Groups of virtual instruments: the group description, the truth it gives (clocks, cross
// delays), the members generating common sources on their own, and member addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.h"
#include "provider.h"
#include "signalmodel.h"
#include "simgroup.h"

namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using tdcsim::Edge;
using tdcsim::Event;
using tdcsim::GroupChannel;
using tdcsim::GroupDescription;
using tdcsim::SignalModel;

// A member's rising edges on a channel over local [0, span) LSB, mapped to true time (ps).
std::vector<long double> trueRises(const GroupDescription& g, std::size_t member, unsigned channel,
                                   std::int64_t span) {
  // Each member gets a model built from its own signals only, so any pair it shares with the other
  // member must arise from its own description. Generation runs in chunks of span/9 LSB, with the
  // last chunk clipped to span by min, so the model is driven across several generate calls. Each
  // call replaces the contents of out rather than appending.
  SignalModel model(g.instruments[member].signals);
  std::vector<Event> out;
  std::vector<long double> times;
  const std::int64_t step = span / 9;
  for (std::int64_t t0 = 0; t0 < span; t0 += step) {
    model.generate(t0, std::min(span, t0 + step), out);
    for (const Event& e : out) {
      if (e.channel == channel && e.edge == Edge::rising) {
        // The stamp in LSB times lsbPs gives the member's local time in ps, which memberTrueTimePs
        // maps onto the group's true time. Long double keeps sub-ps precision at times near 2e11
        // ps.
        times.push_back(
            tdcsim::memberTrueTimePs(g, member, static_cast<long double>(e.time) * model.lsbPs()));
      }
    }
  }
  // The matching loop in SplitPairShowsTheTrueCrossDelay searches these times with lower_bound, so
  // it relies on them coming out in ascending order.
  return times;
}

TEST(GroupPresets, PairTwoDescribesTwoClocksAReferenceAndAPairLink) {
  // ElementsAre also fixes the order: pair2 must come before quad4.
  ASSERT_THAT(tdcsim::groupPresetNames(), ::testing::ElementsAre("pair2", "quad4"));
  const auto g = tdcsim::groupPreset("pair2");
  ASSERT_EQ(g.instruments.size(), 2u);
  EXPECT_EQ(g.instruments[0].serial_number, "VTDC-0201");
  EXPECT_EQ(g.instruments[1].serial_number, "VTDC-0202");
  EXPECT_NE(g.instruments[0].seed, g.instruments[1].seed);
  EXPECT_EQ(g.instruments[1].signals.clock.rate_ppm - g.instruments[0].signals.clock.rate_ppm,
            50.0);
  EXPECT_GT(g.instruments[1].signals.clock.drift_ppm_per_s, 0.0);
  ASSERT_TRUE(g.reference);
  EXPECT_EQ(g.reference->period_ps, 1e5);
  EXPECT_EQ(g.reference->jitter_ps, 10.0);
  // The truth of the cross delays.
  EXPECT_EQ(tdcsim::trueDelayPs(g, {0, 1}, {1, 1}), 50000.0);
  EXPECT_EQ(tdcsim::trueDelayPs(g, {1, 1}, {0, 1}), -50000.0);
  EXPECT_EQ(tdcsim::trueDelayPs(g, {0, 7}, {1, 7}), 0.0);
  EXPECT_EQ(tdcsim::trueDelayPs(g, {0, 2}, {1, 2}), std::nullopt);

  const auto q = tdcsim::groupPreset("quad4");
  ASSERT_EQ(q.instruments.size(), 4u);
  std::vector<double> ppm;
  for (const auto& d : q.instruments) ppm.push_back(d.signals.clock.rate_ppm);
  std::sort(ppm.begin(), ppm.end());
  // After sorting, adjacent_find returns end only if no two neighbours are equal, so all four
  // rates differ.
  EXPECT_EQ(std::adjacent_find(ppm.begin(), ppm.end()), ppm.end()) << "different rates";
}

// The two members of pair2, each generating on its own: photon B, mapped to true time, follows
// photon A by the link's delay within the link's jitter and the detectors' responses.
TEST(GroupMembers, SplitPairShowsTheTrueCrossDelay) {
  auto g = tdcsim::groupPreset("pair2");
  for (auto& d : g.instruments) {
    d.signals.channels[1].rate_hz = 0;  // the pairs alone: no singles to match by chance
    d.signals.channels[1].dark_rate_hz = 0;
  }
  // At 4000/1024 = 3.90625 ps per LSB, 0.2 s (2e11 ps) is 5.12e10 LSB.
  const std::int64_t span = static_cast<std::int64_t>(2e11 / (4000.0 / 1024));  // 0.2 s
  const auto a = trueRises(g, 0, 1, span);
  const auto b = trueRises(g, 1, 1, span);
  // About 2e4 pairs in 0.2 s means about 1e5 a second, with a Poisson tolerance of five standard
  // deviations.
  ASSERT_NEAR(static_cast<double>(a.size()), 2e4, 5 * std::sqrt(2e4));
  const double delay = *tdcsim::trueDelayPs(g, {0, 1}, {1, 1});
  double sum = 0, sumSq = 0;
  std::size_t matched = 0;
  auto it = b.begin();
  for (const long double t : a) {
    // Because a is ascending, each search starts from the last hit and never moves back. The
    // window is t + delay ± 1 ns; for example, with a delay of 5e4 ps, a photon at 1e6 ps is
    // looked for in [1.049e6, 1.051e6] ps.
    it = std::lower_bound(it, b.end(), t + delay - 1000);
    // A photons with no partner in the window are skipped, not counted as zero delay.
    if (it == b.end() || *it > t + delay + 1000) continue;
    const double d = static_cast<double>(*it - t);
    sum += d;
    sumSq += d * d;
    ++matched;
  }
  // A photon within the 5 ns pulse of the one before on its channel is lost (~5e-4 of them).
  EXPECT_GE(matched, a.size() * 99 / 100);
  const double n = static_cast<double>(matched);
  const double mean = sum / n;
  // Variance is taken as E[d²] − mean². With d near 5e4 ps and spreads of a few ps, double still
  // holds enough digits.
  const double rms = std::sqrt(sumSq / n - mean * mean);
  const double lsb = 4000.0 / 1024;
  const auto& link = g.links[0];
  const auto& c0 = g.instruments[0].signals;
  const auto& c1 = g.instruments[1].signals;
  // Link jitter, each detector's response, each clock's phase noise and each stamp's flooring.
  const double expected = std::sqrt(
      link.jitter_ps * link.jitter_ps + std::pow(c0.channels[1].response_sigma_ps, 2) +
      std::pow(c1.channels[1].response_sigma_ps, 2) + std::pow(c0.clock.phase_noise_ps, 2) +
      std::pow(c1.clock.phase_noise_ps, 2) + 2 * lsb * lsb / 12);
  // The tolerance is five standard errors of the mean plus half an LSB of slack for the flooring.
  EXPECT_NEAR(mean, delay, 5 * expected / std::sqrt(n) + lsb / 2);
  // The standard error of an rms estimate from n samples is about sigma / sqrt(2n).
  EXPECT_NEAR(rms, expected, 5 * expected / std::sqrt(2 * n));
}

// The reference's edges, read in each member's local time, are spaced by its period times the
// member's rate; mapped to true time both members see the same edges.
TEST(GroupMembers, ReferenceSpacingShowsEachMembersRate) {
  const auto g = tdcsim::groupPreset("pair2");
  // 5 ms is 5e9 ps, or 1.28e9 LSB; at a 1e5 ps period that is about 50000 reference edges.
  const std::int64_t span = static_cast<std::int64_t>(5e9 / (4000.0 / 1024));  // 5 ms
  std::vector<long double> edges[2];
  for (std::size_t m = 0; m < 2; ++m) {
    SignalModel model(g.instruments[m].signals);
    std::vector<Event> out;
    model.generate(0, span, out);
    std::vector<std::int64_t> local;
    for (const Event& e : out) {
      if (e.channel == 7 && e.edge == Edge::rising) local.push_back(e.time);
    }
    ASSERT_GT(local.size(), 49000u);
    const double lsb = model.lsbPs();
    const double n = static_cast<double>(local.size() - 1);
    // This converts the mean local spacing into ppm. For example, a spacing of 100005 ps against
    // the 1e5 ps period gives (1.00005 − 1) × 1e6 = 50 ppm.
    const double ppm =
        (static_cast<double>(local.back() - local.front()) * lsb / n / 1e5 - 1) * 1e6;
    // End edges: reference jitter, phase noise and flooring, twice; drift over 5 ms: < 1e-4 ppm.
    const double endError = std::sqrt(2.0 * (10 * 10 + 2 * 2 + lsb * lsb / 12));
    // The end error is spread over n spacings. With endError ≈ 14.5 ps and n ≈ 5e4, the tolerance
    // is about 0.0145 ppm, plus 1e-4 ppm for drift.
    EXPECT_NEAR(ppm, g.instruments[m].signals.clock.rate_ppm, 5 * endError / n / 1e5 * 1e6 + 1e-4)
        << "member " << m;
    for (const auto t : local) {
      // Multiplying in long double keeps the true times precise to well under a ps.
      edges[m].push_back(tdcsim::memberTrueTimePs(g, m, t * static_cast<long double>(lsb)));
    }
  }
  // The same reference edge on both: true times agree within phase noise and stamping.
  std::size_t compared = 0;
  auto it = edges[1].begin();
  for (const long double t : edges[0]) {
    // The search half-width is half the 1e5 ps period, so each edge is matched only with the same
    // reference edge on the other member.
    it = std::lower_bound(it, edges[1].end(), t - 5e4);
    // Once edges[1] is exhausted, no later edge in edges[0] can find a partner.
    if (it == edges[1].end()) break;
    if (std::fabs(static_cast<double>(*it - t)) > 5e4) continue;
    // The bound is about 17 + 7.8 ≈ 24.8 ps. It has no term for the reference's own jitter,
    // because both members see the same edge.
    EXPECT_LT(std::fabs(static_cast<double>(*it - t)), 6 * std::sqrt(8.0) + 2 * 4000.0 / 1024);
    ++compared;
  }
  EXPECT_GT(compared, 49000u);
}

TEST(GroupDescriptionParse, SharedClockGivesEveryMemberTheFirstOscillator) {
  auto j = json::parse(tdcsim::groupPresetJson("quad4"));
  // The flag is set on the parsed JSON and dumped again, so it goes through the same text parser
  // as any file.
  j["shared_clock"] = true;
  const auto g = tdcsim::parseGroupDescription(j.dump());
  for (const auto& d : g.instruments) {
    EXPECT_EQ(d.signals.clock.rate_ppm, g.instruments[0].signals.clock.rate_ppm);
    EXPECT_EQ(d.signals.clock.drift_ppm_per_s, g.instruments[0].signals.clock.drift_ppm_per_s);
  }
  // Only rate and drift are copied from member 0; each member keeps its own offset.
  EXPECT_EQ(g.instruments[3].signals.clock.offset_ps, 6000.0);  // offsets stay
}

TEST(GroupDescriptionParse, RefusesWhatCannotBeUsedNamingIt) {
  const json base = json::parse(tdcsim::groupPresetJson("pair2"));
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown field", [](json& j) { j["colour"] = 1; }, "group: unknown field 'colour'"},
      {"no instruments", [](json& j) { j["instruments"] = json::array(); },
       "instruments: expected an array of 1 to 16"},
      {"too many",
       [](json& j) { j["instruments"] = json(std::vector<json>(17, j["instruments"][0])); },
       "instruments: expected an array of 1 to 16"},
      {"unknown preset", [](json& j) { j["instruments"][1]["preset"] = "curent"; },
       "instruments[1].preset: unknown instrument preset 'curent'"},
      {"member field", [](json& j) { j["instruments"][0]["modules"] = json::array(); },
       "instruments[0]: unknown field 'modules'"},
      {"same serial", [](json& j) { j["instruments"][1]["serial_number"] = "VTDC-0201"; },
       "serial number 'VTDC-0201' is taken"},
      {"clock", [](json& j) { j["instruments"][1]["clock"]["rate_ppm"] = 2000; },
       "instruments[1]: clock: clock rate_ppm must lie in [-1000, 1000]"},
      {"clock field", [](json& j) { j["instruments"][1]["clock"]["ppm"] = 2; },
       "instruments[1]: clock: unknown field 'ppm'"},
      {"kind and period", [](json& j) { j["reference"]["period_ps"] = 1e5; },
       "reference: give either 'kind' or 'period_ps'"},
      {"kind", [](json& j) { j["reference"]["kind"] = "5MHz"; }, "'5MHz' is not 10MHz or pps"},
      {"inputs", [](json& j) { j["reference"]["inputs"] = {7}; },
       "reference.inputs: expected one input per instrument (2)"},
      {"input", [](json& j) { j["reference"]["inputs"][1] = 8; }, "reference.inputs[1]"},
      {"jitter", [](json& j) { j["reference"]["jitter_ps"] = 20000; }, "reference.jitter_ps"},
      {"link instrument", [](json& j) { j["links"][0]["b"]["instrument"] = 2; },
       "links[0].b.instrument"},
      {"link channel", [](json& j) { j["links"][0]["a"]["channel"] = 64; }, "links[0].a.channel"},
      {"same input", [](json& j) { j["links"][0]["b"] = j["links"][0]["a"]; },
       "links[0]: a and b are the same input"},
      {"rate", [](json& j) { j["links"][0]["rate_hz"] = 0; }, "links[0].rate_hz"},
      {"delay", [](json& j) { j["links"][0]["delay_ps"] = -1; }, "links[0].delay_ps"},
      {"link field", [](json& j) { j["links"][0]["fibre"] = 1; },
       "links[0]: unknown field 'fibre'"},
      {"seed", [](json& j) { j["seed"] = -1; }, "seed: expected a whole number"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy of base, so the edits never accumulate from one case to the
    // next.
    json j = base;
    c.change(j);
    try {
      tdcsim::parseGroupDescription(j.dump());
      // This line is reached only if the changed description was accepted.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const tdcsim::DescriptionError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
  // Truncated JSON must also surface as a DescriptionError, not as the JSON library's own
  // exception.
  EXPECT_THROW(tdcsim::parseGroupDescription("{\"instruments\": ["), tdcsim::DescriptionError);
  // A single-instrument preset must not be taken for a group.
  EXPECT_FALSE(tdcsim::isGroupText(tdcsim::presetJson("current")));
  EXPECT_TRUE(tdcsim::isGroupText(base.dump()));
}

class GroupAddresses : public ::testing::Test {
 protected:
  // The "sim" scheme is registered once, before any test in the suite looks it up.
  static void SetUpTestSuite() { tdcsim::registerAddressScheme(); }
  static std::shared_ptr<hwlink_driver::AddressScheme> scheme() {
    return hwlink_driver::findScheme("sim");
  }
  static std::string serialAt(const std::string& address) {
    // Reaching uses empty options. The .at call throws if the reached device carries no
    // serial_number.
    const auto reached = scheme()->reach(address, {});
    return reached.device.at("serial_number");
  }
};

TEST_F(GroupAddresses, MembersByIndexOrSerialNumber) {
  // A bare group address reaches member 0; a member can also be named by index or by serial
  // number.
  EXPECT_EQ(serialAt("sim:pair2"), "VTDC-0201");
  EXPECT_EQ(serialAt("sim:pair2/1"), "VTDC-0202");
  EXPECT_EQ(serialAt("sim:pair2/VTDC-0202"), "VTDC-0202");
  EXPECT_EQ(serialAt("sim:quad4/3"), "VTDC-0404");
  // members expands a group into its indexed addresses. A member address or a single instrument
  // expands to itself.
  EXPECT_EQ(scheme()->members("sim:pair2"),
            (std::vector<std::string>{"sim:pair2/0", "sim:pair2/1"}));
  EXPECT_EQ(scheme()->members("sim:pair2/1"), std::vector<std::string>{"sim:pair2/1"});
  EXPECT_EQ(scheme()->members("sim:current"), std::vector<std::string>{"sim:current"});
  EXPECT_EQ(tdcsim::groupMembers("sim:quad4").size(), 4u);
}

TEST_F(GroupAddresses, OpenedMembersCarryTheirClockAndCommonSources) {
  const auto reached = scheme()->reach("sim:pair2/1", {});
  const auto instrument = tdcsim::reachedInstrument(reached.device.at("serial_number"));
  ASSERT_NE(instrument, nullptr);
  const auto& signals = instrument->description().signals;
  EXPECT_EQ(signals.clock.rate_ppm, 50.0);
  // The link's seed travels with the member, so each side can generate its half of the pair source
  // on its own; member 1 is the link's b side.
  ASSERT_EQ(signals.shared_pairs.size(), 1u);
  EXPECT_TRUE(signals.shared_pairs[0].b_side);
  EXPECT_EQ(signals.shared_pairs[0].seed, tdcsim::groupPreset("pair2").links[0].seed);
}

TEST_F(GroupAddresses, AGroupFileWorksLikeAPreset) {
  const auto path = std::filesystem::temp_directory_path() / "tdc_sim_group_test.json";
  {
    // The inner scope closes the stream, flushing the preset to disk before the address is
    // reached.
    std::ofstream out(path);
    out << tdcsim::groupPresetJson("quad4");
  }
  const std::string address = "sim:" + path.string();
  EXPECT_EQ(serialAt(address), "VTDC-0401");
  EXPECT_EQ(serialAt(address + "/2"), "VTDC-0403");
  EXPECT_EQ(scheme()->members(address).size(), 4u);
  EXPECT_EQ(scheme()->members(address)[3], address + "/3");
  // EXPECT failures do not return early, so the file is removed even when a check fails.
  std::filesystem::remove(path);
}

TEST_F(GroupAddresses, ABadMemberIsRefusedNamingTheMembers) {
  // Both an out-of-range index and an unknown serial must be refused with the list of members.
  for (const char* address : {"sim:pair2/2", "sim:pair2/VTDC-0001"}) {
    try {
      scheme()->reach(address, {});
      ADD_FAILURE() << address << " reached";
    } catch (const hwlink_driver::AddressError& e) {
      EXPECT_THAT(e.what(), HasSubstr("has no member")) << address;
      EXPECT_THAT(e.what(), HasSubstr("members: 0 (VTDC-0201), 1 (VTDC-0202)")) << address;
    }
    // members must refuse the same bad addresses that reach does.
    EXPECT_THROW(scheme()->members(address), hwlink_driver::AddressError);
  }
}

}  // namespace
