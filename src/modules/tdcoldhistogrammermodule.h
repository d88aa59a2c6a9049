// The previous generation of the firmware's start-stop histogrammer.
//
// One reference and one measurement channel; 2^N bins whose width is the TDC LSB times 2^T
// (T, the bit truncation, is set by the host); an optional time offset; integration that ends
// on a time trigger or an event-count trigger. The firmware pushes the counts gathered since
// its previous push as one block of 2^N words to base + 0x300, each word (count << 4) | tag,
// where the tag is the 4-bit number of the integration the block belongs to. The module adds
// the blocks of the current integration into 64-bit bins and calls the user back on a thread
// of its own; blocks of an earlier integration (another tag) are dropped.
//
// Registers (byte offsets): 0x100 N; 0x104, 0x108 module parameters; 0x10C capability flags;
// 0x200 measurement channel; 0x204 reference channel; 0x208 bit truncation; 0x20C time offset
// in TDC clock periods; 0x210/0x214 event trigger (64 bits, low word first, 0 = off);
// 0x218/0x21C time trigger in trigger-clock cycles (64 bits, low word first, 0 = off); 0x300
// pushed block; 0x400 reset bins; 0x404 start integration (with the tag); 0x408 pause (write)
// and running status (read); 0x40C force push; 0x410 auto push; 0x414 auto-push apply.
//
// Node metadata word 0: handle of the TDC module whose period, fine bits and trigger clock
// (its belt-bus clock) are used.
#pragma once

#include "tdcexport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "modules/tdcchannel.h"
#include "modules/tdcsoftwaremodule.h"

class TDCModule;

class TDC_API TDCOldHistogrammerModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "TDC Old Histogrammer".
  static const char* const NAME;
  // The firmware module type this class drives (0x21072017).
  static const unsigned int TID;

  // Times in seconds.
  using seconds = std::chrono::duration<double>;
  // A channel of the TDC (0 is SYNC) and the edge it is sampled on (RISING or FALLING).
  using channel_t = std::pair<std::uint16_t, TDCChannel::edgeTrigger_type>;
  // Runs on the module's thread with (bins mutex, bins); lock the mutex while reading.
  using bins_callback_t = std::function<void(std::mutex&, const std::vector<std::uint64_t>&)>;
  // Runs on the module's thread with the running status read after a start, pause or reset.
  using state_callback_t = std::function<void(bool)>;

  // Register offsets from the module base (see the class comment).
  static constexpr unsigned int BIN_COUNT_LOG2 = 0x100;   // N: the memory holds 2^N bins
  static constexpr unsigned int PARAMETER_A = 0x104;      // read at construction, kept
  static constexpr unsigned int PARAMETER_B = 0x108;      // read at construction, kept
  static constexpr unsigned int CAPABILITIES = 0x10C;     // bits 0 and 1, read at construction
  static constexpr unsigned int MEAS_CHANNEL = 0x200;     // measurement channel number
  static constexpr unsigned int REF_CHANNEL = 0x204;      // reference channel number
  static constexpr unsigned int BIT_TRUNC = 0x208;        // T: bins are 2^T LSB wide
  static constexpr unsigned int TIME_OFFSET = 0x20C;      // TDC clock periods, 8 bits
  static constexpr unsigned int EVENTS_TRIG = 0x210;      // two words
  static constexpr unsigned int TIME_TRIG = 0x218;        // two words
  static constexpr unsigned int BLOCK = 0x300;            // where the firmware pushes its blocks
  static constexpr unsigned int RESET_BINS = 0x400;       // any write clears the firmware's bins
  static constexpr unsigned int START = 0x404;            // written with the new integration's tag
  static constexpr unsigned int PAUSE = 0x408;            // read: nonzero while integrating
  static constexpr unsigned int FORCE_PUSH = 0x40C;       // any write pushes a block at once
  static constexpr unsigned int AUTO_PUSH = 0x410;        // 1: the firmware pushes on its own
  static constexpr unsigned int AUTO_PUSH_APPLY = 0x414;  // written 1 after AUTO_PUSH

  // Largest histogram memory accepted (log2 of the bin count); larger N is refused at
  // construction.
  static constexpr unsigned int MAX_BIN_COUNT_LOG2 = 20;
  // Largest bit truncation: time differences are 32-bit LSB counts in the firmware.
  static constexpr std::uint8_t MAX_BIT_TRUNC = 31;
  // Blocks waiting for the user thread; further pushes are dropped and counted.
  static constexpr std::size_t MAX_QUEUED_BLOCKS = 64;

  // Created by TDCBackend::loadModules: reads the memory size and the settings in force,
  // starts listening for pushed blocks and starts the callback thread. Throws
  // std::invalid_argument ("Invalid metadata") for N above MAX_BIN_COUNT_LOG2.
  TDCOldHistogrammerModule(hwlink& link, unsigned int index, TDCBackend& backend,
                           TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);
  ~TDCOldHistogrammerModule() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // --- bin geometry. Zero, negative, infinite and NaN widths and ranges are refused
  // (std::errc::invalid_argument); widths finer than one LSB give T = 0.
  seconds getBinW() const;
  // Bin width: the largest 2^T LSB not above `width` (T capped at MAX_BIT_TRUNC).
  std::error_code setBinW(seconds width);
  // Full-scale range: 2^N bins x the bin width.
  seconds getFSR() const;
  // Range: the smallest bin width 2^T LSB at which 2^N bins cover `range`.
  std::error_code setFSR(seconds range);
  // T, the bin width's exponent (bin width = LSB x 2^T); `fromHardware` reads the register
  // instead of the remembered value.
  std::uint8_t getBitTrunc(bool fromHardware = false);
  // Values above MAX_BIT_TRUNC are capped (with a warning).
  std::error_code setBitTrunc(std::uint8_t bits);
  // 2^N, the bins of one histogram.
  std::uint32_t binCount() const { return bins.size(); }
  // N.
  unsigned int binCountLog2() const { return binsLog2; }

  // --- time offset, in units of timeOffsetUnit() (one TDC clock period), 0..255.
  seconds getTimeOffset(bool fromHardware = false);
  // Truncated to whole units; std::errc::invalid_argument outside 0..255 units.
  std::error_code setTimeOffset(seconds offset);
  // The time offset in units; `fromHardware` reads the register instead of the remembered
  // value.
  std::uint32_t getTimeOffsetBit(bool fromHardware = false);
  // std::errc::invalid_argument outside 0..255.
  std::error_code setTimeOffsetBit(int units);
  // One TDC clock period, in seconds.
  seconds timeOffsetUnit() const;

  // --- channels. RISING or FALLING only. With `requestNow` the edge is requested on the
  // channel at once; otherwise it is requested when the integration starts. While integrating
  // the request moves to the new channel at once either way.
  std::error_code setMeasCH(std::uint16_t channel, TDCChannel::edgeTrigger_type edge,
                            bool requestNow = false);
  // As setMeasCH, for the reference (start) channel.
  std::error_code setRefCH(std::uint16_t channel, TDCChannel::edgeTrigger_type edge,
                           bool requestNow = false);
  // The measurement channel set (its edge is FALLING until one was set).
  channel_t getMeasCH() const;
  // The reference channel set (its edge is FALLING until one was set).
  channel_t getRefCH() const;

  // --- triggers. The time trigger counts cycles of the TDC's trigger clock; with no clock
  // published both limits are 0 and setting it fails with std::errc::not_supported.
  seconds TimeTrig_max() const;
  // Shortest time trigger: 100 trigger-clock cycles (0 without a clock).
  seconds TimeTrig_min() const;
  // Values outside [min, max] are capped (with a warning); NaN is refused.
  std::error_code setTimeTrig(seconds time);
  // (enabled, integration time); `fromHardware` reads the registers instead of the
  // remembered value.
  std::pair<bool, seconds> getTimeTrig(bool fromHardware = false);
  // Integration no longer ends after a time (0 to the time trigger).
  std::error_code disableTimeTrig();
  // Integration ends after `count` events; 0 turns the event trigger off.
  std::error_code setEventsTrig(std::uint64_t count);
  // (enabled, event count); `fromHardware` reads the registers instead of the remembered
  // value.
  std::pair<bool, std::uint64_t> getEventsTrig(bool fromHardware = false);
  // Integration no longer ends after a number of events.
  std::error_code disableEventsTrig();

  // --- integration
  // Requests the channels' edges and starts an integration under a new tag (blocks of the
  // earlier one are dropped from then on). The bins are not cleared: see resetBinsCount.
  std::error_code startIntegration();
  // Stops integrating and releases the channels' edges; the bins are kept.
  std::error_code pauseIntegration();
  // Clears the firmware's bins and the host's, and starts a new tag: blocks of the earlier
  // integration still on their way are dropped.
  std::error_code resetBinsCount();
  // Makes the firmware push its counts at once (they reach the callback as any block).
  std::error_code forcePush();
  // True while integrating; `fromHardware` reads the status register instead of the flag the
  // last start or pause left.
  bool isStarted(bool fromHardware = false);
  // With auto-push on, the firmware pushes its counts by itself while integrating.
  std::error_code setAutoPush(bool enable);
  // The auto-push setting; `fromHardware` reads the register instead of the remembered value.
  bool getAutoPush(bool fromHardware = false);

  // Installs a callback; returns the one installed before. Once it returns (called from any
  // thread but the module's own) the previous callback is no longer running.
  bins_callback_t setCallback(bins_callback_t callback);
  // Installs the callback told the running status after every start, pause and reset;
  // returns the one installed before (with the same guarantee as setCallback).
  state_callback_t setStateChangeCallback(state_callback_t callback);
  // The accumulated bins; lock the mutex while reading them.
  std::pair<std::mutex&, const std::vector<std::uint64_t>&> getBins();
  // Pushed blocks dropped because MAX_QUEUED_BLOCKS were waiting.
  std::uint64_t droppedBlocks() const { return dropped.load(); }

  // The TDC whose LSB, period and trigger clock the settings are expressed in.
  TDCModule& getTDC() const { return *tdc; }

 private:
  std::error_code setCH(std::uint16_t channel, TDCChannel::edgeTrigger_type edge, bool requestNow,
                        channel_t& stored, std::unique_ptr<TDCChannel::EdgeRequest>& request,
                        unsigned int offset, const char* role);
  void internalRCallback(unsigned int address, std::unique_ptr<std::vector<unsigned int>> words,
                         std::error_code ec);
  bool flushQueue();
  void userCaller();
  void notifyStateChange();
  void shutdown() noexcept;

  TDCModule* tdc = nullptr;
  unsigned int binsLog2 = 0;
  std::uint32_t parameterA = 0, parameterB = 0, capabilities = 0;

  std::mutex binsMutex;
  std::vector<std::uint64_t> bins;

  mutable std::mutex configMutex;  // channels, requests and cached settings
  channel_t measCh{0, TDCChannel::FALLING};
  channel_t refCh{0, TDCChannel::FALLING};
  std::unique_ptr<TDCChannel::EdgeRequest> measRequest, refRequest;
  std::uint8_t bitTrunc = 0;
  std::uint32_t timeOffset = 0;
  bool autoPush = false;
  std::uint64_t timeTrig = 0;
  std::uint64_t eventsTrig = 0;
  std::atomic<bool> running{false};
  std::atomic<std::uint32_t> tag{2};
  std::atomic<std::uint64_t> dropped{0};

  std::mutex queueMutex;
  std::condition_variable queueCv;
  std::deque<std::vector<std::uint32_t>> queue;
  bool stateChanged = false;
  bool stop = false;

  std::mutex callbackMutex;  // the callback objects
  std::mutex callMutex;      // held while a callback runs
  bins_callback_t binsCallback;
  state_callback_t stateCallback;

  bool rangeRegistered = false;
  std::thread userThread;
};
