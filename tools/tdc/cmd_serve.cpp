// tdc serve: the instruments of this computer (virtual or attached) for clients on others.
//   tdc serve --sim                                   loopback, port 5555
//   tdc serve --keygen --keys ~/.tdc/keys             writes a CURVE key folder
//   tdc serve --bind tcp://0.0.0.0:5555 --keys ~/.tdc/keys
// Clients: tdc count --remote tcp://HOST:5555 [--keys DIR]
#include <fmt/format.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>

#include "commands.h"
#include "interrupt.h"

namespace tdctool {
namespace {

std::atomic<bool> gTerminate{false};
extern "C" void onTerminate(int) {
  gTerminate = true;
}

}  // namespace

void addServeCommand(CLI::App& app, GlobalOptions& options) {
  auto* cmd = app.add_subcommand(
      "serve", "Expose this computer's instruments to `--remote` clients over the network");
  static std::string bind = "tcp://127.0.0.1:5555";
  static bool keygen = false;
  cmd->add_option("--bind", bind,
                  "Endpoint to serve on; off loopback it needs --keys (CURVE authentication)")
      ->capture_default_str();
  cmd->add_flag("--keygen", keygen,
                "Write a new key folder at --keys DIR (server and client key pairs) and exit");
  cmd->callback([&options] {
    if (keygen) {
      if (options.keys.empty()) throw ToolError(kUsage, "--keygen needs --keys DIR");
      try {
        hwlink_remote::generateKeys(options.keys);
      } catch (const std::system_error& e) {
        throw ToolError(kFailure, e.what());
      }
      std::cout << fmt::format(
          "Keys written to {0}. Clients need server.public, client.public and client.secret "
          "(keep client.secret private): tdc ... --remote tcp://HOST:PORT --keys DIR\n",
          options.keys);
      return;
    }
    tdcsim::Installation sim = installSim(options);
    hwlink_remote::ServerOptions server;
    server.bind = bind;
    if (!options.keys.empty()) {
      try {
        server.keys = hwlink_remote::readServerKeys(options.keys);
      } catch (const std::system_error& e) {
        throw ToolError(kUsage, std::string("--keys: ") + e.what());
      }
    }
    // Every provider of this process except remote ones: this tool registers none here.
    const auto providers = hwlink_driver::providers();
    std::unique_ptr<hwlink_remote::Server> running;
    try {
      running = std::make_unique<hwlink_remote::Server>(server, providers);
    } catch (const std::system_error& e) {
      if (e.code() == hwlink_remote::make_error_code(hwlink_remote::error::insecure_bind)) {
        throw ToolError(kUsage, e.what());
      }
      throw ToolError(kFailure, e.what());
    }
    // What is served is what the library lists here (as `tdc list` shows it), each opened by
    // its client at the server's endpoint followed by its address.
    // A wildcard bind is reached at any of this computer's names: HOST stands for one.
    std::string reached = running->endpoint();
    for (const char* any : {"://0.0.0.0:", "://*:", "://[::]:"}) {
      const auto at = reached.find(any);
      if (at != std::string::npos) reached.replace(at + 3, std::strlen(any) - 4, "HOST");
    }
    std::vector<std::string> serials, addresses;
    for (const auto& l : tdc::Instrument::list()) {
      if (l.device.empty()) continue;  // an address a scheme offers, not an instrument
      const auto it = l.device.find("serial_number");
      serials.push_back(it != l.device.end() ? it->second : l.address);
      addresses.push_back(reached + "/" + l.address);
    }
    std::cout << fmt::format("Serving {} instrument{} ({}) on {}{}; Ctrl-C ends\n", serials.size(),
                             serials.size() == 1 ? "" : "s", fmt::join(serials, ", "),
                             running->endpoint(), server.keys ? " with CURVE authentication" : "");
    if (!addresses.empty()) {
      std::cout << fmt::format("Clients open with --address: {}\n", fmt::join(addresses, ", "));
    }
    std::cout << std::flush;
    InterruptGuard guard;
    std::signal(SIGTERM, onTerminate);
    while (!InterruptGuard::interrupted() && !gTerminate) {
      // Nothing to wait on but a signal: the server runs on its own threads.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    running.reset();
    // Like every command, Ctrl-C ends with its own exit code (SIGTERM is the orderly stop).
    if (InterruptGuard::interrupted()) throw ToolError(kInterrupted, "interrupted");
  });
}

}  // namespace tdctool
