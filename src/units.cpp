/*
 * Turns durations and sizes typed by people into seconds and bytes, and numbers back into short
 * text. Both parsers go through split, which reads the leading number with std::stod and keeps the
 * rest, minus leading blanks, as the unit. The unit must match a table entry exactly, case
 * included, and the value is scaled by that entry's factor. Negative, infinite or NaN values and
 * unknown units raise std::invalid_argument naming the text. The formatters pick the largest unit
 * the magnitude reaches.
 */
#include "units.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tdc {
namespace {

// The number read from the text and the unit text that followed it.
struct Split {
  double value;
  std::string unit;
};

// pos receives the characters std::stod consumed: "1.5 ms" gives 1.5 with pos 3, and the unit "ms"
// once the blank is dropped. `what` only fills the error message. Both a missing number
// (invalid_argument) and an overflowing one (out_of_range) become the same invalid_argument.
Split split(const std::string& text, const char* what) {
  std::size_t pos = 0;
  double value = 0;
  try {
    value = std::stod(text, &pos);
  } catch (const std::exception&) {
    throw std::invalid_argument(fmt::format("'{}' is not a {}", text, what));
  }
  std::string unit = text.substr(pos);
  while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.front()))) unit.erase(0, 1);
  // std::stod accepts "inf", "nan" and a minus sign; refusing them here gives callers a finite
  // value that is not negative.
  if (!std::isfinite(value) || value < 0) {
    throw std::invalid_argument(fmt::format("'{}' is not a {}", text, what));
  }
  return {value, unit};
}

}  // namespace

double parseDuration(const std::string& text) {
  // "m" is minutes like "min", and "µs" is the UTF-8 micro sign beside "us". Matching is exact, so
  // "MS" or "Ms" is an unknown unit.
  static constexpr std::array<std::pair<std::string_view, double>, 9> kUnits = {{{"s", 1.0},
                                                                                 {"ms", 1e-3},
                                                                                 {"us", 1e-6},
                                                                                 {"µs", 1e-6},
                                                                                 {"ns", 1e-9},
                                                                                 {"ps", 1e-12},
                                                                                 {"min", 60.0},
                                                                                 {"m", 60.0},
                                                                                 {"h", 3600.0}}};
  const auto [value, unit] = split(text, "duration (e.g. 100ms, 2s, 10ns)");
  // A bare number passes only when it is zero: "0" gives 0, while "10" throws.
  if (unit.empty()) {
    if (value == 0) return 0;
    throw std::invalid_argument(
        fmt::format("'{}' needs a time unit (e.g. {}s, {}ms, {}ns)", text, text, text, text));
  }
  for (const auto& [name, factor] : kUnits) {
    if (unit != name) continue;
    // 1e307h is a finite number of hours but no number of seconds.
    const double seconds = value * factor;
    if (!std::isfinite(seconds)) {
      throw std::invalid_argument(fmt::format("'{}' is too long a duration (more than {:.3g} s)",
                                              text, std::numeric_limits<double>::max()));
    }
    return seconds;
  }
  throw std::invalid_argument(fmt::format(
      "'{}' has an unknown time unit '{}' (use s, ms, us, ns, ps, min, h)", text, unit));
}

std::uint64_t parseSize(const std::string& text) {
  // The empty unit makes a bare number bytes. "k" and "K" both mean 1e3 and "M" means 1e6, while
  // lowercase "mb" is unknown.
  static constexpr std::array<std::pair<std::string_view, double>, 12> kUnits = {
      {{"", 1.0},
       {"B", 1.0},
       {"k", 1e3},
       {"kB", 1e3},
       {"K", 1e3},
       {"KB", 1e3},
       {"MB", 1e6},
       {"GB", 1e9},
       {"KiB", 1024.0},
       {"MiB", 1048576.0},
       {"GiB", 1073741824.0},
       {"M", 1e6}}};
  const auto [value, unit] = split(text, "size (e.g. 100MB, 64KiB)");
  for (const auto& [name, factor] : kUnits) {
    if (unit != name) continue;
    const double bytes = value * factor;
    // The uint64 maximum converts to the double 2^64, so this refuses every value from 2^64 up and
    // keeps the cast below defined.
    if (bytes >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
      throw std::invalid_argument(
          fmt::format("size '{}' is too large: a size is less than 2^64 bytes (18.4 EB)", text));
    }
    // The cast truncates: "1.5B" gives 1, and "1.5KiB" gives 1536.
    return static_cast<std::uint64_t>(bytes);
  }
  throw std::invalid_argument(fmt::format(
      "'{}' has an unknown size unit '{}' (use B, kB, MB, GB, KiB, MiB, GiB)", text, unit));
}

// The unit is chosen by the absolute value, so negatives scale too. For 12.5e-9, a is at least
// 1e-9 but below 1e-6, so the result is "12.5 ns". Values of 1 s or more stay in seconds: 3600
// gives "3600 s".
std::string formatDuration(double seconds) {
  const double a = std::fabs(seconds);
  if (a == 0) return "0 s";
  if (a >= 1) return fmt::format("{:.6g} s", seconds);
  if (a >= 1e-3) return fmt::format("{:.6g} ms", seconds * 1e3);
  if (a >= 1e-6) return fmt::format("{:.6g} us", seconds * 1e6);
  if (a >= 1e-9) return fmt::format("{:.6g} ns", seconds * 1e9);
  return fmt::format("{:.6g} ps", seconds * 1e12);
}

std::string formatSize(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // Decimal units with three significant digits: 123456789 gives "123 MB".
  if (b >= 1e9) return fmt::format("{:.3g} GB", b / 1e9);
  if (b >= 1e6) return fmt::format("{:.3g} MB", b / 1e6);
  if (b >= 1e3) return fmt::format("{:.3g} kB", b / 1e3);
  // Below 1000 the exact integer is printed without rounding.
  return fmt::format("{} B", bytes);
}

std::string formatRate(double perSecond) {
  // Negative rates and NaN fall through to the plain "/s" form.
  if (perSecond >= 1e9) return fmt::format("{:.3g} G/s", perSecond / 1e9);
  if (perSecond >= 1e6) return fmt::format("{:.3g} M/s", perSecond / 1e6);
  if (perSecond >= 1e3) return fmt::format("{:.3g} k/s", perSecond / 1e3);
  return fmt::format("{:.3g} /s", perSecond);
}

}  // namespace tdc
