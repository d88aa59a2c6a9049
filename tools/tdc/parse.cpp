#include "parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

namespace tdctool {

ToolError channelError(unsigned long channel, unsigned int channelCount) {
  if (channelCount == 0) {
    return ToolError(kUsage,
                     fmt::format("channel {} does not exist; the TDC has no channels", channel));
  }
  return ToolError(kUsage, fmt::format("channel {} does not exist; the TDC has channels 0-{}",
                                       channel, channelCount - 1));
}

ChannelEdge parseChannelEdge(const std::string& text, const std::string& what,
                             unsigned int channelCount, bool allowBoth) {
  const auto colon = text.find(':');
  const std::string number = text.substr(0, colon);
  std::string edge = colon == std::string::npos ? "rising" : text.substr(colon + 1);
  std::transform(edge.begin(), edge.end(), edge.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t used = 0;
  unsigned long channel = 0;
  try {
    channel = std::stoul(number, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != number.size() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    throw ToolError(kUsage, fmt::format("{}: '{}' is not a channel (e.g. 1, 2:falling{})", what,
                                        text, allowBoth ? ", 3:both" : ""));
  }
  if (channel >= channelCount) throw channelError(channel, channelCount);
  if (edge == "rising" || edge == "r")
    return {static_cast<unsigned int>(channel), TDCChannel::RISING};
  if (edge == "falling" || edge == "f") {
    return {static_cast<unsigned int>(channel), TDCChannel::FALLING};
  }
  if (allowBoth && (edge == "both" || edge == "b")) {
    return {static_cast<unsigned int>(channel), TDCChannel::BOTH};
  }
  throw ToolError(kUsage, fmt::format("{}: edge '{}' is not rising{}", what, edge,
                                      allowBoth ? ", falling or both" : " or falling"));
}

}  // namespace tdctool
