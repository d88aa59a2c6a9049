// Text typed on the tool's command line that needs no instrument to read, and the errors
// that end a command with a clear line and an exit code.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "modules/tdcchannel.h"

namespace tdctool {

// Exit codes of the tool.
enum ExitCode : int {
  kOk = 0,
  kFailure = 1,        // the device or the library reported an error
  kUsage = 2,          // bad command line or bad input file (e.g. an instrument description)
  kNoDevice = 3,       // no instrument to open, or opening failed
  kDisconnected = 4,   // the instrument went away during the command
  kInterrupted = 130,  // Ctrl-C
};

// Ends a command: main prints "tdc: <message>" on standard error and exits with `code`.
class ToolError : public std::runtime_error {
 public:
  ToolError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

// A channel with its edge on the command line: "CH[:rising|falling|both]" (or r, f, b);
// rising when no edge is given. ToolError(kUsage) naming `what` for anything else, for a
// channel the TDC does not have (channelError), and for "both" unless allowBoth.
struct ChannelEdge {
  unsigned int channel;
  TDCChannel::edgeTrigger_type edge;
};
ChannelEdge parseChannelEdge(const std::string& text, const std::string& what,
                             unsigned int channelCount, bool allowBoth);
// "channel 9 does not exist; the TDC has channels 0-7", the same in every command.
ToolError channelError(unsigned long channel, unsigned int channelCount);
// A whole number typed on the command line: digits only (with base 0 also a 0x or 0 prefix),
// no sign, no blank, nothing after it, at most `max`; none otherwise. ("-1" is not
// 18446744073709551615, as std::stoul would have it.)
std::optional<unsigned long long> parseUnsigned(const std::string& text, int base = 10,
                                                unsigned long long max = ~0ull);

}  // namespace tdctool
