// Durations and sizes as people type them, and their text form: the one rule the tool's options
// and the web view's requests share.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "units.h"

namespace {

// A duration's text with the seconds parseDuration must return; EXPECT_DOUBLE_EQ compares them
// within a few units in the last place.
struct DurationCase {
  const char* text;
  double seconds;
};

TEST(Units, DurationsWithTheirUnit) {
  // Zero alone needs no unit, unlike "10" below. A space before the unit and the micro sign are
  // both accepted. "m" means minutes, so "2m" is 120 s like "2min".
  const DurationCase cases[] = {
      {"0", 0.0},     {"10ns", 10e-9}, {"2s", 2.0},        {"1.5ms", 1.5e-3},
      {"3 us", 3e-6}, {"3µs", 3e-6},   {"250ps", 250e-12}, {"2min", 120.0},
      {"2m", 120.0},  {"1h", 3600.0},  {"0ns", 0.0},       {"1e-3s", 1e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(tdc::parseDuration(c.text), c.seconds);
  }
}

struct Refusal {
  const char* text;
  const char* message;
};

// Runs a size parser and returns the text of the invalid_argument it throws, or "accepted". Other
// exception types propagate and fail the test.
std::string refusalOf(std::uint64_t (*parse)(const std::string&), const std::string& text) {
  try {
    parse(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

// Does what refusalOf does, for durations: parseDuration returns double, so it does not fit
// refusalOf's pointer type.
std::string durationRefusal(const std::string& text) {
  try {
    tdc::parseDuration(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

TEST(Units, DurationRefusalsNameTheTextAndTheRule) {
  // "1e307h" parses as a number, but 1e307 × 3600 s exceeds the largest double (about 1.8e308), so
  // it is refused as too long instead of becoming infinity.
  const Refusal cases[] = {
      {"10", "'10' needs a time unit (e.g. 10s, 10ms, 10ns)"},
      {"ten", "'ten' is not a duration (e.g. 100ms, 2s, 10ns)"},
      {"-1s", "'-1s' is not a duration (e.g. 100ms, 2s, 10ns)"},
      {"nans", "'nans' is not a duration (e.g. 100ms, 2s, 10ns)"},
      {"5parsecs", "'5parsecs' has an unknown time unit 'parsecs' (use s, ms, us, ns, ps, min, h)"},
      {"1e307h", "'1e307h' is too long a duration (more than 1.8e+308 s)"},
      {"", "'' is not a duration (e.g. 100ms, 2s, 10ns)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(durationRefusal(c.text), c.message);
  }
}

// k and K are both decimal (2k = 2000); only the i forms are powers of 1024, so 64KiB = 64 × 1024
// = 65536.
TEST(Units, SizesDecimalAndBinary) {
  const struct {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"0", 0},
      {"512", 512},
      {"512B", 512},
      {"2kB", 2000},
      {"2k", 2000},
      {"2K", 2000},
      {"100MB", 100000000},
      {"100M", 100000000},
      {"1GB", 1000000000},
      {"64KiB", 65536},
      {"1MiB", 1048576},
      {"2GiB", 2147483648ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tdc::parseSize(c.text), c.bytes);
  }
  // "2e10GB" is 2e19 bytes, above 2^64 ≈ 1.845e19, so it is refused. TB is not a known unit at
  // all.
  const Refusal refusals[] = {
      {"lots", "'lots' is not a size (e.g. 100MB, 64KiB)"},
      {"-1MB", "'-1MB' is not a size (e.g. 100MB, 64KiB)"},
      {"3TB", "'3TB' has an unknown size unit 'TB' (use B, kB, MB, GB, KiB, MiB, GiB)"},
      {"2e10GB", "size '2e10GB' is too large: a size is less than 2^64 bytes (18.4 EB)"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusalOf(&tdc::parseSize, c.text), c.message);
  }
}

// Each value is printed in the unit that keeps its number readable: 0.25 s prints as 250 ms, and
// 1250000 per second as 1.25 M/s.
TEST(Units, TextForPeople) {
  EXPECT_EQ(tdc::formatDuration(0), "0 s");
  EXPECT_EQ(tdc::formatDuration(12.5e-9), "12.5 ns");
  EXPECT_EQ(tdc::formatDuration(0.25), "250 ms");
  EXPECT_EQ(tdc::formatDuration(3), "3 s");
  EXPECT_EQ(tdc::formatDuration(2e-6), "2 us");
  EXPECT_EQ(tdc::formatDuration(4e-12), "4 ps");
  EXPECT_EQ(tdc::formatSize(999), "999 B");
  EXPECT_EQ(tdc::formatSize(1500000), "1.5 MB");
  EXPECT_EQ(tdc::formatSize(2000000000), "2 GB");
  EXPECT_EQ(tdc::formatRate(1250000), "1.25 M/s");
  EXPECT_EQ(tdc::formatRate(12), "12 /s");
  // What is printed reads back as the same quantity.
  EXPECT_DOUBLE_EQ(tdc::parseDuration("12.5ns"), 12.5e-9);
}

}  // namespace
