// tdc dac: the DAC chips behind the bus bridges: every output with its voltage and power state;
// sets one output's voltage or powers it down or up.
#include <fmt/format.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "modules/dacmodule.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iicmodule.h"
#include "modules/spi/dacmodule_AD5721.h"
#include "modules/spi/dacmodule_LTC2688.h"
#include "modules/spimodule.h"

namespace tdctool {
namespace {

// dac and output are optional so that "not given" can be told apart from 0. An empty volts means
// no voltage change.
struct DacArgs {
  std::optional<unsigned int> dac;
  std::optional<unsigned int> output;
  std::string volts;
  bool powerDown = false;
  bool powerUp = false;
};

// "1.25", "1.25V", "250mV", "-1.1V", "500uV".
double parseVoltage(const std::string& text) {
  // stod reads the number and pos marks where the unit starts. For "250mV", value = 250 and pos =
  // 3, so the unit is "mV" and the result is 0.25.
  std::size_t pos = 0;
  double value = 0;
  try {
    value = std::stod(text, &pos);
  } catch (const std::exception&) {
    // A failed parse leaves pos at 0, which the check below turns into a usage error.
    pos = 0;
  }
  // The unit is everything after the number. For "1.25 V" that is " V", which matches no unit and
  // is rejected.
  const std::string unit = pos == 0 ? std::string() : text.substr(pos);
  double factor = 0;
  if (unit.empty() || unit == "V" || unit == "v") factor = 1;
  if (unit == "mV" || unit == "mv") factor = 1e-3;
  if (unit == "uV" || unit == "µV" || unit == "uv") factor = 1e-6;
  // isfinite rejects inputs such as "inf" or "nan" that stod accepts.
  if (pos == 0 || factor == 0 || !std::isfinite(value)) {
    throw ToolError(kUsage, fmt::format("'{}' is not a voltage (e.g. 1.25V, 250mV, -1.1V)", text));
  }
  return value * factor;
}

// Any status other than NORMAL is shown as powered down.
const char* stateName(DACModule::Status s) {
  return s == DACModule::NORMAL ? "normal" : "powered down";
}

// Where a DAC sits: "I2C 0x0c" or "SPI slave 1".
std::pair<std::string, std::string> busOf(DACModule& dac) {
  // For I2C, only the low seven bits of the address are shown, in hex. For SPI, the address is
  // shown in decimal. Any other device gets two empty strings.
  if (dynamic_cast<IIC2AXI::IICDevice*>(&dac))
    return {"i2c", fmt::format("0x{:02x}", dac.address & 0x7F)};
  if (dynamic_cast<SPIModule::SPIDevice*>(&dac)) return {"spi", std::to_string(dac.address)};
  return {"", ""};
}

std::string modelOf(DACModule& dac) {
  // Parts of the AD56xx family report their model. Otherwise the first word of name() is used, so
  // a name "X Y" gives "X".
  if (auto* ad = dynamic_cast<IIC_AD56xx*>(&dac)) return ad->model().name;
  std::string name = dac.name();
  const auto space = name.find(' ');
  return space == std::string::npos ? name : name.substr(0, space);
}

std::string volts(double v) {
  // Millivolt resolution is what the chips give; keep six digits for the 16-bit parts.
  return fmt::format("{:.6f} V", v);
}

// A row whose module failed to load may have no name, in which case its node's type ID is shown in
// hex.
std::string rowName(const ModuleRow& row) {
  return row.name ? *row.name : fmt::format("type {}", hex32(row.node->typeID));
}

void list(const std::vector<ModuleRow>& dacs, bool json) {
  nlohmann::json all = nlohmann::json::array();
  for (std::size_t i = 0; i < dacs.size(); ++i) {
    // The cast gives null for a row whose module failed to load, and such a row still takes its
    // place in the numbering.
    auto* loaded = dynamic_cast<DACModule*>(dacs[i].module);
    if (loaded == nullptr) {
      // Listed with its number, so that the numbers of the others stay what they are.
      const std::string why = Session::loadError(dacs[i]);
      if (json) {
        all.push_back({{"dac", i},
                       {"module", rowName(dacs[i])},
                       {"address", dacs[i].node->address},
                       {"error", why}});
      } else {
        std::cout << fmt::format("DAC {}  {} at 0x{:02x}: failed to load: {}\n", i,
                                 rowName(dacs[i]), dacs[i].node->address, why);
      }
      continue;
    }
    DACModule& dac = *loaded;
    const auto range = dac.getRange();
    const auto [bus, where] = busOf(dac);
    // full is 2^bits. For example, 16 bits gives 65536.
    const double full = std::ldexp(1.0, static_cast<int>(range.bits));
    if (!json) {
      const std::uint32_t n = dac.getNumberOfChannels();
      std::cout << fmt::format("DAC {}  {} on {} {}: {} output{}, {} bits, {} V .. {} V\n", i,
                               modelOf(dac), bus == "i2c" ? "I2C" : "SPI slave", where, n,
                               n == 1 ? "" : "s", range.bits, range.min, range.max);
      std::cout << fmt::format("  {:>3}  {:>12}  {:>6}  {}\n", "OUT", "VOLTS", "CODE", "STATE");
    }
    nlohmann::json outputs = nlohmann::json::array();
    // The c < 256 cap matches the uint8_t that out is cast to.
    for (std::uint32_t c = 0; c < dac.getNumberOfChannels() && c < 256; ++c) {
      const auto out = static_cast<std::uint8_t>(c);
      // Only the value part of the result is used here.
      const double v = dac.getVoltage(out).second;
      const auto state = dac.getChannelStatus(out).second;
      // The code is the voltage's position in the range, scaled to full. For example, 1.25 V in
      // 0..2.5 V at 16 bits gives llround(0.5 × 65536) = 32768.
      const auto code = std::llround((v - range.min) / (range.max - range.min) * full);
      if (json) {
        outputs.push_back(
            {{"output", c}, {"volts", v}, {"code", code}, {"state", stateName(state)}});
      } else {
        std::cout << fmt::format("  {:>3}  {:>12}  {:>6}  {}\n", c, volts(v), code,
                                 stateName(state));
      }
    }
    // Each loaded DAC's object is built in both modes, but it is printed only in JSON mode.
    all.push_back({{"dac", i},
                   {"module", dac.name()},
                   {"model", modelOf(dac)},
                   {"bus", bus},
                   {"address", dac.address},
                   {"bits", range.bits},
                   {"min_v", range.min},
                   {"max_v", range.max},
                   {"outputs", outputs}});
  }
  if (json) {
    printJson({{"dacs", all}});
  } else if (dacs.empty()) {
    std::cout << "The instrument has no DAC.\n";
  }
}

// Argument checks and voltage parsing run before the Session is opened, so malformed input fails
// without touching the instrument.
void run(const GlobalOptions& options, const DacArgs& args) {
  if (args.powerDown && args.powerUp)
    throw ToolError(kUsage, "--power-down and --power-up exclude each other");
  const bool change = !args.volts.empty() || args.powerDown || args.powerUp;
  // Any change needs both positionals. Giving DAC and OUTPUT alone only validates them and then
  // lists.
  if (change && (!args.dac || !args.output))
    throw ToolError(kUsage, "name the DAC and the output: tdc dac DAC OUTPUT [VOLTS]");
  std::optional<double> target;
  if (!args.volts.empty()) target = parseVoltage(args.volts);

  Session session(options);
  // DAC numbers are positions in this list of the three families. Rows that failed to load are
  // kept, so that the numbers stay stable.
  const auto dacs =
      session.familyRows<DACModule>({IIC_AD56xx::TID, SPI_LTC2688::TID, SPI_AD5721::TID});
  if (args.dac && *args.dac >= dacs.size()) {
    throw ToolError(kUsage, fmt::format("DAC {} does not exist (the instrument has {})", *args.dac,
                                        dacs.size()));
  }
  if (args.dac && args.output) {
    const ModuleRow& row = dacs[*args.dac];
    auto* loaded = dynamic_cast<DACModule*>(row.module);
    if (loaded == nullptr) {
      throw ToolError(kFailure,
                      fmt::format("DAC {} ({} at 0x{:02x}) failed to load: {}", *args.dac,
                                  rowName(row), row.node->address, Session::loadError(row)));
    }
    DACModule& dac = *loaded;
    if (*args.output >= dac.getNumberOfChannels()) {
      throw ToolError(kUsage, fmt::format("DAC {} has no output {} (it has {})", *args.dac,
                                          *args.output, dac.getNumberOfChannels()));
    }
    const auto out = static_cast<std::uint8_t>(*args.output);
    // The range check happens before setVoltage, so an out-of-range target never reaches the chip.
    if (target) {
      const auto range = dac.getRange();
      if (*target < range.min || *target > range.max) {
        throw ToolError(kUsage, fmt::format("{} is outside DAC {}'s range ({} V .. {} V)",
                                            args.volts, *args.dac, range.min, range.max));
      }
      if (auto ec = dac.setVoltage(out, *target))
        throw ToolError(kFailure,
                        fmt::format("DAC {} output {}: {}", *args.dac, out, ec.message()));
    }
    // The voltage is set first and the power state after it, so that a command such as "1.2V
    // --power-up" applies both.
    if (args.powerDown || args.powerUp) {
      const auto status = args.powerDown ? DACModule::POWER_DOWN : DACModule::NORMAL;
      if (auto ec = dac.setChannelStatus(out, status))
        throw ToolError(kFailure,
                        fmt::format("DAC {} output {}: {}", *args.dac, out, ec.message()));
    }
  }
  // The listing always follows, so any change shows up as read back from the chips.
  list(dacs, options.json);
}

}  // namespace

// The positionals are filled in order: DAC, then OUTPUT, then VOLTS.
void addDacCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<DacArgs>();
  auto* cmd = app.add_subcommand(
      "dac", "List the DAC outputs; set one output's voltage, power it down or up");
  cmd->add_option("dac", args->dac, "DAC number, as listed");
  cmd->add_option("output", args->output, "Output of that DAC");
  cmd->add_option("volts", args->volts, "Voltage to set (e.g. 1.25V, 250mV, -1.1V)");
  cmd->add_flag("--power-down", args->powerDown, "Power the output down");
  cmd->add_flag("--power-up", args->powerUp, "Drive the output again");
  cmd->callback([&options, args] { run(options, *args); });
}

}  // namespace tdctool
