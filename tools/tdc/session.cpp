#include "session.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "modules/tdcmastermodule.h"
#include "modules/ttmmodule.h"
#include "units.h"

namespace tdctool {

const char* failureReasonName(TDCBackend::ModuleFailureReason reason) {
  switch (reason) {
    case TDCBackend::UNKNOWN_TYPE:
      return "unknown type";
    case TDCBackend::UNSUPPORTED_VERSION:
      return "unsupported version";
    case TDCBackend::NOT_PRESENT:
      return "not present";
    case TDCBackend::GENERIC_ERROR:
      break;
  }
  return "error";
}

tdcsim::Installation installSim(const GlobalOptions& options) {
  if (!options.sim) return {};
  try {
    tdcsim::checkPresetOrFile(*options.sim);
  } catch (const tdcsim::DescriptionError& e) {
    throw ToolError(kUsage, e.what());
  }
  try {
    return tdcsim::install(*options.sim);
  } catch (const tdcsim::DescriptionError& e) {
    throw ToolError(kUsage, fmt::format("virtual instrument '{}': {}", *options.sim, e.what()));
  }
}

namespace {
std::atomic<bool> gDisconnected{false};
std::mutex gMutex;
std::string gMissingChannels;
}  // namespace

std::string Session::explainMissingChannel(const std::string& error) {
  std::lock_guard<std::mutex> lock(gMutex);
  return gMissingChannels.empty() ? error : gMissingChannels;
}

bool Session::anyDisconnected() {
  return gDisconnected;
}

bool Session::linkLost() {
  const auto link = backend_->getHwlinkHandler();
  if (disconnected_ || (link && !link->isConnected())) {
    gDisconnected = true;
    return true;
  }
  return false;
}

ToolError Session::disconnectedError() {
  gDisconnected = true;
  return ToolError(kDisconnected, "the instrument was disconnected");
}

std::shared_ptr<hwlink_remote::RemoteProvider> connectRemote(const GlobalOptions& options) {
  if (options.remote.empty()) return nullptr;
  hwlink_remote::ClientOptions client;
  client.endpoint = options.remote;
  if (!options.keys.empty()) {
    try {
      client.keys = hwlink_remote::readClientKeys(options.keys);
    } catch (const std::system_error& e) {
      throw ToolError(kUsage, std::string("--keys: ") + e.what());
    }
  }
  return std::make_shared<hwlink_remote::RemoteProvider>(std::move(client));
}

Session::Session(const GlobalOptions& options, bool loadModules)
    : options_(options), sim_(installSim(options)), remote_(connectRemote(options)) {
  if (remote_) remoteRegistration_ = hwlink_driver::ProviderRegistration(remote_);
  std::chrono::milliseconds timeout;
  try {
    timeout = std::chrono::milliseconds(
        static_cast<long long>(parseDuration(options.timeout) * 1000.0 + 0.5));
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string("--timeout: ") + e.what());
  }
  backend_ = std::make_unique<TDCBackend>("", [this](TDCBackend::connection_status_t s) {
    if (s == TDCBackend::DISCONNECTED || s == TDCBackend::DEVICE_REMOVED) {
      disconnected_ = true;
      gDisconnected = true;
    }
  });

  std::string serial = options.serial;
  if (serial.empty() && sim_.size() > 0) serial = sim_.instrument().description().serial_number;
  const auto devices = backend_->getDevices();
  if (remote_ && serial.empty()) {
    // The first instrument of the server, not one attached here.
    for (const auto& d : devices) {
      const auto at = d.find("remote");
      const auto sn = d.find("serial_number");
      if (at != d.end() && at->second == options.remote && sn != d.end()) {
        serial = sn->second;
        break;
      }
    }
    if (serial.empty()) {
      const auto why = remote_->lastError();
      throw ToolError(kNoDevice, fmt::format("no instrument at {}: {}", options.remote,
                                             why ? why.message() : "the server offers none"));
    }
  }
  if (devices.empty()) {
    throw ToolError(kNoDevice, "no instrument attached (use --sim to try the virtual instrument)");
  }
  const auto [ec, opened] = backend_->open(serial, timeout);
  if (ec) {
    if (ec == std::errc::no_such_device) {
      throw ToolError(kNoDevice, fmt::format("no instrument with serial number '{}'", serial));
    }
    throw ToolError(kNoDevice, fmt::format("can't open the instrument: {}", ec.message()));
  }
  serial_ = opened;
  for (const auto& d : devices) {
    const auto it = d.find("serial_number");
    if (it != d.end() && it->second == opened) device_ = d;
  }
  if (!loadModules) return;

  backend_->setModuleLoadFailureCB([this](unsigned int address, std::optional<std::string> name,
                                          TDCBackend::ModuleFailureReason reason,
                                          std::string message) {
    if (name && *name == TDCChannel::NAME) {
      std::lock_guard<std::mutex> lock(gMutex);
      if (!gMissingChannels.empty()) gMissingChannels += "; ";
      gMissingChannels +=
          fmt::format("the TDC channel at 0x{:08x} failed to load: {}", address, message);
    }
    failures_.push_back({address, std::move(name), reason, std::move(message)});
  });
  try {
    backend_->loadModules(TDCBackend::MasterDefaultAddress);
  } catch (const xfer_defs::device_disconnected&) {
    throw disconnectedError();
  } catch (const std::exception& e) {
    if (linkLost()) throw disconnectedError();
    throw ToolError(kFailure, fmt::format("can't read the module tree: {}", e.what()));
  }
  // Modules that failed because the instrument went away while loading are not load errors.
  if (linkLost()) throw disconnectedError();
}

Session::~Session() {
  try {
    backend_.reset();
    // A virtual instrument that slowed its clock for a busy host says so: its rates are right,
    // its wall-clock durations are not.
    if (sim_.size() > 0) {
      const std::string pace = sim_.instrument().paceReport();
      if (!pace.empty()) note(pace);
    }
  } catch (...) {
  }
}

std::optional<ModuleRow> Session::namedModule(unsigned int typeID, unsigned int index) const {
  unsigned int seen = 0;
  for (auto& row : moduleRows()) {
    if (!row.node || row.node->typeID != typeID) continue;
    if (seen++ == index) return row;
  }
  return std::nullopt;
}

std::string Session::loadError(const ModuleRow& row) {
  std::string why = row.failureMessage.empty() ? "unknown error" : row.failureMessage;
  // A module that needs every channel of the TDC fails on a missing one with the lookup's text.
  if (why == "invalid map<K, T> key") why = explainMissingChannel(why);
  return why;
}

void Session::throwNotLoaded(const char* name, unsigned int index, const ModuleRow& row) {
  throw ToolError(kFailure,
                  fmt::format("{} module #{} failed to load: {}", name, index, loadError(row)));
}

tdcsim::Instrument* Session::instrument() {
  return sim_.size() > 0 ? &sim_.instrument() : nullptr;
}

std::vector<ModuleRow> Session::moduleRows() const {
  std::vector<ModuleRow> rows;
  const auto& modules = backend_->getModules();
  if (modules.empty()) return rows;
  const auto* master = dynamic_cast<const TDCMasterModule*>(modules.front().get());
  if (!master) return rows;
  ModuleRow root;
  root.node = master->getNodes().front();
  root.module = modules.front().get();
  root.name = master->name();
  rows.push_back(root);

  // The loader's order: depth-first pre-order over the top-level records after the master's.
  struct Item {
    std::shared_ptr<TDCSoftwareModule::Node> node;
    int depth;
  };
  std::vector<Item> stack;
  const auto& top = master->getNodes();
  for (auto it = top.rbegin(); it != top.rend() - 1; ++it) stack.push_back({*it, 0});
  std::size_t failure = 0;
  while (!stack.empty() && rows.size() < modules.size()) {
    Item item = stack.back();
    stack.pop_back();
    ModuleRow row;
    row.position = rows.size();
    row.depth = item.depth;
    row.node = item.node;
    row.module = modules[row.position].get();
    if (row.module) {
      row.name = row.module->name();
    } else if (failure < failures_.size()) {
      const Failure& f = failures_[failure++];
      row.name = f.name;
      row.failure = f.reason;
      row.failureMessage = f.message;
    }
    rows.push_back(std::move(row));
    const auto& children = item.node->children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back({*it, item.depth + 1});
    }
  }
  return rows;
}

void checkOutputPath(const std::string& path, const std::string& option) {
  namespace fs = std::filesystem;
  if (path.empty() || path == "-") return;
  std::error_code ec;
  const fs::path p(path);
  const auto refuse = [&](const std::string& reason) {
    throw ToolError(kUsage, fmt::format("{}: can't write '{}': {}", option, path, reason));
  };
  if (fs::is_directory(p, ec)) refuse(std::strerror(EISDIR));
  if (fs::exists(p, ec)) {
    if (::access(path.c_str(), W_OK) != 0) refuse(std::strerror(errno));
    return;
  }
  const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) refuse(std::strerror(ENOENT));
  if (::access(folder.c_str(), W_OK) != 0) refuse(std::strerror(errno));
}

void checkOutputFolder(const std::string& pattern, const std::string& option) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(pattern);
  const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const auto refuse = [&](const std::string& reason) {
    throw ToolError(
        kUsage, fmt::format("{}: can't write files in '{}': {}", option, folder.string(), reason));
  };
  if (!fs::is_directory(folder, ec)) refuse(std::strerror(ENOENT));
  if (::access(folder.c_str(), W_OK) != 0) refuse(std::strerror(errno));
}

void writeOutputFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", path, std::strerror(errno)));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int error = written ? 0 : errno;
  if (std::fclose(f) != 0 && error == 0) error = errno;
  if (!written && error == 0) error = EIO;
  if (error != 0) {
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", path, std::strerror(error)));
  }
}

void writeOutputFile(const std::string& path, const std::function<void(std::ostream&)>& write) {
  errno = 0;
  std::ofstream out(path);
  if (!out) {
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", path,
                                          std::strerror(errno != 0 ? errno : EIO)));
  }
  errno = 0;
  write(out);
  int error = out ? 0 : errno;  // the reason of a failed write, if it left one
  if (error == 0) errno = 0;
  out.close();
  if (!out) {
    if (error == 0) error = errno != 0 ? errno : EIO;
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", path, std::strerror(error)));
  }
}

namespace {
std::atomic<int> gStandardOutputError{0};  // errno of the first failed write, or 0
}  // namespace

void noteStandardOutputFailure() {
  const int error = errno;
  int none = 0;
  if (error != 0) gStandardOutputError.compare_exchange_strong(none, error);
}

void checkStandardOutput() {
  // errno is only the reason of a failure seen here and now; an earlier failure left its
  // reason with noteStandardOutputFailure (or none).
  const bool failedBefore = std::cout.fail();
  errno = 0;
  if (!failedBefore) std::cout.flush();
  bool failed = std::cout.fail();
  int error = failed && !failedBefore ? errno : 0;
  errno = 0;
  if (std::fflush(stdout) != 0) {
    failed = true;
    if (error == 0) error = errno;
  }
  if (!failed) return;
  if (error == 0) error = gStandardOutputError;
  std::cout.clear();
  throw ToolError(
      kFailure, error != 0 ? fmt::format("can't write to standard output: {}", std::strerror(error))
                           : std::string("can't write to standard output"));
}

void drainTimeTags(TTMModule& ttm, const Session& session, bool tty) {
  constexpr auto kStall = std::chrono::seconds(10);
  auto lastMove = std::chrono::steady_clock::now();
  std::uint64_t left = ttm.queue_size();
  std::uint64_t delivered = ttm.captured_events();
  bool shown = false;
  while (!ttm.queue_waitEmpty(std::chrono::milliseconds(200))) {
    if (session.disconnected()) throw Session::disconnectedError();
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t queued = ttm.queue_size();
    const std::uint64_t tags = ttm.captured_events();
    if (queued < left || tags != delivered) lastMove = now;
    left = queued;
    delivered = tags;
    if (now - lastMove > kStall) {
      if (shown) std::cerr << "\n";
      throw ToolError(kFailure, "the instrument did not close the time-tag stream");
    }
    if (tty) {
      std::cerr << fmt::format("\r{:>12} queued tags still to hand over{:30}", formatSize(queued),
                               "")
                << std::flush;
      shown = true;
    }
  }
}

void note(const std::string& text) {
  std::cerr << "tdc: note: " << text << std::endl;
}

void printJson(const nlohmann::json& value) {
  std::cout << value.dump(2) << std::endl;
}

std::string hex32(std::uint32_t value) {
  return fmt::format("0x{:08x}", value);
}

}  // namespace tdctool
