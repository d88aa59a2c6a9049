// Creates a backend and lists the instruments it can open.
#include <iostream>

#include "tdcbackend.h"

int main() {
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
  return 0;
}
