// Decoding of the time-tag stream: word layout, packets across blocks, end markers, SYNC
// reconstruction and collapse, unit conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "../support/logcapture.h"
#include "modules/tdcchannel.h"
#include "modules/ttmdecoder.h"

namespace {

using M = TTMMeasurement;
}  // namespace

void PrintTo(const TTMMeasurement& m, std::ostream* os) {
  *os << "(" << int(m.channel) << "," << (m.edge == TDCChannel::FALLING ? 'F' : 'R') << ","
      << m.timestamp << ")";
}

namespace {

using Words = std::vector<std::uint32_t>;
constexpr auto R = TDCChannel::RISING;
constexpr auto F = TDCChannel::FALLING;

// Layout of the tests: 7 channel bits, an edge bit, 24 timestamp bits.
Words packet(std::uint64_t timeBase, const Words& data) {
  Words w{(static_cast<std::uint32_t>(timeBase) & 0xFF000000u) |
              static_cast<std::uint32_t>(data.size() + 1),
          static_cast<std::uint32_t>(timeBase >> 32)};
  w.insert(w.end(), data.begin(), data.end());
  return w;
}
std::uint32_t tag(std::uint32_t channel, TDCChannel::edgeTrigger_type edge, std::uint32_t ts) {
  return channel << 25 | (edge == R ? 1u << 24 : 0u) | (ts & 0xFFFFFF);
}
Words cat(std::initializer_list<Words> parts) {
  Words all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<M> decodeAll(TTMDecoder& d, const Words& w, TTMDecoder::Options o = {}) {
  std::vector<M> out;
  d.decode(w, out, o);
  return out;
}

TEST(TTMDecoder, MasksFollowTheWordLayout) {
  struct Case {
    unsigned int channelBits;
    bool edgeBit;
    std::uint32_t base, timestamp, edge, channel;
    unsigned int shift;
  };
  const Case cases[] = {
      {7, true, 0xFF000000, 0x00FFFFFF, 0x01000000, 0xFE000000, 25},
      {6, false, 0xFC000000, 0x03FFFFFF, 0, 0xFC000000, 26},
      {5, true, 0xFC000000, 0x03FFFFFF, 0x04000000, 0xF8000000, 27},
      {0, false, 0, 0xFFFFFFFF, 0, 0, 32},
      {8, false, 0xFF000000, 0x00FFFFFF, 0, 0xFF000000, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "C=" << c.channelBits << " E=" << c.edgeBit);
    TTMDecoder d(c.channelBits, c.edgeBit);
    EXPECT_EQ(d.baseMask(), c.base);
    EXPECT_EQ(d.timestampMask(), c.timestamp);
    EXPECT_EQ(d.edgeMask(), c.edge);
    EXPECT_EQ(d.channelMask(), c.channel);
    EXPECT_EQ(d.channelShift(), c.shift);
  }
  EXPECT_THROW(TTMDecoder(32, true), std::invalid_argument);
  EXPECT_THROW(TTMDecoder(33, false), std::invalid_argument);
}

// The header holds the time base's bits 24..31 only: a layout with fewer than 24 timestamp bits
// would lose bits of every timestamp, so it is refused.
TEST(TTMDecoder, LayoutsWithoutRoomForTheTimeBaseAreRefused) {
  const std::pair<unsigned int, bool> refused[] = {{8, true}, {9, false}, {24, false}, {31, true}};
  for (const auto& [channelBits, edgeBit] : refused) {
    EXPECT_THROW(TTMDecoder(channelBits, edgeBit), std::invalid_argument)
        << channelBits << " channel bits, edge bit " << edgeBit;
  }
  // Every accepted layout keeps the timestamp and the time base apart and complete.
  for (unsigned int c = 0; c <= 8; ++c) {
    for (const bool e : {false, true}) {
      if (c + e > 8) continue;
      const TTMDecoder d(c, e);
      EXPECT_EQ(d.baseMask() & d.timestampMask(), 0u);
      EXPECT_EQ(d.baseMask() | d.timestampMask() | 0xFF000000u, 0xFFFFFFFFu) << c << " " << e;
    }
  }
}

// 8 channels; channel 1 both edges, channel 2 falling only: what the firmware's edge filter
// passes. Anything else in the stream is corruption.
void filter(TTMDecoder& d) {
  d.setChannelCount(8);
  d.setAcceptedEdges({TDCChannel::NONE, TDCChannel::BOTH, TDCChannel::FALLING});
}

TEST(TTMDecoder, WordsOnChannelsOrEdgesThatAreNotTaggedAreDroppedAndCounted) {
  const struct {
    const char* name;
    std::uint32_t word;
  } impossible[] = {
      {"channel beyond the TDC", tag(9, R, 7)},
      {"channel of the layout's range, not tagged", tag(5, F, 7)},
      {"SYNC channel, not tagged", tag(0, R, 7)},
      {"edge not tagged", tag(2, R, 7)},
  };
  for (const auto& c : impossible) {
    SCOPED_TRACE(c.name);
    TTMDecoder d(7, true);
    filter(d);
    const auto out = decodeAll(d, packet(0x100000000ull, {tag(1, R, 5), c.word, tag(2, F, 9)}));
    EXPECT_EQ(out, (std::vector<M>{{1, R, 0x100000005ull}, {2, F, 0x100000009ull}}));
    EXPECT_EQ(d.droppedWords(), 1u);
  }
  // Without a filter every channel the TDC has is taken.
  TTMDecoder all(7, true);
  all.setChannelCount(8);
  EXPECT_EQ(decodeAll(all, packet(0, {tag(7, F, 1), tag(8, R, 2)})), (std::vector<M>{{7, F, 1}}));
  EXPECT_EQ(all.droppedWords(), 1u);
}

TEST(TTMDecoder, ACorruptedWordCountDoesNotSwallowTheNextPacketOrTheEndMarker) {
  const Words first = packet(0x5000000ull, {tag(1, R, 1), tag(2, F, 2)});
  const Words second = packet(0x6000000ull, {tag(1, F, 3)});
  struct Case {
    const char* name;
    std::uint32_t header;
  } cases[] = {{"count too large", first[0] + 1000}, {"count far too large", first[0] | 0xFFFF00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTMDecoder d(7, true);
    filter(d);
    Words stream = cat({first, second, Words{0u}});
    stream[0] = c.header;
    std::vector<M> out;
    // The end marker is found in this block: nothing waits for words that will never come.
    EXPECT_TRUE(d.decode(stream, out, {}));
    EXPECT_EQ(out, (std::vector<M>{{1, R, 0x5000001}, {2, F, 0x5000002}, {1, F, 0x6000003}}));
    EXPECT_EQ(d.droppedWords(), 1u);  // the corrupted header
    EXPECT_TRUE(d.carryOver().empty());
  }
  // The same when the stream arrives word by word.
  TTMDecoder d(7, true);
  filter(d);
  Words stream = cat({first, second, Words{0u}});
  stream[0] += 1000;
  std::vector<M> out;
  bool ended = false;
  for (const std::uint32_t w : stream) ended = d.decode(Words{w}, out, {});
  EXPECT_TRUE(ended);
  EXPECT_EQ(out.size(), 3u);
}

TEST(TTMDecoder, HeaderBitsOutsideTheCountAndTheTimeBaseAreIgnored) {
  // 6 channel bits, no edge bit: 26 timestamp bits; header bits 24 and 25 are neither the word
  // count nor the time base (a firmware may leave bits of its own counter there).
  const struct {
    const char* name;
    std::uint32_t bits;
  } cases[] = {{"bit 24", 1u << 24}, {"bit 25", 1u << 25}, {"both", 3u << 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTMDecoder d(6, false);
    d.setChannelCount(8);
    d.setAcceptedEdges(
        {TDCChannel::NONE, TDCChannel::RISING, TDCChannel::RISING, TDCChannel::RISING});
    const Words stream = {c.bits | 0x04000003u,
                          1,
                          3u << 26 | 5u,
                          1u << 26 | 6u,  // packet
                          c.bits | 0x08000002u,
                          1,
                          2u << 26 | 7u,  // packet
                          c.bits};        // end marker
    std::vector<M> out;
    EXPECT_TRUE(d.decode(stream, out, {}));
    EXPECT_EQ(out, (std::vector<M>{
                       {3, R, 0x104000005ull}, {1, R, 0x104000006ull}, {2, R, 0x108000007ull}}));
    EXPECT_EQ(d.droppedWords(), 0u);
    // Words on a channel that is not tagged are still corruption.
    const Words bad = {c.bits | 0x0C000002u, 1, 5u << 26 | 8u};
    out.clear();
    d.decode(bad, out, {});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(d.droppedWords(), 1u);
  }
}

TEST(TTMDecoder, DataWordsCarryChannelEdgeAndTimeBase) {
  TTMDecoder d(7, true);
  const std::uint64_t base = 0x0000001234000000ull | 0xAB000000ull;
  const auto out = decodeAll(d, packet(base, {tag(3, R, 0x10), tag(127, F, 0xFFFFFF)}));
  EXPECT_EQ(out, (std::vector<M>{{3, R, base | 0x10}, {127, F, base | 0xFFFFFF}}));

  // Without an edge bit every tag is RISING, and the channel field reaches down to bit 26.
  TTMDecoder noEdge(6, false);
  Words w{0xFC000000u | 2u, 1u, 0xFC000000u | 0x3FFFFFFu};
  EXPECT_EQ(decodeAll(noEdge, w),
            (std::vector<M>{{63, R, (std::uint64_t{1} << 32) | 0xFC000000u | 0x3FFFFFFu}}));
}

TEST(TTMDecoder, PacketWithOnlyTheTimeBaseYieldsNothing) {
  TTMDecoder d(7, true);
  const Words w = cat({packet(0x100000000ull, {}), packet(0, {tag(1, R, 5)})});
  EXPECT_EQ(decodeAll(d, w), (std::vector<M>{{1, R, 5}}));
  EXPECT_TRUE(d.carryOver().empty());
}

TEST(TTMDecoder, ABlockEndingInsideAPacketIsCompletedByTheNext) {
  const Words stream =
      cat({packet(0x01000000, {tag(1, R, 1), tag(2, F, 2)}), packet(0x02000000, {tag(3, R, 3)}),
           packet(0x03000000, {tag(4, R, 4), tag(5, R, 5), tag(6, F, 6)})});
  TTMDecoder whole(7, true);
  const auto expected = decodeAll(whole, stream);
  ASSERT_EQ(expected.size(), 6u);
  // Every cut, and every pair of cuts, gives the same tags; the first part gives whole packets
  // only.
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); ++b) {
      TTMDecoder d(7, true);
      std::vector<M> out;
      d.decode(std::span(stream).subspan(0, a), out, {});
      const std::size_t firstPart = out.size();
      d.decode(std::span(stream).subspan(a, b - a), out, {});
      d.decode(std::span(stream).subspan(b), out, {});
      ASSERT_EQ(out, expected) << "cuts at " << a << " and " << b;
      ASSERT_TRUE(d.carryOver().empty());
      if (a == 3) {
        EXPECT_EQ(firstPart, 0u);  // header, time base, one of two data words
      } else if (a == 4) {
        EXPECT_EQ(firstPart, 2u);
      }
    }
  }
}

TEST(TTMDecoder, WordsAfterAnEndMarkerWaitForTheNextCall) {
  TTMDecoder d(7, true);
  const Words w = cat({packet(0, {tag(1, R, 1)}), Words{0u}, packet(0, {tag(2, R, 2)})});
  std::vector<M> out;
  EXPECT_TRUE(d.decode(w, out, {}));
  EXPECT_EQ(out, (std::vector<M>{{1, R, 1}}));
  EXPECT_EQ(d.carryOver().size(), 3u);
  out.clear();
  EXPECT_FALSE(d.decode(Words{}, out, {}));
  EXPECT_EQ(out, (std::vector<M>{{2, R, 2}}));

  // An end marker in the carried-over words: the new block waits behind it.
  TTMDecoder e(7, true);
  out.clear();
  EXPECT_TRUE(e.decode(Words{0u, 0u}, out, {}));
  EXPECT_TRUE(e.decode(packet(0, {tag(3, R, 3)}), out, {}));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(e.decode(Words{}, out, {}));
  EXPECT_EQ(out, (std::vector<M>{{3, R, 3}}));
}

TEST(TTMDecoder, DiscardSkipsWholePacketsUpToTheEndMarker) {
  TTMDecoder d(7, true);
  std::atomic<bool> discard{true};
  std::vector<M> out;
  const Words w = cat({packet(0, {tag(1, R, 1)}), packet(0, {tag(2, R, 2)}), Words{0u}});
  EXPECT_TRUE(d.decode(w, out, {}, discard));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.carryOver().empty());
  discard = false;
  EXPECT_FALSE(d.decode(packet(0, {tag(3, R, 3)}), out, {}, discard));
  EXPECT_EQ(out, (std::vector<M>{{3, R, 3}}));
}

// Timestamps below 2^24 keep the time base 0, so a tag's timestamp is its own.
struct SyncCase {
  const char* name;
  bool reconstruct;
  bool collapse;
  std::vector<Words> blocks;  // data words of one packet per block
  std::vector<std::vector<M>> expected;
};

TEST(TTMDecoder, SyncReconstructionAndCollapse) {
  const SyncCase cases[] = {
      {"reconstructs the missing periods before a data event",
       true,
       false,
       {{tag(0, R, 5000), tag(1, R, 7500)}},
       {{{0, R, 5000}, {0, R, 6000}, {0, R, 7000}, {1, R, 7500}}}},
      {"a real SYNC on time replaces the synthetic one of the same batch",
       true,
       false,
       {{tag(0, R, 5000), tag(1, R, 7500), tag(2, F, 8000), tag(0, R, 8000)}},
       {{{0, R, 5000}, {0, R, 6000}, {0, R, 7000}, {1, R, 7500}, {2, F, 8000}, {0, R, 8000}}}},
      {"a real SYNC a little late replaces it too",
       true,
       false,
       {{tag(0, R, 5000), tag(1, R, 7500), tag(0, R, 8100), tag(1, R, 9000)}},
       {{{0, R, 5000}, {0, R, 6000}, {0, R, 7000}, {1, R, 7500}, {0, R, 8100}, {1, R, 9000}}}},
      {"a late real SYNC in a later batch is dropped and moves the next SYNC",
       true,
       false,
       {{tag(0, R, 5000), tag(1, R, 8050)}, {tag(0, R, 8100), tag(1, R, 9150)}},
       {{{0, R, 5000}, {0, R, 6000}, {0, R, 7000}, {0, R, 8000}, {1, R, 8050}},
        {{0, R, 9100}, {1, R, 9150}}}},
      {"collapse keeps the last period before a data event",
       true,
       true,
       {{tag(0, R, 5000), tag(1, R, 7500)}},
       {{{0, R, 7000}, {1, R, 7500}}}},
      {"collapse without reconstruction keeps the last real SYNC",
       false,
       true,
       {{tag(0, R, 5000), tag(0, R, 6000), tag(0, R, 7000), tag(1, R, 7500)}, {tag(2, F, 7600)}},
       {{{0, R, 7000}, {1, R, 7500}}, {{2, F, 7600}}}},
      {"collapse without reconstruction carries a pending SYNC to the next batch",
       false,
       true,
       {{tag(0, R, 5000)}, {tag(1, R, 5500)}},
       {{}, {{0, R, 5000}, {1, R, 5500}}}},
      {"no reconstruction, no collapse: tags as they come",
       false,
       false,
       {{tag(0, R, 5000), tag(0, R, 6000), tag(1, R, 7500)}},
       {{{0, R, 5000}, {0, R, 6000}, {1, R, 7500}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTMDecoder d(7, true);
    d.setSyncPeriod(1000);
    ASSERT_EQ(c.blocks.size(), c.expected.size());
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(decodeAll(d, packet(0, c.blocks[i]), {c.reconstruct, c.collapse}), c.expected[i])
          << "batch " << i;
    }
  }
}

TEST(TTMDecoder, LateSyncOfALaterBatchMovesTheExpectedSync) {
  TTMDecoder d(7, true);
  d.setSyncPeriod(1000);
  decodeAll(d, packet(0, {tag(0, R, 5000), tag(1, R, 8050)}));
  EXPECT_EQ(d.nextSync(), 9000u);
  decodeAll(d, packet(0, {tag(0, R, 8100)}));
  EXPECT_EQ(d.nextSync(), 9100u);
}

TEST(TTMDecoder, UnknownPeriodMeansNoReconstruction) {
  TTMDecoder d(7, true);
  EXPECT_EQ(decodeAll(d, packet(0, {tag(0, R, 5000), tag(1, R, 7500)})),
            (std::vector<M>{{0, R, 5000}, {1, R, 7500}}));
}

TEST(TTMDecoder, AJumpOfTheTimeBaseDoesNotFloodTheBatch) {
  tdc_test::LogCapture logs;
  // Layout with one channel bit and 31 timestamp bits: a tag is (channel, timestamp).
  auto pkt = [](std::uint32_t ch, std::uint64_t t) {
    return Words{(static_cast<std::uint32_t>(t) & 0x80000000u) | 2u,
                 static_cast<std::uint32_t>(t >> 32),
                 (ch << 31) | static_cast<std::uint32_t>(t & 0x7FFFFFFF)};
  };
  struct Case {
    const char* name;
    std::uint64_t period;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> tags;  // the first is a real SYNC
  };
  const std::uint64_t top = ~std::uint64_t{0};
  const Case cases[] = {
      {"tiny period, long gap", 1, {{0, 0}, {1, std::uint64_t{1} << 40}}},
      {"expected SYNC wraps past the end of the time range",
       1000,
       {{0, top - 1500}, {1, top - 10}, {1, top - 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTMDecoder d(1, false);
    d.setSyncPeriod(c.period);
    Words w;
    for (const auto& [ch, t] : c.tags) w = cat({w, pkt(ch, t)});
    std::vector<M> out;
    d.decode(w, out, {true, false});
    EXPECT_LE(out.size(), TTMDecoder::MAX_SYNTHETIC_SYNCS + 2 * c.tags.size());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (M{1, R, c.tags.back().second}));
  }
  EXPECT_FALSE(logs.warnings().empty());
}

TEST(TTMDecoder, PastTheBatchLimitEachGapGetsOneSync) {
  tdc_test::LogCapture logs;
  TTMDecoder d(7, true);
  d.setSyncPeriod(1);
  d.setSyntheticLimit(10);
  const auto out =
      decodeAll(d, packet(0, {tag(0, R, 0), tag(1, R, 5), tag(1, R, 10), tag(1, R, 100)}));
  std::vector<M> expected{{0, R, 0}};
  for (std::uint64_t t = 1; t <= 5; ++t) expected.emplace_back(0, R, t);
  expected.emplace_back(1, R, 5);
  for (std::uint64_t t = 6; t <= 10; ++t) expected.emplace_back(0, R, t);
  expected.emplace_back(1, R, 10);
  expected.emplace_back(0, R, 100);  // limit reached: the last period only
  expected.emplace_back(1, R, 100);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(logs.warnings().size(), 1u);
  // The limit holds per batch.
  EXPECT_EQ(decodeAll(d, packet(0, {tag(1, R, 103)})).size(), 4u);
}

// A stream of tags in packets of at most 255 data words (time base 0 within each packet's
// 2^24 range): data on channels 1..3 every 40 LSB, and channel 0 edges at the given times.
Words streamOf(const std::vector<std::uint64_t>& syncs, std::uint64_t end) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tags;  // (time, channel)
  for (std::uint64_t t = 7, c = 0; t < end; t += 40, ++c) tags.emplace_back(t, 1 + c % 3);
  for (const std::uint64_t t : syncs) tags.emplace_back(t, 0);
  std::sort(tags.begin(), tags.end());
  Words w;
  w.reserve(tags.size() + tags.size() / 128 + 2);
  for (std::size_t i = 0; i < tags.size();) {
    const std::uint64_t base = tags[i].first & ~std::uint64_t{0xFFFFFF};
    Words data;
    for (; i < tags.size() && data.size() < 255 && (tags[i].first & ~0xFFFFFFull) == base; ++i) {
      data.push_back(tag(tags[i].second, R, static_cast<std::uint32_t>(tags[i].first)));
    }
    const Words p = packet(base, data);
    w.insert(w.end(), p.begin(), p.end());
  }
  return w;
}

// Decodes in blocks of 4096 words, the way the worker receives them.
std::vector<M> decodeBlocks(TTMDecoder& d, const Words& w, TTMDecoder::Options o) {
  std::vector<M> all;
  for (std::size_t i = 0; i < w.size(); i += 4096) {
    std::vector<M> out;
    d.decode(std::span(w).subspan(i, std::min<std::size_t>(4096, w.size() - i)), out, o);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

// A channel 0 that fires at random (Poisson) has a mean interval that its period counter reports
// as a period, but no SYNC may be reconstructed from it: the tags come out as they were sent, in
// both modes, and one warning says why.
TEST(TTMDecoder, APoissonChannel0GainsNoSyncs) {
  constexpr std::uint64_t kPeriod = 10000;
  std::mt19937_64 random(17);
  std::exponential_distribution<double> interval(1.0 / kPeriod);
  std::vector<std::uint64_t> syncs;
  for (double t = 5000; t < 4'000'000; t += interval(random)) {
    syncs.push_back(static_cast<std::uint64_t>(t));
  }
  const Words w = streamOf(syncs, 4'000'000);
  for (const bool collapse : {false, true}) {
    SCOPED_TRACE(collapse ? "collapse" : "no collapse");
    tdc_test::LogCapture logs;
    TTMDecoder plain(7, true);
    const auto expected = decodeBlocks(plain, w, {false, collapse});
    TTMDecoder d(7, true);
    d.setSyncPeriod(kPeriod);
    EXPECT_EQ(decodeBlocks(d, w, {true, collapse}), expected);
    EXPECT_TRUE(d.syncAperiodic());
    ASSERT_EQ(logs.warnings().size(), 1u);
    EXPECT_NE(logs.warnings()[0].find("not periodic"), std::string::npos);
    // A new acquisition starts with reconstruction on again.
    d.resetSync();
    EXPECT_FALSE(d.syncAperiodic());
  }
}

// A periodic channel 0 with missing edges and jitter (two edges apart by a whole number of
// periods within a quarter period) keeps its
// reconstruction; a channel 0 that became random turns it off, and it comes back after
// PERIODIC_RUN intervals that keep the period.
TEST(TTMDecoder, ReconstructionFollowsWhetherChannel0KeepsItsPeriod) {
  constexpr std::uint64_t kPeriod = 10000;
  std::mt19937_64 random(3);
  std::uniform_int_distribution<std::int64_t> jitter(-1000, 1000);
  std::bernoulli_distribution tagged(0.7);
  std::exponential_distribution<double> interval(1.0 / kPeriod);
  std::vector<std::uint64_t> syncs;
  const auto periodic = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t t = from; t < to; t += kPeriod) {
      if (tagged(random))
        syncs.push_back(static_cast<std::uint64_t>(std::int64_t(t) + jitter(random)));
    }
  };
  periodic(100'000, 10'000'000);
  for (double t = 10'000'000; t < 12'000'000; t += interval(random)) {
    syncs.push_back(static_cast<std::uint64_t>(t));
  }
  periodic(12'000'000, 20'000'000);
  tdc_test::LogCapture logs;
  TTMDecoder d(7, true);
  d.setSyncPeriod(kPeriod);
  const auto out = decodeBlocks(d, streamOf(syncs, 20'000'000), {true, false});
  EXPECT_FALSE(d.syncAperiodic());
  EXPECT_EQ(logs.warnings().size(), 1u);
  // Every period of the periodic stretches has a SYNC event (real or reconstructed); the random
  // stretch has only the real edges.
  std::size_t sent = 0, delivered = 0, reconstructedEarly = 0, reconstructedLate = 0;
  for (const auto t : syncs) sent += t >= 10'000'000 && t < 12'000'000;
  for (const auto& m : out) {
    if (m.channel != 0) continue;
    if (m.timestamp < 9'900'000) ++reconstructedEarly;
    if (m.timestamp >= 10'000'000 && m.timestamp < 12'000'000) ++delivered;
    if (m.timestamp >= 13'000'000) ++reconstructedLate;
  }
  EXPECT_NEAR(double(reconstructedEarly), (9'900'000 - 100'000) / kPeriod, 1);
  EXPECT_EQ(delivered, sent);
  EXPECT_NEAR(double(reconstructedLate), (20'000'000 - 13'000'000) / kPeriod, 1);
}

TEST(TTMDecoder, ConversionFactor) {
  // 4 ns clock, 8 fine bits: LSB 15625 fs.
  EXPECT_EQ(TTMDecoder::conversionFactor(4e-9, 8, 0, 0), 0u);      // hardware LSB
  EXPECT_EQ(TTMDecoder::conversionFactor(4e-9, 8, 0, 15625), 0u);  // not coarser than the LSB
  EXPECT_EQ(TTMDecoder::conversionFactor(4e-9, 8, 0, 1000000), std::uint64_t{1} << 58);  // 1 ns
  EXPECT_EQ(TTMDecoder::conversionFactor(4e-9, 8, 2, 1000000), std::uint64_t{1} << 60);
  // Just coarser than the LSB: a factor close to 2^64, top bit set.
  EXPECT_GE(TTMDecoder::conversionFactor(4e-9, 8, 0, 15626), std::uint64_t{1} << 63);
  // Nonsense timing from the firmware gives no conversion, never a wild value.
  EXPECT_EQ(TTMDecoder::conversionFactor(0.0, 4000, 0, 1000), 0u);
  EXPECT_EQ(TTMDecoder::conversionFactor(4e-9, 0, 4000, 1000), 0u);
}

TEST(TTMDecoder, RescaleTakesTheHighHalfOfThe128BitProduct) {
  std::vector<M> v{{1, R, 64}, {2, F, std::uint64_t{1} << 63}, {3, R, ~std::uint64_t{0}}};
  TTMDecoder::rescale(v, std::uint64_t{1} << 58);
  EXPECT_EQ(v[0].timestamp, 1u);
  EXPECT_EQ(v[1].timestamp, std::uint64_t{1} << 57);
  EXPECT_EQ(v[2].timestamp, (std::uint64_t{1} << 58) - 1);

  TTMDecoder d(7, true);
  d.setConversionFactor(std::uint64_t{1} << 58);
  EXPECT_EQ(decodeAll(d, packet(0, {tag(1, R, 640)})), (std::vector<M>{{1, R, 10}}));
}

}  // namespace

// Impossible words are rare, so packets are decoded without scanning them first; meeting one
// sends the call's words back to be decoded again with the checks first. Whatever the block
// size and mode, a stream with impossible words scattered in it (first and last word of a
// packet, beside a SYNC edge, inside a SYNC-reconstructed run) decodes to what the same stream
// without them gives, with each of them counted once.
TEST(TTMDecoder, ImpossibleWordsAnywhereDecodeLikeAStreamWithoutThem) {
  constexpr std::uint64_t kPeriod = 1000;
  // Channel 0 rising, channel 1 both edges, channel 2 falling; data every 37 LSB on 1 and 2, a
  // SYNC edge in every fourth period (the others are reconstructed).
  const auto accept = [](TTMDecoder& d) {
    d.setChannelCount(8);
    d.setAcceptedEdges({R, TDCChannel::BOTH, F});
  };
  const std::uint32_t impossible[] = {tag(2, R, 11), tag(5, F, 12), tag(0, F, 13), tag(9, R, 14)};
  Words clean, dirty;
  std::size_t inserted = 0;
  std::uint64_t t = 100, nextSync = kPeriod;
  for (std::uint64_t p = 0; p < 60; ++p) {
    const std::uint64_t base = p << 24;
    Words data, withBad;
    for (std::size_t k = 0; k < 40; ++k) {
      std::uint32_t w;
      if (t >= nextSync) {
        w = tag(0, R, static_cast<std::uint32_t>(nextSync));
        nextSync += kPeriod;
        if ((nextSync / kPeriod) % 4 != 0) continue;
      } else {
        w = tag(1 + k % 2, k % 2 ? F : (k % 4 == 0 ? R : F), static_cast<std::uint32_t>(t));
        t += 37;
      }
      // Before the first word, beside SYNC edges, and as the last word, in some packets.
      const bool bad = p % 7 == 3 && (k == 0 || k == 39 || (w >> 25) == 0 || k == 20);
      if (bad) {
        withBad.push_back(impossible[inserted++ % 4]);
      }
      data.push_back(w);
      withBad.push_back(w);
    }
    t = (p + 1) << 24 | 100;
    nextSync = ((t / kPeriod) + 1) * kPeriod;
    const Words a = packet(base, data), b = packet(base, withBad);
    clean.insert(clean.end(), a.begin(), a.end());
    dirty.insert(dirty.end(), b.begin(), b.end());
  }
  ASSERT_GT(inserted, 10u);
  const TTMDecoder::Options modes[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& o : modes) {
    for (const std::size_t block :
         {std::size_t{1}, std::size_t{5}, std::size_t{57}, std::size_t{1000}, dirty.size()}) {
      SCOPED_TRACE(testing::Message() << "reconstruct=" << o.syncReconstruct
                                      << " collapse=" << o.syncCollapse << " block=" << block);
      TTMDecoder ref(7, true), d(7, true);
      for (TTMDecoder* x : {&ref, &d}) {
        accept(*x);
        x->setSyncPeriod(kPeriod);
      }
      std::vector<M> expected, got;
      ref.decode(clean, expected, o);
      for (std::size_t i = 0; i < dirty.size(); i += block) {
        d.decode(std::span(dirty).subspan(i, std::min(block, dirty.size() - i)), got, o);
      }
      EXPECT_EQ(got, expected);
      EXPECT_EQ(d.droppedWords(), inserted);
      EXPECT_EQ(ref.droppedWords(), 0u);
    }
  }
}
