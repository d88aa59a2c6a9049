// A group of virtual instruments: several instruments, each with its own clock, wired to common
// sources defined in true time (a reference clock on one input of each, photon pairs split
// across instruments). Each instrument generates its share of a common source on its own from
// the source's seed, so members run in separate threads or processes, and members opened
// separately see the same sources (true time 0 is each member's opening).
//
// The JSON form:
//
//   {
//     "name": "pair2", "seed": 7, "shared_clock": false,
//     "reference": {"kind": "10MHz" | "pps" (or "period_ps": 100000), "jitter_ps": 10,
//                   "inputs": [7, 7], "high_ps": 20000, "phase_ps": 0, "amplitude_v": 0.8},
//     "instruments": [
//       {a whole instrument description, optionally with "clock": {...}},
//       {"preset": "current", "name": ..., "serial_number": ..., "seed": ..., "time_scale": ...,
//        "real_time": ..., "signals": {...}, "faults": {...}, "clock": {...}}, ...],
//     "links": [{"a": {"instrument": 0, "channel": 1}, "b": {"instrument": 1, "channel": 1},
//                "rate_hz": 1e5, "delay_ps": 50000, "jitter_ps": 50}]
//   }
//
// A member given by "preset" takes that instrument preset and replaces the fields it names. A
// member without "seed" gets one derived from the group's seed and its index; serial numbers
// must differ (default "VTDC-" + group name + "-" + index for a preset member). With
// shared_clock the instruments run from one oscillator: every member takes the first member's
// rate_ppm and drift_ppm_per_s (offsets and phase noise stay its own). The reference drives one
// input of each instrument ("inputs", in member order) with the same jittered edges. Every field,
// its unit and default: docs/virtual-instrument.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "description.h"

namespace tdcsim {

// Limits of a group description.
struct GroupLimits {
  static constexpr std::size_t kMaxInstruments = 16;  // members of a group
  static constexpr std::size_t kMaxLinks = 256;       // entries of "links"
};

// An input of one member of a group.
struct GroupChannel {
  std::size_t instrument = 0;  // index of the member
  unsigned channel = 0;        // its input channel
  // Whether both name the same input.
  bool operator==(const GroupChannel&) const = default;
};

// The reference signal wired to one input of every member.
struct GroupReference {
  double period_ps = 100000.0;   // 10 MHz; a pulse per second is 1e12
  double jitter_ps = 0.0;        // Gaussian jitter of each edge, common to every member
  double high_ps = 20000.0;      // time high of each pulse
  double phase_ps = 0.0;         // true time of the first edge
  double amplitude_v = 0.8;      // pulse height
  std::vector<unsigned> inputs;  // the input it drives, one per member
  std::uint64_t seed = 0;        // seed of its jitter, derived from the group's seed
};

// A photon pair source split across two inputs (see SharedPairEnd): photon A on `a`, photon B
// `delay_ps` later (plus jitter) on `b`.
struct GroupLink {
  GroupChannel a;          // where photon A arrives
  GroupChannel b;          // where photon B arrives
  double rate_hz = 1e5;    // pairs per second
  double delay_ps = 0.0;   // of B after A (a fibre between buildings)
  double jitter_ps = 0.0;  // standard deviation of that delay
  std::uint64_t seed = 0;  // seed of the pairs, derived from the group's seed
};

// A whole group. `instruments` are ready to install: each carries its clock (after
// shared_clock), the reference on its input and its ends of the links in its signals.
struct GroupDescription {
  std::string name;                         // group name
  std::uint64_t seed = 1;                   // seed of the common sources
  bool shared_clock = false;                // one oscillator for all members
  std::optional<GroupReference> reference;  // the reference signal, if any
  std::vector<Description> instruments;     // the members, in order
  std::vector<GroupLink> links;             // pair sources across inputs
};

// Parses and checks a group description. Throws DescriptionError.
GroupDescription parseGroupDescription(std::string_view json);
// Whether JSON text is a group description (an object with "instruments"); false for anything
// else, malformed text included.
bool isGroupText(std::string_view json);

// Names of the built-in groups ("pair2", "quad4").
std::vector<std::string> groupPresetNames();
// A built-in group; DescriptionError (naming the known ones) for an unknown name.
GroupDescription groupPreset(std::string_view name);
// The JSON text of a built-in group; DescriptionError for an unknown name.
std::string groupPresetJson(std::string_view name);
// One line about a built-in group; empty for an unknown name.
std::string groupPresetSummary(std::string_view name);

// A built-in group by name, else a group description file. Throws DescriptionError.
GroupDescription groupPresetOrFile(const std::string& nameOrPath);
// Whether the name is a built-in group or a file holding a group description.
bool isGroup(const std::string& nameOrPath);

// A group member by name: "GROUP" (its first member) or "GROUP/MEMBER" (index or serial
// number), GROUP a built-in group or a group file; none when the name names no group. Throws
// DescriptionError for a bad group or member.
std::optional<Description> groupMemberByName(const std::string& name);

// The member `selector` names: its index ("1") or its serial number. Throws DescriptionError
// naming the members for one that is not there.
std::size_t findMember(const GroupDescription& group, std::string_view selector);

// The member addresses of a "sim:" address: one per instrument ("sim:pair2/0", ...) for a group
// without a member selector, else the address itself. Throws DescriptionError for a group
// address whose member does not exist.
std::vector<std::string> groupMembers(const std::string& address);

// The group a "sim:" address opens a member of.
struct GroupMemberOf {
  std::string name;        // the group's preset name or file
  GroupDescription group;  // its description
  std::size_t member = 0;  // the member the address opens
};
// The group and member of a "sim:GROUP[/MEMBER]" address; none for any other address. Throws
// DescriptionError for a bad group or member.
std::optional<GroupMemberOf> groupMemberOf(const std::string& address);

// The reference of the virtual group that every one of `addresses` is a member of, when it
// drives the same input of each: what a group of them locks to by default. Its members count
// from a common start (each one's opening is its true time 0), so its edges are numbered from
// the raw times. None for anything else (a bad address included: opening it says what is wrong).
struct VirtualGroupReference {
  std::string group;         // the group's preset name or file
  unsigned input = 0;        // the input of each member it drives
  double periodSeconds = 0;  // its period
};
// See VirtualGroupReference.
std::optional<VirtualGroupReference> virtualGroupReference(
    const std::vector<std::string>& addresses);

// Truth of a group.
// The true delay of the events on `to` after their partners on `from`: a link's delay (negative
// from b to a), 0 between two inputs of the reference; none when nothing correlates them.
std::optional<double> trueDelayPs(const GroupDescription& group, GroupChannel from,
                                  GroupChannel to);
// The true time (ps since the members' opening) at which member `instrument` reads local time
// `localPs`. std::out_of_range for a bad index.
long double memberTrueTimePs(const GroupDescription& group, std::size_t instrument,
                             long double localPs);

}  // namespace tdcsim
