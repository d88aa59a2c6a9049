// Decoding of compressed window words, the reading of windows from them, and the queue that
// hands windows to the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "modules/histdecoder.h"
#include "modules/histwindowqueue.h"

using tdc::histogram::decodeWords;
using tdc::histogram::WindowBlock;
using tdc::histogram::WindowQueue;
using tdc::histogram::WindowReader;
using Values = std::vector<std::uint32_t>;

namespace {

Values decode(const Values& words, std::size_t limit = 1000) {
  Values out;
  const std::size_t count = decodeWords(words, out, limit);
  EXPECT_EQ(count, out.size());
  return out;
}

TEST(HistDecoder, EachWordFormat) {
  struct Case {
    std::uint32_t word;
    Values values;
  };
  const Case cases[] = {
      {0x3FFF8001, {1, 0x7FFF}},                                   // 00: 2 x 15 bits
      {0x40000000 | 3u << 20 | 2u << 10 | 1u, {1, 2, 3}},          // 01: 3 x 10 bits
      {0x7FFFFFFF, {0x3FF, 0x3FF, 0x3FF}},                         // 01, all ones
      {0x80000000 | 0x7Fu << 21 | 5u << 7 | 1u, {1, 5, 0, 0x7F}},  // 100: 4 x 7 bits
      {0xA0000000 | 31u << 20 | 1u, {1, 0, 0, 0, 31}},             // 101: 5 x 5 bits
      {0xC0000000, {0, 0, 0, 0, 0, 0, 0}},                         // 110: 7 x 4 bits, seven zeros
      {0xCFFFFFFF, {15, 15, 15, 15, 15, 15, 15}},                  // 110, all ones
      {0xE0000005, {5}},                                           // 111: one value of 29 bits
      {0xFFFFFFFF, {0x1FFFFFFF}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode({c.word}), c.values) << std::hex << c.word;
}

TEST(HistDecoder, ValuesFollowInWordOrder) {
  EXPECT_EQ(decode({0xE0000007, 0x3FFF8001, 0xC0000000, 0xE0000009}),
            (Values{7, 1, 0x7FFF, 0, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_TRUE(decode({}).empty());
}

TEST(HistDecoder, KeepsAtMostTheLimitButCountsEverything) {
  Values out{42, 43};                   // replaced, not appended to
  const Values words(100, 0xC0000000);  // 700 values
  EXPECT_EQ(decodeWords(words, out, 10), 700u);
  EXPECT_EQ(out, Values(10, 0));
  // A limit that falls inside a word keeps the values before it.
  EXPECT_EQ(decodeWords(Values{0xE0000001, 0x3FFF8001}, out, 2), 3u);
  EXPECT_EQ(out, (Values{1, 1}));
}

TEST(HistDecoder, ReusedOutputDecodesEachWindowAfresh) {
  Values out;
  decodeWords(Values(50, 0xCFFFFFFF), out, 1000);
  EXPECT_EQ(decodeWords(Values{0xE0000005}, out, 1000), 1u);
  EXPECT_EQ(out, Values{5});
}

// Each value in a word of its own (top bits 111).
Values wordsOf(const Values& values) {
  Values words;
  for (std::uint32_t v : values) words.push_back(0xE0000000u | v);
  return words;
}

// A window of two used bins: the uninterpreted value, the number, the flags, the bins.
Values window(std::uint32_t winID, std::uint32_t flags, std::uint32_t bin0, std::uint32_t bin1) {
  return wordsOf({0, winID, flags, bin0, bin1});
}

TEST(HistWindowReader, NumbersWindowsAsTheStreamDoes) {
  WindowReader reader;
  reader.restart();
  struct Case {
    Values words;
    WindowBlock::Kind kind;
    std::uint32_t winID;
    bool first, lost, overflow;
    std::uint64_t integral;
    Values bins;
  };
  using K = WindowBlock::Kind;
  const Case cases[] = {
      // The first window after a start counts as number 0 whatever it says; its events are
      // reported so that a histogrammer that was not stopped shows.
      {window(7, 0, 2, 3), K::window, 0, true, false, false, 5, {2, 3}},
      {window(1, 0, 0, 4), K::window, 1, false, false, false, 0, {0, 4}},
      {window(3, 1, 6, 0), K::window, 3, false, true, true, 0, {6, 0}},    // 2 is missing
      {window(4, 2, 0, 0), K::window, 4, false, false, false, 0, {0, 0}},  // bit 0 is overflow
      {wordsOf({0, 5, 0, 1}), K::wrongLength, 0, false, false, false, 0, {}},
      {window(5, 0, 0, 0), K::window, 5, false, false, false, 0, {0, 0}},  // the drop lost none
      {wordsOf({9}), K::end, 0, false, false, false, 0, {}},
      {{0xC0000000}, K::wrongLength, 0, false, false, false, 0, {}},  // seven values
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "words " << testing::PrintToString(c.words));
    const WindowBlock b = reader.read(c.words, 2);
    EXPECT_EQ(b.kind, c.kind);
    Values all;
    EXPECT_EQ(b.values, decodeWords(c.words, all, SIZE_MAX));
    if (c.kind != K::window) continue;
    EXPECT_EQ(b.winID, c.winID);
    EXPECT_EQ(b.first, c.first);
    EXPECT_EQ(b.lost, c.lost);
    EXPECT_EQ(b.overflow, c.overflow);
    EXPECT_EQ(b.integral, c.integral);
    EXPECT_EQ(Values(b.bins.begin(), b.bins.end()), c.bins);
  }
}

TEST(HistWindowReader, RestartForgetsThePreviousAcquisition) {
  WindowReader reader;
  reader.restart();
  reader.read(window(0, 0, 0, 0), 2);
  reader.read(window(1, 0, 0, 0), 2);
  reader.read(wordsOf({0}), 2);  // end marker
  reader.restart();
  // A restart before the first window of the next acquisition takes effect once, however
  // often it is called; the number then continues from that window's 0.
  reader.restart();
  EXPECT_EQ(reader.read(window(40, 0, 0, 0), 2).winID, 0u);
  const WindowBlock next = reader.read(window(1, 0, 0, 0), 2);
  EXPECT_EQ(next.winID, 1u);
  EXPECT_FALSE(next.lost);
  EXPECT_FALSE(next.first);
}

TEST(HistWindowReader, UsedBinCountDecidesTheLength) {
  WindowReader reader;
  const Values fourBins = wordsOf({0, 1, 0, 1, 2, 3, 4});
  EXPECT_EQ(reader.read(fourBins, 2).kind, WindowBlock::Kind::wrongLength);
  const WindowBlock b = reader.read(fourBins, 4);
  ASSERT_EQ(b.kind, WindowBlock::Kind::window);
  EXPECT_EQ(Values(b.bins.begin(), b.bins.end()), (Values{1, 2, 3, 4}));
  // With one used bin a single value is still the end marker, not a short window.
  EXPECT_EQ(reader.read(wordsOf({0}), 1).kind, WindowBlock::Kind::end);
}

TEST(HistWindowQueue, RefusesAtTheBoundWithoutTouchingTheWindow) {
  WindowQueue queue(2);
  EXPECT_TRUE(queue.tryPush(Values{1}));
  EXPECT_TRUE(queue.tryPush(Values{2}));
  Values third{3};
  EXPECT_FALSE(queue.tryPush(std::move(third)));
  EXPECT_EQ(third, Values{3});
  EXPECT_EQ(queue.size(), 2u);

  Values out;
  ASSERT_TRUE(queue.pop(out, std::chrono::milliseconds(0)));
  EXPECT_EQ(out, Values{1});
  EXPECT_TRUE(queue.tryPush(std::move(third)));  // room again
  ASSERT_TRUE(queue.pop(out, std::chrono::milliseconds(0)));
  EXPECT_EQ(out, Values{2});
  ASSERT_TRUE(queue.pop(out, std::chrono::milliseconds(0)));
  EXPECT_EQ(out, Values{3});
  EXPECT_FALSE(queue.pop(out, std::chrono::milliseconds(1)));
}

TEST(HistWindowQueue, DefaultBoundIsNotReservedUpFront) {
  WindowQueue queue;
  EXPECT_EQ(queue.bound(), std::size_t{1} << 28);
  // Far more windows than the first block holds: the queue grows as they come.
  for (std::uint32_t i = 0; i < 10000; ++i) ASSERT_TRUE(queue.tryPush(Values{i}));
  Values out;
  for (std::uint32_t i = 0; i < 10000; ++i) {
    ASSERT_TRUE(queue.pop(out, std::chrono::milliseconds(0)));
    ASSERT_EQ(out, Values{i});
  }
}

TEST(HistWindowQueue, HandsWindowsAcrossThreadsInOrder) {
  WindowQueue queue;
  constexpr std::uint32_t kWindows = 20000;
  auto consumer = std::async(std::launch::async, [&] {
    Values out;
    for (std::uint32_t i = 0; i < kWindows; ++i) {
      if (!queue.pop(out, std::chrono::seconds(10))) return false;
      if (out != Values{i, i + 1}) return false;
    }
    return true;
  });
  for (std::uint32_t i = 0; i < kWindows; ++i) ASSERT_TRUE(queue.tryPush(Values{i, i + 1}));
  EXPECT_TRUE(consumer.get());
}

}  // namespace
