// The rule that tells a time-tag queue still draining from a stream the instrument never closed:
// steps of (queue size, tags delivered, time since the start), on a clock the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "instrument.h"
#include "tagdrain.h"

namespace {

using namespace std::chrono_literals;

struct Step {
  std::uint64_t queued;
  std::uint64_t delivered;
  std::chrono::milliseconds at;
};

struct DrainCase {
  const char* name;
  std::vector<Step> steps;  // after a start at 0 with 1000 queued, 0 delivered
  bool stalls;              // the last step is refused
};

TEST(TagDrain, GivesUpOnlyWhenNothingMovedForTheStallLimit) {
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(tdc::TagDrain::kStallLimit);
  const DrainCase cases[] = {
      {"a queue that shrinks slowly is waited for", {{900, 0, limit}, {800, 0, 2 * limit}}, false},
      {"tags handed over count as moving", {{1000, 5, limit}, {1000, 9, 2 * limit}}, false},
      {"still at the limit", {{1000, 0, limit}}, false},
      {"past the limit without a move", {{1000, 0, limit + 1ms}}, true},
      {"a queue that grows does not move", {{1200, 0, limit / 2}, {1300, 0, limit + 1ms}}, true},
      {"the limit counts from the last move",
       {{999, 0, limit}, {999, 0, 2 * limit}, {999, 0, 2 * limit + 1ms}},
       true},
  };
  const auto start = tdc::TagDrain::Clock::time_point{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdc::TagDrain drain(1000, 0, start);
    for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_NO_THROW(drain.check(s.queued, s.delivered, start + s.at));
    }
    const Step& last = c.steps.back();
    if (!c.stalls) {
      EXPECT_NO_THROW(drain.check(last.queued, last.delivered, start + last.at));
      continue;
    }
    try {
      drain.check(last.queued, last.delivered, start + last.at);
      ADD_FAILURE() << "not refused";
    } catch (const tdc::Error& e) {
      EXPECT_EQ(e.condition(), tdc::Condition::timeout);
      EXPECT_EQ(std::string(e.what()), "the instrument did not close the time-tag stream");
    }
  }
}

}  // namespace
