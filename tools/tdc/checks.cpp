/*
 * Turns command-line values into checked arguments before a command touches files or the
 * instrument. It refuses an output that is the input file, parses sizes and durations and refuses
 * zero, computes a deadline that cannot overflow the steady clock, and asks before harmful
 * actions. Refusals are ToolError: kUsage for bad arguments, kFailure when the user declines.
 */
#include "checks.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "session.h"
#include "units.h"

namespace tdctool {

void refuseOverwritingInput(const std::string& input, const std::string& output,
                            const std::string& what) {
  // The output "-" is never compared with the input.
  if (output == "-") return;
  std::error_code ec;
  // If the comparison itself fails, ec is set and the command goes on. Only a successful
  // comparison that finds one file refuses.
  const bool same = std::filesystem::equivalent(input, output, ec);
  if (!ec && same) {
    throw ToolError(kUsage, fmt::format("{}: '{}' is the input file; writing it would destroy it",
                                        what, output));
  }
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point start,
                                                    double seconds) {
  using clock = std::chrono::steady_clock;
  const auto left = clock::time_point::max() - start;
  const double room = std::chrono::duration<double>(left).count();
  // Written as !(seconds < room) so that NaN also saturates. room is the seconds left before the
  // clock's last time point.
  if (!(seconds < room)) return clock::time_point::max();
  const auto step =
      std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  // The double room can round up, so the converted step is also checked against the exact
  // remainder before adding.
  return step >= left ? clock::time_point::max() : start + step;
}

std::uint64_t positiveSize(const std::string& text, const std::string& what) {
  std::uint64_t bytes = 0;
  try {
    bytes = parseSize(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, fmt::format("{}: {}", what, e.what()));
  }
  if (bytes == 0) throw ToolError(kUsage, fmt::format("{}: must be at least 1 byte", what));
  return bytes;
}

double positiveDuration(const std::string& text, const std::string& what) {
  double seconds = 0;
  try {
    seconds = parseDuration(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, fmt::format("{}: {}", what, e.what()));
  }
  if (!(seconds > 0)) throw ToolError(kUsage, fmt::format("{}: must be more than 0", what));
  return seconds;
}

void confirmOrRefuse(bool yes, const std::string& action, const std::string& prompt,
                     const std::string& untouched) {
  if (yes) return;  // the result names what was done
  // The prompt goes to standard error and the answer comes from standard input, so both must be
  // terminals; otherwise the call refuses instead of blocking.
  if (isatty(STDIN_FILENO) == 0 || isatty(STDERR_FILENO) == 0) {
    throw ToolError(kUsage, fmt::format("{} needs confirmation: pass --yes", action));
  }
  std::cerr << prompt << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  // Only y, Y and yes go ahead. An empty line or end of input leaves answer empty and refuses.
  if (answer != "y" && answer != "Y" && answer != "yes") {
    throw ToolError(kFailure, fmt::format("not confirmed; {} was not touched", untouched));
  }
}

}  // namespace tdctool
