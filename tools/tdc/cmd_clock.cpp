// tdc clock: the programmable oscillators. Lists each with its frequency; sets one
// (`tdc clock N 125MHz`), loads a register file into an SI5338 (`--load FILE.csv`) or stores an
// LMK61E2's settings in its EEPROM (`--store`).
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>

#include "commands.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/oscillatormodule.h"

namespace tdctool {
namespace {

struct ClockArgs {
  std::optional<unsigned int> oscillator;
  std::string frequency;
  std::string load;
  bool hexadecimal = false;
  bool store = false;
};

// Hertz from "125MHz", "100 MHz", "1.5e8", "10kHz". Bare numbers are hertz.
double parseFrequency(const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  std::string unit = text.substr(used);
  while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.front()))) unit.erase(0, 1);
  const std::pair<const char*, double> units[] = {
      {"", 1.0}, {"Hz", 1.0}, {"kHz", 1e3}, {"MHz", 1e6}, {"GHz", 1e9}};
  if (used > 0 && std::isfinite(value)) {
    for (const auto& [name, factor] : units) {
      if (unit == name) return value * factor;
    }
  }
  throw ToolError(kUsage,
                  fmt::format("'{}' is not a frequency (e.g. 125MHz, 10kHz, 1.5GHz)", text));
}

std::string formatFrequency(double hertz) {
  const double a = std::fabs(hertz);
  if (a >= 1e9) return fmt::format("{:.10g} GHz", hertz / 1e9);
  if (a >= 1e6) return fmt::format("{:.10g} MHz", hertz / 1e6);
  if (a >= 1e3) return fmt::format("{:.10g} kHz", hertz / 1e3);
  return fmt::format("{:.10g} Hz", hertz);
}

const char* chipName(OscillatorModule& osc) {
  if (dynamic_cast<IIC_LMK61E2*>(&osc)) return "LMK61E2";
  if (dynamic_cast<IIC_SI5338*>(&osc)) return "SI5338";
  return osc.name();
}

std::string busAddress(OscillatorModule& osc) {
  if (auto* dev = dynamic_cast<IIC2AXI::IICDevice*>(&osc))
    return fmt::format("0x{:02x}", dev->busAddress());
  return hex32(osc.address);
}

void list(const GlobalOptions& options, const std::vector<OscillatorModule*>& oscillators) {
  nlohmann::json out = nlohmann::json::array();
  if (!options.json) {
    std::cout << fmt::format("{:>3}  {:<8} {:<8} {:>18}  {}\n", "#", "CHIP", "ADDRESS", "FREQUENCY",
                             "RANGE");
  }
  for (std::size_t i = 0; i < oscillators.size(); ++i) {
    OscillatorModule& osc = *oscillators[i];
    std::optional<double> frequency;
    if (!dynamic_cast<IIC_SI5338*>(&osc)) frequency = osc.getFrequency();
    const auto [low, high] = osc.range();
    if (options.json) {
      out.push_back({{"oscillator", i},
                     {"chip", chipName(osc)},
                     {"address", busAddress(osc)},
                     {"frequency_hz", frequency ? nlohmann::json(*frequency) : nullptr},
                     {"min_hz", low},
                     {"max_hz", high}});
      continue;
    }
    std::cout << fmt::format("{:>3}  {:<8} {:<8} {:>18}  {} - {}\n", i, chipName(osc),
                             busAddress(osc),
                             frequency ? formatFrequency(*frequency) : "register file",
                             formatFrequency(low), formatFrequency(high));
  }
  if (options.json) printJson(out);
}

void run(const GlobalOptions& options, const ClockArgs& args) {
  const bool change = !args.frequency.empty() || !args.load.empty() || args.store;
  if (change && !args.oscillator) {
    throw ToolError(kUsage,
                    "name the oscillator to change (tdc clock N ...; tdc clock lists them)");
  }
  if (!args.frequency.empty() && !args.load.empty())
    throw ToolError(kUsage, "give a frequency or --load, not both");
  std::optional<double> hertz;
  if (!args.frequency.empty()) hertz = parseFrequency(args.frequency);

  Session session(options);
  const auto oscillators = session.modules<OscillatorModule>();
  if (!args.oscillator) {
    list(options, oscillators);
    return;
  }
  if (*args.oscillator >= oscillators.size()) {
    throw ToolError(kUsage, fmt::format("oscillator {} does not exist (the instrument has {})",
                                        *args.oscillator, oscillators.size()));
  }
  OscillatorModule& osc = *oscillators[*args.oscillator];
  auto* lmk = dynamic_cast<IIC_LMK61E2*>(&osc);
  auto* si = dynamic_cast<IIC_SI5338*>(&osc);
  const std::string what =
      fmt::format("Oscillator {} ({} at {})", *args.oscillator, chipName(osc), busAddress(osc));
  nlohmann::json out{
      {"oscillator", *args.oscillator}, {"chip", chipName(osc)}, {"address", busAddress(osc)}};
  std::string text;

  if (hertz) {
    if (si) {
      throw ToolError(kUsage, "the SI5338 is configured from a register file: use --load FILE.csv");
    }
    if (!osc.inRange(*hertz)) {
      const auto [low, high] = osc.range();
      throw ToolError(kUsage,
                      fmt::format("{} is outside the range of the {} ({} - {})", args.frequency,
                                  chipName(osc), formatFrequency(low), formatFrequency(high)));
    }
    const double reached = osc.setFrequency(*hertz);
    const double readBack = osc.getFrequency();
    out["requested_hz"] = *hertz;
    out["set_hz"] = reached;
    out["frequency_hz"] = readBack;
    text +=
        fmt::format("{}: requested {}, set to {}, reads back {}\n", what, formatFrequency(*hertz),
                    formatFrequency(reached), formatFrequency(readBack));
    if (lmk) {
      out["multiplier"] = lmk->readRegister(IIC_LMK61E2::PLL_NDIV);
      out["output_divider"] = lmk->readRegister(IIC_LMK61E2::OUTDIV);
    }
  }
  if (!args.load.empty()) {
    if (!si) throw ToolError(kUsage, "--load: only an SI5338 takes a register file");
    std::ifstream file(args.load);
    if (!file) throw ToolError(kUsage, fmt::format("--load: can't open {}", args.load));
    try {
      si->loadFromCSV(file, args.hexadecimal);
    } catch (const si5338::RegisterFileError& e) {
      throw ToolError(kUsage, fmt::format("{}: {}", args.load, e.what()));
    }
    out["loaded"] = args.load;
    text += fmt::format("{}: loaded {}; the PLL is locked and the outputs are enabled\n", what,
                        args.load);
  }
  if (args.store) {
    if (!lmk) throw ToolError(kUsage, "--store: only an LMK61E2 has an EEPROM to store to");
    const std::uint32_t count = lmk->write2EEPROM();
    out["eeprom_program_count"] = count;
    text += fmt::format("{}: settings stored in the EEPROM (program count {})\n", what, count);
  }
  if (!change) {
    if (si) throw ToolError(kUsage, "the SI5338's frequency is set by its register file");
    const double f = osc.getFrequency();
    out["frequency_hz"] = f;
    text += fmt::format("{}: {}\n", what, formatFrequency(f));
  }
  if (options.json) {
    printJson(out);
  } else {
    std::cout << text;
  }
}

}  // namespace

void addClockCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<ClockArgs>();
  auto* cmd = app.add_subcommand("clock", "List the oscillators, or set, load or store one");
  cmd->add_option("oscillator", args->oscillator, "Oscillator number (as listed)");
  cmd->add_option("frequency", args->frequency, "New frequency (e.g. 125MHz)");
  cmd->add_option("--load", args->load, "Register file (CSV: address,value,mask) for an SI5338");
  cmd->add_flag("--hex", args->hexadecimal,
                "Register file numbers without 0x are hexadecimal (default: decimal)");
  cmd->add_flag("--store", args->store, "Store the LMK61E2's settings in its EEPROM");
  cmd->callback([&options, args] { run(options, *args); });
}

}  // namespace tdctool
