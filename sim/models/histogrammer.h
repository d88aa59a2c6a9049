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

class HistSynchronizerModel final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kApply = 0x200;
  static constexpr std::uint32_t kBits = 0x204;
  static constexpr std::uint32_t kWords = 5;
  static constexpr std::uint32_t kApplyCommand = 0x69420;

  explicit HistSynchronizerModel(const ModuleDesc& desc);
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;

  // The bit as last applied (1 for a bit beyond the registers).
  bool effective(std::uint32_t bit) const;
  void attach(HistogrammerModel& histogrammer) { members_.push_back(&histogrammer); }

 private:
  std::uint32_t applied_[kWords];
  std::vector<HistogrammerModel*> members_;
};

class HistogrammerModel final : public RegisterBlock {
 public:
  // Register offsets.
  static constexpr std::uint32_t kStreamId = 0x100;
  static constexpr std::uint32_t kBinCountLog2 = 0x104;
  static constexpr std::uint32_t kBinValueLog2 = 0x108;
  static constexpr std::uint32_t kReset = 0x204;
  static constexpr std::uint32_t kControl = 0x20C;
  static constexpr std::uint32_t kWindowDuration = 0x214;
  static constexpr std::uint32_t kWindowCount = 0x21C;
  static constexpr std::uint32_t kRunning = 0x220;
  static constexpr std::uint32_t kRefChannel = 0x224;
  static constexpr std::uint32_t kMeasChannel = 0x228;
  static constexpr std::uint32_t kBinWidthLog2 = 0x22C;
  static constexpr std::uint32_t kLength = 0x230;  // and 0x234
  static constexpr std::uint32_t kOffset = 0x238;  // and 0x23C
  static constexpr std::uint32_t kMultiHit = 0x240;
  static constexpr std::uint32_t kUsedBins = 0x244;
  static constexpr std::uint32_t kTrigger = 0x248;
  static constexpr std::uint32_t kGate = 0x24C;
  static constexpr std::uint32_t kResetCommand = 0x69420;
  // Largest memory the model builds (log2 of the bins).
  static constexpr std::uint32_t kMaxBinCountLog2 = 20;

  explicit HistogrammerModel(const ModuleDesc& desc);
  ~HistogrammerModel() override;

  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  void bind(Firmware& fw) override;
  void start() override;
  void stop() override;

  // From the synchronizer, after an apply at simulated time `now`.
  void setReleased(bool released, SimTime now);
  std::optional<std::uint32_t> syncBit() const { return syncBit_; }

  // For tests: simulated time at which the last acquisition began to acquire (released), and
  // windows sent by it (window 0 included).
  std::optional<SimTime> acquiringSince() const { return acquiringSince_; }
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
