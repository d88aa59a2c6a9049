// Publisher and subscriber of time tags and histograms over ZeroMQ (see publish.h).
//
// The publisher's XPUB socket is used under one mutex by whichever thread publishes; it sends
// without waiting (a subscriber whose queue is full misses the message) and reads the
// subscriptions that come back, so it knows how many subscribers listen. With CURVE keys a
// thread answers ZeroMQ's authentication requests (ZAP) from the authorised client keys.
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "publish.h"
#include "remote/zmqshared.h"

namespace tdcpublish {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps ZeroMQ's errno-style number as a generic-category error code and adds a message naming the
// endpoint.
std::system_error socketError(const zmq::error_t& e, const std::string& what) {
  return std::system_error(std::error_code(e.num(), std::generic_category()), what);
}

using hwlink_remote::pollInterruptible;

}  // namespace

struct Publisher::impl {
  explicit impl(PublisherOptions o) : options(std::move(o)) {}

  PublisherOptions options;
  // Declared before xpub and zap so that, with members destroyed in reverse order, both sockets
  // close before the context does.
  zmq::context_t context{1};
  zmq::socket_t zap;
  // The endpoint actually bound, read back from last_endpoint, which can differ from the bind
  // string, e.g. when it names a wildcard port.
  std::string bound;
  std::atomic<bool> stopping{false};
  std::thread zapThread;
  std::thread heartbeatThread;
  // Used only for the heartbeat wait. The destructor sets stopping while holding it, so the change
  // cannot slip between the predicate check and the wait.
  std::mutex heartbeatMutex;
  std::condition_variable heartbeatCv;

  std::mutex mutex;  // the socket and everything below
  zmq::socket_t xpub{context, zmq::socket_type::xpub};
  double unitPs = 1;
  std::uint16_t channelCount = 256;
  std::uint64_t tagSequence = 0;
  std::uint64_t histogramSequence = 0;
  // Written under mutex, but atomic so that tagsPublished() can read it without locking.
  std::atomic<std::uint64_t> tags{0};
  std::size_t subscriptions = 0;

  // Under the mutex.
  void send(const std::string& body) {
    readSubscriptions();
    // Never waits: the subscribers whose queues are full miss this message.
    (void)xpub.send(zmq::buffer(body), zmq::send_flags::dontwait);
  }
  // With xpub_verboser every subscribe and unsubscribe arrives as a message whose first byte is 1
  // or 0. Example: two subscriptions then one withdrawal leave a count of 1. The count never goes
  // below zero, and empty messages are skipped.
  void readSubscriptions() {
    zmq::message_t m;
    while (xpub.recv(m, zmq::recv_flags::dontwait)) {
      if (m.size() == 0) continue;
      const auto first = *static_cast<const unsigned char*>(m.data());
      if (first == 1) {
        ++subscriptions;
      } else if (first == 0 && subscriptions > 0) {
        --subscriptions;
      }
    }
  }
  void runZap();
  void runHeartbeat();
};

// wait_for returns false on each timeout with stopping still false, which sends one beat. It
// returns true once stopping is set, which ends the loop. The send holds heartbeatMutex and then
// mutex, in that order.
void Publisher::impl::runHeartbeat() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "tdc-publish-beat");
#endif
  const std::string beat = wire::encodeHeartbeat();
  std::unique_lock wait(heartbeatMutex);
  while (!heartbeatCv.wait_for(wait, options.heartbeat, [this] { return stopping.load(); })) {
    std::lock_guard lock(mutex);
    try {
      send(beat);
    } catch (const zmq::error_t&) {
      // A socket that can't send now will be tried again at the next beat.
    }
  }
}

void Publisher::impl::runZap() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "tdc-publish-zap");
#endif
  // Started only when keys are present, so options.keys is set here. It is given the same stopping
  // flag that the destructor sets.
  hwlink_remote::serveZap(zap, stopping, options.keys->authorizedClients);
}

Publisher::Publisher(PublisherOptions options) : d_(std::make_unique<impl>(std::move(options))) {
  const bool curve = d_->options.keys.has_value();
  // Without CURVE keys only a loopback address may be bound.
  if (!curve && !hwlink_remote::isLoopback(d_->options.bind)) {
    throw std::system_error(make_error_code(hwlink_remote::error::insecure_bind),
                            "refusing to publish on " + d_->options.bind + " without keys");
  }
  if (d_->options.highWaterMark < 1) {
    throw std::invalid_argument("a publisher's high-water mark is at least 1 message");
  }
  auto& s = d_->xpub;
  // Linger is 0 while the publisher runs; the destructor raises it so the final messages can still
  // leave.
  s.set(zmq::sockopt::linger, 0);
  // The queue bound per subscriber: once it is full, dontwait sends skip that subscriber.
  s.set(zmq::sockopt::sndhwm, d_->options.highWaterMark);
  s.set(zmq::sockopt::xpub_verboser, 1);  // every subscription and withdrawal, for counting
  // Subscribers send subscriptions only (and the CURVE handshake, a few hundred bytes).
  s.set(zmq::sockopt::maxmsgsize, std::int64_t{65536});
  if (curve) {
    // ZeroMQ sends authentication requests to this fixed inproc endpoint within the same context.
    // It is bound before the XPUB socket binds, so the handler exists before any client can
    // connect.
    d_->zap = zmq::socket_t(d_->context, zmq::socket_type::rep);
    d_->zap.set(zmq::sockopt::linger, 0);
    d_->zap.bind("inproc://zeromq.zap.01");
    s.set(zmq::sockopt::curve_server, true);
    s.set(zmq::sockopt::curve_secretkey, d_->options.keys->server.secretKey);
    s.set(zmq::sockopt::zap_domain, "tdc");
  }
  try {
    s.bind(d_->options.bind);
  } catch (const zmq::error_t& e) {
    throw socketError(e, "can't bind " + d_->options.bind);
  }
  d_->bound = s.get(zmq::sockopt::last_endpoint);
  // The threads start last: a throw earlier in the constructor would otherwise destroy a joinable
  // std::thread and terminate the program.
  if (curve) d_->zapThread = std::thread([this] { d_->runZap(); });
  if (d_->options.heartbeat.count() > 0) {
    d_->heartbeatThread = std::thread([this] { d_->runHeartbeat(); });
  }
}

Publisher::~Publisher() {
  {
    std::lock_guard lock(d_->heartbeatMutex);
    // Setting stopping under heartbeatMutex, then notifying, wakes a heartbeat thread that is
    // waiting or about to wait.
    d_->stopping = true;
  }
  d_->heartbeatCv.notify_all();
  if (d_->heartbeatThread.joinable()) d_->heartbeatThread.join();
  if (d_->zapThread.joinable()) d_->zapThread.join();
  // The last messages (the end of the acquisition above all) may still be queued for their
  // subscribers: closing the context waits this long for them to leave instead of dropping them.
  try {
    std::lock_guard lock(d_->mutex);
    d_->xpub.set(zmq::sockopt::linger, 2000);
  } catch (const zmq::error_t&) {
    // A socket that can't take the option is closing already.
  }
}

std::string Publisher::endpoint() const {
  return d_->bound;
}

void Publisher::setTagFormat(double unitPs, unsigned int channelCount) {
  // The negated test also rejects a NaN unit; the range check makes the uint16 cast exact.
  if (!(unitPs > 0) || channelCount == 0 || channelCount > 256) {
    throw std::invalid_argument("a time unit above 0 and 1 to 256 channels");
  }
  std::lock_guard lock(d_->mutex);
  d_->unitPs = unitPs;
  d_->channelCount = static_cast<std::uint16_t>(channelCount);
}

// Example: 2.5 × kMaxItems tags go out as three messages. An empty span still sends one message
// with no tags, so a lost count is reported anyway.
void Publisher::publish(std::span<const TTMMeasurement> tags, std::uint64_t lost) {
  // A batch beyond one message's limit goes out as several.
  while (true) {
    const auto part = tags.first(std::min<std::size_t>(tags.size(), wire::kMaxItems));
    {
      std::lock_guard lock(d_->mutex);
      // The running total before this part travels as tagsBefore, which lets a subscriber that
      // skips a message count the tags it lost.
      const std::uint64_t before = d_->tags;
      d_->send(
          wire::encodeTags(d_->tagSequence++, before, lost, d_->unitPs, d_->channelCount, part));
      d_->tags = before + part.size();
    }
    tags = tags.subspan(part.size());
    if (tags.empty()) return;
  }
}

void Publisher::publish(const Histogram& histogram) {
  if (histogram.bins.size() > wire::kMaxItems) {
    throw std::invalid_argument("a histogram of more than 2^24 bins is not published");
  }
  std::lock_guard lock(d_->mutex);
  // Stamped on a copy so the caller's histogram keeps its own sequence.
  Histogram h = histogram;
  h.sequence = d_->histogramSequence++;
  d_->send(wire::encode(h));
}

void Publisher::publishEnd(std::uint64_t lost) {
  std::lock_guard lock(d_->mutex);
  // Carries the next sequence numbers and the total tags without advancing them, so a subscriber
  // can count the messages it missed at the tail.
  d_->send(wire::encode(End{d_->tagSequence, d_->tags, lost, d_->histogramSequence}));
}

std::size_t Publisher::subscribers() {
  std::lock_guard lock(d_->mutex);
  d_->readSubscriptions();
  return d_->subscriptions;
}

bool Publisher::waitForSubscribers(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The lock lasts one pass of the loop, at most one poll of up to 20 ms. Example: a 50 ms
    // timeout polls for 20, 20 and then 10 ms.
    std::lock_guard lock(d_->mutex);
    d_->readSubscriptions();
    if (d_->subscriptions >= n) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Waits for the next subscription, a little at a time so that publishing goes on.
    zmq::pollitem_t items[] = {{d_->xpub.handle(), 0, ZMQ_POLLIN, 0}};
    if (!pollInterruptible(
            items, 1,
            std::min<std::chrono::milliseconds>(
                20ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)))) {
      return d_->subscriptions >= n;
    }
  }
}

std::uint64_t Publisher::tagsPublished() const {
  return d_->tags;
}

struct Subscriber::impl {
  explicit impl(SubscriberOptions o) : options(std::move(o)) {}

  SubscriberOptions options;
  zmq::context_t context{1};
  zmq::socket_t sub{context, zmq::socket_type::sub};
  zmq::socket_t monitor{context, zmq::socket_type::pair};
  bool refused = false;
  // Steady-clock ticks; a stored value is at least 1, so 0 always means nothing has been heard.
  std::atomic<Clock::rep> lastHeard{0};  // 0: nothing yet

  bool haveTags = false;
  std::uint64_t nextTagSequence = 0;
  std::uint64_t nextTagsBefore = 0;
  bool haveHistograms = false;
  std::uint64_t nextHistogramSequence = 0;

  std::atomic<std::uint64_t> received{0}, missed{0}, messagesMissed{0}, histogramsMissed{0},
      malformed{0};

  void account(Message& m);
};

// Example: expecting sequence 5 and tagsBefore 1000, a batch with sequence 7 and tagsBefore 1300
// adds 2 missed messages and 300 missed tags. An equal or lower sequence adds nothing and restarts
// the expectations from it. End counts the tail gaps, then clears both flags.
void Subscriber::impl::account(Message& m) {
  if (auto* b = std::get_if<TagBatch>(&m)) {
    // A first batch, or a sequence that went back (a new publisher on the endpoint), starts
    // the count afresh.
    if (haveTags && b->sequence > nextTagSequence) {
      messagesMissed += b->sequence - nextTagSequence;
      if (b->tagsBefore > nextTagsBefore) missed += b->tagsBefore - nextTagsBefore;
    }
    haveTags = true;
    nextTagSequence = b->sequence + 1;
    nextTagsBefore = b->tagsBefore + b->tags.size();
    received += b->tags.size();
  } else if (auto* h = std::get_if<Histogram>(&m)) {
    if (haveHistograms && h->sequence > nextHistogramSequence) {
      histogramsMissed += h->sequence - nextHistogramSequence;
    }
    haveHistograms = true;
    nextHistogramSequence = h->sequence + 1;
  } else if (auto* e = std::get_if<End>(&m)) {
    // The batches missed at the end of the acquisition.
    if (haveTags && e->tagMessages > nextTagSequence) {
      messagesMissed += e->tagMessages - nextTagSequence;
      if (e->tags > nextTagsBefore) missed += e->tags - nextTagsBefore;
    }
    if (haveHistograms && e->histogramMessages > nextHistogramSequence) {
      histogramsMissed += e->histogramMessages - nextHistogramSequence;
    }
    haveTags = haveHistograms = false;
  }
}

Subscriber::Subscriber(SubscriberOptions options) : d_(std::make_unique<impl>(std::move(options))) {
  auto& s = d_->sub;
  s.set(zmq::sockopt::linger, 0);
  s.set(zmq::sockopt::rcvhwm, std::max(1, d_->options.highWaterMark));
  s.set(zmq::sockopt::maxmsgsize, std::int64_t{64} + 10 * std::int64_t{wire::kMaxItems});
  if (d_->options.keys) {
    s.set(zmq::sockopt::curve_serverkey, d_->options.keys->serverPublic);
    s.set(zmq::sockopt::curve_publickey, d_->options.keys->client.publicKey);
    s.set(zmq::sockopt::curve_secretkey, d_->options.keys->client.secretKey);
  }
  // zmq_socket_monitor binds the inproc pair endpoint, so the monitor socket can connect only
  // after this call. Only a failed authentication sets refused; protocol failures are read and
  // ignored.
  zmq_socket_monitor(s.handle(), "inproc://subscriber-monitor",
                     ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL);
  d_->monitor.connect("inproc://subscriber-monitor");
  // The empty prefix subscribes to every message, and it is set before connecting.
  s.set(zmq::sockopt::subscribe, "");
  try {
    s.connect(d_->options.endpoint);
  } catch (const zmq::error_t& e) {
    throw socketError(e, "can't connect to " + d_->options.endpoint);
  }
}

Subscriber::~Subscriber() = default;

// A zero timeout means one non-blocking read, then nullopt. Heartbeats refresh lastHeard but are
// never returned. Malformed messages are counted and skipped. A refusal seen by the monitor throws
// on the next pass.
std::optional<Message> Subscriber::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (d_->refused) {
      throw std::system_error(
          make_error_code(hwlink_remote::error::authentication_refused),
          "the publisher at " + d_->options.endpoint + " refused this subscriber's key");
    }
    zmq::message_t m;
    if (d_->sub.recv(m, zmq::recv_flags::dontwait)) {
      d_->lastHeard = std::max<Clock::rep>(1, Clock::now().time_since_epoch().count());
      if (wire::isHeartbeat(m.data(), m.size())) continue;
      try {
        Message message = wire::decode(m.data(), m.size());
        d_->account(message);
        return message;
      } catch (const wire::MalformedMessage&) {
        ++d_->malformed;
        continue;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    zmq::pollitem_t items[] = {{d_->sub.handle(), 0, ZMQ_POLLIN, 0},
                               {d_->monitor.handle(), 0, ZMQ_POLLIN, 0}};
    if (!pollInterruptible(items, 2,
                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) {
      return std::nullopt;
    }
    if (items[1].revents & ZMQ_POLLIN) {
      std::vector<zmq::message_t> event;
      if (zmq::recv_multipart(d_->monitor, std::back_inserter(event), zmq::recv_flags::dontwait) &&
          !event.empty() && event[0].size() >= 2) {
        std::uint16_t kind = 0;
        // The first monitor frame starts with the 16-bit event number; memcpy reads it without
        // assuming alignment.
        std::memcpy(&kind, event[0].data(), 2);
        if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) d_->refused = true;
      }
    }
  }
}

std::uint64_t Subscriber::tagsReceived() const {
  return d_->received;
}
std::uint64_t Subscriber::tagsMissed() const {
  return d_->missed;
}
std::uint64_t Subscriber::tagMessagesMissed() const {
  return d_->messagesMissed;
}
std::uint64_t Subscriber::histogramsMissed() const {
  return d_->histogramsMissed;
}
std::uint64_t Subscriber::malformedMessages() const {
  return d_->malformed;
}

// The time since the last message of any kind, heartbeats included; nullopt until the first one
// arrives.
std::optional<std::chrono::milliseconds> Subscriber::silence() const {
  const Clock::rep heard = d_->lastHeard;
  if (heard == 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - Clock::time_point(Clock::duration(heard)));
}

}  // namespace tdcpublish
