// The reference clock on synthetic instruments (seeded): a clock with a known offset, a rate
// error and a slow drift tags a reference (10 MHz or a pulse per second, with Gaussian jitter
// on its edges) and random events. The events' mapped times are held to the bound that the
// jitter and the fit window give, and their raw times are shown to be far off it.
//
// The bound, for a window of N edges with jitter σ (the tick's quantisation q²/12 added in
// squares): the line at the window's end has the error σ·sqrt(4/N); each event's own tick
// (q/sqrt(12)) and the output's rounding (q_out/sqrt(12)) add in squares; the clock's bending
// over the window, D·T²/12 for a drift D over a window of T seconds, adds as a bias. The rms
// over the events after the first window must stay within twice that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "refclock.h"
#include "tagstream.h"

using namespace tdcmeasure;

namespace {

constexpr Channel kRef = 7;
constexpr Channel kEvent = 1;

struct Instrument {
  double offset;  // s: its clock's reading at common time 0
  double rate;    // fractional frequency error
  double drift;   // fractional frequency change per second
  double local(double t) const { return offset + t * (1 + rate) + 0.5 * drift * t * t; }
};

struct Case {
  const char* name;
  Instrument inst;
  double period;       // s
  double jitter;       // s, rms, on the edges
  std::size_t window;  // edges
  double duration;     // s
  std::size_t events;
  double missing;      // share of edges lost
  double unit;         // s, the instrument's tick
  double outUnit = 0;  // s, the common base's tick (0: the same)
};

struct Outcome {
  double rms = 0;        // mapped events against the truth, after the first window
  double rawRms = 0;     // raw times (constant offset removed) against the truth
  double bound = 0;      // what the jitter and the window allow
  std::size_t used = 0;  // events in the statistics
  double jitterSeen = 0, jitterTrue = 0;
  std::uint64_t unlocked = 0, edges = 0;
};

Outcome simulate(const Case& c, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> jitter(0, c.jitter);
  std::uniform_real_distribution<double> uniform(0, 1);
  const double outUnit = c.outUnit > 0 ? c.outUnit : c.unit;
  const auto ticks = [&](double s) { return static_cast<std::uint64_t>(std::llround(s / c.unit)); };

  struct Item {
    Tag tag;
    double truth;  // common time of an event; -1 for an edge
  };
  std::vector<Item> items;
  const auto edges = static_cast<std::int64_t>(c.duration / c.period);
  for (std::int64_t k = 1; k <= edges; ++k) {
    if (k > 2 && uniform(rng) < c.missing) continue;
    const double t = static_cast<double>(k) * c.period;
    items.push_back({Tag(kRef, tdc::TimeTag::RISING, ticks(c.inst.local(t) + jitter(rng))), -1});
  }
  for (std::size_t j = 0; j < c.events; ++j) {
    const double t = uniform(rng) * c.duration;
    items.push_back({Tag(kEvent, tdc::TimeTag::RISING, ticks(c.inst.local(t))), t});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.tag.timestamp < b.tag.timestamp; });

  // The first edge's common time, known to within a few ns (the offset to 10 ns).
  const double coarseOffset = std::round(c.inst.offset / 10e-9) * 10e-9;
  const auto edge0 =
      std::find_if(items.begin(), items.end(), [](const Item& i) { return i.tag.channel == kRef; });
  const double firstEdge = static_cast<double>(edge0->tag.timestamp) * c.unit - coarseOffset;
  ReferenceClock clock({.channel = kRef,
                        .periodSeconds = c.period,
                        .inputUnitSeconds = c.unit,
                        .outputUnitSeconds = c.outUnit,
                        .windowEdges = c.window,
                        .firstEdgeSeconds = std::max(0.0, firstEdge)});

  // Mapped in batches of random sizes, as an instrument delivers them.
  std::vector<Tag> out;
  std::vector<double> truths;
  std::uniform_int_distribution<std::size_t> batch(1, 5000);
  for (std::size_t at = 0; at < items.size();) {
    const std::size_t n = std::min(batch(rng), items.size() - at);
    std::vector<Tag> b;
    for (std::size_t i = at; i < at + n; ++i) b.push_back(items[i].tag);
    b.resize(clock.map(b));
    out.insert(out.end(), b.begin(), b.end());
    at += n;
  }
  for (const Item& i : items) {
    if (i.truth >= 0) truths.push_back(i.truth);
  }
  // The events that were mapped are the last ones (those before the lock were dropped).
  Outcome r;
  r.unlocked = clock.unlocked();
  r.edges = clock.edges();
  EXPECT_EQ(clock.outOfRange(), 0u);
  EXPECT_EQ(out.size() + clock.unlocked(), truths.size());
  const double warmUp = 1.5 * static_cast<double>(c.window) * c.period;
  double sum = 0, sumRaw = 0, sumRaw2 = 0;
  const std::size_t skip = truths.size() - out.size();
  for (std::size_t j = 0; j < out.size(); ++j) {
    EXPECT_EQ(out[j].channel, kEvent);  // the reference's edges are gone
    const double t = truths[skip + j];
    if (t < warmUp) continue;
    const double e = static_cast<double>(out[j].timestamp) * outUnit - t;
    sum += e * e;
    const double raw = c.inst.local(t) - t;  // what the instrument's own time says, less truth
    sumRaw += raw;
    sumRaw2 += raw * raw;
    ++r.used;
  }
  const double n = static_cast<double>(r.used);
  r.rms = std::sqrt(sum / n);
  r.rawRms = std::sqrt(std::max(0.0, sumRaw2 / n - (sumRaw / n) * (sumRaw / n)));
  const double q2 = c.unit * c.unit / 12;
  const double q2out = outUnit * outUnit / 12;
  const double sigma2 = c.jitter * c.jitter + q2;
  const double windowSpan = static_cast<double>(c.window) * c.period / (1 - c.missing);
  r.bound = std::sqrt(sigma2 * 4 / static_cast<double>(c.window) + q2 + q2out) +
            std::abs(c.inst.drift) * windowSpan * windowSpan / 12;
  r.jitterSeen = clock.jitterSeconds();
  r.jitterTrue = std::sqrt(sigma2);
  return r;
}

const std::vector<Case> kCases = {
    {"10 MHz, 50 ppm fast, 1 ppm/s drift, 10 ps jitter, 1000 edges",
     {1.2345678e-3, 50e-6, 1e-6},
     100e-9,
     10e-12,
     1000,
     10e-3,
     100000,
     0,
     1e-12},
    {"10 MHz, 50 ppm slow, 10 ps jitter, 100 edges, a tenth of the edges lost",
     {0.5e-3, -50e-6, -2e-6},
     100e-9,
     10e-12,
     100,
     4e-3,
     50000,
     0.1,
     1e-12},
    {"1 PPS, 50 ppm fast, 1 ns jitter, 16 edges",
     {0.3, 50e-6, 1e-11},
     1.0,
     1e-9,
     16,
     300,
     20000,
     0,
     1e-12},
    {"10 MHz, 50 ppm fast, TDC ticks of 3.90625 ps out in 1 ps",
     {2e-3, 50e-6, 0},
     100e-9,
     10e-12,
     500,
     4e-3,
     50000,
     0,
     3.90625e-12,
     1e-12},
};

TEST(ReferenceClock, MappedTimesStayWithinTheBoundOfJitterAndWindow) {
  std::uint64_t seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome r = simulate(c, seed++);
    ASSERT_GT(r.used, c.events / 2);
    std::printf("%s: rms %.3g s, bound %.3g s, raw %.3g s, jitter seen %.3g s\n", c.name, r.rms,
                r.bound, r.rawRms, r.jitterSeen);
    EXPECT_LE(r.rms, 2 * r.bound) << "rms " << r.rms << " s, bound " << r.bound << " s";
    // Without the clock the instrument's own time wanders off by far more.
    EXPECT_GT(r.rawRms, 100 * r.bound) << "raw rms " << r.rawRms << " s";
    // The clock's own measure of the jitter: its estimate from the n edges of the window has
    // the relative spread 1/sqrt(2 (n - 2)); five of those.
    const double spread = 1 / std::sqrt(2.0 * (static_cast<double>(c.window) - 2));
    EXPECT_NEAR(r.jitterSeen / r.jitterTrue, 1, 5 * spread);
  }
}

TEST(ReferenceClock, TenMegahertzWithTenPicosecondsOfJitterIsBelowTenPicoseconds) {
  const Outcome r = simulate(kCases[0], 99);
  EXPECT_LT(r.rms, 10e-12);
  EXPECT_GT(r.rawRms, 1e-9);
}

Tag at(Channel c, std::uint64_t t) {
  return Tag(c, tdc::TimeTag::RISING, t);
}

TEST(ReferenceClock, NumbersEdgesAcrossGapsAndRejectsStrayOnes) {
  // Period 1000 ticks, an exact clock: edge k at k x 1000 once the first (at 5000) is edge 5.
  ReferenceClock clock({.channel = 0,
                        .periodSeconds = 1e-9,
                        .inputUnitSeconds = 1e-12,
                        .windowEdges = 4,
                        .dropEdges = false});
  std::vector<Tag> tags = {at(1, 4000),               // before the first edge: no line yet
                           at(0, 5000), at(1, 5500),  // one edge: no line yet
                           at(0, 6000), at(1, 6250), at(0, 6500),  // half a period: stray
                           at(0, 9000),                            // two edges missing
                           at(1, 9999)};
  tags.resize(clock.map(tags));
  EXPECT_EQ(clock.unlocked(), 3u);  // 4000, the edge at 5000 and 5500
  EXPECT_EQ(clock.edges(), 3u);
  EXPECT_EQ(clock.rejectedEdges(), 1u);
  EXPECT_EQ(tags,
            (std::vector<Tag>{at(0, 6000), at(1, 6250), at(0, 6500), at(0, 9000), at(1, 9999)}));
  EXPECT_NEAR(clock.rateError(), 0, 1e-12);
}

TEST(ReferenceClock, RefusesOptionsItCannotWorkWith) {
  struct Bad {
    const char* name;
    ReferenceClock::Options o;
    const char* says;
  };
  const std::vector<Bad> bad = {
      {"no input unit", {.periodSeconds = 1e-7}, "input unit"},
      {"negative output unit", {.inputUnitSeconds = 1e-12, .outputUnitSeconds = -1}, "output unit"},
      {"period of one tick", {.periodSeconds = 1e-12, .inputUnitSeconds = 1e-12}, "at least 2"},
      {"window of one edge", {.inputUnitSeconds = 1e-12, .windowEdges = 1}, "2 to"},
      {"window too long for exact sums",
       {.periodSeconds = 1, .inputUnitSeconds = 1e-15, .windowEdges = 100000},
       "at most 2^60"},
      {"negative first edge", {.inputUnitSeconds = 1e-12, .firstEdgeSeconds = -1.0}, "first edge"},
      {"period not finite",
       {.periodSeconds = std::numeric_limits<double>::infinity(), .inputUnitSeconds = 1e-12},
       "period"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    try {
      ReferenceClock clock(b.o);
      ADD_FAILURE() << "taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
