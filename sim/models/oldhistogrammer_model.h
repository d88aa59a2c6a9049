// Model of the previous-generation histogrammer.
//
// Registers: 0x100 N (log2 of the bin count), 0x104, 0x108, 0x10C module parameters (power-on
// values; read-only); 0x200 measure channel, 0x204 reference channel; 0x208 bit truncation T;
// 0x20C time offset in TDC clock periods (8 bits); 0x210/0x214 event trigger and 0x218/0x21C
// time trigger in cycles of the TDC's trigger clock (64 bits, low word first; 0 = off); 0x400
// reset (clears the bins, next tag); 0x404 start with a tag; 0x408 pause (write) and running
// status (read); 0x40C force push; 0x410 auto push.
//
// While integrating, every measure event is binned by its time since the last reference event,
// minus the offset, in bins of 2^T LSB. Each channel contributes its rising edges when its edge
// register enables them, its falling edges otherwise. The counts since the previous push go to
// the host at base + 0x300 as 2^N words (count << 4) | tag: when a trigger ends the
// integration, on force push, and every kAutoPushPeriod with auto push on. The event trigger
// counts binned events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model.h"
#include "signalmodel.h"

namespace tdcsim {

// The previous-generation histogrammer (see the top of the file).
class OldHistogrammerModel final : public RegisterBlock {
 public:
  // Register offsets (see the top of the file).
  static constexpr std::uint32_t BIN_COUNT_LOG2 = 0x100;  // N: 2^N bins (read-only)
  static constexpr std::uint32_t CAPABILITIES = 0x10C;    // module parameter word (read-only)
  static constexpr std::uint32_t MEAS_CHANNEL = 0x200;    // measure channel number
  static constexpr std::uint32_t REF_CHANNEL = 0x204;     // reference channel number
  static constexpr std::uint32_t BIT_TRUNC = 0x208;       // T: bins of 2^T LSB (8 bits)
  static constexpr std::uint32_t TIME_OFFSET = 0x20C;     // offset in TDC clock periods (8 bits)
  static constexpr std::uint32_t EVENTS_TRIG = 0x210;     // binned events per integration; 0: off
  static constexpr std::uint32_t TIME_TRIG =
      0x218;                                     // integration time in trigger clock cycles; 0: off
  static constexpr std::uint32_t BLOCK = 0x300;  // where the bins are pushed to the host
  static constexpr std::uint32_t RESET_BINS = 0x400;     // any write: clear the bins, next tag
  static constexpr std::uint32_t START = 0x404;          // write a tag (4 bits): start integrating
  static constexpr std::uint32_t PAUSE = 0x408;          // write: stop; read: 1 while integrating
  static constexpr std::uint32_t FORCE_PUSH = 0x40C;     // any write: push the bins now
  static constexpr std::uint32_t AUTO_PUSH = 0x410;      // nonzero: push every kAutoPushPeriod
  static constexpr std::uint32_t kMaxBinCountLog2 = 20;  // largest N the model builds
  static constexpr std::uint32_t kMaxCount = (1u << 28) - 1;     // a bin saturates here
  static constexpr SimTime kAutoPushPeriod = kPsPerSecond / 10;  // 100 ms of simulated time

  // Idle, with the description's power-on values.
  explicit OldHistogrammerModel(const ModuleDesc& desc);

  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // Acts on the command registers; read-only registers ignore writes.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  void bind(Firmware& fw) override;
  void start() override;
  // The link closed: integration stops without a push.
  void stop() override;

  // True while integrating.
  bool running() const { return running_; }
  // The tag (0-15) the pushed words carry.
  std::uint32_t tag() const { return tag_; }

 private:
  void begin();
  void end();
  void advanceTo(SimTime t);
  void pushBlock();
  std::uint64_t reg64(std::uint32_t offset) const;
  // The edge a channel contributes, or none.
  std::optional<Edge> edgeOf(std::uint32_t channel) const;

  std::vector<ModuleModel*> channels_;  // by index
  double periodPs_ = 4000;
  std::uint32_t fineBits_ = 0;
  double triggerHz_ = 0;

  std::unique_ptr<SignalModel> signals_;
  std::vector<Event> events_;
  std::vector<std::uint32_t> counts_;  // since the previous push
  bool running_ = false;
  std::uint32_t tag_ = 0;
  SimTime cursor_ = 0;
  SimTime endAt_ = 0;  // end of a time-triggered integration
  std::optional<std::int64_t> lastRef_;
  std::uint64_t binned_ = 0;  // events binned in this integration
  Firmware::TimerId tick_ = 0, autoPush_ = 0, timeTrigger_ = 0;
};

}  // namespace tdcsim
