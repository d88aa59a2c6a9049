/*
 * Serves the page's files, a JSON API at POST /api and a WebSocket at /ws through civetweb, and
 * checks each request's Host, Origin and access token before anything else. A request goes from
 * beginRequest to handleRequest, which either refuses it, answers it from the files loaded at
 * start, runs it through answer() (parse, call the handler, fold its result or failure into one
 * reply), or reserves a WebSocket place and lets civetweb do the handshake. Each WebSocket page
 * becomes a Client whose own sender thread writes its queued replies before the newest live frame,
 * so broadcast never waits on a slow page. Each new connection first triggers sweep, which lists
 * this process's sockets on the port and ends the longest-idle ones over the bounds;
 * connectionClose frees the WebSocket place and forgets the peer.
 */
#include "server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace tdcweb {

// One connected WebSocket page, shared through shared_ptr by clients_, its sender thread and the
// ws* handlers; `mutex` guards live, replies and closing, and `cv` wakes the sender when any of
// them changes.
struct Server::Client {
  mg_connection* conn = nullptr;
  std::uint64_t id = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> live;  // the newest live frame not sent yet
  // Answers to this page's requests, written in order and before any live frame; wsData caps the
  // queue at kMaxReplies.
  std::deque<std::string> replies;
  // Set by wsClose, by the destructor, or by the sender itself when a write fails; the sender
  // returns as soon as it sees it.
  bool closing = false;
  // Started in wsReady and joined in wsClose.
  std::thread sender;
};

namespace {

// Makes mg_init_library run once per process, however many Servers are built.
std::once_flag gLibrary;

// The host of a Host header without its port: "[::1]:8080" gives "::1", "localhost:8080" gives
// "localhost", a header with no colon comes back whole, and a '[' with no ']' comes back
// unchanged.
std::string hostPart(const std::string& hostHeader) {
  if (!hostHeader.empty() && hostHeader.front() == '[') {
    const auto end = hostHeader.find(']');
    return end == std::string::npos ? hostHeader : hostHeader.substr(1, end - 1);
  }
  return hostHeader.substr(0, hostHeader.find(':'));
}

// Chosen by the extension alone; anything unlisted goes out as octet-stream, which with nosniff
// the browser does not reinterpret.
std::string contentType(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// Every answer closes its connection and forbids caching; `extraHeaders` is inserted as-is, so
// each header in it must end with CRLF.
void sendText(mg_connection* conn, int status, const char* reason, const std::string& type,
              const std::string& body, const std::string& extraHeaders = {}) {
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n%s"
            "Connection: close\r\n\r\n",
            status, reason, type.c_str(), body.size(), extraHeaders.c_str());
  mg_write(conn, body.data(), body.size());
}

// Statuses not listed get the generic reason "Error".
const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
  }
  return "Error";
}

// Looks in the Authorization header, then the query's "token", then the tdc_token cookie, and
// takes the first found; `fromQuery` is true only when the query gave it, and an empty string
// means none was sent.
std::string tokenOf(const mg_connection* conn, bool& fromQuery) {
  fromQuery = false;
  char buf[256];
  if (const char* auth = mg_get_header(conn, "Authorization")) {
    const std::string a(auth);
    // Drops the 7 characters of "Bearer "; everything after them is the token.
    if (a.rfind("Bearer ", 0) == 0) return a.substr(7);
  }
  const mg_request_info* ri = mg_get_request_info(conn);
  if (ri->query_string != nullptr &&
      mg_get_var(ri->query_string, std::strlen(ri->query_string), "token", buf, sizeof buf) >= 0) {
    fromQuery = true;
    return buf;
  }
  if (const char* cookie = mg_get_header(conn, "Cookie")) {
    if (mg_get_cookie(cookie, "tdc_token", buf, sizeof buf) >= 0) return buf;
  }
  return {};
}

// The numeric address and the port of a socket address; false for other families.
bool addressOf(const sockaddr_storage& sa, std::string& address, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    sockaddr_in in{};
    // The address is copied out of the storage into the struct of its family rather than read
    // through a cast pointer.
    std::memcpy(&in, &sa, sizeof in);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    sockaddr_in6 in{};
    std::memcpy(&in, &sa, sizeof in);
    if (::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in.sin6_port);
  } else {
    return false;
  }
  address = text;
  return true;
}

// The peer of a connected TCP socket whose local port is `localPort`; false for any other
// descriptor.
bool peerOf(int fd, int localPort, std::string& address, int& port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // getsockname fails for descriptors that are not sockets, and the port check below keeps only
  // this server's sockets.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  std::string local;
  int localAt = 0;
  if (!addressOf(sa, local, localAt) || localAt != localPort) return false;
  // Cleared and resized again so that nothing of the local address is left for getpeername; a
  // listening socket has no peer and fails here.
  sa = {};
  len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  return addressOf(sa, address, port);
}

struct Accepted {
  int fd;
  std::string address;
  int port;
};

// The connections this server accepted on `localPort` and has not closed: the sockets of this
// process connected to a peer through that port (the listening socket has no peer).
std::vector<Accepted> acceptedSockets(int localPort) {
  std::vector<Accepted> out;
  // /proc/self/fd lists this process's open descriptors; when it can't be opened the list is empty
  // and sweep ends nothing.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", names with anything after the digits, numbers out of range, and the
    // descriptor of the directory being read.
    if (end == e->d_name || *end != '\0' || fd < 0 || fd > 1 << 24 || fd == ::dirfd(dir)) continue;
    Accepted a{static_cast<int>(fd), {}, 0};
    if (peerOf(a.fd, localPort, a.address, a.port)) out.push_back(std::move(a));
  }
  ::closedir(dir);
  return out;
}

// Answers a connection that is ended before civetweb read its request, and ends it: the worker
// that holds it finds it closed at once. What the client sent is read first, so that the close
// does not reset the connection before the client has read the answer.
void endConnection(int fd, int status, const std::string& message) {
  char buf[4096];
  for (int i = 0; i < 16; ++i) {
    // At most 16 reads of 4096 bytes, 64 KiB, each without waiting, so a silent client never
    // blocks the sweep.
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
  }
  const std::string body = message + "\n";
  const std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      status, reasonOf(status), body.size(), body);
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
         b < 256 && c < 256 && d < 256;
}

std::string newToken() {
  std::random_device rd;  // the kernel's random source
  std::string out;
  // Eight 32-bit values of 8 hex digits each: a 64-character token.
  for (int i = 0; i < 8; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
  return out;
}

// An empty `a` never matches. The XOR of every byte pair is collected before the single test, so
// the loop's time does not depend on where the first difference lies.
bool sameToken(const std::string& a, const std::string& b) {
  if (a.empty() || a.size() != b.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |=
        static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

Server::Server(ServerOptions options, Handler handler, ClosedHandler closed, FailureHandler failure)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      closed_(std::move(closed)),
      failure_(std::move(failure)) {
  // Built without WebSocket support, the library can't serve /ws, so construction stops here.
  std::call_once(gLibrary, [] { mg_init_library(MG_FEATURES_WEBSOCKET); });
  if (mg_check_feature(MG_FEATURES_WEBSOCKET) == 0)
    throw ServerError("this civetweb library was built without WebSocket support");
  // Off loopback the Host check in refusal is skipped, so a token must stand in for it.
  if (!isLoopback(options_.host) && options_.token.empty())
    throw ServerError("an address off loopback needs an access token");
  // The files are read before listening; a missing index.html throws before any port is taken.
  loadFiles();

  mg_callbacks callbacks{};
  callbacks.begin_request = &Server::beginRequest;
  callbacks.connection_close = &Server::connectionClose;
  callbacks.init_connection = &Server::initConnection;
  // Returning 1 keeps civetweb from writing its own log lines.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  // An IPv6 literal needs brackets in civetweb's "host:port" form.
  const std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  // A port the user named is tried once; otherwise up to 100 in a row, e.g. 8080 through 8179.
  const int tries = options_.portGiven ? 1 : 100;
  for (int i = 0; i < tries && ctx_ == nullptr; ++i) {
    const std::string ports = fmt::format("{}:{}", host, options_.port + i);
    const std::string threads = std::to_string(kThreads);
    const std::string timeout = std::to_string(kRequestTimeoutMs);
    // Every answer closes its connection: no idle keep-alive connection holds a worker.
    const char* config[] = {"listening_ports",
                            ports.c_str(),
                            "num_threads",
                            threads.c_str(),
                            "request_timeout_ms",
                            timeout.c_str(),
                            "websocket_timeout_ms",
                            "30000",
                            "enable_websocket_ping_pong",
                            "yes",
                            "enable_keep_alive",
                            "no",
                            nullptr};
    // mg_start returns null when it can't listen, so the loop ends at the first port that works.
    ctx_ = mg_start(&callbacks, this, config);
  }
  if (ctx_ == nullptr) {
    throw ServerError(options_.portGiven
                          ? fmt::format("can't listen on {}:{} (in use, or not an address of "
                                        "this computer)",
                                        host, options_.port)
                          : fmt::format("no free port from {} to {} on {}", options_.port,
                                        options_.port + tries - 1, host));
  }
  mg_set_websocket_handler(ctx_, "/ws", &Server::wsConnect, &Server::wsReady, &Server::wsData,
                           &Server::wsClose, this);
  mg_server_port ports[4]{};
  const int n = mg_get_server_ports(ctx_, 4, ports);
  // Read back from civetweb; the requested port stands in only when civetweb reports none.
  port_ = n > 0 ? ports[0].port : options_.port;
  // Set last: sweep does nothing while this is 0, so it starts only once the server listens.
  listeningPort_ = port_;
}

Server::~Server() {
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (auto& [conn, c] : clients_) {
      std::lock_guard<std::mutex> l(c->mutex);
      c->closing = true;
      c->cv.notify_all();
    }
  }
  mg_stop(ctx_);  // closes every connection (wsClose joins the senders)
}

// With a token, the address carries it in the query, which is what makes the first load of
// index.html set the cookie.
std::string Server::url() const {
  const std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  std::string u = fmt::format("http://{}:{}/", host, port_);
  if (!options_.token.empty()) u += "?token=" + options_.token;
  return u;
}

// The whole tree under root is read into memory once; keys are "/" plus the path relative to root
// with '/' separators, and files changed later are not seen until the next start.
void Server::loadFiles() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(options_.root) / "index.html", ec))
    throw ServerError("the page's files are missing: no index.html in " + options_.root);
  for (const auto& e : fs::recursive_directory_iterator(options_.root, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    const std::string rel = fs::relative(e.path(), options_.root).generic_string();
    files_["/" + rel] = {contentType(e.path()), body.str()};
  }
}

std::pair<int, std::string> Server::refusal(const mg_connection* conn, bool websocket) const {
  const char* hostHeader = mg_get_header(conn, "Host");
  const std::string host = hostHeader != nullptr ? hostHeader : "";
  // Without a token only a loopback name in Host is accepted, so a page reached through some other
  // name that resolves here is turned away.
  if (options_.token.empty() && !isLoopback(hostPart(host))) {
    return {403, fmt::format("tdc web: refused: this server answers on loopback only; open "
                             "http://127.0.0.1:{}/ on this computer",
                             port_)};
  }
  const char* origin = mg_get_header(conn, "Origin");
  if (origin != nullptr && std::string(origin) != "http://" + host) {
    return {403, fmt::format("tdc web: refused a request from another site ({})", origin)};
  }
  if (websocket && origin == nullptr && options_.token.empty()) {
    // Browsers always send an Origin with a WebSocket; scripts name this server's own.
    return {403, fmt::format("tdc web: a WebSocket needs the header 'Origin: http://{}'", host)};
  }
  if (options_.token.empty()) return {0, {}};
  bool fromQuery = false;
  const std::string given = tokenOf(conn, fromQuery);
  const std::string how = fmt::format(
      "open the address that tdc web printed (http://{}/?token=TOKEN), or send the header "
      "'Authorization: Bearer TOKEN'",
      host);
  // 401 when no token came at all, 403 when one came and differs.
  if (given.empty()) return {401, "tdc web: this server needs its access token: " + how};
  if (!sameToken(given, options_.token)) return {403, "tdc web: wrong access token: " + how};
  return {0, {}};
}

// civetweb passes only the connection; the Server comes back from the context's user data given to
// mg_start. A nonzero return means the request was answered; 0 lets civetweb go on to the
// WebSocket handshake.
int Server::beginRequest(mg_connection* conn) {
  auto* self = static_cast<Server*>(mg_get_user_data(mg_get_context(conn)));
  return self->handleRequest(conn);
}

int Server::handleRequest(mg_connection* conn) {
  // Marked before any check, so even a refused request keeps its connection from being dropped by
  // sweep as idle.
  requestArrived(conn);
  const mg_request_info* ri = mg_get_request_info(conn);
  const std::string uri = ri->local_uri != nullptr ? ri->local_uri : "/";
  const char* upgrade = mg_get_header(conn, "Upgrade");
  // Only an Upgrade to /ws is a WebSocket; an Upgrade header on any other path is served as plain
  // HTTP.
  const bool websocket = upgrade != nullptr && uri == "/ws";
  if (const auto [status, message] = refusal(conn, websocket); status != 0) {
    ++refused_;
    sendText(conn, status, reasonOf(status), "text/plain; charset=utf-8", message + "\n");
    return status;
  }
  if (websocket) {
    // The place is taken before the handshake and freed in connectionClose, which runs even when
    // the handshake fails.
    if (const std::string full = reserveWebSocket(conn); !full.empty()) {
      ++refusedConnections_;
      sendText(conn, 503, reasonOf(503), "text/plain; charset=utf-8", full + "\n");
      return 503;
    }
    return 0;  // civetweb's handshake, then the ws* handlers
  }
  const std::string method = ri->request_method;
  if (uri == "/api") {
    if (method != "POST") {
      sendText(conn, 405, reasonOf(405), "text/plain; charset=utf-8",
               "tdc web: POST a JSON request to /api (see docs/web-api.md)\n");
      return 405;
    }
    // A negative length, when the request gave none, is refused like an oversized one.
    if (ri->content_length < 0 || static_cast<std::uint64_t>(ri->content_length) > kMaxFrame) {
      ++rejected_;
      const std::string body =
          nlohmann::json{{"type", "reply"},
                         {"ok", false},
                         {"error", fmt::format("request refused: more than {} bytes", kMaxFrame)}}
              .dump();
      sendText(conn, 413, reasonOf(413), "application/json", body + "\n");
      return 413;
    }
    // Reads until the stated length or until mg_read ends; a short body goes on truncated, and
    // answer() rejects it when it is not a whole JSON object.
    std::string body(static_cast<std::size_t>(ri->content_length), '\0');
    std::size_t got = 0;
    while (got < body.size()) {
      const int n = mg_read(conn, body.data() + got, body.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    int status = 200;
    // Client id 0 marks a request from POST /api; WebSocket pages get ids from 1 up.
    const std::string reply = answer(body, 0, status);
    sendText(conn, status, reasonOf(status), "application/json", reply + "\n");
    return status;
  }
  if (method != "GET" && method != "HEAD") {
    sendText(conn, 405, reasonOf(405), "text/plain; charset=utf-8", "tdc web: GET only\n");
    return 405;
  }
  // Only paths loaded at start match, with "/" meaning index.html; nothing is read from disk here,
  // so no request path reaches other files.
  const auto it = files_.find(uri == "/" ? "/index.html" : uri);
  if (it == files_.end()) {
    sendText(conn, 404, reasonOf(404), "text/plain; charset=utf-8", "tdc web: no such page\n");
    return 404;
  }
  std::string headers;
  bool fromQuery = false;
  // The cookie is set only when index.html is opened with ?token=; a token from the header or the
  // cookie sets nothing.
  if (!options_.token.empty() && it->first == "/index.html" && !tokenOf(conn, fromQuery).empty() &&
      fromQuery) {
    // The page's own requests (scripts, the WebSocket) then carry the token.
    headers = "Set-Cookie: tdc_token=" + options_.token + "; HttpOnly; SameSite=Strict; Path=/\r\n";
  }
  sendText(conn, 200, "OK", it->second.first, method == "HEAD" ? std::string() : it->second.second,
           headers);
  return 200;
}

// Returns an empty string when the place is taken, else the message to refuse with. Bounds are
// kMaxWebSockets in all and kMaxWebSocketsPerClient per remote address, both checked under
// placesMutex_.
std::string Server::reserveWebSocket(const mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  const std::string address = ri->remote_addr;
  std::lock_guard<std::mutex> lock(placesMutex_);
  if (places_.size() >= static_cast<std::size_t>(kMaxWebSockets))
    return fmt::format("tdc web: refused: {} pages are connected already (at most {}); close one",
                       places_.size(), kMaxWebSockets);
  int& mine = placesPerAddress_[address];
  if (mine >= kMaxWebSocketsPerClient) {
    return fmt::format(
        "tdc web: refused: {} pages of {} are connected already (at most {} from "
        "one address); close one",
        mine, address, kMaxWebSocketsPerClient);
  }
  ++mine;
  places_[conn] = address;
  return {};
}

// Connections that never took a place (plain HTTP) are ignored; an address's count is erased when
// it reaches zero.
void Server::releaseWebSocket(const mg_connection* conn) {
  std::lock_guard<std::mutex> lock(placesMutex_);
  const auto it = places_.find(conn);
  if (it == places_.end()) return;
  const auto a = placesPerAddress_.find(it->second);
  if (a != placesPerAddress_.end() && --a->second <= 0) placesPerAddress_.erase(a);
  places_.erase(it);
}

void Server::connectionClose(const mg_connection* conn) {
  // Every connection ends here, a WebSocket whose handshake failed too, before its socket is
  // closed.
  auto* self = static_cast<Server*>(mg_get_user_data(mg_get_context(conn)));
  self->releaseWebSocket(conn);
  self->forget(conn);
}

// Runs for each new connection before its request is read, which is where sweep enforces the
// connection bounds; returning 0 keeps the connection.
int Server::initConnection(const mg_connection* conn, void** data) {
  *data = nullptr;
  auto* self = static_cast<Server*>(mg_get_user_data(mg_get_context(conn)));
  self->sweep();
  return 0;
}

void Server::sweep() {
  const int localPort = listeningPort_;
  if (localPort == 0) return;
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  std::vector<Accepted> sockets = acceptedSockets(localPort);
  // Numbered as first seen; the connections gone are forgotten.
  std::map<Peer, Tracked> seen;
  for (const auto& a : sockets) {
    const Peer peer{a.address, a.port};
    const auto it = peers_.find(peer);
    seen[peer] = it != peers_.end() ? it->second : Tracked{++lastConnection_, false, false};
  }
  peers_ = std::move(seen);
  std::map<std::string, int> perAddress;
  int total = 0;
  std::vector<std::pair<std::uint64_t, const Accepted*>> waiting;
  for (const auto& a : sockets) {
    const Tracked& t = peers_[Peer{a.address, a.port}];
    // A dropped socket may stay open until its worker closes it; it is neither counted nor ended
    // again.
    if (t.dropped) continue;
    ++perAddress[a.address];
    ++total;
    // Only connections that have not sent a request are candidates for dropping.
    if (!t.active) waiting.emplace_back(t.order, &a);
  }
  // Over a bound, the connections that waited longest without a request go first.
  std::sort(waiting.begin(), waiting.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [order, a] : waiting) {
    int& mine = perAddress[a->address];
    // A connection is kept once both its address's count and the total are within bounds. E.g.
    // with an address two over its bound and nothing else over, its two lowest-numbered idle
    // connections are ended and the loop then keeps the rest.
    if (mine <= kMaxConnectionsPerClient && total <= kMaxConnections) continue;
    // Still the same connection (its descriptor was not closed and reused meanwhile).
    std::string address;
    int port = 0;
    // The socket list was taken earlier; the descriptor must still belong to the same peer before
    // it is ended.
    if (!peerOf(a->fd, localPort, address, port) || address != a->address || port != a->port)
      continue;
    endConnection(a->fd, 503,
                  fmt::format("tdc web: dropped: no request came on this connection while {} "
                              "held {} connections (at most {} from one address, {} in all); "
                              "the oldest waiting ones go first",
                              a->address, mine, kMaxConnectionsPerClient, kMaxConnections));
    ++droppedConnections_;
    // Marked so the next sweeps neither count it nor end it twice.
    peers_[Peer{a->address, a->port}].dropped = true;
    --mine;
    --total;
  }
}

// Peers are keyed by remote address and port, the same key sweep builds from the socket list.
void Server::requestArrived(const mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  if (ri == nullptr) return;
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  const auto it = peers_.find(Peer{ri->remote_addr, ri->remote_port});
  if (it != peers_.end()) it->second.active = true;
}

void Server::forget(const mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  // Without request info the peer can't be named; sweep drops its entry once the socket is gone.
  if (ri == nullptr) return;  // no request came: the next sweep finds it gone
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  peers_.erase(Peer{ri->remote_addr, ri->remote_port});
}

// Fills `status` from the failure's status; "error_kind" is added only when the failure names one.
nlohmann::json Server::refusedReply(std::exception_ptr error, int& status) const {
  Failure f = failureOf(error);
  status = f.status;
  nlohmann::json reply{{"type", "reply"}, {"ok", false}, {"error", std::move(f.message)}};
  if (!f.kind.empty()) reply["error_kind"] = std::move(f.kind);
  return reply;
}

// Without a failure handler only the message is filled: what() for a std::exception, "unknown
// error" for anything else; status and kind keep Failure's defaults.
Server::Failure Server::failureOf(std::exception_ptr error) const {
  if (failure_) return failure_(error);
  Failure f;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    f.message = e.what();
  } catch (...) {
    f.message = "unknown error";
  }
  return f;
}

// Builds one reply for one request text; `status` is changed only on failure. The reply echoes
// "id" and "op", so a page can match replies to its requests.
std::string Server::answer(const std::string& text, std::uint64_t client, int& status) {
  nlohmann::json reply{{"type", "reply"}};
  const auto refuse = [&reply, &status, this](std::exception_ptr error) {
    reply.update(refusedReply(error, status));
  };
  // Parsed without exceptions: text that is not JSON gives a discarded value, caught just below.
  nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("op") ||
      !request["op"].is_string()) {
    ++rejected_;
    refuse(std::make_exception_ptr(std::invalid_argument(
        "malformed request dropped: one JSON object with a string \"op\" expected")));
    return reply.dump();
  }
  if (request.contains("id")) reply["id"] = request["id"];
  reply["op"] = request["op"];
  try {
    nlohmann::json result = handler_(request, client);
    if (result.is_object()) {
      // A result's keys are copied after "id" and "op", so a key of the same name replaces them;
      // "ok" is set afterwards, so the result can't change it. A result that is not an object adds
      // nothing.
      for (auto& [k, v] : result.items()) reply[k] = v;
    }
    reply["ok"] = true;
  } catch (...) {
    // Any exception, a std::exception or not, becomes the error reply through the failure handler.
    refuse(std::current_exception());
  }
  // Invalid UTF-8 in any string is replaced rather than making dump throw.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returning 0 accepts the handshake; every check already ran in handleRequest.
int Server::wsConnect(const mg_connection*, void*) {
  return 0;  // checked in beginRequest
}

// Runs once the handshake is done. The Client gets its id under clientsMutex_, its sender starts,
// and only then is it put into clients_, from where broadcast and wsData reach it.
void Server::wsReady(mg_connection* conn, void* p) {
  auto* self = static_cast<Server*>(p);
  auto c = std::make_shared<Client>();
  c->conn = conn;
  {
    std::lock_guard<std::mutex> lock(self->clientsMutex_);
    c->id = ++self->lastClient_;
  }
  c->sender = std::thread([self, c] {
    std::unique_lock<std::mutex> lock(c->mutex);
    for (;;) {
      // Sleeps until there is something to send or the page is closing.
      c->cv.wait(lock, [&] { return c->closing || c->live || !c->replies.empty(); });
      if (c->closing) return;
      std::string frame;
      // Queued replies go first; a live frame waits until the queue is empty.
      if (!c->replies.empty()) {
        frame = std::move(c->replies.front());
        c->replies.pop_front();
      } else {
        frame = std::move(*c->live);
        c->live.reset();
      }
      // The lock is released during the write, so wsData and broadcast never wait on a slow
      // socket; a frame broadcast meanwhile replaces the pending live frame.
      lock.unlock();
      const int n =
          mg_websocket_write(c->conn, MG_WEBSOCKET_OPCODE_TEXT, frame.data(), frame.size());
      lock.lock();
      if (n <= 0) {
        // The thread ends; wsClose still joins it and removes the Client.
        c->closing = true;  // the connection is gone; wsClose follows
        return;
      }
      ++self->sent_;
    }
  });
  std::lock_guard<std::mutex> lock(self->clientsMutex_);
  self->clients_[conn] = std::move(c);
}

int Server::wsData(mg_connection* conn, int bits, char* data, std::size_t length, void* p) {
  auto* self = static_cast<Server*>(p);
  // The low four bits hold the opcode; 0x80 is the FIN bit, clear on every fragment but the last.
  const int opcode = bits & 0x0f;
  // Returning 0 makes civetweb close the connection.
  if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
  // Pings and pongs need no answer here; returning 1 keeps the connection open.
  if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
  std::shared_ptr<Client> c;
  {
    std::lock_guard<std::mutex> lock(self->clientsMutex_);
    const auto it = self->clients_.find(conn);
    // Data from a connection not in clients_ closes it.
    if (it == self->clients_.end()) return 0;
    c = it->second;
  }
  std::string reply;
  // Only whole text messages of at most kMaxFrame bytes are answered; the rest get an error reply
  // through the same queue.
  if (opcode != MG_WEBSOCKET_OPCODE_TEXT || (bits & 0x80) == 0 || length > kMaxFrame) {
    ++self->rejected_;
    const std::string why = length > kMaxFrame ? fmt::format("more than {} bytes", kMaxFrame)
                            : opcode != MG_WEBSOCKET_OPCODE_TEXT
                                ? std::string("not a text frame")
                                : std::string("a fragmented message");
    int status = 200;  // a WebSocket reply has none
    reply = self->refusedReply(
                    std::make_exception_ptr(std::invalid_argument("frame dropped: " + why)), status)
                .dump();
  } else {
    int status = 200;  // a WebSocket reply has none
    reply = self->answer(std::string(data, length), c->id, status);
  }
  std::lock_guard<std::mutex> lock(c->mutex);
  // With the queue full the reply is dropped and counted; the page gets no answer to that request.
  if (c->replies.size() >= kMaxReplies) {
    ++self->droppedReplies_;
  } else {
    c->replies.push_back(std::move(reply));
    c->cv.notify_all();
  }
  return 1;
}

// Taken out of clients_ first, so no broadcast or request reaches it after this; then its sender
// is stopped and joined, and only then does closed_ hear its id.
void Server::wsClose(const mg_connection* conn, void* p) {
  auto* self = static_cast<Server*>(p);
  std::shared_ptr<Client> c;
  {
    std::lock_guard<std::mutex> lock(self->clientsMutex_);
    const auto it = self->clients_.find(conn);
    if (it == self->clients_.end()) return;
    c = std::move(it->second);
    self->clients_.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->closing = true;
    c->cv.notify_all();
  }
  if (c->sender.joinable()) c->sender.join();
  if (self->closed_) {
    try {
      self->closed_(c->id);
    } catch (const std::exception&) {
      // The client is gone either way.
    }
  }
}

// Copies the client list under clientsMutex_ and then locks each client on its own, so no two
// locks are held at once. A live frame still unsent is replaced and counted as missed: each page
// gets only the newest.
void Server::broadcast(const std::string& frame) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (auto& [conn, c] : clients_) clients.push_back(c);
  }
  for (auto& c : clients) {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->live) ++missed_;
    c->live = frame;
    c->cv.notify_all();
  }
}

// The counters are read without clientsMutex_; only the client count is taken under it.
ServerStats Server::stats() const {
  ServerStats s;
  s.rejectedFrames = rejected_;
  s.refusedRequests = refused_;
  s.missedFrames = missed_;
  s.droppedReplies = droppedReplies_;
  s.framesSent = sent_;
  s.refusedConnections = refusedConnections_;
  s.droppedConnections = droppedConnections_;
  std::lock_guard<std::mutex> lock(clientsMutex_);
  s.clients = clients_.size();
  return s;
}

}  // namespace tdcweb
