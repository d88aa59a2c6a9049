// The client side of remote instruments. One I/O thread owns the DEALER socket: callers queue
// requests and wait on a future; replies fulfil them and events go straight to the sink of
// their session (sinks never block). The thread pings the server; a server silent for
// serverTimeout disconnects every open session.
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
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

std::atomic<unsigned> gInstance{0};

}  // namespace

// Shared by the provider and each transport. The deleter stops the I/O thread before deletion, so
// the thread never sees a destroyed impl.
struct RemoteProvider::impl {
  using Answer = std::pair<std::error_code, std::string>;  // result, whole reply message

  explicit impl(ClientOptions o) : options(std::move(o)) {}

  ClientOptions options;
  zmq::context_t context{1};
  zmq::socket_t dealer{context, zmq::socket_type::dealer};
  // The pull/push pair lets caller threads wake the I/O thread's poll; only that thread uses
  // dealer and monitor.
  zmq::socket_t wakeIn{context, zmq::socket_type::pull};
  zmq::socket_t wakeOut{context, zmq::socket_type::push};
  zmq::socket_t monitor{context, zmq::socket_type::pair};

  std::mutex mutex;  // everything below, and wakeOut
  std::deque<std::string> outgoing;
  // Limits the wake messages to one per drain of `outgoing`; run clears it when it takes the
  // queue.
  bool wakePending = false;
  // Keyed by request id. A reply removes its entry, and a caller that stops waiting removes its
  // own.
  std::map<std::uint32_t, std::shared_ptr<std::promise<Answer>>> pending;
  // Session handle to the sink of its open transport; events are routed by this handle.
  std::map<std::uint32_t, hwlink_driver::Sink*> sessions;
  std::uint32_t nextId = 1;
  std::error_code failure;    // authentication refused: every request fails with it
  std::error_code lastError;  // of the last listing

  std::atomic<bool> stopping{false};
  std::atomic<bool> lost{false};
  std::thread thread;

  void start();
  void stop();
  void run();
  void dispatch(const zmq::message_t& m, Clock::time_point& lastHeard);
  void failAll(std::error_code ec);
  void loseServer();

  // Sends a request built by `build` and waits for its answer. `build` receives the id.
  template <typename Build>
  Answer request(Build&& build, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    std::uint32_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (failure) return {failure, {}};
      id = nextId++;
      pending[id] = promise;
      outgoing.push_back(std::move(build(id).bytes()));
      if (!wakePending) {
        wakePending = true;
        wakeOut.send(zmq::buffer("w", 1), zmq::send_flags::dontwait);
      }
    }
    // After a time-out the id is erased so a late reply finds nothing and is dropped. A refused
    // authentication reports its own error instead of no_answer.
    if (future.wait_for(timeout) == std::future_status::ready) return future.get();
    std::lock_guard lock(mutex);
    pending.erase(id);
    if (failure) return {failure, {}};
    return {make_error_code(error::no_answer), {}};
  }
};

void RemoteProvider::impl::start() {
  // A high-water mark of 0 means no limit, so queued messages are never dropped. Linger keeps
  // unsent messages for 200 ms at close.
  dealer.set(zmq::sockopt::linger, 200);
  dealer.set(zmq::sockopt::sndhwm, 0);
  dealer.set(zmq::sockopt::rcvhwm, 0);
  // The CURVE keys are set before connect, because the connection takes them at connect time.
  if (options.keys) {
    dealer.set(zmq::sockopt::curve_serverkey, options.keys->serverPublic);
    dealer.set(zmq::sockopt::curve_publickey, options.keys->client.publicKey);
    dealer.set(zmq::sockopt::curve_secretkey, options.keys->client.secretKey);
  }
  const std::string tag = std::to_string(gInstance++);
  const std::string monitorEndpoint = "inproc://monitor-" + tag;
  // The monitor is attached before connect so it sees a failed handshake on the first connection
  // too.
  zmq_socket_monitor(dealer.handle(), monitorEndpoint.c_str(),
                     ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL);
  monitor.connect(monitorEndpoint);
  wakeIn.bind("inproc://wake");
  wakeOut.connect("inproc://wake");
  dealer.connect(options.endpoint);
  // The thread starts last, once every socket is set up, since from then on only it touches them.
  thread = std::thread([this] { run(); });
}

// run checks `stopping` after each poll of at most 100 ms, so the join waits about that long.
void RemoteProvider::impl::stop() {
  stopping = true;
  if (thread.joinable()) thread.join();
}

// Takes the map under the lock but fulfils the promises outside it, so woken callers can take the
// mutex at once.
void RemoteProvider::impl::failAll(std::error_code ec) {
  std::map<std::uint32_t, std::shared_ptr<std::promise<Answer>>> failed;
  {
    std::lock_guard lock(mutex);
    failed.swap(pending);
  }
  for (auto& [id, p] : failed) p->set_value({ec, {}});
}

// `lost` is set first and never cleared, so later opens fail with server_lost and transports skip
// their close request. Every sink hears of the disconnect before the waiting requests fail.
void RemoteProvider::impl::loseServer() {
  lost = true;
  {
    std::lock_guard lock(mutex);
    for (auto& [h, sink] : sessions) sink->disconnected();
    sessions.clear();
  }
  failAll(hwlink_driver::abandoned());
}

// Any message counts as hearing from the server, even one that is unreadable or of an unknown
// kind, because lastHeard is set before parsing.
void RemoteProvider::impl::dispatch(const zmq::message_t& m, Clock::time_point& lastHeard) {
  lastHeard = Clock::now();
  try {
    Reader in(m.data(), m.size());
    if (in.kind() == Kind::reply) {
      std::shared_ptr<std::promise<Answer>> p;
      {
        std::lock_guard lock(mutex);
        auto it = pending.find(in.id());
        if (it == pending.end()) return;  // its caller gave up waiting
        p = std::move(it->second);
        pending.erase(it);
      }
      p->set_value({wire::fromWire(in.i32()), m.to_string()});
      return;
    }
    // Sinks run with the mutex held, so a sink must not call this client's transports, whose
    // methods take the same mutex.
    std::lock_guard lock(mutex);
    auto it = sessions.find(in.id());
    if (it == sessions.end()) return;
    hwlink_driver::Sink& sink = *it->second;
    switch (in.kind()) {
      case Kind::push: {
        const std::uint32_t address = in.u32();
        const auto ec = wire::fromWire(in.i32());
        sink.push(address, in.words(), ec);
        break;
      }
      case Kind::dropped: {
        const std::uint32_t first = in.u32();
        const std::uint32_t last = in.u32();
        sink.pushDropped(first, last, wire::fromWire(in.i32()));
        break;
      }
      case Kind::stream: {
        const std::uint8_t id = in.u8();
        sink.stream(id, in.words());
        break;
      }
      case Kind::status: {
        const int s = in.i32();
        // Values outside 0..6 become 3, for example 7 becomes 3.
        sink.status(static_cast<qor_connection_status_t>(s >= 0 && s <= 6 ? s : 3));
        break;
      }
      case Kind::error:
        sink.error(wire::fromWire(in.i32()));
        break;
      case Kind::disconnected:
        sink.disconnected();
        break;
      default:
        break;
    }
  } catch (const wire::MalformedMessage&) {
    // A message this client cannot read is dropped.
  }
}

void RemoteProvider::impl::run() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "tdc-remote");
#endif
  // Servers count a client as gone after a second or more of silence: ping well within that.
  const auto pingEvery =
      std::clamp<std::chrono::milliseconds>(options.serverTimeout / 4, 10ms, 100ms);
  auto lastHeard = Clock::now();
  auto lastPing = Clock::time_point{};
  // Ping ids stay at or above 0x80000000: after 0xFFFFFFFF the increment gives 0, which is reset
  // below.
  std::uint32_t pingId = 0x80000000u;
  while (!stopping) {
    zmq::pollitem_t items[] = {{dealer.handle(), 0, ZMQ_POLLIN, 0},
                               {wakeIn.handle(), 0, ZMQ_POLLIN, 0},
                               {monitor.handle(), 0, ZMQ_POLLIN, 0}};
    try {
      // A signal is not an end.
      if (!pollInterruptible(items, 3, std::min<std::chrono::milliseconds>(pingEvery, 100ms))) {
        continue;
      }
    } catch (const zmq::error_t&) {
      // A socket error ends the loop, and the code after it fails the waiting requests.
      break;
    }
    // Wake messages carry nothing and are only drained; the queue is read below on every pass
    // anyway.
    if (items[1].revents & ZMQ_POLLIN) {
      zmq::message_t m;
      while (wakeIn.recv(m, zmq::recv_flags::dontwait)) {
      }
    }
    // The first frame of a monitor event begins with the 16-bit event id. A refused handshake sets
    // `failure` before failing the waiting requests, so new requests fail at once.
    if (items[2].revents & ZMQ_POLLIN) {
      std::vector<zmq::message_t> event;
      if (zmq::recv_multipart(monitor, std::back_inserter(event), zmq::recv_flags::dontwait) &&
          !event.empty() && event[0].size() >= 2) {
        std::uint16_t kind = 0;
        std::memcpy(&kind, event[0].data(), 2);
        if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
          {
            std::lock_guard lock(mutex);
            failure = make_error_code(error::authentication_refused);
          }
          failAll(make_error_code(error::authentication_refused));
        }
      }
    }
    if (items[0].revents & ZMQ_POLLIN) {
      // At most 256 messages per pass, so queued requests and pings still go out while many
      // messages arrive.
      for (int i = 0; i < 256; ++i) {
        zmq::message_t m;
        if (!dealer.recv(m, zmq::recv_flags::dontwait)) break;
        dispatch(m, lastHeard);
      }
    }
    // The queue is taken under the lock and sent without it, so callers are not blocked during
    // sends.
    std::deque<std::string> out;
    bool active = false;
    {
      std::lock_guard lock(mutex);
      out.swap(outgoing);
      wakePending = false;
      active = !sessions.empty();
    }
    for (auto& body : out) dealer.send(zmq::buffer(body), zmq::send_flags::none);
    const auto now = Clock::now();
    if (active && !lost) {
      if (now - lastPing >= pingEvery) {
        dealer.send(zmq::buffer(Writer(Kind::ping, pingId++).bytes()), zmq::send_flags::none);
        if (pingId == 0) pingId = 0x80000000u;
        lastPing = now;
      }
      // With serverTimeout 1000 ms and nothing heard for 1.2 s, every session is disconnected.
      if (now - lastHeard > options.serverTimeout) loseServer();
    } else {
      lastHeard = now;  // silence while nothing is open means nothing
    }
  }
  // Requests still waiting fail with abandoned instead of waiting out their time-out.
  failAll(hwlink_driver::abandoned());
}

namespace {

// The shared impl keeps the client and its thread alive as long as any transport exists.
class RemoteTransport final : public hwlink_driver::Transport {
 public:
  RemoteTransport(std::shared_ptr<RemoteProvider::impl> client, std::uint32_t handle)
      : client_(std::move(client)), handle_(handle) {}
  ~RemoteTransport() override { close(); }

  std::error_code read(std::uint32_t address, std::uint32_t count, xfer_common::BurstType burst,
                       std::vector<std::uint32_t>& out,
                       std::chrono::milliseconds timeout) override {
    // The session is gone after close or after the server was lost; the request is then never
    // sent.
    if (!open()) return std::make_error_code(std::errc::not_connected);
    // The caller waits the transfer's own time-out plus serverTimeout, for example 500 + 1000 ms,
    // so the server can answer with its own time-out first.
    auto [ec, body] = client_->request(
        [&](std::uint32_t id) {
          return Writer(Kind::read, id)
              .u32(handle_)
              .u32(address)
              .u32(count)
              .u8(static_cast<std::uint8_t>(burst))
              .u32(static_cast<std::uint32_t>(timeout.count()));
        },
        timeout + client_->options.serverTimeout);
    // Words are read even when the result is an error, so a short read returns whatever the server
    // sent; an unreadable reply becomes bad_length.
    if (!body.empty()) {
      try {
        Reader in(body.data(), body.size());
        in.i32();
        out = in.words();
      } catch (const wire::MalformedMessage&) {
        return make_error_code(xfer_error::bad_length);
      }
    }
    return translate(ec);
  }
  std::error_code write(std::uint32_t address, const std::vector<std::uint32_t>& words,
                        xfer_common::BurstType burst, std::chrono::milliseconds timeout) override {
    if (!open()) return std::make_error_code(std::errc::not_connected);
    auto [ec, body] = client_->request(
        [&](std::uint32_t id) {
          return Writer(Kind::write, id)
              .u32(handle_)
              .u32(address)
              .u8(static_cast<std::uint8_t>(burst))
              .u32(static_cast<std::uint32_t>(timeout.count()))
              .words(words);
        },
        timeout + client_->options.serverTimeout);
    return translate(ec);
  }
  // Erasing the session first stops event delivery. A second close finds no session and closed_
  // already set, and returns at once.
  void close() override {
    {
      std::lock_guard lock(client_->mutex);
      if (client_->sessions.erase(handle_) == 0) {
        if (closed_) return;
      }
      closed_ = true;
    }
    if (client_->lost) return;
    // The answer is ignored, and close waits for it at most 1000 ms.
    client_->request([&](std::uint32_t id) { return Writer(Kind::close, id).u32(handle_); },
                     1000ms);
  }

 private:
  bool open() {
    std::lock_guard lock(client_->mutex);
    return client_->sessions.count(handle_) != 0;
  }
  // No answer at all: the server is gone (the instrument is disconnected), or, while it still
  // answers pings, the transfer outlasted its time-out on the server.
  std::error_code translate(std::error_code ec) const {
    if (ec == make_error_code(error::no_answer)) {
      return client_->lost ? hwlink_driver::abandoned() : make_error_code(xfer_error::timeout);
    }
    return ec;
  }

  const std::shared_ptr<RemoteProvider::impl> client_;
  const std::uint32_t handle_;
  bool closed_ = false;  // under client_->mutex
};

}  // namespace

// The deleter runs when the last holder, the provider or a transport, lets go: it joins the thread
// and then deletes.
RemoteProvider::RemoteProvider(ClientOptions options)
    : d_(std::shared_ptr<impl>(new impl(std::move(options)), [](impl* p) {
        p->stop();
        delete p;
      })) {
  d_->start();
}

RemoteProvider::~RemoteProvider() = default;

// The outcome goes into lastError; an unreadable reply gives an empty list, yet clears it.
std::vector<hwlink_driver::DeviceDescription> RemoteProvider::devices() {
  auto [ec, body] = d_->request([](std::uint32_t id) { return Writer(Kind::list, id); },
                                d_->options.requestTimeout);
  std::vector<hwlink_driver::DeviceDescription> list;
  if (ec || body.empty()) {
    std::lock_guard lock(d_->mutex);
    d_->lastError = ec ? ec : make_error_code(error::no_answer);
    return list;
  }
  try {
    Reader in(body.data(), body.size());
    in.i32();
    const std::uint32_t n = in.u32();
    for (std::uint32_t i = 0; i < n; ++i) {
      auto d = in.map();
      // This tag is what claims matches, tying each listed device to this server.
      d["remote"] = d_->options.endpoint;
      list.push_back(std::move(d));
    }
  } catch (const wire::MalformedMessage&) {
    list.clear();
  }
  std::lock_guard lock(d_->mutex);
  d_->lastError = {};
  return list;
}

// Only descriptions tagged with this provider's exact endpoint are claimed.
bool RemoteProvider::claims(const hwlink_driver::DeviceDescription& device) {
  const auto it = device.find("remote");
  return it != device.end() && it->second == d_->options.endpoint;
}

std::unique_ptr<hwlink_driver::Transport> RemoteProvider::open(
    const hwlink_driver::DeviceDescription& device, const hwlink_driver::Arguments& arguments,
    hwlink_driver::Sink& sink, std::error_code& ec) {
  if (d_->lost) {
    ec = make_error_code(error::server_lost);
    return nullptr;
  }
  auto [result, body] = d_->request(
      [&](std::uint32_t id) { return Writer(Kind::open, id).map(device).map(arguments); },
      d_->options.requestTimeout);
  if (result || body.empty()) {
    ec = result ? result : make_error_code(error::no_answer);
    return nullptr;
  }
  std::uint32_t handle = 0;
  try {
    Reader in(body.data(), body.size());
    in.i32();
    handle = in.u32();
  } catch (const wire::MalformedMessage&) {
    ec = make_error_code(hwlinkError::open_failed);
    return nullptr;
  }
  {
    std::lock_guard lock(d_->mutex);
    // The sink is registered only after the reply arrives; events for this handle that come
    // earlier find no session and are dropped.
    d_->sessions[handle] = &sink;
  }
  return std::make_unique<RemoteTransport>(d_, handle);
}

// Read under the lock, since devices() writes it from any caller's thread.
std::error_code RemoteProvider::lastError() const {
  std::lock_guard lock(d_->mutex);
  return d_->lastError;
}

}  // namespace hwlink_remote
