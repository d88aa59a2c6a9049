// The firmware pulse generator: several output channels, each a periodic rectangular signal
// described by a start delay, a high time (Tup) and a low time (Tdown) in cycles of the
// generator clock.
//
// The three values are staged in registers shared by every channel and latched into the
// channels selected by a 0-to-mask pulse on the load mask; a 0-to-mask pulse on the start mask
// starts the selected channels in the same clock cycle.
//
// Registers (byte offsets): 0x100 channel count, 0x104 width of the delay counter, 0x108 width
// of the period counter (Tup + Tdown), 0x10C delay, 0x110 Tup, 0x114 Tdown (staged), 0x118
// start mask, 0x11C load mask. Channel c is bit c of a mask. Node metadata word 0 is the
// generator clock in Hz.
//
// Every request is checked in full before the first register is written; the vector forms
// check every channel and every value first. No lock: the staged registers are shared, so
// configuration calls on one module must not run concurrently.
#pragma once

#include "tdcexport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "modules/tdcsoftwaremodule.h"

class TDC_API PWMModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "PWM Module".
  static const char* const NAME;
  // The firmware module type this class drives (0xF09F9388).
  static const unsigned int TID;

  // Times in seconds.
  using seconds = std::chrono::duration<double>;

  // Register offsets from the module base (see the file comment).
  static constexpr unsigned int CHANNEL_COUNT = 0x100;  // output channels
  static constexpr unsigned int DELAY_WIDTH = 0x104;    // bits of the delay counter
  static constexpr unsigned int PERIOD_WIDTH = 0x108;   // bits of the period counter
  static constexpr unsigned int DELAY = 0x10C;          // staged delay, clock cycles
  static constexpr unsigned int TUP = 0x110;            // staged high time, clock cycles
  static constexpr unsigned int TDOWN = 0x114;          // staged low time, clock cycles
  static constexpr unsigned int START_MASK = 0x118;     // 0-to-mask pulse starts channels
  static constexpr unsigned int LOAD_MASK = 0x11C;      // 0-to-mask pulse latches the staging

  // Masks are 32-bit words: channels beyond bit 31 cannot be addressed.
  static constexpr std::uint32_t MAX_CHANNELS = 32;

  // Created by TDCBackend::loadModules: reads the channel count and the counter widths.
  // Throws std::invalid_argument ("Invalid metadata") for more than MAX_CHANNELS channels.
  PWMModule(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
            std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Latches delay, Tup and Tdown (clock cycles) into one channel and optionally starts it.
  // std::invalid_argument for a bad channel ("Invalid channel number"), a delay above
  // maxDelay() ("Maximum delay exceeded") or Tup + Tdown above maxPeriod() ("Maximum period
  // (Tup + Tdown) exceeded").
  void configChannels(std::uint32_t channel, std::uint32_t delay, std::uint32_t tUp,
                      std::uint32_t tDown, bool start);
  // The same in seconds, truncated to whole clock cycles (see wholeCycles). Negative or NaN
  // durations throw std::invalid_argument("Invalid duration").
  void configChannels(std::uint32_t channel, seconds delay, seconds tUp, seconds tDown, bool start);
  // One entry of each list per channel (longer lists are cut to the channel list;
  // std::out_of_range when one is shorter). Every channel is configured with start false and,
  // with start, all of them start together.
  void configChannels(const std::vector<std::uint32_t>& channels,
                      const std::vector<std::uint32_t>& delays,
                      const std::vector<std::uint32_t>& tUps,
                      const std::vector<std::uint32_t>& tDowns, bool start);
  // The list form in seconds (truncated to whole clock cycles as wholeCycles does; errors as
  // above).
  void configChannels(const std::vector<std::uint32_t>& channels,
                      const std::vector<seconds>& delays, const std::vector<seconds>& tUps,
                      const std::vector<seconds>& tDowns, bool start);

  // Starts a channel at `frequency` Hz with `dutyCycle` (0..1) of each period high, no delay.
  // Returns the frequency and duty cycle obtained with whole clock cycles. Refuses
  // (std::invalid_argument) a frequency that is not positive or above the clock ("Invalid
  // frequency"), a duty cycle outside 0..1 ("Invalid duty cycle") and a period beyond
  // maxPeriod().
  std::pair<double, double> setFrequency(std::uint32_t channel, double frequency, double dutyCycle);

  // Starts one channel with the timing latched into it. std::invalid_argument for a channel
  // the module does not have.
  void startPWM(std::uint32_t channel);
  // Starts the listed channels in the same clock cycle.
  void startPWM(const std::vector<std::uint32_t>& channels);
  // Stops a channel by latching a Tup of 0 and restarting it (the output stays low).
  void resetPWM(std::uint32_t channel);
  // Stops the listed channels (all checked first).
  void resetPWM(const std::vector<std::uint32_t>& channels);

  // Output channels (0 .. channelCount() - 1), at most MAX_CHANNELS.
  std::uint32_t channelCount() const { return channels; }
  // The generator clock in Hz (node metadata word 0).
  std::uint32_t clockFrequency() const { return frequency; }
  // One generator clock cycle in seconds (0 without a clock).
  double clockPeriod() const { return period; }
  // Longest start delay, clock cycles (2^width - 1 of the delay counter).
  std::uint32_t maxDelay() const { return delayMax; }
  // Longest period Tup + Tdown, clock cycles (2^width - 1 of the period counter).
  std::uint32_t maxPeriod() const { return periodMax; }

  // The whole clock cycles in `cycles` (a time multiplied by the clock frequency): truncated,
  // except that a value within a relative 1e-9 of a whole number is that number. Products of
  // decimal times and frequencies land just below whole numbers in binary floating point:
  // 30 ns at 100 MHz is 2.9999999999999996 cycles and means 3, not 2. NaN stays NaN.
  static double wholeCycles(double cycles);

 private:
  void validateChannel(std::uint32_t channel) const;
  void validateChannel(const std::vector<std::uint32_t>& list) const;
  // Throws as configChannels does for values beyond the counters.
  void validateTiming(std::uint64_t delay, std::uint64_t tUp, std::uint64_t tDown) const;
  std::uint64_t toCycles(seconds t) const;
  static std::uint32_t getChannelsBitMask(const std::vector<std::uint32_t>& list);
  void regPulse(unsigned int offset, std::uint32_t value);
  void load(std::uint32_t channel, std::uint32_t delay, std::uint32_t tUp, std::uint32_t tDown);

  std::uint32_t frequency = 0;
  double period = 0;
  std::uint32_t channels = 0;
  std::uint32_t delayMax = 0;
  std::uint32_t periodMax = 0;
};
