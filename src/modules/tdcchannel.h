// One input channel of the TDC: its register block, the active edge shared by several
// consumers, dead times, virtual delay, period counter and calibration table.
//
// Registers lie at base + bank * 0x100 + word * 4. Bank 1 holds the edge selection and the
// input-logic divider, bank 2 the belt-bus divider, bank 3 the period counter, dead times and
// virtual delay, bank 4 the calibration-table (CT) state machine and its data port.
//
// Counters, histogrammers and time tagging each need the channel to trigger on some edge at the
// same time. None of them writes the edge register: each holds an EdgeRequest, and the channel
// sets the register to serve every live request (see requestEdge).
#pragma once

#include "tdcexport.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "modules/tdcsoftwaremodule.h"
#include "timetag.h"

class TDCModule;

class TDC_API TDCChannel : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "TDC Channel".
  static const char* const NAME;
  // The firmware module type this class drives (0xF09F94A7).
  static const unsigned int TID;

  // Bit 0: rising edge, bit 1: falling edge (the edge of a time tag, tdc::TimeTag::Edge).
  using edgeTrigger_type = tdc::TimeTag::Edge;
  // The edges under the channel's names: constants of the same type and values (not `using
  // enum`, which GCC 12 fails to compile where a template names them). No edge.
  static constexpr edgeTrigger_type NONE = tdc::TimeTag::NONE;
  // The rising edge.
  static constexpr edgeTrigger_type RISING = tdc::TimeTag::RISING;
  // The falling edge.
  static constexpr edgeTrigger_type FALLING = tdc::TimeTag::FALLING;
  // Both edges.
  static constexpr edgeTrigger_type BOTH = tdc::TimeTag::BOTH;
  // The edges' names, indexed by edgeTrigger_type: "NONE", "RISING", "FALLING", "BOTH".
  static const char* const edgeTrigger_str[4];

  // The channel's registers. Properties without a name here are numbered by their location
  // (bank, word); the firmware keeps them for diagnostics.
  enum channel_property : unsigned int {
    EDGETRIGGER = 0,
    BANK1_WORD1 = 1,
    IL_DIVIDER = 2,
    BANK1_WORD2 = 3,
    BANK1_WORD4 = 4,
    BANK2_WORD0 = 5,
    PERIOD_LO = 6,
    PERIOD_HI = 7,
    BANK2_WORD5 = 8,
    BANK2_WORD4 = 9,
    BANK2_WORD3 = 10,
    BANK2_WORD2 = 11,
    BANK2_WORD1 = 12,
    BANK1_WORD7 = 13,
    BANK1_WORD5 = 14,
    BANK1_WORD6 = 15,
    DEADTIME_RISING_LO = 16,
    DEADTIME_RISING_HI = 17,
    DEADTIME_FALLING_LO = 18,
    DEADTIME_FALLING_HI = 19,
    BANK3_WORD6 = 20,
    BANK3_WORD7 = 21,
    VIRTUAL_DELAY = 22,
    VIRTUAL_DELAY_ENABLE = 23,
    BB_DIVIDER = 24,
  };
  // Number of channel_property values.
  static constexpr unsigned int PROPERTY_COUNT = 25;

  // Whether a property's register can be read, written or both.
  enum class access_mode : std::uint8_t { READ_ONLY, WRITE_ONLY, READ_WRITE };
  // Where a property's register lies (see offsetOf) and how it may be accessed.
  struct property_info {
    unsigned int bank;   // register bank
    unsigned int word;   // word in the bank
    access_mode access;  // read, write or both
  };
  // Location and access of every property, indexed by channel_property.
  static const std::array<property_info, PROPERTY_COUNT> properties;
  // Byte offset of a property's register from the channel base.
  static constexpr unsigned int offsetOf(unsigned int bank, unsigned int word) {
    return bank * 0x100 + word * 4;
  }

  // Calibration-table registers (bank 4).
  static constexpr unsigned int CT_CONTROL = 0x400 + 0 * 4;
  // Any write aborts a table read-out.
  static constexpr unsigned int CT_ABORT = 0x400 + 1 * 4;
  // State of the read-out: CT_IDLE, CT_DATA_AVAILABLE, or in between.
  static constexpr unsigned int CT_STATUS = 0x400 + 2 * 4;
  // The next table word on each read (answers SLVERR until the first is ready).
  static constexpr unsigned int CT_DATA = 0x400 + 7 * 4;
  // Written to CT_CONTROL to start a read-out.
  static constexpr unsigned int CT_START_COMMAND = 489;
  // CT_STATUS with no read-out in progress (also once the last word was read).
  static constexpr unsigned int CT_IDLE = 1;
  // CT_STATUS once the table can be read.
  static constexpr unsigned int CT_DATA_AVAILABLE = 3;

  // Dead times are 48-bit counts of LSB; the all-ones value is reserved.
  static constexpr std::uint64_t DEADTIME_LIMIT = 0xFFFFFFFFFFFFull;

  // A consumer's claim on an edge of the channel. Destroying it releases the claim and
  // re-arbitrates the edge register. A request that outlives its channel is inert.
  class EdgeRequest {
   public:
    ~EdgeRequest();
    // Takes over the claim; `other` is left inert.
    EdgeRequest(EdgeRequest&& other) noexcept;
    // Releases this claim and takes over `other`'s; `other` is left inert.
    EdgeRequest& operator=(EdgeRequest&& other) noexcept;
    EdgeRequest(const EdgeRequest&) = delete;
    EdgeRequest& operator=(const EdgeRequest&) = delete;

    // The channel, or null once it was destroyed (or this request was moved from).
    TDCChannel* channel() const;
    // The edge claimed.
    edgeTrigger_type edge() const { return edge_; }
    // False for an any-edge request.
    bool hasEdge() const { return hasEdge_; }

   private:
    friend class TDCChannel;
    struct Shared;
    EdgeRequest(std::shared_ptr<Shared> state, edgeTrigger_type edge, bool hasEdge);
    void release() noexcept;

    std::shared_ptr<Shared> state_;
    edgeTrigger_type edge_;
    bool hasEdge_;
  };

  // Created by TDCBackend::loadModules (metadata: 0 the TDC's module handle, 1 the channel
  // index, 2 the calibration table exponent). Clears the edge register (no edge is tagged)
  // and registers the channel with its TDC.
  TDCChannel(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
             std::shared_ptr<const Node> node);
  ~TDCChannel() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Channel index on its TDC (0 is the SYNC channel).
  unsigned int getIndex() const { return channelIndex; }
  // The TDC this channel belongs to.
  TDCModule& getTDC() const { return *tdc; }
  // Exponent of the calibration table's length: it holds 2^n words.
  unsigned int getCTExponent() const { return ctExponent; }

  // With `cached` and a value known, no bus traffic; otherwise reads the register and keeps
  // the value. Throws writeOnlyException for a write-only property.
  std::uint32_t get(channel_property property, bool cached);
  // Writes the register (then reads it back for a read-write property) and keeps the value.
  // Throws readOnlyException for a read-only property.
  std::uint32_t set(channel_property property, std::uint32_t value);

  // The edge the channel triggers on (the edge register; see get for `cached`).
  edgeTrigger_type getEdge(bool cached);
  // Claims an edge. On the SYNC channel a FALLING claim is dropped (BOTH becomes RISING).
  std::unique_ptr<EdgeRequest> requestEdge(edgeTrigger_type edge);
  // Claims "some edge": served by whatever edge is active, RISING when none is.
  std::unique_ptr<EdgeRequest> requestEdge();

  // Measured period in LSB, always read from the hardware.
  std::uint64_t getPeriod();

  // Dead time of the RISING and/or FALLING edge; returns the time actually set.
  std::chrono::duration<double> setDeadTime(std::chrono::duration<double> time,
                                            edgeTrigger_type edge);
  // `edge` must be RISING or FALLING.
  std::chrono::duration<double> getDeadTime(edgeTrigger_type edge);
  // The dead time setDeadTime would set for `time`, in LSB (truncated); sets nothing.
  // std::invalid_argument "Requested dead time exceed the maximum" for a negative, NaN or too
  // long time, as setDeadTime.
  std::uint64_t deadTimeLsb(std::chrono::duration<double> time) const;
  // The longest dead time setDeadTime accepts: DEADTIME_LIMIT - 1 LSB.
  std::chrono::duration<double> maxDeadTime() const {
    return std::chrono::duration<double>(static_cast<double>(DEADTIME_LIMIT - 1) * lsb);
  }
  // Sets the dead time of the edge to 0; returns the time set.
  std::chrono::duration<double> clearDeadTime(edgeTrigger_type edge);

  // Signed virtual delay in LSB. Setting it while the TDC's virtual delay is disabled does
  // nothing and returns 0.
  int setVirtualDelayRaw(int delay);
  // The virtual delay in LSB.
  int getVirtualDelayRaw();
  // The virtual delay in seconds, truncated to whole LSB; returns the delay set (0 while the
  // TDC's virtual delay is disabled).
  std::chrono::duration<double> setVirtualDelay(std::chrono::duration<double> delay);
  // The virtual delay in seconds.
  std::chrono::duration<double> getVirtualDelay();
  // The delay setVirtualDelay would set for `delay` once the virtual delay is enabled, in LSB
  // (truncated); sets nothing. std::invalid_argument "Requested delay exceed the maximum" (or
  // "the minimum") outside getMinVirtualDelay() .. getMaxVirtualDelay(), NaN included.
  int virtualDelayLsb(std::chrono::duration<double> delay) const;

  // A delay as the front ends (tool, web view) set it: the nearest whole LSB, `rounded` when
  // that differs from the request. The range is the one setVirtualDelayRaw enforces,
  // getVirtualDelayRangeSet(); std::invalid_argument "Requested delay exceed the maximum" (or
  // "the minimum") for a request whose nearest step lies outside it, NaN included.
  struct VirtualDelayStep {
    int lsb = 0;                             // the delay in whole LSB
    std::chrono::duration<double> delay{0};  // lsb in seconds
    bool rounded = false;                    // differs from the request
  };
  // The step nearest `delay` (see VirtualDelayStep).
  VirtualDelayStep nearestVirtualDelay(std::chrono::duration<double> delay) const;
  // The delays that can be set, in seconds: getMinVirtualDelayRaw() and getMaxVirtualDelayRaw()
  // LSB (getMinVirtualDelay/getMaxVirtualDelay are half an LSB wider).
  std::pair<std::chrono::duration<double>, std::chrono::duration<double>> getVirtualDelayRangeSet()
      const {
    return {std::chrono::duration<double>(minVirtualDelayRaw * lsb),
            std::chrono::duration<double>(maxVirtualDelayRaw * lsb)};
  }

  // The largest virtual delay in LSB.
  int getMaxVirtualDelayRaw() const { return maxVirtualDelayRaw; }
  // The smallest (most negative) virtual delay in LSB.
  int getMinVirtualDelayRaw() const { return minVirtualDelayRaw; }
  // The largest virtual delay in seconds.
  std::chrono::duration<double> getMaxVirtualDelay() const { return maxVirtualDelay; }
  // The smallest (most negative) virtual delay in seconds.
  std::chrono::duration<double> getMinVirtualDelay() const { return minVirtualDelay; }

  // Starts reading the calibration table on a worker thread. Throws std::runtime_error at once
  // when the CT state machine is not idle. A timeout of 0 or less waits without limit.
  std::future<std::vector<std::uint32_t>> getCT(std::chrono::seconds timeout);
  // Returns the CT state machine to idle; a running read-out ends with "Operation aborted".
  void abortCT();
  // How often the read-out polls the state machine and the data port (250 ms by default;
  // the virtual instrument fills its table much faster).
  void setCTPollInterval(std::chrono::milliseconds interval);

 protected:
  friend class TDCModule;
  void setVirtualDelayEnable(bool enable);
  bool getVirtualDelayEnable();

 private:
  // Property cache entry: bit 32 marks a valid value. Atomic because consumers on worker
  // threads (the counter's) read cached dividers and edges while the configuration changes.
  using CacheEntry = std::atomic<std::uint64_t>;
  static constexpr std::uint64_t kValid = 1ull << 32;

  void updateEdges();
  std::unique_ptr<EdgeRequest> makeRequest(edgeTrigger_type edge, bool hasEdge);
  int setVirtualDelayChecked(std::int64_t delay);
  unsigned int propertyAddress(channel_property property) const;

  std::vector<std::uint32_t> getCT_internal(std::chrono::seconds timeout);
  // Reads one word of the data port, as the link answers it.
  link_read_result readCTData();
  // Waits one poll interval; throws "Operation aborted" when the channel is being destroyed.
  void ctPause();

  TDCModule* tdc = nullptr;
  unsigned int channelIndex = 0;
  unsigned int ctExponent = 0;
  double lsb = 0;
  unsigned int virtualDelayMask = 0;
  int maxVirtualDelayRaw = 0;
  int minVirtualDelayRaw = 0;
  std::chrono::duration<double> maxVirtualDelay{0};
  std::chrono::duration<double> minVirtualDelay{0};

  std::array<CacheEntry, PROPERTY_COUNT> cache{};
  std::shared_ptr<EdgeRequest::Shared> edges;

  // Read-outs in flight; the destructor stops and waits for them.
  std::mutex ctMutex;
  std::condition_variable ctWake;
  unsigned int ctRunning = 0;
  bool ctStopping = false;
  std::atomic<std::int64_t> ctPollMs{250};
};
