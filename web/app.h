// The web view's application behind the server: what each request of the page does on the
// instrument, and the live frame the page gets 20 times a second.
//
//   tdcweb::App app(instrument, {.dataDir = "data"});
//   tdcweb::Server server(options, [&app](auto& r, auto client) { return app.handle(r, client); },
//                         [&app](auto client) { app.clientClosed(client); },
//                         tdcweb::App::answerOf);
//   app.startCounter();
//   ... server.broadcast(app.frame(server.stats(), withHealth)) every 50 ms ...
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "instrument.h"
#include "server.h"

namespace tdcweb {

// What the application needs beside the instrument.
struct AppOptions {
  // The folder that recordings started from the page go into (and never out of).
  std::string dataDir = ".";
  // The reference and measure channels the page's histogram starts with; channels 1 and 2 when
  // these are not channels of the instrument's TDC.
  std::pair<unsigned, unsigned> histogramChannels{1, 2};
};

// The application on an open instrument, which must outlive it. Its modules are the
// instrument's first of each kind; when that one failed to load, the requests that need it are
// refused with its load error (the next one of its kind never stands in).
class App {
 public:
  // Looks up the modules; throws tdc::Error when the instrument has no TDC module.
  App(tdc::Instrument& instrument, AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Keeps the counter pushing every 50 ms for the page's rates.
  void startCounter();
  // Ends every job the page started and the counter's pushes.
  void stopAll();
  // One request; `client`: the page's WebSocket, 0 for a request POSTed to /api. Throws
  // tdc::Error (answered through answerOf).
  nlohmann::json handle(const nlohmann::json& request, std::uint64_t client);
  // A page closed: a threshold search it started ends with it.
  void clientClosed(std::uint64_t client);
  // The live frame of this tick: what arrived since the last one.
  std::string frame(const ServerStats& stats, bool withHealth);

  // How the API answers a failure: the reply's "error_kind" (the condition's name) and the
  // HTTP status of a POST /api.
  static Server::Failure answerOf(std::exception_ptr error);

 private:
  class WebApp;
  std::unique_ptr<WebApp> app_;
};

}  // namespace tdcweb
