// tdc web: a live view of the instrument in the browser. Serves the page (share/tdc/web) and the
// JSON/WebSocket API it uses (docs/web-api.md), keeps the counter pushing every 50 ms and hands
// the page what the acquisitions deliver at a steady 20 frames a second. Acquisition callbacks
// only append to a buffer under a short lock: a slow page misses frames, never data.
//   tdc web --sim                                  http://127.0.0.1:8080/ (or the next free port)
//   tdc web --listen 0.0.0.0:8080 [--token-file F] off loopback: a token, printed in the URL
#include <fmt/format.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "app.h"
#include "commands.h"
#include "interrupt.h"
#include "modules/ttmmodule.h"
#include "server.h"

namespace tdctool {
namespace {

using json = nlohmann::json;

std::atomic<bool> gTerminate{false};
extern "C" void onTerminateWeb(int) {
  gTerminate = true;
}

struct WebArgs {
  std::string listen = "127.0.0.1:8080";
  bool listenGiven = false;
  std::string tokenFile;
  std::string dataDir = ".";
  std::string root;  // the page's files; default share/tdc/web beside bin/
};

// The channels the page's histogram starts with: on the virtual instrument those its signals
// are on (a decay or the scanner's emitter against the SYNC on channel 0, two correlated
// channels, or a group member's photons against its reference), so that the defaults show a
// histogram on every preset; channels 1 and 2 otherwise.
std::pair<unsigned, unsigned> histogramChannels(Session& session) {
  std::pair<unsigned, unsigned> d{1, 2};
  if (const auto* inst = session.instrument()) {
    const auto& s = inst->description().signals;
    const bool sync = s.sync.period_ps > 0;
    if (sync && !s.decays.empty())
      d = {0, s.decays.front().channel};
    else if (sync && s.scanner.enabled)
      d = {0, s.scanner.emitter_channel};
    else if (!s.pairs.empty())
      d = {s.pairs.front().a, s.pairs.front().b};
    else if (!s.lights.empty())
      d = {s.lights.front().a, s.lights.front().b};
    else if (!s.periodic.empty() && !s.shared_pairs.empty())
      // A member of a virtual group: its photons against the reference's edges.
      d = {s.periodic.front().first, s.shared_pairs.front().channel};
  }
  return d;
}

std::string defaultRoot() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "share/tdc/web";
  return (exe.parent_path().parent_path() / "share" / "tdc" / "web").string();
}

std::string readTokenFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ToolError(kUsage, fmt::format("--token-file: can't read {}", path));
  std::string token;
  std::getline(in, token);
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  if (token.size() < 16)
    throw ToolError(kUsage, fmt::format("--token-file: the token in {} is shorter than 16 "
                                        "characters",
                                        path));
  return token;
}

void run(const GlobalOptions& options, const WebArgs& args) {
  tdcweb::ServerOptions server;
  const auto colon = args.listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == args.listen.size())
    throw ToolError(kUsage, fmt::format("--listen: '{}' is not ADDRESS:PORT", args.listen));
  server.host = args.listen.substr(0, colon);
  if (server.host.size() > 1 && server.host.front() == '[')
    server.host = server.host.substr(1, server.host.size() - 2);
  try {
    std::size_t used = 0;
    server.port = std::stoi(args.listen.substr(colon + 1), &used);
    if (used != args.listen.size() - colon - 1 || server.port < 0 || server.port > 65535)
      throw std::invalid_argument("port");
  } catch (const std::exception&) {
    throw ToolError(kUsage, fmt::format("--listen: '{}': the port is 0-65535", args.listen));
  }
  server.portGiven = args.listenGiven;
  server.root = args.root.empty() ? defaultRoot() : args.root;
  if (!args.tokenFile.empty()) {
    server.token = readTokenFile(args.tokenFile);
  } else if (!tdcweb::isLoopback(server.host)) {
    server.token = tdcweb::newToken();
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(args.dataDir, ec))
    throw ToolError(kUsage, fmt::format("--data-dir: {} is not a folder", args.dataDir));

  Session session(options);
  tdcweb::App app(session.facade(),
                  {.dataDir = args.dataDir, .histogramChannels = histogramChannels(session)});
  std::unique_ptr<tdcweb::Server> web;
  try {
    web = std::make_unique<tdcweb::Server>(
        server, [&app](const json& r, std::uint64_t client) { return app.handle(r, client); },
        [&app](std::uint64_t client) { app.clientClosed(client); }, tdcweb::App::answerOf);
  } catch (const tdcweb::ServerError& e) {
    throw ToolError(kFailure, std::string("--listen: ") + e.what());
  }
  app.startCounter();
  std::cout << fmt::format("Serving the live view of {} at {}\n", session.serial(), web->url());
  if (!server.token.empty() && args.tokenFile.empty())
    std::cout << "Off loopback: keep this address private, its token gives control of the "
                 "instrument\n";
  std::cout << "Ctrl-C ends" << std::endl;
  InterruptGuard guard;
  std::signal(SIGTERM, onTerminateWeb);
  // 20 frames a second; the health readings once a second.
  const auto period = std::chrono::milliseconds(50);
  auto next = std::chrono::steady_clock::now();
  for (unsigned tick = 0; !InterruptGuard::interrupted() && !gTerminate; ++tick) {
    next += period;
    std::this_thread::sleep_until(next);
    if (session.disconnected()) break;
    web->broadcast(app.frame(web->stats(), tick % 20 == 0));
  }
  web.reset();
  app.stopAll();
  if (session.disconnected()) throw Session::disconnectedError();
  if (InterruptGuard::interrupted()) throw ToolError(kInterrupted, "interrupted");
}

}  // namespace

void addWebCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<WebArgs>();
  auto* cmd = app.add_subcommand("web", "A live view of the instrument in the browser");
  cmd->add_option("--listen", args->listen,
                  "ADDRESS:PORT to serve on (default 127.0.0.1:8080 or the next free port); off "
                  "loopback every request needs the printed token")
      ->each([args](const std::string&) { args->listenGiven = true; });
  cmd->add_option("--token-file", args->tokenFile,
                  "Read the access token from this file (first line) instead of making one");
  cmd->add_option("--data-dir", args->dataDir,
                  "Folder that recordings started from the page go into (default: here)");
  cmd->add_option("--page", args->root, "Folder with the page's files (default: share/tdc/web)");
  cmd->callback([&options, args] { run(options, *args); });
}

}  // namespace tdctool