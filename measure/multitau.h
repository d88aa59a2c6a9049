// Multi-tau correlation: the auto- or cross-correlation of two channels over many decades of
// lag (fluorescence correlation spectroscopy runs from nanoseconds to seconds) in one pass over
// the tags, with memory that does not grow with the longest lag.
//
// The tags are counted in bins of a base width (the stream's tick unless told otherwise). Level
// 0 correlates these bins at lags 0, 1, ... F-1 bins (F: the linear fine range, at least 2m);
// each further level sums pairs of bins of the level below, so that its bins are twice as wide,
// and correlates them at the next m lags (m: lags per octave), or m + 1 where m would end the
// level on an odd lag: the next level, of bins twice as wide, must take up exactly where this
// one ends, without a gap or an overlap. With F = 2m every level has m lags; with another F
// some levels have m + 1 until the levels settle. Level l thus covers lags of about
// F * 2^(l-1) to (F + m) * 2^(l-1) base bins, about m lags per octave, and keeps only the last
// few of its bins.
//
// The count of lag j on level l is the number of tag pairs (one on a, one on b) whose bins of
// that level lie j apart: floor(t_b / w) - floor(t_a / w) = j for the level's width w. Pairs a
// whole level-0 lag apart are counted exactly (with a base of one tick they are the pairs
// exactly j ticks apart, as a linear Correlation with one-tick bins counts them); on coarser
// levels a pair counts at the lags its bins span (a triangular weight around t_b - t_a).
// Cross-correlations give negative lags too (b before a); an autocorrelation (a == b) counts
// every pair once at its positive lag, and at lag 0 the ordered pairs of different tags.
//
// The finest levels, whose lags all lie within a short reach (unless told otherwise, about 32
// mean distances between the tags, at least 256 ns, narrower when the rate rises), count the
// pairs of recent tags directly as each tag arrives; the levels above bin and cascade. Both give
// the same counts: the split only saves time (a level where most bins hold one tag or none costs
// less counted directly).
//
// g(2) divides each count by what independent channels of the same rates would give over the
// measured time T: N_a * N_b * w / T * (1 - |lag| / T). G(tau) = g(2) - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tagstream.h"

namespace tdcmeasure {

// Auto- or cross-correlation with lag bins that double in width every `lagsPerOctave` lags
// (multi-tau), from the base width out to seconds, in one pass and in memory that does not grow
// with the longest lag.
class MultiTau final : public Measurement {
 public:
  // The lag bins and their counts, g(2) and G.
  struct Data {
    // One entry per lag bin, from the most negative lag (cross-correlations) to the largest.
    std::vector<double> lags;           // seconds: bins of the level apart times its width
    std::vector<double> widths;         // seconds: the level's bin width
    std::vector<std::uint64_t> counts;  // pairs per lag bin
    std::vector<double> g2;             // NaN (undefined) while a channel had no tags
    std::vector<double> G;              // g2 - 1 (NaN while a channel had no tags)
    std::string note;                   // why g2 is NaN (g2Undefined); empty when it is not
    std::uint64_t countsA = 0;          // tags on a
    std::uint64_t countsB = 0;          // tags on b
    double duration = 0;                // seconds measured
    double baseWidth = 0;               // seconds, the base bin width used (whole ticks)
  };
  // The bins' layout.
  struct Options {
    double baseSeconds = 0;          // 0: the stream's tick; else rounded to whole ticks (>= 1)
    unsigned int lagsPerOctave = 8;  // 1 to 1024
    std::size_t fineBins = 0;        // linear lags of the base width; at least 2 * lagsPerOctave
    // Levels whose lags all lie within this reach count the pairs of tags directly; the same
    // counts, faster (0: every level bins and cascades). Unset: about 32 mean distances
    // between the channels' tags, from the first tags after each start, at least 256 ns, and
    // narrower when the rate rises.
    std::optional<double> directSeconds = std::nullopt;
  };
  // maxLagSeconds: the levels go on until one reaches this lag; larger than the base width.
  // std::invalid_argument for bad arguments (the message names the limit).
  MultiTau(TagStream& stream, Channel a, Channel b, double maxLagSeconds, Options options);
  // The same with the default Options.
  MultiTau(TagStream& stream, Channel a, Channel b, double maxLagSeconds)
      : MultiTau(stream, a, b, maxLagSeconds, Options{}) {}
  ~MultiTau() override;
  // The data accumulated so far, from any thread.
  Data getData() const;
  // The base bin width used, in seconds.
  double baseWidth() const { return static_cast<double>(base_) * unitSeconds(); }

 private:
  struct Level {
    std::uint64_t open = 0;            // index of the open bin
    std::uint64_t a = 0, b = 0;        // its counts
    std::uint64_t first = 0, end = 0;  // lags [first, end) in bins of this level
    // The closed bins with tags less than `end` bins back, oldest first: a ring of
    // [head, tail) (a power of two >= end long). Sparse levels hold few; only they are
    // visited when a bin closes.
    std::uint64_t mask = 0, head = 0, tail = 0;
    std::vector<std::uint64_t> index, ringA, ringB;
    // Pairs per lag (first + k): b after a, a after b; one more at the end, never read, takes
    // the pairs a direct level counts outside its lags.
    std::vector<std::uint64_t> pos, neg;
  };
  // The base bins of recent tags on one channel, oldest first from `head`.
  struct Recent {
    std::vector<std::uint64_t> bins;
    std::size_t head = 0;
  };
  // The tags within a reach, and the levels their pairs count on.
  struct Reach {
    std::uint64_t bins = 0;  // base bins: pairs further apart lie beyond these levels
    Recent a, b;             // the tags (an autocorrelation keeps only a)
    // Pairs whose distance has w bits count on levels from[w] to to[w] - 1 at most.
    std::uint8_t from[65] = {}, to[65] = {};
  };
  // Levels below `direct` count the pairs of the tags within their short reach directly, as
  // each tag arrives (few pairs: a busy stream would climb every fine level for each tag);
  // the levels from `direct` on bin and cascade.
  struct Correlator {
    std::vector<Level> levels;
    bool autoCorrelation = false;
    std::size_t direct = 0;
    Reach now;
    // When the rate rises, the reach narrows: until the tags from before have left the old
    // reach, new tags pair with them directly on the old direct levels, and with each other
    // on the new ones and in the cascade.
    Reach before;
    bool narrowing = false;
    double narrowest = 0;  // base bins; 0: the reach stays as set
    void setReach(double bins);
    void narrow(std::size_t within);
    void add(std::uint64_t bin, bool isA, bool isB);
    void pairs(const Reach& r, Recent& recent, std::uint64_t bin, bool backward);
    void close(Level& v, std::size_t l);
    void push(std::size_t l, std::uint64_t index, std::uint64_t a, std::uint64_t b);
    void flush();
    void forgetHistory();
  };

  void onTags(std::span<const Tag> tags) override;
  void onTagsCounted(std::span<const Tag> tags);
  void onClear() override;
  void onStart() override;

  static constexpr double kDefaultReach = 256e-9;  // seconds, the least chosen reach
  Channel a_, b_;
  std::uint64_t base_ = 1;
  Correlator c_;
  std::uint64_t countA_ = 0, countB_ = 0;
  bool autoReach_ = false;    // the reach is chosen from the rate
  bool reachChosen_ = false;  // since the last start
};

}  // namespace tdcmeasure
