// Time tags published to read-only subscribers over loopback: subscribers receive exactly what
// the acquiring side delivered, a subscriber that does not read misses messages (counted) while
// the publisher goes on, and only authorised keys get data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <zmq.hpp>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "instrument.h"
#include "modules/ttmmodule.h"
#include "provider.h"
#include "publish.h"
#include "tdcbackend.h"

namespace {

using namespace std::chrono_literals;
using namespace tdcpublish;
namespace fs = std::filesystem;
using M = TTMMeasurement;
constexpr auto kWait = 10s;  // upper bound for what must happen; never slept
constexpr tdcsim::SimTime kMs = 1'000'000'000;

// Binds the loopback address on a port the system picks, so no keys are needed. The off-loopback
// test shows that other binds without keys are refused.
PublisherOptions loopback() {
  PublisherOptions o;
  o.bind = "tcp://127.0.0.1:*";
  return o;
}

// Uses the endpoint the publisher actually bound, which holds the real port in place of the "*"
// asked for.
SubscriberOptions at(const Publisher& pub) {
  SubscriberOptions o;
  o.endpoint = pub.endpoint();
  return o;
}

// Reads tag batches until the end of the acquisition.
struct Received {
  std::vector<M> tags;
  std::uint64_t batches = 0;
  std::optional<End> end;
  std::uint64_t lost = 0;  // the instrument's count in the last batch
};
// Blocks in next() for up to kWait per message. It returns on End, or when next() comes back
// empty, leaving `end` unset for the caller to check. Messages that are neither batches nor End
// are ignored.
Received readUntilEnd(Subscriber& sub) {
  Received r;
  while (auto m = sub.next(kWait)) {
    if (auto* b = std::get_if<TagBatch>(&*m)) {
      r.tags.insert(r.tags.end(), b->tags.begin(), b->tags.end());
      r.lost = b->lost;
      ++r.batches;
    } else if (auto* e = std::get_if<End>(&*m)) {
      r.end = *e;
      break;
    }
  }
  return r;
}

// Builds n rising tags on channel 1 with consecutive timestamps, for example batchOf(3, 0) gives
// 0, 1, 2. The distinct timestamps let tests check both content and order.
std::vector<M> batchOf(std::size_t n, std::uint64_t first) {
  std::vector<M> v;
  for (std::size_t i = 0; i < n; ++i) v.emplace_back(1, TDCChannel::RISING, first + i);
  return v;
}

// Channel 1 alone gives about 1e6 Hz × 20 ms = 20000 tags. Channel 2 adds both edges at 5e5 Hz,
// which keeps the total above the 20000 floor asserted below.
TEST(Publish, TwoSubscribersReceiveExactlyTheDeliveredTags) {
  auto d = tdcsim::preset("current");
  d.time_scale = 0;  // manual clock: the test moves time
  for (auto& ch : d.signals.channels) ch.noise_rate_hz = 0;
  for (unsigned int c = 0; c < d.signals.channels.size(); ++c) {
    d.signals.channels[c].rate_hz = c == 1 ? 1e6 : c == 2 ? 5e5 : 0;
  }
  d.signals.pairs.clear();
  auto sim = tdcsim::install(d);
  TDCBackend backend;
  ASSERT_FALSE(backend.open(d.serial_number, 1000ms).first);
  backend.loadModules(TDCBackend::MasterDefaultAddress);
  TTMModule* ttm = nullptr;
  for (const auto& m : backend.getModules()) {
    if (auto* t = dynamic_cast<TTMModule*>(m.get())) ttm = t;
  }
  ASSERT_NE(ttm, nullptr);

  Publisher pub(loopback());
  pub.setTagFormat(4.0 / 1024 * 1000, 8);
  Subscriber first(at(pub)), second(at(pub));
  // Publishing only after both subscriptions have arrived: a ZeroMQ publisher drops messages sent
  // before a subscriber's subscription reaches it.
  ASSERT_TRUE(pub.waitForSubscribers(2, kWait));
  // Both readers drain on their own threads from before the acquisition starts, so they read while
  // the TTM worker publishes.
  auto one = std::async(std::launch::async, [&] { return readUntilEnd(first); });
  auto two = std::async(std::launch::async, [&] { return readUntilEnd(second); });

  std::mutex mutex;
  std::vector<M> delivered;
  // The callback runs on the TTM worker. It publishes before recording the batch, and the mutex
  // guards `delivered` against the test thread's read below.
  ttm->enable(
      [&](std::vector<M> v) {
        pub.publish(v, 0);
        std::lock_guard lock(mutex);
        delivered.insert(delivered.end(), v.begin(), v.end());
      },
      TTMModule::HW_LSB, {{1, TDCChannel::RISING}, {2, TDCChannel::BOTH}}, TDCChannel::NONE);
  for (int ms = 0; ms < 20; ++ms) sim.instrument().advance(kMs);
  ttm->disable();
  ASSERT_TRUE(ttm->queue_waitEmpty(0ms));
  // End is sent only once the queue is empty, so it follows every batch. Its tag count is checked
  // against `delivered` below.
  pub.publishEnd(ttm->lost_events());

  std::lock_guard lock(mutex);
  ASSERT_GT(delivered.size(), 20000u);
  for (auto* f : {&one, &two}) {
    const Received r = f->get();
    ASSERT_TRUE(r.end.has_value());
    EXPECT_EQ(r.end->tags, delivered.size());
    EXPECT_EQ(r.tags, delivered) << "same tags, same order";
  }
  for (auto* s : {&first, &second}) {
    EXPECT_EQ(s->tagsReceived(), delivered.size());
    EXPECT_EQ(s->tagsMissed(), 0u);
  }
}

TEST(Publish, HeartbeatsTellAQuietPublisherFromAGoneOne) {
  PublisherOptions options = loopback();
  // A 20 ms heartbeat, so the 200 ms silence checked at the end spans some ten missed heartbeats.
  options.heartbeat = 20ms;
  auto pub = std::make_unique<Publisher>(options);
  Subscriber sub(at(*pub));
  ASSERT_TRUE(pub->waitForSubscribers(1, kWait));
  // silence() is empty until the subscriber has heard anything, heartbeat or data.
  EXPECT_FALSE(sub.silence()) << "nothing was heard yet";

  // Heartbeats alone: next() returns nothing, but the publisher is heard.
  const auto waitUntil = [&](auto condition) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (auto m = sub.next(20ms)) ADD_FAILURE() << "a heartbeat was returned as a message";
    }
    return true;
  };
  ASSERT_TRUE(waitUntil([&] { return sub.silence().has_value(); }));
  EXPECT_EQ(sub.malformedMessages(), 0u);

  // Data pass between the heartbeats as before.
  pub->publish(batchOf(3, 0), 0);
  std::optional<Message> m;
  for (int i = 0; i < 500 && !m; ++i) m = sub.next(20ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<TagBatch>(*m).tags.size(), 3u);

  // A publisher that is gone falls silent.
  pub.reset();
  EXPECT_TRUE(waitUntil([&] { return *sub.silence() > 200ms; }));
}

TEST(Publish, ASubscriberThatDoesNotReadMissesCountedTagsWhileThePublisherGoesOn) {
  PublisherOptions options = loopback();
  // Queues of only four messages on both sides, so the lazy subscriber overflows almost at once.
  options.highWaterMark = 4;
  Publisher pub(options);
  SubscriberOptions lazyOptions = at(pub);
  lazyOptions.highWaterMark = 4;
  Subscriber lazy(lazyOptions);
  ASSERT_TRUE(pub.waitForSubscribers(1, kWait));

  // Far more than the queues and the socket buffers hold; publishing must never wait for the
  // subscriber (a publisher that did would hang here).
  constexpr std::size_t kBatches = 2000, kTags = 1000;
  // Batch i starts at timestamp i × 1000, so the tags rise across batches and a missed batch
  // leaves only a gap, never a step back.
  for (std::size_t i = 0; i < kBatches; ++i) pub.publish(batchOf(kTags, i * kTags), 0);
  EXPECT_EQ(pub.tagsPublished(), kBatches * kTags);

  // Now it reads. The end message may itself have been dropped for it: it is sent again
  // whenever the subscriber has read everything it holds.
  std::uint64_t timestampsInOrder = 0, last = 0;
  bool ended = false;
  for (int attempt = 0; attempt < 100 && !ended; ++attempt) {
    // End is sent again on every attempt, because any single copy may have been dropped for this
    // subscriber.
    pub.publishEnd(0);
    while (auto m = lazy.next(200ms)) {
      if (auto* b = std::get_if<TagBatch>(&*m)) {
        for (const auto& t : b->tags)
          timestampsInOrder += t.timestamp >= last ? 1 : 0, last = t.timestamp;
      } else if (std::holds_alternative<End>(*m)) {
        ended = true;
        break;
      }
    }
  }
  ASSERT_TRUE(ended);
  EXPECT_GT(lazy.tagsMissed(), 0u);
  EXPECT_GT(lazy.tagMessagesMissed(), 0u);
  EXPECT_EQ(lazy.tagsMissed() % kTags, 0u) << "whole batches are missed";
  EXPECT_EQ(lazy.tagsReceived() + lazy.tagsMissed(), kBatches * kTags)
      << "every tag published is either received or counted as missed";
  EXPECT_EQ(timestampsInOrder, lazy.tagsReceived());
}

TEST(Publish, HistogramsArriveAsDeliveredAndMissedOnesAreCounted) {
  Publisher pub(loopback());
  Subscriber sub(at(pub));
  ASSERT_TRUE(pub.waitForSubscribers(1, kWait));
  Histogram h{0, 50e-12, 0, 1, true, false, false, {1, 2, 3}};
  pub.publish(h);
  h.window = 2;
  h.running = false;
  h.bins = {4, 5, 6};
  pub.publish(h);
  pub.publishEnd(0);
  std::vector<Histogram> got;
  while (auto m = sub.next(kWait)) {
    if (auto* x = std::get_if<Histogram>(&*m)) got.push_back(*x);
    if (std::holds_alternative<End>(*m)) break;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sequence, 0u);
  EXPECT_EQ(got[0].bins, (std::vector<std::uint64_t>{1, 2, 3}));
  // The publisher numbers histograms from 0, so the second one sent carries sequence 1.
  h.sequence = 1;  // numbered by the publisher
  EXPECT_EQ(got[1], h);
  EXPECT_EQ(sub.histogramsMissed(), 0u);
}

TEST(Publish, MessagesThatCantBeReadAreDroppedAndCounted) {
  // A foreign publisher on the endpoint sends garbage between two good messages.
  zmq::context_t context;
  // A raw XPUB socket stands in for a publisher that sends bytes without the publisher's encoding.
  zmq::socket_t raw(context, zmq::socket_type::xpub);
  // Linger 0 keeps the socket's close from waiting on unsent messages.
  raw.set(zmq::sockopt::linger, 0);
  raw.bind("tcp://127.0.0.1:*");
  SubscriberOptions o;
  o.endpoint = raw.get(zmq::sockopt::last_endpoint);
  Subscriber sub(o);
  zmq::message_t subscription;
  // XPUB delivers the subscription as a message, so receiving it proves the subscriber is
  // connected before anything is sent.
  ASSERT_TRUE(raw.recv(subscription));  // the subscriber is connected
  const std::string good = wire::encode(TagBatch{0, 0, 0, 1, 8, batchOf(3, 0)});
  // Each bad payload is sent as one message, the third being the good message cut short by one
  // byte. None may reach next(), and each must add one to malformedMessages().
  const std::string bad[] = {"", std::string("\x01\x01", 2), good.substr(0, good.size() - 1),
                             std::string("\x02\x01garbage")};
  for (const auto& b : bad) raw.send(zmq::buffer(b));
  raw.send(zmq::buffer(good));
  const auto m = sub.next(kWait);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<TagBatch>(*m).tags, batchOf(3, 0));
  EXPECT_EQ(sub.malformedMessages(), std::size(bad));
}

TEST(Publish, OffLoopbackWithoutKeysIsRefused) {
  // Every bind here leaves loopback: the wildcard host, a LAN address and host names, including
  // one that starts with "127" but is a name. Each must throw insecure_bind with the bind string
  // in the message.
  for (const char* bind : {"tcp://0.0.0.0:*", "tcp://*:5556", "tcp://192.168.1.20:5556",
                           "tcp://lab-pc.example:5556", "tcp://127.example.org:5556"}) {
    PublisherOptions o;
    o.bind = bind;
    try {
      Publisher pub(o);
      ADD_FAILURE() << bind << " was bound without keys";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), hwlink_remote::make_error_code(hwlink_remote::error::insecure_bind))
          << bind;
      EXPECT_NE(std::string(e.what()).find(bind), std::string::npos) << e.what();
    }
  }
}

class PublishKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and test name, so concurrent runs and tests do not
    // share keys.
    folder = fs::temp_directory_path() /
             ("tdc-publish-keys-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    hwlink_remote::generateKeys(folder / "lab");
    hwlink_remote::generateKeys(folder / "stranger");
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_F(PublishKeys, OnlyAuthorisedKeysGetData) {
  PublisherOptions options;
  options.bind = "tcp://0.0.0.0:*";  // off loopback: allowed with keys
  options.keys = hwlink_remote::readServerKeys(folder / "lab");
  Publisher pub(options);
  // Keeps everything from the last ':' on, for example ":41234", which is appended to the loopback
  // host below.
  const std::string port = pub.endpoint().substr(pub.endpoint().rfind(':'));

  SubscriberOptions member;
  member.endpoint = "tcp://127.0.0.1" + port;
  member.keys = hwlink_remote::readClientKeys(folder / "lab");
  // The intruder copies the member's options, server key included, and swaps only the client keys
  // for the stranger's.
  SubscriberOptions intruder = member;
  intruder.keys->client = hwlink_remote::readClientKeys(folder / "stranger").client;

  Subscriber admitted(member);
  Subscriber refused(intruder);
  ASSERT_TRUE(pub.waitForSubscribers(1, kWait));
  pub.publish(batchOf(5, 0), 0);
  pub.publishEnd(0);

  const Received r = readUntilEnd(admitted);
  EXPECT_EQ(r.tags, batchOf(5, 0));
  // The refused subscriber must throw authentication_refused. Getting a message, or nothing within
  // kWait, fails the test.
  try {
    const auto m = refused.next(kWait);
    ADD_FAILURE() << "a subscriber with an unauthorised key got "
                  << (m ? "a message" : "no refusal within the time-out");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), hwlink_remote::error::authentication_refused);
    EXPECT_NE(std::string(e.what()).find("refused this subscriber's key"), std::string::npos);
  }
  EXPECT_EQ(refused.tagsReceived(), 0u);
  // The refused subscriber never counts as a subscriber.
  EXPECT_EQ(pub.subscribers(), 1u) << "only the admitted subscriber subscribed";
}

}  // namespace
