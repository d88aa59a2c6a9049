// The address scheme "sim": virtual instruments installed on demand for an open device.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "provider.h"
#include "simgroup.h"

namespace tdcsim {
namespace {

// Installations made for addresses, by serial number; an entry goes with its last holder.
struct Installed {
  std::mutex mutex;
  // Weak pointers: the map never keeps an installation alive. The Reached.keepAlive returned by
  // reach owns it.
  std::map<std::string, std::weak_ptr<Installation>> bySerial;
};

Installed& installed() {
  static Installed* r = new Installed;  // never destroyed: holders may outlive static destruction
  return *r;
}

[[noreturn]] void refuse(const std::string& text) {
  throw hwlink_driver::AddressError(std::make_error_code(std::errc::invalid_argument), text);
}

// Returns -1 when the option is absent, which keeps the description's own scale. Worked case:
// "2.5" gives 2.5, while "2x", "", "-1" and "nan" are refused.
double timeScale(const hwlink_driver::Arguments& options) {
  const auto it = options.find("time_scale");
  if (it == options.end()) return -1;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(it->second.c_str(), &end);
  if (it->second.empty() || *end != '\0' || errno != 0 || !(value >= 0) || value > 1e9) {
    refuse("time scale '" + it->second + "' is not a number from 0 to 1e9");
  }
  return value;
}

class SimScheme final : public hwlink_driver::AddressScheme {
 public:
  Reached reach(const std::string& address, const hwlink_driver::Arguments& options) override {
    const std::string prefix = "sim:";
    // Both "sim:" and anything shorter fall back to the preset "current".
    const std::string name =
        address.size() > prefix.size() ? address.substr(prefix.size()) : std::string("current");
    Description description;
    try {
      // The check's message is passed on as it is; a failure while loading is prefixed with the
      // name.
      checkPresetOrFile(name);
    } catch (const DescriptionError& e) {
      refuse(e.what());
    }
    try {
      description = presetOrFile(name);
    } catch (const DescriptionError& e) {
      refuse("virtual instrument '" + name + "': " + e.what());
    }
    const double scale = timeScale(options);
    if (scale >= 0) description.time_scale = scale;

    auto& r = installed();
    std::lock_guard lock(r.mutex);
    // Expired entries are dropped first, so the serial number of a closed installation is free
    // again.
    std::erase_if(r.bySerial, [](const auto& entry) { return entry.second.expired(); });
    const std::string base = description.serial_number;
    // Worked case: when VTDC-0001 is taken, VTDC-0001-2 is tried, then -3, and so on. The lock
    // stays held through install below, so two concurrent reaches cannot pick the same number.
    for (int n = 2; r.bySerial.count(description.serial_number) != 0; ++n) {
      description.serial_number = base + "-" + std::to_string(n);
    }
    std::shared_ptr<Installation> installation;
    try {
      installation = std::make_shared<Installation>(install(std::move(description)));
    } catch (const DescriptionError& e) {
      refuse("virtual instrument '" + name + "': " + e.what());
    }
    // The entry is stored under the final serial number, so reachedInstrument finds it by that
    // number.
    r.bySerial[installation->instrument().description().serial_number] = installation;
    Reached out;
    out.device = installation->device();
    out.device[hwlink_driver::kSchemeKey] = "sim";
    // When the last holder of keepAlive drops it, the installation disconnects its instruments and
    // this map entry expires.
    out.keepAlive = std::move(installation);
    return out;
  }

  std::vector<std::string> addresses() override {
    std::vector<std::string> out;
    for (const auto& name : presetNames()) out.push_back("sim:" + name);
    return out;
  }

  std::vector<std::string> members(const std::string& address) override {
    try {
      return groupMembers(address);
    } catch (const DescriptionError& e) {
      refuse(e.what());
    }
  }
};

}  // namespace

void registerAddressScheme() {
  static std::once_flag once;
  std::call_once(once, [] { hwlink_driver::registerScheme("sim", std::make_shared<SimScheme>()); });
}

std::shared_ptr<Instrument> reachedInstrument(const std::string& serialNumber) {
  auto& r = installed();
  std::lock_guard lock(r.mutex);
  const auto it = r.bySerial.find(serialNumber);
  if (it == r.bySerial.end()) return nullptr;
  const auto installation = it->second.lock();
  // An installation that is alive but empty yields null, as a missing one does.
  if (!installation || installation->size() == 0) return nullptr;
  return installation->provider().find(serialNumber);
}

}  // namespace tdcsim
