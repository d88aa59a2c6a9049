// Extension point of the device link: where a kind of device plugs in.
//
// A DeviceProvider lists the devices it can reach and opens one into a Transport. The transport
// performs word transfers synchronously on the caller's thread and reports what the device does
// on its own initiative through the Sink that hwlink hands it at open. Providers are registered
// process-wide; hwlink::getDevices lists the devices of all of them, and hwlink::open hands a
// description back to the provider that claims it: among the providers that name the scheme of a
// description's "scheme" key when it has one, else the first that claims it.
//
// Address schemes ("sim:current", "tcp://host:5555/SN") are registered process-wide as well: a
// scheme reaches the device an address names (registering the provider it needs) and gives the
// description to open.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "hwlink_ext.h"

namespace hwlink_driver {

// A device as a provider lists it (key/value pairs such as serial, class, vendor, product).
using DeviceDescription = std::map<std::string, std::string>;
// Arguments of hwlink::open, handed to the provider as they came.
using Arguments = std::map<std::string, std::string>;

// A transport returns this from a transfer it gave up on without an answer (the device vanished
// mid-transfer). hwlink then breaks the transfer's promise, which callers see as
// xfer_defs::device_disconnected.
std::error_code abandoned() noexcept;

// Device-initiated traffic. Calls never block and may come from any device-side thread; they
// are queued and delivered in arrival order on the link's delivery thread.
class Sink {
 public:
  virtual ~Sink() = default;
  // A register-range push: `words` were written by the device starting at `address`.
  virtual void push(std::uint32_t address, std::vector<std::uint32_t> words,
                    std::error_code ec = {}) = 0;
  // The device dropped a push into [first, last] (reported to the range's event handler).
  virtual void pushDropped(std::uint32_t first, std::uint32_t last, std::error_code ec) = 0;
  // A block of a data stream.
  virtual void stream(std::uint8_t streamId, std::vector<std::uint32_t> words) = 0;
  // A connection status change, passed on to the link's status handler.
  virtual void status(qor_connection_status_t status) = 0;
  // An asynchronous error of the device, passed on to the link's error handler.
  virtual void error(std::error_code ec) = 0;
  // The device is gone: hwlink marks the link not connected and refuses further transfers.
  virtual void disconnected() = 0;
};

// An open connection to one device, made by DeviceProvider::open and owned by the link.
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads `count` words into `out`. Must be safe to call from several threads at once.
  virtual std::error_code read(std::uint32_t address, std::uint32_t count,
                               xfer_common::BurstType burst, std::vector<std::uint32_t>& out,
                               std::chrono::milliseconds timeout) = 0;
  // Writes `words` from `address` on. Must be safe to call from several threads at once.
  virtual std::error_code write(std::uint32_t address, const std::vector<std::uint32_t>& words,
                                xfer_common::BurstType burst,
                                std::chrono::milliseconds timeout) = 0;
  // Ends the connection. After it returns the transport calls its sink no more.
  virtual void close() = 0;
};

// A kind of device (USB hardware, the virtual instrument, a scripted fake, a remote server):
// lists its devices and opens them.
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // The devices reachable now; may be called from any thread.
  virtual std::vector<DeviceDescription> devices() = 0;
  // True when `device` names one of this provider's devices (it may be a modified copy of a
  // listed description, such as the backend's legacy-link copy).
  virtual bool claims(const DeviceDescription& device) = 0;
  // Opens the device; on failure returns null and sets `ec`.
  virtual std::unique_ptr<Transport> open(const DeviceDescription& device,
                                          const Arguments& arguments, Sink& sink,
                                          std::error_code& ec) = 0;
  // The address scheme whose devices this provider opens ("sim", "tcp"), or empty.
  virtual std::string scheme() const { return {}; }
};

// The key of a description that names the scheme of the provider that must open it; the link
// takes it out before it hands the description to that provider.
inline constexpr const char* kSchemeKey = "scheme";

// Why an address reaches no device. code() says what kind of failure it is
// (std::errc::no_such_device: nothing there; std::errc::invalid_argument: a malformed address or
// option; a provider's own code otherwise); what() is the whole text for people.
class AddressError : public std::runtime_error {
 public:
  // An address that can't be reached for `code`, said in `text`.
  AddressError(std::error_code code, const std::string& text)
      : std::runtime_error(text), code_(code) {}
  // Why: invalid_argument for a malformed address, no_such_device when nothing is there, ...
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// A kind of address, "SCHEME:REST": how the devices it names are reached.
class AddressScheme {
 public:
  virtual ~AddressScheme() = default;
  // What an address reached: the description to open (with kSchemeKey set) and what must stay
  // alive while the device is open (a provider's registration, a virtual instrument).
  struct Reached {
    DeviceDescription device;         // the description the link opens it by
    std::shared_ptr<void> keepAlive;  // what must live while it is open (a provider, a sim)
  };
  // Reaches the device at `address` (the whole address, scheme included). `options` are the
  // scheme's own ("keys", "time_scale"). Throws AddressError.
  virtual Reached reach(const std::string& address, const Arguments& options) = 0;
  // Addresses of this scheme worth offering without a search (built-in virtual instruments).
  virtual std::vector<std::string> addresses() { return {}; }
  // The addresses of the instruments an address stands for: one per member for the address of
  // a group of instruments, else the address itself. Throws AddressError.
  virtual std::vector<std::string> members(const std::string& address) { return {address}; }
};

// Registers the scheme under its name ("sim", "tcp"); a later registration under the same name
// replaces it. Process-wide, thread-safe.
void registerScheme(const std::string& name, std::shared_ptr<AddressScheme> scheme);
// The scheme registered under this name, or null.
std::shared_ptr<AddressScheme> findScheme(const std::string& name);
// Names of the registered schemes, sorted.
std::vector<std::string> schemeNames();

// Process-wide provider registry. Providers are asked in registration order.
void registerProvider(std::shared_ptr<DeviceProvider> provider);
// Removes a provider: its devices are no longer listed or opened. Unknown providers are ignored.
void unregisterProvider(const DeviceProvider* provider);
// The registered providers, in registration order.
std::vector<std::shared_ptr<DeviceProvider>> providers();

// Registers a provider for the lifetime of the handle.
class ProviderRegistration {
 public:
  ProviderRegistration() = default;
  // Registers `provider` until the handle is destroyed.
  explicit ProviderRegistration(std::shared_ptr<DeviceProvider> provider);
  ~ProviderRegistration();
  // Takes over the registration; `other` then holds none.
  ProviderRegistration(ProviderRegistration&& other) noexcept;
  // Unregisters the provider held, then takes over `other`'s registration.
  ProviderRegistration& operator=(ProviderRegistration&& other) noexcept;
  ProviderRegistration(const ProviderRegistration&) = delete;
  ProviderRegistration& operator=(const ProviderRegistration&) = delete;
  // The registered provider (null for a handle that holds none).
  const std::shared_ptr<DeviceProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<DeviceProvider> provider_;
};

}  // namespace hwlink_driver
