// A program built against the installed library: find_package(tdc) and link tdc::tdc.
#include <tdcbackend.h>

#include <iostream>

int main() {
  TDCBackend backend;
  std::cout << TDCBackend::buildInfo() << "\n"
            << backend.getDevices().size() << " instrument(s) attached\n";
  return 0;
}
