// The device link: routes transfers to the transport of the open device and delivers what the
// device does on its own initiative on one delivery thread per link.
//
// Threads and locks:
// - Transfers run on the caller's thread. They copy the session pointer under `sessionMutex`
//   and call the transport without any link lock held, so close() on another thread, handlers
//   on the delivery thread and the transport's own threads never wait for each other.
// - `lifecycleMutex` serialises open and close; the sink never takes it.
// - The sink only appends to the delivery queue under `queueMutex` and never blocks.
//   Stream blocks past the byte limit are dropped there, whole, and leave a gap delivery in
//   their place, so that the stream's handler hears of the loss in order.
// - The delivery thread runs one delivery at a time without holding a queue lock. The handler
//   tables live under `handlerMutex`; `running` names the handler entry being called, so that
//   deleting a handler can wait for a call in progress.
// - Destruction drops deliveries that have not started (their handlers may belong to objects
//   that are already gone) and waits for the one in progress.
#include "hwlink.h"
#include "hwlink_ext.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "driver.h"

static_assert(std::is_same_v<hwlink_ext::word_vector, std::vector<std::uint32_t>>,
              "the link's word vectors and the driver's must be one type");

using namespace hwlink_ext;

namespace {

class XferErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "xfer_error"; }
  std::string message(int value) const override {
    switch (static_cast<xfer_error>(value)) {
      case xfer_error::ok:
        return "Success";
      case xfer_error::timeout:
        return "Transfer timed out";
      case xfer_error::decerr:
        return "Decode error: no slave at the address (DECERR)";
      case xfer_error::slverr:
        return "Slave error (SLVERR)";
      case xfer_error::bad_length:
        return "Device returned fewer words than requested";
      case xfer_error::bad_request:
        return "Bad transfer request";
    }
    return "Unknown transfer error " + std::to_string(value);
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<xfer_error>(value)) {
      case xfer_error::timeout:
        return std::errc::timed_out;
      case xfer_error::bad_request:
        return std::errc::invalid_argument;
      default:
        return {value, *this};
    }
  }
};

class HwlinkErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "hwlink"; }
  std::string message(int value) const override {
    switch (static_cast<hwlinkError>(value)) {
      case hwlinkError::ok:
        return "Success";
      case hwlinkError::no_such_device:
        return "No such device";
      case hwlinkError::already_open:
        return "Link already open";
      case hwlinkError::open_failed:
        return "Device could not be opened";
      case hwlinkError::not_open:
        return "Link not open";
      case hwlinkError::protocol_mismatch:
        return "Device answers with another link protocol";
      case hwlinkError::bad_argument:
        return "Bad argument";
      case hwlinkError::callback_failed:
        return "A link callback threw an exception";
      case hwlinkError::stream_overflow:
        return "Stream blocks dropped: the delivery queue is full";
    }
    return "Unknown link error " + std::to_string(value);
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<hwlinkError>(value)) {
      case hwlinkError::no_such_device:
        return std::errc::no_such_device;
      case hwlinkError::already_open:
        return std::errc::already_connected;
      case hwlinkError::not_open:
        return std::errc::not_connected;
      case hwlinkError::bad_argument:
        return std::errc::invalid_argument;
      default:
        return {value, *this};
    }
  }
};

}  // namespace

const std::error_category& xfer_error_category() noexcept {
  static const XferErrorCategory category;
  return category;
}

const std::error_category& hwlink_error_category() noexcept {
  static const HwlinkErrorCategory category;
  return category;
}

std::error_code make_error_code(xfer_error e) noexcept {
  return {static_cast<int>(e), xfer_error_category()};
}

std::error_code make_error_code(hwlinkError e) noexcept {
  return {static_cast<int>(e), hwlink_error_category()};
}

std::string qor_connection_status_str(qor_connection_status_t status) {
  switch (status) {
    case QOR_CONNECTED:
      return "Connected";
    case QOR_RECONNECTING:
      return "Reconnecting";
    case QOR_CLOSED:
      return "Closed";
    case QOR_UNKNOWN:
      return "Unknown error";
    case QOR_DISCONNECTED:
      return "Disconnected";
    case QOR_LINK_ERROR:
      return "Link error";
    case QOR_DEVICE_REMOVED:
      return "Device removed";
  }
  return "Unknown status";
}

namespace {

struct Delivery {
  enum class Kind { push, dropped, stream, streamGap, call, errorCall };
  Kind kind = Kind::call;
  std::uint32_t address = 0;  // push: first pushed address; dropped: first of the range
  std::uint32_t last = 0;     // dropped: last of the range
  std::uint8_t streamId = 0;
  unsigned sequence = 0;
  // streamGap: words dropped, still growing while the gap is open (under the queue lock).
  std::shared_ptr<std::uint64_t> gapWords;
  std::uint64_t gapTotal = 0;  // streamGap: the final count, taken when it leaves the queue
  std::error_code ec;
  std::vector<std::uint32_t> words;
  std::function<void()> call;  // call, errorCall
};

struct RangeEntry {
  unsigned first;
  unsigned last;
  range_data_handler onData;
  range_event_handler onEvent;
};

struct StreamEntry {
  stream_handler onBlock;
  stream_gap_handler onGap;
};

constexpr auto kOverflowReportInterval = std::chrono::seconds(1);

}  // namespace

struct hwlink::impl : std::enable_shared_from_this<hwlink::impl> {
  class SessionSink;
  struct Session;

  impl(error_handler e, status_handler s) : onError(std::move(e)), onStatus(std::move(s)) {}

  const error_handler onError;
  const status_handler onStatus;

  std::mutex lifecycleMutex;
  mutable std::mutex sessionMutex;
  std::shared_ptr<Session> session;
  std::atomic<std::int64_t> timeoutMs{default_timeout.count()};

  std::mutex handlerMutex;
  std::condition_variable handlerDone;
  std::map<unsigned, std::shared_ptr<RangeEntry>> ranges;  // by first address
  std::map<std::uint8_t, std::shared_ptr<StreamEntry>> streams;
  const void* running = nullptr;  // handler entry being called on the delivery thread

  mutable std::mutex queueMutex;
  std::condition_variable queueReady;
  mutable std::condition_variable idle;
  std::deque<Delivery> queue;
  bool busy = false;
  bool stopping = false;
  unsigned nextSequence = 0;
  // Stream blocks in the queue and their limit (0: none).
  std::uint64_t streamBytes = 0;
  std::uint64_t streamLimit = default_stream_queue_limit;
  // Per stream, the gap delivery still in the queue behind that stream's last block: further
  // drops add to it.
  std::map<std::uint8_t, std::shared_ptr<std::uint64_t>> openGaps;
  std::atomic<std::uint64_t> droppedWords{0};
  std::chrono::steady_clock::time_point lastOverflowReport{};
  bool overflowReported = false;

  std::thread thread;
  std::thread::id threadId;

  void start();
  void stop();
  void run();
  void deliver(Delivery& d);
  void reportCallbackFailure() noexcept;

  void enqueue(Delivery d);
  void enqueuePush(std::uint32_t address, std::vector<std::uint32_t> words, std::error_code ec);
  void enqueueDropped(std::uint32_t first, std::uint32_t last, std::error_code ec);
  void enqueueStream(std::uint8_t id, std::vector<std::uint32_t> words);
  void enqueueStatus(qor_connection_status_t s);
  void enqueueError(std::error_code ec);
  void enqueueCall(std::function<void()> f);

  std::shared_ptr<Session> currentSession() const {
    std::lock_guard lock(sessionMutex);
    return session;
  }
  bool onDeliveryThread() const { return std::this_thread::get_id() == threadId; }
  void closeSession(bool report);
  void waitNotRunning(std::unique_lock<std::mutex>& lock, const void* entry);
};

// The sink of one open session. It stays alive as long as the session (beyond the transport,
// which is destroyed first) and ignores calls once the session is closed.
class hwlink::impl::SessionSink final : public hwlink_driver::Sink {
 public:
  SessionSink(impl& owner, std::atomic<bool>& connected) : owner_(owner), connected_(connected) {}

  void push(std::uint32_t address, std::vector<std::uint32_t> words, std::error_code ec) override {
    std::lock_guard lock(mutex_);
    if (active_) owner_.enqueuePush(address, std::move(words), ec);
  }
  void pushDropped(std::uint32_t first, std::uint32_t last, std::error_code ec) override {
    std::lock_guard lock(mutex_);
    if (active_) owner_.enqueueDropped(first, last, ec);
  }
  void stream(std::uint8_t streamId, std::vector<std::uint32_t> words) override {
    std::lock_guard lock(mutex_);
    if (active_) owner_.enqueueStream(streamId, std::move(words));
  }
  void status(qor_connection_status_t s) override {
    std::lock_guard lock(mutex_);
    if (active_) owner_.enqueueStatus(s);
  }
  void error(std::error_code ec) override {
    std::lock_guard lock(mutex_);
    if (active_) owner_.enqueueError(ec);
  }
  void disconnected() override {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    if (connected_.exchange(false)) owner_.enqueueStatus(QOR_DISCONNECTED);
  }
  void deactivate() {
    std::lock_guard lock(mutex_);
    active_ = false;
  }

 private:
  impl& owner_;
  std::atomic<bool>& connected_;
  std::mutex mutex_;
  bool active_ = true;
};

struct hwlink::impl::Session {
  explicit Session(impl& owner) : sink(owner, connected) {}
  std::atomic<bool> connected{true};
  SessionSink sink;
  // Declared after the sink: destroyed before it.
  std::unique_ptr<hwlink_driver::Transport> transport;
};

void hwlink::impl::start() {
  auto self = shared_from_this();
  thread = std::thread([self] { self->run(); });
  threadId = thread.get_id();
}

void hwlink::impl::stop() {
  {
    std::lock_guard lock(queueMutex);
    stopping = true;
  }
  queueReady.notify_all();
  if (!thread.joinable()) return;
  // The link may be destroyed by one of its own handlers; the thread then ends by itself after
  // that handler returns (it holds a reference to this state).
  if (onDeliveryThread()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void hwlink::impl::run() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "hwlink-deliver");
#endif
  for (;;) {
    Delivery d;
    {
      std::unique_lock lock(queueMutex);
      queueReady.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) break;
      d = std::move(queue.front());
      queue.pop_front();
      busy = true;
      if (d.kind == Delivery::Kind::stream) {
        streamBytes -= d.words.size() * sizeof(std::uint32_t);
      } else if (d.kind == Delivery::Kind::streamGap) {
        // Closed now: a later drop opens a gap of its own.
        d.gapTotal = *d.gapWords;
        auto it = openGaps.find(d.streamId);
        if (it != openGaps.end() && it->second == d.gapWords) openGaps.erase(it);
      }
    }
    deliver(d);
    d = Delivery{};  // captured state of a completion callback dies before the link looks idle
    {
      std::lock_guard lock(queueMutex);
      busy = false;
      if (queue.empty()) idle.notify_all();
    }
  }
  std::deque<Delivery> dropped;
  {
    std::lock_guard lock(queueMutex);
    dropped.swap(queue);
    busy = false;
    streamBytes = 0;
    openGaps.clear();
  }
  idle.notify_all();
}

void hwlink::impl::reportCallbackFailure() noexcept {
  if (!onError) return;
  try {
    onError(make_error_code(hwlinkError::callback_failed));
  } catch (...) {
    // The error handler itself failed: nothing is left to report it to.
  }
}

void hwlink::impl::deliver(Delivery& d) {
  // Clears `running` even when the handler throws.
  struct RunningGuard {
    impl* self = nullptr;
    ~RunningGuard() {
      if (!self) return;
      {
        std::lock_guard lock(self->handlerMutex);
        self->running = nullptr;
      }
      self->handlerDone.notify_all();
    }
  };

  try {
    switch (d.kind) {
      case Delivery::Kind::push:
      case Delivery::Kind::dropped: {
        std::shared_ptr<RangeEntry> entry;
        RunningGuard guard;
        {
          std::lock_guard lock(handlerMutex);
          auto it = ranges.upper_bound(d.address);
          if (it != ranges.begin()) {
            --it;
            if (d.address <= it->second->last) entry = it->second;
          }
          if (!entry) return;  // nobody listens to this address: the push is dropped
          if (d.kind == Delivery::Kind::dropped && !entry->onEvent) return;
          running = entry.get();
          guard.self = this;
        }
        if (d.kind == Delivery::Kind::push) {
          entry->onData(d.address, std::make_unique<word_vector>(std::move(d.words)),
                        xfer_common::BurstType::INCR, d.ec, d.sequence);
        } else {
          entry->onEvent(d.address, d.last, xfer_common::BurstType::INCR, d.ec, d.sequence);
        }
        break;
      }
      case Delivery::Kind::stream: {
        std::shared_ptr<StreamEntry> entry;
        RunningGuard guard;
        {
          std::lock_guard lock(handlerMutex);
          auto it = streams.find(d.streamId);
          if (it == streams.end()) return;
          entry = it->second;
          running = entry.get();
          guard.self = this;
        }
        entry->onBlock(d.streamId, std::make_unique<word_vector>(std::move(d.words)));
        break;
      }
      case Delivery::Kind::streamGap: {
        std::shared_ptr<StreamEntry> entry;
        RunningGuard guard;
        {
          std::lock_guard lock(handlerMutex);
          auto it = streams.find(d.streamId);
          if (it == streams.end() || !it->second->onGap) return;
          entry = it->second;
          running = entry.get();
          guard.self = this;
        }
        entry->onGap(d.streamId, d.gapTotal);
        break;
      }
      case Delivery::Kind::call:
        d.call();
        break;
      case Delivery::Kind::errorCall:
        try {
          d.call();
        } catch (...) {
          // The error handler failed: reporting it through itself could loop.
        }
        break;
    }
  } catch (...) {
    reportCallbackFailure();
  }
}

void hwlink::impl::enqueue(Delivery d) {
  {
    std::lock_guard lock(queueMutex);
    if (stopping) return;
    if (d.kind == Delivery::Kind::push || d.kind == Delivery::Kind::dropped) {
      d.sequence = nextSequence++;
    }
    queue.push_back(std::move(d));
  }
  queueReady.notify_one();
}

void hwlink::impl::enqueuePush(std::uint32_t address, std::vector<std::uint32_t> words,
                               std::error_code ec) {
  Delivery d;
  d.kind = Delivery::Kind::push;
  d.address = address;
  d.words = std::move(words);
  d.ec = ec;
  enqueue(std::move(d));
}

void hwlink::impl::enqueueDropped(std::uint32_t first, std::uint32_t last, std::error_code ec) {
  Delivery d;
  d.kind = Delivery::Kind::dropped;
  d.address = first;
  d.last = last;
  d.ec = ec;
  enqueue(std::move(d));
}

void hwlink::impl::enqueueStream(std::uint8_t id, std::vector<std::uint32_t> words) {
  const std::uint64_t bytes = words.size() * sizeof(std::uint32_t);
  bool report = false;
  {
    std::lock_guard lock(queueMutex);
    if (stopping) return;
    if (streamLimit == 0 || streamBytes + bytes <= streamLimit) {
      Delivery d;
      d.kind = Delivery::Kind::stream;
      d.streamId = id;
      d.words = std::move(words);
      streamBytes += bytes;
      openGaps.erase(id);  // the stream goes on after the gap
      queue.push_back(std::move(d));
    } else {
      // The whole block goes: its handler learns of the gap in order with its blocks.
      droppedWords += words.size();
      auto& gap = openGaps[id];
      if (gap) {
        *gap += words.size();
      } else {
        gap = std::make_shared<std::uint64_t>(words.size());
        Delivery d;
        d.kind = Delivery::Kind::streamGap;
        d.streamId = id;
        d.gapWords = gap;
        queue.push_back(std::move(d));
      }
      const auto now = std::chrono::steady_clock::now();
      if (onError && (!overflowReported || now - lastOverflowReport >= kOverflowReportInterval)) {
        overflowReported = true;
        lastOverflowReport = now;
        report = true;
      }
    }
  }
  queueReady.notify_one();
  if (report) enqueueError(make_error_code(hwlinkError::stream_overflow));
}

void hwlink::impl::enqueueStatus(qor_connection_status_t s) {
  if (!onStatus) return;
  enqueueCall([this, s] { onStatus(s); });
}

void hwlink::impl::enqueueError(std::error_code ec) {
  if (!onError) return;
  Delivery d;
  d.kind = Delivery::Kind::errorCall;
  d.call = [this, ec] { onError(ec); };
  enqueue(std::move(d));
}

void hwlink::impl::enqueueCall(std::function<void()> f) {
  Delivery d;
  d.kind = Delivery::Kind::call;
  d.call = std::move(f);
  enqueue(std::move(d));
}

void hwlink::impl::closeSession(bool report) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(sessionMutex);
    s = std::move(session);
  }
  if (!s) return;
  s->connected = false;
  s->transport->close();
  s->sink.deactivate();
  if (report) enqueueStatus(QOR_CLOSED);
}

void hwlink::impl::waitNotRunning(std::unique_lock<std::mutex>& lock, const void* entry) {
  // On the delivery thread the entry is either not running or running further up this very
  // stack (a handler removing itself): waiting would never end.
  if (onDeliveryThread()) return;
  handlerDone.wait(lock, [this, entry] { return running != entry; });
}

// The extensions reach the link's state through this friend.
struct hwlink_access {
  static std::chrono::milliseconds getTimeout(const hwlink& link);
  static std::error_code setStreamCallback(hwlink& link, std::uint8_t streamId,
                                           stream_handler onBlock, stream_gap_handler onGap);
  static std::error_code deleteStreamCallback(hwlink& link, std::uint8_t streamId);
  static void setStreamQueueLimit(hwlink& link, std::uint64_t bytes);
  static std::uint64_t streamQueueLimit(const hwlink& link);
  static std::uint64_t streamQueueBytes(const hwlink& link);
  static std::uint64_t droppedStreamWords(const hwlink& link);
  static std::size_t pendingDeliveries(const hwlink& link);
  static bool waitIdle(const hwlink& link, std::chrono::milliseconds timeout);
};

// ---------------------------------------------------------------------------------------------

hwlink::hwlink(error_handler onError, status_handler onStatus)
    : d_(std::make_shared<impl>(std::move(onError), std::move(onStatus))) {
  d_->start();
}

hwlink::~hwlink() {
  {
    std::lock_guard lock(d_->lifecycleMutex);
    d_->closeSession(false);
  }
  d_->stop();
}

std::vector<device_description> hwlink::getDevices(const device_filter& filter) const {
  std::vector<device_description> result;
  for (const auto& provider : hwlink_driver::providers()) {
    std::vector<device_description> devices;
    try {
      devices = provider->devices();
    } catch (...) {
      continue;  // a provider that cannot enumerate lists nothing
    }
    for (auto& device : devices) {
      bool accepted = true;
      if (filter) {
        try {
          accepted = filter(device);
        } catch (...) {
          accepted = false;
        }
      }
      if (accepted) result.push_back(std::move(device));
    }
  }
  return result;
}

std::error_code hwlink::open(const device_description& device,
                             const std::map<std::string, std::string>& arguments,
                             std::uint8_t /*channel*/, std::uint8_t /*revision*/) {
  std::lock_guard lifecycle(d_->lifecycleMutex);
  if (auto s = d_->currentSession()) {
    if (s->connected) return make_error_code(hwlinkError::already_open);
    d_->closeSession(false);  // the device went away; its disconnection was reported already
  }
  // A description that names its scheme goes to the providers of that scheme (to any that
  // claims it when no registered provider names the scheme, as behind a plugin or a server).
  auto candidates = hwlink_driver::providers();
  hwlink_driver::DeviceDescription plain = device;
  if (const auto it = plain.find(hwlink_driver::kSchemeKey); it != plain.end()) {
    const std::string scheme = it->second;
    plain.erase(it);
    std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>> named;
    for (const auto& provider : candidates) {
      if (provider->scheme() == scheme) named.push_back(provider);
    }
    if (!named.empty()) candidates = std::move(named);
  }
  for (const auto& provider : candidates) {
    bool claimed = false;
    try {
      claimed = provider->claims(plain);
    } catch (...) {
      claimed = false;
    }
    if (!claimed) continue;

    auto s = std::make_shared<impl::Session>(*d_);
    std::error_code ec;
    std::unique_ptr<hwlink_driver::Transport> transport;
    try {
      transport = provider->open(plain, arguments, s->sink, ec);
    } catch (...) {
      ec = make_error_code(hwlinkError::open_failed);
    }
    if (ec || !transport) {
      if (transport) transport->close();
      s->sink.deactivate();
      return ec ? ec : make_error_code(hwlinkError::open_failed);
    }
    s->transport = std::move(transport);
    {
      std::lock_guard lock(d_->sessionMutex);
      d_->session = s;
    }
    // No status report: open's result says it. The status handler hears of close, of a
    // disconnection and of what the device itself reports.
    return {};
  }
  return make_error_code(hwlinkError::no_such_device);
}

bool hwlink::isConnected() const {
  auto s = d_->currentSession();
  return s && s->connected;
}

void hwlink::close() {
  std::lock_guard lifecycle(d_->lifecycleMutex);
  d_->closeSession(true);
}

void hwlink::setTimeout(std::chrono::milliseconds timeout) {
  d_->timeoutMs = timeout.count();
}

std::chrono::milliseconds hwlink_access::getTimeout(const hwlink& link) {
  return std::chrono::milliseconds(link.d_->timeoutMs.load());
}

read_future hwlink::read(unsigned address, unsigned count, xfer_common::BurstType burst,
                         read_callback done) {
  std::promise<read_result> promise;
  read_future result(promise.get_future());

  std::error_code ec;
  std::vector<std::uint32_t> words;
  bool abandoned = false;
  if (count == 0) {
    ec = make_error_code(xfer_error::bad_request);
  } else if (auto s = d_->currentSession(); !s || !s->connected) {
    ec = std::make_error_code(std::errc::not_connected);
  } else {
    ec = s->transport->read(address, count, burst, words, hwlink_access::getTimeout(*this));
    if (ec == hwlink_driver::abandoned()) {
      abandoned = true;
      ec = std::make_error_code(std::errc::not_connected);
    } else if (!ec && words.size() < count) {
      ec = make_error_code(xfer_error::bad_length);
    } else if (words.size() > count) {
      words.resize(count);
    }
  }

  if (done) {
    d_->enqueueCall([done = std::move(done), ec, words] { done(ec, words); });
  }
  // An abandoned transfer leaves the promise unsatisfied: its future reports a broken promise.
  if (!abandoned) promise.set_value({ec, std::make_unique<word_vector>(std::move(words))});
  return result;
}

write_future hwlink::write(unsigned address, std::shared_ptr<const word_vector> data,
                           xfer_common::BurstType burst, write_callback done) {
  std::promise<std::error_code> promise;
  write_future result(promise.get_future());

  std::error_code ec;
  bool abandoned = false;
  if (!data || data->empty()) {
    ec = make_error_code(xfer_error::bad_request);
  } else if (auto s = d_->currentSession(); !s || !s->connected) {
    ec = std::make_error_code(std::errc::not_connected);
  } else {
    ec = s->transport->write(address, *data, burst, hwlink_access::getTimeout(*this));
    if (ec == hwlink_driver::abandoned()) {
      abandoned = true;
      ec = std::make_error_code(std::errc::not_connected);
    }
  }

  if (done) d_->enqueueCall([done = std::move(done), ec] { done(ec); });
  if (!abandoned) promise.set_value(ec);
  return result;
}

std::error_code hwlink::setRangeCallback(unsigned first, unsigned last, range_data_handler onData,
                                         range_event_handler onEvent) {
  if (last < first || !onData) return std::make_error_code(std::errc::invalid_argument);
  std::lock_guard lock(d_->handlerMutex);
  // The registered range starting at or below `last` with the highest start is the only one
  // that can overlap [first, last]: ranges never overlap each other.
  auto it = d_->ranges.upper_bound(last);
  if (it != d_->ranges.begin()) {
    --it;
    if (it->second->last >= first) return std::make_error_code(std::errc::address_in_use);
  }
  d_->ranges.emplace(first, std::make_shared<RangeEntry>(
                                RangeEntry{first, last, std::move(onData), std::move(onEvent)}));
  return {};
}

std::error_code hwlink::deleteRangeCallback(unsigned first) {
  std::unique_lock lock(d_->handlerMutex);
  auto it = d_->ranges.find(first);
  if (it == d_->ranges.end()) return std::make_error_code(std::errc::invalid_argument);
  std::shared_ptr<RangeEntry> entry = std::move(it->second);
  d_->ranges.erase(it);
  d_->waitNotRunning(lock, entry.get());
  lock.unlock();  // the handler (and what it captured) is destroyed without the lock
  return {};
}

void hwlink::setStreamCallback(std::uint8_t streamId, stream_handler onBlock) {
  hwlink_ext::setStreamCallback(*this, streamId, std::move(onBlock), {});
}

std::error_code hwlink_access::setStreamCallback(hwlink& link, std::uint8_t streamId,
                                                 stream_handler onBlock, stream_gap_handler onGap) {
  const auto& d_ = link.d_;
  std::unique_lock lock(d_->handlerMutex);
  std::shared_ptr<StreamEntry> old;
  auto it = d_->streams.find(streamId);
  if (it != d_->streams.end()) {
    old = std::move(it->second);
    d_->streams.erase(it);
  }
  if (onBlock) {
    d_->streams.emplace(
        streamId, std::make_shared<StreamEntry>(StreamEntry{std::move(onBlock), std::move(onGap)}));
  }
  if (old) d_->waitNotRunning(lock, old.get());
  lock.unlock();
  return {};
}

std::error_code hwlink_access::deleteStreamCallback(hwlink& link, std::uint8_t streamId) {
  const auto& d_ = link.d_;
  {
    std::lock_guard lock(d_->handlerMutex);
    if (d_->streams.find(streamId) == d_->streams.end()) {
      return std::make_error_code(std::errc::invalid_argument);
    }
  }
  return setStreamCallback(link, streamId, {}, {});
}

void hwlink_access::setStreamQueueLimit(hwlink& link, std::uint64_t bytes) {
  const auto& d_ = link.d_;
  std::lock_guard lock(d_->queueMutex);
  d_->streamLimit = bytes;
}

std::uint64_t hwlink_access::streamQueueLimit(const hwlink& link) {
  const auto& d_ = link.d_;
  std::lock_guard lock(d_->queueMutex);
  return d_->streamLimit;
}

std::uint64_t hwlink_access::streamQueueBytes(const hwlink& link) {
  const auto& d_ = link.d_;
  std::lock_guard lock(d_->queueMutex);
  return d_->streamBytes;
}

std::uint64_t hwlink_access::droppedStreamWords(const hwlink& link) {
  const auto& d_ = link.d_;
  return d_->droppedWords.load();
}

std::size_t hwlink_access::pendingDeliveries(const hwlink& link) {
  const auto& d_ = link.d_;
  std::lock_guard lock(d_->queueMutex);
  return d_->queue.size() + (d_->busy ? 1 : 0);
}

bool hwlink_access::waitIdle(const hwlink& link, std::chrono::milliseconds timeout) {
  const auto& d_ = link.d_;
  if (d_->onDeliveryThread()) return false;
  std::unique_lock lock(d_->queueMutex);
  return d_->idle.wait_for(lock, timeout, [&d_] { return d_->queue.empty() && !d_->busy; });
}

// ---------------------------------------------------------------------------------------------

namespace hwlink_ext {

std::chrono::milliseconds getTimeout(const hwlink& link) {
  return hwlink_access::getTimeout(link);
}
std::error_code setStreamCallback(hwlink& link, std::uint8_t streamId, stream_handler onBlock,
                                  stream_gap_handler onGap) {
  return hwlink_access::setStreamCallback(link, streamId, std::move(onBlock), std::move(onGap));
}
std::error_code deleteStreamCallback(hwlink& link, std::uint8_t streamId) {
  return hwlink_access::deleteStreamCallback(link, streamId);
}
void setStreamQueueLimit(hwlink& link, std::uint64_t bytes) {
  hwlink_access::setStreamQueueLimit(link, bytes);
}
std::uint64_t streamQueueLimit(const hwlink& link) {
  return hwlink_access::streamQueueLimit(link);
}
std::uint64_t streamQueueBytes(const hwlink& link) {
  return hwlink_access::streamQueueBytes(link);
}
std::uint64_t droppedStreamWords(const hwlink& link) {
  return hwlink_access::droppedStreamWords(link);
}
std::size_t pendingDeliveries(const hwlink& link) {
  return hwlink_access::pendingDeliveries(link);
}
bool waitIdle(const hwlink& link, std::chrono::milliseconds timeout) {
  return hwlink_access::waitIdle(link, timeout);
}

}  // namespace hwlink_ext
