// Channels with their edge are typed on the tool's command line ("2:falling", "3:b"). Any text
// must give a channel of the TDC with an edge the command takes, or a usage error with the
// message for its fault, never another exception or a crash. The text is read here a second
// time, independently, and both readings must agree.
//
// Input: a flags byte (bit 0: "both" allowed), the TDC's channel count (4 bytes, little
// endian), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "parse.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The channel number when `text` is one: decimal digits only, within unsigned long.
std::optional<unsigned long> channelNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10ul, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned long>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

std::optional<TDCChannel::edgeTrigger_type> edgeNamed(std::string name, bool allowBoth) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name == "rising" || name == "r") return TDCChannel::RISING;
  if (name == "falling" || name == "f") return TDCChannel::FALLING;
  if (allowBoth && (name == "both" || name == "b")) return TDCChannel::BOTH;
  return std::nullopt;
}

// what() ends at the first NUL (command-line arguments hold none; fuzz input may).
bool startsWith(const std::string& s, const std::string& prefix) {
  const std::string shown = prefix.c_str();
  return s.compare(0, shown.size(), shown) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const bool allowBoth = (data[0] & 1) != 0;
  const std::uint32_t channelCount = std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8 |
                                     std::uint32_t{data[3]} << 16 | std::uint32_t{data[4]} << 24;
  const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);
  const std::string what = "measure channel";

  const auto colon = text.find(':');
  const std::optional<unsigned long> number = channelNumber(text.substr(0, colon));
  const std::string edgeText = colon == std::string::npos ? "r" : text.substr(colon + 1);
  const auto edge = edgeNamed(edgeText, allowBoth);

  try {
    const tdctool::ChannelEdge c = tdctool::parseChannelEdge(text, what, channelCount, allowBoth);
    check(number && *number < channelCount && edge);
    check(c.channel == *number && c.edge == *edge);
  } catch (const tdctool::ToolError& e) {
    check(e.code == tdctool::kUsage);
    const std::string message = e.what();
    if (!number) {
      check(startsWith(message, what + ": '" + text + "' is not a channel"));
    } else if (*number >= channelCount) {
      check(message == tdctool::channelError(*number, channelCount).what());
      check(startsWith(message, "channel " + std::to_string(*number) + " does not exist"));
    } else {
      check(!edge && startsWith(message, what + ": edge '"));
    }
  }
  return 0;
}
