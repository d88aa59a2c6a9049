// A virtual instrument that only a remote-link server in this process reaches: the tests open
// it through tcp:// addresses, never through the local provider.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "provider.h"
#include "remote/remote.h"

namespace testsupport {

struct ServedSim {
  explicit ServedSim(const std::string& preset) : sim(tdcsim::install(preset)) {
    hwlink_driver::unregisterProvider(&sim.provider());
    hwlink_remote::ServerOptions options;
    options.bind = "tcp://127.0.0.1:*";
    server = std::make_unique<hwlink_remote::Server>(
        options, std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>>{
                     std::shared_ptr<hwlink_driver::DeviceProvider>(std::shared_ptr<void>(),
                                                                    &sim.provider())});
  }
  std::string serial() const { return sim.instrument().description().serial_number; }

  tdcsim::Installation sim;
  std::unique_ptr<hwlink_remote::Server> server;
};

}  // namespace testsupport
