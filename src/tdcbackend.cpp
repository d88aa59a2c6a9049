/*
 * Keeps the device link, the module list and the per-type instance counters in a private State.
 * Link callbacks reach the backend through a shared Relay, which the backend detaches when it is
 * destroyed. open() picks an accepted device and opens the link; for one family it falls back to a
 * legacy link when the protocol is refused or a probe read fails. loadModules() puts the master at
 * index 0, then recursive_loader walks the master's node tree depth-first and appends one entry
 * per node. A node whose module could not be created gets a null entry. close() destroys the
 * modules last first, then closes the link.
 */
#include "tdcbackend.h"

#include <mutex>
#include <stdexcept>

#include "modules/tdcmastermodule.h"
#include "vizerologger.h"

#ifndef TDC_BUILD_HOST
#define TDC_BUILD_HOST "unknown"
#endif
#ifndef TDC_BUILD_TIME
#define TDC_BUILD_TIME "1970-01-01 00:00:00"
#endif

namespace {

// The link may outlive the backend (the application can hold it through getHwlinkHandler), so
// its handlers reach the backend through this relay, which the backend detaches when it dies.
struct Relay {
  // Each link handler holds this lock while it calls into the backend, and the destructor holds it
  // while detaching, so a handler never runs against a backend that is being destroyed.
  std::mutex mutex;
  TDCBackend* backend = nullptr;
  TDCBackend::StatusCallback statusCallback;
};

TDCBackend::connection_status_t toConnectionStatus(qor_connection_status_t s) {
  // Numbers that match a connection_status_t value other than UNKNOWN pass through unchanged;
  // anything else, 3 included, becomes UNKNOWN.
  switch (static_cast<int>(s)) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
      return static_cast<TDCBackend::connection_status_t>(s);
    default:
      return TDCBackend::UNKNOWN;
  }
}

// Does a read of length 1 at address 0 and keeps only the link's error code; a disconnected device
// becomes std::errc::not_connected instead of an exception.
std::error_code probeRead(hwlink& link) {
  try {
    return link.read(0, 1, xfer_common::BurstType::INCR, {}).get().first;
  } catch (const xfer_defs::device_disconnected&) {
    return std::make_error_code(std::errc::not_connected);
  }
}

bool hasValue(const std::map<std::string, std::string>& device, const char* key,
              const char* value) {
  // The comparison is exact and case-sensitive; a missing key counts as a mismatch.
  const auto it = device.find(key);
  return it != device.end() && it->second == value;
}

}  // namespace

struct TDCBackend::State {
  // The link handlers reach this only through weak_ptr, so once State is gone they return without
  // doing anything.
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();
  std::shared_ptr<hwlink> link;
  // The next instance index for each type ID; each created module is given the current value.
  std::map<unsigned int, unsigned int> typeCounters;
  std::vector<std::unique_ptr<TDCSoftwareModule>> modules;
  std::optional<std::string> configurationTag;
};

TDCBackend::TDCBackend(std::string text, StatusCallback statusCallback)
    : d(std::make_unique<State>()) {
  vizero::detail::logger();
  if (!text.empty()) d->configurationTag = std::move(text);
  d->relay->backend = this;
  d->relay->statusCallback = std::move(statusCallback);
  // The handlers capture the relay weakly because the link can outlive the backend, and a strong
  // capture would keep the relay alive with it.
  std::weak_ptr<Relay> weakRelay = d->relay;
  d->link = std::make_shared<hwlink>(
      [weakRelay](const std::error_code& ec) {
        auto relay = weakRelay.lock();
        if (!relay) return;
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (relay->backend) relay->backend->hwlinkErrorHandler(ec);
      },
      [weakRelay](qor_connection_status_t s) {
        auto relay = weakRelay.lock();
        if (!relay) return;
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (!relay->backend) return;
        // Status 1 (RECONNECTING) is logged as a warning, 0 and 2 (CONNECTED, CLOSED) are not
        // logged, and every other status is logged as an error. The callback receives every status
        // either way.
        if (s == 1) {
          VZ_LOG_WARN("QOR status changed to {:s}", qor_connection_status_str(s));
        } else if (s != 0 && s != 2) {
          VZ_LOG_ERROR("QOR status changed to {:s}", qor_connection_status_str(s));
        }
        if (relay->statusCallback) relay->statusCallback(toConnectionStatus(s));
      });
}

TDCBackend::~TDCBackend() {
  close();
  // Taking the lock waits for any handler already running. After this, the handlers see a null
  // backend and skip both the error handler and the callback.
  std::lock_guard<std::mutex> lock(d->relay->mutex);
  d->relay->backend = nullptr;
  d->relay->statusCallback = nullptr;
}

void TDCBackend::hwlinkErrorHandler(const std::error_code& ec) {
  VZ_LOG_ERROR("HWLINK error: {:s}", ec.message());
}

bool TDCBackend::deviceFilter(std::map<std::string, std::string> device) {
  const auto family = [&](const char* cls, const char* vid, const char* pid) {
    return hasValue(device, "device_class", cls) && hasValue(device, "vendor_id", vid) &&
           hasValue(device, "product_id", pid);
  };
  return family("LibFTDI", "0x0403", "0x6c68") || family("D3XX", "0x0403", "0x601f") ||
         family("fx3", "0x04b4", "0x00f1");
}

std::vector<TDCBackend::DeviceDescription> TDCBackend::getDevices() {
  return d->link->getDevices([](const DeviceDescription& device) { return deviceFilter(device); });
}

std::vector<TDCBackend::DeviceDescription> TDCBackend::getDevices(
    std::function<bool(std::map<std::string, std::string>)> filter) {
  // An empty filter is passed on as empty rather than wrapped, since calling an empty
  // std::function would throw.
  if (!filter) return d->link->getDevices({});
  return d->link->getDevices([&filter](const DeviceDescription& device) { return filter(device); });
}

std::pair<std::error_code, std::string> TDCBackend::open(std::string serialNumber,
                                                         std::chrono::milliseconds timeout_ms) {
  // The candidates are only the devices deviceFilter accepts; if none matches, the result is
  // std::errc::no_such_device.
  const auto devices = getDevices();
  const DeviceDescription* chosen = nullptr;
  for (const auto& device : devices) {
    if (serialNumber.empty()) {
      chosen = &device;
      break;
    }
    const auto it = device.find("serial_number");
    if (it == device.end()) {
      // Such a device can't be the one asked for; look at the others.
      VZ_LOG_WARN("Selected device missing serialNumber property");
      continue;
    }
    if (it->second == serialNumber) {
      chosen = &device;
      break;
    }
  }
  if (!chosen) return {std::make_error_code(std::errc::no_such_device), std::string()};
  const auto it = chosen->find("serial_number");
  // The serial returned is empty only when an empty serialNumber chose a device that has no
  // serial_number key.
  std::string serial = it != chosen->end() ? it->second : std::string();
  return {open(*chosen, {}, timeout_ms), std::move(serial)};
}

std::error_code TDCBackend::probe() {
  // The short timeout keeps a probe of an unresponsive device brief; a successful open() replaces
  // it with the caller's timeout at the end.
  d->link->setTimeout(std::chrono::milliseconds(250));
  probeRead(*d->link);
  // Only the outcome of the second read is returned; the result of the first read is discarded.
  return probeRead(*d->link);
}

std::error_code TDCBackend::open(const DeviceDescription& device,
                                 const std::map<std::string, std::string>& arguments,
                                 std::chrono::milliseconds timeout_ms) {
  const bool legacyCapable =
      hasValue(device, "device_class", "LibFTDI") && hasValue(device, "product_id", "0x6c68");
  // The modules were created on this link, so a second open is refused until close() has removed
  // them.
  if (!d->modules.empty()) return std::make_error_code(std::errc::already_connected);

  hwlink& link = *d->link;
  bool fallback = false;
  if (const std::error_code ec = link.open(device, arguments, 0, 1)) {
    // A protocol mismatch on a legacy-capable device is the only open failure that leads to the
    // legacy path; every other failure is returned as is.
    if (ec == make_error_code(hwlinkError::protocol_mismatch) && legacyCapable) {
      VZ_LOG_WARN("Hwlink reported \"{:s}\", trying legacy link anyway on Tessal", ec.message());
      fallback = true;
    } else {
      VZ_LOG_ERROR("Unable to open hwlink: {:s}", ec.message());
      return ec;
    }
  }
  if (!fallback && link.isConnected()) {
    // A link that opened normally is still probed, and a failed probe sends a legacy-capable
    // device down the legacy path.
    if (probe() && legacyCapable) fallback = true;
  }
  if (fallback) {
    // The link may be open here (after a failed probe) or not (after a protocol mismatch), so it
    // is closed only when connected before reopening.
    if (link.isConnected()) link.close();
    // A copy of the description with device_class set to "legacy" selects the legacy link and
    // leaves the caller's description untouched.
    DeviceDescription legacy = device;
    legacy["device_class"] = "legacy";
    if (const std::error_code ec = link.open(legacy, arguments, 0, 1)) {
      VZ_LOG_ERROR("Unable to open hwlink: {:s}", ec.message());
      return ec;
    }
    if (const std::error_code ec = probe()) {
      VZ_LOG_ERROR("Can't communicate with device: {:s}", ec.message());
      // A legacy link that cannot be probed is closed, so the backend is not left half-open.
      link.close();
      return ec;
    }
    VZ_LOG_WARN(
        "Using legacy/ZAV interface. Use only for recovery mode. Consider upgrading your "
        "firmware.");
  }
  link.setTimeout(timeout_ms);
  return {};
}

void TDCBackend::close() {
  // Last first: a module may still look up the modules it depends on while it restores its
  // defaults, and those always come earlier in the list.
  while (!d->modules.empty()) {
    // The module leaves the list before its destructor runs, so the list holds only live modules
    // while that destructor works.
    std::unique_ptr<TDCSoftwareModule> module = std::move(d->modules.back());
    d->modules.pop_back();
    module.reset();
  }
  // Instance indices start again at 0 with the next load.
  d->typeCounters.clear();
  // The link closes only after every module has been destroyed, so modules can still reach the
  // device while restoring their defaults.
  d->link->close();
}

std::string TDCBackend::connection_status_str(connection_status_t status) {
  // Round-trips through toConnectionStatus, so an unknown status such as 9 prints as UNKNOWN's
  // name.
  return qor_connection_status_str(static_cast<qor_connection_status_t>(
      toConnectionStatus(static_cast<qor_connection_status_t>(status))));
}

std::shared_ptr<hwlink> TDCBackend::getHwlinkHandler() {
  return d->link;
}

const std::optional<std::string>& TDCBackend::configurationTag() const {
  return d->configurationTag;
}

std::string TDCBackend::version() {
  return "1.21.5";
}

std::string TDCBackend::buildInfo() {
  return "Version v" + version() + " built by " TDC_BUILD_HOST " at " TDC_BUILD_TIME " ";
}

void TDCBackend::loadModules(unsigned int address) {
  if (!d->modules.empty()) throw std::runtime_error("Modules already loaded");
  // The master goes in first, at index 0, where internalModuleLoader expects it. If create throws,
  // the list stays empty.
  d->modules.push_back(TDCMasterModule::create(*d->link, *this, address));
  internalModuleLoader();
}

void TDCBackend::loadModules(std::string fileName) {
  if (!d->modules.empty()) throw std::runtime_error("Modules already loaded");
  d->modules.push_back(TDCMasterModule::create(*d->link, *this, std::move(fileName)));
  internalModuleLoader();
}

const std::vector<std::unique_ptr<TDCSoftwareModule>>& TDCBackend::getModules() const {
  return d->modules;
}

void TDCBackend::setModuleLoadFailureCB(ModuleLoadFailureCB callback) {
  moduleLoadFailureCB = std::move(callback);
}

void TDCBackend::internalModuleLoader() {
  auto& master = static_cast<TDCMasterModule&>(*d->modules.front());
  std::vector<std::shared_ptr<TDCSoftwareModule::Node>> nodes = master.getNodes();
  // Starts at -1 so that the first recursive_loader call runs at depth 0 and skips the master's
  // own record.
  int depth = -1;
  recursive_loader(nodes, depth, nullptr);
}

void TDCBackend::recursive_loader(std::vector<std::shared_ptr<TDCSoftwareModule::Node>>& nodes,
                                  int& depth, TDCSoftwareModule* const parent) {
  ++depth;
  // At the top level the first record is the master's own.
  for (std::size_t i = depth == 0 ? 1 : 0; i < nodes.size(); ++i) {
    const std::shared_ptr<TDCSoftwareModule::Node>& node = nodes[i];
    // There is one counter per type ID across the whole tree, and it grows only when a module is
    // created. So if the first of two nodes of one type fails, the second still gets index 0.
    unsigned int& counter = d->typeCounters[node->typeID];
    std::optional<std::string> name;
    std::unique_ptr<TDCSoftwareModule> module;

    const auto fail = [&](ModuleFailureReason reason, const std::string& message) {
      if (moduleLoadFailureCB) moduleLoadFailureCB(node->address, name, reason, message);
    };
    const auto label = [&name]() -> std::string { return name ? *name : "Unknown"; };

    try {
      // name is handed to create by reference and read afterwards, so whatever it holds when
      // create throws goes to the log and the callback; label() falls back to "Unknown".
      module = TDCSoftwareModule::create(*d->link, counter, *this, parent, node, name);
    } catch (const unknown_typeid&) {
      VZ_LOG_WARN("Unknwon module @ 0x{:08x} - TypeID: 0x{:08x}", node->address, node->typeID);
      fail(UNKNOWN_TYPE, "Unknown module type");
    } catch (const not_present&) {
      VZ_LOG_ERROR("Failed to verify presence of module at 0x{:08x} ({:s})", node->address,
                   label());
      fail(NOT_PRESENT, "Module not present");
    } catch (const VersionException& e) {
      VZ_LOG_ERROR("Failed to load module at 0x{:08x} ({:s}): unsupported version ({:s})",
                   node->address, label(), e.what());
      fail(UNSUPPORTED_VERSION, e.what());
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("For some reason, module at 0x{:08x} ({:s}) can't be loaded: {:s}",
                   node->address, label(), e.what());
      fail(GENERIC_ERROR, e.what());
    }

    TDCSoftwareModule* const created = module.get();
    if (created) ++counter;
    // A failed node still gets a null entry, so positions in the list follow the tree's
    // depth-first pre-order.
    d->modules.push_back(std::move(module));

    if (!node->children.empty()) {
      if (!created) {
        VZ_LOG_WARN("Failed to load module at 0x{:08x} - {:d} childrens will be orphan",
                    node->address, node->children.size());
      }
      // Children are loaded even when their parent failed, with a null parent; their own creation
      // decides whether each of them fails.
      recursive_loader(node->children, depth, created);
    }
  }
  // Restores the depth for the caller's level.
  --depth;
}
