// Model of the event counter block of the TDC.
//
// The counter integrates back to back over windows of `integration time` time units, the first
// starting when the link opens or the integration time is written. The time unit is the TDC
// period for an input-logic counter (metadata word 1 = 1) and one belt-bus clock cycle for a
// belt-bus counter (0). Registers: 0x004 integration time (below 2: stopped), 0x008
// identification, 0x00C bit 0 auto-push, 0x100 the block of the last completed window:
//
//   word 0      time units integrated
//   INPUTLOGIC  word 1 + c: events of channel c (its active edges) / (IL divider + 1)
//   BELTBUS     word 1 + 2c: rising edges, word 2 + 2c: falling edges of channel c, each
//               / (IL divider + 1) / (BB divider + 1); an edge the channel does not select
//               counts 0
//
// With auto-push on, the block is pushed to 0x100 at the end of every window (at most one
// push per millisecond of simulated time: shorter windows push their latest block).
//
// Counts follow the signal model: each window draws the channel's pulses from the Poisson
// rate the signal model expects at the present threshold (pulses, correlated pulses, noise),
// adds the SYNC pulses that fall into the window on channel 0, and applies the channel's edge
// selection, dead time (non-paralysable) and dividers, whose remainders carry over to the next
// window as a prescaler's would.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model.h"
#include "rng.h"

namespace tdcsim {

class ChannelModel;

// The event counter block (see the top of the file).
class CounterModel final : public RegisterBlock {
 public:
  // Register offsets (see the top of the file).
  static constexpr std::uint32_t INTEGRATION_TIME = 0x004;  // time units per window; < 2: stopped
  static constexpr std::uint32_t IDENTIFICATION = 0x008;    // identification word
  static constexpr std::uint32_t AUTOPUSH = 0x00C;          // bit 0: push every block
  static constexpr std::uint32_t BLOCK = 0x100;             // the last window's block (read-only)
  static constexpr SimTime kMinPushPeriod = kPsPerSecond / 1000;  // 1 ms between pushes at least
  // Which counter the firmware has (metadata word 1).
  enum Kind : std::uint32_t {
    BELTBUS = 0,    // rising and falling counts, after both dividers; unit: belt-bus cycle
    INPUTLOGIC = 1  // one count per channel, after the input-logic divider; unit: TDC period
  };

  // Kind and TDC from the metadata; stopped until the link opens.
  explicit CounterModel(const ModuleDesc& desc);

  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // Writing the integration time or auto-push starts a new window now; the block ignores
  // writes.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  xfer_error readBurst(std::uint32_t offset, std::uint32_t count, xfer_common::BurstType burst,
                       std::uint32_t* out) override;
  void bind(Firmware& fw) override;
  void start() override;
  // The link closed: pushes end.
  void stop() override;

  // The counter's kind.
  Kind kind() const { return kind_; }
  // Channels counted (those of its TDC).
  std::uint32_t channelCount() const { return channels_; }
  // Simulated length of one time unit, ps.
  double timeUnitPs() const { return unitPs_; }
  // Length of one window (0: stopped).
  SimTime window() const;
  // The block of the last window completed by `now`.
  const std::vector<std::uint32_t>& block(SimTime now);

 private:
  void count(std::int64_t window);
  void restart();
  void pushBlock();

  Kind kind_ = BELTBUS;
  std::uint32_t tdcHandle_ = 0;
  std::uint32_t channels_ = 0;
  double unitPs_ = 0;
  std::vector<ChannelModel*> inputs_;  // by channel index; null where none exists

  SimTime epoch_ = 0;
  std::int64_t counted_ = -1;  // window of block_
  std::vector<std::uint32_t> block_;
  // Prescaler remainders per channel: input logic (rising, falling), belt bus (rising, falling).
  std::vector<std::array<std::uint64_t, 4>> remainders_;
  Firmware::TimerId pushTimer_ = 0;
  std::int64_t pushWindow_ = 0;  // window the next push carries
  std::int64_t pushStride_ = 1;  // windows per push
  Rng rng_;
};

}  // namespace tdcsim
