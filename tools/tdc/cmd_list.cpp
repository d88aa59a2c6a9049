// tdc list: the instruments that can be opened, attached and virtual, each with the address that
// opens it (--address).
#include <fmt/format.h>

#include <iostream>

#include "commands.h"

namespace tdctool {

void addListCommand(CLI::App& app, GlobalOptions& options) {
  auto* cmd = app.add_subcommand("list", "List the instruments that can be opened");
  cmd->callback([&options] {
    // Both address schemes are registered before tdc::Instrument::list() runs below. The virtual
    // installation and the remote registration stay alive in this scope while listing happens.
    tdcsim::registerAddressScheme();
    hwlink_remote::registerAddressScheme();
    tdcsim::Installation sim = installSim(options);
    const auto remote = connectRemote(options);
    // The registration object lives until the callback returns, which is after the listing is
    // done.
    hwlink_driver::ProviderRegistration remoteRegistration(remote);
    std::vector<tdc::Instrument::Listing> devices, offered;
    // A listing with an empty device description carries only an address and goes to `offered`.
    // Every other listing is a device, shown in the table and in the JSON.
    for (auto& l : tdc::Instrument::list()) (l.device.empty() ? offered : devices).push_back(l);
    // A server that did not answer (or refused this client) is an error, not an empty list.
    if (remote && devices.empty()) {
      // Checked only when a remote connection was made and no device at all was listed. With any
      // device present, a last error of the remote is not reported.
      if (const auto why = remote->lastError()) {
        throw ToolError(kNoDevice,
                        fmt::format("no instrument at {}: {}", options.remote, why.message()));
      }
    }
    // A device counts as virtual only when it has a serial number, a virtual installation exists,
    // and that installation's provider finds the serial.
    const auto isVirtual = [&sim](const TDCBackend::DeviceDescription& d) {
      const auto it = d.find("serial_number");
      return sim.size() > 0 && it != d.end() && sim.provider().find(it->second) != nullptr;
    };
    // A missing key prints as "-" so every column keeps its width.
    const auto value = [](const TDCBackend::DeviceDescription& d, const char* key) {
      const auto it = d.find(key);
      return it == d.end() ? std::string("-") : it->second;
    };
    if (options.json) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& l : devices) {
        // Each JSON entry is the device description's key/value pairs plus "virtual" and
        // "address". Offered addresses appear only in the text output.
        nlohmann::json entry(l.device);
        entry["virtual"] = isVirtual(l.device);
        entry["address"] = l.address;
        out.push_back(entry);
      }
      printJson(out);
      return;
    }
    if (devices.empty()) {
      std::cout << "No instrument attached. Try the virtual one: tdc list --sim\n";
    } else {
      std::cout << fmt::format("{:<16} {:<10} {:<8} {:<8} {:<9} {}\n", "SERIAL", "CLASS", "VENDOR",
                               "PRODUCT", "KIND", "ADDRESS");
      for (const auto& l : devices) {
        const auto& d = l.device;
        std::cout << fmt::format("{:<16} {:<10} {:<8} {:<8} {:<9} {}\n", value(d, "serial_number"),
                                 value(d, "device_class"), value(d, "vendor_id"),
                                 value(d, "product_id"),
                                 d.count("remote") ? "remote " + d.at("remote")
                                 : isVirtual(d)    ? std::string("virtual")
                                                   : std::string("hardware"),
                                 l.address);
      }
    }
    if (!offered.empty()) {
      std::string names;
      for (const auto& l : offered) names += (names.empty() ? "" : ", ") + l.address;
      std::cout << "Also opens with --address: " << names << "\n";
    }
  });
}

}  // namespace tdctool
