// Interface of the digital-to-analogue converters behind the bus bridges.
//
// A DAC has a fixed number of output channels and one output range; codes are `bits` wide and
// map linearly from `min` (code 0) to `max` (full scale, 2^bits). No chip here can report its
// voltages after start-up, so every driver keeps the codes it last wrote and getVoltage answers
// from that cache.
#pragma once

#include "tdcexport.h"

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "modules/tdcsoftwaremodule.h"

class TDC_API DACModule : public TDCSoftwareModule {
 public:
  // Output state of one channel.
  enum Status : std::uint32_t { POWER_DOWN = 0, NORMAL = 1 };
  // As `others` in the list form of setChannelStatus: leave unlisted channels as they are.
  static constexpr Status UNCHANGED = static_cast<Status>(0xFFFFFFFFu);

  // The output range of every channel.
  struct OutRange {
    std::uint32_t bits = 0;  // code width
    double min = 0;          // volts at code 0
    double max = 0;          // volts at full scale
  };

  // For the chip drivers: `required` is the major version they drive; `range` and `channels`
  // describe the chip as its node configures it.
  DACModule(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
            std::shared_ptr<const Node> node, Version required, OutRange range,
            std::uint32_t channels);

  // Sets the listed channels to `status` and, unless `others` is UNCHANGED, every other channel
  // to `others`. The default calls the single form channel by channel and returns the last error.
  virtual std::error_code setChannelStatus(const std::vector<std::uint8_t>& channels, Status status,
                                           Status others);
  // Powers one output up (NORMAL) or down (POWER_DOWN); std::errc::invalid_argument for a
  // channel the DAC does not have, else the bus error. Chips without power-down refuse
  // POWER_DOWN with std::errc::not_supported.
  virtual std::error_code setChannelStatus(std::uint8_t channel, Status status) = 0;
  // Sets the listed channels to one voltage. The default calls the single form channel by
  // channel and returns the last error. NaN is refused; other voltages outside the range give
  // the nearest code.
  virtual std::error_code setVoltage(const std::vector<std::uint8_t>& channels, double volts);
  // Sets one output to the code nearest below `volts` (see voltageToCode); errors as
  // setChannelStatus, and std::errc::invalid_argument for NaN.
  virtual std::error_code setVoltage(std::uint8_t channel, double volts) = 0;
  // Voltage of the last code written (0.0 with the error for an invalid channel).
  virtual std::pair<std::error_code, double> getVoltage(std::uint8_t channel) = 0;
  // Output state the chip last accepted: a failed write leaves it as it was (drivers of chips
  // without power-down report NORMAL).
  virtual std::pair<std::error_code, Status> getChannelStatus(std::uint8_t channel);

  // Outputs 0 .. getNumberOfChannels() - 1.
  std::uint32_t getNumberOfChannels() const { return channels; }
  // Code width and voltage range of the outputs.
  OutRange getRange() const { return range; }

  // Code for a voltage: trunc((V - min) / (max - min) * 2^bits), kept within 0 ... 2^bits - 1.
  // V must not be NaN.
  std::uint32_t voltageToCode(double volts) const;
  // min + (max - min) * code / 2^bits.
  double codeToVoltage(std::uint32_t code) const;

 protected:
  // Logs "Specified channel {} out of valid range (0 - {})" and returns invalid_argument for the
  // first channel that does not exist; success when all do.
  std::error_code checkChannel(std::uint8_t channel) const;
  std::error_code checkChannels(const std::vector<std::uint8_t>& list) const;
  // Logs and returns invalid_argument for NaN.
  static std::error_code checkVoltage(double volts);

 private:
  const OutRange range;
  const std::uint32_t channels;
};
