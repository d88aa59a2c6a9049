// A program built against the installed library: find_package(tdc) and link tdc::tdc (and
// tdc::hwlink_remote for instruments on other computers).
#include <tdcbackend.h>

#include <iostream>

#include "remote/remote.h"

int main() {
  TDCBackend backend;
  std::cout << TDCBackend::buildInfo() << "\n"
            << backend.getDevices().size() << " instrument(s) attached\n";
  // Without a server at the endpoint, listing comes back empty and says why.
  hwlink_remote::RemoteProvider remote(
      {.endpoint = "tcp://127.0.0.1:1", .requestTimeout = std::chrono::milliseconds(200)});
  const auto devices = remote.devices();
  std::cout << devices.size() << " remote instrument(s) at tcp://127.0.0.1:1 ("
            << (remote.lastError() ? remote.lastError().message() : "no error") << ")\n";
  return 0;
}
