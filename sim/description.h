// Description of a virtual instrument: its firmware modules, TDC timing, input signals, clock
// and the faults to inject. Descriptions are written in JSON; two are built in ("current" and
// "legacy"). The JSON form:
//
//   {
//     "name": "current",                      instrument name (optional)
//     "serial_number": "VTDC-0001",           optional, default "VTDC-" + name
//     "device": {"device_class": "D3XX", "vendor_id": "0x0403", "product_id": "0x601f"},
//     "link": "current" | "legacy",           legacy firmware refuses the current link protocol
//     "time_scale": 1.0,                      simulated seconds per real second; 0: manual clock
//     "real_time": false,                     true: keeps the time scale when the host falls
//                                             behind and overflows as the hardware does
//     "seed": 1,
//     "tdc": {"period_ps": 4000, "fine_bits": 10, "channels": 8,
//             "gate_exponent": 0, "beltbus_hz": 250000000, "virtual_delay_bits": 10},
//     "master": {"address": 0, "version": "3.0.0", "firmware_time": 1700000000,
//                "info_word": 0, "info_flag": 0, "tag": "v1.0.0"},
//     "modules": [ module, ... ],
//     "signals": { ... },
//     "faults": { ... },
//     "clock": {"offset_ps": 0, "rate_ppm": 0, "drift_ppm_per_s": 0, "phase_noise_ps": 0}
//   }
//
// "clock" is the instrument's own oscillator against true time (InstrumentClock); several
// instruments with their own clocks and common sources make a group (group.h).
//
// A module: {"name": "ttm0", "type": "ttm" (or its type ID, "0x54544D20"), "version": "2.0.0",
// "address": "0x25000", "size": "0x400", "metadata": [...], "registers": {"0x0C": 4},
// "children": [...]}. Only "type" and "address" are required. Metadata items are numbers
// (JSON integers or "0x..." strings), {"handle": "name"} (the named module's position in the
// host's module list: 0 is the master, then depth-first pre-order; {"handle": null} is
// 0xFFFFFFFF) or {"text": "S25FL064L%%%%%%%", "words": 4} (packed 4 bytes per word, most
// significant first, zero-padded). "registers" gives power-on values of registers (byte offset
// from the base). Children of an I2C or SPI bridge are chips: their address is the bus address
// and they occupy no register space. A TDC module without metadata gets it from "tdc".
// {"type": "generic", "type_id": "0xCAFE0001", "address": ...} is a module of a kind this
// library does not drive yet: plain registers with that type ID in the first word.
//
// Chips behind the bridges ("iic": I2C, 7-bit addresses; "spi": slave-select numbers):
//   {"name": "dac_thr", "type": "ad56xx", "address": "0x0C", "metadata": ["0x35363735", 2500000,
//   8]}
//     metadata: model number in ASCII digits ("5675" = 0x35363735; AD5675R, AD5671R, AD5696R,
//     AD5695R, AD5694R), reference in microvolts (0: 2.5 V), channel count
//   {"name": "dac_bias", "type": "ltc2688", "address": 0, "metadata": [0, 0, 16]}
//     metadata word 2: channel count (at most 16)
//   {"name": "dac_aux", "type": "ad5721", "address": 1}
// The SPI bridge's "registers" may set its slave-select count (0x18, default 8) and its buffer
// size in bytes (0x1C, default 256). Only chips with a model answer on the bus; the others are
// in the module tree but silent (an I2C scan does not find them).
//
// Clock, power and memory chips on the I2C bridge:
//   {"name": "osc_ref", "type": "lmk61e2", "address": "0x58"}
//   {"name": "clock_gen", "type": "si5338", "address": "0x70"}
//   {"name": "eeprom", "type": "iic_memory", "address": "0x50", "metadata": ["0x00024C16", 2048,
//   16, 5]}
//     metadata: memory ID, size in bytes, page size (a power of two), write cycle time in ms; the
//     memory also answers at the following addresses, one per 256 bytes
//   {"name": "pmic", "type": "irps5401", "address": "0x43", "metadata": [2, "0x7A", "0x80"]}
//     optional metadata: faults present from power-on, as triples of page (rail 0-4), PMBus
//     status command and bits
//
// "signals" (channels not listed take "defaults"; fields and their defaults: ChannelSignal):
//   {"defaults": {"rate_hz": 1e4, "amplitude_v": 0.5, "noise_v": 0.01, "threshold_v": 0.1, ...},
//    "channels": [{"channel": 1, "rate_hz": 1e5}, ...],
//    "sync": {"period_ps": 1e6, "phase_ps": 0, "amplitude_v": 0.8, "width_ps": 2000},
//    "pairs": [{"a": 1, "b": 2, "delay_ps": 5000, "jitter_ps": 50, "probability": 0.3}],
//    "decays": [{"channel": 1, "probability": 0.02, "delay_ps": 2000,
//                "components": [{"tau_ps": 800, "amplitude": 0.6}, ...]}],
//    "lights": [{"type": "single_photon" | "thermal", "a": 1, "b": 2, "rate_hz": 1e6,
//                "g2_zero": 0.1, "time_ps": 10000}],
//    "scanner": {"pixel_channel": 3, "line_channel": 4, "frame_channel": 7, "dwell_ps": 2e7, ...}}
// Every field, its unit and default: docs/virtual-instrument.md.
//
// "faults":
//   {"disconnect_at_s": 2.5,
//    "bus_errors": [{"first": "0x25100", "last": "0x2510F" (or "address": ...),
//                    "error": "slverr" | "decerr" | "timeout" | "disconnect",
//                    "access": "read" | "write" | "any",
//                    "count": 3 (optional: that many times, then never again),
//                    "skip": 2 (optional: matching transfers that pass first)}],
//    ("disconnect": the instrument goes away at the transfer, which never arrives)
//    "dropped_pushes": {"probability": 0.01, "count": 2, "first": ..., "last": ...,
//                       "silently": false},
//    "corrupt_stream": {"probability": 1e-6, "count": 1, "stream": 4}}
//
// Numbers that are addresses, sizes or words may be JSON integers or strings ("0x1F", "31").
// Unknown fields are refused, so a misspelt one does not pass unnoticed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hwlink.h"
#include "signalmodel.h"

namespace tdcsim {

// A description that cannot be used. The message names the problem and where it is.
class DescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits that keep a hostile description from exhausting memory or time.
struct Limits {
  static constexpr std::size_t kMaxTextBytes = 1u << 20;      // bytes of a description's JSON text
  static constexpr std::size_t kMaxModules = 1024;            // modules, chips included
  static constexpr std::size_t kMaxDepth = 8;                 // levels of nested "children"
  static constexpr std::size_t kMaxJsonNesting = 32;          // nesting of JSON arrays and objects
  static constexpr std::size_t kMaxMetadataWords = 4096;      // metadata words of one module
  static constexpr std::size_t kMaxRegisterValues = 4096;     // "registers" entries of one module
  static constexpr std::size_t kMaxImageWords = 1u << 18;     // words of the module tree image
  static constexpr std::uint32_t kMaxModuleSize = 16u << 20;  // bytes of one register space
  static constexpr std::uint32_t kMaxChannels = 64;           // TDC channels
  static constexpr std::uint32_t kMaxGateExponent = 20;       // gate exponent the model supports
  static constexpr std::size_t kMaxPairs = 1024;      // entries of "pairs", "decays" and "lights"
  static constexpr std::size_t kMaxBusFaults = 1024;  // entries of "bus_errors"
};

// Simulated time: picoseconds since the link was opened.
using SimTime = std::int64_t;
// Simulated picoseconds per second.
constexpr SimTime kPsPerSecond = 1'000'000'000'000;

// One firmware module of the instrument (or a chip behind a bridge), as in the JSON form above.
struct ModuleDesc {
  std::string name;           // unique within the description; defaults to the type
  std::string type;           // key of the model table ("ttm", "channel", ...)
  std::uint32_t typeID = 0;   // the type ID the module tree carries (the model's unless given)
  std::uint32_t version = 0;  // major << 24 | minor << 12 | patch
  std::uint32_t address = 0;  // byte address, or bus address for a chip on a bridge
  std::uint32_t size = 0;     // bytes of register space; 0: no registers
  std::vector<std::uint32_t> metadata;               // metadata words, handles resolved
  std::map<std::uint32_t, std::uint32_t> registers;  // power-on values by byte offset
  std::vector<ModuleDesc> children;  // sub-modules: channels of a TDC, chips of a bridge
};

// Timing of the TDC: the metadata of a TDC module that has none of its own.
struct TdcDesc {
  std::uint32_t period_ps = 4000;          // TDC clock period, 1..1000000 ps
  std::uint32_t fine_bits = 10;            // one LSB is period_ps / 2^fine_bits; 0..24
  std::uint32_t channels = 8;              // input channels, SYNC (0) included; 1..kMaxChannels
  std::uint32_t gate_exponent = 0;         // gate unit is period * 2^gate_exponent; 0..20
  std::uint32_t beltbus_hz = 250'000'000;  // internal bus clock, Hz
  std::uint32_t virtual_delay_bits = 0;    // width of the virtual delay registers; 0: none
};

// The master module: where the module tree image lies and what it says about the firmware.
struct MasterDesc {
  std::uint32_t address = 0;         // byte address of the tree image, word-aligned
  std::uint32_t version = 3u << 24;  // firmware version word (3.0.0)
  std::uint32_t firmware_time = 0;   // seconds since 1970
  std::uint32_t info_word = 0;       // information word of the master module's metadata
  std::uint32_t info_flag = 0;       // information flag of the master module's metadata
  std::string tag;                   // firmware tag text, at most 1020 characters; empty: none
};

// The transfers a bus fault applies to.
enum class Access : std::uint8_t {
  read = 1,   // reads only
  write = 2,  // writes only
  any = 3     // reads and writes
};

// Transfers touching [first, last] fail with `error` (`remaining` times, or always).
struct BusFault {
  std::uint32_t first = 0;                 // first byte address of the range
  std::uint32_t last = 0;                  // last byte address, inclusive
  xfer_error error = xfer_error::slverr;   // slverr, decerr or timeout
  Access access = Access::any;             // which transfers fail
  std::optional<std::uint64_t> remaining;  // failures left; none: every time
  // Matching transfers that pass before the fault starts (e.g. fail only the second write).
  std::uint64_t skip = 0;
  // Instead of answering `error`, the instrument disconnects at the transfer.
  bool disconnect = false;
};

// The faults the instrument injects (the "faults" section).
struct FaultDesc {
  std::optional<SimTime> disconnect_at;  // simulated time after open
  std::vector<BusFault> bus;             // register ranges whose transfers fail
  // Pushes into [drop_first, drop_last] are lost: each with drop_probability, and the next
  // drop_count for certain. The link is told of a lost push unless drop_silently.
  double drop_probability = 0.0;         // 0..1, per push
  std::uint64_t drop_count = 0;          // pushes lost for certain before the random ones
  std::uint32_t drop_first = 0;          // first byte address of the pushes concerned
  std::uint32_t drop_last = 0xFFFFFFFF;  // last byte address, inclusive
  bool drop_silently = false;            // lose pushes without telling the link
  // Stream words get one bit flipped: each with corrupt_probability, the next corrupt_count for
  // certain; only on corrupt_stream when set.
  double corrupt_probability = 0.0;            // 0..1, per stream word
  std::uint64_t corrupt_count = 0;             // words corrupted for certain first
  std::optional<std::uint8_t> corrupt_stream;  // the stream ID concerned; none: every stream
};

// A whole virtual instrument (see the JSON form above). Build it with parseDescription() or
// preset(), or in code followed by validate().
struct Description {
  std::string name;                           // instrument name
  std::string serial_number;                  // what the device list shows; default "VTDC-" + name
  std::map<std::string, std::string> device;  // device description keys, serial_number added
  bool legacy_link = false;                   // the firmware speaks only the legacy link protocol
  double time_scale =
      1.0;  // simulated seconds per real second; 0: manual clock (Instrument::advance)
  // False (the default): when the host cannot keep up, the instrument slows its clock and loses
  // nothing on the host's account. True: it keeps to its time scale and its FIFOs overflow
  // as the hardware's would, for testing how losses are handled.
  bool real_time = false;
  std::uint64_t seed = 1;           // seed of every random process of the instrument
  TdcDesc tdc;                      // TDC timing
  MasterDesc master;                // the master module
  std::vector<ModuleDesc> modules;  // the top-level modules, in tree order
  SignalConfig signals;             // timing, channel count and seed follow `tdc` and `seed`
  FaultDesc faults;                 // faults to inject
};

// Parses and checks a description. Throws DescriptionError.
Description parseDescription(std::string_view json);
// Reads and parses a description file (at most Limits::kMaxTextBytes). Throws DescriptionError,
// also when the file can't be read.
Description loadDescriptionFile(const std::string& path);

// Names of the built-in descriptions ("current", "legacy", ...).
std::vector<std::string> presetNames();
Description preset(std::string_view name);  // throws DescriptionError for an unknown name
// The JSON text of a preset; DescriptionError (naming the known ones) for an unknown name.
std::string presetJson(std::string_view name);
std::string presetSummary(std::string_view name);  // one line; empty for an unknown name

// A preset name, else a file path (checked by checkPresetOrFile first). A group's name or file
// gives its first instrument, "GROUP/MEMBER" the member of that index or serial number.
Description presetOrFile(const std::string& nameOrPath);
// Refuses a name that is neither a preset nor looks like a description file (no '/', no
// ".json", no such file), e.g. a misspelt preset: DescriptionError "unknown preset 'NAME';
// presets: current, legacy, ...".
void checkPresetOrFile(const std::string& nameOrPath);

// Checks a description built or changed in code (parseDescription already did): module types,
// versions, limits, address overlaps, names. Throws DescriptionError.
void validate(const Description& description);

// Every module with its handle (position in the host's module list: 1 for the first, since 0
// is the master) in depth-first pre-order.
struct ModuleRef {
  const ModuleDesc* module;  // into the description passed to flatten()
  const ModuleDesc* parent;  // null at top level
  std::uint32_t handle;      // position in the host's module list (1 for the first)
};
// The modules of a description in host order (see ModuleRef); valid while it lives.
std::vector<ModuleRef> flatten(const Description& description);

// The tree image the master module publishes at its address.
std::vector<std::uint32_t> treeImage(const Description& description);

// The device description the provider lists for the instrument.
std::map<std::string, std::string> deviceDescription(const Description& description);

// "major.minor.patch" of a version word (major << 24 | minor << 12 | patch).
std::string versionText(std::uint32_t versionWord);

}  // namespace tdcsim
