/*
 * Turns group descriptions, given as JSON text, a built-in preset name or a file path, into
 * checked GroupDescription values whose members already carry their share of the common sources.
 * parseGroupDescription reads the group name and seed first, then the members, then the reference
 * and the links (which are checked against the members), and wire() finally copies the shared
 * clock, the reference and each link end into the members' signals and validates each member
 * again. The helpers further down resolve "GROUP[/MEMBER]" and "sim:" addresses to a group and a
 * member index, and answer truth questions such as the true delay between two inputs.
 */
#include "simgroup.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "jsonfields.h"
#include "rng.h"

namespace tdcsim {

namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& message) {
  throw DescriptionError(message);
}

using jsonfields::allowKeys;
using jsonfields::required;
using jsonfields::shortText;

// Accepts any finite JSON number, integer or float; strings, booleans and null fail with the
// offending text in the message.
double number(const json& j, const std::string& what) {
  if (!j.is_number()) fail(what + ": expected a number, got " + shortText(j));
  const double d = j.get<double>();
  if (!std::isfinite(d)) fail(what + ": not finite");
  return d;
}

// Both bounds are inclusive, so numberIn(j, 0, 10, ...) accepts exactly 0 and exactly 10.
double numberIn(const json& j, double lo, double hi, const std::string& what) {
  const double d = number(j, what);
  if (d < lo || d > hi) {
    fail(what + ": " + shortText(j) + " out of range " + json(lo).dump() + ".." + json(hi).dump());
  }
  return d;
}

// Only non-negative integers pass: -1, 3.5 and even 3.0 (stored by the parser as a float) fail, as
// does any value above max.
std::uint64_t whole(const json& j, std::uint64_t max, const std::string& what) {
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= max) return j.get<std::uint64_t>();
  fail(what + ": expected a whole number from 0 to " + std::to_string(max) + ", got " +
       shortText(j));
}

// Gives each part of a group its own seed from the one group seed: the purpose is scaled by a
// fixed odd constant and XORed in, the state is advanced once and the next output is taken.
// Setting the low bit keeps the result odd and so non-zero.
std::uint64_t derivedSeed(std::uint64_t groupSeed, std::uint64_t purpose) {
  std::uint64_t state = groupSeed ^ (purpose * 0xA24BAED4963EE407ull);
  splitmix64(state);
  return splitmix64(state) | 1;  // never 0, which means "derive one" to a periodic source
}

// Seeds of the group's parts: members, the reference, the links.
constexpr std::uint64_t kMemberSeed = 0x100;
constexpr std::uint64_t kReferenceSeed = 0x200;
constexpr std::uint64_t kLinkSeed = 0x300;

// Comma-joins the preset names for error messages, e.g. "pair2, quad4".
std::string knownGroups() {
  std::string known;
  for (const auto& n : groupPresetNames()) known += (known.empty() ? "" : ", ") + n;
  return known;
}

// Builds the text of one member and parses it as an instrument description. The group's name and
// seed must already be set, because the default name, serial number and seed come from them.
Description parseMember(const json& m, std::size_t index, const GroupDescription& g) {
  const std::string where = "instruments[" + std::to_string(index) + "]";
  if (!m.is_object()) fail(where + ": expected an object, got " + shortText(m));
  json text;
  // A preset member starts from the instrument preset's JSON. Each other key the member gives
  // replaces that whole top-level field, so a "signals" object replaces the preset's signals
  // rather than merging into them.
  if (m.contains("preset")) {
    allowKeys(m,
              {"preset", "name", "serial_number", "seed", "time_scale", "real_time", "signals",
               "faults", "clock"},
              where);
    const json& name = m["preset"];
    if (!name.is_string()) fail(where + ".preset: expected a preset name");
    try {
      text = json::parse(presetJson(name.get<std::string>()));
    } catch (const DescriptionError& e) {
      fail(where + ".preset: " + e.what());
    }
    for (const auto& item : m.items()) {
      if (item.key() != "preset") text[item.key()] = item.value();
    }
    // For a group named "lab", member 2 gets the name "lab-2" and the serial number "VTDC-lab-2"
    // unless it gives its own.
    const std::string id = g.name + "-" + std::to_string(index);
    if (!m.contains("name")) text["name"] = id;
    if (!m.contains("serial_number")) text["serial_number"] = "VTDC-" + id;
  } else {
    text = m;
  }
  // Member seeds differ by index (purpose 0x100 + index), so members without a seed of their own
  // do not draw the same random sequence.
  if (!m.contains("seed")) text["seed"] = derivedSeed(g.seed, kMemberSeed + index);
  try {
    // Parsing the re-dumped text runs the full instrument checks, and any error is prefixed with
    // "instruments[i]" so it points at the member.
    return parseDescription(text.dump());
  } catch (const DescriptionError& e) {
    fail(where + ": " + e.what());
  }
}

// The instrument index is checked first, because the channel's upper bound is that member's
// channel count. This relies on g.instruments being non-empty, which parseGroupDescription
// enforces before links and the reference are parsed.
GroupChannel parseEnd(const json& j, const GroupDescription& g, const std::string& where) {
  allowKeys(j, {"instrument", "channel"}, where);
  GroupChannel c;
  c.instrument =
      whole(required(j, "instrument", where), g.instruments.size() - 1, where + ".instrument");
  const std::uint32_t channels = g.instruments[c.instrument].tdc.channels;
  c.channel =
      static_cast<unsigned>(whole(required(j, "channel", where), channels - 1, where + ".channel"));
  return c;
}

GroupReference parseReference(const json& j, const GroupDescription& g) {
  const std::string where = "reference";
  allowKeys(j, {"kind", "period_ps", "jitter_ps", "inputs", "high_ps", "phase_ps", "amplitude_v"},
            where);
  GroupReference r;
  // Exactly one of "kind" and "period_ps" must be present: both or neither fail.
  const bool kind = j.contains("kind");
  if (kind == j.contains("period_ps")) fail(where + ": give either 'kind' or 'period_ps'");
  if (kind) {
    const json& k = j["kind"];
    // A non-string kind is shown as JSON text in the error instead of being rejected separately.
    const std::string name = k.is_string() ? k.get<std::string>() : shortText(k);
    // "10MHz" sets only the period (1e5 ps) and keeps the default high time, while "pps" sets a
    // 1e12 ps period and a 1e6 ps (1 µs) pulse.
    if (name == "10MHz") {
      r.period_ps = 1e5;
    } else if (name == "pps") {
      r.period_ps = 1e12;
      r.high_ps = 1e6;
    } else {
      fail(where + ".kind: '" + name + "' is not 10MHz or pps");
    }
  } else {
    r.period_ps = numberIn(j["period_ps"], 1000.0, 1e13, where + ".period_ps");
    // Without a kind the pulse is high for a fifth of the period, capped at 1 µs: a 1e5 ps period
    // gives 2e4 ps, a 1e12 ps period gives 1e6 ps.
    r.high_ps = std::min(r.period_ps / 5, 1e6);
  }
  if (auto f = j.find("high_ps"); f != j.end()) {
    r.high_ps = number(*f, where + ".high_ps");
    // Both limits are strict, so the signal always has a rising and a falling edge within each
    // period.
    if (!(r.high_ps > 0 && r.high_ps < r.period_ps))
      fail(where + ".high_ps: must lie between 0 and the period");
  }
  if (auto f = j.find("jitter_ps"); f != j.end()) {
    // numberIn still lets exactly a tenth of the period through, and the check below rejects that
    // value too, so the jitter must be strictly below period / 10.
    r.jitter_ps = numberIn(*f, 0.0, r.period_ps / 10, where + ".jitter_ps");
    if (r.jitter_ps * 10 >= r.period_ps)
      fail(where + ".jitter_ps: must be below a tenth of the period");
  }
  if (auto f = j.find("phase_ps"); f != j.end())
    r.phase_ps = numberIn(*f, 0.0, r.period_ps, where + ".phase_ps");
  if (auto f = j.find("amplitude_v"); f != j.end())
    r.amplitude_v = numberIn(*f, -10.0, 10.0, where + ".amplitude_v");
  const json& inputs = required(j, "inputs", where);
  // The inputs array is positional, with entry i naming the input of member i, and each entry must
  // be a valid channel of that member.
  if (!inputs.is_array() || inputs.size() != g.instruments.size()) {
    fail(where + ".inputs: expected one input per instrument (" +
         std::to_string(g.instruments.size()) + ")");
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    r.inputs.push_back(static_cast<unsigned>(whole(inputs[i], g.instruments[i].tdc.channels - 1,
                                                   where + ".inputs[" + std::to_string(i) + "]")));
  }
  // One seed serves every member, so all of them draw the same jitter for each reference edge.
  r.seed = derivedSeed(g.seed, kReferenceSeed);
  return r;
}

GroupLink parseLink(const json& j, std::size_t index, const GroupDescription& g) {
  const std::string where = "links[" + std::to_string(index) + "]";
  allowKeys(j, {"a", "b", "rate_hz", "delay_ps", "jitter_ps"}, where);
  GroupLink l;
  l.a = parseEnd(required(j, "a", where), g, where + ".a");
  l.b = parseEnd(required(j, "b", where), g, where + ".b");
  // The two ends must differ in instrument or channel. Two channels of one instrument are allowed.
  if (l.a == l.b) fail(where + ": a and b are the same input");
  l.rate_hz = numberIn(required(j, "rate_hz", where), 1e-3, 1e9, where + ".rate_hz");
  if (auto f = j.find("delay_ps"); f != j.end())
    l.delay_ps = numberIn(*f, 0.0, 1e12, where + ".delay_ps");
  if (auto f = j.find("jitter_ps"); f != j.end())
    l.jitter_ps = numberIn(*f, 0.0, 1e9, where + ".jitter_ps");
  // The seed depends on the link's index, so two links with identical parameters still produce
  // different pairs.
  l.seed = derivedSeed(g.seed, kLinkSeed + index);
  return l;
}

// Wires the common sources into the members' signals and checks each member again.
void wire(GroupDescription& g) {
  // Every member, the first one included, takes the first member's rate and drift. Offsets and
  // phase noise are not touched.
  if (g.shared_clock) {
    for (auto& d : g.instruments) {
      d.signals.clock.rate_ppm = g.instruments.front().signals.clock.rate_ppm;
      d.signals.clock.drift_ppm_per_s = g.instruments.front().signals.clock.drift_ppm_per_s;
    }
  }
  if (g.reference) {
    const GroupReference& r = *g.reference;
    for (std::size_t i = 0; i < g.instruments.size(); ++i) {
      PeriodicSource p;
      p.period_ps = r.period_ps;
      p.high_ps = r.high_ps;
      p.phase_ps = r.phase_ps;
      p.amplitude_v = r.amplitude_v;
      p.jitter_ps = r.jitter_ps;
      p.jitter_seed = r.seed;
      auto& periodic = g.instruments[i].signals.periodic;
      // Any periodic source a member already has on the reference input is removed first, so the
      // reference replaces it instead of adding a second source on that channel.
      std::erase_if(periodic, [&](const auto& e) { return e.first == r.inputs[i]; });
      periodic.emplace_back(r.inputs[i], p);
    }
  }
  for (const auto& l : g.links) {
    // Each link puts one end into each of its two members. Both ends carry the same seed, rate,
    // delay and jitter, so each member generates its half of the same pairs independently, and
    // b_side tells the end whether it emits the delayed photon.
    for (const bool bSide : {false, true}) {
      SharedPairEnd end;
      end.seed = l.seed;
      end.rate_hz = l.rate_hz;
      end.delay_ps = l.delay_ps;
      end.jitter_ps = l.jitter_ps;
      end.channel = (bSide ? l.b : l.a).channel;
      end.b_side = bSide;
      g.instruments[(bSide ? l.b : l.a).instrument].signals.shared_pairs.push_back(end);
    }
  }
  // Validation runs after wiring because the added sources and the changed clock rates can make a
  // member invalid that passed on its own.
  for (std::size_t i = 0; i < g.instruments.size(); ++i) {
    try {
      validate(g.instruments[i]);
    } catch (const DescriptionError& e) {
      fail("instruments[" + std::to_string(i) + "]: " + e.what());
    }
  }
}

// Built-in groups. Members start from the current instrument; channel 1 gets the photons
// (pairs plus singles), channel 7 the reference, channels 5 and 6 stay on the pulse generator.
const char* const kPairSignals = R"json({
      "defaults": {"rate_hz": 0, "amplitude_v": 0.5, "amplitude_spread_v": 0.02,
                   "width_ps": 5000, "noise_v": 0.01, "noise_rate_hz": 50000000,
                   "noise_width_ps": 1000, "threshold_v": 0.1},
      "channels": [{"channel": 1, "rate_hz": 20000, "dark_rate_hz": 100,
                    "response_sigma_ps": 20}]
    })json";

// "SIGNALS" is a placeholder, not JSON: groupPresetJson replaces it with kPairSignals before
// parsing.
const char* const kPair2 = R"json({
  "name": "pair2",
  "seed": 7,
  "shared_clock": false,
  "reference": {"kind": "10MHz", "jitter_ps": 10, "inputs": [7, 7]},
  "instruments": [
    {"preset": "current", "name": "pair2-0", "serial_number": "VTDC-0201", "signals": SIGNALS,
     "clock": {"offset_ps": 3000, "rate_ppm": 0, "drift_ppm_per_s": 0, "phase_noise_ps": 2}},
    {"preset": "current", "name": "pair2-1", "serial_number": "VTDC-0202", "signals": SIGNALS,
     "clock": {"offset_ps": 7500, "rate_ppm": 50, "drift_ppm_per_s": 0.01, "phase_noise_ps": 2}}
  ],
  "links": [
    {"a": {"instrument": 0, "channel": 1}, "b": {"instrument": 1, "channel": 1},
     "rate_hz": 100000, "delay_ps": 50000, "jitter_ps": 50}
  ]
}
)json";

const char* const kQuad4 = R"json({
  "name": "quad4",
  "seed": 11,
  "shared_clock": false,
  "reference": {"kind": "10MHz", "jitter_ps": 10, "inputs": [7, 7, 7, 7]},
  "instruments": [
    {"preset": "current", "name": "quad4-0", "serial_number": "VTDC-0401", "signals": SIGNALS,
     "clock": {"offset_ps": 1000, "rate_ppm": 0, "drift_ppm_per_s": 0, "phase_noise_ps": 2}},
    {"preset": "current", "name": "quad4-1", "serial_number": "VTDC-0402", "signals": SIGNALS,
     "clock": {"offset_ps": 4000, "rate_ppm": 50, "drift_ppm_per_s": 0.01, "phase_noise_ps": 2}},
    {"preset": "current", "name": "quad4-2", "serial_number": "VTDC-0403", "signals": SIGNALS,
     "clock": {"offset_ps": 2500, "rate_ppm": -30, "drift_ppm_per_s": -0.005,
               "phase_noise_ps": 2}},
    {"preset": "current", "name": "quad4-3", "serial_number": "VTDC-0404", "signals": SIGNALS,
     "clock": {"offset_ps": 6000, "rate_ppm": 20, "drift_ppm_per_s": 0.02, "phase_noise_ps": 2}}
  ],
  "links": [
    {"a": {"instrument": 0, "channel": 1}, "b": {"instrument": 1, "channel": 1},
     "rate_hz": 100000, "delay_ps": 50000, "jitter_ps": 50},
    {"a": {"instrument": 2, "channel": 1}, "b": {"instrument": 3, "channel": 1},
     "rate_hz": 100000, "delay_ps": 20000, "jitter_ps": 50}
  ]
}
)json";

// One built-in group: its lookup name, a one-line summary and its JSON text with placeholders.
struct GroupPreset {
  const char* name;
  const char* summary;
  const char* text;
};

// The order of this table is the order groupPresetNames reports.
const GroupPreset kGroupPresets[] = {
    {"pair2",
     "group of two: photon pairs split across ch 1 (50 ns fibre), 10 MHz reference on ch 7, "
     "+50 ppm",
     kPair2},
    {"quad4", "group of four: 10 MHz reference on ch 7 of each, 0/+50/-30/+20 ppm, two pair links",
     kQuad4},
};

// Linear search by exact name; nullptr means the name is not a built-in group.
const GroupPreset* findGroupPreset(std::string_view name) {
  for (const auto& p : kGroupPresets) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::string readGroupFile(const std::string& path) {
  std::error_code ec;
  // Directories and missing paths are rejected here with a plain message, with the error code
  // swallowed so no filesystem exception escapes.
  if (!std::filesystem::is_regular_file(path, ec)) {
    fail("cannot read group description '" + path + "'");
  }
  std::ifstream in(path, std::ios::binary);
  std::string content;
  char buf[65536];
  // Reads in 64 KiB chunks and stops as soon as the text exceeds the size limit, so an oversized
  // file is never fully read. A short read at end of file sets failbit, which ends the loop while
  // gcount still covers the last chunk.
  while (in) {
    in.read(buf, sizeof buf);
    content.append(buf, static_cast<std::size_t>(in.gcount()));
    if (content.size() > Limits::kMaxTextBytes) {
      fail("group description '" + path + "' is larger than " +
           std::to_string(Limits::kMaxTextBytes) + " bytes");
    }
  }
  // bad() separates a real read error from the normal end of file that ended the loop.
  if (in.bad()) fail("cannot read group description '" + path + "'");
  return content;
}

// The group a name names and, after a '/', the member it selects ("" for none).
struct GroupName {
  std::string group;
  std::string member;
};
// The whole name is tried as a group first, since a file path can itself contain '/'. Otherwise it
// is split at the last slash: "pair2/1" gives {pair2, 1}, while "/x", "x/" and names without a
// slash give none.
std::optional<GroupName> splitGroupName(const std::string& name) {
  if (isGroup(name)) return GroupName{name, ""};
  const auto slash = name.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) return std::nullopt;
  const std::string base = name.substr(0, slash);
  if (!isGroup(base)) return std::nullopt;
  return GroupName{base, name.substr(slash + 1)};
}

}  // namespace

// Order matters: name and seed are read before the members (their defaults derive from them), and
// the members before the reference and the links (those check indexes and channel counts against
// them).
GroupDescription parseGroupDescription(std::string_view textIn) {
  if (textIn.size() > Limits::kMaxTextBytes) {
    fail("group description larger than " + std::to_string(Limits::kMaxTextBytes) + " bytes");
  }
  json j;
  try {
    // The callback throws DescriptionError when nesting goes too deep. That exception is not a
    // json::exception, so it passes the catch below unchanged.
    j = json::parse(textIn.begin(), textIn.end(), [](int depth, json::parse_event_t, json&) {
      if (depth > static_cast<int>(Limits::kMaxJsonNesting)) {
        fail("JSON nested deeper than " + std::to_string(Limits::kMaxJsonNesting) + " levels");
      }
      return true;
    });
  } catch (const json::exception& e) {
    fail(std::string("bad JSON: ") + e.what());
  }
  allowKeys(j, {"name", "seed", "shared_clock", "reference", "instruments", "links"}, "group");
  GroupDescription g;
  if (auto it = j.find("name"); it != j.end()) {
    if (!it->is_string()) fail("name: expected a string");
    g.name = it->get<std::string>();
  }
  // An empty or missing name becomes "group", so derived member names read "group-0", "group-1",
  // and so on.
  if (g.name.empty()) g.name = "group";
  if (auto it = j.find("seed"); it != j.end()) g.seed = whole(*it, ~std::uint64_t{0}, "seed");
  if (auto it = j.find("shared_clock"); it != j.end()) {
    if (!it->is_boolean()) fail("shared_clock: expected true or false");
    g.shared_clock = it->get<bool>();
  }
  const json& members = required(j, "instruments", "group");
  if (!members.is_array() || members.empty() || members.size() > GroupLimits::kMaxInstruments) {
    fail("instruments: expected an array of 1 to " + std::to_string(GroupLimits::kMaxInstruments) +
         " instruments");
  }
  // Serial numbers must be unique within the group, because findMember also selects members by
  // serial number.
  std::set<std::string> serials;
  for (std::size_t i = 0; i < members.size(); ++i) {
    g.instruments.push_back(parseMember(members[i], i, g));
    const std::string& serial = g.instruments.back().serial_number;
    if (!serials.insert(serial).second) {
      fail("instruments[" + std::to_string(i) + "]: serial number '" + serial +
           "' is taken by another instrument of the group");
    }
  }
  if (auto it = j.find("reference"); it != j.end()) g.reference = parseReference(*it, g);
  if (auto it = j.find("links"); it != j.end()) {
    if (!it->is_array() || it->size() > GroupLimits::kMaxLinks) {
      fail("links: expected an array of at most " + std::to_string(GroupLimits::kMaxLinks) +
           " links");
    }
    // A link's index in this array feeds its derived seed.
    for (std::size_t i = 0; i < it->size(); ++i) g.links.push_back(parseLink((*it)[i], i, g));
  }
  wire(g);
  return g;
}

bool isGroupText(std::string_view text) {
  if (text.size() > Limits::kMaxTextBytes) return false;
  try {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object,
    // so it returns false. The catch covers anything else thrown.
    const auto j = json::parse(text.begin(), text.end(), nullptr, false);
    return j.is_object() && j.contains("instruments");
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> groupPresetNames() {
  std::vector<std::string> names;
  for (const auto& p : kGroupPresets) names.emplace_back(p.name);
  return names;
}

std::string groupPresetJson(std::string_view name) {
  const GroupPreset* p = findGroupPreset(name);
  if (!p) fail("unknown group preset '" + std::string(name) + "' (known: " + knownGroups() + ")");
  std::string text = p->text;
  const std::string key = "SIGNALS";
  // After each replacement the search restarts behind the inserted text, so a match is never
  // searched for inside it. Parsing and dumping with an indent of 2 then gives normalized,
  // readable JSON.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), kPairSignals);
    at += std::char_traits<char>::length(kPairSignals);
  }
  return json::parse(text).dump(2) + "\n";
}

GroupDescription groupPreset(std::string_view name) {
  return parseGroupDescription(groupPresetJson(name));
}

std::string groupPresetSummary(std::string_view name) {
  const GroupPreset* p = findGroupPreset(name);
  return p ? p->summary : std::string();
}

// Preset names win. Otherwise the path must be a regular file that parses as a JSON object with
// "instruments"; unreadable or oversized files count as not a group instead of throwing.
bool isGroup(const std::string& nameOrPath) {
  if (findGroupPreset(nameOrPath)) return true;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(nameOrPath, ec)) return false;
  try {
    return isGroupText(readGroupFile(nameOrPath));
  } catch (const DescriptionError&) {
    return false;
  }
}

GroupDescription groupPresetOrFile(const std::string& nameOrPath) {
  // A built-in name takes precedence over a file with the same name in the working directory. Read
  // errors already name the path, and parse errors get it as a prefix.
  if (findGroupPreset(nameOrPath)) return groupPreset(nameOrPath);
  const std::string text = readGroupFile(nameOrPath);
  try {
    return parseGroupDescription(text);
  } catch (const DescriptionError& e) {
    fail(nameOrPath + ": " + e.what());
  }
}

// Members are tried in order, each first by its index as text and then by its serial number, so an
// earlier member whose serial is "1" wins over member 1.
std::size_t findMember(const GroupDescription& group, std::string_view selector) {
  for (std::size_t i = 0; i < group.instruments.size(); ++i) {
    if (selector == std::to_string(i) || selector == group.instruments[i].serial_number) return i;
  }
  std::string known;
  for (std::size_t i = 0; i < group.instruments.size(); ++i) {
    known += (known.empty() ? "" : ", ") + std::to_string(i) + " (" +
             group.instruments[i].serial_number + ")";
  }
  fail("group '" + group.name + "' has no member '" + std::string(selector) +
       "'; members: " + known);
}

// A bare group name selects member 0. The whole group is parsed and wired only to return one
// member, which is moved out of the temporary group.
std::optional<Description> groupMemberByName(const std::string& name) {
  const auto split = splitGroupName(name);
  if (!split) return std::nullopt;
  GroupDescription g = groupPresetOrFile(split->group);
  const std::size_t i = split->member.empty() ? 0 : findMember(g, split->member);
  return std::move(g.instruments[i]);
}

std::vector<std::string> groupMembers(const std::string& address) {
  const std::string prefix = "sim:";
  if (!address.starts_with(prefix)) return {address};
  const auto split = splitGroupName(address.substr(prefix.size()));
  if (!split) return {address};
  // Even when the address names a member, the group is loaded so that a bad group or member throws
  // here.
  const GroupDescription g = groupPresetOrFile(split->group);
  if (!split->member.empty()) {
    // Called only for its exception; the index itself is not needed.
    findMember(g, split->member);
    return {address};
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < g.instruments.size(); ++i) {
    out.push_back(prefix + split->group + "/" + std::to_string(i));
  }
  return out;
}

std::optional<GroupMemberOf> groupMemberOf(const std::string& address) {
  const std::string prefix = "sim:";
  if (!address.starts_with(prefix)) return std::nullopt;
  const auto split = splitGroupName(address.substr(prefix.size()));
  if (!split) return std::nullopt;
  // The member defaults to 0 when the address has no selector, matching groupMemberByName.
  GroupMemberOf out{split->group, groupPresetOrFile(split->group), 0};
  if (!split->member.empty()) out.member = findMember(out.group, split->member);
  return out;
}

std::optional<VirtualGroupReference> virtualGroupReference(
    const std::vector<std::string>& addresses) {
  // Stays empty for an empty address list, so no addresses give no reference.
  std::optional<VirtualGroupReference> out;
  for (const auto& a : addresses) {
    std::optional<GroupMemberOf> m;
    // A bad address gives none here instead of an error: opening it will report what is wrong.
    try {
      m = groupMemberOf(a);
    } catch (const DescriptionError&) {
      return std::nullopt;
    }
    if (!m || !m->group.reference || m->member >= m->group.reference->inputs.size()) {
      return std::nullopt;
    }
    // The period is converted to seconds: 1e5 ps becomes 1e-7 s (10 MHz).
    VirtualGroupReference here{m->name, m->group.reference->inputs[m->member],
                               m->group.reference->period_ps * 1e-12};
    // All addresses must name the same group and the same driven input. Members of the same group
    // on different inputs, or members of different groups, give none.
    if (out && (out->group != here.group || out->input != here.input)) return std::nullopt;
    out = std::move(here);
  }
  return out;
}

// Links are checked before the reference, and the first matching link wins. For pair2, from {0,1}
// to {1,1} gives 50000 ps and the reverse gives -50000 ps.
std::optional<double> trueDelayPs(const GroupDescription& group, GroupChannel from,
                                  GroupChannel to) {
  for (const auto& l : group.links) {
    if (l.a == from && l.b == to) return l.delay_ps;
    if (l.b == from && l.a == to) return -l.delay_ps;
  }
  if (group.reference) {
    // A channel counts as a reference input only if its member index is in range and the reference
    // drives exactly that channel.
    auto isInput = [&](const GroupChannel& c) {
      return c.instrument < group.reference->inputs.size() &&
             group.reference->inputs[c.instrument] == c.channel;
    };
    if (isInput(from) && isInput(to)) return 0.0;
  }
  return std::nullopt;
}

long double memberTrueTimePs(const GroupDescription& group, std::size_t instrument,
                             long double localPs) {
  // at() throws std::out_of_range for a bad member index, and the member's own clock, after
  // shared_clock was applied, maps local to true time.
  return trueTimePs(group.instruments.at(instrument).signals.clock, localPs);
}

}  // namespace tdcsim
