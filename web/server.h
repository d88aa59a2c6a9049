// The HTTP and WebSocket server of `tdc web`: the page's files, a JSON request API (POST /api and
// WebSocket /ws) and live frames pushed to every WebSocket client.
//
// Access: on a loopback address every request is served, but only with a loopback Host header
// (no DNS rebinding) and, for a WebSocket, an Origin of that same host (no other site's page can
// drive the instrument through the visitor's browser). Off loopback every request, the page's
// files included, needs the access token: `?token=` on the URL, the `Authorization: Bearer`
// header, or the cookie that the page's first answer sets. Anything else is refused with a
// message that says how to pass the token.
//
// Frames from clients: text frames of at most kMaxFrame bytes holding one JSON object with a
// string "op". Anything else is dropped, counted and answered with an error frame.
//
// Load: every connection holds one of the server's kThreads worker threads while civetweb
// reads its request, and a WebSocket holds one for as long as it is open. A request must
// arrive whole within kRequestTimeoutMs (a half-sent one is dropped then); WebSockets are
// opened only after the access checks, at most kMaxWebSocketsPerClient from one address and
// kMaxWebSockets in all, so that workers always remain for the other requests.
// Connections of every kind are bounded too, whenever a worker takes a new one and before it
// reads anything: at most kMaxConnectionsPerClient from one address and kMaxConnections in
// all. Over a bound, the connections that have waited longest without sending a request are
// dropped (answered 503 with a line naming the limit; of the same address, or of any for the
// total), the new one last. So idle or half-sent connections never keep the answers to
// others, or to the client's own next request, waiting for their time-out.
//
// Pushed frames never wait for a client: each client has its own sender thread and a mailbox
// that keeps only the newest live frame, so a slow or stalled page misses frames while the
// acquisition and the other pages go on. Replies to requests queue up to kMaxReplies per client.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <compare>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct mg_context;
struct mg_connection;

namespace tdcweb {

constexpr std::size_t kMaxFrame = 64 * 1024;
constexpr std::size_t kMaxReplies = 256;
// Idle workers cost a thread each and nothing else: enough for every WebSocket, one client at
// its bound and more clients beside, with kThreads - kMaxConnections left to take new
// connections (and drop those over a bound) while the others are held.
constexpr int kThreads = 96;
constexpr int kMaxConnections = 88;
constexpr int kMaxConnectionsPerClient = 32;
constexpr int kMaxWebSockets = 16;
constexpr int kMaxWebSocketsPerClient = 8;
constexpr int kRequestTimeoutMs = 5000;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
  bool portGiven = false;  // false: the next free port from `port` on
  std::string token;       // required off loopback; empty on loopback means none asked
  std::string root;        // folder with the page's files
};

struct ServerStats {
  std::uint64_t rejectedFrames = 0;      // malformed or oversized frames and API bodies
  std::uint64_t refusedRequests = 0;     // without the token, or from another origin
  std::uint64_t missedFrames = 0;        // live frames a client was too slow to take
  std::uint64_t droppedReplies = 0;      // replies to a client whose reply queue was full
  std::uint64_t refusedConnections = 0;  // WebSockets and connections over the limits
  std::uint64_t droppedConnections = 0;  // idle connections dropped to make room for others
  std::uint64_t framesSent = 0;
  std::size_t clients = 0;
};

class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopback(const std::string& host);
// A fresh random token (hex, 256 bits).
std::string newToken();
// Constant-time comparison.
bool sameToken(const std::string& a, const std::string& b);

class Server {
 public:
  // Answers one request (a JSON object with "op") of a client: the number of its WebSocket, 0
  // for a request POSTed to /api. Throws for a refused request (answered as the FailureHandler
  // says). Runs on a server thread; several may run at once.
  using Handler =
      std::function<nlohmann::json(const nlohmann::json& request, std::uint64_t client)>;
  // Told when a WebSocket client is gone (its number); runs on a server thread.
  using ClosedHandler = std::function<void(std::uint64_t client)>;
  // How a refused request is answered: {"ok": false, "error": message, "error_kind": kind},
  // with `status` as the HTTP status of a POST /api.
  struct Failure {
    int status = 200;
    std::string kind;
    std::string message;
  };
  // Says how a failure is answered: what the handler threw, or a std::invalid_argument for a
  // request the server drops itself (not one JSON object with a string "op"). Never throws.
  // Without one: 200, no kind, the exception's text.
  using FailureHandler = std::function<Failure(std::exception_ptr error)>;

  // Starts listening; throws ServerError (no free port, a missing token off loopback, the
  // page's files missing).
  Server(ServerOptions options, Handler handler, ClosedHandler closed = {},
         FailureHandler failure = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // The address to open, with the token when one is needed.
  std::string url() const;

  // Hands a live frame to every WebSocket client; never waits.
  void broadcast(const std::string& frame);
  ServerStats stats() const;

  struct Client;  // one WebSocket connection

 private:
  static int beginRequest(mg_connection* conn);
  static int wsConnect(const mg_connection* conn, void* self);
  static void wsReady(mg_connection* conn, void* self);
  static int wsData(mg_connection* conn, int bits, char* data, std::size_t length, void* self);
  static void wsClose(const mg_connection* conn, void* self);
  static void connectionClose(const mg_connection* conn);
  static int initConnection(const mg_connection* conn, void** data);

  // Holds every connection to the bounds (see Load above); runs when a worker takes a new
  // one. civetweb tells nothing of a connection before its request has arrived, so the
  // connections are the sockets this server accepted, found by their peers' addresses.
  void sweep();
  // The connection's request arrived: it is no longer one that may be dropped.
  void requestArrived(const mg_connection* conn);
  void forget(const mg_connection* conn);

  int handleRequest(mg_connection* conn);
  // Empty when allowed; otherwise the status and the message of the refusal.
  std::pair<int, std::string> refusal(const mg_connection* conn, bool websocket) const;
  // The reply to a request; `status`: the HTTP status of a POST /api.
  std::string answer(const std::string& text, std::uint64_t client, int& status);
  Failure failureOf(std::exception_ptr error) const;
  // {"type": "reply", "ok": false, "error": ..., "error_kind": ...} as failureOf says.
  nlohmann::json refusedReply(std::exception_ptr error, int& status) const;
  // Takes a WebSocket place for the connection; the refusal naming the limit when none is left.
  std::string reserveWebSocket(const mg_connection* conn);
  void releaseWebSocket(const mg_connection* conn);
  void loadFiles();

  ServerOptions options_;
  Handler handler_;
  ClosedHandler closed_;
  FailureHandler failure_;
  int port_ = 0;
  mg_context* ctx_ = nullptr;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // path: type, body

  mutable std::mutex clientsMutex_;
  std::map<const mg_connection*, std::shared_ptr<Client>> clients_;
  std::uint64_t lastClient_ = 0;
  std::mutex placesMutex_;
  std::map<const mg_connection*, std::string> places_;  // WebSocket places: the client's address
  std::map<std::string, int> placesPerAddress_;
  struct Peer {
    std::string address;
    int port = 0;
    auto operator<=>(const Peer&) const = default;
  };
  struct Tracked {
    std::uint64_t order = 0;  // first seen
    bool active = false;      // its request arrived
    bool dropped = false;     // ended here; its worker has yet to close it
  };
  std::mutex connectionsMutex_;
  std::map<Peer, Tracked> peers_;  // the accepted connections still open
  std::uint64_t lastConnection_ = 0;
  std::atomic<int> listeningPort_{0};
  std::atomic<std::uint64_t> rejected_{0}, refused_{0}, missed_{0}, droppedReplies_{0}, sent_{0},
      refusedConnections_{0}, droppedConnections_{0};
};

}  // namespace tdcweb
