/*
 * Turns command-line text into channel numbers and edges without touching an instrument.
 * parseChannelEdge splits "CH:EDGE", checks the number with parseUnsigned and against the channel
 * count, and then maps the edge word. Every bad value becomes a ToolError with kUsage, and
 * channelError gives the shared wording for a channel out of range.
 */
#include "parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

namespace tdctool {

ToolError channelError(unsigned long channel, unsigned int channelCount) {
  // With no channels, "0-{channelCount - 1}" would wrap to the largest unsigned value, so this
  // case gets its own message.
  if (channelCount == 0) {
    return ToolError(kUsage,
                     fmt::format("channel {} does not exist; the TDC has no channels", channel));
  }
  return ToolError(kUsage, fmt::format("channel {} does not exist; the TDC has channels 0-{}",
                                       channel, channelCount - 1));
}

std::optional<unsigned long long> parseUnsigned(const std::string& text, int base,
                                                unsigned long long max) {
  // Requiring a leading digit refuses what std::stoull would accept: a sign or leading blanks, so
  // "-1", "+3" and " 5" all give none.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, base);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The text must be used to its end, so "12abc" (used 2) gives none; a value above the type's
  // range was already turned into none by the catch.
  if (used != text.size() || value > max) return std::nullopt;
  return value;
}

ChannelEdge parseChannelEdge(const std::string& text, const std::string& what,
                             unsigned int channelCount, bool allowBoth) {
  const auto colon = text.find(':');
  const std::string number = text.substr(0, colon);
  // Without a colon the whole text is the number and the edge is rising; "3:" leaves an empty
  // edge, which matches no word and is refused below.
  std::string edge = colon == std::string::npos ? "rising" : text.substr(colon + 1);
  std::transform(edge.begin(), edge.end(), edge.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto parsed = parseUnsigned(number);
  if (!parsed) {
    throw ToolError(kUsage, fmt::format("{}: '{}' is not a channel (e.g. 1, 2:falling{})", what,
                                        text, allowBoth ? ", 3:both" : ""));
  }
  // Checked before narrowing to unsigned int, so a number like 4294967296 is reported as missing
  // rather than cut down to channel 0.
  if (*parsed >= channelCount)
    throw channelError(static_cast<unsigned long>(*parsed), channelCount);
  const unsigned long channel = static_cast<unsigned long>(*parsed);
  if (edge == "rising" || edge == "r")
    return {static_cast<unsigned int>(channel), TDCChannel::RISING};
  if (edge == "falling" || edge == "f") {
    return {static_cast<unsigned int>(channel), TDCChannel::FALLING};
  }
  // Without allowBoth, "both" falls through to the error, which then offers only rising or
  // falling.
  if (allowBoth && (edge == "both" || edge == "b")) {
    return {static_cast<unsigned int>(channel), TDCChannel::BOTH};
  }
  throw ToolError(kUsage, fmt::format("{}: edge '{}' is not rising{}", what, edge,
                                      allowBoth ? ", falling or both" : " or falling"));
}

}  // namespace tdctool
