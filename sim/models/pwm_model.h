// Model of the pulse generator.
//
// Registers: 0x100 channel count, 0x104 and 0x108 counter widths (power-on values from the
// description), 0x10C delay, 0x110 Tup, 0x114 Tdown (staged), 0x118 start mask, 0x11C load mask.
// Bits that go from 0 to 1 in the load mask latch the staged values into those channels; bits
// that go from 0 to 1 in the start mask (re)start those channels now: the first rising edge
// comes `delay` cycles later, then the output is high for Tup and low for Tdown cycles. A
// channel with Tup or Tdown of 0 gives a constant level and no edges.
//
// Node metadata: word 0 the generator clock (Hz); word 1 + k the TDC input that output k is
// wired to (0xFFFFFFFF or absent: not wired). A running output drives its input as a periodic
// source of the signal model, so the instrument's own inputs can count, histogram and tag it.
#pragma once

#include <cstdint>
#include <vector>

#include "model.h"

namespace tdcsim {

// The pulse generator (see the top of the file).
class PwmModel final : public RegisterBlock {
 public:
  // Register offsets (see the top of the file).
  static constexpr std::uint32_t CHANNEL_COUNT = 0x100;   // outputs (read-only)
  static constexpr std::uint32_t DELAY = 0x10C;           // staged delay, clock cycles
  static constexpr std::uint32_t TUP = 0x110;             // staged high time, clock cycles
  static constexpr std::uint32_t TDOWN = 0x114;           // staged low time, clock cycles
  static constexpr std::uint32_t START_MASK = 0x118;      // 0 to 1: (re)start that output
  static constexpr std::uint32_t LOAD_MASK = 0x11C;       // 0 to 1: latch the staged values
  static constexpr std::uint32_t kMaxChannels = 32;       // outputs the model serves
  static constexpr std::uint32_t kNotWired = 0xFFFFFFFF;  // wiredInput() of an unwired output

  // Every output stopped, clock and wiring from the metadata.
  explicit PwmModel(const ModuleDesc& desc);

  // Latches and starts outputs on the mask edges; the channel count ignores writes.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  void start() override;
  // The link closed: every output stops and releases its input.
  void stop() override;

  // The latched settings of one output.
  struct Output {
    // Latched delay before the first rising edge, clock cycles.
    std::uint32_t delay = 0, tUp = 0, tDown = 0;  // tDown: latched low time, clock cycles
    //! \var tUp
    //! Latched high time, clock cycles.
    bool running = false;  // started and not stopped since
  };
  // The output's latched settings. std::out_of_range past the last output.
  const Output& output(std::uint32_t channel) const { return outputs_.at(channel); }
  // The input an output drives, or kNotWired.
  std::uint32_t wiredInput(std::uint32_t channel) const;

 private:
  void drive(std::uint32_t channel);
  void releaseInputs();

  double clockHz_ = 0;
  std::vector<Output> outputs_;
};

}  // namespace tdcsim
