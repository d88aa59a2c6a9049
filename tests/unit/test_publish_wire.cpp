// The format of published time tags and histograms: what is written reads back the same, and
// a message that is not exactly one whole message of the format is refused.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "modules/tdcchannel.h"
#include "publish.h"

namespace {

using namespace tdcpublish;
constexpr auto R = TDCChannel::RISING;
constexpr auto F = TDCChannel::FALLING;

// Edge values: the highest channel (7 of 8), an all-ones timestamp and a time unit that is not a
// whole number.
TagBatch sampleBatch() {
  TagBatch b;
  b.sequence = 7;
  b.tagsBefore = 1'000'000'000'000ull;
  b.lost = 12;
  b.unitPs = 3.90625;
  b.channelCount = 8;
  b.tags = {{0, R, 0}, {7, F, 0xFFFF'FFFF'FFFF'FFFFull}, {3, R, 123456789}};
  return b;
}

TEST(PublishWire, EveryKindReadsBackAsWritten) {
  const TagBatch batch = sampleBatch();
  Histogram h;
  h.sequence = 3;
  h.binWidthS = 3.90625e-12;
  h.leftS = -2e-9;
  h.window = 41;
  h.running = true;
  h.windowsLost = true;
  h.bins = {0, 5, 0xFFFF'FFFF'FFFF'FFFFull};
  const End end{10, 20000, 3, 4};
  // The last message is an empty batch, so a tag count of zero must round-trip as well.
  for (const Message& m :
       {Message(batch), Message(h), Message(end), Message(TagBatch{0, 0, 0, 1, 1, {}})}) {
    // std::visit picks the encode overload for whichever alternative the message holds; decode
    // returns a Message that is compared whole.
    const std::string bytes = std::visit([](const auto& v) { return wire::encode(v); }, m);
    EXPECT_EQ(wire::decode(bytes.data(), bytes.size()), m);
  }
}

TEST(PublishWire, LayoutIsLittleEndianWithTheKindFirst) {
  const std::string bytes = wire::encode(sampleBatch());
  // 2 bytes of kind and version, four 8-byte header fields, a 2-byte channel count at 34, a 4-byte
  // tag count at 36, then 10 bytes per tag (channel, edge, timestamp) from 40, for 98 bytes in
  // all.
  ASSERT_EQ(bytes.size(), 2u + 8 + 8 + 8 + 8 + 2 + 4 + 3 * 10);
  EXPECT_EQ(bytes[0], 1);                                       // kind: tags (the ZeroMQ topic)
  EXPECT_EQ(bytes[1], 1);                                       // version
  EXPECT_EQ(bytes[2], 7);                                       // sequence, low byte first
  EXPECT_EQ(std::memcmp(bytes.data() + 34, "\x08\x00", 2), 0);  // channels
  EXPECT_EQ(std::memcmp(bytes.data() + 36, "\x03\x00\x00\x00", 4), 0);  // tag count
  // The second tag: channel 7, falling, all-ones timestamp.
  EXPECT_EQ(bytes[50], 7);
  // A falling edge is written as 2; the decode cases refuse 0 and 3.
  EXPECT_EQ(bytes[51], 2);
  EXPECT_EQ(bytes.substr(52, 8), std::string(8, '\xff'));
}

TEST(PublishWire, MalformedMessagesAreRefused) {
  const std::string good = wire::encode(sampleBatch());
  const std::string hist = wire::encode(Histogram{0, 1e-12, 0, 0, false, false, false, {1, 2}});
  const std::string end = wire::encode(End{});
  auto with = [](std::string s, std::size_t at, char value) {
    s.replace(at, 1, 1, value);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Offsets follow the tag layout: 36 and 39 are the low and high bytes of the tag count, 40 and
  // 41 the first tag's channel and edge, 34–35 the channel count, 26–33 the time unit; for
  // histograms, byte 30 holds the flags and 10–17 the bin width.
  const Case cases[] = {
      {"empty", ""},
      {"kind only", good.substr(0, 1)},
      {"cut in the header", good.substr(0, 20)},
      {"cut in a tag", good.substr(0, good.size() - 1)},
      {"a trailing byte", good + '\0'},
      {"an unknown kind", with(good, 0, 9)},
      {"another version", with(good, 1, 2)},
      {"a count larger than the message", with(good, 36, 4)},
      {"a count beyond the limit", with(good, 39, 0x7f)},
      {"a channel past the channel count", with(good, 40, 8)},
      {"an edge that is not rising or falling", with(good, 41, 3)},
      {"no edge", with(good, 41, 0)},
      {"no channels", with(with(good, 34, 0), 35, 0)},
      {"a zero time unit", good.substr(0, 26) + std::string(8, '\0') + good.substr(34)},
      {"histogram flags unknown", with(hist, 30, 8)},
      {"histogram cut", hist.substr(0, hist.size() - 3)},
      {"histogram with a zero bin width",
       hist.substr(0, 10) + std::string(8, '\0') + hist.substr(18)},
      {"end with a trailing byte", end + 'x'},
      {"end cut", end.substr(0, end.size() - 1)},
  };
  for (const auto& c : cases) {
    // Each case must throw MalformedMessage specifically; a different exception or a decoded
    // result fails.
    EXPECT_THROW(wire::decode(c.bytes.data(), c.bytes.size()), wire::MalformedMessage) << c.what;
  }
}

}  // namespace
