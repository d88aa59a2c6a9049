// Histograms with logarithmic bins, for decays and correlations that span decades: start-stop
// (every stop against every start before it, as StartStop's MultiStart) and the correlation of
// two channels (every pair, both directions, as Correlation).
//
// Start-stop bins: [0, first), then `bins` bins whose edges are spaced evenly in log from
// `first` to `last`. Correlation bins: the same mirrored for negative delays, around a central
// bin [-first, first): 2 * bins + 1 in all. Edges are in seconds; a delay on an edge belongs to
// the bin above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "measurements.h"
#include "tagstream.h"

namespace tdcmeasure {

// `bins` edges spaced evenly in log from first to last (both included: bins + 1 values).
// std::invalid_argument unless 0 < first < last and 1 <= bins <= 65536.
std::vector<double> logEdges(double first, double last, std::size_t bins);

// A start-stop (lifetime) histogram with bins spaced evenly in log, for decays over decades:
// a bin from 0 to `first`, then `bins` bins from `first` to `last`.
class LogStartStop final : public Measurement {
 public:
  // The histogram and what it was made of.
  struct Data {
    std::vector<double> edges;          // seconds, from 0
    std::vector<std::uint64_t> counts;  // stops per bin
    std::uint64_t starts = 0;           // start tags seen
    std::uint64_t stops = 0;            // stop tags seen
    double duration = 0;                // seconds measured
  };
  // Bins from firstSeconds to lastSeconds as logEdges() gives them; std::invalid_argument for
  // channels that coincide or bad edges.
  LogStartStop(TagStream& stream, Channel start, Channel stop, double firstSeconds,
               double lastSeconds, std::size_t bins);
  ~LogStartStop() override;
  // The data accumulated so far, from any thread.
  Data getData() const;

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;

  Channel start_, stop_;
  std::vector<double> edges_;      // seconds
  std::vector<double> tickEdges_;  // ticks, from the first edge above 0
  std::uint64_t reach_ = 0;        // ticks
  std::vector<std::uint64_t> counts_;
  RecentTags starts_;
  std::uint64_t startCount_ = 0, stopCount_ = 0;
};

// The cross-correlation of two channels with bins spaced evenly in log on either side of a
// central bin (-first to +first), out to +-last.
class LogCorrelation final : public Measurement {
 public:
  // The histogram of t(b) - t(a), its g(2), and the singles.
  struct Data {
    std::vector<double> edges;          // seconds, from -last
    std::vector<std::uint64_t> counts;  // pairs per bin
    std::vector<double> g2;             // counts * T / (N_a * N_b * bin width); NaN without tags
    std::string note;                   // why g2 is NaN (g2Undefined); empty when it is not
    std::uint64_t countsA = 0;          // tags on a
    std::uint64_t countsB = 0;          // tags on b
    double duration = 0;                // seconds measured
  };
  // Bins from firstSeconds to lastSeconds on each side as logEdges() gives them;
  // std::invalid_argument for bad edges.
  LogCorrelation(TagStream& stream, Channel a, Channel b, double firstSeconds, double lastSeconds,
                 std::size_t bins);
  ~LogCorrelation() override;
  // The data accumulated so far, from any thread.
  Data getData() const;

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;
  void count(std::int64_t dt);

  Channel a_, b_;
  std::vector<double> edges_;      // seconds, all 2 * bins + 2
  std::vector<double> tickEdges_;  // ticks, the positive side from `first`
  std::uint64_t reach_ = 0;
  std::size_t bins_;
  std::vector<std::uint64_t> counts_;
  RecentTags recentA_, recentB_;
  std::uint64_t countA_ = 0, countB_ = 0;
};

}  // namespace tdcmeasure
