#include "modules/ttmdecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "vizerologger.h"

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr std::uint32_t kCountMask = 0x00FFFFFF;
// Words kept after an end marker wait for the next call; a stream that keeps sending end
// markers must not grow that tail without limit.
constexpr std::size_t kMaxCarryWords = 2 * TTMDecoder::MAX_PACKET_WORDS;
const std::atomic<bool> kNoDiscard{false};

// The edge of a data word: RISING when its edge bit is set or the layout has none, else FALLING.
inline tdc::TimeTag::Edge wordEdge(std::uint32_t word, std::uint32_t edgeMask) {
  // RISING = 1, FALLING = 2
  return static_cast<tdc::TimeTag::Edge>(2 -
                                         static_cast<int>(edgeMask == 0 || (word & edgeMask) != 0));
}

// Where a run of data words ends, to within eight words: the first word on channel 0 or with
// timestamp bits at or past `lim` lies at or after the returned index (and before it + 8 when
// it is not n or past; exactly there with 256-bit vectors). Eight words at a time with vector
// operations, no branch per word. With at least one channel bit the timestamp bits and the limit
// (at most 2^31) stay below 2^31: timestamp - limit is negative exactly while the timestamp is
// below the limit.
std::size_t runEndGeneric(const std::uint32_t* w, std::size_t n, std::uint32_t chMask,
                          std::uint32_t tsMask, std::uint32_t lim) {
  using v4u = std::uint32_t __attribute__((vector_size(16)));
  const auto go = [&](std::size_t at) {
    v4u x;
    std::memcpy(&x, w + at, sizeof x);
    // Sign bit set: below the limit and not on channel 0.
    return ((x & tsMask) - lim) & ~((x & chMask) == 0);
  };
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const v4u all = go(k) & go(k + 4);
    std::uint64_t half[2];
    std::memcpy(half, &all, sizeof half);
    if ((half[0] & half[1] & 0x8000000080000000u) != 0x8000000080000000u) break;
  }
  return k;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with 256-bit vectors, on processors that have them.
__attribute__((target("avx2"))) std::size_t runEndAvx2(const std::uint32_t* w, std::size_t n,
                                                       std::uint32_t chMask, std::uint32_t tsMask,
                                                       std::uint32_t lim) {
  const __m256i ch = _mm256_set1_epi32(static_cast<int>(chMask));
  const __m256i ts = _mm256_set1_epi32(static_cast<int>(tsMask));
  const __m256i l = _mm256_set1_epi32(static_cast<int>(lim));
  const __m256i zero = _mm256_setzero_si256();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k));
    const __m256i below = _mm256_sub_epi32(_mm256_and_si256(x, ts), l);
    const __m256i ch0 = _mm256_cmpeq_epi32(_mm256_and_si256(x, ch), zero);
    const __m256i go = _mm256_andnot_si256(ch0, below);
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(go));
    // The first word of the eight that stops the run.
    if (mask != 0xFF) return k + static_cast<std::size_t>(__builtin_ctz(~mask & 0xFF));
  }
  return k;
}
const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

std::size_t runEnd(const std::uint32_t* w, std::size_t n, std::uint32_t chMask,
                   std::uint32_t tsMask, std::uint32_t lim) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kAvx2) return runEndAvx2(w, n, chMask, tsMask, lim);
#endif
  return runEndGeneric(w, n, chMask, tsMask, lim);
}

}  // namespace

TTMDecoder::TTMDecoder(unsigned int channelBits, bool edgeBit) {
  const unsigned int e = edgeBit ? 1 : 0;
  if (channelBits > 8 || channelBits + e > 8) {
    throw std::invalid_argument(
        fmt::format("Unsupported time-tag word layout: {:d} channel bits and {:d} edge bit leave "
                    "fewer than 24 timestamp bits",
                    std::min(channelBits, 99u), e));
  }
  const unsigned int t = 32 - channelBits - e;  // timestamp bits of a data word
  const unsigned int baseShift = (t + 32 - 24) % 32;
  baseMask_ = 0xFF000000u << baseShift;
  timestampMask_ = static_cast<std::uint32_t>((std::uint64_t{1} << t) - 1);
  edgeMask_ = edgeBit ? (std::uint32_t{1} << t) : 0;
  channelMask_ = ~(edgeMask_ | timestampMask_);
  channelShift_ = 32 - channelBits;
  acceptAllEdges();
}

void TTMDecoder::setChannelCount(unsigned int count) {
  channelCount_ = std::min(count, 256u);
  for (unsigned int c = channelCount_; c < 256; ++c) accepted_[c] = 0;
  updateChecking();
}

void TTMDecoder::acceptAllEdges() {
  const unsigned int layout = channelShift_ >= 32 ? 1u : (1u << (32 - channelShift_));
  for (unsigned int c = 0; c < 256; ++c) accepted_[c] = c < channelCount_ && c < layout ? 3 : 0;
  updateChecking();
}

void TTMDecoder::setAcceptedEdges(const std::vector<tdc::TimeTag::Edge>& edges) {
  for (unsigned int c = 0; c < 256; ++c) {
    accepted_[c] = c < channelCount_ && c < edges.size() ? (edges[c] & 3) : 0;
  }
  updateChecking();
}

void TTMDecoder::updateChecking() {
  const unsigned int layout = channelShift_ >= 32 ? 1u : (1u << (32 - channelShift_));
  checking_ = false;
  for (unsigned int c = 0; c < layout; ++c) {
    if (edgeMask_ != 0 ? accepted_[c] != 3 : accepted_[c] == 0) checking_ = true;
  }
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint32_t x = b << 24;
    const auto channel =
        static_cast<std::uint32_t>(std::uint64_t{x & channelMask_} >> channelShift_);
    topByte_[b] = channel | std::uint64_t{wordEdge(x, edgeMask_)} << 8 |
                  (plausibleData(x) ? PLAUSIBLE : 0) | (channel == 0 ? CHANNEL0 : 0);
  }
}

bool TTMDecoder::allPlausible(const std::uint32_t* p, std::size_t n) const {
  // Four independent chains of and-ed look-ups; a bad word is rare, so no early exit.
  std::uint64_t a = PLAUSIBLE, b = PLAUSIBLE, c = PLAUSIBLE, d = PLAUSIBLE;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    a &= topByte_[p[k] >> 24];
    b &= topByte_[p[k + 1] >> 24];
    c &= topByte_[p[k + 2] >> 24];
    d &= topByte_[p[k + 3] >> 24];
  }
  for (; k < n; ++k) a &= topByte_[p[k] >> 24];
  return (a & b & c & d & PLAUSIBLE) != 0;
}

void TTMDecoder::noteDropped(std::size_t words) {
  if (words == 0) return;
  const std::uint64_t total = dropped_.fetch_add(words, std::memory_order_relaxed) + words;
  // Once, then at every doubling: a badly corrupted stream must not flood the log.
  if (total > droppedLogged_ * 2 || droppedLogged_ == 0) {
    droppedLogged_ = total;
    VZ_LOG_WARN(
        "Time-tag stream corrupted: {:d} impossible words dropped so far (counted as lost events)",
        total);
  }
}

TTMDecoder::Start TTMDecoder::startsPacket(const std::uint32_t* p, std::size_t k, std::size_t n,
                                           std::uint64_t base) const {
  const std::uint32_t w = p[k];
  if ((w & kCountMask) == 0) return Start::yes;  // the end marker
  if (k + 1 >= n) return Start::unknown;
  const std::uint64_t high = p[k + 1];
  const std::uint64_t next = (w & baseMask_) | (high << 32);
  // Packets follow each other in time; the high word of the time base advances slowly.
  return next >= base && high - (base >> 32) <= 1 ? Start::yes : Start::no;
}

void TTMDecoder::resetSync() {
  nextSync_ = NO_SYNC;
  syncPending_ = false;
  pendingSync_ = 0;
  haveRealSync_ = false;
  lastRealSync_ = 0;
  syncAperiodic_ = false;
  periodicRun_ = 0;
  aperiodicWarned_ = false;
}

bool TTMDecoder::decode(std::span<const std::uint32_t> words, std::vector<measurement>& out,
                        const Options& options) {
  return decode(words, out, options, kNoDiscard);
}

bool TTMDecoder::decode(std::span<const std::uint32_t> words, std::vector<measurement>& out,
                        const Options& options, const std::atomic<bool>& discard) {
  implausible_ = false;
  scanFirst_ = false;
  // Without reconstruction and with every word possible nothing can send the words back.
  if (!options.syncReconstruct && !checking_) return decodeOnce(words, out, options, discard);
  // Two things send the words back to be decoded again from the state before this call:
  // - an impossible word met while decoding a packet (the packets are not scanned for them
  //   first, they are rare): the words go again, each packet scanned before it is decoded;
  // - channel 0 turned out not to be periodic in the middle of these words: the SYNC events
  //   reconstructed before that point were invented. The words go again with reconstruction off.
  const std::size_t first = out.size();
  const std::vector<std::uint32_t> carry = carry_;
  const std::uint64_t nextSync = nextSync_;
  const bool syncPending = syncPending_;
  const std::uint64_t pendingSync = pendingSync_;
  const bool haveRealSync = haveRealSync_;
  const std::uint64_t lastRealSync = lastRealSync_;
  const bool syncAperiodic = syncAperiodic_;
  const unsigned int periodicRun = periodicRun_;
  const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  const auto restore = [&] {
    out.resize(first);
    carry_ = carry;
    nextSync_ = nextSync;
    syncPending_ = syncPending;
    pendingSync_ = pendingSync;
    haveRealSync_ = haveRealSync;
    lastRealSync_ = lastRealSync;
    dropped_.store(dropped, std::memory_order_relaxed);
  };
  syncTurnedOff_ = false;
  bool ended = decodeOnce(words, out, options, discard);
  if (implausible_) {
    restore();
    syncAperiodic_ = syncAperiodic;
    periodicRun_ = periodicRun;
    implausible_ = false;
    scanFirst_ = true;
    syncTurnedOff_ = false;
    ended = decodeOnce(words, out, options, discard);
  }
  if (syncTurnedOff_) {
    // Reconstruction stays off for the second pass.
    restore();
    periodicRun_ = 0;
    ended = decodeOnce(words, out, options, discard);
  }
  scanFirst_ = false;
  return ended;
}

bool TTMDecoder::decodeOnce(std::span<const std::uint32_t> words, std::vector<measurement>& out,
                            const Options& options, const std::atomic<bool>& discard) {
  const std::size_t first = out.size();
  lastSynthetic_ = NONE_POS;
  syntheticBudget_ = syntheticLimit_;
  budgetWarned_ = false;
  // One measurement per word at most, plus the SYNC events reconstruction inserts: room for one
  // in four words saves growing the batch (a copy of all of it) in the middle of decoding.
  const std::size_t expected = carry_.size() + words.size();
  out.reserve(first + expected + (options.syncReconstruct ? expected / 4 : 0));

  bool ended = false;
  std::size_t used = 0;  // words of `words` moved into the carry-over
  bool complete = true;
  // Finish what the previous call left: whole packets in the carry-over (after an end marker),
  // then the packet it ends inside, completed with as few words as it needs.
  while (!carry_.empty()) {
    const std::size_t consumed =
        decodePackets(carry_.data(), carry_.size(), out, options, discard, ended);
    if (implausible_) return false;
    if (ended) {
      std::vector<std::uint32_t> tail(carry_.begin() + static_cast<std::ptrdiff_t>(consumed),
                                      carry_.end());
      tail.insert(tail.end(), words.begin() + static_cast<std::ptrdiff_t>(used), words.end());
      carry_.clear();
      keepCarry(tail);
      used = words.size();
      complete = false;
      break;
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (carry_.empty()) break;
    // carry_[0] is the header of an incomplete packet (N > 0).
    const std::size_t need = std::size_t{carry_[0] & kCountMask} + 1;
    const std::size_t take = std::min(need - carry_.size(), words.size() - used);
    carry_.insert(carry_.end(), words.begin() + static_cast<std::ptrdiff_t>(used),
                  words.begin() + static_cast<std::ptrdiff_t>(used + take));
    used += take;
    // The words just taken are looked at at once: they may end the packet early (a corrupted
    // word count) or hold the end marker.
    if (take == 0) {
      complete = false;
      break;
    }
  }
  if (complete) {
    const std::size_t consumed =
        decodePackets(words.data() + used, words.size() - used, out, options, discard, ended);
    if (implausible_) return false;
    keepCarry(words.subspan(used + consumed));
  }

  const std::uint64_t factor = conversionFactor();
  if (factor != 0) rescale(std::span<measurement>(out).subspan(first), factor);
  return ended;
}

std::uint64_t TTMDecoder::dropIncompletePacket() {
  resetSync();
  std::size_t i = 0;
  while (i < carry_.size()) {
    const std::uint32_t header = carry_[i];
    const std::size_t count = header & kCountMask;
    if (count == 0) {
      ++i;  // an end marker
      continue;
    }
    if (carry_.size() - i < count + 1) break;
    i += count + 1;
  }
  const std::size_t cut = carry_.size() - i;
  carry_.resize(i);
  return cut > 2 ? cut - 2 : 0;
}

void TTMDecoder::keepCarry(std::span<const std::uint32_t> tail) {
  if (tail.size() > kMaxCarryWords) {
    VZ_LOG_ERROR("Time-tag stream out of step: {:d} words after an end marker dropped",
                 tail.size());
    carry_.clear();
    return;
  }
  carry_.assign(tail.begin(), tail.end());
}

std::size_t TTMDecoder::decodePackets(const std::uint32_t* p, std::size_t n,
                                      std::vector<measurement>& out, const Options& options,
                                      const std::atomic<bool>& discard, bool& ended) {
  std::size_t i = 0;
  std::size_t dropped = 0;
  while (i < n) {
    const std::uint32_t header = p[i];
    const std::size_t count = header & kCountMask;
    if (count == 0) {
      ended = true;
      noteDropped(dropped);
      return i + 1;
    }
    const std::size_t available = std::min(n - i, count + 1);
    if (available < 2) break;
    const std::uint64_t timeBase = (header & baseMask_) | (std::uint64_t{p[i + 1]} << 32);
    std::size_t stop = i + count + 1;  // end of the packet
    std::size_t bad = 0;
    bool wait = available < count + 1;
    const bool skip = discard.load(std::memory_order_relaxed);
    if (checking_ && !scanFirst_ && !skip && !wait) {
      // A whole packet: its words are checked as they are decoded. An impossible one sends
      // the call back to scan every packet first (decode()).
      decodeData(p + i + 2, count - 1, timeBase, out, options);
      if (implausible_) return i;
      i = stop;
      continue;
    }
    // Impossible words are rare: a cheap scan of the packet tells whether to look for them.
    if (checking_ && !allPlausible(p + i + 2, available - 2)) {
      for (std::size_t k = i + 2; k < i + available; ++k) {
        if (plausibleData(p[k])) continue;
        // The packet's last word is a bad data word whatever follows it: the next packet
        // starts after it either way (and the result does not depend on where blocks end).
        const Start start = k == i + count ? Start::no : startsPacket(p, k, n, timeBase);
        if (start == Start::no) {
          ++bad;
          continue;
        }
        if (start == Start::unknown) {
          wait = true;
          break;
        }
        // The header's word count was corrupted: the packet ends where the next one starts.
        stop = k;
        wait = false;
        ++dropped;
        break;
      }
    }
    if (wait) break;
    if (!skip) {
      if (bad == 0) {
        decodeData(p + i + 2, stop - i - 2, timeBase, out, options);
      } else {
        filtered_.clear();
        for (std::size_t k = i + 2; k < stop; ++k) {
          if (plausibleData(p[k])) filtered_.push_back(p[k]);
        }
        decodeData(filtered_.data(), filtered_.size(), timeBase, out, options);
        dropped += bad;
      }
    }
    i = stop;
  }
  noteDropped(dropped);
  return i;
}

void TTMDecoder::decodeData(const std::uint32_t* w, std::size_t n, std::uint64_t timeBase,
                            std::vector<measurement>& out, const Options& options) {
  const std::uint64_t period = syncPeriod();
  const bool reconstruct = options.syncReconstruct && period != 0;
  std::size_t k = 0;
  while (k < n) {
    if (reconstruct && !syncAperiodic_) {
      k = decodeWithSync(w, k, n, timeBase, out, options.syncCollapse, period);
    } else {
      k = decodePlain(w, k, n, timeBase, out, options.syncCollapse, reconstruct ? period : 0);
    }
  }
}

bool TTMDecoder::noteRealSync(std::uint64_t t, std::uint64_t period) {
  if (haveRealSync_) {
    const std::uint64_t interval = t >= lastRealSync_ ? t - lastRealSync_ : lastRealSync_ - t;
    const std::uint64_t phase = interval % period;
    const std::uint64_t tolerance = period / 4;
    if (phase <= tolerance || period - phase <= tolerance) {
      if (syncAperiodic_ && ++periodicRun_ >= PERIODIC_RUN) {
        syncAperiodic_ = false;
        VZ_LOG_INFO("SYNC reconstruction resumed: channel 0 keeps its period of {:d} LSB again",
                    period);
      }
    } else {
      periodicRun_ = 0;
      if (!syncAperiodic_) {
        syncAperiodic_ = true;
        syncTurnedOff_ = true;
        if (!aperiodicWarned_) {
          aperiodicWarned_ = true;
          VZ_LOG_WARN(
              "SYNC reconstruction off: channel 0 is not periodic (an interval of {:d} LSB is no "
              "whole number of its {:d} LSB period)",
              interval, period);
        }
      }
    }
  }
  haveRealSync_ = true;
  lastRealSync_ = t;
  return !syncAperiodic_;
}

std::size_t TTMDecoder::decodePlain(const std::uint32_t* w, std::size_t k, std::size_t n,
                                    std::uint64_t timeBase, std::vector<measurement>& out,
                                    bool collapse, std::uint64_t watchPeriod) {
  const std::uint32_t chMask = channelMask_;
  const unsigned int chShift = channelShift_;
  const std::uint32_t tsMask = timestampMask_;
  const std::uint32_t edgeMask = edgeMask_;
  const auto edgeOf = [edgeMask](std::uint32_t x) { return wordEdge(x, edgeMask); };
  if (!collapse && watchPeriod == 0) {
    appendWords(w + k, n - k, timeBase, out);
    return n;
  }
  for (; k < n; ++k) {
    const std::uint32_t x = w[k];
    if ((topByte_[x >> 24] & PLAUSIBLE) == 0) {
      implausible_ = true;
      return n;
    }
    const auto channel = static_cast<std::uint8_t>(std::uint64_t{x & chMask} >> chShift);
    const std::uint64_t t = timeBase | (x & tsMask);
    if (channel == 0 && watchPeriod != 0 && noteRealSync(t, watchPeriod)) {
      // Channel 0 keeps its period again: this edge is the SYNC reconstruction starts from.
      syncPending_ = false;
      if (collapse) {
        nextSync_ = t;
      } else {
        nextSync_ = t + watchPeriod;
        out.emplace_back(channel, edgeOf(x), t);
      }
      return k + 1;
    }
    if (!collapse) {
      out.emplace_back(channel, edgeOf(x), t);
      continue;
    }
    if (channel == 0) {
      syncPending_ = true;
      pendingSync_ = t;
      continue;
    }
    if (syncPending_) {
      out.emplace_back(std::uint8_t{0}, tdc::TimeTag::RISING, pendingSync_);
      syncPending_ = false;
    }
    out.emplace_back(channel, edgeOf(x), t);
  }
  return n;
}

std::size_t TTMDecoder::decodeWithSync(const std::uint32_t* w, std::size_t k, std::size_t n,
                                       std::uint64_t timeBase, std::vector<measurement>& out,
                                       bool collapse, std::uint64_t period) {
  const std::uint32_t chMask = channelMask_;
  const unsigned int chShift = channelShift_;
  const std::uint32_t tsMask = timestampMask_;
  const std::uint32_t edgeMask = edgeMask_;
  const auto edgeOf = [edgeMask](std::uint32_t x) { return wordEdge(x, edgeMask); };
  const std::uint64_t window = period / 4;
  std::uint64_t next = nextSync_;
  while (k < n) {
    // The run of data words before the next period boundary decodes as plain data. The time base
    // and the timestamp bits are disjoint: t >= next exactly when the timestamp bits reach
    // next - timeBase.
    const std::uint64_t limit = next > timeBase ? next - timeBase : 0;
    const std::size_t j = k + appendRun(w + k, n - k, timeBase, limit, out);
    if (j == n) break;
    k = j + 1;

    const std::uint32_t x = w[j];
    if ((topByte_[x >> 24] & PLAUSIBLE) == 0) {
      implausible_ = true;
      return n;
    }
    const auto channel = static_cast<std::uint8_t>(std::uint64_t{x & chMask} >> chShift);
    const auto edge = edgeOf(x);
    const std::uint64_t t = timeBase | (x & tsMask);
    if (channel == 0 && !noteRealSync(t, period)) {
      // Channel 0 has no period after all: this edge and the rest go without reconstruction.
      nextSync_ = next;
      if (collapse) {
        syncPending_ = true;
        pendingSync_ = t;
      } else {
        out.emplace_back(channel, edge, t);
      }
      return k;
    }

    if (!(collapse && channel == 0) && t >= next) {
      // Period boundaries next, next + P, ... up to t.
      // Mostly within the period after the boundary: no division then.
      std::uint64_t gaps = t - next < period ? 0 : (t - next) / period;
      if (collapse || gaps >= syntheticBudget_) {
        if (!collapse && !budgetWarned_) {
          budgetWarned_ = true;
          VZ_LOG_WARN(
              "SYNC reconstruction: {:d} missing periods before timestamp {:d}, resuming at the "
              "last period",
              gaps + 1, t);
        }
        next += gaps * period;  // the last boundary not after t
        gaps = 0;
      }
      for (std::uint64_t g = 0; g <= gaps; ++g) {
        out.emplace_back(std::uint8_t{0}, tdc::TimeTag::RISING, next);
        next += period;
      }
      lastSynthetic_ = out.size() - 1;
      syntheticBudget_ -= std::min<std::uint64_t>(syntheticBudget_, gaps + 1);
    }
    if (channel != 0) {
      out.emplace_back(channel, edge, t);
      continue;
    }
    // A real SYNC edge.
    if (t + period - next < window) {
      // Within a quarter period after the SYNC that was expected last.
      if (lastSynthetic_ == NONE_POS) {
        next = t + period;
        continue;
      }
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(lastSynthetic_));
      lastSynthetic_ = NONE_POS;
    }
    if (collapse) {
      next = t;
    } else {
      next = t + period;
      out.emplace_back(channel, edge, t);
    }
  }
  nextSync_ = next;
  return n;
}

void TTMDecoder::appendWords(const std::uint32_t* w, std::size_t n, std::uint64_t timeBase,
                             std::vector<measurement>& out) {
  const std::uint32_t tsMask = timestampMask_;
  const std::uint64_t* const top = topByte_;
  std::uint64_t all = PLAUSIBLE;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t x = w[k];
    const std::uint64_t f = top[x >> 24];
    all &= f;
    out.emplace_back(static_cast<std::uint8_t>(f), static_cast<tdc::TimeTag::Edge>((f >> 8) & 0xFF),
                     timeBase | (x & tsMask));
  }
  if ((all & PLAUSIBLE) == 0) implausible_ = true;
}

std::size_t TTMDecoder::appendRun(const std::uint32_t* w, std::size_t n, std::uint64_t timeBase,
                                  std::uint64_t limit, std::vector<measurement>& out) {
  const std::uint32_t chMask = channelMask_;
  const std::uint32_t tsMask = timestampMask_;
  std::size_t k = 0;
  if (chMask != 0) {
    k = runEnd(w, n, chMask, tsMask,
               static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0x80000000u)));
  }
  while (k < n && (w[k] & chMask) != 0 && std::uint64_t{w[k] & tsMask} < limit) ++k;
  appendWords(w, k, timeBase, out);
  return implausible_ ? n : k;
}

void TTMDecoder::rescale(std::span<measurement> v, std::uint64_t factor) {
  for (auto& m : v) {
    m.timestamp = static_cast<std::uint64_t>((uint128{m.timestamp} * factor) >> 64);
  }
}

std::uint64_t TTMDecoder::conversionFactor(double periodSeconds, unsigned int fineBits,
                                           unsigned int lsbExponent, std::uint64_t unit) {
  const double x = std::ldexp(1.0, static_cast<int>(std::min(lsbExponent, 4096u)));
  const double f = std::ldexp(1.0, static_cast<int>(std::min(fineBits, 4096u)));
  const double lsbFs = std::floor(x * periodSeconds / (f * 1e-15));
  // A time-tag LSB at least as long as the unit: no conversion (this covers HW_LSB = 0).
  if (lsbFs >= static_cast<double>(unit)) return 0;
  const double factor =
      x * periodSeconds * 18446744073709551616.0 / (f * static_cast<double>(unit) * 1e-15);
  if (!std::isfinite(factor) || !(factor > 0)) return 0;
  if (factor >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(factor);
}
