// Extension point of the device link: where a kind of device plugs in.
//
// A DeviceProvider lists the devices it can reach and opens one into a Transport. The transport
// performs word transfers synchronously on the caller's thread and reports what the device does
// on its own initiative through the Sink that hwlink hands it at open. Providers are registered
// process-wide; hwlink::getDevices lists the devices of all of them, and hwlink::open hands a
// description back to the first provider that claims it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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
};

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
