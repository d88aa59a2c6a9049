/*
 * Turns a stream of time tags into two kinds of delay histograms. Histogram2D keeps one pending
 * start at a time and records the bin of the first x stop and of the first y stop after it.
 * finish() then adds that pair to a flat x-major array or counts the start as missed.
 * TimeDifferences bins every stop against the newest start into the row chosen by sweep markers,
 * wrapping or stopping after the last row. getData() copies everything under mutex_, and the
 * onClear, onStart and onCountFrom hooks reset or close the pending state.
 */
#include "timediff.h"

#include <algorithm>
#include <stdexcept>

namespace tdcmeasure {

namespace {

// Runs inside the member initialiser list, so a bad count throws before a Binning is built from
// it, e.g. 0 or 5000 bins.
std::size_t axisBins(std::size_t bins) {
  if (bins < 1 || bins > 4096) throw std::invalid_argument("Bins per axis must be from 1 to 4096");
  return bins;
}

}  // namespace

Histogram2D::Histogram2D(TagStream& stream, Channel start, Channel x, Channel y, double xBinSeconds,
                         std::size_t xBins, double yBinSeconds, std::size_t yBins)
    : Measurement(stream),
      start_(start),
      x_(x),
      y_(y),
      xBins_(0.0, xBinSeconds, axisBins(xBins), unitSeconds()),
      yBins_(0.0, yBinSeconds, axisBins(yBins), unitSeconds()) {
  // detach() comes before the throw because a destructor does not run for an object whose
  // constructor throws.
  if (start == x || start == y || x == y) {
    detach();
    throw std::invalid_argument("Start, x and y must be different channels");
  }
  requireChannels({start, x, y});
  // The counts, and the copy getData() returns: the counts and both axes.
  checkMemory("2-D histogram",
              16.0 * static_cast<double>(xBins_.count()) * static_cast<double>(yBins_.count()) +
                  8.0 * static_cast<double>(xBins_.count() + yBins_.count() + 2));
  // Laid out x-major: with 4 y bins, x bin 2 and y bin 1 land at index 2 * 4 + 1 = 9.
  counts_.assign(xBins_.count() * yBins_.count(), 0);
}

Histogram2D::~Histogram2D() {
  detach();
}

// Bins the start only when both indices are valid bins. Otherwise an index of -1 (beyond its axis)
// or -2 (no stop came before a newer start) makes the start missed. Clearing waiting_ makes later
// stops be ignored until the next start.
void Histogram2D::finish() {
  if (xi_ >= 0 && yi_ >= 0) {
    ++counts_[static_cast<std::size_t>(xi_) * yBins_.count() + static_cast<std::size_t>(yi_)];
  } else {
    ++missed_;
  }
  waiting_ = false;
}

void Histogram2D::onTags(std::span<const Tag> tags) {
  for (const Tag& t : tags) {
    if (t.channel == start_) {
      if (waiting_) finish();  // a stop missing: missed
      ++starts_;
      waiting_ = true;
      since_ = t.timestamp;
      // -2 on both axes marks "no stop yet".
      xi_ = yi_ = -2;
    } else if (waiting_ && (t.channel == x_ || t.channel == y_)) {
      const bool isX = t.channel == x_;
      std::ptrdiff_t& i = isX ? xi_ : yi_;
      // A channel that already has its index keeps it, so only the first stop of each channel
      // after the start is used.
      if (i != -2) continue;  // not the first stop of its channel
      const Binning& b = isX ? xBins_ : yBins_;
      const std::uint64_t dt = t.timestamp - since_;
      i = dt <= b.reach() ? b.index(static_cast<std::int64_t>(dt)) : -1;
      // An off-axis delay ends the start at once without waiting for the other channel. Example: x
      // arrives in bin 3 while yi_ is still -2, so it waits; y then arrives in bin 0, and
      // counts_[3 * yBins + 0] is incremented.
      if (i == -1 || (xi_ != -2 && yi_ != -2)) finish();
    }
  }
}

void Histogram2D::onClear() {
  std::fill(counts_.begin(), counts_.end(), 0);
  starts_ = missed_ = 0;
  waiting_ = false;
}

// Unlike onClear, waiting_ and the indices stay, so a start pending across this point is completed
// by its later stops.
void Histogram2D::onCountFrom(std::uint64_t /*tick*/) {
  std::fill(counts_.begin(), counts_.end(), 0);
  starts_ = missed_ = 0;
}

void Histogram2D::onStart() {
  // A start of the last running period that still waits never meets a stop of this one.
  if (waiting_) {
    ++missed_;
    waiting_ = false;
  }
}

Histogram2D::Data Histogram2D::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.xEdges = xBins_.edges();
  d.yEdges = yBins_.edges();
  d.counts = counts_;
  d.starts = starts_;
  // A start still waiting for a stop counts as missed until its stops come.
  d.missed = missed_ + (waiting_ ? 1 : 0);
  d.duration = durationLocked();
  return d;
}

// ---------------------------------------------------------------------------------------------

TimeDifferences::TimeDifferences(TagStream& stream, Channel start, Channel stop, Channel sweep,
                                 double binWidthSeconds, std::size_t bins, std::size_t rows,
                                 AfterLastRow after)
    : Measurement(stream),
      start_(start),
      stop_(stop),
      sweep_(sweep),
      bins_(0.0, binWidthSeconds, bins, unitSeconds()),
      rows_(rows),
      after_(after) {
  // The try covers every check, including requireChannels and checkMemory, so any throw detaches
  // first.
  try {
    if (start == stop || start == sweep || stop == sweep) {
      throw std::invalid_argument("Start, stop and sweep must be different channels");
    }
    if (rows < 1 || rows > 65536) throw std::invalid_argument("Rows must be from 1 to 65536");
    // Example: 65536 rows of 1024 bins is exactly 2^26 and is accepted; 1025 bins would not be.
    if (rows * bins > (std::size_t{1} << 26)) {
      throw std::invalid_argument("Rows times bins must be at most 67108864");
    }
    requireChannels({start, stop, sweep});
    // The rows and their starts, and the copy getData() returns: the same and the edges.
    checkMemory("Time differences",
                16.0 * static_cast<double>(rows) * (static_cast<double>(bins_.count()) + 1.0) +
                    8.0 * static_cast<double>(bins_.count() + 1));
  } catch (...) {
    detach();
    throw;
  }
  counts_.assign(rows * bins, 0);
  rowStarts_.assign(rows, 0);
}

TimeDifferences::~TimeDifferences() {
  detach();
}

// started_ stays true after a stop, so several stops pair with the same start (multistop) until a
// newer start replaces startAt_. Stops beyond reach are dropped without being counted anywhere.
void TimeDifferences::onTags(std::span<const Tag> tags) {
  const std::uint64_t reach = bins_.reach();
  const std::size_t bins = bins_.count();
  for (const Tag& t : tags) {
    if (t.channel == stop_) {
      if (!started_) continue;
      const std::uint64_t dt = t.timestamp - startAt_;
      if (dt > reach) continue;
      const auto i = bins_.index(static_cast<std::int64_t>(dt));
      if (i >= 0) ++counts_[row_ * bins + static_cast<std::size_t>(i)];
    } else if (t.channel == start_) {
      ++starts_;
      // Once done_, starts are counted in starts_ and after_last_ only, so no row holds them.
      if (done_) {
        ++after_last_;
        continue;
      }
      ++rowStarts_[row_];
      started_ = true;
      startAt_ = t.timestamp;
    } else if (t.channel == sweep_) {
      // The next row; its stops pair only with its own starts.
      ++sweeps_;
      started_ = false;
      if (done_) continue;
      // Example with rows_ = 3: sweeps move the row 0 to 1 to 2, and the third sweep then goes to
      // row 0 with Wrap, or sets done_ with Stop.
      if (row_ + 1 < rows_) {
        ++row_;
      } else if (after_ == AfterLastRow::Wrap) {
        row_ = 0;
      } else {
        done_ = true;
      }
    }
  }
}

void TimeDifferences::onClear() {
  std::fill(counts_.begin(), counts_.end(), 0);
  std::fill(rowStarts_.begin(), rowStarts_.end(), 0);
  row_ = 0;
  done_ = false;
  sweeps_ = starts_ = after_last_ = 0;
}

// A new running period drops the held start, so its first stops cannot pair with a start from the
// previous period.
void TimeDifferences::onStart() {
  started_ = false;
}

TimeDifferences::Data TimeDifferences::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.edges = bins_.edges();
  d.counts = counts_;
  d.rowStarts = rowStarts_;
  d.sweeps = sweeps_;
  d.starts = starts_;
  d.startsAfterLastRow = after_last_;
  d.duration = durationLocked();
  return d;
}

}  // namespace tdcmeasure
