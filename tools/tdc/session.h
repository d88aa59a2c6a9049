// What every command shares: the global options, the opened instrument (virtual or real) with
// its loaded modules, and the errors that end a command with a clear line and an exit code.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver.h"
#include "instrument.h"
#include "modules/tdcchannel.h"
#include "parse.h"
#include "provider.h"
#include "remote/remote.h"
#include "tdcbackend.h"
#include "units.h"

class TTMModule;

namespace tdctool {

// Durations and sizes on the command line follow the library's rule (units.h).
using tdc::formatDuration;
using tdc::formatRate;
using tdc::formatSize;
using tdc::parseDuration;
using tdc::parseSize;

struct GlobalOptions {
  std::string address;             // set by --address: SERIAL, sim:PRESET, tcp://HOST:PORT[/SN]
  std::optional<std::string> sim;  // preset name or description file; set by --sim
  std::string serial;
  bool json = false;
  std::string logLevel;
  std::string timeout = "1s";
  std::string remote;  // tcp://HOST:PORT of a `tdc serve`; set by --remote
  std::string keys;    // CURVE key folder for --remote and serve; set by --keys
  // Several instruments as one (grouping.h): every --address given, the --group file, and how
  // their times are brought into one time base.
  std::vector<std::string> addresses;
  std::string groupFile;        // --group FILE
  std::string timeBase;         // --time-base none|offset|reference; empty: the default
  std::string referenceInput;   // --reference-input N
  std::string referencePeriod;  // --reference-period 100ns | 1s
  std::string referenceWindow;  // --reference-window EDGES
  std::string firstEdge;        // --first-edge start|raw
  bool keepReference = false;   // --keep-reference
};

// The address to open: --address, else the one --remote, --sim and --serial name.
std::string addressOf(const GlobalOptions& options);
// After parsing: an --address of the virtual instrument also serves the commands that install
// it themselves (list, serve), and one of a server those that reach it themselves.
void applyAddress(GlobalOptions& options);

// The exit code of an error condition, while the instrument opens and during a command.
int exitCodeOf(tdc::Condition condition, bool opening);

// One row of the module tree, in the backend's list order.
using ModuleRow = tdc::ModuleEntry;
using tdc::failureReasonName;

class Session {
 public:
  // Opens the instrument at the address of the options and, with loadModules, loads the module
  // tree. Throws ToolError.
  Session(const GlobalOptions& options, bool loadModules = true);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  TDCBackend& backend() { return instrument_.backend(); }
  const std::string& serial() const { return instrument_.serial(); }
  const TDCBackend::DeviceDescription& device() const { return instrument_.device(); }
  // The opened instrument, for what is built on the library's facade (the web view).
  tdc::Instrument& facade() { return instrument_; }
  const tdc::Instrument& facade() const { return instrument_; }
  // The virtual instrument, or null on hardware.
  tdcsim::Instrument* instrument() { return sim_.get(); }
  const GlobalOptions& options() const { return options_; }

  // Modules of a class, in list order.
  template <class Module>
  std::vector<Module*> modules() const {
    std::vector<Module*> out;
    for (const auto& m : instrument_.modulesOf<Module>()) out.push_back(&m.get());
    return out;
  }
  // The index-th module of a class: the index-th node of its type in the module tree, loaded
  // or not (a module that failed to load is reported with its load error, never replaced by
  // the next one of its kind). Valid while the session lasts.
  template <class Module>
  Module& module(unsigned int index = 0) const {
    return instrument_.module<Module>(index).get();
  }

  std::vector<ModuleRow> moduleRows() const { return instrument_.modules(); }
  // The modules of a family (a base class whose drivers have these type identifiers), in tree
  // order, loaded or not. Numbers on the command line count these rows: a module that failed to
  // load keeps its number and never passes it on to the next one of its kind.
  template <class Base>
  std::vector<ModuleRow> familyRows(std::initializer_list<unsigned int> typeIDs) const {
    return instrument_.family<Base>(typeIDs);
  }
  // Why a row's module is missing: its load error.
  static std::string loadError(const ModuleRow& row);
  // The index-th row whose node has this type, in tree order; none when there are fewer.
  std::optional<ModuleRow> namedModule(unsigned int typeID, unsigned int index) const {
    return instrument_.entry(typeID, index);
  }
  // True once any session of this process saw the instrument go away (main turns a later
  // failure into the disconnect exit code).
  static bool anyDisconnected();
  // For a failed lookup of a TDC channel: which channel modules failed to load and why (the
  // lookup's own text when none did).
  static std::string explainMissingChannel(const std::string& error);

  // True once the link reported the instrument gone; commands that wait check it and throw
  // disconnectedError().
  bool disconnected() const { return instrument_.disconnected(); }
  static ToolError disconnectedError();

 private:
  GlobalOptions options_;
  tdc::Instrument instrument_;
  std::shared_ptr<tdcsim::Instrument> sim_;
};

// Installs the virtual instrument of --sim (for commands that only list devices).
tdcsim::Installation installSim(const GlobalOptions& options);
// The instruments of the `tdc serve` named by --remote (with the keys of --keys), or null.
// Throws ToolError for unusable keys.
std::shared_ptr<hwlink_remote::RemoteProvider> connectRemote(const GlobalOptions& options);

// Output files. checkOutputPath refuses, before an acquisition starts, a path that can't be
// written (its folder is missing or read-only, it is a folder or a read-only file); "-" and ""
// pass. writeOutputFile writes `text` to `path` and throws ToolError naming the path and the
// system's reason ("No space left on device") when that fails.
void checkOutputPath(const std::string& path, const std::string& option);
// The folder a file-name pattern (rotated files) writes into must exist and be writable.
void checkOutputFolder(const std::string& pattern, const std::string& option);
void writeOutputFile(const std::string& path, const std::string& text);
// The same for text that `write` writes as it makes it (results of millions of lines).
void writeOutputFile(const std::string& path, const std::function<void(std::ostream&)>& write);
// Throws ToolError(kFailure) when standard output could not be written (a full disk, a closed
// pipe): output that was lost is never reported as success.
void checkStandardOutput();
// Call right after a write to std::cout failed: keeps the system's reason (errno) for
// checkStandardOutput, which may run long after the failure.
void noteStandardOutputFailure();
// After disable(): waits until the time-tag module has handed every queued block to its
// consumer, by the library's rule (tagdrain.h); a stream the instrument never closed is a
// ToolError. On a terminal it shows what is left on the progress line (the caller ends the line).
void drainTimeTags(TTMModule& ttm, const Session& session, bool tty);
// A note for people on standard error (a value the tool rounded, and why).
void note(const std::string& text);

// Output helpers.
void printJson(const nlohmann::json& value);
std::string hex32(std::uint32_t value);

}  // namespace tdctool
