// The virtual groups' instruments, each on its own clock, locked to their common 10 MHz
// reference by the software reference clock: the time base of every instrument of "pair2" and
// "quad4" (offsets of nanoseconds, rates up to 50 ppm apart, a slow drift) against the truth the
// group description knows.
//
// Each member's signals are generated as its firmware would see them (its clock, the reference
// on its input, its ends of the pair links); every tag that is not a reference edge is mapped by
// a ReferenceClock and compared with the true time at which the member's clock read the tag's
// time (memberTrueTimePs): that is the time base's own error, without the tag's jitter. Its rms
// about its mean over the tags after the first window must stay within twice what the
// reference's jitter and the window allow (ReferenceClock::expectedErrorSeconds, with the output
// tick's rounding added in squares); the means of the instruments agree within that, and the
// whole error is below 10 ps; the raw times, unlocked, are shown to be far off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "refclock.h"
#include "signalmodel.h"
#include "simgroup.h"

namespace {

struct Residual {
  double rmsPs = 0;      // of the locked times against the truth, about their mean
  double meanPs = 0;     // their mean
  double rawRmsPs = 0;   // of the raw times against the truth
  double boundPs = 0;    // twice the expected error
  std::size_t tags = 0;  // compared
};

// Member `i` of `group` over `seconds` of its own time, locked to the reference.
Residual lockMember(const tdcsim::GroupDescription& group, std::size_t i, double seconds) {
  const tdcsim::Description& d = group.instruments.at(i);
  tdcsim::SignalModel model(d.signals);
  const double lsbPs = model.lsbPs();
  const unsigned reference = group.reference->inputs.at(i);
  tdcmeasure::ReferenceClock::Options o;
  o.channel = static_cast<tdcmeasure::Channel>(reference);
  o.periodSeconds = group.reference->period_ps * 1e-12;
  o.inputUnitSeconds = lsbPs * 1e-12;
  o.outputUnitSeconds = 1e-12;
  o.windowEdges = 1000;
  // The instruments' clocks start within nanoseconds of each other: the first edge is the one
  // nearest its raw time, as for counters started together.
  tdcmeasure::ReferenceClock clock(o);
  const double windowPs = static_cast<double>(o.windowEdges) * group.reference->period_ps;

  Residual r;
  double sum2 = 0, raw2 = 0, expected = 0;
  std::vector<tdcsim::Event> events;
  const std::int64_t step = model.psToLsb(1e8);  // 100 µs of local time per interval
  const std::int64_t end = model.psToLsb(seconds * 1e12);
  for (std::int64_t t0 = 0; t0 < end; t0 += step) {
    model.generate(t0, t0 + step, events);
    for (const auto& e : events) {
      if (e.edge != tdcsim::Edge::rising) continue;
      tdcmeasure::Tag tag{};
      tag.channel = e.channel;
      tag.edge = tdc::TimeTag::RISING;
      tag.timestamp = static_cast<std::uint64_t>(e.time);
      const std::size_t kept = clock.map(std::span<tdcmeasure::Tag>(&tag, 1));
      if (e.channel == reference || kept == 0) continue;
      const long double localPs = static_cast<long double>(e.time) * lsbPs;
      const long double truth = tdcsim::memberTrueTimePs(group, i, localPs);
      // After the first window, where the fit has all its edges.
      if (truth < windowPs * 2) continue;
      const double err = static_cast<double>(static_cast<long double>(tag.timestamp) - truth);
      const double rawErr = static_cast<double>(localPs - truth);
      sum2 += err * err;
      r.meanPs += err;
      raw2 += rawErr * rawErr;
      expected += std::pow(clock.expectedErrorSeconds() * 1e12, 2);
      ++r.tags;
    }
  }
  if (r.tags == 0) return r;
  const double n = static_cast<double>(r.tags);
  r.meanPs /= n;
  r.rmsPs = std::sqrt(std::max(0.0, sum2 / n - r.meanPs * r.meanPs));
  r.rawRmsPs = std::sqrt(raw2 / n);
  // The fit's error to expect at each tag, and the output tick's rounding (1 ps / sqrt(12)).
  r.boundPs = 2 * std::sqrt(expected / n + 1.0 / 12);
  return r;
}

class GroupClocks : public ::testing::TestWithParam<const char*> {};

TEST_P(GroupClocks, EveryInstrumentLockedToTheReferenceWithinTwiceTheBound) {
  const auto group = tdcsim::groupPreset(GetParam());
  ASSERT_TRUE(group.reference);
  ASSERT_GE(group.instruments.size(), 2u);
  std::optional<double> firstMean;
  for (std::size_t i = 0; i < group.instruments.size(); ++i) {
    SCOPED_TRACE("instrument " + std::to_string(i));
    const Residual r = lockMember(group, i, 0.02);
    ASSERT_GT(r.tags, 500u);
    EXPECT_LE(r.rmsPs, r.boundPs);
    // The virtual instrument stamps every edge a tick after the truth's reading (the same for
    // every instrument, so it cancels in every time between them): the means agree within the
    // bound, and the whole error stays below 10 ps.
    if (!firstMean) firstMean = r.meanPs;
    EXPECT_NEAR(r.meanPs, *firstMean, r.boundPs);
    EXPECT_LT(std::hypot(r.rmsPs, r.meanPs), 10.0);
    // Unlocked, the clock's offset and rate are plain: a nanosecond and more off, where the bound
    // is a picosecond.
    EXPECT_GT(r.rawRmsPs, 100 * r.boundPs);
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, GroupClocks, ::testing::Values("pair2", "quad4"));

}  // namespace
