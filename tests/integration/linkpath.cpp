// Runs an integration test program through another road to the virtual instrument, chosen by
// TDC_TEST_LINK_PATH: "plugin" puts the instrument behind the plugin C table, "remote" behind
// a server on loopback reached by a remote provider. Unset: the instrument is registered as is.
#include <cstdlib>
#include <memory>
#include <string>

#include "plugins/plugins.h"
#include "provider.h"
#include "remote/remote.h"

namespace {

hwlink_remote::ServerOptions loopbackServer() {
  hwlink_remote::ServerOptions o;
  o.bind = "tcp://127.0.0.1:*";
  return o;
}

hwlink_remote::ClientOptions clientOf(const hwlink_remote::Server& server) {
  hwlink_remote::ClientOptions o;
  o.endpoint = server.endpoint();
  return o;
}

// The remote provider of one installation, owning the server it talks to. Descriptions made
// by the instrument itself (without "remote") are taken too, so tests open them unchanged.
class Loopback final : public hwlink_driver::DeviceProvider {
 public:
  explicit Loopback(std::shared_ptr<tdcsim::SimProvider> sim)
      : sim_(sim),
        server_(std::make_unique<hwlink_remote::Server>(
            loopbackServer(), std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>>{sim})),
        client_(clientOf(*server_)) {}

  std::vector<hwlink_driver::DeviceDescription> devices() override { return client_.devices(); }
  bool claims(const hwlink_driver::DeviceDescription& device) override {
    return client_.claims(device) || (!device.count("remote") && sim_->claims(device));
  }
  std::unique_ptr<hwlink_driver::Transport> open(const hwlink_driver::DeviceDescription& device,
                                                 const hwlink_driver::Arguments& arguments,
                                                 hwlink_driver::Sink& sink,
                                                 std::error_code& ec) override {
    auto remote = device;
    remote["remote"] = server_->endpoint();
    return client_.open(remote, arguments, sink, ec);
  }

 private:
  std::shared_ptr<tdcsim::SimProvider> sim_;
  std::unique_ptr<hwlink_remote::Server> server_;
  hwlink_remote::RemoteProvider client_;
};

const bool installed = [] {
  const char* path = std::getenv("TDC_TEST_LINK_PATH");
  if (!path) return false;
  const std::string which = path;
  if (which == "plugin") {
    tdcsim::setRegistrationHook([](std::shared_ptr<tdcsim::SimProvider> sim) {
      std::string why;
      auto provider = hwlink_plugins::adopt(hwlink_plugins::exportProvider(sim, "sim"), why);
      if (!provider) throw std::runtime_error("plugin table refused: " + why);
      return hwlink_driver::ProviderRegistration(provider);
    });
  } else if (which == "remote") {
    tdcsim::setRegistrationHook([](std::shared_ptr<tdcsim::SimProvider> sim) {
      return hwlink_driver::ProviderRegistration(std::make_shared<Loopback>(sim));
    });
  }
  return true;
}();

}  // namespace
