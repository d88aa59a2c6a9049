// The address scheme "tcp": instruments of a `tdc serve` on another computer.
#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>

#include "remote.h"

namespace hwlink_remote {
namespace {

[[noreturn]] void refuse(std::errc code, const std::string& text) {
  throw hwlink_driver::AddressError(std::make_error_code(code), text);
}

class TcpScheme final : public hwlink_driver::AddressScheme {
 public:
  Reached reach(const std::string& address, const hwlink_driver::Arguments& options) override {
    const std::string prefix = "tcp://";
    const std::string rest = address.substr(std::min(address.size(), prefix.size()));
    const auto slash = rest.find('/');
    const std::string hostPort = rest.substr(0, slash);
    const std::string serial = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    const auto colon = hostPort.rfind(':');
    if (address.rfind(prefix, 0) != 0 || colon == std::string::npos || colon == 0 ||
        colon + 1 == hostPort.size() || serial.find('/') != std::string::npos) {
      refuse(std::errc::invalid_argument,
             "address '" + address + "': expected tcp://HOST:PORT or tcp://HOST:PORT/SERIAL");
    }
    ClientOptions client;
    client.endpoint = prefix + hostPort;
    if (const auto keys = options.find("keys"); keys != options.end() && !keys->second.empty()) {
      try {
        client.keys = readClientKeys(keys->second);
      } catch (const std::system_error& e) {
        refuse(std::errc::invalid_argument, std::string("keys: ") + e.what());
      }
    }
    auto provider = std::make_shared<RemoteProvider>(std::move(client));
    const auto devices = provider->devices();
    const hwlink_driver::DeviceDescription* chosen = nullptr;
    for (const auto& d : devices) {
      const auto sn = d.find("serial_number");
      if (sn == d.end()) continue;
      if (serial.empty() || sn->second == serial) {
        chosen = &d;
        break;
      }
    }
    const std::string endpoint = prefix + hostPort;
    if (chosen == nullptr) {
      if (!serial.empty() && !devices.empty()) {
        refuse(std::errc::no_such_device,
               "no instrument with serial number '" + serial + "' at " + endpoint);
      }
      const auto why = provider->lastError();
      refuse(std::errc::no_such_device, "no instrument at " + endpoint + ": " +
                                            (why ? why.message() : "the server offers none"));
    }
    Reached out;
    out.device = *chosen;
    out.device[hwlink_driver::kSchemeKey] = "tcp";
    out.keepAlive = std::make_shared<hwlink_driver::ProviderRegistration>(std::move(provider));
    return out;
  }
};

}  // namespace

void registerAddressScheme() {
  static std::once_flag once;
  std::call_once(once, [] { hwlink_driver::registerScheme("tcp", std::make_shared<TcpScheme>()); });
}

}  // namespace hwlink_remote
