// tdc: the instrument from the command line. Every command works on the virtual instrument
// with --sim [PRESET|FILE]; --json prints machine-readable output.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "description.h"
#include "session.h"
#include "vizerolog.h"

namespace {

int fail(int code, const std::string& message) {
  std::cerr << "tdc: " << message << std::endl;
  return code;
}

void applyLogLevel(const std::string& text) {
  if (text.empty()) return;
  static const std::pair<const char*, vizeroLog::level_t> kLevels[] = {
      {"trace", vizeroLog::TRACE}, {"debug", vizeroLog::DEBUG}, {"info", vizeroLog::INFO},
      {"warn", vizeroLog::WARN},   {"error", vizeroLog::ERR},   {"critical", vizeroLog::CRITICAL},
      {"off", vizeroLog::OFF}};
  for (const auto& [name, level] : kLevels) {
    if (text == name || text == std::to_string(static_cast<int>(level))) {
      vizeroLog::setLevel(level);
      return;
    }
  }
  throw tdctool::ToolError(tdctool::kUsage,
                           fmt::format("--log-level: '{}' is not one of trace, debug, info, warn, "
                                       "error, critical, off (or 0-6)",
                                       text));
}

// "--sim" takes an optional value. CLI11 would take whatever follows as that value, so
// "tdc timetag --sim 1" would look for an instrument description named "1". The value is a
// preset name or a description file; anything else after a bare --sim is left to the command.
// A word after it that names no command and starts with a letter is taken as a preset name, so
// that a mistyped preset is reported as one.
std::vector<std::string> normalizeSimOption(int argc, char** argv,
                                            const std::vector<std::string>& commands) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto presets = tdcsim::presetNames();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--sim") {
      out.push_back(args[i]);
      continue;
    }
    const bool hasValue =
        i + 1 < args.size() &&
        (std::find(presets.begin(), presets.end(), args[i + 1]) != presets.end() ||
         args[i + 1].find('/') != std::string::npos || args[i + 1].ends_with(".json") ||
         std::filesystem::exists(args[i + 1]) ||
         (!args[i + 1].empty() && std::isalpha(static_cast<unsigned char>(args[i + 1].front())) &&
          std::find(commands.begin(), commands.end(), args[i + 1]) == commands.end()));
    out.push_back("--sim=" + (hasValue ? args[++i] : std::string("current")));
  }
  // CLI11 parses a reversed vector.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tdctool;
  // Library log records go to standard error: standard output carries the results (JSON, CSV).
  vizeroLog::consoleToStandardError();
  // A file-size limit (ulimit -f) makes the write that passes it fail with EFBIG instead of
  // killing the process, so that it is reported like any other failed write and the files are
  // closed with their headers.
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{"tdc: configure and acquire on a time-to-digital converter instrument", "tdc"};
  // The last lines of every help text.
  static constexpr const char* kExitCodes =
      "Exit codes: 0 success, 1 device or library error, 2 bad command line or input file,\n"
      "3 no instrument, 4 instrument disconnected, 130 interrupted (Ctrl-C).";
  app.require_subcommand(1);
  app.set_version_flag("--version", TDCBackend::buildInfo());

  GlobalOptions options;
  std::string simSpec;
  auto* sim = app.add_option("--sim", simSpec,
                             "Use the virtual instrument: a preset (tdc sim presets) or a "
                             "description file (default: current)")
                  ->expected(0, 1);
  app.add_option("--address", options.addresses,
                 "The instrument to open: a serial number, sim:PRESET, sim:FILE or "
                 "tcp://HOST:PORT[/SERIAL]; given more than once, a group of instruments as "
                 "one (measure, timetag)")
      ->allow_extra_args(false);
  app.add_option("--group", options.groupFile,
                 "A group of instruments as one, from a JSON file: {\"addresses\": [...], "
                 "\"time_base\": ..., \"reference_input\": ..., \"reference_period\": ...}");
  app.add_option("--time-base", options.timeBase,
                 "A group's time base: none (one shared counter), offset (a shared clock: the "
                 "first edge of a common signal on --reference-input is time 0), reference "
                 "(each instrument locked to a reference on --reference-input)");
  app.add_option("--reference-input", options.referenceInput,
                 "A group's input (of each instrument) with the common signal or reference");
  app.add_option("--reference-period", options.referencePeriod,
                 "The reference's period: 100ns (10 MHz, the default), 1s (a pulse per second)");
  app.add_option("--reference-window", options.referenceWindow,
                 "Reference edges in the fit of each instrument's clock (default 1000)");
  app.add_option("--first-edge", options.firstEdge,
                 "How a group's reference edges are numbered: start (from the host's start "
                 "times: a pulse per second, the default) or raw (from the instruments' raw "
                 "times: counters started together, as a virtual group's)");
  app.add_flag("--keep-reference", options.keepReference,
               "Keep the reference's edges in a group's stream");
  app.add_option("--serial", options.serial, "Serial number of the instrument to open");
  app.add_flag("--json", options.json, "Print JSON instead of text");
  app.add_option("--log-level", options.logLevel,
                 "Library log level: trace, debug, info, warn, error, critical, off");
  app.add_option("--timeout", options.timeout, "Link time-out (e.g. 500ms, 2s)")
      ->capture_default_str();
  app.add_option("--remote", options.remote,
                 "Use the instruments of a `tdc serve` at tcp://HOST:PORT");
  app.add_option("--keys", options.keys, "CURVE key folder (tdc serve --keygen --keys DIR)");

  addListCommand(app, options);
  addInfoCommand(app, options);
  addCountCommand(app, options);
  addChannelCommand(app, options);
  addHistogramCommand(app, options);
  addTimetagCommand(app, options);
  addConvertCommand(app, options);
  addPulseCommand(app, options);
  addDacCommand(app, options);
  addBusCommand(app, options);
  addFirmwareCommand(app, options);
  addFlashCommand(app, options);
  addThresholdCommand(app, options);
  addMonitorCommand(app, options);
  addClockCommand(app, options);
  addEepromCommand(app, options);
  addMeasureCommand(app, options);
  addServeCommand(app, options);
  addWatchCommand(app, options);
#ifdef TDC_HAVE_WEB
  addWebCommand(app, options);
#endif
  addSimCommand(app, options);

  // Global options may also follow the command: tdc info --sim --json
  std::vector<std::string> commands;
  for (auto* sub : app.get_subcommands({})) {
    sub->fallthrough();
    commands.push_back(sub->get_name());
    sub->footer(
        "Global options (before or after the command):\n"
        "  --address ADDRESS    the instrument: SERIAL, sim:PRESET, sim:FILE, "
        "tcp://HOST:PORT[/SN]\n"
        "                       (more than once: a group, for measure and timetag; see\n"
        "                       --group, --time-base, --reference-input in tdc --help)\n"
        "  --sim [PRESET|FILE]  the virtual instrument: a preset (tdc sim presets) or a file\n"
        "  --serial SN          the instrument to open\n"
        "  --json               JSON instead of text\n"
        "  --log-level LEVEL    library log records on standard error: trace ... off\n"
        "  --timeout T          link time-out (default 1s)\n"
        "  --remote tcp://H:P   the instruments of a `tdc serve` on another computer\n"
        "  --keys DIR           CURVE keys for --remote off loopback (tdc serve --keygen)\n" +
        std::string(kExitCodes));
  }
  app.footer(kExitCodes);
  // Global options take effect before any command runs.
  app.parse_complete_callback([&] {
    if (sim->count() > 0) options.sim = simSpec.empty() ? std::string("current") : simSpec;
    if (!options.addresses.empty()) options.address = options.addresses.front();
    applyAddress(options);
    applyLogLevel(options.logLevel);
  });

  try {
    app.parse(normalizeSimOption(argc, argv, commands));
    checkStandardOutput();
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(kUsage, e.what());
  } catch (const ToolError& e) {
    std::cout.flush();
    if (e.code == kFailure && Session::anyDisconnected())
      return fail(kDisconnected, "the instrument was disconnected");
    return fail(e.code, e.what());
  } catch (const tdcsim::DescriptionError& e) {
    return fail(kUsage, e.what());
  } catch (const std::out_of_range& e) {
    if (Session::anyDisconnected()) return fail(kDisconnected, "the instrument was disconnected");
    return fail(kFailure, Session::explainMissingChannel(e.what()));
  } catch (...) {
    const auto error = tdc::classify(std::current_exception());
    // Whatever failed, it failed because the instrument went away.
    const int code =
        Session::anyDisconnected() ? kDisconnected : exitCodeOf(error.condition, false);
    return fail(code, code == kDisconnected ? "the instrument was disconnected" : error.message);
  }
  return kOk;
}
