// tdc monitor: the instrument's health. The FPGA's temperature and supplies (XADC) and every
// rail of the power controllers (IRPS5401) with voltages, currents, powers, temperature and
// fault flags; once, or refreshed in place with --watch.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "interrupt.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/xadcmodule.h"
#include "units.h"

namespace tdctool {
namespace {

// Parsed command-line options of monitor. CLI binds them, and run reads them once parsing is done.
struct MonitorArgs {
  std::vector<std::string> sources;  // "xadc", "pmic"; none: every source
  bool watch = false;
  std::string interval = "1s";
  std::size_t count = 0;  // refreshes with --watch; 0: until Ctrl-C
};

// Indexed by regulator number in readPmic, so the order follows IIC_IRPS5401's Regulator
// numbering: rail 0 is "A" and rail 4 is "LDO".
constexpr const char* kRailNames[] = {"A", "B", "C", "D", "LDO"};

nlohmann::json number(double value) {
  // JSON has no NaN: a reading the rail does not have is null.
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// Formats a reading with a unit, or returns "-" for NaN or infinity. For example, cell(1.23456,
// "V") gives "1.235 V" and cell(45.67, "°C", 1) gives "45.7 °C".
std::string cell(double value, const char* unit, int precision = 3) {
  if (!std::isfinite(value)) return "-";
  return fmt::format("{:.{}f} {}", value, precision, unit);
}

// Builds one XADC entry from the current, lowest and highest temperature and three supply
// voltages. The text output reads these keys back under the same names.
nlohmann::json readXadc(XADCModule& xadc, std::size_t index) {
  return {{"index", index},
          {"temperature_c", xadc.getTemperature(XADCModule::CURRENT)},
          {"temperature_min_c", xadc.getTemperature(XADCModule::MIN)},
          {"temperature_max_c", xadc.getTemperature(XADCModule::MAX)},
          {"vccint_v", xadc.read(XADCModule::VCCINT)},
          {"vccaux_v", xadc.read(XADCModule::VCCAUX)},
          {"vccbram_v", xadc.read(XADCModule::VCCBRAM)}};
}

// Builds one controller entry with one object per regulator. NO_FAULT codes are dropped, so an
// empty "faults" array means the rail reports no fault, and text prints it as "none".
// Fault_description.at throws std::out_of_range for a code it lacks, which run records as a read
// failure.
nlohmann::json readPmic(IIC_IRPS5401& pmic, std::size_t index) {
  nlohmann::json rails = nlohmann::json::array();
  for (unsigned r = 0; r < IIC_IRPS5401::REGULATORS; ++r) {
    const auto regulator = static_cast<IIC_IRPS5401::Regulator>(r);
    const auto readings = pmic.getReadings(regulator);
    const double temperature = pmic.getTemperature(regulator);
    nlohmann::json faults = nlohmann::json::array();
    for (const auto f : pmic.getStatus(regulator)) {
      if (f == IIC_IRPS5401::NO_FAULT) continue;
      faults.push_back(IIC_IRPS5401::Fault_description.at(f));
    }
    rails.push_back({{"rail", r},
                     {"name", kRailNames[r]},
                     {"input_voltage_v", number(readings.inputVoltage)},
                     {"input_current_a", number(readings.inputCurrent)},
                     {"input_power_w", number(readings.inputPower)},
                     {"output_voltage_v", number(readings.outputVoltage)},
                     {"output_current_a", number(readings.outputCurrent)},
                     {"output_power_w", number(readings.outputPower)},
                     {"temperature_c", number(temperature)},
                     {"faults", faults}});
  }
  // The bus address is printed as two hex digits, so address 67 becomes "0x43".
  return {
      {"index", index}, {"address", fmt::format("0x{:02x}", pmic.busAddress())}, {"rails", rails}};
}

// Reverses number(): a null reading becomes NaN, which cell then shows as "-".
double value(const nlohmann::json& j) {
  return j.is_number() ? j.get<double>() : std::nan("");
}

// Renders the same state object that --json prints. An entry carrying "error" gets a single line
// instead of its readings, and every source block ends with a blank line.
std::string text(const nlohmann::json& state) {
  std::ostringstream out;
  for (const auto& x : state["xadc"]) {
    if (x.contains("error")) {
      out << fmt::format("FPGA (XADC #{}): {}\n\n", x["index"].get<unsigned>(),
                         x["error"].get<std::string>());
      continue;
    }
    out << fmt::format("FPGA (XADC #{})\n", x["index"].get<unsigned>());
    out << fmt::format("  {:<12} {:>10}   (lowest {}, highest {})\n", "temperature",
                       cell(value(x["temperature_c"]), "°C", 1),
                       cell(value(x["temperature_min_c"]), "°C", 1),
                       cell(value(x["temperature_max_c"]), "°C", 1));
    for (const auto& [name, key] :
         {std::pair{"VCCINT", "vccint_v"}, std::pair{"VCCAUX", "vccaux_v"},
          std::pair{"VCCBRAM", "vccbram_v"}}) {
      out << fmt::format("  {:<12} {:>10}\n", name, cell(value(x[key]), "V"));
    }
    out << "\n";
  }
  for (const auto& p : state["pmic"]) {
    if (p.contains("error")) {
      out << fmt::format("Power controller (IRPS5401 #{} at {}): {}\n\n",
                         p["index"].get<unsigned>(), p["address"].get<std::string>(),
                         p["error"].get<std::string>());
      continue;
    }
    out << fmt::format("Power controller (IRPS5401 #{} at {})\n", p["index"].get<unsigned>(),
                       p["address"].get<std::string>());
    // The header uses the same field widths as each rail row, so the columns line up.
    out << fmt::format("  {:<4} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>8}  {}\n", "RAIL", "VIN",
                       "IIN", "PIN", "VOUT", "IOUT", "POUT", "TEMP", "FAULTS");
    for (const auto& r : p["rails"]) {
      std::string faults;
      // Joins a rail's fault descriptions with "; ".
      for (const auto& f : r["faults"])
        faults += (faults.empty() ? "" : "; ") + f.get<std::string>();
      out << fmt::format(
          "  {:<4} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>8}  {}\n", r["name"].get<std::string>(),
          cell(value(r["input_voltage_v"]), "V", 2), cell(value(r["input_current_a"]), "A"),
          cell(value(r["input_power_w"]), "W"), cell(value(r["output_voltage_v"]), "V"),
          cell(value(r["output_current_a"]), "A"), cell(value(r["output_power_w"]), "W"),
          cell(value(r["temperature_c"]), "°C", 1), faults.empty() ? "none" : faults);
    }
    out << "\n";
  }
  return out.str();
}

// Checks the arguments, finds the requested modules, then reads once or refreshes in a loop.
// Readings are always printed before any read failure makes the command fail.
void run(const GlobalOptions& options, const MonitorArgs& args) {
  double interval = 0;
  try {
    // The parsed value is used as seconds by the wait between refreshes.
    interval = parseDuration(args.interval);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string("--interval: ") + e.what());
  }
  // Giving --count alone also turns on watch mode.
  const bool watch = args.watch || args.count > 0;

  // With no sources named, both are wanted. Naming a source restricts the output to the named
  // ones, and naming one twice changes nothing.
  bool wantXadc = args.sources.empty(), wantPmic = args.sources.empty();
  for (const auto& source : args.sources) {
    if (source == "xadc") {
      wantXadc = true;
    } else if (source == "pmic") {
      wantPmic = true;
    } else {
      throw ToolError(kUsage, fmt::format("'{}' is not a monitoring source (xadc, pmic)", source));
    }
  }

  Session session(options);
  // Every source of the instrument, loaded or not: one that failed is shown with its error.
  const auto xadcs =
      wantXadc ? session.familyRows<XADCModule>({XADCModule::TID}) : std::vector<ModuleRow>();
  const auto pmics =
      wantPmic ? session.familyRows<IIC_IRPS5401>({IIC_IRPS5401::TID}) : std::vector<ModuleRow>();
  // With no sources named, the command fails only when both kinds are absent, so an instrument
  // with just one kind is still monitored.
  if (xadcs.empty() && pmics.empty() && args.sources.empty())
    throw ToolError(kFailure, "the instrument has no XADC and no IRPS5401 power controller");
  // A source asked for by name must be there.
  if (!args.sources.empty() && wantXadc && xadcs.empty())
    throw ToolError(kFailure, "the instrument has no XADC");
  if (!args.sources.empty() && wantPmic && pmics.empty())
    throw ToolError(kFailure, "the instrument has no IRPS5401 power controller");

  // Failures of the last reading, one line each.
  std::vector<std::string> failures;
  // Builds a fresh state on each call and clears the failures of the previous call. A module that
  // did not load and a module that could not be read both become error entries. A disconnection
  // aborts the whole command instead of being recorded.
  const auto read = [&] {
    nlohmann::json state{{"xadc", nlohmann::json::array()}, {"pmic", nlohmann::json::array()}};
    failures.clear();
    // Records the failure and returns the reason, so one call fills both the entry's "error" field
    // and the failures list.
    const auto failed = [&](const std::string& what, const std::string& why) {
      failures.push_back(fmt::format("{}: {}", what, why));
      return why;
    };
    for (std::size_t i = 0; i < xadcs.size(); ++i) {
      const std::string what = fmt::format("XADC #{}", i);
      auto* x = dynamic_cast<XADCModule*>(xadcs[i].module);
      if (x == nullptr) {
        state["xadc"].push_back(
            {{"index", i},
             {"error", failed(what, "failed to load: " + Session::loadError(xadcs[i]))}});
        continue;
      }
      try {
        state["xadc"].push_back(readXadc(*x, i));
      } catch (const xfer_defs::device_disconnected&) {
        throw Session::disconnectedError();
      } catch (const std::exception& e) {
        // A generic read error may come from the device having gone away, so the session is asked
        // before the error is treated as a per-module failure.
        if (session.disconnected()) throw Session::disconnectedError();
        state["xadc"].push_back(
            {{"index", i}, {"error", failed(what, std::string("can't read: ") + e.what())}});
      }
    }
    for (std::size_t i = 0; i < pmics.size(); ++i) {
      const std::string address = fmt::format("0x{:02x}", pmics[i].node->address);
      const std::string what = fmt::format("IRPS5401 #{} at {}", i, address);
      auto* p = dynamic_cast<IIC_IRPS5401*>(pmics[i].module);
      if (p == nullptr) {
        state["pmic"].push_back(
            {{"index", i},
             {"address", address},
             {"error", failed(what, "failed to load: " + Session::loadError(pmics[i]))}});
        continue;
      }
      try {
        state["pmic"].push_back(readPmic(*p, i));
      } catch (const xfer_defs::device_disconnected&) {
        throw Session::disconnectedError();
      } catch (const std::exception& e) {
        if (session.disconnected()) throw Session::disconnectedError();
        state["pmic"].push_back({{"index", i},
                                 {"address", address},
                                 {"error", failed(what, std::string("can't read: ") + e.what())}});
      }
    }
    return state;
  };
  // What was read is shown first; a source that failed then makes the command fail.
  const auto checkFailures = [&] {
    if (failures.empty()) return;
    std::string text;
    for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
    throw ToolError(kFailure, text);
  };

  if (!watch) {
    const auto state = read();
    if (options.json) {
      printJson(state);
    } else {
      std::cout << text(state) << std::flush;
    }
    checkFailures();
    return;
  }

  // Ctrl-C only sets a flag while the guard lives, and the loop polls that flag.
  InterruptGuard interrupt;
  std::size_t lines = 0;  // of the last text refresh, to draw over it
  // With count 0 the loop runs until interrupted. n starts at 1 so the first refresh happens
  // without waiting.
  for (std::size_t n = 1; args.count == 0 || n <= args.count; ++n) {
    if (n > 1) {
      // The interval is waited out in 50 ms slices, so Ctrl-C is noticed within about 50 ms rather
      // than after the whole interval.
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(interval);
      while (std::chrono::steady_clock::now() < until) {
        if (InterruptGuard::interrupted()) throw ToolError(kInterrupted, "interrupted");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (InterruptGuard::interrupted()) throw ToolError(kInterrupted, "interrupted");
    const auto state = read();
    if (options.json) {
      // One object per line, so that a reader can follow the stream.
      std::cout << state.dump() << std::endl;
      // In JSON watch mode nothing is redrawn, and each refresh only appends one line.
      continue;
    }
    const std::string screen = text(state);
    // Moves the cursor up over the previous screen, for example "\x1b[12A" after a 12-line screen.
    // The first refresh has nothing to draw over.
    if (lines > 0) std::cout << fmt::format("\x1b[{}A", lines);
    // Each line is cleared before it is written, so shorter values leave nothing behind.
    std::istringstream in(screen);
    std::string line;
    // Counts the lines of this screen so that the next refresh knows how far up to move.
    lines = 0;
    while (std::getline(in, line)) {
      std::cout << "\x1b[2K" << line << "\n";
      ++lines;
    }
    std::cout << std::flush;
  }
  // Only failures of the last refresh are reported, because read clears the list. This line is
  // reached only when --count ends the loop; an interrupt throws earlier.
  checkFailures();
}

}  // namespace

void addMonitorCommand(CLI::App& app, GlobalOptions& options) {
  // The shared pointer keeps the arguments alive after this function returns, because both the
  // option bindings and the callback refer to them. options is captured by reference and must
  // outlive the app.
  auto args = std::make_shared<MonitorArgs>();
  auto* cmd = app.add_subcommand(
      "monitor", "FPGA temperature and supplies, and every rail of the power controllers");
  cmd->add_option("sources", args->sources,
                  "What to read: xadc, pmic (default: both); a source that can't be read makes "
                  "the command fail");
  cmd->add_flag("--watch,-w", args->watch, "Refresh in place until Ctrl-C");
  cmd->add_option("--interval,-i", args->interval, "Time between refreshes (e.g. 500ms, 2s)")
      ->capture_default_str();
  cmd->add_option("--count,-n", args->count, "Stop after this many refreshes (with --watch)");
  cmd->callback([&options, args] { run(options, *args); });
}

}  // namespace tdctool
