// The virtual instrument as a device of the link: a DeviceProvider whose devices are simulated
// instruments, and an RAII handle that installs them process-wide.
//
//   auto sim = tdcsim::install("current");          // a preset name or a description file
//   hwlink link(onError, onStatus);
//   link.open(sim.device(), {}, 0, 1);
//   sim.instrument().disconnect();                   // fault injection, model state, time
//
// An instrument whose description says "link": "legacy" answers every open that does not ask
// for the legacy protocol (device_class "legacy") with hwlinkError::protocol_mismatch, and
// other instruments refuse the legacy protocol the same way. One link at a time may have an
// instrument open; a second open gets hwlinkError::open_failed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "description.h"
#include "driver.h"
#include "instrument.h"

namespace tdcsim {

// The link's provider of virtual instruments; thread-safe.
class SimProvider final : public hwlink_driver::DeviceProvider {
 public:
  // Adds an instrument. DescriptionError for a bad description or a serial number in use.
  std::shared_ptr<Instrument> add(Description description);
  // Removes an instrument: it disappears from the device list and an open link sees it
  // disconnect.
  void remove(const Instrument& instrument);
  // The instruments it holds, in the order they were added.
  std::vector<std::shared_ptr<Instrument>> instruments() const;
  // The instrument with this serial number, or null.
  std::shared_ptr<Instrument> find(const std::string& serialNumber) const;

  // The device descriptions of its instruments.
  std::vector<hwlink_driver::DeviceDescription> devices() override;
  bool claims(const hwlink_driver::DeviceDescription& device) override;
  std::unique_ptr<hwlink_driver::Transport> open(const hwlink_driver::DeviceDescription& device,
                                                 const hwlink_driver::Arguments& arguments,
                                                 hwlink_driver::Sink& sink,
                                                 std::error_code& ec) override;
  // "sim": descriptions that name this scheme are opened by a provider of virtual instruments.
  std::string scheme() const override { return "sim"; }

 private:
  std::shared_ptr<Instrument> match(const hwlink_driver::DeviceDescription& device) const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Instrument>> instruments_;
};

// Instruments installed for the lifetime of the handle. Destroying it unregisters the provider
// and disconnects the instruments (a link that has one open sees the device go away).
class Installation {
 public:
  // No instruments (a moved-from installation looks the same).
  Installation() = default;
  // Builds the instruments and registers their provider (through the registration hook when
  // one is set). DescriptionError for a bad description or a serial number used twice.
  explicit Installation(std::vector<Description> descriptions);
  ~Installation();
  // Takes over the other installation's instruments; the other one is left empty.
  Installation(Installation&&) noexcept = default;
  // Releases this installation's instruments, then takes over the other one's.
  Installation& operator=(Installation&& other) noexcept;
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Number of instruments installed.
  std::size_t size() const;
  // std::out_of_range for an index past the end.
  Instrument& instrument(std::size_t index = 0) const;
  // The device description of the `index`th instrument, to pass to hwlink::open.
  // std::out_of_range for an index past the end.
  hwlink_driver::DeviceDescription device(std::size_t index = 0) const;
  // The provider holding the instruments (not valid on an empty or moved-from installation).
  SimProvider& provider() const { return *provider_; }

 private:
  void release() noexcept;

  std::shared_ptr<SimProvider> provider_;
  std::vector<std::shared_ptr<Instrument>> instruments_;
  hwlink_driver::ProviderRegistration registration_;
};

// How an installation puts its provider into the link's registry. By default it registers the
// provider itself; a hook may register something that reaches it another way (through the
// plugin interface, over the network). An empty hook restores the default.
using RegistrationHook =
    std::function<hwlink_driver::ProviderRegistration(std::shared_ptr<SimProvider>)>;
// Sets the hook that later installations use (process-wide, thread-safe).
void setRegistrationHook(RegistrationHook hook);

// Installs one instrument: a description, or a preset name / description file.
Installation install(Description description);
// Installs the preset of this name, else the description file at this path.
// DescriptionError when it is neither or the description is bad.
Installation install(const std::string& presetOrFile);
// Installs several instruments at once, under one provider.
Installation install(std::vector<Description> descriptions);

// The address scheme "sim": "sim:PRESET" or "sim:FILE.json" ("sim:" alone is the current
// preset) installs that virtual instrument for as long as the device is open. A second virtual
// instrument of a description in use gets a serial number of its own ("VTDC-0001-2"), so that
// the link opens the new one. Options: "time_scale" (simulated seconds per real second).
// Refusals are hwlink_driver::AddressError with std::errc::invalid_argument ("unknown preset
// 'x'; presets: ...", "virtual instrument 'f.json': ..."). Registers the scheme with the link
// once per process; later calls do nothing.
void registerAddressScheme();
// The virtual instrument that a "sim:" address installed and that is still open, by serial
// number; null when there is none.
std::shared_ptr<Instrument> reachedInstrument(const std::string& serialNumber);

}  // namespace tdcsim
