// The server side of remote instruments: one thread owns the ROUTER socket, answers listing,
// opening and pings, and hands each session's transfers to that session's own worker thread
// (so that a slow transfer holds up only its own session). Workers and device-side sinks only
// queue messages; the socket thread sends them. Every message queued for a client counts
// against that client's byte limit until ZeroMQ has handed it to the network. With CURVE keys
// a second thread answers ZeroMQ's authentication requests (ZAP) from the list of authorised
// client keys.
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "protocol.h"
#include "remote.h"
#include "zmqshared.h"

namespace hwlink_remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wire::Kind;
using wire::Reader;
using wire::Writer;

constexpr std::uint32_t kMaxWords = 1u << 24;                             // 64 MiB of words
constexpr std::int64_t kMaxMessage = 4 * std::int64_t{kMaxWords} + 1024;  // bytes

void nameThread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

// Bytes queued for one client: counted up when a message is queued, down when ZeroMQ releases
// it (sent to the network, or dropped with its peer).
using Backlog = std::shared_ptr<std::atomic<std::int64_t>>;

struct Outgoing {
  std::string body;
  Backlog backlog;
};

extern "C" void releaseOutgoing(void*, void* hint) {
  auto* o = static_cast<Outgoing*>(hint);
  o->backlog->fetch_sub(static_cast<std::int64_t>(o->body.size()));
  delete o;
}

// Small control messages (replies with a result only, status, errors) may pass the limit by
// this much, so that a refusal can still be said.
constexpr std::int64_t kControlAllowance = 1 << 20;

}  // namespace

struct Server::impl {
  class ForwardSink;

  // Runs one session's transfers in order on its own thread; the last job closes the device.
  class Worker {
   public:
    Worker(std::shared_ptr<ForwardSink> sink, std::unique_ptr<hwlink_driver::Transport> transport)
        : sink_(std::move(sink)), transport_(std::move(transport)) {
      thread_ = std::thread([this] { loop(); });
    }
    ~Worker() { join(); }
    hwlink_driver::Transport& transport() { return *transport_; }
    void post(std::function<void()> job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      cv_.notify_one();
    }
    // Closes the device after the transfers queued so far, then `after` runs.
    void close(std::function<void()> after);
    bool done() const { return done_; }
    void join() {
      if (thread_.joinable()) thread_.join();
    }

   private:
    void loop() {
      nameThread("tdc-serve-xfer");
      std::unique_lock lock(mutex_);
      for (;;) {
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        const bool last = closing_ && jobs_.empty();
        lock.unlock();
        job();
        lock.lock();
        if (last) break;
      }
      done_ = true;
    }

    std::shared_ptr<ForwardSink> sink_;
    std::unique_ptr<hwlink_driver::Transport> transport_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::atomic<bool> done_{false};
    std::thread thread_;
  };

  struct Session {
    std::string client;
    std::string serial;
    std::unique_ptr<Worker> worker;
  };

  impl(ServerOptions o, std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>> p)
      : options(std::move(o)), providers(std::move(p)) {}

  ServerOptions options;
  std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>> providers;
  zmq::context_t context{1};
  zmq::socket_t router{context, zmq::socket_type::router};
  zmq::socket_t wakeIn{context, zmq::socket_type::pull};
  zmq::socket_t wakeOut{context, zmq::socket_type::push};
  zmq::socket_t zap;
  std::string bound;

  // Queued by sinks on device threads and by workers; sent by the server thread.
  std::mutex outMutex;  // also guards wakeOut and backlogs
  std::deque<std::pair<std::string, std::unique_ptr<Outgoing>>> outgoing;
  bool wakePending = false;
  std::map<std::string, Backlog> backlogs;

  std::atomic<bool> stopping{false};
  std::thread thread;
  std::thread zapThread;

  // Server thread only.
  std::map<std::uint32_t, Session> sessions;
  std::uint32_t nextHandle = 1;
  std::map<std::string, Clock::time_point> lastSeen;
  std::atomic<std::size_t> sessionCount{0};
  std::vector<std::unique_ptr<Worker>> retired;  // closing; joined once done

  Backlog backlogOf(const std::string& client) {
    auto& b = backlogs[client];
    if (!b) b = std::make_shared<std::atomic<std::int64_t>>(0);
    return b;
  }
  // True when `bytes` more may be queued for the client (control messages get an allowance).
  bool fits(const std::string& client, std::int64_t bytes, bool control = false) {
    std::lock_guard lock(outMutex);
    const std::int64_t limit = options.clientQueueLimit + (control ? kControlAllowance : 0);
    return *backlogOf(client) + bytes <= limit;
  }
  // Queues a message for the client; false (and nothing queued) past the client's limit.
  bool send(const std::string& client, std::string body, bool control = false) {
    std::lock_guard lock(outMutex);
    Backlog b = backlogOf(client);
    const auto size = static_cast<std::int64_t>(body.size());
    const std::int64_t limit = options.clientQueueLimit + (control ? kControlAllowance : 0);
    if (*b + size > limit) return false;
    *b += size;
    outgoing.emplace_back(client, std::make_unique<Outgoing>(Outgoing{std::move(body), b}));
    if (!wakePending) {
      wakePending = true;
      try {
        wakeOut.send(zmq::buffer("w", 1), zmq::send_flags::dontwait);
      } catch (const zmq::error_t&) {
        // The server thread polls again within 100 ms anyway.
      }
    }
    return true;
  }
  void sendQueued();
  void joinRetired(bool all);

  void run();
  void runZap();
  void handle(const std::string& client, const zmq::message_t& body);
  std::string reply(Reader& in, const std::string& client);
  void closeSession(std::uint32_t handle);
  void expireClients();
};

class Server::impl::ForwardSink final : public hwlink_driver::Sink {
 public:
  ForwardSink(impl& server, std::string client, std::uint32_t handle)
      : server_(server), client_(std::move(client)), handle_(handle) {}

  void push(std::uint32_t address, std::vector<std::uint32_t> words, std::error_code ec) override {
    if (forward(Writer(Kind::push, handle_).u32(address).i32(wire::toWire(ec)).words(words))) {
      return;
    }
    // Past the client's limit the push becomes a dropped range, as a device says it.
    const auto last = address + static_cast<std::uint32_t>(words.empty() ? 0 : words.size() - 1);
    forward(Writer(Kind::dropped, handle_)
                .u32(address)
                .u32(last)
                .i32(wire::toWire(make_error_code(error::client_backlog))),
            true);
  }
  void pushDropped(std::uint32_t first, std::uint32_t last, std::error_code ec) override {
    forward(Writer(Kind::dropped, handle_).u32(first).u32(last).i32(wire::toWire(ec)));
  }
  void stream(std::uint8_t id, std::vector<std::uint32_t> words) override {
    if (forward(Writer(Kind::stream, handle_).u8(id).words(words))) {
      std::lock_guard lock(mutex_);
      overflowing_ = false;
      return;
    }
    // A block past the client's limit is lost; the client hears so once per episode.
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = !overflowing_;
      overflowing_ = true;
    }
    if (first) error(make_error_code(error::client_backlog));
  }
  void status(qor_connection_status_t s) override {
    forward(Writer(Kind::status, handle_).i32(s), true);
  }
  void error(std::error_code ec) override {
    forward(Writer(Kind::error, handle_).i32(wire::toWire(ec)), true);
  }
  void disconnected() override { forward(Writer(Kind::disconnected, handle_), true); }
  void deactivate() {
    std::lock_guard lock(mutex_);
    active_ = false;
  }

 private:
  bool forward(Writer& w, bool control = false) {
    std::lock_guard lock(mutex_);
    return !active_ || server_.send(client_, std::move(w.bytes()), control);
  }
  bool forward(Writer&& w, bool control = false) { return forward(w, control); }

  impl& server_;
  const std::string client_;
  const std::uint32_t handle_;
  std::mutex mutex_;
  bool active_ = true;
  bool overflowing_ = false;
};

void Server::impl::Worker::close(std::function<void()> after) {
  std::lock_guard lock(mutex_);
  jobs_.push_back([this, after = std::move(after)] {
    try {
      transport_->close();
    } catch (...) {
      // A device that fails to close is released anyway.
    }
    sink_->deactivate();
    if (after) after();
  });
  closing_ = true;
  cv_.notify_one();
}

void Server::impl::run() {
  nameThread("tdc-serve");
  auto lastExpiry = Clock::now();
  while (!stopping) {
    zmq::pollitem_t items[] = {{router.handle(), 0, ZMQ_POLLIN, 0},
                               {wakeIn.handle(), 0, ZMQ_POLLIN, 0}};
    try {
      if (!pollInterruptible(items, 2, 100ms)) continue;  // a signal is not an end
    } catch (const zmq::error_t&) {
      break;
    }
    if (items[1].revents & ZMQ_POLLIN) {
      zmq::message_t m;
      while (wakeIn.recv(m, zmq::recv_flags::dontwait)) {
      }
    }
    if (items[0].revents & ZMQ_POLLIN) {
      for (int i = 0; i < 256; ++i) {
        std::vector<zmq::message_t> parts;
        if (!zmq::recv_multipart(router, std::back_inserter(parts), zmq::recv_flags::dontwait)) {
          break;
        }
        if (parts.size() != 2) continue;
        const std::string client = parts[0].to_string();
        lastSeen[client] = Clock::now();
        handle(client, parts[1]);
      }
    }
    sendQueued();
    if (Clock::now() - lastExpiry > 100ms) {
      expireClients();
      joinRetired(false);
      lastExpiry = Clock::now();
    }
  }
  while (!sessions.empty()) closeSession(sessions.begin()->first);
  joinRetired(true);
}

void Server::impl::sendQueued() {
  std::deque<std::pair<std::string, std::unique_ptr<Outgoing>>> out;
  {
    std::lock_guard lock(outMutex);
    out.swap(outgoing);
    wakePending = false;
  }
  for (auto& [client, o] : out) {
    // ZeroMQ owns the message from here; releaseOutgoing gives its bytes back to the client's
    // count once they are on the network (or dropped with the client).
    Outgoing* raw = o.release();
    zmq::message_t body(raw->body.data(), raw->body.size(), releaseOutgoing, raw);
    try {
      router.send(zmq::buffer(client), zmq::send_flags::sndmore);
      router.send(body, zmq::send_flags::none);
    } catch (const zmq::error_t&) {
      // A message that cannot be sent is dropped (the client is gone or memory ran out);
      // serving goes on.
    }
  }
}

void Server::impl::joinRetired(bool all) {
  for (auto it = retired.begin(); it != retired.end();) {
    if (all || (*it)->done()) {
      (*it)->join();
      it = retired.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::impl::expireClients() {
  const auto now = Clock::now();
  for (auto it = sessions.begin(); it != sessions.end();) {
    const auto seen = lastSeen.find(it->second.client);
    const bool silent = seen == lastSeen.end() || now - seen->second > options.clientTimeout;
    const std::uint32_t handle = it->first;
    ++it;
    if (silent) closeSession(handle);
  }
  for (auto it = lastSeen.begin(); it != lastSeen.end();) {
    it = now - it->second > options.clientTimeout ? lastSeen.erase(it) : std::next(it);
  }
  std::lock_guard lock(outMutex);
  for (auto it = backlogs.begin(); it != backlogs.end();) {
    it = !lastSeen.count(it->first) && *it->second == 0 ? backlogs.erase(it) : std::next(it);
  }
}

void Server::impl::closeSession(std::uint32_t handle) {
  auto it = sessions.find(handle);
  if (it == sessions.end()) return;
  Session s = std::move(it->second);
  sessions.erase(it);
  sessionCount = sessions.size();
  s.worker->close(nullptr);
  retired.push_back(std::move(s.worker));
}

void Server::impl::handle(const std::string& client, const zmq::message_t& body) {
  std::string answer;
  try {
    Reader in(body.data(), body.size());
    answer = reply(in, client);
  } catch (const wire::MalformedMessage&) {
    return;  // not one of our clients: no answer
  }
  if (!answer.empty()) send(client, std::move(answer), true);
}

std::string Server::impl::reply(Reader& in, const std::string& client) {
  const std::uint32_t id = in.id();
  auto result = [id](const std::error_code& ec) {
    return Writer(Kind::reply, id).i32(wire::toWire(ec));
  };
  auto session = [&](std::uint32_t handle) -> Session* {
    auto it = sessions.find(handle);
    return it != sessions.end() && it->second.client == client ? &it->second : nullptr;
  };
  switch (in.kind()) {
    case Kind::ping:
      return std::move(result({}).bytes());
    case Kind::list: {
      std::vector<hwlink_driver::DeviceDescription> all;
      for (const auto& p : providers) {
        try {
          auto d = p->devices();
          all.insert(all.end(), d.begin(), d.end());
        } catch (...) {
          // A provider that cannot enumerate lists nothing.
        }
      }
      auto w = result({});
      w.u32(static_cast<std::uint32_t>(all.size()));
      for (const auto& d : all) w.map(d);
      return std::move(w.bytes());
    }
    case Kind::open: {
      auto device = in.map();
      const auto arguments = in.map();
      device.erase("remote");
      const auto serialIt = device.find("serial_number");
      const std::string serial = serialIt == device.end() ? std::string() : serialIt->second;
      for (const auto& [h, s] : sessions) {
        if (s.serial == serial && s.client != client) {
          return std::move(result(make_error_code(error::controlled_elsewhere)).bytes());
        }
      }
      for (const auto& p : providers) {
        bool claimed = false;
        try {
          claimed = p->claims(device);
        } catch (...) {
        }
        if (!claimed) continue;
        const std::uint32_t handle = nextHandle++;
        auto sink = std::make_shared<ForwardSink>(*this, client, handle);
        std::error_code ec;
        std::unique_ptr<hwlink_driver::Transport> transport;
        try {
          transport = p->open(device, arguments, *sink, ec);
        } catch (...) {
          ec = make_error_code(hwlinkError::open_failed);
        }
        if (!transport) {
          sink->deactivate();
          return std::move(result(ec ? ec : make_error_code(hwlinkError::open_failed)).bytes());
        }
        sessions[handle] =
            Session{client, serial, std::make_unique<Worker>(sink, std::move(transport))};
        sessionCount = sessions.size();
        return std::move(result({}).u32(handle).bytes());
      }
      return std::move(result(make_error_code(hwlinkError::no_such_device)).bytes());
    }
    case Kind::read: {
      const std::uint32_t handle = in.u32();
      const std::uint32_t address = in.u32();
      const std::uint32_t count = in.u32();
      const auto burst = static_cast<xfer_common::BurstType>(in.u8());
      const auto timeout = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(in.u32()),
                                                               options.maxTransferTimeout);
      Session* s = session(handle);
      if (!s) return std::move(result(std::make_error_code(std::errc::not_connected)).bytes());
      // A read larger than any message the server may send is refused before it allocates.
      if (count > kMaxWords)
        return std::move(result(make_error_code(xfer_error::bad_request)).bytes());
      Worker* worker = s->worker.get();
      worker->post([this, worker, client, id, address, count, burst, timeout] {
        auto answer = [id](const std::error_code& ec) {
          return Writer(Kind::reply, id).i32(wire::toWire(ec));
        };
        const std::int64_t size = 4 * std::int64_t{count} + 64;
        // A client that leaves its replies unread gets refusals, not more data.
        if (!fits(client, size)) {
          send(client, std::move(answer(make_error_code(error::client_backlog)).bytes()), true);
          return;
        }
        std::vector<std::uint32_t> words;
        const auto ec = worker->transport().read(address, count, burst, words, timeout);
        if (!send(client, std::move(answer(ec).words(words).bytes()))) {
          send(client, std::move(answer(make_error_code(error::client_backlog)).bytes()), true);
        }
      });
      return {};
    }
    case Kind::write: {
      const std::uint32_t handle = in.u32();
      const std::uint32_t address = in.u32();
      const auto burst = static_cast<xfer_common::BurstType>(in.u8());
      const auto timeout = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(in.u32()),
                                                               options.maxTransferTimeout);
      auto words = in.words();
      Session* s = session(handle);
      if (!s) return std::move(result(std::make_error_code(std::errc::not_connected)).bytes());
      Worker* worker = s->worker.get();
      worker->post([this, worker, client, id, address, burst, timeout, words = std::move(words)] {
        const auto ec = worker->transport().write(address, words, burst, timeout);
        send(client, std::move(Writer(Kind::reply, id).i32(wire::toWire(ec)).bytes()), true);
      });
      return {};
    }
    case Kind::close: {
      const std::uint32_t handle = in.u32();
      if (Session* s = session(handle)) {
        // Answered once the device is closed, after the session's queued transfers.
        auto worker = std::move(s->worker);
        sessions.erase(handle);
        sessionCount = sessions.size();
        worker->close([this, client, id] {
          send(client, std::move(Writer(Kind::reply, id).i32(0).bytes()), true);
        });
        retired.push_back(std::move(worker));
        return {};
      }
      return std::move(result({}).bytes());
    }
    default:
      throw wire::MalformedMessage();
  }
}

void Server::impl::runZap() {
  nameThread("tdc-serve-zap");
  serveZap(zap, stopping, options.keys->authorizedClients);
}

Server::Server(ServerOptions options,
               std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>> providers)
    : d_(std::make_unique<impl>(std::move(options), std::move(providers))) {
  const bool curve = d_->options.keys.has_value();
  if (!curve && !isLoopback(d_->options.bind)) {
    throw std::system_error(make_error_code(error::insecure_bind),
                            "refusing to serve on " + d_->options.bind + " without keys");
  }
  d_->router.set(zmq::sockopt::linger, 0);
  // No message count limit on the way out: each client's queued bytes are bounded instead.
  d_->router.set(zmq::sockopt::sndhwm, 0);
  d_->router.set(zmq::sockopt::rcvhwm, 0);
  d_->router.set(zmq::sockopt::maxmsgsize, kMaxMessage);
  if (curve) {
    d_->zap = zmq::socket_t(d_->context, zmq::socket_type::rep);
    d_->zap.set(zmq::sockopt::linger, 0);
    d_->zap.bind("inproc://zeromq.zap.01");
    d_->router.set(zmq::sockopt::curve_server, true);
    d_->router.set(zmq::sockopt::curve_secretkey, d_->options.keys->server.secretKey);
    d_->router.set(zmq::sockopt::zap_domain, "tdc");
  }
  d_->wakeIn.bind("inproc://wake");
  d_->wakeOut.connect("inproc://wake");
  try {
    d_->router.bind(d_->options.bind);
  } catch (const zmq::error_t& e) {
    throw std::system_error(std::error_code(e.num(), std::generic_category()),
                            "can't bind " + d_->options.bind);
  }
  d_->bound = d_->router.get(zmq::sockopt::last_endpoint);
  if (curve) d_->zapThread = std::thread([this] { d_->runZap(); });
  d_->thread = std::thread([this] { d_->run(); });
}

Server::~Server() {
  d_->stopping = true;
  if (d_->thread.joinable()) d_->thread.join();
  if (d_->zapThread.joinable()) d_->zapThread.join();
}

std::string Server::endpoint() const {
  return d_->bound;
}

std::size_t Server::openSessions() const {
  return d_->sessionCount;
}

}  // namespace hwlink_remote
