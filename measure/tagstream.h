// The measurement layer: measurements on a stream of time tags, live from a TTMModule or replayed
// from recorded files, with the same code either way.
//
//   tdcmeasure::TagStream stream(unitSeconds, 1e-6);      // restores order within 1 us
//   const auto delayed = stream.addDelayed(2, 25e-9);      // channel 2, 25 ns later
//   tdcmeasure::Correlation corr(stream, 1, delayed, 10e-9, 10e-12);
//   corr.start();
//   ttm.enable(stream.callback(), TTMModule::HW_LSB, channels, TDCChannel::NONE);
//   ... corr.getData() at any time, from any thread ...
//
// Tags travel through three stages on the thread that pushes them:
//  1. Order: tags from the belt bus may come slightly out of order. The stream sorts each batch
//     and holds back the tags within the reorder window of the newest one, so that a late tag
//     still finds its place. A tag more than the reorder window older than a tag before it in
//     the stream is dropped and counted (outOfOrder()): the same tags whatever the batches, so
//     a replay of a recording drops what the live stream dropped.
//  2. Virtual channels, in the order they were added: each reads the tags so far (hardware
//     tags and the virtual channels added before it) and adds tags on a channel number of its
//     own (128 and up; hardware channels stay below 128, as the binary file format needs).
//  3. Measurements: every attached measurement sees every tag in time order and keeps what it
//     wants.
//
// Timestamps are unsigned ticks of unitSeconds() each: the TDC's time-tag LSB, the unit a
// conversion factor gives, or a file's unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "modules/ttmmodule.h"

namespace tdcmeasure {

// One time tag: channel, edge and timestamp (ticks of the stream's unit).
using Tag = TTMModule::measurement;
// A channel number: hardware channels below TagStream::FIRST_VIRTUAL, virtual ones from it.
using Channel = std::uint8_t;

class TagStream;

// Base of every measurement. A measurement attaches to a stream when constructed and detaches
// when destroyed; it accumulates only between start() and stop(). Its data may be read from any
// thread while tags flow.
class Measurement {
 public:
  // Attaches to `stream`, stopped; the stream must outlive the measurement. Attach before tags
  // flow, or from the thread that pushes them.
  explicit Measurement(TagStream& stream);
  virtual ~Measurement();
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;

  // Starts accumulating (on top of what was accumulated before, until clear()). Events seen
  // before start() never pair with events after it.
  void start();
  // Stops accumulating; the data stays for getData() and a later start() adds to it.
  void stop();
  // Forgets everything accumulated; a running measurement goes on running.
  void clear();
  // True between start() and stop().
  bool isRunning() const;
  // Tag time covered while running, in seconds: from the first to the last tag of the stream
  // seen in each running period.
  double duration() const;

 protected:
  // Every concrete measurement calls this first in its destructor: no tag may reach a
  // half-destroyed object.
  void detach();
  double unitSeconds() const { return unit_; }
  // duration() with the lock held.
  double durationLocked() const;

  // Called with the lock held, tags in time order, only while running.
  virtual void onTags(std::span<const Tag> tags) = 0;
  // Called with the lock held: forget the accumulated data.
  virtual void onClear() = 0;
  // Called with the lock held at start(): forget events waiting for a partner.
  virtual void onStart() {}

  mutable std::mutex mutex_;

 private:
  friend class TagStream;
  void process(std::span<const Tag> tags);

  TagStream* stream_;
  const double unit_;
  bool running_ = false;
  bool seen_ = false;  // a tag arrived in this running period
  std::uint64_t first_ = 0, last_ = 0;
  std::uint64_t pastTicks_ = 0;  // ticks of earlier running periods
};

class TagStream {
 public:
  // First channel number of the virtual channels.
  static constexpr Channel FIRST_VIRTUAL = 128;

  // `unitSeconds` > 0: length of one timestamp tick. `reorderWindowSeconds` >= 0: how far
  // (in tag time) a tag may come after a later one and still be put in its place.
  // std::invalid_argument otherwise.
  explicit TagStream(double unitSeconds, double reorderWindowSeconds = 0);
  ~TagStream();
  TagStream(const TagStream&) = delete;
  TagStream& operator=(const TagStream&) = delete;

  // Length of one timestamp tick in seconds, as given to the constructor.
  double unitSeconds() const { return unit_; }

  // Virtual channels; each returns its channel number. Add them before tags flow.
  // std::invalid_argument for bad arguments, std::length_error when all 128 are used.
  //
  // Every tag of `in`, `delaySeconds` (any length) later. A negative delay makes the channel's
  // tags earlier than the tags they come from: every tag then reaches the measurements that
  // much later in wall-clock terms (tags are held back to keep the order); a tag earlier than
  // -delaySeconds after time 0 has no place and gives none.
  Channel addDelayed(Channel in, double delaySeconds);
  // Every tag of any of `in`.
  Channel addCombined(const std::vector<Channel>& in);
  // Every tag of `in` at most `windowSeconds` (> 0) after a tag of `gate`, the end included.
  // The window is rounded to ticks by gateWindowTicks.
  Channel addGated(Channel in, Channel gate, double windowSeconds);
  // The gate window of addGated in ticks of `unitSeconds`: the nearest whole number, at least
  // one; std::invalid_argument otherwise (0, negative, not finite, too long).
  static std::uint64_t gateWindowTicks(double windowSeconds, double unitSeconds);
  // Every n-th tag of `in` (n >= 1): the n-th, the 2n-th, ...
  Channel addDivided(Channel in, unsigned int n);

  // Feeds tags; one producer at a time (any thread). Tags within the reorder window of the
  // newest tag wait for the next push or flush().
  void push(std::span<const Tag> tags);
  // The end of the data: delivers every tag still held back (reordering or delayed).
  void flush();
  // A callback for TTMModule::enable that pushes each batch.
  TTMModule::callback_type callback();

  // Tags dropped because they came after a tag later than them by more than the reorder window.
  std::uint64_t outOfOrder() const;
  // Tags delivered to the measurements (virtual channels' tags included).
  std::uint64_t delivered() const;

 public:
  // A virtual channel (defined in the implementation).
  struct Stage;

 private:
  friend class Measurement;
  void attach(Measurement* m);
  void detach(Measurement* m);
  Channel addStage(std::unique_ptr<Stage> stage);
  // Delivers the ordered tags before `horizon` through the virtual channels to the measurements.
  void deliver(std::span<const Tag> tags, std::uint64_t horizon, bool last);
  std::uint64_t ticks(double seconds, const char* what) const;
  // A tag more than the reorder window older than the newest tag so far.
  bool late(const Tag& t) const;

  const double unit_;
  const std::uint64_t window_;
  mutable std::mutex mutex_;
  std::vector<Measurement*> measurements_;
  std::vector<std::unique_ptr<Stage>> stages_;
  std::vector<Tag> pending_;   // ordered, not yet delivered
  std::uint64_t horizon_ = 0;  // everything before it was delivered
  std::uint64_t newest_ = 0;
  bool any_ = false;
  std::uint64_t outOfOrder_ = 0;
  std::uint64_t delivered_ = 0;
};

// Length of one timestamp tick of a TTM's batches, as it is configured now: the time-tag LSB
// (TDC LSB x 2^exponent), or the unit of its conversion factor.
double timestampUnit(const TTMModule& ttm, double tdcLsbSeconds);

}  // namespace tdcmeasure
