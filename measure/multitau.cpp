#include "multitau.h"

#include "measurements.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tdcmeasure {

MultiTau::MultiTau(TagStream& stream, Channel a, Channel b, double maxLagSeconds, Options options)
    : Measurement(stream), a_(a), b_(b) {
  try {
    requireChannels({a, b});
    const double unit = unitSeconds();
    if (options.lagsPerOctave < 1 || options.lagsPerOctave > 1024) {
      throw std::invalid_argument("Lags per octave must be from 1 to 1024");
    }
    if (!(options.baseSeconds >= 0) || !std::isfinite(options.baseSeconds)) {
      throw std::invalid_argument("Base bin width must not be negative");
    }
    const double base = std::round(options.baseSeconds / unit);
    if (!(base < 1e15)) throw std::invalid_argument("Base bin width must be below 1e15 ticks");
    base_ = base < 1 ? 1 : static_cast<std::uint64_t>(base);
    const std::uint64_t m = options.lagsPerOctave;
    if (options.fineBins > (std::size_t{1} << 20)) {
      throw std::invalid_argument("Fine range must be at most 1048576 bins");
    }
    std::uint64_t fine = std::max<std::uint64_t>(2 * m, options.fineBins);
    fine += fine % 2;
    const double maxLag = maxLagSeconds / unit / static_cast<double>(base_);  // base bins
    if (!(maxLag > 1) || !std::isfinite(maxLag)) {
      throw std::invalid_argument("Longest lag must be longer than the base bin width");
    }
    c_.autoCorrelation = a == b;
    // The levels' lags [first, end): the fine level's, then about m more on each level above,
    // up to the longest lag.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    std::uint64_t first = 0, end = fine;
    for (std::size_t l = 0;; ++l) {
      if (l >= 62 || (base_ << l) > (std::uint64_t{1} << 62) / end) {
        throw std::invalid_argument(outOfRange("Longest lag", maxLagSeconds, 0x1p62, unit));
      }
      spans.emplace_back(first, end);
      // Largest lag of this level in base bins.
      if (static_cast<double>(end - 1) * std::ldexp(1.0, static_cast<int>(l)) >= maxLag) break;
      first = end / 2;
      end = first + m;
      end += end % 2;
    }
    // Each level's ring (index, a, b: a power of two long) and its lags (pos, neg); getData()
    // copies them all and returns five values per lag and direction.
    double words = 0;
    for (const auto& [f, e] : spans) {
      words += 3.0 * static_cast<double>(std::bit_ceil(e)) + 2.0 * static_cast<double>(e - f);
    }
    double lags = 0;
    for (const auto& [f, e] : spans) lags += 2.0 * static_cast<double>(e - f);
    checkMemory("Multi-tau correlation", 8.0 * (2.0 * words + 5.0 * lags));
    for (const auto& [f, e] : spans) {
      Level v;
      v.first = f;
      v.end = e;
      const std::uint64_t ring = std::bit_ceil(e);
      v.mask = ring - 1;
      v.index.assign(ring, 0);
      v.ringA.assign(ring, 0);
      v.ringB.assign(ring, 0);
      v.pos.assign(e - f + 1, 0);
      v.neg.assign(e - f + 1, 0);
      c_.levels.push_back(std::move(v));
    }
    // Direct pair counting on the levels whose lags all lie within the reach.
    if (options.directSeconds) {
      if (!(*options.directSeconds >= 0)) {
        throw std::invalid_argument("Reach of direct counting must not be negative");
      }
      c_.setReach(*options.directSeconds / unit / static_cast<double>(base_));
    } else {
      autoReach_ = true;
      c_.narrowest = kDefaultReach / unit / static_cast<double>(base_);
      c_.setReach(c_.narrowest);
    }
  } catch (...) {
    detach();
    throw;
  }
}

// The levels whose lags all lie within `bins` base bins count their pairs directly.
void MultiTau::Correlator::setReach(double bins) {
  direct = 0;
  Reach& r = now;
  r.bins = 0;
  while (direct < levels.size() && std::ldexp(static_cast<double>(levels[direct].end + 1),
                                              static_cast<int>(direct)) <= bins) {
    r.bins = (levels[direct].end + 1) << direct;
    ++direct;
  }
  // The direct levels a pair of each distance's bit width can count on: those where the
  // distance's bins, floor(d / 2^l) or one more, reach into the level's lags.
  for (int w = 0; w <= 64; ++w) r.from[w] = r.to[w] = 0;
  for (int w = 1; w <= 64 && direct != 0; ++w) {
    const std::uint64_t low = std::uint64_t{1} << (w - 1);
    if (low >= r.bins) break;
    const std::uint64_t high = std::min<std::uint64_t>(
        w == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1, r.bins - 1);
    bool any = false;
    for (std::size_t l = 0; l < direct; ++l) {
      if ((low >> l) < levels[l].end && (high >> l) + 1 >= levels[l].first) {
        if (!any) r.from[w] = static_cast<std::uint8_t>(l);
        r.to[w] = static_cast<std::uint8_t>(l + 1);
        any = true;
      }
    }
  }
}

// `within` tags lie within the reach on one channel, far more than the reach was chosen for:
// it narrows to about 32 mean distances (not below `narrowest`). The levels it leaves start
// binning with the next tag; their pairs with the tags before are still counted directly.
void MultiTau::Correlator::narrow(std::size_t within) {
  const double bins =
      std::max(narrowest, 32.0 * static_cast<double>(now.bins) / static_cast<double>(within));
  const std::size_t was = direct;
  before = std::move(now);
  now = Reach{};
  setReach(bins);
  if (direct >= was) {  // no level to leave
    direct = was;
    now = std::move(before);
    before = Reach{};
    return;
  }
  narrowing = true;
}

MultiTau::~MultiTau() {
  detach();
}

// Bin `open` of level l closes: its pairs with the earlier bins of the level are counted and
// it joins the history.
void MultiTau::Correlator::close(Level& v, std::size_t l) {
  const std::uint64_t c = v.open, a = v.a, b = v.b, first = v.first, end = v.end, mask = v.mask;
  std::uint64_t* const index = v.index.data();
  std::uint64_t* const ringA = v.ringA.data();
  std::uint64_t* const ringB = v.ringB.data();
  std::uint64_t head = v.head;
  const std::uint64_t tail = v.tail;
  // On sparse levels even the newest bin is too old: all go at once.
  if (head != tail && c - index[(tail - 1) & mask] >= end) head = tail;
  while (head != tail && c - index[head & mask] >= end) ++head;
  if (l == 0) v.pos[0] += autoCorrelation ? a * (a - 1) : a * b;
  std::uint64_t* const pos = v.pos.data();
  std::uint64_t* const neg = v.neg.data();
  for (std::uint64_t e = head; e != tail; ++e) {
    const std::uint64_t slot = e & mask, j = c - index[slot];
    if (j < first) break;  // the newer bins lie closer still
    if (autoCorrelation) {
      pos[j - first] += a * ringA[slot];
    } else {
      pos[j - first] += b * ringA[slot];
      neg[j - first] += a * ringB[slot];
    }
  }
  const std::uint64_t slot = tail & mask;
  index[slot] = c;
  ringA[slot] = a;
  ringB[slot] = b;
  v.head = head;
  v.tail = tail + 1;
}

// The pairs of a tag in base bin `bin` with the recent tags on the other channel (on the same
// one for an autocorrelation): b after a, or with `backward` a after b.
void MultiTau::Correlator::pairs(const Reach& r, Recent& recent, std::uint64_t bin, bool backward) {
  std::size_t head = recent.head;
  const std::uint64_t* bins = recent.bins.data();
  const std::size_t n = recent.bins.size();
  while (head != n && bin - bins[head] >= r.bins) ++head;
  if (head > 1024 && head * 2 > n) {
    recent.bins.erase(recent.bins.begin(), recent.bins.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
    bins = recent.bins.data();
  }
  recent.head = head;
  const std::size_t end = recent.bins.size();
  for (std::size_t e = head; e != end; ++e) {
    const std::uint64_t p = bins[e], d = bin - p;
    if (d == 0) {
      // Lag 0: every pair of a and b tags in one bin; ordered pairs for an autocorrelation.
      levels[0].pos[0] += autoCorrelation ? 2 : 1;
      continue;
    }
    const auto w = static_cast<std::size_t>(std::bit_width(d));
    // Read once: the stores below could alias the byte tables.
    const std::size_t from = r.from[w], to = r.to[w];
    for (std::size_t l = from; l < to; ++l) {
      Level& v = levels[l];
      // Lags outside the level's go to the spare count at the end.
      const std::uint64_t k = (bin >> l) - (p >> l) - v.first, size = v.end - v.first;
      (backward ? v.neg : v.pos)[k < size ? k : size] += 1;
    }
  }
}

// A tag in base bin `bin`: its pairs with the recent tags on the direct levels, then its count
// into the cascade.
void MultiTau::Correlator::add(std::uint64_t bin, bool isA, bool isB) {
  if (autoCorrelation) isB = false;
  // The tag goes to the cascade where it started even if the reach narrows after it: it is
  // one of the tags from before.
  const std::size_t level = direct;
  if (narrowing) {
    // Its pairs with the tags from before the reach narrowed, on the old direct levels.
    if (autoCorrelation || isB) {
      pairs(before, before.a, bin, false);
    } else {
      pairs(before, before.b, bin, true);
    }
    const auto last = [](const Recent& r) { return r.bins.empty() ? 0 : r.bins.back(); };
    if (bin - std::max(last(before.a), last(before.b)) >= before.bins) {
      narrowing = false;
      before = Reach{};
    }
  }
  if (direct != 0) {
    Recent& other = autoCorrelation || isB ? now.a : now.b;
    pairs(now, other, bin, !autoCorrelation && isA);
    Recent& own = isA ? now.a : now.b;
    own.bins.push_back(bin);
    // Far more tags within the reach than it was chosen for: the rate rose.
    const std::size_t within = other.bins.size() - other.head;
    if (narrowest > 0 && !narrowing && within > 128) narrow(within);
  }
  push(level, bin >> level, isA, isB);
}

// Adds counts to bin `index` of level l; the open bin before it closes and moves up a level.
void MultiTau::Correlator::push(std::size_t l, std::uint64_t index, std::uint64_t a,
                                std::uint64_t b) {
  const std::size_t n = levels.size();
  while (l < n) {
    Level& v = levels[l];
    if (index == v.open) {
      v.a += a;
      v.b += b;
      return;
    }
    const std::uint64_t ca = v.a, cb = v.b, parent = v.open >> 1;
    const bool full = (ca | cb) != 0;
    if (full) close(v, l);
    v.open = index;
    v.a = a;
    v.b = b;
    if (!full) return;
    // The closed bin's counts go to its parent on the next level.
    ++l;
    index = parent;
    a = ca;
    b = cb;
  }
}

// Closes every open bin, from the finest level up: the counts then hold every pair so far.
void MultiTau::Correlator::flush() {
  for (std::size_t l = direct; l < levels.size(); ++l) {
    Level& v = levels[l];
    if ((v.a | v.b) == 0) continue;
    close(v, l);
    const std::uint64_t a = v.a, b = v.b;
    v.a = v.b = 0;
    if (l + 1 < levels.size()) push(l + 1, v.open >> 1, a, b);
  }
}

void MultiTau::Correlator::forgetHistory() {
  for (Level& v : levels) {
    v.a = v.b = 0;
    v.head = v.tail = 0;
  }
  now.a = now.b = Recent{};
  before = Reach{};
  narrowing = false;
}

void MultiTau::onTags(std::span<const Tag> tags) {
  const std::uint64_t base = base_;
  if (autoReach_ && !reachChosen_) {
    // The reach from the first tags after a start: about 32 mean distances between the tags
    // of the two channels.
    std::uint64_t n = 0, from = 0, to = 0;
    for (const Tag& t : tags) {
      if (t.channel != a_ && t.channel != b_) continue;
      if (n++ == 0) from = t.timestamp;
      to = t.timestamp;
      if (n == 4096) break;  // enough for the rate
    }
    if (n < 2) return onTagsCounted(tags);
    reachChosen_ = true;
    const double gap = static_cast<double>(to - from) / static_cast<double>(n - 1);
    c_.setReach(std::max(32 * gap, kDefaultReach / unitSeconds()) / static_cast<double>(base));
  }
  onTagsCounted(tags);
}

void MultiTau::onTagsCounted(std::span<const Tag> tags) {
  const std::uint64_t base = base_;
  for (const Tag& t : tags) {
    const bool isA = t.channel == a_, isB = t.channel == b_;
    if (!isA && !isB) continue;
    const std::uint64_t bin = base == 1 ? t.timestamp : t.timestamp / base;
    countA_ += isA;
    countB_ += isB;
    c_.add(bin, isA, isB);
  }
}

void MultiTau::onClear() {
  for (Level& v : c_.levels) {
    std::fill(v.pos.begin(), v.pos.end(), 0);
    std::fill(v.neg.begin(), v.neg.end(), 0);
  }
  c_.forgetHistory();
  countA_ = countB_ = 0;
}

void MultiTau::onStart() {
  // Pairs of the last running period are counted; none reach into the new one.
  c_.flush();
  c_.forgetHistory();
  reachChosen_ = false;
}

MultiTau::Data MultiTau::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Correlator c = c_;
  c.flush();
  Data d;
  d.countsA = countA_;
  d.countsB = c_.autoCorrelation ? countA_ : countB_;
  d.duration = durationLocked();
  d.baseWidth = baseWidth();
  const double T = d.duration;
  const bool normalised = d.countsA != 0 && d.countsB != 0 && T > 0;
  d.note = g2Undefined(a_, d.countsA, b_, d.countsB, T);
  std::size_t lags = 0;
  for (const Level& v : c.levels) lags += static_cast<std::size_t>(2 * (v.end - v.first));
  for (auto* a : {&d.lags, &d.widths, &d.g2, &d.G}) a->reserve(lags);
  d.counts.reserve(lags);
  auto add = [&](double lag, double width, std::uint64_t count) {
    d.lags.push_back(lag);
    d.widths.push_back(width);
    d.counts.push_back(count);
    // Undefined (NaN) without tags on both channels, or at a lag the measured time can't hold.
    double g2 = std::numeric_limits<double>::quiet_NaN();
    if (normalised && std::abs(lag) < T) {
      g2 = static_cast<double>(count) * T /
           (static_cast<double>(d.countsA) * static_cast<double>(d.countsB) * width *
            (1 - std::abs(lag) / T));
    }
    d.g2.push_back(g2);
    d.G.push_back(g2 - 1);
  };
  if (!c_.autoCorrelation) {
    for (std::size_t l = c.levels.size(); l-- > 0;) {
      const Level& v = c.levels[l];
      const double w = d.baseWidth * std::ldexp(1.0, static_cast<int>(l));
      for (std::uint64_t j = v.end; j-- > std::max<std::uint64_t>(v.first, 1);) {
        add(-static_cast<double>(j) * w, w, v.neg[j - v.first]);
      }
    }
  }
  for (std::size_t l = 0; l < c.levels.size(); ++l) {
    const Level& v = c.levels[l];
    const double w = d.baseWidth * std::ldexp(1.0, static_cast<int>(l));
    for (std::uint64_t j = v.first; j < v.end; ++j) {
      add(static_cast<double>(j) * w, w, v.pos[j - v.first]);
    }
  }
  return d;
}

}  // namespace tdcmeasure
