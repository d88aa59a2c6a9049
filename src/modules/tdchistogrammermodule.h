// The hardware histogrammer: start-stop time differences between a reference and a measure
// channel, sorted in the firmware into 2^B bins per acquisition window and streamed to the host
// as compressed words at the end of every window.
//
// Configuration (window edges and bin width, channels, gate, multi-hit) is refused while an
// acquisition runs. An acquisition is a number of windows, each timed internally or opened and
// closed by a trigger channel; the firmware ends it with an end marker on the stream. The stream
// handler only queues each window; a worker thread decodes it, adds it to the accumulator and
// calls the user callback. Several histogrammers wired to the same synchronizer can be started
// and stopped together as a Group.
#pragma once

#include "tdcexport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "modules/tdcchannel.h"
#include "modules/tdcsoftwaremodule.h"

class TDCModule;
class TDCHistSynchronizerModule;

class TDC_API TDCHistogrammerModule : public TDCSoftwareModule {
  // First member: the limits below are derived from its timing.
  TDCModule& tdc;

 public:
  // The module's name in the module tree, "TDC New Histogram".
  static const char* const NAME;
  // The firmware module type this class drives (0xF09F94A5).
  static const unsigned int TID;

  // Times in seconds.
  using seconds = std::chrono::duration<double>;

  // Register offsets from the module base.
  static constexpr unsigned int STREAM_ID = 0x100;
  static constexpr unsigned int BIN_COUNT_LOG2 = 0x104;   // B: the memory holds 2^B bins
  static constexpr unsigned int BIN_VALUE_LOG2 = 0x108;   // log2 of the largest bin value
  static constexpr unsigned int RESET = 0x204;            // RESET_COMMAND resets the module
  static constexpr unsigned int CONTROL = 0x20C;          // 1 starts, 0 stops
  static constexpr unsigned int ARM = 0x210;              // written 1 before every start
  static constexpr unsigned int WINDOW_DURATION = 0x214;  // gate units; 0 with a trigger
  static constexpr unsigned int WINDOW_COUNT = 0x21C;     // windows of an acquisition
  static constexpr unsigned int RUNNING = 0x220;          // pushed to the host when it changes
  static constexpr unsigned int REF_CHANNEL = 0x224;      // bit 31: RISING; bits 0-15: channel
  static constexpr unsigned int MEAS_CHANNEL = 0x228;     // as REF_CHANNEL
  static constexpr unsigned int BIN_WIDTH_LOG2 = 0x22C;   // k: bins are 2^k LSB wide
  static constexpr unsigned int LENGTH_LO = 0x230;        // window length (right + offset), LSB
  static constexpr unsigned int LENGTH_HI = 0x234;        // its high 32 bits
  static constexpr unsigned int OFFSET_LO = 0x238;        // offset (-left), LSB
  static constexpr unsigned int OFFSET_HI = 0x23C;        // its high 32 bits
  static constexpr unsigned int MULTI_HIT = 0x240;        // bit 0: multi-hit mode
  static constexpr unsigned int USED_BINS = 0x244;        // used bins - 1
  // External window trigger: bit 31 enabled, bit 30 rising edge, bits 0-15 channel; 0 for
  // windows timed by WINDOW_DURATION.
  static constexpr unsigned int WINDOW_TRIGGER = 0x248;
  static constexpr unsigned int GATE_LENGTH = 0x24C;     // gate units; 0: no gate
  static constexpr unsigned int RESET_COMMAND = 431136;  // 0x69420

  // Largest histogram memory the host accepts (log2 of the bin count): the accumulator holds
  // 2^B 64-bit bins.
  static constexpr unsigned int MAX_BIN_COUNT_LOG2 = 24;

  // A channel and the edge it is sampled on (RISING or FALLING only).
  struct ChannelAndEdge {
    std::uint16_t channel = 0;                               // 0 is the SYNC channel
    TDCChannel::edgeTrigger_type edge = TDCChannel::RISING;  // RISING or FALLING
    // Same channel and same edge.
    bool operator==(const ChannelAndEdge&) const = default;
  };

  // Window [left, right) and bin width in TDC LSB units.
  struct BoundsRaw {
    std::optional<std::int64_t> left;       // first time difference counted (inclusive)
    std::optional<std::uint64_t> binWidth;  // a power of two once set
    std::optional<std::int64_t> right;      // end of the window (exclusive)
  };

  // The same in seconds.
  struct Bounds {
    std::optional<seconds> left;      // first time difference counted (inclusive)
    std::optional<seconds> binWidth;  // 2^k LSB once set
    std::optional<seconds> right;     // end of the window (exclusive)
  };

  // What a callback learns about the window it receives. With accumulation, overflow and lost
  // are OR-ed over the accumulated windows.
  struct Status {
    std::uint32_t winID = 0;  // the firmware's window number
    bool overflow = false;    // a bin of the window saturated
    bool running = false;     // false only in the last callback of an acquisition
    bool lost = false;        // the window number did not follow the previous one
  };

  // The histogram as the worker last left it. Lock `mutex` to read; `cv` is notified after
  // every delivered window.
  struct Accumulator {
    mutable std::mutex mutex;            // guards every field below
    mutable std::condition_variable cv;  // notified after each window with a non-zero winID
    std::vector<std::uint64_t> bins;     // 2^B counts; the first getUsedBins() are filled
    std::uint32_t winID = 0;             // the firmware's number of the last window
    bool overflow = false;               // a bin saturated (OR-ed while accumulating)
    bool running = false;                // false once the acquisition ended
    bool lost = false;                   // a window went missing (OR-ed while accumulating)
  };

  // Thrown by a start when the firmware did not confirm it within the enableWaitForSOA
  // timeout; the acquisition was stopped again.
  struct SOA_timeout : std::exception {
    // "Timeout waiting for start of acquisition".
    const char* what() const noexcept override {
      return "Timeout waiting for start of acquisition";
    }
  };
  // Carried by the future of enableSingle when disable or pause ended the acquisition early.
  struct acquisition_aborted : std::exception {
    // "Acquisition aborted by caller".
    const char* what() const noexcept override { return "Acquisition aborted by caller"; }
  };
  // Thrown by enable, enableSingle, disable and pause of a histogram that belongs to a Group.
  struct group_error : std::exception {
    // "Not permitted: histogram is part of group".
    const char* what() const noexcept override {
      return "Not permitted: histogram is part of group";
    }
  };

  // The bins (2^B entries, of which the first usedBins() are filled) and the window's status.
  // Runs on the worker thread with the accumulator locked: it must not call setCallback nor
  // lock the accumulator.
  using Callback = std::function<void(const std::vector<std::uint64_t>&, Status)>;
  // Result of a single-shot acquisition: effective acquisition time and summed bins.
  using SingleResult = std::pair<seconds, std::vector<std::uint64_t>>;

  // Histogrammers started and stopped at the same instant through their common synchronizer.
  // While a histogram belongs to a group its own enable, enableSingle, disable and pause throw
  // group_error. Members are not owned; a histogram leaves its group when destroyed.
  class Group {
   public:
    Group();
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // False when h is a member already. Throws std::logic_error when the group or h is running,
    // h has no synchronizer, belongs to a group, or is wired to another synchronizer.
    bool addHistogram(TDCHistogrammerModule& h);
    // False when h is not a member. h runs freely again afterwards.
    bool removeHistogram(TDCHistogrammerModule& h);

    // Starts every member in the same window; returns the window duration of the last member.
    seconds enable(seconds windowDuration, std::uint32_t windows);
    // Windows opened and closed by a trigger channel.
    void enable(ChannelAndEdge trigger, std::uint32_t windows);
    // One future per member, in member order (by base address).
    std::vector<std::future<SingleResult>> enableSingle(seconds duration);
    // Stops every member in the same window. With wait, returns once all have ended and
    // rethrows the first exception of a member after every member was stopped. Nothing happens
    // in an empty group.
    void disable(bool wait = true);
    // As disable, but each member's next start keeps accumulating into the same bins.
    void pause(bool wait = true);
    // True while any member runs.
    bool isRunning() const;

   private:
    friend class TDCHistogrammerModule;
    void disable_pause(const std::function<void(TDCHistogrammerModule*, bool)>& op, bool wait);
    // Drops a member that is being destroyed, whatever state the group is in.
    void forget(TDCHistogrammerModule& h) noexcept;
    void setAllBits(bool value);

    struct Members;
    std::unique_ptr<Members> d;
  };

  // Created by TDCBackend::loadModules. Stops and resets the histogrammer, disables the gate,
  // reads the memory size, the channels and the used bins, and starts the worker thread.
  // Throws std::runtime_error for a memory of more than 2^MAX_BIN_COUNT_LOG2 bins, and
  // std::logic_error for a TDC with fewer than two channels.
  TDCHistogrammerModule(hwlink& link, unsigned int index, TDCBackend& backend,
                        TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);
  ~TDCHistogrammerModule() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // --- window geometry. Setters are refused while running ("Can't change window edges while
  // histogram is running") and return the bounds read back.
  //
  // Sets the window in TDC LSB from two or three fields. With left and right the bin width is
  // the smallest power of two at which the window fits into 2^B bins, or binWidth rounded
  // down to a power of two when that is larger; with one edge and binWidth the other edge lies
  // 2^B bins away. -left is limited to [minOffset, maxOffset], the length to [minLength,
  // maxLength]. Throws std::invalid_argument for left >= right ("Left edge should be greater
  // than right one") or fewer than two fields ("At least two parameters should be specified").
  BoundsRaw setBoundsRaw(BoundsRaw bounds);
  // The same from three separate fields.
  BoundsRaw setBoundsRaw(std::optional<std::int64_t> left, std::optional<std::uint64_t> binWidth,
                         std::optional<std::int64_t> right);
  // All three fields engaged.
  BoundsRaw getBoundsRaw();
  // setBoundsRaw in seconds: each field is truncated to whole LSB first. Throws
  // std::invalid_argument for a negative bin width or a NaN edge.
  Bounds setBounds(Bounds bounds);
  // The same from three separate fields.
  Bounds setBounds(std::optional<seconds> left, std::optional<seconds> binWidth,
                   std::optional<seconds> right);
  // getBoundsRaw in seconds (all three fields engaged).
  Bounds getBounds();
  // Bins transferred per window: ceil(window / bin width), at least 2, at most 2^B.
  std::uint32_t getUsedBins() const;

  // --- channels
  // The measure (stop) channel and edge. Throws std::invalid_argument for the SYNC channel 0, an
  // edge other than RISING or FALLING or a channel the TDC does not have; std::runtime_error
  // while running.
  void setMeasCh(ChannelAndEdge ce);
  // The same from a channel and an edge.
  void setMeasCh(std::uint16_t channel, TDCChannel::edgeTrigger_type edge);
  // The measure channel (read from the device once, then remembered).
  ChannelAndEdge getMeasCh();
  // The reference (start) channel and edge; the SYNC channel 0 is allowed. Errors as setMeasCh.
  void setRefCh(ChannelAndEdge ce);
  // The same from a channel and an edge.
  void setRefCh(std::uint16_t channel, TDCChannel::edgeTrigger_type edge);
  // The reference channel (read from the device once, then remembered).
  ChannelAndEdge getRefCh();

  // --- gate and multi-hit
  // Gate: only measure events within `length` of a window's start are counted. Truncated to
  // whole gate units (the TDC period x 2^gate exponent), at least one; returns the length set.
  // Throws std::invalid_argument ("Invalid gate length") for a negative or non-finite length,
  // std::runtime_error while running.
  seconds setGateLen(seconds length);
  // The gate length set, or nothing while the gate is off. No bus access.
  std::optional<seconds> getGateLen() const;
  // Turns the gate off: the whole window counts. Throws std::runtime_error while running.
  void disableGate();
  // Multi-hit mode: every measure event after a reference event is counted, not only the
  // first one. Throws std::runtime_error while running.
  void setMultiHit(bool enable);
  // The multi-hit mode (read from the device once, then remembered).
  bool getMultiHit();

  // --- acquisition
  // Window duration in whole gate units and the number of windows; returns the duration set.
  seconds enable(seconds windowDuration, std::uint32_t windows);
  // Windows opened and closed by the trigger channel's edge.
  void enable(ChannelAndEdge trigger, std::uint32_t windows);
  // Acquires for `duration` in windows of at most 0.75 s, accumulating; the future carries the
  // effective time and the summed bins, or acquisition_aborted when disabled meanwhile. The
  // callback, accumulate flag and gate are set aside for the run and restored afterwards.
  std::future<SingleResult> enableSingle(seconds duration);
  // Every later start waits up to `timeout` (0: not at all) for the firmware's confirmation.
  // Firmware from v11.1.1 on.
  void enableWaitForSOA(std::chrono::milliseconds timeout);
  // Stops the acquisition; with wait, returns once the firmware's end marker was processed.
  void disable(bool wait = true);
  // As disable, but the next start keeps accumulating into the same bins.
  void pause(bool wait = true);
  // True from a start until the worker has handled the acquisition's end.
  bool isRunning() const;

  // Installs the callback that receives every window (see Callback); an empty one receives
  // nothing. Waits for a callback still running.
  void setCallback(Callback callback);
  // On: each window is added to the accumulator's bins; off: it replaces them. May be changed
  // while running.
  void setAccumulate(bool accumulate);
  // True while windows are added up.
  bool getAccumulate() const;
  // The accumulator, filled by the worker thread; lock its mutex to read it.
  const Accumulator& getAccumulator() const;
  // Zeroes the accumulator's bins and clears its overflow and lost flags.
  void resetAccumulator();

  // log2 of the bin count, the bin count and the largest value a bin holds.
  const unsigned int binCountLog2;
  const unsigned int maxBinCount;   // bins of the histogram memory, 2^binCountLog2
  const std::uint64_t maxBinValue;  // largest count of one bin in one window
  // Window limits in LSB units: offset (= -left) within [minOffset, maxOffset], window length
  // and bin width within [minLength, maxLength]; the same in seconds.
  static constexpr std::int64_t minOffset = -(std::int64_t{1} << 44);
  static constexpr std::int64_t maxOffset = (std::int64_t{1} << 44) - 1;  // LSB
  static constexpr std::int64_t minLength = 1;                            // LSB
  static constexpr std::int64_t maxLength = std::int64_t{1} << 44;        // LSB
  // The same limits in seconds (raw limit x LSB).
  const seconds minOffset_s,  // most negative offset
      maxOffset_s,            // largest offset
      minLength_s,            // shortest window and narrowest bin
      maxLength_s;            // longest window and widest bin

 private:
  friend class Group;
  struct State;

  seconds internalEnable(seconds windowDuration, std::uint32_t windows,
                         std::optional<ChannelAndEdge> trigger);
  std::future<SingleResult> internalEnableSingle(seconds duration);
  void internalDisable(bool wait);
  void internalPause(bool wait);
  void worker();
  void internalCallback(std::uint8_t streamId, std::unique_ptr<std::vector<unsigned int>> words);
  void runningCallback(const std::vector<unsigned int>* words, const std::error_code& ec);
  void endOfAcquisition();

  void setChannel(unsigned int reg, ChannelAndEdge ce);
  ChannelAndEdge getChannel(unsigned int reg);
  void setUsedBins(std::uint32_t usedBins);
  // Writes the gate register without the running check.
  seconds writeGateLen(seconds length);
  void writeGateDisabled();
  void reset();
  void writeReg(unsigned int offset, unsigned int value);
  unsigned int readReg(unsigned int offset);
  std::uint64_t readReg64(unsigned int lowOffset);

  void shutdown();

  std::unique_ptr<State> d;
};
