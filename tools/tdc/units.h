// Quantities on the command line: durations ("10ns", "2s", "1.5ms") and sizes ("100MB",
// "64KiB"), and their text form for people.
#pragma once

#include <cstdint>
#include <string>

namespace tdctool {

// Seconds. A number needs its unit ("10" is refused, it could mean anything), except 0.
// std::invalid_argument with a message naming the text for anything else.
double parseDuration(const std::string& text);
// Bytes. Decimal (kB, MB, GB) and binary (KiB, MiB, GiB) multiples; a bare number is bytes.
std::uint64_t parseSize(const std::string& text);

// "12.5 ns", "3 s", "250 ms"
std::string formatDuration(double seconds);
// "1.5 MB"
std::string formatSize(std::uint64_t bytes);
// "1.25 M/s"
std::string formatRate(double perSecond);

}  // namespace tdctool
