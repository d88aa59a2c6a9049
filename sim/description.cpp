/*
 * Turns the JSON text of a simulated instrument description into a Description and checks it.
 * parseDescription reads the top-level fields, the tdc block and master, then builds the module
 * tree in two passes: ModuleParser builds the tree, collectHandles numbers every module in
 * pre-order, and resolveMetadata fills the metadata words, which may name other modules by those
 * numbers. Signals, faults and the clock follow, and validate() checks the finished result: sizes,
 * bus addresses, overlapping address ranges and the tree image. Every error is a DescriptionError
 * whose text names the offending field. loadDescriptionFile, preset and presetOrFile reach the
 * parser from a file, a preset name or a group member.
 */
#include "description.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "jsonfields.h"
#include "model.h"
#include "simgroup.h"
#include "treeimage.h"

namespace tdcsim {
namespace {

using json = nlohmann::json;

// Every parse and validation error leaves through here, so callers catch a single exception type.
[[noreturn]] void fail(const std::string& message) {
  throw DescriptionError(message);
}

// Formats a word as 0x and eight lowercase hex digits (4096 gives 0x00001000), for messages about
// addresses, type IDs and offsets.
std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

using jsonfields::allowKeys;
using jsonfields::required;
using jsonfields::shortText;

// Accepts decimal, or hex after a 0x or 0X prefix, with no sign or spaces; an empty string fails,
// and "0x" alone is too short to count as a prefix, so it is read as decimal and fails at the x.
std::uint64_t parseUnsignedText(const std::string& s, std::uint64_t max, const std::string& what) {
  std::size_t pos = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    pos = 2;
    base = 16;
  }
  if (pos == s.size()) fail(what + ": '" + s + "' is not a number");
  std::uint64_t value = 0;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      fail(what + ": '" + s + "' is not a number");
    }
    // Overflow is caught before the multiply: with max 0xFFFFFFFF, value 429496729 and digit 6
    // fail because (4294967295 - 6) / 10 = 429496728, while digit 5 passes and gives exactly
    // 4294967295.
    if (value > (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      fail(what + ": " + s + " is out of range");
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// A non-negative whole number may come as a JSON integer, as a float such as 3.0, or as a decimal
// or hex string; each form is bounded by max.
std::uint64_t unsignedValue(const json& j, std::uint64_t max, const std::string& what) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > max) fail(what + ": " + std::to_string(v) + " is out of range");
    return v;
  }
  // nlohmann's parser stores non-negative integers as unsigned, so an integer reaching this line
  // is negative.
  if (j.is_number_integer()) fail(what + ": " + j.dump() + " is negative");
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // The negated test also catches NaN; 2.5 fails the floor comparison.
    if (!(d >= 0) || d != std::floor(d) || d > static_cast<double>(max)) {
      fail(what + ": " + j.dump() + " is not a whole number in range");
    }
    return static_cast<std::uint64_t>(d);
  }
  if (j.is_string()) return parseUnsignedText(j.get<std::string>(), max, what);
  fail(what + ": expected a number, got " + shortText(j));
}

std::uint32_t u32(const json& j, const std::string& what) {
  return static_cast<std::uint32_t>(unsignedValue(j, 0xFFFFFFFFu, what));
}

// Both bounds are inclusive: lo 1 and hi 65536 accept 1 and 65536 alike.
std::uint32_t u32In(const json& j, std::uint32_t lo, std::uint32_t hi, const std::string& what) {
  const std::uint32_t v = u32(j, what);
  if (v < lo || v > hi) {
    fail(what + ": " + std::to_string(v) + " out of range " + std::to_string(lo) + ".." +
         std::to_string(hi));
  }
  return v;
}

// Only JSON numbers are accepted; a numeric string is refused here, unlike in unsignedValue.
double number(const json& j, const std::string& what) {
  if (!j.is_number()) fail(what + ": expected a number, got " + shortText(j));
  const double d = j.get<double>();
  if (!std::isfinite(d)) fail(what + ": not finite");
  return d;
}

double nonNegative(const json& j, const std::string& what) {
  const double d = number(j, what);
  if (d < 0) fail(what + ": must not be negative");
  return d;
}

std::string text(const json& j, const std::string& what) {
  if (!j.is_string()) fail(what + ": expected a string, got " + shortText(j));
  return j.get<std::string>();
}

// A version may be a packed word, given as a number or a 0x string, or text of the form
// major.minor.patch.
std::uint32_t parseVersion(const json& j, const std::string& what) {
  if (!j.is_string()) return u32(j, what);
  const std::string s = j.get<std::string>();
  unsigned major = 0, minor = 0, patch = 0;
  char extra = 0;
  // sscanf returns 3 only for exactly three numbers with nothing after them, because any further
  // character is read by %c and makes it 4; '-' and '+' are refused separately because %u would
  // otherwise accept a sign.
  if (std::sscanf(s.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3 ||
      s.find('-') != std::string::npos || s.find('+') != std::string::npos || major > 0xFF ||
      minor > 0xFFF || patch > 0xFFF) {
    // A string that is not a version may still be a packed word written in hex.
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return u32(j, what);
    fail(what + ": '" + s + "' is not a version (major.minor.patch, up to 255.4095.4095)");
  }
  // The limits above fit major in 8 bits and minor and patch in 12 bits each.
  return hwlink_testing::versionWord(major, minor, patch);
}

// ---------------------------------------------------------------------------------------------
// Modules

struct ModuleParser {
  // Counts every module of a type, named or not, so a default name is the type plus its position
  // among that type: the third "tdc" module, if unnamed, becomes "tdc2".
  std::map<std::string, unsigned> instances;  // per type, for default names
  // Modules parsed so far across the whole tree, checked against kMaxModules as each one starts.
  std::size_t count = 0;

  // Recursive, with depth 0 for top-level modules; both limits are checked before anything else,
  // so a deep or huge tree fails early.
  ModuleDesc parse(const json& j, const std::string& where, std::size_t depth) {
    if (depth >= Limits::kMaxDepth) {
      fail(where + ": modules nested deeper than " + std::to_string(Limits::kMaxDepth));
    }
    if (++count > Limits::kMaxModules) {
      fail("description has more than " + std::to_string(Limits::kMaxModules) + " modules");
    }
    allowKeys(j,
              {"name", "type", "type_id", "version", "address", "size", "metadata", "registers",
               "children"},
              where);
    ModuleDesc m;
    const json& type = required(j, "type", where);
    const ModelKind* kind = nullptr;
    // A type string is looked up as a key first; a string that is no key but starts with 0x, or a
    // number, is looked up as a type ID.
    if (type.is_string()) {
      kind = findKind(type.get<std::string>());
      if (!kind) {
        const std::string s = type.get<std::string>();
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
          kind = findKind(u32(type, where + ".type"));
        }
      }
    } else if (type.is_number()) {
      kind = findKind(u32(type, where + ".type"));
    }
    if (!kind) fail(where + ": unknown module type " + shortText(type));
    m.type = std::string(kind->key);
    m.typeID = kind->typeID;
    // A module this library has no class for yet: plain registers under the type ID it names.
    if (kind->key == kGenericKind) {
      m.typeID = u32(required(j, "type_id", where), where + ".type_id");
    } else if (j.contains("type_id")) {
      fail(where + ": \"type_id\" is only for modules of type \"" + std::string(kGenericKind) +
           "\"");
    }
    const unsigned instance = instances[m.type]++;

    if (auto it = j.find("name"); it != j.end()) {
      m.name = text(*it, where + ".name");
      if (m.name.empty() || m.name.size() > 64) fail(where + ": name must have 1 to 64 characters");
    } else {
      m.name = m.type + std::to_string(instance);
    }
    // From here on, messages name the module instead of its position in the array.
    const std::string at = "module '" + m.name + "'";
    m.version = kind->version;
    if (auto it = j.find("version"); it != j.end()) m.version = parseVersion(*it, at + " version");
    m.address = u32(required(j, "address", at), at + " address");
    m.size = kind->size;
    if (auto it = j.find("size"); it != j.end()) m.size = u32(*it, at + " size");
    // Keys are offsets in decimal or 0x hex; two keys for one offset, such as "16" and "0x10",
    // leave a single entry holding the value met last in iteration order.
    if (auto it = j.find("registers"); it != j.end()) {
      if (!it->is_object()) fail(at + " registers: expected an object of offset: value");
      if (it->size() > Limits::kMaxRegisterValues) fail(at + ": too many register values");
      for (const auto& item : it->items()) {
        const std::uint32_t offset = static_cast<std::uint32_t>(
            parseUnsignedText(item.key(), 0xFFFFFFFFu, at + " register"));
        m.registers[offset] = u32(item.value(), at + " register " + item.key());
      }
    }
    // Children are parsed in array order; resolveMetadata relies on this to pair each child with
    // its JSON element by index.
    if (auto it = j.find("children"); it != j.end()) {
      if (!it->is_array()) fail(at + " children: expected an array");
      for (std::size_t i = 0; i < it->size(); ++i) {
        m.children.push_back(parse((*it)[i], at + " child " + std::to_string(i), depth + 1));
      }
    }
    return m;
  }
};

// Always appends exactly `words` words, four characters each with the first in the high byte and
// zero bytes as padding: "abcde" in two words is "abcd", then "e" and three zero bytes.
void packText(const std::string& s, std::size_t words, std::vector<std::uint32_t>& out) {
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      const std::size_t i = w * 4 + b;
      const auto c = i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
      word |= static_cast<std::uint32_t>(c) << (24 - 8 * b);
    }
    out.push_back(word);
  }
}

// Second pass, over the finished tree so that every handle is known.
void resolveMetadata(ModuleDesc& m, const json& j,
                     const std::map<std::string, std::uint32_t>& handles, const TdcDesc& tdc) {
  const std::string at = "module '" + m.name + "'";
  if (auto it = j.find("metadata"); it != j.end()) {
    if (!it->is_array()) fail(at + " metadata: expected an array");
    if (it->size() > Limits::kMaxMetadataWords) fail(at + ": too many metadata words");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& item = (*it)[i];
      const std::string what = at + " metadata[" + std::to_string(i) + "]";
      // A handle object takes the named module's pre-order number; a null handle writes
      // 0xFFFFFFFF.
      if (item.is_object() && item.contains("handle")) {
        allowKeys(item, {"handle"}, what);
        const json& h = item["handle"];
        if (h.is_null()) {
          m.metadata.push_back(0xFFFFFFFFu);
          continue;
        }
        const std::string target = text(h, what + " handle");
        auto found = handles.find(target);
        if (found == handles.end()) fail(what + ": handle to unknown module '" + target + "'");
        m.metadata.push_back(found->second);
      } else if (item.is_object() && item.contains("text")) {
        allowKeys(item, {"text", "words"}, what);
        const std::string s = text(item["text"], what + " text");
        if (s.size() > 1024) fail(what + ": text longer than 1024 characters");
        // The default word count rounds up (5 characters need 2 words, none need 0); an explicit
        // "words" may pad further, up to 256, but never below what the text needs.
        std::size_t words = (s.size() + 3) / 4;
        if (auto w = item.find("words"); w != item.end()) {
          words = u32In(*w, 0, 256, what + " words");
          if (words * 4 < s.size())
            fail(what + ": text does not fit in " + std::to_string(words) + " words");
        }
        packText(s, words, m.metadata);
      } else {
        m.metadata.push_back(u32(item, what));
      }
      // Checked after every item as well, because a single text item can add many words.
      if (m.metadata.size() > Limits::kMaxMetadataWords) fail(at + ": too many metadata words");
    }
  } else if (m.type == "tdc") {
    m.metadata = {tdc.period_ps, tdc.channels, tdc.fine_bits, tdc.gate_exponent, tdc.beltbus_hz};
    // Word 5 is the width of the virtual delay; the host derives its mask from it.
    if (tdc.virtual_delay_bits > 0) m.metadata.push_back(tdc.virtual_delay_bits);
  }
  // Explicit metadata of at least three words must agree with the tdc block in its first three
  // words, or four when there are four or more; shorter lists are not compared.
  if (m.type == "tdc" && m.metadata.size() >= 3) {
    // Word 3, the gate exponent, too: the histogrammer model takes its gate unit from tdc.
    const std::uint32_t expect[4] = {tdc.period_ps, tdc.channels, tdc.fine_bits, tdc.gate_exponent};
    const char* names[4] = {"period_ps", "channels", "fine_bits", "gate_exponent"};
    const int checked = m.metadata.size() >= 4 ? 4 : 3;
    for (int i = 0; i < checked; ++i) {
      if (m.metadata[static_cast<std::size_t>(i)] != expect[i]) {
        fail(at + " metadata[" + std::to_string(i) +
             "] = " + std::to_string(m.metadata[static_cast<std::size_t>(i)]) +
             " disagrees with tdc." + names[i] + " = " + std::to_string(expect[i]));
      }
    }
  }
  // Recurses with the same JSON element that built this module; children and the JSON array share
  // indices because parse() pushed one child per element.
  if (auto it = j.find("children"); it != j.end()) {
    for (std::size_t i = 0; i < m.children.size(); ++i) {
      resolveMetadata(m.children[i], (*it)[i], handles, tdc);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Signals and faults

void parseChannelFields(const json& j, ChannelSignal& c, const std::string& where) {
  // Maps each optional numeric key to a ChannelSignal member by pointer to member, so the defaults
  // block and each channel entry parse the same way; only amplitude_v and threshold_v may be
  // negative.
  struct Field {
    const char* key;
    double ChannelSignal::*member;
    bool mayBeNegative;
  };
  static const Field fields[] = {
      {"rate_hz", &ChannelSignal::rate_hz, false},
      {"amplitude_v", &ChannelSignal::amplitude_v, true},
      {"amplitude_spread_v", &ChannelSignal::amplitude_spread_v, false},
      {"width_ps", &ChannelSignal::width_ps, false},
      {"noise_v", &ChannelSignal::noise_v, false},
      {"noise_rate_hz", &ChannelSignal::noise_rate_hz, false},
      {"noise_width_ps", &ChannelSignal::noise_width_ps, false},
      {"threshold_v", &ChannelSignal::threshold_v, true},
      {"dark_rate_hz", &ChannelSignal::dark_rate_hz, false},
      {"dead_time_ps", &ChannelSignal::dead_time_ps, false},
      {"afterpulse_probability", &ChannelSignal::afterpulse_probability, false},
      {"afterpulse_delay_ps", &ChannelSignal::afterpulse_delay_ps, false},
      {"response_sigma_ps", &ChannelSignal::response_sigma_ps, false},
      {"response_tail_ps", &ChannelSignal::response_tail_ps, false},
      {"response_tail_fraction", &ChannelSignal::response_tail_fraction, false},
  };
  // A missing key leaves its member as it was, which lets a channel entry override just some of
  // the defaults.
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end()) continue;
    const std::string what = where + "." + f.key;
    c.*f.member = f.mayBeNegative ? number(*it, what) : nonNegative(*it, what);
  }
}

// Declared here because parseSignalSources uses it before its definition further down.
double probability(const json& j, const std::string& what);

// The signal sources beyond the channels' own pulses: SYNC-excited decays, light on channel
// pairs and the scanner.
void parseSignalSources(const json& j, Description& d) {
  const std::string where = "signals";
  // tdc.channels is at least 1 by the time this runs, so last cannot wrap.
  const std::uint32_t last = d.tdc.channels - 1;
  // Strictly positive, unlike nonNegative: zero is refused too.
  auto positive = [](const json& v, const std::string& what) {
    const double x = number(v, what);
    if (!(x > 0.0)) fail(what + ": must be > 0");
    return x;
  };
  if (auto it = j.find("decays"); it != j.end()) {
    if (!it->is_array()) fail(where + ".decays: expected an array");
    if (it->size() > Limits::kMaxPairs)
      fail(where + ".decays: more than " + std::to_string(Limits::kMaxPairs));
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& e = (*it)[i];
      const std::string what = where + ".decays[" + std::to_string(i) + "]";
      allowKeys(e, {"channel", "probability", "delay_ps", "components"}, what);
      Decay decay;
      decay.channel = u32In(required(e, "channel", what), 0, last, what + ".channel");
      if (auto f = e.find("probability"); f != e.end())
        decay.probability = probability(*f, what + ".probability");
      if (auto f = e.find("delay_ps"); f != e.end())
        decay.delay_ps = nonNegative(*f, what + ".delay_ps");
      const json& components = required(e, "components", what);
      // A decay has 1 to 16 components; a component without an amplitude keeps the default one.
      if (!components.is_array() || components.empty() || components.size() > 16)
        fail(what + ".components: expected an array of 1 to 16 components");
      for (std::size_t k = 0; k < components.size(); ++k) {
        const json& c = components[k];
        const std::string at = what + ".components[" + std::to_string(k) + "]";
        allowKeys(c, {"tau_ps", "amplitude"}, at);
        DecayComponent component;
        component.tau_ps = positive(required(c, "tau_ps", at), at + ".tau_ps");
        if (auto f = c.find("amplitude"); f != c.end())
          component.amplitude = positive(*f, at + ".amplitude");
        decay.components.push_back(component);
      }
      d.signals.decays.push_back(std::move(decay));
    }
  }
  if (auto it = j.find("lights"); it != j.end()) {
    if (!it->is_array()) fail(where + ".lights: expected an array");
    if (it->size() > Limits::kMaxPairs)
      fail(where + ".lights: more than " + std::to_string(Limits::kMaxPairs));
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& l = (*it)[i];
      const std::string what = where + ".lights[" + std::to_string(i) + "]";
      allowKeys(l, {"type", "a", "b", "rate_hz", "g2_zero", "time_ps"}, what);
      LightSource light;
      const std::string type = text(required(l, "type", what), what + ".type");
      // The type sets g2_zero's default, 0 for single photons and 2 for thermal light; an explicit
      // g2_zero further down overrides it.
      if (type == "single_photon") {
        light.kind = LightKind::single_photon;
        light.g2_zero = 0.0;
      } else if (type == "thermal") {
        light.kind = LightKind::thermal;
        light.g2_zero = 2.0;
      } else {
        fail(what + ".type: '" + type + "' is not single_photon or thermal");
      }
      light.a = u32In(required(l, "a", what), 0, last, what + ".a");
      light.b = u32In(required(l, "b", what), 0, last, what + ".b");
      if (auto f = l.find("rate_hz"); f != l.end()) light.rate_hz = positive(*f, what + ".rate_hz");
      if (auto f = l.find("g2_zero"); f != l.end())
        light.g2_zero = nonNegative(*f, what + ".g2_zero");
      if (auto f = l.find("time_ps"); f != l.end()) light.time_ps = positive(*f, what + ".time_ps");
      d.signals.lights.push_back(light);
    }
  }
  if (auto it = j.find("scanner"); it != j.end()) {
    const std::string what = where + ".scanner";
    allowKeys(*it,
              {"pixel_channel", "line_channel", "frame_channel", "dwell_ps", "pixels", "lines",
               "start_ps", "marker_width_ps", "marker_amplitude_v", "emitter_channel",
               "probability", "delay_ps", "tau_min_ps", "tau_max_ps", "brightness_min"},
              what);
    Scanner& s = d.signals.scanner;
    // Giving the scanner block at all enables the scanner; keys left out keep their defaults.
    s.enabled = true;
    auto channel = [&](const char* key, unsigned& out) {
      if (auto f = it->find(key); f != it->end()) out = u32In(*f, 0, last, what + "." + key);
    };
    channel("pixel_channel", s.pixel_channel);
    channel("line_channel", s.line_channel);
    channel("frame_channel", s.frame_channel);
    channel("emitter_channel", s.emitter_channel);
    auto value = [&](const char* key, double& out) {
      if (auto f = it->find(key); f != it->end()) out = nonNegative(*f, what + "." + key);
    };
    value("dwell_ps", s.dwell_ps);
    value("start_ps", s.start_ps);
    value("marker_width_ps", s.marker_width_ps);
    value("delay_ps", s.delay_ps);
    value("tau_min_ps", s.tau_min_ps);
    value("tau_max_ps", s.tau_max_ps);
    value("brightness_min", s.brightness_min);
    if (auto f = it->find("marker_amplitude_v"); f != it->end())
      s.marker_amplitude_v = number(*f, what + ".marker_amplitude_v");
    if (auto f = it->find("probability"); f != it->end())
      s.probability = probability(*f, what + ".probability");
    // pixels and lines each lie in 1..65536.
    if (auto f = it->find("pixels"); f != it->end())
      s.pixels = u32In(*f, 1, 65536, what + ".pixels");
    if (auto f = it->find("lines"); f != it->end()) s.lines = u32In(*f, 1, 65536, what + ".lines");
  }
}

void parseSignals(const json& j, Description& d) {
  const std::string where = "signals";
  allowKeys(j, {"defaults", "channels", "sync", "pairs", "decays", "lights", "scanner"}, where);
  ChannelSignal defaults;
  if (auto it = j.find("defaults"); it != j.end()) {
    allowKeys(
        *it,
        {"rate_hz", "amplitude_v", "amplitude_spread_v", "width_ps", "noise_v", "noise_rate_hz",
         "noise_width_ps", "threshold_v", "dark_rate_hz", "dead_time_ps", "afterpulse_probability",
         "afterpulse_delay_ps", "response_sigma_ps", "response_tail_ps", "response_tail_fraction"},
        where + ".defaults");
    parseChannelFields(*it, defaults, where + ".defaults");
  }
  // Every channel starts from the defaults block; entries under "channels" then change single
  // fields, and a channel listed twice gets both entries applied in turn.
  d.signals.channels.assign(d.tdc.channels, defaults);
  if (auto it = j.find("channels"); it != j.end()) {
    if (!it->is_array()) fail(where + ".channels: expected an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& c = (*it)[i];
      const std::string what = where + ".channels[" + std::to_string(i) + "]";
      allowKeys(c,
                {"channel", "rate_hz", "amplitude_v", "amplitude_spread_v", "width_ps", "noise_v",
                 "noise_rate_hz", "noise_width_ps", "threshold_v", "dark_rate_hz", "dead_time_ps",
                 "afterpulse_probability", "afterpulse_delay_ps", "response_sigma_ps",
                 "response_tail_ps", "response_tail_fraction"},
                what);
      const std::uint32_t ch = u32(required(c, "channel", what), what + ".channel");
      if (ch >= d.tdc.channels) {
        fail(what + ": channel " + std::to_string(ch) +
             " does not exist (tdc.channels = " + std::to_string(d.tdc.channels) + ")");
      }
      parseChannelFields(c, d.signals.channels[ch], what);
    }
  }
  if (auto it = j.find("sync"); it != j.end()) {
    const std::string what = where + ".sync";
    allowKeys(*it, {"period_ps", "phase_ps", "amplitude_v", "width_ps", "jitter_ps", "drift_ppm"},
              what);
    auto& s = d.signals.sync;
    // period_ps is the only required field of sync.
    s.period_ps = nonNegative(required(*it, "period_ps", what), what + ".period_ps");
    if (auto f = it->find("phase_ps"); f != it->end())
      s.phase_ps = nonNegative(*f, what + ".phase_ps");
    if (auto f = it->find("amplitude_v"); f != it->end())
      s.amplitude_v = number(*f, what + ".amplitude_v");
    if (auto f = it->find("width_ps"); f != it->end())
      s.width_ps = nonNegative(*f, what + ".width_ps");
    if (auto f = it->find("jitter_ps"); f != it->end())
      s.jitter_ps = nonNegative(*f, what + ".jitter_ps");
    if (auto f = it->find("drift_ppm"); f != it->end())
      s.drift_ppm = number(*f, what + ".drift_ppm");
  }
  parseSignalSources(j, d);
  if (auto it = j.find("pairs"); it != j.end()) {
    if (!it->is_array()) fail(where + ".pairs: expected an array");
    if (it->size() > Limits::kMaxPairs)
      fail(where + ".pairs: more than " + std::to_string(Limits::kMaxPairs));
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& p = (*it)[i];
      const std::string what = where + ".pairs[" + std::to_string(i) + "]";
      allowKeys(p, {"a", "b", "delay_ps", "jitter_ps", "probability"}, what);
      CorrelatedPair pair;
      pair.a = u32In(required(p, "a", what), 0, d.tdc.channels - 1, what + ".a");
      pair.b = u32In(required(p, "b", what), 0, d.tdc.channels - 1, what + ".b");
      pair.delay_ps = nonNegative(required(p, "delay_ps", what), what + ".delay_ps");
      if (auto f = p.find("jitter_ps"); f != p.end())
        pair.jitter_ps = nonNegative(*f, what + ".jitter_ps");
      if (auto f = p.find("probability"); f != p.end()) {
        pair.probability = nonNegative(*f, what + ".probability");
        // The same bound that probability() applies, written out here.
        if (pair.probability > 1.0) fail(what + ".probability: must not exceed 1");
      }
      d.signals.pairs.push_back(pair);
    }
  }
}

// checkClock's std::invalid_argument is rethrown as a DescriptionError that names this block.
InstrumentClock parseClock(const json& j, const std::string& where) {
  allowKeys(j, {"offset_ps", "rate_ppm", "drift_ppm_per_s", "phase_noise_ps"}, where);
  InstrumentClock c;
  if (auto f = j.find("offset_ps"); f != j.end())
    c.offset_ps = nonNegative(*f, where + ".offset_ps");
  if (auto f = j.find("rate_ppm"); f != j.end()) c.rate_ppm = number(*f, where + ".rate_ppm");
  if (auto f = j.find("drift_ppm_per_s"); f != j.end())
    c.drift_ppm_per_s = number(*f, where + ".drift_ppm_per_s");
  if (auto f = j.find("phase_noise_ps"); f != j.end())
    c.phase_noise_ps = nonNegative(*f, where + ".phase_noise_ps");
  try {
    checkClock(c);
  } catch (const std::invalid_argument& e) {
    std::string why = e.what();
    // Strips the 14-character "signal model: " prefix so the message reads as part of the
    // description's own error.
    if (why.starts_with("signal model: ")) why.erase(0, 14);
    fail(where + ": " + why);
  }
  return c;
}

xfer_error parseErrorName(const json& j, const std::string& what) {
  const std::string s = text(j, what);
  if (s == "slverr") return xfer_error::slverr;
  if (s == "decerr") return xfer_error::decerr;
  if (s == "timeout") return xfer_error::timeout;
  fail(what + ": '" + s + "' is not one of slverr, decerr, timeout, disconnect");
}

double probability(const json& j, const std::string& what) {
  const double p = nonNegative(j, what);
  if (p > 1.0) fail(what + ": must not exceed 1");
  return p;
}

void parseFaults(const json& j, FaultDesc& f) {
  const std::string where = "faults";
  allowKeys(j, {"disconnect_at_s", "bus_errors", "dropped_pushes", "corrupt_stream"}, where);
  if (auto it = j.find("disconnect_at_s"); it != j.end()) {
    const double s = nonNegative(*it, where + ".disconnect_at_s");
    if (s > 1e6) fail(where + ".disconnect_at_s: more than 1e6 s");
    // Seconds become whole picoseconds by rounding, so 0.5 s becomes 5e11 ps; the 1e6 s cap above
    // keeps the product at most 1e18.
    f.disconnect_at = static_cast<SimTime>(std::llround(s * static_cast<double>(kPsPerSecond)));
  }
  if (auto it = j.find("bus_errors"); it != j.end()) {
    if (!it->is_array()) fail(where + ".bus_errors: expected an array");
    if (it->size() > Limits::kMaxBusFaults) {
      fail(where + ".bus_errors: more than " + std::to_string(Limits::kMaxBusFaults));
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& e = (*it)[i];
      const std::string what = where + ".bus_errors[" + std::to_string(i) + "]";
      allowKeys(e, {"address", "first", "last", "error", "access", "count", "skip"}, what);
      BusFault b;
      // A fault covers either one address or an inclusive range first..last; giving both forms is
      // refused.
      if (auto a = e.find("address"); a != e.end()) {
        if (e.contains("first") || e.contains("last"))
          fail(what + ": give either address or first/last");
        b.first = b.last = u32(*a, what + ".address");
      } else {
        b.first = u32(required(e, "first", what), what + ".first");
        b.last = u32(required(e, "last", what), what + ".last");
        if (b.last < b.first) fail(what + ": last lies before first");
      }
      // "disconnect" sets its own flag instead of an error code; any other value must name slverr,
      // decerr or timeout.
      if (const json& name = required(e, "error", what); name == "disconnect") {
        b.disconnect = true;
      } else {
        b.error = parseErrorName(name, what + ".error");
      }
      if (auto a = e.find("access"); a != e.end()) {
        const std::string s = text(*a, what + ".access");
        if (s == "read") {
          b.access = Access::read;
        } else if (s == "write") {
          b.access = Access::write;
        } else if (s == "any") {
          b.access = Access::any;
        } else {
          fail(what + ".access: '" + s + "' is not one of read, write, any");
        }
      }
      if (auto c = e.find("count"); c != e.end()) {
        // count and skip take values up to 48 bits (0xFFFFFFFFFFFF).
        b.remaining = unsignedValue(*c, 0xFFFFFFFFFFFFull, what + ".count");
      }
      if (auto c = e.find("skip"); c != e.end()) {
        b.skip = unsignedValue(*c, 0xFFFFFFFFFFFFull, what + ".skip");
      }
      f.bus.push_back(b);
    }
  }
  if (auto it = j.find("dropped_pushes"); it != j.end()) {
    const std::string what = where + ".dropped_pushes";
    allowKeys(*it, {"probability", "count", "first", "last", "silently"}, what);
    if (auto p = it->find("probability"); p != it->end())
      f.drop_probability = probability(*p, what + ".probability");
    if (auto c = it->find("count"); c != it->end())
      f.drop_count = unsignedValue(*c, 0xFFFFFFFFFFFFull, what + ".count");
    if (auto a = it->find("first"); a != it->end()) f.drop_first = u32(*a, what + ".first");
    if (auto a = it->find("last"); a != it->end()) f.drop_last = u32(*a, what + ".last");
    // Compared even when only one bound is given, against the value the other already holds in f.
    if (f.drop_last < f.drop_first) fail(what + ": last lies before first");
    if (auto s = it->find("silently"); s != it->end()) {
      if (!s->is_boolean()) fail(what + ".silently: expected true or false");
      f.drop_silently = s->get<bool>();
    }
  }
  if (auto it = j.find("corrupt_stream"); it != j.end()) {
    const std::string what = where + ".corrupt_stream";
    allowKeys(*it, {"probability", "count", "stream"}, what);
    if (auto p = it->find("probability"); p != it->end())
      f.corrupt_probability = probability(*p, what + ".probability");
    if (auto c = it->find("count"); c != it->end())
      f.corrupt_count = unsignedValue(*c, 0xFFFFFFFFFFFFull, what + ".count");
    if (auto s = it->find("stream"); s != it->end()) {
      // The stream number is one byte, 0..255.
      f.corrupt_stream = static_cast<std::uint8_t>(u32In(*s, 0, 255, what + ".stream"));
    }
  }
}

// Numbers modules in pre-order from next, the same order and start at 1 that flattenInto uses for
// ModuleRef indices, so a handle equals that module's index: [A with child B, C] gives A = 1, B =
// 2, C = 3. A duplicate name fails here, before any metadata is resolved.
void collectHandles(const std::vector<ModuleDesc>& modules, std::uint32_t& next,
                    std::map<std::string, std::uint32_t>& handles) {
  for (const auto& m : modules) {
    if (!handles.emplace(m.name, next).second) fail("two modules are named '" + m.name + "'");
    ++next;
    collectHandles(m.children, next, handles);
  }
}

// The ModuleRefs point into the given tree, so they stay valid only while that tree is unchanged.
void flattenInto(const std::vector<ModuleDesc>& modules, const ModuleDesc* parent,
                 std::vector<ModuleRef>& out) {
  for (const auto& m : modules) {
    out.push_back({&m, parent, static_cast<std::uint32_t>(out.size() + 1)});
    flattenInto(m.children, &m, out);
  }
}

// Copies the tree into treeimage's node form, keeping the order of children.
hwlink_testing::TreeNode toNode(const ModuleDesc& m) {
  hwlink_testing::TreeNode n(m.typeID, m.version, m.address, m.size, m.metadata);
  for (const auto& c : m.children) n.children.push_back(toNode(c));
  return n;
}

// Counts levels: an empty list gives 0, top-level modules without children give 1.
std::size_t depthOf(const std::vector<ModuleDesc>& modules) {
  std::size_t d = 0;
  for (const auto& m : modules) d = std::max(d, 1 + depthOf(m.children));
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string versionText(std::uint32_t w) {
  // Splits a word into bits 24 to 31, 12 to 23 and 0 to 11, so 0x01002003 reads "1.2.3".
  return std::to_string(w >> 24) + "." + std::to_string((w >> 12) & 0xFFF) + "." +
         std::to_string(w & 0xFFF);
}

Description parseDescription(std::string_view textIn) {
  // The size is checked first, so oversized text never reaches the JSON parser.
  if (textIn.size() > Limits::kMaxTextBytes) {
    fail("description larger than " + std::to_string(Limits::kMaxTextBytes) + " bytes");
  }
  json j;
  try {
    // The callback sees every parse event with its nesting depth and throws past kMaxJsonNesting,
    // which stops the parser on deeply nested input; returning true keeps every value.
    j = json::parse(textIn.begin(), textIn.end(), [](int depth, json::parse_event_t, json&) {
      if (depth > static_cast<int>(Limits::kMaxJsonNesting)) {
        fail("JSON nested deeper than " + std::to_string(Limits::kMaxJsonNesting) + " levels");
      }
      return true;
    });
  } catch (const json::exception& e) {
    fail(std::string("bad JSON: ") + e.what());
  }
  // Unknown top-level keys are refused, so a misspelt key is reported instead of ignored.
  allowKeys(j,
            {"name", "serial_number", "device", "link", "time_scale", "real_time", "seed", "tdc",
             "master", "modules", "signals", "faults", "clock"},
            "description");

  Description d;
  if (auto it = j.find("name"); it != j.end()) d.name = text(*it, "name");
  // The default serial joins the prefix with the name, or with "SIM" for an unnamed description;
  // an explicit serial_number replaces it.
  d.serial_number = "VTDC-" + (d.name.empty() ? std::string("SIM") : d.name);
  if (auto it = j.find("serial_number"); it != j.end())
    d.serial_number = text(*it, "serial_number");
  d.device = {{"device_class", "D3XX"}, {"vendor_id", "0x0403"}, {"product_id", "0x601f"}};
  if (auto it = j.find("device"); it != j.end()) {
    if (!it->is_object()) fail("device: expected an object of strings");
    if (it->size() > 32) fail("device: more than 32 keys");
    // A device object replaces the default keys entirely instead of merging with them.
    d.device.clear();
    for (const auto& item : it->items()) {
      d.device[item.key()] = text(item.value(), "device." + item.key());
    }
  }
  if (auto it = j.find("link"); it != j.end()) {
    const std::string link = text(*it, "link");
    if (link != "current" && link != "legacy")
      fail("link: '" + link + "' is not current or legacy");
    d.legacy_link = link == "legacy";
  }
  if (auto it = j.find("time_scale"); it != j.end()) {
    d.time_scale = nonNegative(*it, "time_scale");
    if (d.time_scale > 1e9) fail("time_scale: more than 1e9");
  }
  if (auto it = j.find("real_time"); it != j.end()) {
    if (!it->is_boolean()) fail("real_time: expected true or false");
    d.real_time = it->get<bool>();
  }
  if (auto it = j.find("seed"); it != j.end())
    d.seed = unsignedValue(*it, ~std::uint64_t{0}, "seed");

  // The tdc block is read before modules and signals because both depend on it: tdc metadata
  // defaults and checks, channel counts and channel ranges.
  const json& tdc = required(j, "tdc", "description");
  allowKeys(
      tdc,
      {"period_ps", "fine_bits", "channels", "gate_exponent", "beltbus_hz", "virtual_delay_bits"},
      "tdc");
  d.tdc.period_ps = u32In(required(tdc, "period_ps", "tdc"), 1, 1'000'000, "tdc.period_ps");
  d.tdc.fine_bits =
      u32In(required(tdc, "fine_bits", "tdc"), 0, SignalModel::kMaxFineBits, "tdc.fine_bits");
  d.tdc.channels = u32In(required(tdc, "channels", "tdc"), 1, Limits::kMaxChannels, "tdc.channels");
  if (auto it = tdc.find("gate_exponent"); it != tdc.end())
    d.tdc.gate_exponent = u32In(*it, 0, Limits::kMaxGateExponent, "tdc.gate_exponent");
  if (auto it = tdc.find("beltbus_hz"); it != tdc.end())
    d.tdc.beltbus_hz = u32In(*it, 1, 0xFFFFFFFFu, "tdc.beltbus_hz");
  if (auto it = tdc.find("virtual_delay_bits"); it != tdc.end()) {
    d.tdc.virtual_delay_bits = u32In(*it, 0, 31, "tdc.virtual_delay_bits");
  }

  if (auto it = j.find("master"); it != j.end()) {
    allowKeys(*it, {"address", "version", "firmware_time", "info_word", "info_flag", "tag"},
              "master");
    if (auto f = it->find("address"); f != it->end()) d.master.address = u32(*f, "master.address");
    if (auto f = it->find("version"); f != it->end())
      d.master.version = parseVersion(*f, "master.version");
    if (auto f = it->find("firmware_time"); f != it->end())
      d.master.firmware_time = u32(*f, "master.firmware_time");
    if (auto f = it->find("info_word"); f != it->end())
      d.master.info_word = u32(*f, "master.info_word");
    if (auto f = it->find("info_flag"); f != it->end())
      d.master.info_flag = u32(*f, "master.info_flag");
    if (auto f = it->find("tag"); f != it->end()) {
      d.master.tag = text(*f, "master.tag");
      // The tag may fill 255 words of four characters.
      if (d.master.tag.size() > 255 * 4) fail("master.tag: longer than 1020 characters");
    }
  }

  const json& modules = required(j, "modules", "description");
  if (!modules.is_array()) fail("modules: expected an array");
  ModuleParser parser;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    d.modules.push_back(parser.parse(modules[i], "modules[" + std::to_string(i) + "]", 0));
  }
  std::map<std::string, std::uint32_t> handles;
  // Handles start at 1.
  std::uint32_t next = 1;
  collectHandles(d.modules, next, handles);
  // Metadata is resolved only once every module has a handle, so a module may name one that comes
  // later in the tree.
  for (std::size_t i = 0; i < d.modules.size(); ++i) {
    resolveMetadata(d.modules[i], modules[i], handles, d.tdc);
  }
  d.signals.period_ps = d.tdc.period_ps;
  d.signals.fine_bits = d.tdc.fine_bits;
  d.signals.seed = d.seed;
  // Channels start as plain ChannelSignal values; parseSignals replaces them with its defaults
  // block when a signals block is given.
  d.signals.channels.assign(d.tdc.channels, ChannelSignal{});
  if (auto it = j.find("signals"); it != j.end()) parseSignals(*it, d);
  if (auto it = j.find("faults"); it != j.end()) parseFaults(*it, d.faults);
  if (auto it = j.find("clock"); it != j.end()) d.signals.clock = parseClock(*it, "clock");

  // validate runs last on the whole result; besides repeating the field checks, it adds the ones
  // that span modules.
  validate(d);
  return d;
}

Description loadDescriptionFile(const std::string& path) {
  // What else the name could have been: a file of JSON, or a preset by its name.
  const auto alternatives = [] {
    std::string known;
    for (const auto& n : presetNames()) known += (known.empty() ? "" : ", ") + n;
    return "; give a description file (JSON) or a preset (" + known + ")";
  };
  std::error_code ec;
  // Checked first so that a folder gets its own message; an error here leaves ec set and counts as
  // not a folder.
  if (std::filesystem::is_directory(path, ec)) {
    fail("cannot read instrument description '" + path + "': it is a folder" + alternatives());
  }
  // errno is cleared so that a failed open reports its own cause; if the open leaves errno at 0,
  // the message says only that the file can't be opened.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int why = errno;
    fail("cannot read instrument description '" + path +
         "': " + (why != 0 ? std::strerror(why) : "it can't be opened") + alternatives());
  }
  std::string content;
  char buf[65536];
  // Reads in 64 KiB chunks, appending each chunk's gcount, so the last short read is kept; the
  // size check after every chunk stops a huge file just past the limit.
  while (in) {
    in.read(buf, sizeof buf);
    content.append(buf, static_cast<std::size_t>(in.gcount()));
    if (content.size() > Limits::kMaxTextBytes) {
      fail("instrument description '" + path + "' is larger than " +
           std::to_string(Limits::kMaxTextBytes) + " bytes");
    }
  }
  // End of file also ends the loop, so only bad() marks a real read error.
  if (in.bad()) fail("cannot read instrument description '" + path + "'");
  try {
    return parseDescription(content);
  } catch (const DescriptionError& e) {
    // Errors from parsing gain the file's path as a prefix.
    fail(path + ": " + e.what());
  }
}

// Returns quietly for a preset, a group preset, a group preset followed by a slash and a member,
// or anything that looks like a file path; otherwise fails with a list of the presets and group
// presets.
void checkPresetOrFile(const std::string& nameOrPath) {
  auto names = presetNames();
  if (std::find(names.begin(), names.end(), nameOrPath) != names.end()) return;
  // A group's name, or its name and a member: "pair2", "pair2/1", "group.json/VTDC-0202".
  const auto slash = nameOrPath.rfind('/');
  for (const auto& g : groupPresetNames()) {
    // rfind splits at the last slash, so "a/b/c" compares "a/b" with the group names.
    if (nameOrPath == g || (slash != std::string::npos && nameOrPath.substr(0, slash) == g)) return;
    names.push_back(g);
  }
  std::error_code ec;
  // A slash, a .json ending or an existing path counts as a file; whether it reads and parses is
  // left to loadDescriptionFile.
  const bool looksLikeFile = nameOrPath.find('/') != std::string::npos ||
                             nameOrPath.ends_with(".json") ||
                             std::filesystem::exists(nameOrPath, ec);
  if (looksLikeFile) return;
  std::string known;
  for (const auto& n : names) known += (known.empty() ? "" : ", ") + n;
  fail("unknown preset '" + nameOrPath + "'; presets: " + known);
}

// Tries a preset first, then the name check (which throws for an unknown name), then a group
// member, then a file.
Description presetOrFile(const std::string& nameOrPath) {
  const auto names = presetNames();
  if (std::find(names.begin(), names.end(), nameOrPath) != names.end()) return preset(nameOrPath);
  checkPresetOrFile(nameOrPath);
  if (auto member = groupMemberByName(nameOrPath)) return std::move(*member);
  return loadDescriptionFile(nameOrPath);
}

Description preset(std::string_view name) {
  return parseDescription(presetJson(name));
}

std::vector<ModuleRef> flatten(const Description& d) {
  std::vector<ModuleRef> out;
  flattenInto(d.modules, nullptr, out);
  return out;
}

// The master's metadata is firmware_time, info_word and info_flag, followed by the tag's words
// when there is a tag.
std::vector<std::uint32_t> treeImage(const Description& d) {
  std::vector<hwlink_testing::TreeNode> nodes;
  for (const auto& m : d.modules) nodes.push_back(toNode(m));
  hwlink_testing::MasterInfo master;
  master.address = d.master.address;
  master.version = d.master.version;
  master.metadata = {d.master.firmware_time, d.master.info_word, d.master.info_flag};
  if (!d.master.tag.empty()) {
    const auto tag = hwlink_testing::tagWords(d.master.tag);
    master.metadata.insert(master.metadata.end(), tag.begin(), tag.end());
  }
  return hwlink_testing::buildImage(nodes, master);
}

std::map<std::string, std::string> deviceDescription(const Description& d) {
  // The description's serial number overwrites any serial_number key from the device object.
  auto device = d.device;
  device["serial_number"] = d.serial_number;
  return device;
}

// Takes any Description, parsed or built in code, so it repeats bounds that parsing already
// enforced.
void validate(const Description& d) {
  if (!(d.time_scale >= 0.0) || !std::isfinite(d.time_scale) || d.time_scale > 1e9) {
    fail("time_scale must lie in [0, 1e9]");
  }
  if (d.serial_number.empty()) fail("serial_number must not be empty");
  if (d.tdc.channels == 0 || d.tdc.channels > Limits::kMaxChannels) {
    fail("tdc.channels must lie in 1.." + std::to_string(Limits::kMaxChannels));
  }
  // depthOf counts levels while parse() refuses a 0-based depth of kMaxDepth, so both allow
  // kMaxDepth levels.
  if (depthOf(d.modules) > Limits::kMaxDepth) {
    fail("modules nested deeper than " + std::to_string(Limits::kMaxDepth));
  }
  const auto refs = flatten(d);
  if (refs.size() > Limits::kMaxModules) {
    fail("description has more than " + std::to_string(Limits::kMaxModules) + " modules");
  }

  struct Range {
    std::uint64_t first;
    std::uint64_t end;
    std::string name;
  };
  std::vector<Range> ranges;
  std::set<std::string> names;
  // Keyed by parent bridge and address, so one address may appear under two different bridges.
  std::map<std::pair<const ModuleDesc*, std::uint32_t>, std::string> busAddresses;
  for (const auto& ref : refs) {
    const ModuleDesc& m = *ref.module;
    const std::string at = "module '" + m.name + "'";
    if (m.name.empty()) fail("a module has no name");
    if (!names.insert(m.name).second) fail("two modules are named '" + m.name + "'");
    const ModelKind* kind = findKind(m.type);
    if (!kind) fail(at + ": unknown module type '" + m.type + "'");
    // A generic module carries its own type ID, so only other kinds must match the kind table.
    if (kind->typeID != m.typeID && kind->key != kGenericKind)
      fail(at + ": type ID " + hex8(m.typeID) + " is not " + m.type + "'s");
    if (m.metadata.size() > Limits::kMaxMetadataWords) fail(at + ": too many metadata words");
    if (m.registers.size() > Limits::kMaxRegisterValues) fail(at + ": too many register values");
    if (m.size > Limits::kMaxModuleSize) {
      fail(at + ": size " + std::to_string(m.size) + " exceeds " +
           std::to_string(Limits::kMaxModuleSize) + " bytes");
    }
    // Register-mapped modules must be word-aligned and end at or below 2^32; a module of size 0
    // takes no address range and cannot collide.
    if (hasRegisters(kind->placement)) {
      if (m.address % 4 != 0 || m.size % 4 != 0)
        fail(at + ": address and size must be word-aligned");
      if (std::uint64_t{m.address} + m.size > 0x1'0000'0000ull)
        fail(at + ": register space ends beyond 4 GiB");
      if (m.size > 0) ranges.push_back({m.address, std::uint64_t{m.address} + m.size, m.name});
    } else if (kind->placement == Placement::none) {
      if (m.size != 0) fail(at + ": a " + m.type + " module has no registers (size must be 0)");
    } else {
      if (m.size != 0) fail(at + ": a chip on a bus has no register space (size must be 0)");
      const bool i2c = kind->placement == Placement::i2cChip;
      // Bus-address rules apply only to a chip directly under a bridge of its own bus kind;
      // elsewhere the chip's address goes unchecked.
      const ModelKind* parentKind = ref.parent ? findKind(ref.parent->type) : nullptr;
      const bool onBridge = parentKind && parentKind->placement ==
                                              (i2c ? Placement::i2cBridge : Placement::spiBridge);
      if (onBridge) {
        if (i2c && m.address > 0x7F)
          fail(at + ": I2C address " + hex8(m.address) + " is not 7-bit");
        auto [it, fresh] = busAddresses.emplace(std::make_pair(ref.parent, m.address), m.name);
        if (!fresh) {
          fail(at + " at bus address " + std::to_string(m.address) + " collides with '" +
               it->second + "' on '" + ref.parent->name + "'");
        }
      }
    }
    for (const auto& [offset, value] : m.registers) {
      (void)value;
      // An offset must be word-aligned and below size, so a module of size 0 may not set any
      // register.
      if (offset % 4 != 0 || offset >= m.size) {
        fail(at + " register " + hex8(offset) + " lies outside its register space");
      }
    }
  }

  // The tree image gets its own address range at the master's address and joins the overlap check.
  const auto image = treeImage(d);
  if (image.size() > Limits::kMaxImageWords) {
    fail("tree image of " + std::to_string(image.size()) + " words exceeds " +
         std::to_string(Limits::kMaxImageWords));
  }
  if (d.master.address % 4 != 0) fail("master.address must be word-aligned");
  // Each image word takes four bytes.
  const std::uint64_t imageEnd = std::uint64_t{d.master.address} + image.size() * 4;
  if (imageEnd > 0x1'0000'0000ull) fail("tree image ends beyond 4 GiB");
  ranges.push_back({d.master.address, imageEnd, "master"});

  // Sorted by start; the sort is stable, so ranges with equal starts keep insertion order, and the
  // master, pushed last, is the one reported.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.first < b.first; });
  const Range* reach = nullptr;  // the range reaching furthest so far
  for (const auto& r : ranges) {
    // A range overlaps when it starts before the furthest end so far: after [0x0, 0x100), a range
    // at 0x40 fails because 0x40 < 0x100, while one starting exactly at 0x100 is accepted.
    if (reach && r.first < reach->end) {
      fail("module '" + r.name + "' at " + hex8(static_cast<std::uint32_t>(r.first)) +
           " overlaps '" + reach->name + "' at " + hex8(static_cast<std::uint32_t>(reach->first)));
    }
    if (!reach || r.end > reach->end) reach = &r;
  }

  if (d.signals.channels.size() != d.tdc.channels) {
    fail("signals describe " + std::to_string(d.signals.channels.size()) + " channels, tdc has " +
         std::to_string(d.tdc.channels));
  }
  if (d.signals.pairs.size() > Limits::kMaxPairs) fail("too many correlated pairs");
  try {
    // Building a SignalModel runs its own checks; any exception it throws becomes a
    // DescriptionError prefixed "signals: ".
    SignalModel check(d.signals);
  } catch (const std::exception& e) {
    fail(std::string("signals: ") + e.what());
  }

  const auto& f = d.faults;
  if (f.bus.size() > Limits::kMaxBusFaults) fail("too many bus faults");
  for (const auto& b : f.bus) {
    if (b.last < b.first) fail("bus fault range ends before it starts");
    if (b.error != xfer_error::slverr && b.error != xfer_error::decerr &&
        b.error != xfer_error::timeout) {
      fail("bus faults answer slverr, decerr or timeout");
    }
  }
  // Both probabilities lie in [0, 1]; a NaN fails both comparisons and is refused as well.
  auto isProbability = [](double p) { return p >= 0.0 && p <= 1.0; };
  if (!isProbability(f.drop_probability) || !isProbability(f.corrupt_probability)) {
    fail("fault probabilities must lie in [0, 1]");
  }
  if (f.disconnect_at && *f.disconnect_at < 0) fail("disconnect time must not be negative");
}

}  // namespace tdcsim
