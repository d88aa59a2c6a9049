// Built-in instrument descriptions. They are parsed like any file, so they double as examples of
// the format.
#include <string>

#include <nlohmann/json.hpp>

#include "description.h"

namespace tdcsim {
namespace {

// A current-generation instrument with one module of every kind (two counters, two
// histogrammers under one synchronizer). Pulse outputs 0 and 1 drive inputs 5 and 6, which carry
// no other pulses (only their comparator noise), so they count what the generator sends. Every
// channel's comparator threshold comes from an output of dac_thr through a divide-by-4 front end:
// 0 to 0.625 V, 0.3125 V after power-on.
const char* const kCurrent = R"json({
  "name": "current",
  "serial_number": "VTDC-0001",
  "device": {"device_class": "D3XX", "vendor_id": "0x0403", "product_id": "0x601f"},
  "link": "current",
  "time_scale": 1.0,
  "seed": 1,
  "tdc": {"period_ps": 4000, "fine_bits": 10, "channels": 8, "gate_exponent": 0,
          "beltbus_hz": 250000000, "virtual_delay_bits": 10},
  "master": {"address": 0, "version": "3.0.0", "firmware_time": 1717171717,
             "info_word": 0, "info_flag": 0, "tag": "vtdc-fw-4.2.0"},
  "modules": [
    {"name": "tdc", "type": "tdc", "address": "0x10000", "children": [
        {"name": "ch0", "type": "channel", "address": "0x11000", "metadata": [{"handle": "tdc"}, 0, 10], "registers": {"0x408": 1}},
        {"name": "ch1", "type": "channel", "address": "0x12000", "metadata": [{"handle": "tdc"}, 1, 10], "registers": {"0x408": 1}},
        {"name": "ch2", "type": "channel", "address": "0x13000", "metadata": [{"handle": "tdc"}, 2, 10], "registers": {"0x408": 1}},
        {"name": "ch3", "type": "channel", "address": "0x14000", "metadata": [{"handle": "tdc"}, 3, 10], "registers": {"0x408": 1}},
        {"name": "ch4", "type": "channel", "address": "0x15000", "metadata": [{"handle": "tdc"}, 4, 10], "registers": {"0x408": 1}},
        {"name": "ch5", "type": "channel", "address": "0x16000", "metadata": [{"handle": "tdc"}, 5, 10], "registers": {"0x408": 1}},
        {"name": "ch6", "type": "channel", "address": "0x17000", "metadata": [{"handle": "tdc"}, 6, 10], "registers": {"0x408": 1}},
        {"name": "ch7", "type": "channel", "address": "0x18000", "metadata": [{"handle": "tdc"}, 7, 10], "registers": {"0x408": 1}}
    ]},
    {"name": "counter_bb", "type": "counter", "address": "0x20000",
     "metadata": [{"handle": "tdc"}, 0], "registers": {"0x4": 250000000}},
    {"name": "counter_il", "type": "counter", "address": "0x21000",
     "metadata": [{"handle": "tdc"}, 1], "registers": {"0x4": 250000000}},
    {"name": "hist_sync", "type": "hist_synchronizer", "address": "0x22000"},
    {"name": "hist0", "type": "histogrammer", "address": "0x23000",
     "metadata": [{"handle": "tdc"}, {"handle": "hist_sync"}, 0],
     "registers": {"0x100": 2, "0x104": 14, "0x108": 32}},
    {"name": "hist1", "type": "histogrammer", "address": "0x24000",
     "metadata": [{"handle": "tdc"}, {"handle": "hist_sync"}, 1],
     "registers": {"0x100": 3, "0x104": 14, "0x108": 32}},
    {"name": "ttm", "type": "ttm", "address": "0x25000", "metadata": [{"handle": "tdc"}],
     "registers": {"0x4": 0, "0x8": 4, "0xC": 4, "0x10": 1}},
    {"name": "order_checker", "type": "order_checker", "address": "0x26000"},
    {"name": "pwm", "type": "pwm", "address": "0x27000", "metadata": [100000000, 5, 6],
     "registers": {"0x100": 4, "0x104": 32, "0x108": 32}},
    {"name": "xadc", "type": "xadc", "address": "0x28000",
     "registers": {"0x200": "0x9F10", "0x204": "0x5550", "0x208": "0x99A0", "0x210": "0x6AB0",
                   "0x218": "0x5550", "0x280": "0xA190", "0x290": "0x9C80"}},
    {"name": "updater", "type": "bitstream_updater", "version": "4.0.0", "address": "0x2A000",
     "metadata": [8388608, 256, 4096, 65536, 0, 0, {"text": "S25FL064L%%%%%%%", "words": 4}],
     "registers": {"0x40": "0x04"}},
    {"name": "iic", "type": "iic", "address": "0x40000", "children": [
      {"name": "dac_thr", "type": "ad56xx", "address": "0x0C",
       "metadata": ["0x35363735", 2500000, 8]},
      {"name": "osc_ref", "type": "lmk61e2", "address": "0x58"},
      {"name": "clock_gen", "type": "si5338", "address": "0x70"},
      {"name": "eeprom", "type": "iic_memory", "address": "0x50",
       "metadata": ["0x00024C16", 2048, 16, 5]},
      {"name": "pmic", "type": "irps5401", "address": "0x43"}
    ]},
    {"name": "spi", "type": "spi", "address": "0x60000", "registers": {"0x18": 2, "0x1C": 256},
     "children": [
      {"name": "dac_bias", "type": "ltc2688", "address": 0, "metadata": [0, 0, 16]},
      {"name": "dac_aux", "type": "ad5721", "address": 1}
    ]},
    {"name": "threshold", "type": "threshold", "address": "0x2B000", "metadata": [
      {"handle": "tdc"},
      {"handle": "dac_thr"}, 0, 4, 1,
      {"handle": "dac_thr"}, 1, 4, 1,
      {"handle": "dac_thr"}, 2, 4, 1,
      {"handle": "dac_thr"}, 3, 4, 1,
      {"handle": "dac_thr"}, 4, 4, 1,
      {"handle": "dac_thr"}, 5, 4, 1,
      {"handle": "dac_thr"}, 6, 4, 1,
      {"handle": "dac_thr"}, 7, 4, 1
    ]}
  ],
  "signals": {
    "defaults": {"rate_hz": 10000, "amplitude_v": 0.5, "amplitude_spread_v": 0.02,
                 "width_ps": 5000, "noise_v": 0.01, "noise_rate_hz": 50000000,
                 "noise_width_ps": 1000, "threshold_v": 0.1},
    "channels": [
      {"channel": 0, "rate_hz": 0},
      {"channel": 1, "rate_hz": 100000},
      {"channel": 2, "rate_hz": 0},
      {"channel": 3, "rate_hz": 50000},
      {"channel": 4, "rate_hz": 1000},
      {"channel": 5, "rate_hz": 0},
      {"channel": 6, "rate_hz": 0},
      {"channel": 7, "rate_hz": 80000}
    ],
    "sync": {"period_ps": 1000000, "amplitude_v": 0.8, "width_ps": 2000},
    "pairs": [
      {"a": 1, "b": 2, "delay_ps": 5000, "jitter_ps": 50, "probability": 0.3},
      {"a": 0, "b": 4, "delay_ps": 20000, "jitter_ps": 100, "probability": 0.1}
    ]
  }
}
)json";

// An older instrument: legacy link protocol, previous-generation histogrammer, updater v3, and
// fixed comparator thresholds of 0.1 V.
const char* const kLegacy = R"json({
  "name": "legacy",
  "serial_number": "VTDC-L001",
  "device": {"device_class": "LibFTDI", "vendor_id": "0x0403", "product_id": "0x6c68"},
  "link": "legacy",
  "time_scale": 1.0,
  "seed": 2,
  "tdc": {"period_ps": 5000, "fine_bits": 9, "channels": 5, "gate_exponent": 0,
          "beltbus_hz": 200000000},
  "master": {"address": 0, "version": "3.0.0", "firmware_time": 1500000000,
             "info_word": 0, "info_flag": 0, "tag": "vtdc-fw-2.7.1"},
  "modules": [
    {"name": "tdc", "type": "tdc", "address": "0x10000", "children": [
        {"name": "ch0", "type": "channel", "address": "0x11000", "metadata": [{"handle": "tdc"}, 0, 9], "registers": {"0x408": 1}},
        {"name": "ch1", "type": "channel", "address": "0x12000", "metadata": [{"handle": "tdc"}, 1, 9], "registers": {"0x408": 1}},
        {"name": "ch2", "type": "channel", "address": "0x13000", "metadata": [{"handle": "tdc"}, 2, 9], "registers": {"0x408": 1}},
        {"name": "ch3", "type": "channel", "address": "0x14000", "metadata": [{"handle": "tdc"}, 3, 9], "registers": {"0x408": 1}},
        {"name": "ch4", "type": "channel", "address": "0x15000", "metadata": [{"handle": "tdc"}, 4, 9], "registers": {"0x408": 1}}
    ]},
    {"name": "counter", "type": "counter", "address": "0x20000",
     "metadata": [{"handle": "tdc"}, 0], "registers": {"0x4": 200000000}},
    {"name": "old_hist", "type": "old_histogrammer", "address": "0x21000",
     "metadata": [{"handle": "tdc"}], "registers": {"0x100": 12, "0x10C": 3}},
    {"name": "updater", "type": "bitstream_updater", "version": "3.0.0", "address": "0x22000"},
    {"name": "xadc", "type": "xadc", "address": "0x24000",
     "registers": {"0x200": "0x9F10", "0x204": "0x5550", "0x208": "0x99A0",
                   "0x280": "0xA190", "0x290": "0x9C80"}},
    {"name": "iic", "type": "iic", "address": "0x40000", "children": [
      {"name": "dac_thr", "type": "ad56xx", "address": "0x0C",
       "metadata": ["0x35363934", 2500000, 4]}
    ]},
    {"name": "threshold", "type": "threshold", "address": "0x2B000", "metadata": [
      {"handle": "tdc"},
      "0xFFFFFFFF", 100000, 1, 1,
      "0xFFFFFFFF", 100000, 1, 1,
      "0xFFFFFFFF", 100000, 1, 1,
      "0xFFFFFFFF", 100000, 1, 1,
      "0xFFFFFFFF", 100000, 1, 1
    ]}
  ],
  "signals": {
    "defaults": {"rate_hz": 10000, "amplitude_v": 0.4, "amplitude_spread_v": 0.02,
                 "width_ps": 8000, "noise_v": 0.015, "noise_rate_hz": 30000000,
                 "noise_width_ps": 1500, "threshold_v": 0.1},
    "channels": [{"channel": 0, "rate_hz": 0}, {"channel": 1, "rate_hz": 50000}],
    "sync": {"period_ps": 1000000, "amplitude_v": 0.8, "width_ps": 2000},
    "pairs": [{"a": 1, "b": 2, "delay_ps": 10000, "jitter_ps": 80, "probability": 0.5}]
  }
}
)json";

// The instruments with the physics of an experiment: the current instrument's modules with other
// signals. Channels 5 and 6 stay wired to the pulse generator and carry nothing else.
const char* const kLifetimeSignals = R"json({
    "defaults": {"rate_hz": 0, "amplitude_v": 0.5, "amplitude_spread_v": 0.02, "width_ps": 5000,
                 "noise_v": 0.01, "noise_rate_hz": 50000000, "noise_width_ps": 1000,
                 "threshold_v": 0.1},
    "channels": [
      {"channel": 1, "dark_rate_hz": 200, "dead_time_ps": 10000, "afterpulse_probability": 0.005,
       "afterpulse_delay_ps": 200000, "response_sigma_ps": 25, "response_tail_ps": 60,
       "response_tail_fraction": 0.1}
    ],
    "sync": {"period_ps": 25000, "amplitude_v": 0.8, "width_ps": 2000, "jitter_ps": 3,
             "drift_ppm": 1.5},
    "decays": [
      {"channel": 1, "probability": 0.02, "delay_ps": 2000,
       "components": [{"tau_ps": 800, "amplitude": 0.6}, {"tau_ps": 3200, "amplitude": 0.4}]}
    ]
  })json";

// A signals object that replaces the current instrument's whole signals section, so its defaults
// apply to every channel: rate_hz 0 leaves channels other than 1 and 2 with comparator noise only.
// The light's time_ps of 10000 is the 10 ns scale of the dip, and rate_hz 1000000 matches the
// summary's 1 Mcounts/s per channel. Channels 5 and 6 keep their wiring to the pulse generator
// because the modules come unchanged from kCurrent.
const char* const kAntibunchingSignals = R"json({
    "defaults": {"rate_hz": 0, "amplitude_v": 0.5, "amplitude_spread_v": 0.02, "width_ps": 5000,
                 "noise_v": 0.01, "noise_rate_hz": 50000000, "noise_width_ps": 1000,
                 "threshold_v": 0.1},
    "channels": [
      {"channel": 1, "dark_rate_hz": 100, "response_sigma_ps": 40},
      {"channel": 2, "dark_rate_hz": 100, "response_sigma_ps": 40}
    ],
    "lights": [
      {"type": "single_photon", "a": 1, "b": 2, "rate_hz": 1000000, "g2_zero": 0.1,
       "time_ps": 10000}
    ]
  })json";

// Built the same way as kAntibunchingSignals but with thermal light: g2_zero 2 gives bunching
// instead of a dip, and time_ps 20000 is the 20 ns coherence time the summary names. Because the
// whole signals object is replaced, kCurrent's pairs and 10 kHz default rate do not carry over.
const char* const kThermalSignals = R"json({
    "defaults": {"rate_hz": 0, "amplitude_v": 0.5, "amplitude_spread_v": 0.02, "width_ps": 5000,
                 "noise_v": 0.01, "noise_rate_hz": 50000000, "noise_width_ps": 1000,
                 "threshold_v": 0.1},
    "channels": [
      {"channel": 1, "dark_rate_hz": 100, "response_sigma_ps": 40},
      {"channel": 2, "dark_rate_hz": 100, "response_sigma_ps": 40}
    ],
    "lights": [
      {"type": "thermal", "a": 1, "b": 2, "rate_hz": 1000000, "g2_zero": 2, "time_ps": 20000}
    ]
  })json";

// A sync period of 25000 ps is a 40 MHz SYNC. dwell_ps 20000000 is 20 us, and the scanner's pixel,
// line and frame markers go to channels 3, 4 and 7, with the emitter on channel 1 as the summary
// says. tau_min_ps and tau_max_ps bound the emitter's lifetime between 1 ns and 3 ns, and
// brightness_min 0.25 is the lowest brightness the scanner uses.
const char* const kFlimSignals = R"json({
    "defaults": {"rate_hz": 0, "amplitude_v": 0.5, "amplitude_spread_v": 0.02, "width_ps": 5000,
                 "noise_v": 0.01, "noise_rate_hz": 50000000, "noise_width_ps": 1000,
                 "threshold_v": 0.1},
    "channels": [{"channel": 1, "response_sigma_ps": 30}],
    "sync": {"period_ps": 25000, "amplitude_v": 0.8, "width_ps": 2000},
    "scanner": {"pixel_channel": 3, "line_channel": 4, "frame_channel": 7, "dwell_ps": 20000000,
                "pixels": 16, "lines": 16, "marker_width_ps": 10000, "emitter_channel": 1,
                "probability": 0.05, "delay_ps": 1000, "tau_min_ps": 1000, "tau_max_ps": 3000,
                "brightness_min": 0.25}
  })json";

// One row per built-in instrument. A null serial together with null signals marks a preset whose
// text is a complete description, so presetJson returns it directly. Any other row is built by
// derived from kCurrent and needs both fields set, because derived assigns the serial and parses
// the signals text without checking either.
struct Preset {
  const char* name;
  const char* summary;
  const char* serial;
  const char* signals;  // null: the text is the whole description
};

// Table order is the order presetNames reports and the order listed in the unknown-preset error.
// Only the first two rows have null serial and signals, and presetJson handles them by name before
// it reaches derived.
const Preset kPresets[] = {
    {"current", "current instrument, one module of every kind; Poisson pulses and pairs", nullptr,
     nullptr},
    {"legacy", "previous-generation instrument: legacy link, old histogrammer", nullptr, nullptr},
    {"lifetime", "fluorescence decay (0.8 ns and 3.2 ns) on ch 1 after a 40 MHz SYNC on ch 0",
     "VTDC-0002", kLifetimeSignals},
    {"antibunching", "single-photon source on ch 1 and 2, g2(0) = 0.1, 1 Mcounts/s each",
     "VTDC-0003", kAntibunchingSignals},
    {"thermal", "thermal light on ch 1 and 2, g2(0) = 2, coherence time 20 ns", "VTDC-0004",
     kThermalSignals},
    {"flim", "laser scanner: markers on ch 3, 4, 7, emitter with varying lifetime on ch 1",
     "VTDC-0005", kFlimSignals},
};

// Linear scan with exact, case-sensitive comparison; an unknown name gives nullptr, which
// presetSummary turns into an empty string and presetJson into an error.
const Preset* findPreset(std::string_view name) {
  for (const auto& p : kPresets) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// The current instrument's description with the preset's name, serial number and signals.
std::string derived(const Preset& p) {
  // ordered_json keeps the keys in their text order, so the derived description lists its fields
  // in the same order as kCurrent. Parsing happens on every call, so each call produces a fresh
  // copy.
  auto j = nlohmann::ordered_json::parse(kCurrent);
  j["name"] = p.name;
  j["serial_number"] = p.serial;
  // Replaces the signals object whole rather than merging, so kCurrent's defaults, channels, sync
  // and pairs are all dropped; keys the preset's text leaves out are simply absent.
  j["signals"] = nlohmann::ordered_json::parse(p.signals);
  // Indents with two spaces and ends with a newline, so a derived preset reads like a description
  // file. kCurrent and kLegacy come back exactly as written, without this reformatting.
  return j.dump(2) + "\n";
}

}  // namespace

// One entry per kPresets row, in table order, so derived presets appear after current and legacy.
std::vector<std::string> presetNames() {
  std::vector<std::string> names;
  for (const auto& p : kPresets) names.emplace_back(p.name);
  return names;
}

// Returns the summary for a known preset name and an empty string for any other name.
std::string presetSummary(std::string_view name) {
  const Preset* p = findPreset(name);
  return p ? p->summary : std::string();
}

// current and legacy must be tested before findPreset because their rows have null serial and
// signals, and derived would dereference them.
std::string presetJson(std::string_view name) {
  if (name == "current") return kCurrent;
  if (name == "legacy") return kLegacy;
  if (const Preset* p = findPreset(name)) return derived(*p);
  std::string known;
  // Joins the names with ", ", so an unknown name such as "foo" raises "unknown instrument preset
  // 'foo' (known: current, legacy, lifetime, antibunching, thermal, flim)".
  for (const auto& n : presetNames()) known += (known.empty() ? "" : ", ") + n;
  throw DescriptionError("unknown instrument preset '" + std::string(name) + "' (known: " + known +
                         ")");
}

}  // namespace tdcsim
