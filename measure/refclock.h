// A reference clock in software: locks one instrument's time base to a reference signal wired
// to one of its inputs (a 10 MHz clock or a pulse per second, shared by every instrument of a
// group), so that tag times of instruments that run on their own oscillators come out in one
// common time base: the reference's.
//
//   tdcmeasure::ReferenceClock clock({.channel = 7, .periodSeconds = 1e-7,
//                                     .inputUnitSeconds = ttmUnit, .outputUnitSeconds = 1e-12});
//   batch.resize(clock.map(batch));   // in place: common-base times, reference edges gone
//
// The model. The instrument's clock runs at its own rate and offset (and drifts slowly); edge k
// of the reference comes at common time k x P (P the nominal period). The clock numbers the
// edges it sees (a missing edge is counted by the periods that passed, an edge that is not a
// whole number of periods after the one before, within a quarter period, is rejected), and
// fits a straight line x(k) = a + b k by least squares over the last N edges (a sliding window
// of `windowEdges`), updated with each edge at a constant cost. A tag at instrument time x
// maps to P x (k_last + (x - x̂(k_last)) / b): the line of the window that ends at the last
// edge before it. The fit is causal: a tag needs no later edge, so nothing is held back.
//
// Common time 0: edge k is at k x P. The first edge's number is that of the edge nearest to
// `firstEdgeSeconds` when given (an estimate of the first edge's common time to better than
// half a period, e.g. from the instruments' start times or a common signal), else nearest to
// the first edge's raw time: then instruments whose raw times differ by more than half a
// period land whole periods apart (with a pulse per second, half a second is easy; with 10 MHz,
// 50 ns is not, and the group gives the estimate).
//
// What accuracy to expect (the error of a mapped tag against the reference):
//  - the edges' jitter σ (the reference's own and the instrument's single-shot precision on
//    that input, added in squares; plus a tick's quantisation, tick²/12) averaged by the fit:
//    the line at the end of a window of N equally spaced points has the variance
//    σ² (1/N + 3 (N - 1) / (N (N + 1))) ≈ 4 σ² / N, so the rms error is σ·sqrt(4/N);
//    e.g. 10 ps jitter, 1000 edges of 10 MHz (100 µs): 0.63 ps;
//  - the clock's bending within the window: a drift D (fractional frequency per second) over a
//    window of T seconds leaves the line D·T²/12 behind at its end (10 MHz, 100 µs, 1 ppm/s:
//    1e-15 s; a pulse per second, 16 s, 1 ppb/s: 21 ns). Choose N so that this stays well below
//    σ·sqrt(4/N): short windows for drifting clocks, long ones for jittery references;
//  - the rounding to whole output ticks: tick/sqrt(12).
//  Between edges the line is extrapolated by at most a period, which adds a share of about
//  2/N to the variance. jitterSeconds() measures σ from the edges about the line, and
//  expectedErrorSeconds() gives σ·sqrt(4/n) for the n edges in the window.
//  Until the window is full (the first N edges) the error is σ·sqrt(4/n) for the n so far;
//  tags before the second edge have no line yet and are dropped (unlocked()).
//
// Mapped times never go backwards: when a new edge moves the line back by a fraction of σ, a
// tag that would map before the one delivered last gets that one's time. A tag that would map
// before common time 0, or past 2^64 ticks, is dropped and counted (outOfRange()).
// Integers in, integers out: the sums of the fit are kept exactly (128-bit integers over the
// window, relative to its oldest edge), so hours of picosecond ticks lose no precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tagstream.h"

namespace tdcmeasure {

// One instrument's time base locked to a reference signal on one of its inputs (see above).
class ReferenceClock {
 public:
  // The reference's input and period, the units, and the fit's window.
  struct Options {
    Channel channel = 0;             // the input the reference is wired to
    double periodSeconds = 1e-7;     // its nominal period: 1e-7 (10 MHz), 1 (1 PPS)
    double inputUnitSeconds = 0;     // one tick of the instrument's timestamps
    double outputUnitSeconds = 0;    // one tick of the common time base; 0: the input's
    std::size_t windowEdges = 1000;  // edges in the fit, 2 to kMaxWindow
    bool dropEdges = true;           // leave the reference's own edges out of the output
    std::optional<double> firstEdgeSeconds =
        std::nullopt;  // common time of the first edge (see above)
  };
  // The most edges a fit's window may hold.
  static constexpr std::size_t kMaxWindow = std::size_t{1} << 20;

  // std::invalid_argument naming the option and its limits: units and period > 0 and finite,
  // the period at least 2 input ticks, the window from 2 to kMaxWindow edges and spanning at
  // most 2^60 / N input ticks (the fit's exact sums), firstEdgeSeconds >= 0.
  explicit ReferenceClock(const Options& options);

  // Maps `tags` (one instrument's, in time order) in place to the common base and returns how
  // many remain, moved to the front: the reference's edges (unless kept), tags before the lock
  // and tags out of range leave.
  std::size_t map(std::span<Tag> tags);

  // The options in force.
  const Options& options() const { return options_; }
  // True from the second edge on: tags are mapped.
  bool locked() const { return haveLine_; }
  // Edges taken.
  std::uint64_t edges() const { return edges_; }
  // Edges rejected (not a whole number of periods after the one before).
  std::uint64_t rejectedEdges() const { return rejected_; }
  // Tags dropped before the lock.
  std::uint64_t unlocked() const { return unlocked_; }
  // Tags dropped because they mapped out of range.
  std::uint64_t outOfRange() const { return outOfRange_; }
  // The instrument's rate against the reference, as a fraction: b / nominal - 1 (positive: its
  // clock runs fast). 0 before the lock.
  double rateError() const;
  // The edges' rms distance from the line (σ), in seconds; 0 with fewer than 3 edges.
  double jitterSeconds() const;
  // σ·sqrt(4/n): the rms error to expect at the window's end, in seconds (tick rounding apart).
  double expectedErrorSeconds() const;

 private:
  __extension__ typedef __int128 Wide;
  struct Edge {
    std::int64_t k;
    std::uint64_t x;
  };
  void addEdge(std::uint64_t x);
  void restart(std::int64_t k, std::uint64_t x);
  void add(const Edge& e);
  void remove(const Edge& e);
  void rebase();
  void refit();
  // `x` in the common base; false when out of range.
  bool toCommon(std::uint64_t x, std::uint64_t& out);

  Options options_;
  double nominal_;               // input ticks per period
  double periodOut_;             // output ticks per period
  std::int64_t periodOutWhole_;  // its whole part
  double periodOutFrac_;         // and the rest

  std::vector<Edge> window_;  // ring of the last N edges
  std::size_t first_ = 0, count_ = 0;
  std::uint64_t sinceRebase_ = 0;
  std::int64_t kBase_ = 0;
  std::uint64_t xBase_ = 0;
  Wide sk_ = 0, sx_ = 0, skk_ = 0, skx_ = 0;  // sums over the window, relative to the base

  // The line at the last edge: slope (input ticks per period), fitted time minus the edge's.
  double slope_ = 0, atLast_ = 0;
  std::int64_t kLast_ = 0;
  std::uint64_t xLast_ = 0;
  Wide baseWhole_ = 0;   // k_last x P in output ticks: whole part
  double baseFrac_ = 0;  // and fraction
  double gain_ = 0;      // output ticks per input tick

  bool haveLine_ = false;
  bool anyOut_ = false;
  std::uint64_t lastOut_ = 0;
  std::uint64_t edges_ = 0, rejected_ = 0, unlocked_ = 0, outOfRange_ = 0;
};

}  // namespace tdcmeasure
