// Two-dimensional start-stop histograms and start-multistop histograms in sweeps.
//
// Histogram2D: for each start, the delays to the first stop on channel x and to the first stop
// on channel y after it (e.g. heralded or cascade emission). A start is binned once both stops
// came; it is counted as missed when a newer start comes first, or when a delay would lie
// beyond its axis. Every start thus lands exactly once: in a bin, or among the missed.
//
// TimeDifferences: every stop against the newest start before it (within the range) in the
// histogram of the current row; a sweep marker moves on to the next row. After the last row
// the rows either wrap around to the first (accumulating on top) or the measurement stops
// filling. Each row also counts its starts, so that every start is held by exactly one row
// (or counted as after the last row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "measurements.h"
#include "tagstream.h"

namespace tdcmeasure {

// For each start, the delays to the first stops on two channels, as a 2-D histogram (see the
// top of this file).
class Histogram2D final : public Measurement {
 public:
  // The 2-D histogram and its axes.
  struct Data {
    std::vector<double> xEdges;         // seconds from the start, the x axis
    std::vector<double> yEdges;         // seconds from the start, the y axis
    std::vector<std::uint64_t> counts;  // [x * yBins + y]
    std::uint64_t starts = 0;           // every start seen
    std::uint64_t missed = 0;           // starts not binned (a newer start, or off the axes)
    double duration = 0;                // seconds measured
  };
  // start, x and y different; bin widths > 0; 1 to 4096 bins per axis.
  // std::invalid_argument otherwise.
  Histogram2D(TagStream& stream, Channel start, Channel x, Channel y, double xBinSeconds,
              std::size_t xBins, double yBinSeconds, std::size_t yBins);
  ~Histogram2D() override;
  // The data accumulated so far, from any thread.
  Data getData() const;
  // The x bin width used (rounded to whole ticks, see roundBinWidth).
  const BinWidth& xBinWidth() const { return xBins_.width(); }
  // The y bin width used.
  const BinWidth& yBinWidth() const { return yBins_.width(); }

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;
  // A start waiting for its stops goes on waiting: the tag that completes it counts it.
  void onCountFrom(std::uint64_t tick) override;
  void finish();

  Channel start_, x_, y_;
  Binning xBins_, yBins_;
  std::vector<std::uint64_t> counts_;
  bool waiting_ = false;
  std::uint64_t since_ = 0;
  std::ptrdiff_t xi_ = -2, yi_ = -2;  // -2: no stop yet; -1: beyond the axis
  std::uint64_t starts_ = 0, missed_ = 0;
};

// Start-multistop histograms, one row per sweep (see the top of this file).
class TimeDifferences final : public Measurement {
 public:
  // What follows the last row: wrap around to the first, or stop filling.
  enum class AfterLastRow { Wrap, Stop };
  // The rows of histograms and what filled them.
  struct Data {
    std::vector<double> edges;             // seconds from the start
    std::vector<std::uint64_t> counts;     // [row * bins + bin]
    std::vector<std::uint64_t> rowStarts;  // starts while each row was current
    std::uint64_t sweeps = 0;              // sweep markers seen
    std::uint64_t starts = 0;              // every start seen
    std::uint64_t startsAfterLastRow = 0;  // with AfterLastRow::Stop
    double duration = 0;                   // seconds measured
  };
  // start, stop and sweep different; 1 to 65536 rows; bins as for StartStop, at most 2^26 in
  // all. std::invalid_argument otherwise.
  TimeDifferences(TagStream& stream, Channel start, Channel stop, Channel sweep,
                  double binWidthSeconds, std::size_t bins, std::size_t rows,
                  AfterLastRow after = AfterLastRow::Wrap);
  ~TimeDifferences() override;
  // The data accumulated so far, from any thread.
  Data getData() const;
  // The bin width used (rounded to whole ticks, see roundBinWidth).
  const BinWidth& binWidth() const { return bins_.width(); }

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;

  Channel start_, stop_, sweep_;
  Binning bins_;
  std::size_t rows_;
  AfterLastRow after_;
  std::vector<std::uint64_t> counts_, rowStarts_;
  std::size_t row_ = 0;
  bool done_ = false;  // past the last row with AfterLastRow::Stop
  bool started_ = false;
  std::uint64_t startAt_ = 0;
  std::uint64_t sweeps_ = 0, starts_ = 0, after_last_ = 0;
};

}  // namespace tdcmeasure
