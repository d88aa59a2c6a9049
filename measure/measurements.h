// Measurements on a TagStream: count rates and count traces, N-fold coincidences, the
// cross-correlation of two channels with its g(2), and start-stop (lifetime) histograms.
//
// Each attaches to a stream when constructed, accumulates between start() and stop(), and
// returns its data as plain arrays with their axis from getData(), from any thread, while tags
// flow. Times on the axes are seconds; histogram axes are bin edges (one more than bins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tagstream.h"

namespace tdcmeasure {

// The width a software histogram uses for a requested bin width: the nearest whole number of
// ticks of the data, at least one. Timestamps are whole ticks, so a width between n and n + 1
// ticks would give bins of alternately n and n + 1 ticks: a comb of up to 1/n on flat data.
// The hardware histogram rounds its bin width the same way.
struct BinWidth {
  double seconds = 0;       // the width used
  std::uint64_t ticks = 1;  // the width used, in ticks
  bool rounded = false;     // the width used differs from the request
};
// requestedSeconds and unitSeconds positive and finite, at most 2^62 ticks;
// std::invalid_argument otherwise.
BinWidth roundBinWidth(double requestedSeconds, double unitSeconds);

// Memory a measurement may allocate from its settings (histograms, images, traces): 1 GiB unless
// set. A measurement whose arrays would need more is refused when it is made, naming the memory
// it would need, rather than failing for want of memory or taking the computer's. Applies to
// every measurement made afterwards, from any thread.
constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t{1} << 30;
// The limit now, in bytes.
std::uint64_t memoryLimit();
// bytes >= 1 MiB; std::invalid_argument otherwise.
void setMemoryLimit(std::uint64_t bytes);
// std::invalid_argument ("<what> needs 5.5 GB of memory, more than the limit of 1 GiB ...")
// when `bytes` (as computed from the settings, possibly beyond 2^64) exceed memoryLimit().
void checkMemory(const char* what, double bytes);

// Why g(2) has no value: empty when it has one (tags on both channels and time between them),
// else the reason, for a note beside the NaN.
std::string g2Undefined(Channel a, std::uint64_t countsA, Channel b, std::uint64_t countsB,
                        double duration);

// The bins on each side of 0 of a correlation over [-range, +range) with bins of `width` (0 on a
// bin edge, the range rounded up to whole bins): range positive and finite, at most 2^23 bins a
// side; std::invalid_argument otherwise.
std::size_t correlationHalfBins(double rangeSeconds, const BinWidth& width);

// A coincidence window in ticks of `unitSeconds`, the nearest whole number: windowSeconds 0 or
// more; std::invalid_argument otherwise.
std::uint64_t coincidenceWindowTicks(double windowSeconds, double unitSeconds);

// Bins of a time axis in stream ticks: `count` bins of roundBinWidth(width) from `lower`
// rounded to the nearest tick; every bin is the same whole number of ticks wide.
class Binning {
 public:
  // `count` 1 to 2^24 and a finite `lowerSeconds`, the whole axis within about 4e18 ticks of 0;
  // std::invalid_argument otherwise (and for a width roundBinWidth refuses).
  Binning(double lowerSeconds, double widthSeconds, std::size_t count, double unitSeconds);
  // Bin of a tick difference, or -1 outside [lower, lower + count * width).
  std::ptrdiff_t index(std::int64_t ticks) const {
    if (ticks < low_) return -1;
    const std::uint64_t i =
        (static_cast<std::uint64_t>(ticks) - static_cast<std::uint64_t>(low_)) / width_;
    return i < count_ ? static_cast<std::ptrdiff_t>(i) : -1;
  }
  // Number of bins.
  std::size_t count() const { return count_; }
  // Largest tick distance from 0 that any bin reaches.
  std::uint64_t reach() const { return reach_; }
  // The count() + 1 bin edges in seconds, lowest first.
  std::vector<double> edges() const;
  // The bin width used (see roundBinWidth).
  const BinWidth& width() const { return used_; }

 private:
  double unit_;
  std::size_t count_;
  BinWidth used_;
  std::int64_t low_ = 0;
  std::uint64_t width_ = 1;
  std::uint64_t reach_ = 0;
};

// Events per channel and their rates over the measured time.
class CountRate final : public Measurement {
 public:
  // What the measurement accumulated, one entry per channel in the order given.
  struct Data {
    std::vector<Channel> channels;      // the channels, as given to the constructor
    std::vector<std::uint64_t> counts;  // tags counted while running
    std::vector<double> rates;          // per second; 0 before any time has passed
    double duration = 0;                // seconds
  };
  // std::invalid_argument for an empty list.
  CountRate(TagStream& stream, std::vector<Channel> channels);
  ~CountRate() override;
  // A copy of the data so far (any thread, while tags flow).
  Data getData() const;

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;

  std::vector<Channel> channels_;
  std::uint64_t counts_[256] = {};
};

// Counts per channel in consecutive bins of tag time, the newest `bins` of them (a rolling
// window). Bin 0 starts at the first tag after start() or clear().
class CountTrace final : public Measurement {
 public:
  // The newest bins of every channel.
  struct Data {
    std::vector<Channel> channels;                   // the channels, as given to the constructor
    std::vector<double> edges;                       // seconds since the first tag
    std::vector<std::vector<std::uint64_t>> counts;  // [channel][bin], oldest bin first
  };
  // binWidthSeconds is rounded to whole ticks (roundBinWidth). std::invalid_argument for no
  // channels, no bins or a bin width that is not positive.
  CountTrace(TagStream& stream, std::vector<Channel> channels, double binWidthSeconds,
             std::size_t bins);
  ~CountTrace() override;
  // A copy of the newest bins (any thread, while tags flow); the newest bin is still filling.
  Data getData() const;
  // The bin width used.
  const BinWidth& binWidth() const { return width_; }

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  // Bin 0 starts at `tick`: the bins of parts of a recording that start on bin edges line up.
  void onCountFrom(std::uint64_t tick) override;

  std::vector<Channel> channels_;
  int slotOf_[256];
  BinWidth width_;
  std::size_t bins_;
  bool started_ = false;
  std::uint64_t origin_ = 0;
  std::uint64_t newest_ = 0;                      // absolute index of the newest bin
  std::vector<std::vector<std::uint64_t>> ring_;  // [channel][absolute bin % bins]
};

// N-fold coincidences: a group of channels counts one coincidence when every channel of the
// group has a tag within the window, i.e. the newest and the oldest of these tags lie at most
// `window` apart (inclusive: exactly `window` apart is a coincidence). It is counted at the tag
// that completes it, with the newest waiting tag of every other channel, and its tags take part
// in no other coincidence of that group; tags of the group not used wait for the next one as
// long as they are within the window (at most 65536 per channel and group).
class Coincidences final : public Measurement {
 public:
  // Coincidences per group, in the order the groups were given.
  struct Data {
    std::vector<std::vector<Channel>> groups;  // the groups, as given to the constructor
    std::vector<std::uint64_t> counts;         // coincidences counted while running
    std::vector<double> rates;                 // per second
    double duration = 0;                       // seconds of tag time measured (duration())
  };
  // Each group has at least two different channels. windowSeconds >= 0 is rounded to ticks.
  // std::invalid_argument otherwise.
  Coincidences(TagStream& stream, std::vector<std::vector<Channel>> groups, double windowSeconds);
  ~Coincidences() override;
  // A copy of the counts so far (any thread, while tags flow).
  Data getData() const;

 private:
  struct Group {
    std::vector<Channel> channels;
    // Per channel of the group: its unused tags within the window, oldest first.
    std::vector<std::deque<std::uint64_t>> waiting;
    std::uint64_t count = 0;
  };
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;

  std::vector<Group> groups_;
  // Per channel: (group, position in the group).
  std::vector<std::pair<std::size_t, std::size_t>> member_[256];
  std::uint64_t window_;
};

// Times of the most recent tags of one channel within a reach.
class RecentTags {
 public:
  // Adds a time (in ticks, not older than the times pushed before).
  void push(std::uint64_t t) { v_.push_back(t); }
  // Times stored, including forgotten ones not yet released (the memory in use).
  std::size_t stored() const { return v_.size(); }
  // Forgets tags more than `reach` before t.
  void prune(std::uint64_t t, std::uint64_t reach) {
    while (head_ < v_.size() && t - v_[head_] > reach) ++head_;
    if (head_ > 1024 && head_ * 2 > v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // The times kept, oldest first: [begin(), end()); valid until the next push, prune or clear.
  const std::uint64_t* begin() const { return v_.data() + head_; }
  // End of the times kept (see begin()).
  const std::uint64_t* end() const { return v_.data() + v_.size(); }
  // Forgets every time and releases the memory's contents.
  void clear() {
    v_.clear();
    head_ = 0;
  }

 private:
  std::vector<std::uint64_t> v_;
  std::size_t head_ = 0;
};

// Cross-correlation of channels a and b: a histogram of t_b - t_a over [-range, +range) for
// every pair of a tag on a and a tag on b (both directions; a channel with itself gives every
// ordered pair of different tags). g(2) normalises each bin by what uncorrelated channels of
// the same rates would give: counts * T / (N_a * N_b * binWidth).
class Correlation final : public Measurement {
 public:
  // The histogram and its normalisation.
  struct Data {
    std::vector<double> edges;          // seconds, from -n bin widths to +n
    std::vector<std::uint64_t> counts;  // pairs per bin, one fewer than edges
    std::vector<double> g2;             // NaN (undefined) while a channel had no tags
    std::string note;                   // why g2 is NaN (g2Undefined); empty when it is not
    // Tags counted on channel a while running.
    std::uint64_t countsA = 0, countsB = 0;  // countsB: tags on channel b while running
    double duration = 0;                     // seconds of tag time measured (duration())
    // g(2) at zero delay: the mean of g2 over the bins whose centres lie within +-window
    // seconds of 0, at least the two bins next to 0 (the pairs there over the accidentals);
    // NaN while a channel has no tags.
    double g2AtZero(double window = 0) const;
  };
  // rangeSeconds > 0, binWidthSeconds > 0, at most 2^24 bins; std::invalid_argument otherwise.
  // The bin width is rounded to whole ticks (roundBinWidth). 0 is a bin edge: the bins run from
  // -n to +n bin widths, n = range / width rounded up (the range covered is at least asked).
  Correlation(TagStream& stream, Channel a, Channel b, double rangeSeconds, double binWidthSeconds);
  ~Correlation() override;
  // A copy of the histogram and g(2) so far (any thread, while tags flow).
  Data getData() const;
  // The bin width used.
  const BinWidth& binWidth() const { return bins_.width(); }
  // Tag times held for pairing with later tags (memory in use). Only tags within the range of
  // the newest tag are kept, whether or not the partner channel fires.
  std::size_t held() const;

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;

  Channel a_, b_;
  Binning bins_;
  std::vector<std::uint64_t> counts_;
  RecentTags recentA_, recentB_;
  std::uint64_t countA_ = 0, countB_ = 0;
};

// Start-stop histogram: the time from a start tag to a stop tag in bins of any width from 0.
// MultiStart: every stop against every start before it within the range (with the SYNC channel
// as start and a range within the SYNC period: each photon against its own SYNC, the common
// TCSPC arrangement). SingleStart: a start waits for the first stop after it and is then used
// up; a newer start replaces a waiting one. A stop with the same timestamp as a start counts
// when it comes after the start in the stream.
class StartStop final : public Measurement {
 public:
  // How starts pair with stops (see the class).
  enum class Mode {
    MultiStart,  // every stop against every start before it within the range
    SingleStart  // a start waits for the first stop after it and is used up
  };
  // The histogram and the tags it came from.
  struct Data {
    std::vector<double> edges;          // seconds from the start
    std::vector<std::uint64_t> counts;  // stops per bin, one fewer than edges
    // Start tags seen while running.
    std::uint64_t starts = 0, stops = 0;  // stops: stop tags seen while running
    double duration = 0;                  // seconds of tag time measured (duration())
  };
  // start != stop, binWidthSeconds > 0, 1 to 2^24 bins; std::invalid_argument otherwise. The
  // bin width is rounded to whole ticks (roundBinWidth).
  StartStop(TagStream& stream, Channel start, Channel stop, double binWidthSeconds,
            std::size_t bins, Mode mode = Mode::MultiStart);
  ~StartStop() override;
  // A copy of the histogram so far (any thread, while tags flow).
  Data getData() const;
  // The bin width used.
  const BinWidth& binWidth() const { return bins_.width(); }
  // Start times held for later stops (memory in use): only those within the range.
  std::size_t held() const;

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;

  Channel start_, stop_;
  Mode mode_;
  Binning bins_;
  std::vector<std::uint64_t> counts_;
  RecentTags starts_;
  bool waiting_ = false;
  std::uint64_t waitingSince_ = 0;
  std::uint64_t startCount_ = 0, stopCount_ = 0;
};

}  // namespace tdcmeasure
