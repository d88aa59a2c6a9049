// Event counters of every TDC channel over a programmable integration time.
//
// Two firmware kinds exist. A BELTBUS counter counts rising and falling edges separately, after
// both channel dividers; an INPUTLOGIC counter counts one value per channel, after the
// input-logic divider only. Counts are returned scaled back to input events.
//
// Registers (byte offsets): 0x004 integration time in time units, 0x008 an identification word,
// 0x00C bit 0 auto-push, 0x100 the counter block: word 0 the time units actually integrated,
// then per channel one count (INPUTLOGIC) or a rising and a falling count (BELTBUS).
//
// Without auto-push every getCounters() reads the block. With auto-push the firmware pushes
// the block at the end of each integration; a thread of this module keeps the newest one and
// hands it to the user callback.
#pragma once

#include "tdcexport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "modules/tdcchannel.h"
#include "modules/tdcsoftwaremodule.h"

class TDCModule;

class TDC_API TDCCounterModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "TDC Counter".
  static const char* const NAME;
  // The firmware module type this class drives (0xED11E11A).
  static const unsigned int TID;

  // The firmware's kind of counter (see the class comment).
  enum counter_type : unsigned int { BELTBUS = 0, INPUTLOGIC = 1 };

  // Register offsets from the module base: the integration time in time units.
  static constexpr unsigned int INTEGRATION_TIME = 0x004;
  // The firmware's identification word (low 16 bits kept).
  static constexpr unsigned int IDENTIFICATION = 0x008;
  // Bit 0: the firmware pushes every block to BLOCK when an integration ends.
  static constexpr unsigned int AUTOPUSH = 0x00C;
  // The block: the measured time, then the channels' counts.
  static constexpr unsigned int BLOCK = 0x100;

  // Times in seconds.
  using seconds = std::chrono::duration<double>;
  // Runs on the module's thread with (value mutex, measured time, values); lock the mutex to
  // read the values consistently.
  using callback_t = std::function<void(std::mutex&, seconds&, const std::vector<std::uint32_t>&)>;

  // Created by TDCBackend::loadModules (metadata: 0 the TDC's module handle, 1 the
  // counter_type). Reads the integration time and auto-push setting in force, starts the
  // callback thread and keeps every channel of the TDC listening (an any-edge request each).
  // Throws std::invalid_argument ("Invalid metadata") for an unknown type or channel count.
  TDCCounterModule(hwlink& link, unsigned int index, TDCBackend& backend,
                   TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);
  ~TDCCounterModule() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // The values of the last integration (one per channel, in input events) and its length.
  // Reads the block first unless auto-push is on. Lock the mutex while reading the references.
  std::tuple<std::mutex&, const seconds&, const std::vector<std::uint32_t>&> getCounters();

  // Integration time in time units; at least 2.
  std::error_code setIntegrationTime(std::uint32_t raw);
  // Integration time in seconds (truncated to whole time units); returns the time in effect.
  std::pair<std::error_code, seconds> setIntegrationTime(seconds time);
  // Integration time in seconds.
  seconds getIntegrationTime() const;
  // Integration time in time units.
  std::uint32_t getIntegrationTimeRaw() const;

  // Turns auto-push on or off: with it on, the firmware pushes every block to the callback.
  std::error_code setAutoPush(bool enable);
  // True while auto-push is on.
  bool autoPushEnabled() const;

  // Installs the callback for pushed blocks; returns the one installed before. Once it returns
  // (called from any thread but the callback's own) the previous callback is no longer running.
  callback_t setCallback(callback_t callback);

  // The firmware's kind of counter.
  counter_type getType() const { return type; }
  // The TDC whose channels this counter counts.
  TDCModule& getTDC() const { return *tdc; }
  // Seconds per time unit: the TDC period (INPUTLOGIC) or one belt-bus clock cycle (BELTBUS).
  double getTimeUnit() const { return timeUnit; }
  // Number of channels counted (one value each in a block).
  unsigned int channelCount() const { return channels; }
  // Pushed blocks that never reached the callback: dropped on the way (the link reports each)
  // or replaced by a newer block before the callback took them.
  std::uint64_t droppedPushes() const { return dropped.load(); }
  // The identification word the firmware reports (register 0x008).
  std::uint16_t getIdentification() const { return identification; }

 private:
  std::vector<std::uint32_t> getCounterValues(const std::vector<std::uint32_t>& words);
  void internalRCallback(unsigned int address, std::unique_ptr<std::vector<unsigned int>> words,
                         std::error_code ec);
  void userCaller();
  void shutdown() noexcept;

  std::uint16_t identification = 0;
  counter_type type = BELTBUS;
  TDCModule* tdc = nullptr;
  unsigned int channels = 0;
  unsigned int blockLength = 0;
  double timeUnit = 0;
  std::atomic<bool> autoPush{false};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint32_t> integrationTime{0};

  // Values and measured time of the last block.
  std::mutex valueMutex;
  std::vector<std::uint32_t> values;
  seconds measuredTime{0};

  // The newest pushed block not handed to the thread yet.
  std::mutex pushMutex;
  std::condition_variable pushed;
  std::optional<std::vector<std::uint32_t>> pending;
  bool stop = false;

  std::mutex callbackMutex;  // the callback object
  std::mutex callMutex;      // held while the callback runs
  callback_t callback;

  bool rangeRegistered = false;
  std::thread userThread;
  std::vector<std::unique_ptr<TDCChannel::EdgeRequest>> requests;
};
