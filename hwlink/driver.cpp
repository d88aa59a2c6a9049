// Provider registry and the abandoned-transfer code of the device link's extension point.
#include "driver.h"

#include "plugins/plugins.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace hwlink_driver {
namespace {

// Category of the code that abandoned() returns; only value 1 has a message of its own.
class DriverCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "hwlink_driver"; }
  std::string message(int value) const override {
    return value == 1 ? "Transfer abandoned by the device" : "Unknown driver error";
  }
};

// One mutex guards both the provider list, kept in registration order, and the scheme map, kept
// sorted by name.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<DeviceProvider>> providers;
  std::map<std::string, std::shared_ptr<AddressScheme>> schemes;
};

// Never destroyed: providers held by static objects may unregister during process exit, after
// function-local statics of this file would already be gone.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

// The category is one static object, so every returned code compares equal to the others, since
// error_code equality checks both category identity and value.
std::error_code abandoned() noexcept {
  static const DriverCategory category;
  return {1, category};
}

// Null is ignored, and a provider already held (same pointer) is not added twice, so it keeps its
// first position.
void registerProvider(std::shared_ptr<DeviceProvider> provider) {
  if (!provider) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (std::find(r.providers.begin(), r.providers.end(), provider) != r.providers.end()) return;
  r.providers.push_back(std::move(provider));
}

void unregisterProvider(const DeviceProvider* provider) {
  if (!provider) return;
  std::shared_ptr<DeviceProvider> last;  // released outside the lock
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.providers.begin(), r.providers.end(),
                         [provider](const auto& p) { return p.get() == provider; });
  if (it == r.providers.end()) return;
  // Moving the entry into `last` makes its destructor, if this held the final reference, run only
  // after the lock is released.
  last = std::move(*it);
  r.providers.erase(it);
}

// Returns a copy, so callers walk the providers without holding the registry mutex.
std::vector<std::shared_ptr<DeviceProvider>> providers() {
  // Plugins join the registry the first time anyone looks at it.
  hwlink_plugins::loadConfigured();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.providers;
}

void registerScheme(const std::string& name, std::shared_ptr<AddressScheme> scheme) {
  std::shared_ptr<AddressScheme> replaced;  // released outside the lock
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // operator[] makes an empty slot for a new name, and a null scheme then erases it:
  // registerScheme("sim", nullptr) unregisters "sim".
  auto& slot = r.schemes[name];
  replaced = std::move(slot);
  slot = std::move(scheme);
  if (!slot) r.schemes.erase(name);
}

std::shared_ptr<AddressScheme> findScheme(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.schemes.find(name);
  return it == r.schemes.end() ? nullptr : it->second;
}

std::vector<std::string> schemeNames() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& [name, scheme] : r.schemes) names.push_back(name);
  return names;
}

ProviderRegistration::ProviderRegistration(std::shared_ptr<DeviceProvider> provider)
    : provider_(std::move(provider)) {
  registerProvider(provider_);
}

// Registrations are not counted: two handles holding one provider share a single registry entry,
// and the first destroyed removes it. A moved-from handle holds null and unregisters nothing.
ProviderRegistration::~ProviderRegistration() {
  if (provider_) unregisterProvider(provider_.get());
}

ProviderRegistration::ProviderRegistration(ProviderRegistration&& other) noexcept
    : provider_(std::move(other.provider_)) {}

ProviderRegistration& ProviderRegistration::operator=(ProviderRegistration&& other) noexcept {
  // Without this check, self-assignment would unregister the provider the handle keeps.
  if (this != &other) {
    if (provider_) unregisterProvider(provider_.get());
    provider_ = std::move(other.provider_);
  }
  return *this;
}

}  // namespace hwlink_driver
