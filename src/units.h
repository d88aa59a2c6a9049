// Quantities typed by people: durations ("10ns", "2s", "1.5ms") and sizes ("100MB", "64KiB"),
// and their text form for people. One rule for every program on the library: the tool's
// options, the web view's requests.
//   double s = tdc::parseDuration("250ms");   // 0.25
//   tdc::formatDuration(12.5e-9);             // "12.5 ns"
#pragma once

#include <cstdint>
#include <string>

#include "tdcexport.h"

namespace tdc {

// Seconds. A number needs its unit ("10" is refused, it could mean anything), except 0.
// std::invalid_argument with a message naming the text for anything else.
TDC_API double parseDuration(const std::string& text);
// Bytes. Decimal (kB, MB, GB) and binary (KiB, MiB, GiB) multiples; a bare number is bytes.
TDC_API std::uint64_t parseSize(const std::string& text);

// "12.5 ns", "3 s", "250 ms"
TDC_API std::string formatDuration(double seconds);
// "1.5 MB"
TDC_API std::string formatSize(std::uint64_t bytes);
// "1.25 M/s"
TDC_API std::string formatRate(double perSecond);

}  // namespace tdc
