/*
 * Serves simulated instruments to the link as devices. SimProvider keeps a mutex-guarded list of
 * shared Instrument objects with distinct serial numbers, lists their device descriptions, maps a
 * description back to one of them, and wraps each opened session in a SimTransport that forwards
 * reads and writes to the instrument. Installation builds a provider from descriptions and
 * registers it, through the process-wide hook when one is set. On release it drops that
 * registration before it disconnects the instruments. The install overloads only turn their
 * arguments into a list of descriptions for an Installation.
 */
#include "provider.h"

#include <algorithm>
#include <stdexcept>

namespace tdcsim {
namespace {

// Returns a pointer into `d`, so it is valid only while `d` is alive; null when the key is absent.
const std::string* get(const hwlink_driver::DeviceDescription& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

class SimTransport final : public hwlink_driver::Transport {
 public:
  // The shared pointer keeps the instrument alive while the transport exists, even after the
  // provider has removed it; `session` names this open to the instrument.
  SimTransport(std::shared_ptr<Instrument> instrument, Instrument::Session session)
      : instrument_(std::move(instrument)), session_(session) {}
  ~SimTransport() override { instrument_->close(session_); }

  std::error_code read(std::uint32_t address, std::uint32_t count, xfer_common::BurstType burst,
                       std::vector<std::uint32_t>& out,
                       std::chrono::milliseconds timeout) override {
    return instrument_->read(session_, address, count, burst, out, timeout);
  }
  std::error_code write(std::uint32_t address, const std::vector<std::uint32_t>& words,
                        xfer_common::BurstType burst, std::chrono::milliseconds timeout) override {
    return instrument_->write(session_, address, words, burst, timeout);
  }
  void close() override { instrument_->close(session_); }

 private:
  const std::shared_ptr<Instrument> instrument_;
  const Instrument::Session session_;
};

// Function-local: a hook may be set during static initialisation of another file.
struct HookSlot {
  std::mutex mutex;
  RegistrationHook hook;
};
HookSlot& hookSlot() {
  static HookSlot slot;
  return slot;
}

}  // namespace

void setRegistrationHook(RegistrationHook hook) {
  std::lock_guard lock(hookSlot().mutex);
  hookSlot().hook = std::move(hook);
}

// The instrument is built before the lock is taken, so a description that throws leaves the list
// untouched. The duplicate check and the push share one lock, so two concurrent adds with one
// serial number cannot both succeed.
std::shared_ptr<Instrument> SimProvider::add(Description description) {
  auto instrument = std::make_shared<Instrument>(std::move(description));
  std::lock_guard lock(mutex_);
  for (const auto& other : instruments_) {
    if (other->description().serial_number == instrument->description().serial_number) {
      throw DescriptionError("serial number '" + instrument->description().serial_number +
                             "' is in use by another virtual instrument");
    }
  }
  instruments_.push_back(instrument);
  return instrument;
}

// Matches by address, not by serial number; an instrument the provider does not hold is ignored.
// `removed` keeps it alive after it leaves the list, so disconnect runs outside the lock.
void SimProvider::remove(const Instrument& instrument) {
  std::shared_ptr<Instrument> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(instruments_.begin(), instruments_.end(),
                           [&](const auto& p) { return p.get() == &instrument; });
    if (it == instruments_.end()) return;
    removed = std::move(*it);
    instruments_.erase(it);
  }
  removed->disconnect();
}

std::vector<std::shared_ptr<Instrument>> SimProvider::instruments() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can iterate without holding the provider's lock.
  return instruments_;
}

std::shared_ptr<Instrument> SimProvider::find(const std::string& serialNumber) const {
  std::lock_guard lock(mutex_);
  for (const auto& i : instruments_) {
    if (i->description().serial_number == serialNumber) return i;
  }
  return nullptr;
}

std::vector<hwlink_driver::DeviceDescription> SimProvider::devices() {
  std::vector<hwlink_driver::DeviceDescription> list;
  // Works on that snapshot, so each device() call runs without the lock.
  for (const auto& i : instruments()) list.push_back(i->device());
  return list;
}

// A description names one of ours when its serial number, vendor and product match; the device
// class may be the instrument's own or "legacy" (the backend's copy for the legacy link).
std::shared_ptr<Instrument> SimProvider::match(const hwlink_driver::DeviceDescription& d) const {
  // Worked case: {serial_number: X, device_class: legacy} with no vendor_id matches instrument X,
  // because a key missing on either side is not compared. "legacy" always passes here; open
  // decides whether the protocol fits.
  const std::string* serial = get(d, "serial_number");
  if (!serial) return nullptr;
  auto instrument = find(*serial);
  if (!instrument) return nullptr;
  const auto own = instrument->device();
  for (const char* key : {"vendor_id", "product_id"}) {
    const std::string* mine = get(own, key);
    const std::string* theirs = get(d, key);
    if (mine && theirs && *mine != *theirs) return nullptr;
  }
  const std::string* cls = get(d, "device_class");
  const std::string* ownCls = get(own, "device_class");
  if (cls && *cls != "legacy" && ownCls && *cls != *ownCls) return nullptr;
  return instrument;
}

bool SimProvider::claims(const hwlink_driver::DeviceDescription& device) {
  return match(device) != nullptr;
}

std::unique_ptr<hwlink_driver::Transport> SimProvider::open(
    const hwlink_driver::DeviceDescription& device, const hwlink_driver::Arguments& /*arguments*/,
    hwlink_driver::Sink& sink, std::error_code& ec) {
  auto instrument = match(device);
  if (!instrument) {
    ec = make_error_code(hwlinkError::no_such_device);
    return nullptr;
  }
  const std::string* cls = get(device, "device_class");
  // A legacy request to a non-legacy instrument, or the reverse, fails here, after matching has
  // already succeeded.
  const bool legacyRequested = cls && *cls == "legacy";
  if (legacyRequested != instrument->description().legacy_link) {
    ec = make_error_code(hwlinkError::protocol_mismatch);
    return nullptr;
  }
  Instrument::Session session = 0;
  // The instrument sets `session` and reports refusals, such as a second open, through `ec`; no
  // transport is built then.
  ec = instrument->open(sink, session);
  if (ec) return nullptr;
  return std::make_unique<SimTransport>(std::move(instrument), session);
}

// ---------------------------------------------------------------------------------------------

Installation::Installation(std::vector<Description> descriptions)
    : provider_(std::make_shared<SimProvider>()) {
  // A duplicate serial number throws from add partway through the loop, before any registration
  // exists.
  for (auto& d : descriptions) instruments_.push_back(provider_->add(std::move(d)));
  RegistrationHook hook;
  {
    std::lock_guard lock(hookSlot().mutex);
    // The hook is copied out so that it runs below without the slot's lock held.
    hook = hookSlot().hook;
  }
  registration_ = hook ? hook(provider_) : hwlink_driver::ProviderRegistration(provider_);
}

Installation::~Installation() {
  release();
}

Installation& Installation::operator=(Installation&& other) noexcept {
  if (this != &other) {
    // Releases the current instruments first, so their registration is not overwritten while it is
    // still live.
    release();
    provider_ = std::move(other.provider_);
    instruments_ = std::move(other.instruments_);
    registration_ = std::move(other.registration_);
  }
  return *this;
}

void Installation::release() noexcept {
  // The registration is dropped first, so the link's registry stops offering the provider before
  // its instruments disconnect.
  registration_ = hwlink_driver::ProviderRegistration();
  for (const auto& i : instruments_) i->disconnect();
  instruments_.clear();
  provider_.reset();
}

std::size_t Installation::size() const {
  return instruments_.size();
}

Instrument& Installation::instrument(std::size_t index) const {
  // Worked case: with two instruments, index 2 throws and index 1 returns the second.
  if (index >= instruments_.size()) throw std::out_of_range("no virtual instrument at that index");
  return *instruments_[index];
}

hwlink_driver::DeviceDescription Installation::device(std::size_t index) const {
  return instrument(index).device();
}

Installation install(Description description) {
  std::vector<Description> list;
  list.push_back(std::move(description));
  return Installation(std::move(list));
}

Installation install(const std::string& nameOrPath) {
  // presetOrFile resolves the name or path and throws DescriptionError when neither applies.
  return install(presetOrFile(nameOrPath));
}

Installation install(std::vector<Description> descriptions) {
  return Installation(std::move(descriptions));
}

}  // namespace tdcsim
