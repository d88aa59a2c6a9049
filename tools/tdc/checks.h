// Checks on what the user asks for that keep a command from losing data or waiting for ever:
// an output that would overwrite its input, times too long for the clock, zero where zero
// has no meaning.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tdctool {

// ToolError(kUsage) when `output` names the same file as `input` (also through links or
// another spelling of the path); writing it would destroy the input before it is read.
void refuseOverwritingInput(const std::string& input, const std::string& output,
                            const std::string& what);

// `start` plus `seconds`, saturated at the clock's end for durations it cannot represent
// (1e10 s is far beyond the steady clock's range in nanoseconds).
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point start,
                                                    double seconds);

// A size of at least one byte ("--max-size 0" is no limit to nobody). ToolError(kUsage) naming
// `what` otherwise.
std::uint64_t positiveSize(const std::string& text, const std::string& what);

// A strictly positive duration in seconds. ToolError(kUsage) naming `what` otherwise.
double positiveDuration(const std::string& text, const std::string& what);

// Asks before something that can harm the instrument (a firmware image, an EEPROM the
// instrument boots from), once every check has passed. With `yes` (--yes) it goes ahead;
// without a terminal on standard input and error it refuses with ToolError(kUsage)
// "{action} needs confirmation: pass --yes"; on a terminal it prints `prompt` (the details and
// the question, ending in "? [y/N] ") on standard error, and anything but y or yes is
// ToolError(kFailure) "not confirmed; {untouched} was not touched".
void confirmOrRefuse(bool yes, const std::string& action, const std::string& prompt,
                     const std::string& untouched);

}  // namespace tdctool
