// Firmware models of the hardware histogrammer and of the synchronizer that starts several
// histogrammers in the same instant.
//
// Histogrammer: on start (1 written to the control register) it pushes its running register,
// sends the cleared memory as window 0 and, once its synchronizer bit lets it run, acquires
// windows: for every measure event the time since the last reference event, offset and cut to
// the window length, binned by 2^k LSB into the used bins. Windows end after the programmed
// duration (gate units) or at the edges of a trigger channel; each one is streamed in the
// packed word form with its number and overflow flag, and the end marker follows the last
// window or a stop. Only the edges that a channel's edge register enables reach it.
//
// Synchronizer: bit words staged at 0x204 + 4w take effect on apply (0x69420 to 0x200). A
// histogrammer whose bit is 0 is held: its window clock stands still and it ignores events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model.h"
#include "signalmodel.h"

namespace tdcsim {

class HistogrammerModel;

// The synchronizer: releases and holds its histogrammers together (see the top of the file).
class HistSynchronizerModel final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kApply = 0x200;           // apply register
  static constexpr std::uint32_t kBits = 0x204;            // bit word 0; word w at kBits + 4w
  static constexpr std::uint32_t kWords = 5;               // bit words modelled (160 bits)
  static constexpr std::uint32_t kApplyCommand = 0x69420;  // the value that applies

  // Every bit 1 at power-on: every member runs until the host applies other bits.
  explicit HistSynchronizerModel(const ModuleDesc& desc);
  // Plain registers, except that kApplyCommand written to kApply makes the staged bit words
  // take effect for every attached histogrammer at the same simulated time.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;

  // The bit as last applied (1 for a bit beyond the registers).
  bool effective(std::uint32_t bit) const;
  // Called by a histogrammer whose metadata names this synchronizer, when models are bound.
  void attach(HistogrammerModel& histogrammer) { members_.push_back(&histogrammer); }

 private:
  std::uint32_t applied_[kWords];
  std::vector<HistogrammerModel*> members_;
};

// The hardware histogrammer (see the top of the file).
class HistogrammerModel final : public RegisterBlock {
 public:
  // Register offsets.
  static constexpr std::uint32_t kStreamId = 0x100;      // stream ID of its data (read-only)
  static constexpr std::uint32_t kBinCountLog2 = 0x104;  // log2 of the bins (read-only)
  static constexpr std::uint32_t kBinValueLog2 =
      0x108;                                      // log2 of a bin's largest count (read-only)
  static constexpr std::uint32_t kReset = 0x204;  // kResetCommand here ends an acquisition silently
  static constexpr std::uint32_t kControl = 0x20C;         // 1 starts an acquisition, 0 stops it
  static constexpr std::uint32_t kWindowDuration = 0x214;  // gate units; 0: trigger windows
  static constexpr std::uint32_t kWindowCount = 0x21C;     // windows of an acquisition
  static constexpr std::uint32_t kRunning = 0x220;         // 1 while acquiring (read-only, pushed)
  // Reference channel: bit 31 set for rising edges, channel number in bits 0-15.
  static constexpr std::uint32_t kRefChannel = 0x224;
  static constexpr std::uint32_t kMeasChannel = 0x228;   // measure channel, as kRefChannel
  static constexpr std::uint32_t kBinWidthLog2 = 0x22C;  // k: bins of 2^k LSB
  // Window length (right edge + offset) in LSB, low word; the high word is at 0x234.
  static constexpr std::uint32_t kLength = 0x230;
  // Offset (minus the left edge) in LSB, low word; the high word is at 0x23C.
  static constexpr std::uint32_t kOffset = 0x238;
  static constexpr std::uint32_t kMultiHit =
      0x240;  // bit 0: every measure event per reference, not the first only
  static constexpr std::uint32_t kUsedBins = 0x244;  // bins in use - 1
  // Window trigger: bit 31 enabled, bit 30 rising edge, bits 0-15 channel; 0: timed windows.
  static constexpr std::uint32_t kTrigger = 0x248;
  static constexpr std::uint32_t kGate = 0x24C;            // gate length in gate units; 0: none
  static constexpr std::uint32_t kResetCommand = 0x69420;  // the value kReset acts on
  // Largest memory the model builds (log2 of the bins).
  static constexpr std::uint32_t kMaxBinCountLog2 = 20;

  // Idle, with the description's power-on values.
  explicit HistogrammerModel(const ModuleDesc& desc);
  ~HistogrammerModel() override;

  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // Starts, stops and resets as the registers above say; read-only registers ignore writes.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  void bind(Firmware& fw) override;
  void start() override;
  // The link closed: the acquisition is dropped without an end marker.
  void stop() override;

  // From the synchronizer, after an apply at simulated time `now`.
  void setReleased(bool released, SimTime now);
  // Its bit on the synchronizer (metadata word 2), or none without a synchronizer.
  std::optional<std::uint32_t> syncBit() const { return syncBit_; }

  // For tests: simulated time at which the last acquisition began to acquire (released), and
  // windows sent by it (window 0 included).
  std::optional<SimTime> acquiringSince() const { return acquiringSince_; }
  // Windows sent by the last acquisition (window 0 included).
  std::uint64_t windowsSent() const { return windowsSent_; }

 private:
  struct Run;
  void arm();
  void disarm(bool endMarker);
  void activate(SimTime now);
  void hold(SimTime now);
  void advanceTo(SimTime t);
  void openWindow(SimTime at);
  void closeWindow();
  void windowTimer();
  void sendWindow(std::uint32_t number, bool overflow, const std::vector<std::uint32_t>& bins);
  std::uint32_t channelEdges(std::uint32_t channel);

  std::vector<ModuleModel*> channels_;                       // by channel index
  std::int64_t virtualDelayOf(std::uint32_t channel) const;  // LSB; 0 without a channel
  HistSynchronizerModel* sync_ = nullptr;
  std::optional<std::uint32_t> syncBit_;
  bool released_ = true;

  std::unique_ptr<SignalModel> signals_;  // this module's view of the inputs
  std::unique_ptr<Run> run_;              // the acquisition, while armed
  std::optional<SimTime> acquiringSince_;
  std::uint64_t windowsSent_ = 0;
};

}  // namespace tdcsim
