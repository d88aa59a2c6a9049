// Time tags and histograms published to read-only subscribers: several analysis machines
// watching one acquisition. The program that runs the acquisition publishes what it decoded;
// subscribers only listen (a ZeroMQ SUB socket has no way to send anything to the instrument).
//
//   tdcpublish::Publisher pub({.bind = "tcp://127.0.0.1:5556"});
//   pub.setTagFormat(unitPs, tdc.ch_num);
//   ttm.enable([&](std::vector<TTMModule::measurement> v) { pub.publish(v, ttm.lost_events()); },
//              ...);
//   ... ttm.disable(); ttm.queue_waitEmpty(...); pub.publishEnd(ttm.lost_events());
//
//   tdcpublish::Subscriber sub({.endpoint = "tcp://HOST:5556"});
//   while (auto m = sub.next(1s)) { if (auto* b = std::get_if<tdcpublish::TagBatch>(&*m)) ... }
//
// Publishing never blocks the acquisition: each subscriber has a queue of highWaterMark
// messages, and what a slow subscriber cannot take is dropped for that subscriber only. Every
// message carries a sequence number per kind, and tag batches the number of tags published
// before them, so a subscriber counts exactly how many tags it missed (tagsMissed()).
//
// Security is that of `tdc serve`: a publisher binds to loopback unless it has CURVE keys (the
// key folder of `tdc serve --keygen`); with keys only the subscribers whose public keys are in
// authorized_clients get data.
//
// Wire format: one ZeroMQ frame per message, integers little-endian, doubles as IEEE-754 bits
// in a u64:
//   u8 kind, u8 version (1)
//   kind 1, tags:      u64 sequence, u64 tags before, u64 lost, f64 unit ps, u16 channels,
//                      u32 n, n x (u8 channel, u8 edge, u64 timestamp)
//   kind 2, histogram: u64 sequence, f64 bin width s, f64 left s, u32 window, u8 flags
//                      (bit 0 running, bit 1 overflow, bit 2 windows lost), u32 n, n x u64 bin
//   kind 3, end:       u64 tag messages, u64 tags, u64 lost, u64 histogram messages
//   kind 4, heartbeat: nothing more; sent every heartbeat interval, so that subscribers tell a
//                      quiet acquisition from a publisher that is gone
// The first byte doubles as the ZeroMQ topic, so a subscriber may ask for one kind only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "remote/remote.h"
#include "timetag.h"

namespace tdcpublish {

// One batch of time tags as the acquiring side delivered it.
struct TagBatch {
  std::uint64_t sequence = 0;        // 0 for the first batch of a publisher
  std::uint64_t tagsBefore = 0;      // tags published in the batches before this one
  std::uint64_t lost = 0;            // the instrument's lost-event count of the acquisition so far
  double unitPs = 0;                 // one timestamp tick in picoseconds
  std::uint16_t channelCount = 0;    // channels of the instrument; every tag's channel is below it
  std::vector<TTMMeasurement> tags;  // the tags, in the order the acquisition delivered them
  // Field by field (for tests and round trips).
  bool operator==(const TagBatch&) const = default;
};

// One histogram snapshot as the histogrammer delivered it.
struct Histogram {
  std::uint64_t sequence = 0;       // 0 for the first histogram of a publisher; set by publish()
  double binWidthS = 0;             // bin width, seconds
  double leftS = 0;                 // left edge of bin 0 (reference to measure time), seconds
  std::uint32_t window = 0;         // the firmware's window number
  bool running = false;             // false in the last snapshot of an acquisition
  bool overflow = false;            // a bin saturated
  bool windowsLost = false;         // windows were lost before this one (its number skipped)
  std::vector<std::uint64_t> bins;  // counts per bin, bin 0 first
  // Field by field (for tests and round trips).
  bool operator==(const Histogram&) const = default;
};

// The acquisition ended: totals of what was published.
struct End {
  std::uint64_t tagMessages = 0;        // tag batches published
  std::uint64_t tags = 0;               // tags published
  std::uint64_t lost = 0;               // the instrument's lost-event count at the end
  std::uint64_t histogramMessages = 0;  // histograms published
  // Field by field (for tests and round trips).
  bool operator==(const End&) const = default;
};

// A message a subscriber receives (heartbeats are not passed on).
using Message = std::variant<TagBatch, Histogram, End>;

namespace wire {

// The first byte of a message (and its ZeroMQ topic).
enum class Kind : std::uint8_t {
  tags = 1,       // a TagBatch
  histogram = 2,  // a Histogram
  end = 3,        // an End
  heartbeat = 4   // nothing: the publisher is alive
};
// The format version every message carries in its second byte; others are refused.
constexpr std::uint8_t kVersion = 1;
// Most tags or bins one message may carry.
constexpr std::uint32_t kMaxItems = 1u << 24;

// A message that does not follow the format; what() says what is wrong.
struct MalformedMessage : std::runtime_error {
  // `why` follows "malformed published message: " in what().
  explicit MalformedMessage(const std::string& why)
      : std::runtime_error("malformed published message: " + why) {}
};

// The wire bytes of a tag batch (at most kMaxItems tags).
std::string encode(const TagBatch& batch);
// The same without building a TagBatch first.
std::string encodeTags(std::uint64_t sequence, std::uint64_t tagsBefore, std::uint64_t lost,
                       double unitPs, std::uint16_t channelCount,
                       std::span<const TTMMeasurement> tags);
// The wire bytes of a histogram (at most kMaxItems bins).
std::string encode(const Histogram& histogram);
// The wire bytes of an end message.
std::string encode(const End& end);
// The wire bytes of a heartbeat (two bytes: kind and version).
std::string encodeHeartbeat();
// True for a heartbeat (which decode() refuses: it carries nothing for the caller).
bool isHeartbeat(const void* data, std::size_t size);
// Throws MalformedMessage for anything but one whole message of the format above: unknown kind
// or version, a count that does not match the size, trailing bytes, an edge other than rising
// or falling, a channel not below the channel count.
Message decode(const void* data, std::size_t size);

}  // namespace wire

// How a Publisher binds and queues.
struct PublisherOptions {
  std::string bind = "tcp://127.0.0.1:5556";  // "tcp://HOST:*" picks a free port
  // CURVE keys (server key pair and authorised clients); required for a non-loopback endpoint.
  std::optional<hwlink_remote::ServerKeys> keys;
  // Messages queued per subscriber; past it that subscriber misses messages.
  int highWaterMark = 1000;
  // A heartbeat goes out this often, whatever is published.
  std::chrono::milliseconds heartbeat{1000};
};

// The sending side: one ZeroMQ PUB socket. publish() may be called from any thread.
class Publisher {
 public:
  // Binds. Throws std::system_error: insecure_bind for a non-loopback endpoint without keys,
  // or the socket's error.
  explicit Publisher(PublisherOptions options);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The endpoint bound (with the port picked for "*").
  std::string endpoint() const;
  // The time unit and channel count that tag batches carry.
  void setTagFormat(double unitPs, unsigned int channelCount);
  // Thread-safe; never waits for a subscriber.
  void publish(std::span<const TTMMeasurement> tags, std::uint64_t lost);
  void publish(const Histogram& histogram);  // its sequence is set here
  // Tells the subscribers that the acquisition ended, with the totals published; `lost` is the
  // instrument's final lost-event count. Publishing may go on afterwards (a new acquisition).
  void publishEnd(std::uint64_t lost);

  // Subscriptions seen so far minus those withdrawn (a subscriber that disconnects withdraws).
  std::size_t subscribers();
  // Waits until at least n subscribers are there; false when the time-out passes first or a
  // signal (Ctrl-C) interrupts the wait. For before an acquisition: a publish() meanwhile may
  // wait up to 20 ms for the socket.
  bool waitForSubscribers(std::size_t n, std::chrono::milliseconds timeout);
  // Tags published so far (thread-safe).
  std::uint64_t tagsPublished() const;

 private:
  struct impl;
  std::unique_ptr<impl> d_;
};

// Where and how a Subscriber connects.
struct SubscriberOptions {
  std::string endpoint;  // the publisher's endpoint, e.g. "tcp://HOST:5556"
  // CURVE keys (the server's public key and this client's key pair), for a publisher with keys.
  std::optional<hwlink_remote::ClientKeys> keys;
  // Messages ZeroMQ queues for this subscriber before it drops more.
  int highWaterMark = 1000;
};

// The receiving side: one ZeroMQ SUB socket, listening only. Read it from one thread; the
// counters may be read from any thread.
class Subscriber {
 public:
  // Connects (ZeroMQ keeps trying in the background). Throws std::system_error for an endpoint
  // it cannot use.
  explicit Subscriber(SubscriberOptions options);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The next message, or none when the time-out passes first or a signal (Ctrl-C) interrupts
  // the wait. Throws std::system_error
  // (authentication_refused) once the publisher refused this subscriber's key. Messages that
  // can't be read are dropped and counted (malformedMessages()).
  std::optional<Message> next(std::chrono::milliseconds timeout);

  // Tags of the batches received.
  std::uint64_t tagsReceived() const;
  // Tags of the batches this subscriber missed (the publisher dropped them for it).
  std::uint64_t tagsMissed() const;
  // Tag batches this subscriber missed (gaps in their sequence numbers).
  std::uint64_t tagMessagesMissed() const;
  // Histograms this subscriber missed (gaps in their sequence numbers).
  std::uint64_t histogramsMissed() const;
  // Messages dropped because they could not be read (wire::MalformedMessage).
  std::uint64_t malformedMessages() const;
  // How long nothing (not even a heartbeat) came from the publisher; none before anything came.
  // Publishers send a heartbeat every second: a few seconds of silence mean it is gone.
  std::optional<std::chrono::milliseconds> silence() const;

 private:
  struct impl;
  std::unique_ptr<impl> d_;
};

}  // namespace tdcpublish
