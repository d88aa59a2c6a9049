// The web view's application behind the server: what each request of the page does on the
// instrument, and the live frame the page gets 20 times a second.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "server.h"

namespace tdctool {

class Session;

class WebView {
 public:
  // The application on an open instrument; recordings started from the page go into `dataDir`.
  WebView(Session& session, const std::string& dataDir);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Keeps the counter pushing every 50 ms for the page's rates.
  void startCounter();
  // Ends every job the page started and the counter's pushes.
  void stopAll();
  // One request; `client`: the page's WebSocket, 0 for a request POSTed to /api.
  nlohmann::json handle(const nlohmann::json& request, std::uint64_t client);
  // A page closed: a threshold search it started ends with it.
  void clientClosed(std::uint64_t client);
  // The live frame of this tick: what arrived since the last one.
  std::string frame(const tdcweb::ServerStats& stats, bool withHealth);

  // How the API answers a failure: the reply's "error_kind" and the HTTP status.
  static tdcweb::Server::Failure answerOf(std::exception_ptr error);

 private:
  class WebApp;
  std::unique_ptr<WebApp> app_;
};

}  // namespace tdctool
