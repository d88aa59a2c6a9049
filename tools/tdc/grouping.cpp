// Several instruments as one on the command line (grouping.h).
#include "grouping.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "instrument.h"
#include "parse.h"
#include "provider.h"
#include "remote/remote.h"
#include "simgroup.h"

namespace tdctool {
namespace {

// The group opened for the command lives in this one static slot, which openGroup, openedGroup and
// closeGroup all share. It is empty until openGroup succeeds and empty again after closeGroup.
std::unique_ptr<tdcmeasure::InstrumentGroup>& current() {
  static std::unique_ptr<tdcmeasure::InstrumentGroup> group;
  return group;
}

// What the --group file says, the command line's options over it.
struct GroupFile {
  std::vector<std::string> addresses;
  nlohmann::json settings = nlohmann::json::object();
};

// A "sim:" path names a virtual group and gives only its members' addresses, with no settings. Any
// other path is read as a JSON object whose keys must all be in kKnown. "addresses" must be a
// non-empty list of strings, and every other known key is copied as is into settings for
// groupOptions to read. Each failure is a usage error that names --group and the file.
GroupFile readGroupFile(const std::string& path) {
  if (path.starts_with("sim:")) {
    // Every member of a virtual group.
    GroupFile members;
    try {
      members.addresses = tdcsim::groupMembers(path);
    } catch (const tdcsim::DescriptionError& e) {
      throw ToolError(kUsage, std::string("--group: ") + e.what());
    }
    // A sim: description with fewer than two members is refused here, and the message lists the
    // group presets to choose from instead.
    if (members.addresses.size() < 2) {
      throw ToolError(kUsage, fmt::format("--group: {} is one virtual instrument, not a group "
                                          "(groups: {})",
                                          path, fmt::join(tdcsim::groupPresetNames(), ", ")));
    }
    return members;
  }
  std::ifstream in(path);
  if (!in) throw ToolError(kUsage, fmt::format("--group: can't read {}", path));
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    throw ToolError(kUsage, fmt::format("--group: {} is not JSON: {}", path, e.what()));
  }
  static const char* const kKnown[] = {"addresses",        "time_base",        "reference_input",
                                       "reference_period", "reference_window", "keep_reference",
                                       "first_edge"};
  if (!j.is_object()) throw ToolError(kUsage, fmt::format("--group: {}: not an object", path));
  GroupFile out;
  // Unknown keys are refused rather than skipped, so a misspelled field is reported instead of
  // quietly leaving its setting at the default.
  for (const auto& [key, value] : j.items()) {
    if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) {
      throw ToolError(kUsage, fmt::format("--group: {}: unknown field '{}' (fields: addresses, "
                                          "time_base, reference_input, reference_period, "
                                          "reference_window, keep_reference, first_edge)",
                                          path, key));
    }
    if (key == "addresses") {
      if (!value.is_array() || value.empty()) {
        throw ToolError(kUsage,
                        fmt::format("--group: {}: addresses must be a list of addresses", path));
      }
      for (const auto& a : value) {
        if (!a.is_string()) {
          throw ToolError(kUsage, fmt::format("--group: {}: an address is not a string", path));
        }
        out.addresses.push_back(a.get<std::string>());
      }
    } else {
      out.settings[key] = value;
    }
  }
  return out;
}

// A setting: the command line's, else the file's (as text), else empty.
std::string setting(const std::string& given, const nlohmann::json& file, const char* key) {
  // A file number becomes decimal text, so {"reference_input": 3} and "3" give the same result. A
  // float, boolean, list or object is a usage error.
  if (!given.empty()) return given;
  if (!file.contains(key)) return {};
  const auto& v = file[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned() || v.is_number_integer()) return std::to_string(v.get<long long>());
  throw ToolError(kUsage, fmt::format("--group: {} must be a string or a whole number", key));
}

tdcmeasure::GroupOptions groupOptions(const GlobalOptions& options, const nlohmann::json& file,
                                      const std::vector<std::string>& addresses) {
  // The steps run in order and later ones can overwrite earlier ones. A virtual group sets the
  // first edge to raw, but an explicit first_edge of "start" below replaces it.
  tdcmeasure::GroupOptions o;
  try {
    // The parsed duration in seconds is rounded to the nearest millisecond: "500ms" gives 0.5 s,
    // then 500.5, then 500 ms.
    o.timeout = std::chrono::milliseconds(
        static_cast<long long>(parseDuration(options.timeout) * 1000.0 + 0.5));
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string("--timeout: ") + e.what());
  }
  std::string base = setting(options.timeBase, file, "time_base");
  std::string input = setting(options.referenceInput, file, "reference_input");
  std::string period = setting(options.referencePeriod, file, "reference_period");
  // This is non-empty only for members of one virtual group that shares a reference. Its input,
  // period and group name feed the defaults below.
  const auto virtualGroup = tdcsim::virtualGroupReference(addresses);
  if (virtualGroup) {
    // The members of a virtual group count from their common start: the reference's first edge
    // is numbered from its raw time.
    o.firstEdge = tdcmeasure::FirstEdge::raw;
  }
  // These defaults apply only when neither the command line nor the file gave a time base or an
  // input. A period the user gave is kept.
  if (base.empty() && input.empty()) {
    // Members of one virtual group with a reference on the same input of each: locked to it.
    if (const auto& d = virtualGroup) {
      base = "reference";
      input = std::to_string(d->input);
      // The period is written back as text in seconds, so it goes through parseDuration below like
      // a typed value.
      if (period.empty()) period = fmt::format("{}s", d->periodSeconds);
      note(
          fmt::format("time base reference: the virtual group {}'s reference of {} on input {} "
                      "of each instrument (--time-base none for the raw times)",
                      d->group, formatDuration(d->periodSeconds), d->input));
    }
  }
  const std::string window = setting(options.referenceWindow, file, "reference_window");
  const std::string firstEdge = setting(options.firstEdge, file, "first_edge");
  if (firstEdge == "raw") {
    o.firstEdge = tdcmeasure::FirstEdge::raw;
  } else if (firstEdge == "start") {
    o.firstEdge = tdcmeasure::FirstEdge::start;
  } else if (!firstEdge.empty()) {
    throw ToolError(kUsage, fmt::format("--first-edge: '{}' is not start or raw", firstEdge));
  }
  // An explicit time base is parsed. An input given alone implies the reference time base. With
  // neither, the time base stays as GroupOptions sets it.
  if (!base.empty()) {
    try {
      o.timeBase = tdcmeasure::parseTimeBase(base);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("--time-base: ") + e.what());
    }
  } else if (!input.empty()) {
    // A reference input alone: each instrument locked to the reference on it.
    o.timeBase = tdcmeasure::TimeBase::reference;
  }
  // The offset and reference time bases both need the input that carries the common signal, so,
  // for example, "--time-base offset" without --reference-input is refused.
  if (o.timeBase != tdcmeasure::TimeBase::none && input.empty()) {
    throw ToolError(kUsage, fmt::format("--time-base {}: give the input of each instrument that "
                                        "carries the common signal (--reference-input N)",
                                        tdcmeasure::timeBaseName(o.timeBase)));
  }
  if (!input.empty()) {
    const auto v = parseUnsigned(input, 10, 127);
    if (!v) {
      throw ToolError(kUsage,
                      fmt::format("--reference-input: '{}' is not a channel (0 to 127)", input));
    }
    o.referenceInput = static_cast<tdcmeasure::Channel>(*v);
  }
  if (!period.empty()) {
    try {
      o.referencePeriodSeconds = parseDuration(period);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("--reference-period: ") + e.what());
    }
  }
  if (!window.empty()) {
    // parseUnsigned gets only the upper bound kMaxWindow, so the lower bound of 2 edges is checked
    // here.
    const auto v = parseUnsigned(window, 10, tdcmeasure::ReferenceClock::kMaxWindow);
    if (!v || *v < 2) {
      throw ToolError(kUsage, fmt::format("--reference-window: '{}'; from 2 to {} edges", window,
                                          tdcmeasure::ReferenceClock::kMaxWindow));
    }
    o.windowEdges = static_cast<std::size_t>(*v);
  }
  // The command-line flag wins when it is set. The file can only turn keeping on, and a
  // keep_reference value that is not a boolean is ignored rather than refused.
  o.keepReference = options.keepReference ||
                    (file.contains("keep_reference") && file["keep_reference"].is_boolean() &&
                     file["keep_reference"].get<bool>());
  return o;
}

}  // namespace

bool isGroup(const GlobalOptions& options) {
  // A --group file counts as a group even when it lists a single address.
  return options.addresses.size() > 1 || !options.groupFile.empty();
}

std::vector<std::string> groupAddresses(const GlobalOptions& options) {
  // Each call reads the group file again and returns only its addresses; its settings are not
  // checked here. Giving both --group and --address is a usage error.
  if (options.groupFile.empty()) return options.addresses;
  if (!options.addresses.empty()) {
    throw ToolError(kUsage, "--group and --address: give the instruments one way");
  }
  return readGroupFile(options.groupFile).addresses;
}

tdcmeasure::InstrumentGroup& openGroup(const GlobalOptions& options) {
  // Once a group is open, later calls return it and no longer look at the options. All option
  // errors are raised before any instrument is opened. If opening throws, the slot stays empty, so
  // the next call tries again.
  auto& group = current();
  if (group) return *group;
  GroupFile file;
  if (!options.groupFile.empty()) {
    if (!options.addresses.empty()) {
      throw ToolError(kUsage, "--group and --address: give the instruments one way");
    }
    file = readGroupFile(options.groupFile);
  } else {
    file.addresses = options.addresses;
  }
  const tdcmeasure::GroupOptions o = groupOptions(options, file.settings, file.addresses);
  tdcsim::registerAddressScheme();
  hwlink_remote::registerAddressScheme();
  try {
    group = tdcmeasure::InstrumentGroup::open(file.addresses, o);
  } catch (const tdc::Error& e) {
    // Library errors map to exit codes through exitCodeOf. Invalid arguments are usage errors.
    throw ToolError(exitCodeOf(e.condition(), true), e.what());
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, e.what());
  }
  return *group;
}

tdcmeasure::InstrumentGroup* openedGroup() {
  return current().get();
}

void closeGroup() {
  current().reset();
}

std::optional<unsigned int> groupChannelNumber(const std::string& text, const std::string& what) {
  // Text without ':' gives nullopt, so the caller parses it as a plain channel. "2:5" needs a
  // group that openGroup has already opened.
  if (text.find(':') == std::string::npos) return std::nullopt;
  auto* group = openedGroup();
  if (group == nullptr) {
    throw ToolError(kUsage, fmt::format("{}: '{}' names an instrument of a group; give the "
                                        "group's instruments with --address more than once",
                                        what, text));
  }
  try {
    return group->channel(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, what + ": " + e.what());
  }
}

nlohmann::json groupJson(const tdcmeasure::InstrumentGroup& group) {
  // describe() returns JSON text, which is parsed back into a tree.
  return nlohmann::json::parse(group.describe());
}

std::string groupText(const tdcmeasure::InstrumentGroup& group) {
  const auto& o = group.options();
  // Each instrument gets a line. For example, instrument 1 with first channel 16 shows "channels
  // 1:c = 16 + c".
  std::string out = fmt::format("Group of {} instruments, time base {}", group.size(),
                                tdcmeasure::timeBaseName(o.timeBase));
  if (o.timeBase == tdcmeasure::TimeBase::reference) {
    out += fmt::format(" (reference of {} on input {}, {} edges in the fit)",
                       formatDuration(o.referencePeriodSeconds), o.referenceInput, o.windowEdges);
  } else if (o.timeBase == tdcmeasure::TimeBase::offset) {
    out += fmt::format(" (common signal on input {})", o.referenceInput);
  }
  out += "\n";
  const auto status = group.status();
  for (std::size_t i = 0; i < status.size(); ++i) {
    const auto& s = status[i];
    out += fmt::format("  {}: {} ({}), channels {}:c = {} + c, {} tags, {} lost", i, s.address,
                       s.serial, i, s.firstChannel, s.tags, s.lost);
    if (o.timeBase == tdcmeasure::TimeBase::reference) {
      // The clock's rate error is shown in parts per million: a rateError of 2.5e-6 prints as
      // "+2.500 ppm".
      out += fmt::format(", clock {:+.3f} ppm, reference jitter {}, expected error {}",
                         s.rateError * 1e6, formatDuration(s.jitterSeconds),
                         formatDuration(s.expectedErrorSeconds));
    }
    // Late tags and the disconnected mark appear only when they apply.
    if (s.late != 0) out += fmt::format(", {} late", s.late);
    if (s.disconnected) out += ", disconnected";
    out += "\n";
  }
  return out;
}

}  // namespace tdctool
