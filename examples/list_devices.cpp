// Lists the instruments the device link finds and, given a serial number (or "first"), opens
// that instrument and prints the modules its firmware describes. It needs nothing but the
// library, so it also checks the connection on a link that loads no plugins (where the tdc
// tool is not built).
//
//   list_devices             the instruments attached
//   list_devices first       ... then open the first one and print its module tree
//   list_devices SERIAL      ... then open that one
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "modules/tdcsoftwaremodule.h"
#include "tdcbackend.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc > 2) {
    std::cerr << "usage: list_devices [first|SERIAL]\n";
    return 2;
  }
  TDCBackend backend;
  std::cout << TDCBackend::buildInfo() << "\n";
  const auto devices = backend.getDevices();
  std::cout << devices.size() << " instrument(s) attached\n";
  for (const auto& device : devices) {
    const char* sep = "  ";
    for (const auto& [key, value] : device) {
      std::cout << sep << key << "=" << value;
      sep = " ";
    }
    std::cout << "\n";
  }
  if (argc < 2) return 0;

  const std::string wanted = argv[1] == std::string("first") ? std::string() : argv[1];
  try {
    const auto [ec, serial] = backend.open(wanted, 1000ms);
    if (ec) {
      std::cerr << "list_devices: cannot open " << (wanted.empty() ? "an instrument" : wanted)
                << ": " << ec.message() << "\n";
      return 3;
    }
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    std::cout << "Opened " << serial << ": " << backend.getModules().size() << " modules\n";
    for (const auto& module : backend.getModules()) {
      if (!module) {
        std::cout << "  (a module this version does not drive)\n";
        continue;
      }
      char address[16];
      std::snprintf(address, sizeof address, "0x%08x", module->address);
      std::cout << "  " << address << "  " << module->name() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "list_devices: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
