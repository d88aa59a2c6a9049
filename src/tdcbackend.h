// The handle an application creates first: lists instruments, opens one, reports link status
// changes, loads the firmware module tree and owns the module objects.
#pragma once

#include "tdcexport.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hwlink.h"
#include "modules/tdcmastermodule.h"
#include "modules/tdcsoftwaremodule.h"
#include "tdcerrors.h"

class TDCMasterModule;

class TDC_API TDCBackend {
 public:
  // Link connection status, numerically the link library's qor_connection_status_t.
  enum connection_status_t : int {
    CONNECTED = 0,
    RECONNECTING = 1,
    CLOSED = 2,
    UNKNOWN = 3,
    DISCONNECTED = 4,
    LINK_ERROR = 5,
    DEVICE_REMOVED = 6,
  };

  // Why a node of the module tree got no module object (see setModuleLoadFailureCB).
  enum ModuleFailureReason : int {
    GENERIC_ERROR = 0,
    UNKNOWN_TYPE = 1,
    UNSUPPORTED_VERSION = 2,
    NOT_PRESENT = 4,
  };

  // Called with every change of the link's connection status.
  using StatusCallback = std::function<void(connection_status_t)>;
  // Called for every node of the module tree whose module could not be created: its address,
  // its name when known, the reason and a message.
  using ModuleLoadFailureCB =
      std::function<void(unsigned int address, std::optional<std::string> name,
                         ModuleFailureReason reason, std::string message)>;
  // An instrument as the link lists it: keys such as "serial_number", "device_class",
  // "vendor_id" and "product_id", with their values.
  using DeviceDescription = std::map<std::string, std::string>;

  // Where the master module of an instrument's firmware sits (the address for loadModules).
  static constexpr unsigned int MasterDefaultAddress = 0;

  // Limits on a module tree image (the master module's): the image may not exceed this many
  // bytes, nor nest modules deeper than this many levels.
  static constexpr unsigned int MaxTreeImageBytes = TDCMasterModule::MaxImageBytes;
  // Deepest nesting of modules a tree image may have.
  static constexpr unsigned int MaxTreeDepth = TDCMasterModule::MaxTreeDepth;

  // `text` is kept as the backend's configuration tag (nothing reads it); an empty text keeps
  // none. The status callback runs on the link's delivery thread and must not call open/close.
  explicit TDCBackend(std::string text = {}, StatusCallback statusCallback = {});
  ~TDCBackend();
  TDCBackend(const TDCBackend&) = delete;
  TDCBackend& operator=(const TDCBackend&) = delete;

  // True for the instrument families this library drives (exact, case-sensitive matches).
  // A description lacking one of the keys is not accepted.
  static bool deviceFilter(std::map<std::string, std::string> device);
  // The instruments the link lists that deviceFilter accepts.
  std::vector<DeviceDescription> getDevices();
  // The instruments the link lists that `filter` accepts (all of them for an empty filter).
  std::vector<DeviceDescription> getDevices(
      std::function<bool(std::map<std::string, std::string>)> filter);

  // Opens the device with this serial number (the first device when empty); returns the serial
  // number of the device opened.
  std::pair<std::error_code, std::string> open(std::string serialNumber,
                                               std::chrono::milliseconds timeout_ms);
  // Opens the instrument of this description with the link's `arguments`; an instrument of the
  // previous generation that refuses the current link protocol is opened through the legacy
  // link, with a warning. Fails with std::errc::already_connected while modules are loaded.
  std::error_code open(const DeviceDescription& device,
                       const std::map<std::string, std::string>& arguments,
                       std::chrono::milliseconds timeout_ms);
  // Destroys the modules (last first) and closes the link. Harmless when nothing is open.
  void close();

  // The status's name, as the link library spells it.
  static std::string connection_status_str(connection_status_t status);
  // The device link this backend transfers through.
  std::shared_ptr<hwlink> getHwlinkHandler();
  // The text given to the constructor, if any.
  const std::optional<std::string>& configurationTag() const;

  // The library's version, "1.21.5".
  static std::string version();
  // "Version v{version} built by {host} at {date and time}".
  static std::string buildInfo();

  // Reads the module tree from the master module at `address` and creates one module per node.
  // Throws std::runtime_error("Modules already loaded") unless the list is empty.
  void loadModules(unsigned int address);
  // The same with the tree image taken from a binary file; the master is still probed on the
  // device.
  void loadModules(std::string fileName);
  // The module list: entry 0 is the master, then depth-first pre-order; null where a node's
  // module could not be created.
  const std::vector<std::unique_ptr<TDCSoftwareModule>>& getModules() const;
  // Installs the callback told about nodes that got no module; set it before loadModules.
  void setModuleLoadFailureCB(ModuleLoadFailureCB callback);

 private:
  struct State;
  void hwlinkErrorHandler(const std::error_code& ec);
  std::error_code probe();
  void internalModuleLoader();
  void recursive_loader(std::vector<std::shared_ptr<TDCSoftwareModule::Node>>& nodes, int& depth,
                        TDCSoftwareModule* const parent);

  std::unique_ptr<State> d;
  ModuleLoadFailureCB moduleLoadFailureCB;
};
