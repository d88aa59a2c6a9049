// Instruments over the network on loopback: a server in this process exposes a virtual
// instrument and remote providers reach it as other computers would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <zmq.hpp>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "driver.h"
#include "hwlink.h"
#include "provider.h"
#include "remote/protocol.h"
#include "remote/remote.h"
#include "tdcbackend.h"

namespace {

using namespace std::chrono_literals;
using hwlink_remote::ClientOptions;
using hwlink_remote::RemoteProvider;
using hwlink_remote::Server;
using hwlink_remote::ServerOptions;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs each test against a Server created in this process on a loopback TCP port that the system
// picks. The server is reached through RemoteProvider clients, or through raw ZeroMQ dealer
// sockets that speak the wire format directly. Served and ServedSlow own a server and the device
// provider it exposes. Their client() builds ClientOptions from the server's bound endpoint, so
// clients can only be made once the server exists. DisconnectSink and eventually() turn events on
// server or client threads into waits bounded by kWait. The tests cover listing, exclusive
// control, client and server time-outs, slow transfers, reply backlogs, key checks and the
// loopback-only rule.
constexpr auto kWait = 10s;  // upper bound for what must happen; never slept
constexpr auto INCR = xfer_common::BurstType::INCR;

// A virtual instrument that only the server reaches (not registered in this process).
struct Served {
  // Installs the "current" virtual instrument, then takes its provider out of the process-wide
  // registry. After that, local enumeration cannot see it and only the server reaches it.
  explicit Served(ServerOptions options = {}) : sim(tdcsim::install("current")) {
    hwlink_driver::unregisterProvider(&sim.provider());
    // A bind left at its default becomes a loopback address with "*" as the port, which ZeroMQ
    // turns into a free port. Any bind the caller set is kept.
    if (options.bind == ServerOptions{}.bind) options.bind = "tcp://127.0.0.1:*";
    // The aliasing shared_ptr has an empty owner, so the server does not keep the provider alive.
    // This works only because sim is declared before server: members are destroyed in reverse
    // order, so the server goes before the instrument it serves.
    server = std::make_unique<Server>(
        options, std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>>{
                     std::shared_ptr<hwlink_driver::DeviceProvider>(std::shared_ptr<void>(),
                                                                    &sim.provider())});
  }
  // endpoint() is read after binding, so it carries the concrete port that replaced "*".
  ClientOptions client() const {
    ClientOptions c;
    c.endpoint = server->endpoint();
    return c;
  }
  tdcsim::Installation sim;
  std::unique_ptr<Server> server;
};

// A sink that remembers the disconnection.
struct DisconnectSink final : hwlink_driver::Sink {
  // Pushes, drops, stream blocks, status and errors are ignored; only disconnected() is recorded.
  void push(std::uint32_t, std::vector<std::uint32_t>, std::error_code) override {}
  void pushDropped(std::uint32_t, std::uint32_t, std::error_code) override {}
  void stream(std::uint8_t, std::vector<std::uint32_t>) override {}
  void status(qor_connection_status_t) override {}
  void error(std::error_code) override {}
  // Sets the flag under the mutex before notifying. A disconnection that happens before waitGone
  // starts is still seen through the predicate.
  void disconnected() override {
    std::lock_guard lock(mutex);
    gone = true;
    cv.notify_all();
  }
  // Returns false if kWait passes without a disconnection.
  bool waitGone() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kWait, [this] { return gone; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool gone = false;
};

// Waits for a condition the server reaches on its own thread (no notification to wait on).
template <typename F>
bool eventually(F&& condition) {
  // Busy-polls with yield instead of sleeping. A condition that is already true returns at once,
  // and a condition still false after kWait returns false.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Remote, InstrumentsAppearLikeLocalOnesAndSayWhereTheyAre) {
  Served served;
  auto client = std::make_shared<RemoteProvider>(served.client());
  // The registration lasts to the end of the test, so the TDCBackend below enumerates the remote
  // instrument as if it were local.
  hwlink_driver::ProviderRegistration registration(client);

  TDCBackend backend;
  const auto devices = backend.getDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("serial_number"), "VTDC-0001");
  // Remote devices carry an extra "remote" key that holds the server endpoint they came from.
  EXPECT_EQ(devices[0].at("remote"), served.server->endpoint());

  const auto [ec, serial] = backend.open("", 1000ms);
  ASSERT_FALSE(ec) << ec.message();
  // The open reaches the server synchronously, so the session count can be checked without
  // waiting.
  EXPECT_EQ(served.server->openSessions(), 1u);
  backend.loadModules(TDCBackend::MasterDefaultAddress);
  EXPECT_GT(backend.getModules().size(), 10u);
  // The first word of the master's register space is its type identifier, as read locally.
  auto r = backend.getHwlinkHandler()->read(0, 1, INCR, {}).get();
  ASSERT_FALSE(r.first);
  EXPECT_EQ((*r.second)[0], 0x4d535452u);
  backend.close();
  // The close reaches the server on its own thread, so the count is polled instead of checked
  // once.
  EXPECT_TRUE(eventually([&] { return served.server->openSessions() == 0; }));
}

TEST(Remote, ASecondControllingClientIsRefused) {
  Served served;
  RemoteProvider first(served.client());
  RemoteProvider second(served.client());
  // Both providers talk to one server, so either one's listing describes the same instrument.
  const auto device = first.devices().at(0);
  DisconnectSink sinkA;
  DisconnectSink sinkB;
  std::error_code ec;
  auto a = first.open(device, {}, sinkA, ec);
  ASSERT_TRUE(a) << ec.message();

  auto b = second.open(device, {}, sinkB, ec);
  EXPECT_FALSE(b);
  EXPECT_EQ(ec, hwlink_remote::make_error_code(hwlink_remote::error::controlled_elsewhere));
  EXPECT_EQ(ec.message(), "the instrument is controlled by another client");

  a->close();  // released: the other client may take it now
  // Cleared so that any code left in ec after the retry comes from this open and not from the
  // earlier refusal.
  ec.clear();
  b = second.open(device, {}, sinkB, ec);
  EXPECT_TRUE(b) << ec.message();
}

TEST(Remote, AClientThatDisappearsReleasesTheInstrument) {
  ServerOptions options;
  // The server drops a session whose client has been silent for longer than this.
  options.clientTimeout = 500ms;
  Served served(options);
  // A temporary provider is used only to fetch the device description. It opens nothing and is
  // gone at the end of the statement.
  const auto device = RemoteProvider(served.client()).devices().at(0);
  {
    // A client that opens the instrument and then falls silent (never pings, never closes).
    zmq::context_t context;
    zmq::socket_t silent(context, zmq::socket_type::dealer);
    // With linger 0, destroying the socket and context at the end of the block discards anything
    // unsent instead of blocking. The session is left open on the server without a close.
    silent.set(zmq::sockopt::linger, 0);
    silent.connect(served.server->endpoint());
    namespace wire = hwlink_remote::wire;
    // An open request with request id 1, the device map and an empty argument map. A reply whose
    // first i32 is 0 means the open succeeded.
    auto open = wire::Writer(wire::Kind::open, 1).map(device).map({});
    silent.send(zmq::buffer(open.bytes()), zmq::send_flags::none);
    zmq::message_t reply;
    ASSERT_TRUE(silent.recv(reply));
    ASSERT_EQ(wire::Reader(reply.data(), reply.size()).i32(), 0);
    EXPECT_EQ(served.server->openSessions(), 1u);
  }
  // Only the server's client time-out can end this session, since the silent client never closed
  // it.
  EXPECT_TRUE(eventually([&] { return served.server->openSessions() == 0; }));
  RemoteProvider next(served.client());
  DisconnectSink sink;
  std::error_code ec;
  EXPECT_TRUE(next.open(device, {}, sink, ec)) << ec.message();
}

TEST(Remote, AServerThatDisappearsShowsAsADisconnect) {
  auto served = std::make_unique<Served>();
  ClientOptions options = served->client();
  // The client reports a disconnect when the server has not answered for this long.
  options.serverTimeout = 300ms;
  auto client = std::make_shared<RemoteProvider>(options);
  hwlink_driver::ProviderRegistration registration(client);
  std::promise<qor_connection_status_t> status;
  // The promise is fulfilled only on QOR_DISCONNECTED; other statuses are ignored.
  hwlink link({}, [&status](qor_connection_status_t s) {
    if (s == QOR_DISCONNECTED) status.set_value(s);
  });
  ASSERT_FALSE(link.open(client->devices().at(0), {}, 0, 1));
  // A successful read shows the link works before the server is taken away.
  ASSERT_FALSE(link.read(0, 1, INCR, {}).get().first);

  served->server.reset();  // the server computer goes away
  auto future = status.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get(), QOR_DISCONNECTED);
  EXPECT_FALSE(link.isConnected());
  // After the disconnect, reads fail at once with not_connected instead of timing out.
  EXPECT_EQ(link.read(0, 1, INCR, {}).get().first, std::errc::not_connected);
}

// A device whose reads at kSlowAddress take until release() (or until their time-out, when it
// honours time-outs); reads elsewhere answer at once.
constexpr std::uint32_t kSlowAddress = 0x100;
// Provides one device, "SLOW-1". Its transports share the device's mutex, condition variable and
// counters, so tests can watch and steer reads from outside.
class SlowDevice final : public hwlink_driver::DeviceProvider {
 public:
  explicit SlowDevice(bool honoursTimeouts) : honoursTimeouts_(honoursTimeouts) {}
  std::vector<hwlink_driver::DeviceDescription> devices() override {
    return {{{"serial_number", "SLOW-1"}}};
  }
  // Claims a description only by its serial_number; a description without one is never claimed.
  bool claims(const hwlink_driver::DeviceDescription& d) override {
    const auto it = d.find("serial_number");
    return it != d.end() && it->second == "SLOW-1";
  }
  // Ignores the description, arguments and sink, and never fails. Each transport refers to this
  // device, so the device must outlive every transport it hands out.
  std::unique_ptr<hwlink_driver::Transport> open(const hwlink_driver::DeviceDescription&,
                                                 const hwlink_driver::Arguments&,
                                                 hwlink_driver::Sink&, std::error_code&) override {
    return std::make_unique<Transport>(*this);
  }
  // True once some read at kSlowAddress has started, or false after kWait.
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [this] { return entered_; });
  }
  // Waits until the instrument has answered at least one read of another address and then no
  // further one for `quiet`: a server that refuses what it can't queue never asks the instrument,
  // so there is no event for "every request is dealt with".
  bool waitReadsSettle(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Waits first for at least one read elsewhere, so a device that was never asked does not count
    // as settled. Each pass then waits `quiet` for the count to change. For example, with quiet at
    // 500ms and reads ending at 1.2s, this returns true at about 1.7s, and false if reads keep
    // coming until kWait.
    if (!cv_.wait_until(lock, deadline, [&] { return reads_ > 0; })) return false;
    for (;;) {
      const std::size_t seen = reads_;
      if (!cv_.wait_for(lock, quiet, [&] { return reads_ != seen; })) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }
  // released_ is never reset, so once released, every later read at kSlowAddress returns at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  class Transport final : public hwlink_driver::Transport {
   public:
    explicit Transport(SlowDevice& device) : device_(device) {}
    // Fills out with the address repeated count times, which is why a read of two words at 0x10
    // yields {0x10, 0x10}.
    std::error_code read(std::uint32_t address, std::uint32_t count, xfer_common::BurstType,
                         std::vector<std::uint32_t>& out,
                         std::chrono::milliseconds timeout) override {
      out.assign(count, address);
      if (address != kSlowAddress) {
        std::lock_guard lock(device_.mutex_);
        ++device_.reads_;
        device_.cv_.notify_all();
        return {};
      }
      std::unique_lock lock(device_.mutex_);
      device_.entered_ = true;
      device_.cv_.notify_all();
      // A device that honours time-outs waits at most `timeout` and reports xfer_error::timeout if
      // not released. Otherwise it waits without bound, and the comma expression makes that branch
      // count as success.
      const auto released = [this] { return device_.released_; };
      if (device_.honoursTimeouts_ ? device_.cv_.wait_for(lock, timeout, released)
                                   : (device_.cv_.wait(lock, released), true)) {
        return {};
      }
      out.clear();
      return make_error_code(xfer_error::timeout);
    }
    // Writes are accepted and discarded.
    std::error_code write(std::uint32_t, const std::vector<std::uint32_t>&, xfer_common::BurstType,
                          std::chrono::milliseconds) override {
      return {};
    }
    void close() override {}

   private:
    SlowDevice& device_;
  };

  const bool honoursTimeouts_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // entered_, released_ and reads_ are guarded by mutex_ and signalled through cv_.
  bool entered_ = false;
  bool released_ = false;
  std::size_t reads_ = 0;
};

struct ServedSlow {
  explicit ServedSlow(bool honoursTimeouts, ServerOptions options = {})
      : device(std::make_shared<SlowDevice>(honoursTimeouts)) {
    // The bind is always loopback with a free port, whatever the options say.
    options.bind = "tcp://127.0.0.1:*";
    server = std::make_unique<Server>(
        options, std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>>{device});
  }
  // The destructor body runs before the members are destroyed. A read still held at kSlowAddress
  // is therefore released before the server member goes away.
  ~ServedSlow() { device->release(); }
  ClientOptions client() const {
    ClientOptions c;
    c.endpoint = server->endpoint();
    return c;
  }
  std::shared_ptr<SlowDevice> device;
  std::unique_ptr<Server> server;
};

TEST(Remote, ListingAndOtherClientsAreAnsweredWhileASlowTransferRuns) {
  ServedSlow served(true);
  RemoteProvider first(served.client());
  DisconnectSink sink;
  std::error_code ec;
  auto transport = first.open(first.devices().at(0), {}, sink, ec);
  ASSERT_TRUE(transport) << ec.message();
  // The read runs on its own thread and stays blocked in the device until release(). Its 5000ms
  // time-out is a bound, not the expected length.
  auto slow = std::async(std::launch::async, [&] {
    std::vector<std::uint32_t> out;
    return transport->read(kSlowAddress, 4, INCR, out, 5000ms);
  });
  // Waiting until the device is inside the read ensures the listing below happens while the
  // transfer is running.
  ASSERT_TRUE(served.device->waitEntered());

  RemoteProvider second(served.client());
  EXPECT_EQ(second.devices().size(), 1u) << second.lastError().message();
  EXPECT_FALSE(second.lastError());

  served.device->release();
  ASSERT_EQ(slow.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(slow.get());
}

TEST(Remote, ATransferThatOutlastsItsTimeOutIsATimeOutNotADisconnect) {
  struct Case {
    const char* what;
    bool honoursTimeouts;
    std::chrono::milliseconds asked;
  };
  // A device that gives up at the server's bound on a long request, and one that never answers
  // until released (the client then gives up on its own).
  for (const auto& c :
       {Case{"bounded by the server", true, 600000ms}, Case{"never answered", false, 100ms}}) {
    SCOPED_TRACE(c.what);
    ServerOptions options;
    // 200ms bounds the transfer time a client may ask the server for. The first case asks
    // 600000ms, so this bound is what ends it on a device that honours time-outs.
    options.maxTransferTimeout = 200ms;
    ServedSlow served(c.honoursTimeouts, options);
    ClientOptions clientOptions = served.client();
    // 2000ms lies well above both the 200ms bound and the 100ms asked, so a timeout result cannot
    // come from the server being declared gone.
    clientOptions.serverTimeout = 2000ms;
    RemoteProvider client(clientOptions);
    DisconnectSink sink;
    std::error_code ec;
    auto transport = client.open(client.devices().at(0), {}, sink, ec);
    ASSERT_TRUE(transport) << ec.message();
    auto slow = std::async(std::launch::async, [&] {
      std::vector<std::uint32_t> out;
      return transport->read(kSlowAddress, 4, INCR, out, c.asked);
    });
    ASSERT_EQ(slow.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(slow.get(), make_error_code(xfer_error::timeout));
    // Releases the read still held by the device that ignores time-outs, so the next request is
    // answered.
    served.device->release();

    // The instrument is still there, and the next client is served at once.
    std::vector<std::uint32_t> out;
    EXPECT_FALSE(transport->read(0x10, 2, INCR, out, 1000ms));
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0x10, 0x10}));
    {
      // The sink's fields are shared with the client's thread, so they are read under its mutex.
      // gone stays false because a time-out is not a disconnect.
      std::lock_guard lock(sink.mutex);
      EXPECT_FALSE(sink.gone);
    }
    RemoteProvider next(served.client());
    EXPECT_EQ(next.devices().size(), 1u) << next.lastError().message();
  }
}

TEST(Remote, AClientThatLeavesItsRepliesUnreadGetsRefusalsAndTheServerGoesOn) {
  namespace wire = hwlink_remote::wire;
  ServerOptions options;
  // 4 << 20 is 4,194,304, room for about four of the 1 MiB replies below.
  options.clientQueueLimit = 4 << 20;
  ServedSlow served(true, options);
  zmq::context_t context;
  zmq::socket_t greedy(context, zmq::socket_type::dealer);
  greedy.set(zmq::sockopt::linger, 0);
  greedy.set(zmq::sockopt::rcvhwm, 1);  // takes in almost nothing until it reads
  greedy.connect(served.server->endpoint());
  // Opens SLOW-1 with request id 1 and an empty argument map. The reply carries the status and
  // then the handle that the reads below must name.
  greedy.send(
      zmq::buffer(
          wire::Writer(wire::Kind::open, 1).map({{"serial_number", "SLOW-1"}}).map({}).bytes()),
      zmq::send_flags::none);
  zmq::message_t m;
  ASSERT_TRUE(greedy.recv(m));
  wire::Reader opened(m.data(), m.size());
  ASSERT_EQ(opened.i32(), 0);
  const std::uint32_t handle = opened.u32();

  // 64 reads of 1 MiB each, sixteen times the limit.
  constexpr std::uint32_t kReads = 64;
  // 256 * 1024 = 262,144 words of four bytes each, the 1 MiB per read.
  constexpr std::uint32_t kWords = 256 * 1024;
  for (std::uint32_t i = 0; i < kReads; ++i) {
    // Request ids start at 2 because 1 was the open. Each read goes to address 0, which the fake
    // device answers at once, so only reply size and queueing matter.
    greedy.send(zmq::buffer(wire::Writer(wire::Kind::read, 2 + i)
                                .u32(handle)
                                .u32(0)
                                .u32(kWords)
                                .u8(static_cast<std::uint8_t>(INCR))
                                .u32(1000)
                                .bytes()),
                zmq::send_flags::none);
  }
  // Other clients are served meanwhile.
  RemoteProvider other(served.client());
  EXPECT_EQ(other.devices().size(), 1u) << other.lastError().message();

  // The client reads nothing until the server has dealt with every request: the replies pile up
  // on the server however fast or slow it is.
  ASSERT_TRUE(served.device->waitReadsSettle(500ms));

  std::uint32_t delivered = 0;
  std::uint32_t refused = 0;
  // Without a receive time-out, a missing reply would block recv forever. With it, recv returns
  // false after kWait (10,000ms).
  greedy.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::chrono::milliseconds(kWait).count()));
  for (std::uint32_t i = 0; i < kReads; ++i) {
    ASSERT_TRUE(greedy.recv(m)) << "reply " << i << " never came";
    wire::Reader reply(m.data(), m.size());
    ASSERT_EQ(reply.kind(), wire::Kind::reply);
    // fromWire turns the status word into an error_code, with 0 meaning success. A refused reply
    // is still a reply of kind reply.
    const auto ec = wire::fromWire(reply.i32());
    if (!ec) {
      EXPECT_EQ(reply.words().size(), kWords);
      ++delivered;
    } else {
      EXPECT_EQ(ec, hwlink_remote::make_error_code(hwlink_remote::error::client_backlog));
      EXPECT_EQ(ec.message(), "too many replies wait for this client on the server");
      ++refused;
    }
  }
  // Requires both outcomes: the first replies fit under the limit, and the rest exceed it.
  EXPECT_GE(delivered, 1u);
  EXPECT_GT(refused, 0u);
}

class RemoteKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the folder unique per run and per test. It is removed
    // first because generateKeys refuses to overwrite existing keys.
    folder = fs::temp_directory_path() /
             ("tdc-remote-keys-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    // Two independent key sets. The server trusts only "lab"'s client key, so "stranger" stands
    // for an unauthorised client.
    hwlink_remote::generateKeys(folder / "lab");
    hwlink_remote::generateKeys(folder / "stranger");
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_F(RemoteKeys, OnlyAuthorisedClientKeysReachTheInstrument) {
  ServerOptions options;
  options.keys = hwlink_remote::readServerKeys(folder / "lab");
  Served served(options);

  struct Case {
    const char* who;
    hwlink_remote::ClientKeys keys;
    bool admitted;
  };
  auto stranger = hwlink_remote::readClientKeys(folder / "stranger");
  // Giving the stranger the right server public key means the refusal can only come from the
  // server checking the client's key.
  stranger.serverPublic = options.keys->server.publicKey;  // knows the server, not authorised
  const Case cases[] = {{"authorised client", hwlink_remote::readClientKeys(folder / "lab"), true},
                        {"client with another key", stranger, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    ClientOptions client = served.client();
    client.keys = c.keys;
    // The handshake's key exchange and the server's key check on a loaded machine: an answer
    // or a refusal ends the wait long before this.
    client.requestTimeout = std::chrono::seconds(20);
    RemoteProvider remote(client);
    const auto devices = remote.devices();
    // A refused client lists no devices and reports authentication_refused through lastError().
    EXPECT_EQ(devices.size(), c.admitted ? 1u : 0u);
    if (!c.admitted) {
      EXPECT_EQ(remote.lastError(),
                hwlink_remote::make_error_code(hwlink_remote::error::authentication_refused));
    }
  }
  // Listing, admitted or not, leaves no session open on the server.
  EXPECT_EQ(served.server->openSessions(), 0u);
}

TEST_F(RemoteKeys, KeyFilesAreCheckedAndNeverOverwritten) {
  // generateKeys leaves the secret readable and writable by the owner only (mode 0600).
  EXPECT_EQ(fs::status(folder / "lab" / "server.secret").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  try {
    hwlink_remote::generateKeys(folder / "lab");
    ADD_FAILURE() << "existing keys were overwritten";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("never overwritten"));
  }
  ::chmod((folder / "lab" / "server.secret").c_str(), 0644);
  try {
    hwlink_remote::readServerKeys(folder / "lab");
    ADD_FAILURE() << "a secret key readable by others was used";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("server.secret: group or others may read"));
  }
}

TEST(Remote, ServingOffLoopbackNeedsKeys) {
  const std::pair<const char*, bool> endpoints[] = {
      {"tcp://127.0.0.1:5555", true},    {"tcp://localhost:5555", true},
      {"tcp://[::1]:5555", true},        {"ipc:///tmp/tdc", true},
      {"tcp://0.0.0.0:5555", false},     {"tcp://*:5555", false},
      {"tcp://192.168.1.4:5555", false}, {"tcp://127.example.org:5555", false}};
  for (const auto& [endpoint, loopback] : endpoints) {
    EXPECT_EQ(hwlink_remote::isLoopback(endpoint), loopback) << endpoint;
  }
  ServerOptions options;
  options.bind = "tcp://0.0.0.0:*";
  try {
    // An empty provider list is enough: the bind is checked when the server is constructed, before
    // it serves anything.
    Server server(options, {});
    ADD_FAILURE() << "served off loopback without keys";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), hwlink_remote::make_error_code(hwlink_remote::error::insecure_bind));
  }
}

}  // namespace
