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
#include "modules/tdcchannel.h"
#include "parse.h"
#include "provider.h"
#include "remote/remote.h"
#include "tdcbackend.h"

class TTMModule;

namespace tdctool {

struct GlobalOptions {
  std::optional<std::string> sim;  // preset name or description file; set by --sim
  std::string serial;
  bool json = false;
  std::string logLevel;
  std::string timeout = "1s";
  std::string remote;  // tcp://HOST:PORT of a `tdc serve`; set by --remote
  std::string keys;    // CURVE key folder for --remote and serve; set by --keys
};

// One row of the module tree, in the backend's list order.
struct ModuleRow {
  std::size_t position = 0;
  int depth = 0;  // 0 for top-level modules
  std::shared_ptr<TDCSoftwareModule::Node> node;
  TDCSoftwareModule* module = nullptr;  // null when loading failed
  std::optional<std::string> name;
  std::optional<TDCBackend::ModuleFailureReason> failure;
  std::string failureMessage;
};

const char* failureReasonName(TDCBackend::ModuleFailureReason reason);

class Session {
 public:
  // Installs the virtual instrument when asked, opens the instrument (by serial number when
  // given) and, with loadModules, loads the module tree. Throws ToolError.
  Session(const GlobalOptions& options, bool loadModules = true);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  TDCBackend& backend() { return *backend_; }
  const std::string& serial() const { return serial_; }
  const TDCBackend::DeviceDescription& device() const { return device_; }
  // The virtual instrument, or null on hardware.
  tdcsim::Instrument* instrument();
  const GlobalOptions& options() const { return options_; }

  // Modules of a class, in list order.
  template <class Module>
  std::vector<Module*> modules() const {
    std::vector<Module*> out;
    for (const auto& m : backend_->getModules()) {
      if (auto* p = dynamic_cast<Module*>(m.get())) out.push_back(p);
    }
    return out;
  }
  // The index-th module of a class: the index-th node of its type in the module tree, loaded
  // or not (a module that failed to load is reported with its load error, never replaced by
  // the next one of its kind); ToolError naming the class otherwise.
  template <class Module>
  Module& module(unsigned int index = 0) const {
    if (const auto row = namedModule(Module::TID, index)) {
      if (auto* m = dynamic_cast<Module*>(row->module)) return *m;
      throwNotLoaded(Module::NAME, index, *row);
    }
    for (Module* m : modules<Module>()) {
      if (m->index == index) return *m;
    }
    throw ToolError(kFailure, std::string("the instrument has no ") + Module::NAME + " module #" +
                                  std::to_string(index));
  }

  std::vector<ModuleRow> moduleRows() const;
  // The modules of a family (a base class whose drivers have these type identifiers), in tree
  // order, loaded or not. Numbers on the command line count these rows: a module that failed to
  // load keeps its number and never passes it on to the next one of its kind.
  template <class Base>
  std::vector<ModuleRow> familyRows(std::initializer_list<unsigned int> typeIDs) const {
    std::vector<ModuleRow> out;
    for (auto& row : moduleRows()) {
      const bool member = row.module ? dynamic_cast<Base*>(row.module) != nullptr
                                     : row.node && std::find(typeIDs.begin(), typeIDs.end(),
                                                             row.node->typeID) != typeIDs.end();
      if (member) out.push_back(std::move(row));
    }
    return out;
  }
  // Why a row's module is missing: its load error.
  static std::string loadError(const ModuleRow& row);
  // The index-th row whose node has this type, in tree order; none when there are fewer.
  std::optional<ModuleRow> namedModule(unsigned int typeID, unsigned int index) const;
  [[noreturn]] static void throwNotLoaded(const char* name, unsigned int index,
                                          const ModuleRow& row);
  // True once any session of this process saw the instrument go away (main turns a later
  // failure into the disconnect exit code).
  static bool anyDisconnected();
  // For a failed lookup of a TDC channel: which channel modules failed to load and why (the
  // lookup's own text when none did).
  static std::string explainMissingChannel(const std::string& error);

  // True once the link reported the instrument gone; commands that wait check it and throw
  // disconnectedError().
  bool disconnected() const { return disconnected_; }
  static ToolError disconnectedError();

 private:
  // The link reports the instrument gone (now, not through the status handler's thread).
  bool linkLost();

  GlobalOptions options_;
  tdcsim::Installation sim_;
  std::shared_ptr<hwlink_remote::RemoteProvider> remote_;
  hwlink_driver::ProviderRegistration remoteRegistration_;
  std::unique_ptr<TDCBackend> backend_;
  std::string serial_;
  TDCBackend::DeviceDescription device_;
  std::atomic<bool> disconnected_{false};
  struct Failure {
    unsigned int address;
    std::optional<std::string> name;
    TDCBackend::ModuleFailureReason reason;
    std::string message;
  };
  std::vector<Failure> failures_;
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
// consumer. A slow consumer (files on a slow disk) may take long to drain a full queue, so the
// wait goes on while the queue shrinks and gives up only when nothing moved for 10 s; the
// instrument then never closed the stream (ToolError). On a terminal it shows what is left on
// the progress line (the caller ends the line).
void drainTimeTags(TTMModule& ttm, const Session& session, bool tty);
// A note for people on standard error (a value the tool rounded, and why).
void note(const std::string& text);

// Output helpers.
void printJson(const nlohmann::json& value);
std::string hex32(std::uint32_t value);

}  // namespace tdctool
