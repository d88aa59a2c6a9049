// The measurement layer: measurements on a stream of time tags, live from a TTMModule or replayed
// from recorded files, with the same code either way.
//
//   tdcmeasure::TagStream stream(unitSeconds, 1e-6);      // restores order within 1 us
//   const auto delayed = stream.addDelayed(2, 25e-9);      // channel 2, 25 ns later
//   tdcmeasure::Correlation corr(stream, 1, delayed, 10e-9, 10e-12);
//   corr.start();
//   ttm.enable(stream.callback(ttm), TTMModule::HW_LSB, channels, TDCChannel::NONE);
//   ... corr.getData() at any time, from any thread ...
//   ttm.disable(); ttm.queue_waitEmpty(...);
//   stream.noteLostTotal(ttm.lost_events()); stream.flush();  // corr.losses(): what was lost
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
//
// Losses: an instrument that can't keep up loses tags (its FIFO overflows, the host drops
// blocks) and reports only how many. Whoever feeds the stream passes that count on
// (noteLostTotal, addLost, or callback(ttm), which reads the module's count as it goes); every
// measurement running then counts the tags lost and leaves the time they stand for out of its
// duration(), so that rates and normalisations see only the time the instrument tagged
// everything. The instrument loses every channel at once while it overflows, so that time is
// the running time's share of lost tags among all the hardware tags: an estimate, and a result
// says so (Losses::exact false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "timetag.h"

class TTMModule;

namespace tdcmeasure {

// One time tag: channel, edge and timestamp (ticks of the stream's unit).
using Tag = tdc::TimeTag;
// What TTMModule::enable calls with each batch of tags (TTMModule::callback_type).
using TagCallback = std::function<void(std::vector<Tag>)>;
// A channel number: hardware channels below TagStream::FIRST_VIRTUAL, virtual ones from it.
using Channel = std::uint8_t;

class TagStream;

// `seconds` as the nearest whole number of ticks of `unitSeconds`, fewer than 1.8e19 of them;
// std::invalid_argument "{what} out of range: ..." naming the value given and the longest time
// that fits otherwise (negative, not finite, too long for the unit).
std::uint64_t wholeTicks(double seconds, double unitSeconds, const char* what);
// The refusal of a time too long (or no time): "{what} out of range: {seconds} s; at most
// {limitTicks} time units of {unitSeconds} s ({their seconds})".
std::string outOfRange(const char* what, double seconds, double limitTicks, double unitSeconds);

// What the instrument lost while a measurement ran.
struct Losses {
  std::uint64_t tags = 0;  // tags the instrument reported lost
  double seconds = 0;      // tag time they stand for, left out of duration()
  // True when duration() is the time measured exactly: nothing was lost. With losses the lost
  // time is estimated from the share of lost tags, and results normalised by duration() are
  // as good as that estimate (rates steady over the run).
  bool exact = true;
};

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
  // seen in each running period, less the time the instrument lost tags in (losses()).
  double duration() const;
  // What the instrument lost while the measurement ran (since clear()).
  Losses losses() const;

 protected:
  // Every concrete measurement calls this first in its destructor: no tag may reach a
  // half-destroyed object.
  void detach();
  double unitSeconds() const { return unit_; }
  // Refuses (std::invalid_argument) a channel the stream does not carry
  // (TagStream::requireChannel).
  void requireChannels(std::initializer_list<Channel> channels) const;
  // duration() and losses() with the lock held.
  double durationLocked() const;
  Losses lossesLocked() const;

  // Called with the lock held, tags in time order, only while running.
  virtual void onTags(std::span<const Tag> tags) = 0;
  // Called with the lock held: forget the accumulated data.
  virtual void onClear() = 0;
  // Called with the lock held at start(): forget events waiting for a partner.
  virtual void onStart() {}
  // Called with the lock held when the tags from `tick` on start to count (TagStream::countFrom):
  // forget what the tags before counted, keep what waits for a partner. onClear() unless a
  // measurement keeps more (a start waiting for its stops) or starts its bins at `tick`.
  virtual void onCountFrom(std::uint64_t /*tick*/) { onClear(); }
  // Called with the lock held, only while running: the instrument lost `tags` more tags.
  virtual void onLost(std::uint64_t /*tags*/) {}

  mutable std::mutex mutex_;

 private:
  friend class TagStream;
  // `hardware`: how many of `tags` are hardware tags; `lost`: tags the instrument lost since
  // the last call.
  void process(std::span<const Tag> tags, std::uint64_t hardware, std::uint64_t lost);
  // Tags before the stream's countFrom(): seen as partners of later tags, counted for nothing.
  void warmUp(std::span<const Tag> tags);
  // The first tag at or after countFrom() comes: forget what the warm-up counted (onClear), keep
  // what waits for a partner, and measure the duration from here.
  void endWarmUp(std::uint64_t tick);
  // Tag time covered, losses included.
  std::uint64_t spanTicks() const;

  TagStream* stream_;
  const double unit_;
  bool running_ = false;
  bool seen_ = false;  // a tag arrived in this running period
  std::uint64_t first_ = 0, last_ = 0;
  std::uint64_t pastTicks_ = 0;  // ticks of earlier running periods
  std::uint64_t hardware_ = 0;   // hardware tags seen while running
  std::uint64_t lost_ = 0;       // tags the instrument lost while running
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

  // Length of one timestamp tick in seconds, as given to the constructor: P / 2^k fs (a TDC's
  // period over 2^bits, or a whole number of femtoseconds) is kept as the double nearest to it,
  // so that the same unit worked out by different routes (from the TDC's period live, from a
  // file header on replay) is the same number.
  double unitSeconds() const { return unit_; }

  // The input channels (below FIRST_VIRTUAL) the stream's source delivers: a measurement or a
  // virtual channel of another input is refused (it would only ever see zeros). Until this is
  // called, every input is taken as carried. Call it before measurements attach.
  void setInputs(const std::vector<Channel>& inputs);
  // std::invalid_argument naming `c` and the channels carried, unless the stream carries `c`:
  // one of its inputs or a virtual channel added so far.
  void requireChannel(Channel c) const;
  // For a stream fed with the tags `source` delivers (FanOut): it carries the inputs of
  // `source` and the virtual channels `source` has now, under their numbers; virtual channels
  // added here are numbered after them. Call it before virtual channels are added here.
  void carry(const TagStream& source);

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
  // Every n-th tag of `in` (1 <= n <= kMaxDivider): the n-th, the 2n-th, ...
  Channel addDivided(Channel in, std::int64_t n);
  // The largest divider of addDivided: 2^30.
  static constexpr std::int64_t kMaxDivider = std::int64_t{1} << 30;

  // Feeds tags; one producer at a time (any thread). Tags within the reorder window of the
  // newest tag wait for the next push or flush().
  void push(std::span<const Tag> tags);
  // The end of the data: delivers every tag still held back (reordering or delayed).
  void flush();
  // A callback for TTMModule::enable that pushes each batch.
  TagCallback callback();
  // The same, which also takes `ttm`'s lost-event count into the stream (noteLostTotal) at
  // most every 100 ms. Once the acquisition ended, call noteLostTotal(ttm.lost_events()) before
  // flush() for the last losses.
  TagCallback callback(TTMModule& ttm);

  // The instrument lost `tags` more tags: they count for every measurement running when the
  // next tags (or flush()) reach it. Any thread.
  void addLost(std::uint64_t tags);
  // The instrument's count of lost tags since its acquisition started (TTMModule::lost_events(),
  // a recording's lost events): what it grew by since the last call goes to addLost. A count
  // that went down (a new acquisition) counts from 0 again. Any thread.
  void noteLostTotal(std::uint64_t total);
  // Tags the instrument lost, as given to addLost and noteLostTotal.
  std::uint64_t lost() const;

  // Tags before `tick` only warm the measurements up: they reach every measurement as partners
  // of later tags (a correlation's earlier photons, a start-stop's waiting starts, a
  // coincidence's open tags) but what the measurement counts from them is forgotten when the
  // first tag at or after `tick` reaches it (or at flush()), and its duration and losses start
  // there. A pair, coincidence or window is then counted only when the tag that completes it
  // comes at or after `tick`. So a slice [t0, t1) of a recording read from t0 less the
  // measurement's reach counts every pair that crosses t0 once, and the slices of a recording
  // add up to the whole. Call before the tags flow.
  void countFrom(std::uint64_t tick);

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
  // Hands the ordered tags (and the losses not yet handed on) to the measurements.
  void toMeasurements(std::span<const Tag> tags);
  std::uint64_t ticks(double seconds, const char* what) const;
  // A tag more than the reorder window older than the newest tag so far.
  bool late(const Tag& t) const;

  const double unit_;
  const std::uint64_t window_;
  mutable std::mutex mutex_;
  bool inputsKnown_ = false;
  bool input_[FIRST_VIRTUAL] = {};
  std::size_t upstream_ = 0;  // virtual channels made upstream (carry), numbered first
  std::vector<Measurement*> measurements_;
  std::vector<std::unique_ptr<Stage>> stages_;
  std::vector<Tag> pending_;   // ordered, not yet delivered
  std::uint64_t horizon_ = 0;  // everything before it was delivered
  std::uint64_t newest_ = 0;
  bool any_ = false;
  std::uint64_t outOfOrder_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t lost_ = 0;         // lost tags reported
  std::uint64_t lostPending_ = 0;  // of which not yet handed to the measurements
  std::uint64_t lostTotal_ = 0;    // the last total of noteLostTotal
  bool warming_ = false;           // countFrom() given and not reached yet
  std::uint64_t countFrom_ = 0;
};

// Length of one timestamp tick of a TTM's batches, as it is configured now: the time-tag LSB
// (TDC LSB x 2^exponent), or the unit of its conversion factor.
double timestampUnit(const TTMModule& ttm, double tdcLsbSeconds);

}  // namespace tdcmeasure
