// Decoder of the time-tag stream.
//
// The firmware sends every tagged edge as a packed word stream, cut into blocks of any size.
// The stream is a sequence of packets:
//
//   header      bits 23..0: N, the number of words that follow; the bits of the base mask
//               (bits T..31) carry the same bits of the packet's time base
//   time base   bits 63..32 of the time base            (only when N > 0)
//   N - 1 data  [channel (C bits)][edge (1 bit if E)][timestamp (T bits)],  T = 32 - C - E
//
// A header with N = 0 is the end marker that closes an acquisition. The decoder keeps the tail
// of a block that ends inside a packet and completes it with the next block. It can also insert
// SYNC events (channel 0) at the measured SYNC period, collapse a run of SYNC edges into the last
// one before a data event, and scale timestamps to a chosen unit.
//
// Reconstruction assumes that channel 0 is periodic: every interval between two of its edges is
// a whole number of periods, within a quarter period. An edge that breaks this (channel 0 carries
// random pulses, or the period changed) switches reconstruction off with a warning, and the batch
// in which it was seen is decoded again without it, so that no SYNC is invented from a channel
// that has no period. Reconstruction resumes after 64 intervals in a row that keep the period.
//
// The header carries bits 24..31 of the time base, so a layout needs at least 24 timestamp bits
// (C plus the edge bit at most 8). Header bits 24..T-1 carry nothing the decoder uses (a
// firmware may leave bits of its own counter there) and are ignored.
//
// A corrupted stream must not turn into tags: a data word on a channel or edge the firmware
// does not tag is dropped and counted (droppedWords()), and such a word that is followed by a
// plausible time base is taken as the header of the next packet (a header whose word count was
// corrupted runs into the next packet, or past the end marker).
//
// One thread decodes; the SYNC period and the conversion factor may be set from other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tdcexport.h"
#include "timetag.h"

class TTMDecoder {
 public:
  // One decoded time tag.
  using measurement = TTMMeasurement;

  // Largest packet the header can announce (N + 1 words).
  static constexpr std::size_t MAX_PACKET_WORDS = (std::size_t{1} << 24);
  // SYNC events one decode call may insert; past it, each gap resumes at its last period
  // boundary (one SYNC) and a warning is logged. Keeps a jump of the time base, or a tiny
  // period, from growing one batch without limit.
  static constexpr std::size_t MAX_SYNTHETIC_SYNCS = (std::size_t{1} << 24);
  // nextSync() while no SYNC is expected.
  static constexpr std::uint64_t NO_SYNC = std::numeric_limits<std::uint64_t>::max();

  // Word layout: C channel bits, and whether data words carry an edge bit. Throws
  // std::invalid_argument when C plus the edge bit exceed 8 (fewer than 24 timestamp bits: the
  // header could not carry the time base).
  TTMDecoder(unsigned int channelBits, bool edgeBit);

  // Channels below `count` exist; words on the others are dropped.
  void setChannelCount(unsigned int count);
  // The edges the firmware tags per channel (bit 0 RISING, bit 1 FALLING; channels past the
  // end: none); words on other channels or edges are dropped. Without an edge bit any non-zero
  // entry accepts the channel. Not while another thread decodes.
  void setAcceptedEdges(const std::vector<tdc::TimeTag::Edge>& edges);
  // Every channel below the channel count, both edges (the default).
  void acceptAllEdges();
  // Words dropped as impossible since the last resetDropped().
  std::uint64_t droppedWords() const { return dropped_.load(std::memory_order_relaxed); }
  // Restarts the count of droppedWords() at 0.
  void resetDropped() { dropped_.store(0, std::memory_order_relaxed); }

  // Masks of the word layout.
  std::uint32_t baseMask() const { return baseMask_; }
  // Bits T-1..0 of a data word: the timestamp's low bits.
  std::uint32_t timestampMask() const { return timestampMask_; }
  // The edge bit of a data word (set: RISING); 0 without an edge bit.
  std::uint32_t edgeMask() const { return edgeMask_; }
  // The channel bits of a data word (the top C bits).
  std::uint32_t channelMask() const { return channelMask_; }
  // Position of the channel's lowest bit in a data word.
  unsigned int channelShift() const { return channelShift_; }

  // SYNC period in hardware LSB units, 0 when unknown (no reconstruction).
  void setSyncPeriod(std::uint64_t period) { syncPeriod_.store(period, std::memory_order_relaxed); }
  // See setSyncPeriod.
  std::uint64_t syncPeriod() const { return syncPeriod_.load(std::memory_order_relaxed); }
  // Forgets the expected SYNC time, a pending SYNC and what was learnt about channel 0's period
  // (a new acquisition).
  void resetSync();
  // Timestamp (hardware LSB) of the next SYNC the decoder expects, or NO_SYNC.
  std::uint64_t nextSync() const { return nextSync_; }
  // True while reconstruction is off because channel 0 did not keep its period.
  bool syncAperiodic() const { return syncAperiodic_; }
  // Intervals in a row that must keep the period before reconstruction resumes.
  static constexpr unsigned int PERIODIC_RUN = 64;

  // Timestamps are multiplied by factor / 2^64 when the factor is non-zero.
  void setConversionFactor(std::uint64_t factor) {
    conversionFactor_.store(factor, std::memory_order_relaxed);
  }
  // See setConversionFactor; 0: timestamps stay in hardware LSB.
  std::uint64_t conversionFactor() const {
    return conversionFactor_.load(std::memory_order_relaxed);
  }

  // What decode does besides decoding (see the file comment).
  struct Options {
    bool syncReconstruct = true;  // insert SYNC events at the SYNC period
    bool syncCollapse = false;    // keep only the last SYNC before each data event
  };

  // Decodes the carried-over words followed by `words` and appends the measurements to `out`.
  // Stops after an end marker (the words after it wait for the next call) and at a packet the
  // words do not complete. Packets are skipped while `discard` is set. Returns true when an
  // end marker was passed.
  bool decode(std::span<const std::uint32_t> words, std::vector<measurement>& out,
              const Options& options, const std::atomic<bool>& discard);
  // The same, never discarding.
  bool decode(std::span<const std::uint32_t> words, std::vector<measurement>& out,
              const Options& options);

  // SYNC events one call may insert (default MAX_SYNTHETIC_SYNCS).
  void setSyntheticLimit(std::size_t limit) { syntheticLimit_ = limit; }

  // A gap in the stream (blocks were dropped): the packet that the carried-over words end
  // inside is never completed. Drops it (whole packets before it stay) and forgets the SYNC
  // state, which the missing stretch of time may have changed. Returns the data words dropped:
  // tags lost.
  std::uint64_t dropIncompletePacket();

  // Words kept for the next call.
  const std::vector<std::uint32_t>& carryOver() const { return carry_; }
  // Forgets the carried-over words (a new acquisition starts with a packet header).
  void clearCarryOver() { carry_.clear(); }

  // timestamp = high 64 bits of timestamp * factor (128-bit product).
  static void rescale(std::span<measurement> v, std::uint64_t factor);

  // Factor that turns time-tag LSBs (2^lsbExponent TDC LSBs of period / 2^fineBits seconds)
  // into units of `unit` femtoseconds, as a 64-bit binary fraction; 0 when the unit is not
  // coarser than the time-tag LSB (no conversion).
  TDC_API static std::uint64_t conversionFactor(double periodSeconds, unsigned int fineBits,
                                                unsigned int lsbExponent, std::uint64_t unit);

 private:
  // Decodes whole packets from p[0, n). Returns the words consumed; sets `ended` after an end
  // marker.
  std::size_t decodePackets(const std::uint32_t* p, std::size_t n, std::vector<measurement>& out,
                            const Options& options, const std::atomic<bool>& discard, bool& ended);
  bool decodeOnce(std::span<const std::uint32_t> words, std::vector<measurement>& out,
                  const Options& options, const std::atomic<bool>& discard);
  void decodeData(const std::uint32_t* w, std::size_t n, std::uint64_t timeBase,
                  std::vector<measurement>& out, const Options& options);
  // Decode w[k, n) and return where they stopped: decodeWithSync when channel 0 lost its period,
  // decodePlain (watching channel 0 when `watch`) when it found it again.
  std::size_t decodeWithSync(const std::uint32_t* w, std::size_t k, std::size_t n,
                             std::uint64_t timeBase, std::vector<measurement>& out, bool collapse,
                             std::uint64_t period);
  std::size_t decodePlain(const std::uint32_t* w, std::size_t k, std::size_t n,
                          std::uint64_t timeBase, std::vector<measurement>& out, bool collapse,
                          std::uint64_t watchPeriod);
  // Takes note of a real SYNC edge at t; returns whether channel 0 counts as periodic.
  bool noteRealSync(std::uint64_t t, std::uint64_t period);
  void keepCarry(std::span<const std::uint32_t> tail);
  // Appends the measurements of w[0, n) to `out` (every word is data).
  void appendWords(const std::uint32_t* w, std::size_t n, std::uint64_t timeBase,
                   std::vector<measurement>& out);
  // The same up to the first word on channel 0 or with timestamp bits at or past `limit`;
  // returns the words appended.
  std::size_t appendRun(const std::uint32_t* w, std::size_t n, std::uint64_t timeBase,
                        std::uint64_t limit, std::vector<measurement>& out);
  // Whether every word of p[0, n) is possible as data: one table look-up per word, no branch.
  bool allPlausible(const std::uint32_t* p, std::size_t n) const;
  bool plausibleData(std::uint32_t x) const {
    const unsigned int mask = accepted_[(x & channelMask_) >> (channelShift_ & 31) & 0xFF];
    return edgeMask_ == 0 ? mask != 0 : (mask & ((x & edgeMask_) != 0 ? 1u : 2u)) != 0;
  }
  enum class Start { no, yes, unknown };
  // Whether p[k], impossible as data inside a packet of time base `base`, starts a packet.
  Start startsPacket(const std::uint32_t* p, std::size_t k, std::size_t n,
                     std::uint64_t base) const;
  void updateChecking();
  void noteDropped(std::size_t words);
  std::uint32_t baseMask_ = 0;
  std::uint32_t timestampMask_ = 0;
  std::uint32_t edgeMask_ = 0;
  std::uint32_t channelMask_ = 0;
  unsigned int channelShift_ = 0;

  unsigned int channelCount_ = 256;
  std::uint8_t accepted_[256] = {};
  // What the top byte of a data word (which holds its channel and edge bits) tells: bits 0..7
  // the channel, bits 8..15 the edge, bit 16 set when the word is possible (plausibleData()),
  // bit 63 set for channel 0. One look-up per word instead of shifts, masks and tests.
  std::uint64_t topByte_[256] = {};
  static constexpr std::uint64_t PLAUSIBLE = std::uint64_t{1} << 16;
  static constexpr std::uint64_t CHANNEL0 = std::uint64_t{1} << 63;
  bool checking_ = false;  // some data word is impossible
  // This call met an impossible word while decoding (it starts again, scanning first).
  bool implausible_ = false;
  // Scan each packet for impossible words before decoding it.
  bool scanFirst_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t droppedLogged_ = 0;
  std::vector<std::uint32_t> filtered_;

  std::atomic<std::uint64_t> syncPeriod_{0};
  std::atomic<std::uint64_t> conversionFactor_{0};
  std::uint64_t nextSync_ = NO_SYNC;
  bool syncPending_ = false;
  std::uint64_t pendingSync_ = 0;
  // Periodicity of channel 0: its last real edge, intervals in a row that kept the period while
  // reconstruction is off, and whether it went off during the current decode call.
  bool haveRealSync_ = false;
  std::uint64_t lastRealSync_ = 0;
  bool syncAperiodic_ = false;
  unsigned int periodicRun_ = 0;
  bool syncTurnedOff_ = false;
  bool aperiodicWarned_ = false;

  // State of one decode call.
  static constexpr std::size_t NONE_POS = std::numeric_limits<std::size_t>::max();
  std::size_t lastSynthetic_ = NONE_POS;
  std::size_t syntheticLimit_ = MAX_SYNTHETIC_SYNCS;
  std::size_t syntheticBudget_ = 0;
  bool budgetWarned_ = false;

  std::vector<std::uint32_t> carry_;
};
