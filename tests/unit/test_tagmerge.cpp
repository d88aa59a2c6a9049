// The merge of several instruments' tag streams: hand-built cases step by step (what goes out
// after each push, advance, finish or failure), the bound on waiting tags, the refusals, and
// random streams cut into random batches and pushed from several threads, which must come out
// as the one stable time order of all their tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tagmerge.h"
#include "tagstream.h"

using namespace tdcmeasure;

namespace {

// Every tag in these tests is a rising edge; only channel and time vary.
Tag tag(Channel c, std::uint64_t t) {
  return Tag(c, tdc::TimeTag::RISING, t);
}

// Everything the merge delivered.
struct Collected {
  std::vector<Tag> tags;
  std::vector<std::uint64_t> lost;
  std::size_t batches = 0;
  bool last = false;
  std::string error;
  bool afterLast = false;  // a batch came after the last one

  // Sums what every batch carries: tags in delivery order, losses per input, with the vector grown
  // to the longest batch, and the error and last flag of the latest batch.
  TagMerge::Output output() {
    return [this](const TagMerge::Batch& b) {
      // Read before last is overwritten: true only when an earlier batch was already marked last.
      afterLast |= last;
      ++batches;
      tags.insert(tags.end(), b.tags.begin(), b.tags.end());
      if (lost.size() < b.lost.size()) lost.resize(b.lost.size());
      for (std::size_t i = 0; i < b.lost.size(); ++i) lost[i] += b.lost[i];
      last = b.last;
      error = std::string(b.error);
    };
  }
};

// One call on the merge; outAfter is the running total of tags delivered once the call returns,
// and is not checked for the two loss steps.
struct Step {
  enum Kind { push, advance, finish, fail, lost, lostTotal } kind;
  std::size_t input;
  std::vector<Tag> tags = {};  // push
  std::uint64_t value = 0;     // advance, lost, lostTotal
  std::size_t outAfter = 0;    // tags delivered after this step
};

struct Case {
  const char* name;
  std::size_t inputs;
  std::vector<Step> steps;
  // Input i's channel c comes out as group channel i*16+c, so tag(1, 20) from input 1 appears as
  // tag(17, 20).
  std::vector<Tag> out;  // everything delivered, group channels (stride 16)
  bool ended;
  std::string error;
  std::uint64_t dropped = 0;
  std::vector<std::uint64_t> lost = {};
};

const std::vector<Case>& cases() {
  // A tag goes out only when no unfinished input may still give an earlier one or one at the same
  // time: an input's watermark is its last pushed time or a larger advance value, and ties wait
  // for every input whose watermark is not yet past them.
  static const std::vector<Case> table = {
      {"interleaved inputs come out in time order",
       2,
       {{Step::push, 0, {tag(1, 10), tag(2, 30)}, 0, 0},
        {Step::push, 1, {tag(1, 20), tag(3, 40)}, 0, 2},  // before 30: 10 and 20
        {Step::finish, 0, {}, 0, 3},                      // 30: input 1 is at 40
        {Step::finish, 1, {}, 0, 4}},
       {tag(1, 10), tag(17, 20), tag(2, 30), tag(19, 40)},
       true,
       ""},
      {"equal times: lower instrument first, push order within one",
       2,
       {{Step::push, 1, {tag(0, 5), tag(1, 5)}, 0, 0},
        {Step::push, 0, {tag(2, 5)}, 0, 0},  // more of time 5 may come from either
        {Step::push, 0, {tag(3, 5)}, 0, 0},
        {Step::advance, 0, {}, 6, 0},  // input 1 may still give another tag at 5
        {Step::advance, 1, {}, 6, 4}},
       {tag(2, 5), tag(3, 5), tag(16, 5), tag(17, 5)},
       false,
       ""},
      {"an input without tags that finishes holds nothing back",
       3,
       {{Step::push, 2, {tag(0, 7), tag(0, 9)}, 0, 0},
        {Step::finish, 1, {}, 0, 0},
        {Step::push, 0, {tag(4, 8)}, 0, 1},
        {Step::finish, 0, {}, 0, 2},
        {Step::finish, 2, {}, 0, 3}},
       {tag(32, 7), tag(4, 8), tag(32, 9)},
       true,
       ""},
      {"a silent input that advances lets the others through",
       2,
       {{Step::push, 0, {tag(1, 10), tag(1, 20), tag(1, 30)}, 0, 0},
        {Step::advance, 1, {}, 25, 2},
        {Step::advance, 1, {}, 20, 2},    // a smaller watermark changes nothing
        {Step::advance, 1, {}, 1000, 2},  // input 0 may still give tags at 30
        {Step::push, 1, {tag(2, 1000)}, 0, 2}},
       {tag(1, 10), tag(1, 20)},
       false,
       ""},
      {"a failed input ends the merge at its watermark, its tags all out",
       2,
       {{Step::push, 0, {tag(1, 10), tag(1, 20), tag(1, 50)}, 0, 0},
        {Step::push, 1, {tag(2, 15), tag(2, 30)}, 0, 3},
        {Step::fail, 1, {}, 0, 4},                          // input 0 is past 30: the end
        {Step::push, 0, {tag(1, 60)}, 0, 4}},               // dropped
       {tag(1, 10), tag(18, 15), tag(1, 20), tag(18, 30)},  // 50 came after the end
       true,
       "instrument 1: link lost",
       2},
      {"after a failure the others are awaited up to its watermark",
       2,
       {{Step::push, 0, {tag(1, 10)}, 0, 0},
        {Step::push, 1, {tag(2, 15), tag(2, 30)}, 0, 0},
        {Step::fail, 1, {}, 0, 0},                         // input 0 has come to 10 only
        {Step::push, 0, {tag(1, 30), tag(1, 31)}, 0, 4}},  // 31: past the end
       {tag(1, 10), tag(18, 15), tag(1, 30), tag(18, 30)},
       true,
       "instrument 1: link lost",
       1},
      {"losses per instrument go out with the next batch",
       2,
       {{Step::lost, 1, {}, 5, 0},
        {Step::lostTotal, 0, {}, 3, 0},
        {Step::lostTotal, 0, {}, 7, 0},  // 4 more
        {Step::lostTotal, 0, {}, 2, 0},  // a new count: 2 more
        {Step::finish, 0, {}, 0, 0},
        {Step::finish, 1, {}, 0, 0}},
       {},
       true,
       "",
       0,
       {9, 5}},
  };
  return table;
}

// Each case builds a fresh merge with stride 16, runs its steps in order, and checks the running
// count after every step except the loss steps.
TEST(TagMerge, CasesStepByStep) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Collected got;
    TagMerge merge({.inputs = c.inputs, .stride = 16}, got.output());
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      switch (s.kind) {
        case Step::push:
          merge.push(s.input, s.tags);
          break;
        case Step::advance:
          merge.advance(s.input, s.value);
          break;
        case Step::finish:
          merge.finish(s.input);
          break;
        case Step::fail:
          merge.fail(s.input, "link lost");
          break;
        case Step::lost:
          merge.addLost(s.input, s.value);
          break;
        case Step::lostTotal:
          merge.noteLostTotal(s.input, s.value);
          break;
      }
      if (s.kind != Step::lost && s.kind != Step::lostTotal) {
        EXPECT_EQ(got.tags.size(), s.outAfter) << "after step " << k;
      }
    }
    EXPECT_EQ(got.tags, c.out);
    // ended() and the last batch's flag must agree, and no batch may follow the last one.
    EXPECT_EQ(merge.ended(), c.ended);
    EXPECT_EQ(got.last, c.ended);
    EXPECT_FALSE(got.afterLast);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(merge.error(), c.error);
    EXPECT_EQ(merge.delivered(), c.out.size());
    EXPECT_EQ(merge.dropped(), c.dropped);
    for (std::size_t i = 0; i < c.lost.size(); ++i) {
      EXPECT_EQ(merge.lost(i), c.lost[i]);
      ASSERT_LT(i, got.lost.size());
      EXPECT_EQ(got.lost[i], c.lost[i]);
    }
  }
}

// After each refusal nothing is queued and no watermark moves: input 0 still holds its one tag and
// input 1 stays at 0.
TEST(TagMerge, RefusesWhatBreaksItsContractAndTakesNothing) {
  Collected got;
  TagMerge merge({.inputs = 2, .stride = 8}, got.output());
  merge.push(0, std::vector<Tag>{tag(1, 100)});
  struct Bad {
    const char* name;
    std::size_t input;
    std::vector<Tag> tags;
    const char* says;
  };
  const std::vector<Bad> bad = {
      {"out of order",
       1,
       {tag(1, 50), tag(1, 40)},
       "instrument 1 gave a tag at 40 after one at 50"},
      {"channel beyond the stride", 1, {tag(8, 50)}, "instrument 1 gave channel 8"},
      {"before its watermark", 0, {tag(1, 99)}, "none would come before 100"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    try {
      merge.push(b.input, b.tags);
      ADD_FAILURE() << "taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
    }
  }
  // With two inputs, index 2 is out of range for both push and advance.
  EXPECT_THROW(merge.push(2, std::vector<Tag>{tag(1, 100)}), std::out_of_range);
  EXPECT_THROW(merge.advance(2, 1), std::out_of_range);
  EXPECT_EQ(merge.waiting(0), 1u);
  EXPECT_EQ(merge.waiting(1), 0u);
  EXPECT_EQ(merge.watermark(1), 0u);
  // The accepted shapes here give at most 128 group channels (2×64), and each refused one gives
  // more (9×16=144) or has zero inputs or zero capacity.
  EXPECT_THROW(TagMerge({.inputs = 9, .stride = 16}, got.output()), std::invalid_argument);
  EXPECT_THROW(TagMerge({.inputs = 0, .stride = 16}, got.output()), std::invalid_argument);
  EXPECT_THROW(TagMerge({.inputs = 2, .stride = 16, .capacity = 0}, got.output()),
               std::invalid_argument);
  EXPECT_NO_THROW(TagMerge({.inputs = 2, .stride = 64}, got.output()));
}

// Group channel = instrument × 32 + local channel, so (3, 31) gives 127; instrument and local take
// such a number apart again.
TEST(GroupChannels, NumbersEachInstrumentsChannelsInItsOwnBlock) {
  const GroupChannels g(4, 32);
  EXPECT_EQ(g.global(0, 0), 0);
  EXPECT_EQ(g.global(3, 31), 127);
  EXPECT_EQ(g.instrument(g.global(2, 5)), 2u);
  EXPECT_EQ(g.local(g.global(2, 5)), 5);
  EXPECT_THROW(g.global(4, 0), std::out_of_range);
  EXPECT_THROW(g.global(0, 32), std::out_of_range);
  EXPECT_THROW(GroupChannels(5, 32), std::invalid_argument);
}

// Capacity 4 with no wait means a push past the bound fails at once; the input named is the one
// with the lowest watermark (1 at 5, while input 2 is at 1000), and the refused push leaves queue
// and watermark as they were.
TEST(TagMerge, APushBeyondTheBoundFailsNamingTheInputThatHoldsBack) {
  Collected got;
  TagMerge merge(
      {.inputs = 3, .stride = 16, .capacity = 4, .maxWait = std::chrono::milliseconds(0)},
      got.output());
  merge.advance(2, 1000);
  merge.advance(1, 5);  // instrument 1 is the slowest
  merge.push(0, std::vector<Tag>{tag(1, 10), tag(1, 11), tag(1, 12)});
  merge.push(0, std::vector<Tag>{tag(1, 13)});  // 4: at the bound
  try {
    merge.push(0, std::vector<Tag>{tag(1, 14)});
    ADD_FAILURE() << "taken beyond the bound";
  } catch (const TagMergeOverflow& e) {
    EXPECT_EQ(e.laggingInput(), 1u);
    const std::string what = e.what();
    EXPECT_NE(what.find("instrument 1 holds the group back at time 5"), std::string::npos) << what;
    EXPECT_NE(what.find("at most 4"), std::string::npos) << what;
  }
  EXPECT_EQ(merge.waiting(0), 4u);
  EXPECT_EQ(merge.watermark(0), 13u);
  EXPECT_TRUE(got.tags.empty());
  merge.advance(1, 100);
  // Tags at 10, 11 and 12 go out; 13 stays, since input 0's watermark is 13 and it may still give
  // another tag at that time.
  EXPECT_EQ(got.tags.size(), 3u);  // 13: input 0 may give more at 13
  merge.advance(0, 14);
  EXPECT_EQ(got.tags.size(), 4u);
  // A batch larger than the bound is taken when nothing waits: the bound is per queue plus one
  // batch.
  merge.push(0, std::vector<Tag>(6, tag(1, 20)));
  EXPECT_EQ(merge.waiting(0), 6u);
}

// With a long maxWait an overflowing push blocks instead of failing; blocked() counts pushes
// waiting for room, and the loop spins until the pusher is one of them.
TEST(TagMerge, APushBeyondTheBoundWaitsForTheSlowInput) {
  Collected got;
  TagMerge merge({.inputs = 2, .stride = 16, .capacity = 2, .maxWait = std::chrono::hours(1)},
                 got.output());
  merge.push(0, std::vector<Tag>{tag(1, 10), tag(1, 11)});
  std::thread pusher([&] { merge.push(0, std::vector<Tag>{tag(1, 12)}); });
  while (merge.blocked() == 0) std::this_thread::yield();
  EXPECT_EQ(merge.waiting(0), 2u);
  merge.advance(1, 12);  // 10 and 11 go out, which makes room
  pusher.join();
  merge.finish(1);
  merge.finish(0);
  EXPECT_EQ(got.tags, (std::vector<Tag>{tag(1, 10), tag(1, 11), tag(1, 12)}));
}

// The blocked push returns false; the end at time 0 leaves both input 0's tag at 10 and the
// refused tag at 12 past it, hence 2 dropped.
TEST(TagMerge, AFailureReleasesAPushWaitingForRoom) {
  Collected got;
  TagMerge merge({.inputs = 2, .stride = 16, .capacity = 1, .maxWait = std::chrono::hours(1)},
                 got.output());
  merge.push(0, std::vector<Tag>{tag(1, 10)});
  bool taken = true;
  std::thread pusher([&] { taken = merge.push(0, std::vector<Tag>{tag(1, 12)}); });
  while (merge.blocked() == 0) std::this_thread::yield();
  merge.fail(1, "disconnected");  // at watermark 0: the end is at time 0
  pusher.join();
  EXPECT_FALSE(taken);
  EXPECT_TRUE(merge.ended());
  EXPECT_EQ(merge.error(), "instrument 1: disconnected");
  EXPECT_EQ(merge.dropped(), 2u);
}

// Random streams of `inputs` instruments (several tags of equal time among them), the order
// they must come out in, and their cuts into batches.
struct Streams {
  std::vector<std::vector<Tag>> in;
  std::vector<Tag> expected;
};

// Builds each input's stream with gaps that may be 0, and the expected output sorted by time, then
// input, then push order, which is the order the merge promises for equal times.
Streams randomStreams(std::size_t inputs, std::size_t perInput, std::mt19937_64& rng) {
  Streams s;
  s.in.resize(inputs);
  std::uniform_int_distribution<int> channel(0, 15);
  struct Keyed {
    std::uint64_t t;
    std::size_t input, order;
    Tag tag;
  };
  std::vector<Keyed> all;
  for (std::size_t i = 0; i < inputs; ++i) {
    // Gaps of 0 (a tag at the same time) to 3 ticks; every other input sparser, so that the
    // others come in runs between its tags.
    std::uniform_int_distribution<std::uint64_t> step(0, i % 2 == 0 ? 3 : 60);
    std::uint64_t t = 0;
    for (std::size_t k = 0; k < perInput; ++k) {
      t += step(rng);
      const auto c = static_cast<Channel>(channel(rng));
      s.in[i].push_back(tag(c, t));
      // The expected copy carries the group channel, input × 16 + local channel.
      all.push_back({t, i, k, tag(static_cast<Channel>(i * 16 + c), t)});
    }
  }
  std::sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.t, a.input, a.order) < std::tie(b.t, b.input, b.order);
  });
  for (const Keyed& k : all) s.expected.push_back(k.tag);
  return s;
}

// Pushes `tags` of `input` in batches of random sizes (empty ones too), advancing now and then.
void pushInBatches(TagMerge& merge, std::size_t input, const std::vector<Tag>& tags,
                   std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> size(0, 40);
  std::size_t at = 0;
  while (at < tags.size()) {
    const std::size_t n = std::min(size(rng), tags.size() - at);
    merge.push(input, std::span<const Tag>(tags).subspan(at, n));
    at += n;
    // After an empty cut, advances only to the time of the last tag pushed, which never rules out
    // a later tag at that same time.
    if (n == 0 && at > 0) merge.advance(input, tags[at - 1].timestamp);
  }
  merge.finish(input);
}

// A single thread hands the inputs random cuts of 0 to 64 tags in turns, so every tie and
// interleaving comes through the same calls; only after all inputs finish must the last batch have
// come.
TEST(TagMerge, AnyBatchesGiveTheOneStableTimeOrder) {
  std::mt19937_64 rng(42);
  for (std::size_t inputs : {1u, 2u, 3u, 4u, 8u}) {
    SCOPED_TRACE(inputs);
    const Streams s = randomStreams(inputs, 2000, rng);
    for (std::uint64_t trial = 0; trial < 3; ++trial) {
      Collected got;
      TagMerge merge({.inputs = inputs, .stride = 16}, got.output());
      // One thread, the inputs' batches taken in turns.
      std::vector<std::size_t> at(inputs, 0);
      std::mt19937_64 cut(trial);
      std::uniform_int_distribution<std::size_t> size(0, 64);
      for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < inputs; ++i) {
          const std::size_t n = std::min(size(cut), s.in[i].size() - at[i]);
          merge.push(i, std::span<const Tag>(s.in[i]).subspan(at[i], n));
          at[i] += n;
          // The loop ends only once every input has pushed all its tags; empty cuts keep it
          // turning.
          more |= at[i] < s.in[i].size();
        }
      }
      for (std::size_t i = 0; i < inputs; ++i) merge.finish(i);
      EXPECT_TRUE(got.last);
      EXPECT_EQ(got.tags, s.expected);
    }
  }
}

// Each input pushes from its own thread; with a capacity of 256 and an hour's wait, an input
// running ahead blocks until the slow ones catch up, and the result must equal the single-thread
// order.
TEST(TagMerge, PushesFromOneThreadPerInputGiveTheSameOrder) {
  std::mt19937_64 rng(7);
  const std::size_t inputs = 4;
  const Streams s = randomStreams(inputs, 20000, rng);
  Collected got;
  TagMerge merge(
      {.inputs = inputs, .stride = 16, .capacity = 256, .maxWait = std::chrono::hours(1)},
      got.output());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs; ++i) {
    threads.emplace_back([&, i] { pushInBatches(merge, i, s.in[i], 100 + i); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(got.last);
  EXPECT_EQ(got.tags, s.expected);
  EXPECT_EQ(merge.delivered(), s.expected.size());
}

// into(stream) feeds the batches to a TagStream, which adds up the losses of both inputs: 3 + 4 =
// 7.
TEST(TagMerge, FeedsATagStreamWithTheLossesOfAllInputs) {
  TagStream stream(1e-12);
  TagMerge merge({.inputs = 2, .stride = 16}, TagMerge::into(stream));
  merge.addLost(0, 3);
  merge.push(0, std::vector<Tag>{tag(1, 10)});
  merge.addLost(1, 4);
  merge.push(1, std::vector<Tag>{tag(1, 20)});
  merge.finish(0);
  merge.finish(1);
  EXPECT_EQ(stream.delivered(), 2u);
  EXPECT_EQ(stream.lost(), 7u);
}

}  // namespace
