// The tool's commands. Each adds its subcommand to the application; main lists them all.
#pragma once

#include <CLI/CLI.hpp>

#include "session.h"

class TDCMasterModule;

namespace tdctool {

// The firmware's tag with control characters shown as '?', and its build time in UTC.
std::string printable(const std::string& tag);
std::string firmwareTimeText(const TDCMasterModule& master);

void addListCommand(CLI::App& app, GlobalOptions& options);
void addInfoCommand(CLI::App& app, GlobalOptions& options);
void addCountCommand(CLI::App& app, GlobalOptions& options);
void addChannelCommand(CLI::App& app, GlobalOptions& options);
void addHistogramCommand(CLI::App& app, GlobalOptions& options);
void addTimetagCommand(CLI::App& app, GlobalOptions& options);
void addConvertCommand(CLI::App& app, GlobalOptions& options);
void addPulseCommand(CLI::App& app, GlobalOptions& options);
void addDacCommand(CLI::App& app, GlobalOptions& options);
void addBusCommand(CLI::App& app, GlobalOptions& options);
void addFirmwareCommand(CLI::App& app, GlobalOptions& options);
void addFlashCommand(CLI::App& app, GlobalOptions& options);
void addThresholdCommand(CLI::App& app, GlobalOptions& options);
void addMonitorCommand(CLI::App& app, GlobalOptions& options);
void addClockCommand(CLI::App& app, GlobalOptions& options);
void addEepromCommand(CLI::App& app, GlobalOptions& options);
void addMeasureCommand(CLI::App& app, GlobalOptions& options);
void addServeCommand(CLI::App& app, GlobalOptions& options);
void addWatchCommand(CLI::App& app, GlobalOptions& options);
void addWebCommand(CLI::App& app, GlobalOptions& options);
void addSimCommand(CLI::App& app, GlobalOptions& options);

}  // namespace tdctool
