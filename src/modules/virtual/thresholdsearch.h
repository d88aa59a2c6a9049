// The automatic threshold search of the programmable threshold module.
//
// For every requested TDC channel the search looks for the band of comparator thresholds in
// which the channel's count rate is flat, and sets the threshold in its middle:
//
//   1. Coarse sweep: the DAC range in 64 steps, one short integration (10 ms) each, to see where
//      events appear at all.
//   2. Fine walks (1/256 of the range per step, 100 ms integrations): upwards from the first
//      coarse step that saw events, then downwards from the last one, each until four successive
//      counts agree within 1.5 % (the plateau) or the walk passes its limit.
//   3. When the two plateau ends disagree by more than 3 %, one more walk from the end with the
//      lower count towards the other end replaces that end.
//   4. The threshold becomes the middle of the two ends.
//
// Every channel is measured in the same integrations; results come per channel through a sink.
// A channel that fails gets its old threshold back.
//
// The search talks to two small interfaces: the thresholds (volts per TDC channel) and a source
// of counts. CounterLease is the source the module uses: it borrows a TDCCounterModule, switches
// it to pushed blocks and restores its settings afterwards.
#pragma once

#include "tdcexport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "modules/tdccountermodule.h"

namespace tdc::threshold {

// Output range of a channel's threshold, in threshold volts. bits == 0: a fixed threshold.
struct TDC_API Range {
  unsigned int bits = 0;  // resolution of the DAC that sets the threshold
  double min = 0;         // lowest threshold, volts
  double max = 0;         // highest threshold, volts
};

// The thresholds the search moves.
class TDC_API Thresholds {
 public:
  // std::out_of_range for a channel the module does not have.
  virtual std::pair<std::error_code, double> getVoltage(std::uint16_t channel) = 0;
  // The range the channel's threshold can be set in.
  virtual Range getRange(std::uint16_t channel) = 0;
  // Sets the channel's threshold (volts); an error leaves the channel's search failed.
  virtual std::error_code setVoltage(std::uint16_t channel, double volts) = 0;

 protected:
  virtual ~Thresholds() = default;
};

// Why a channel's search found no plateau. These codes compare equal to std::errc::io_error,
// the generic code of these failures (and give it as their value in the generic category);
// their messages say what happened.
enum class SearchFailure {
  no_signal = 1,   // no events at any threshold of the coarse sweep
  no_plateau = 2,  // the count did not settle before the walk's limit
};
// The category of SearchFailure ("threshold search").
TDC_API const std::error_category& searchCategory() noexcept;
// A SearchFailure as a std::error_code of searchCategory().
TDC_API std::error_code make_error_code(SearchFailure failure) noexcept;

// Raised by a count source when the search was aborted; it never leaves the search.
struct TDC_API abortedException : std::exception {
  // "automatic threshold search aborted".
  const char* what() const noexcept override { return "automatic threshold search aborted"; }
};

// Raised by a count source when no counts arrived in time; it never leaves the search.
struct TDC_API counterTimeoutException : std::exception {
  // "no counter data in time".
  const char* what() const noexcept override { return "no counter data in time"; }
};

// Counts of the searched channels over one integration.
class TDC_API CountSource {
 public:
  // Channels the source counts (0 .. channelCount() - 1).
  virtual unsigned int channelCount() const = 0;
  // Prepares counting with this integration time (seconds).
  virtual void begin(double integration) = 0;
  // Changes the integration time (seconds) between measurements.
  virtual void setIntegrationTime(double integration) = 0;
  // The counts of `channels` (in that order) from an integration that began after the call.
  // Throws abortedException or counterTimeoutException.
  virtual std::vector<std::uint32_t> measure(const std::vector<std::uint16_t>& channels) = 0;
  // Gives the counter back as it was before begin().
  virtual void end() noexcept = 0;

 protected:
  virtual ~CountSource() = default;
};

// What the search measured: one point per searched channel and integration.
struct TDC_API ScanPoint {
  // The step of the search a point belongs to (see the file comment).
  enum Phase : std::uint8_t {
    COARSE = 0,  // coarse sweep
    UP = 1,      // fine walk upwards from the first coarse step with events
    DOWN = 2,    // fine walk downwards from the last coarse step with events
    CHECK = 3,   // walk between the two ends when their counts disagree
  };
  // A point that completed four agreeing counts is an end of the plateau: the LOW end (walks
  // upwards) or the HIGH end (walks downwards). A later walk between the ends replaces one.
  enum Edge : std::uint8_t { NONE = 0, LOW = 1, HIGH = 2 };
  std::uint16_t channel = 0;  // TDC channel
  Phase phase = COARSE;       // step of the search
  double volts = 0;           // threshold while counting
  std::uint32_t count = 0;    // events in the integration
  double integration = 0;     // seconds
  double progress = 0;        // of this channel's search, 0 to 1 (1 only with its result)
  Edge edge = NONE;           // the plateau end this point completed, if any
};

// One automatic search over a set of channels (see the file comment). Runs on the caller's
// thread; one object per run.
class TDC_API Search {
 public:
  static constexpr unsigned int kCoarseSteps = 64;    // steps of the coarse sweep over the range
  static constexpr unsigned int kFineSteps = 256;     // a fine step is 1/kFineSteps of the range
  static constexpr double kCoarseIntegration = 0.01;  // s
  static constexpr double kFineIntegration = 0.1;     // s
  static constexpr double kPlateauTolerance = 0.015;  // each of four counts from their mean
  static constexpr double kEndsTolerance = 0.03;      // between the counts of the two ends

  // Receives each requested position's result exactly once: the position in the request, the
  // channel, the code and the threshold (volts; see ProgrammableThreshold::autoThreshold).
  using Sink = std::function<void(std::size_t position, std::uint16_t channel, std::error_code,
                                  double volts)>;
  // Receives every point measured, on the search's thread.
  using Observer = std::function<void(const ScanPoint&)>;

  // `ended` (which must not throw) runs once the measuring is over, before the counter is given
  // back and before the last results are delivered.
  Search(Thresholds& thresholds, CountSource& counts, Sink sink, Observer observer = {},
         std::function<void()> ended = {});

  // Searches the channels and delivers every result. Never throws; exceptions of the sink and
  // the observer are logged.
  void run(const std::vector<std::uint16_t>& channels) noexcept;

 private:
  struct End {
    double volts = 0;
    std::uint32_t count = 0;
  };
  struct Channel;
  struct Walk;

  void prepare(const std::vector<std::uint16_t>& channels, std::vector<Channel>& list);
  void coarseSweep(std::vector<Channel>& list);
  // Walks every given channel until it finds a plateau or fails (failures are finished here).
  void plateau(std::vector<Channel>& list, std::vector<Walk>& walks);
  std::vector<std::uint32_t> measure(const std::vector<Channel>& list);
  // Sets the channel's threshold for a measurement; a refusal finishes the channel (io_error).
  bool setThreshold(Channel& c, double volts);
  void finish(Channel& c, std::error_code code, double volts) noexcept;
  void deliver(std::size_t position, std::uint16_t channel, std::error_code code,
               double volts) noexcept;
  void observe(const ScanPoint& point) noexcept;

  Thresholds& thresholds;
  CountSource& counts;
  Sink sink;
  Observer observer;
  std::function<void()> ended;
  std::vector<bool> delivered;  // by request position
};

// The hand-over point between a counter's thread and a search waiting for its counts.
struct TDC_API CounterSlot {
  std::mutex mutex;                     // guards the fields below
  std::condition_variable cv;           // notified for every block and on abort
  std::vector<std::uint16_t> channels;  // whose counts to copy
  std::vector<std::uint32_t> counts;    // of `channels`, in their order, once ready
  bool ready = false;                   // counts holds the second block's values
  unsigned int pushes = 0;  // blocks since the last arm(), up to 2; cv is notified for each
};

// A TDCCounterModule borrowed for a search: auto-push with the search's callback while it runs,
// the previous callback, integration time and auto-push flag afterwards.
//
// The block pushed first after arm() is not used: its integration may have begun before the
// thresholds changed. The second one is. A cleared `running` flag wakes a waiting measure()
// (notify the slot's condition variable after clearing it) and makes it throw abortedException.
class TDC_API CounterLease final : public CountSource {
 public:
  // Nothing is changed on the counter before begin(). measure() waits up to `timeout` for a
  // block; `running` cleared aborts it.
  CounterLease(TDCCounterModule& counter, CounterSlot& slot, const std::atomic<bool>& running,
               std::chrono::milliseconds timeout);
  ~CounterLease() override;
  CounterLease(const CounterLease&) = delete;
  CounterLease& operator=(const CounterLease&) = delete;

  unsigned int channelCount() const override;
  void begin(double integration) override;
  // Sets the counter's integration time (seconds, truncated to its time units).
  void setIntegrationTime(double integration) override;
  std::vector<std::uint32_t> measure(const std::vector<std::uint16_t>& channels) override;
  void end() noexcept override;

  // measure() in two steps: forget the blocks pushed so far, then wait for the second one.
  void arm(const std::vector<std::uint16_t>& channels);
  // Waits for the second block after arm() and returns the armed channels' counts. Throws
  // counterTimeoutException after the timeout, abortedException once `running` is cleared.
  std::vector<std::uint32_t> wait();

 private:
  void onBlock(std::mutex& valueMutex, const std::vector<std::uint32_t>& values);

  TDCCounterModule& counter;
  CounterSlot& slot;
  const std::atomic<bool>& running;
  const std::chrono::milliseconds timeout;

  bool borrowed = false;
  bool savedAutoPush = false;
  std::uint32_t savedIntegration = 0;  // raw
  TDCCounterModule::callback_t previous;
};

}  // namespace tdc::threshold

namespace std {
template <>
struct is_error_code_enum<tdc::threshold::SearchFailure> : true_type {};
}  // namespace std
