// Several instruments as one on the command line: --address given more than once (or --group
// FILE) opens them as a group whose tags come as one stream in a common time base. `measure`
// and `timetag` take a group; every other command takes one instrument.
//
// Channels: channel c of instrument i is "i:c" on the command line, and the group's number
// i x stride + c (the stride: the most channels an instrument of the group has) in results.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "group.h"  // the library's (measure/)
#include "session.h"

namespace tdctool {

// True when the command line names several instruments.
bool isGroup(const GlobalOptions& options);
// The addresses of the group: the --address options, or those of the --group file.
std::vector<std::string> groupAddresses(const GlobalOptions& options);

// Opens the group the options name (once: later calls give the same one) and keeps it for the
// command. Throws ToolError naming the instrument that could not be opened or the option at
// fault.
tdcmeasure::InstrumentGroup& openGroup(const GlobalOptions& options);
// The group opened by openGroup, or null.
tdcmeasure::InstrumentGroup* openedGroup();
// Closes the group (at the end of a command).
void closeGroup();

// The channel number of "i:c" in the opened group; none for text without ':'. ToolError(kUsage)
// naming `what` for "i:c" without a group or for a channel the group lacks.
std::optional<unsigned int> groupChannelNumber(const std::string& text, const std::string& what);

// The group as results show it: its time base and, per instrument, its address, serial
// number, channels, tags, losses and time-base figures.
nlohmann::json groupJson(const tdcmeasure::InstrumentGroup& group);
// The same for people, a line per instrument.
std::string groupText(const tdcmeasure::InstrumentGroup& group);

}  // namespace tdctool
