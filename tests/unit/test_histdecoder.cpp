// Decoding of compressed window words, and the queue that hands windows to the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "modules/histdecoder.h"
#include "modules/histwindowqueue.h"

using tdc::histogram::decodeWords;
using tdc::histogram::WindowQueue;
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
