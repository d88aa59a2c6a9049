/*
 * Shared behaviour of the DAC drivers. The list forms of setChannelStatus and setVoltage check
 * every channel and then pass each one to the driver's single-channel override. voltageToCode and
 * codeToVoltage convert linearly between codes and volts over the configured range. Drivers call
 * checkChannel, checkChannels and checkVoltage before using the bus, so bad input is logged and
 * refused with invalid_argument.
 */
#include "modules/dacmodule.h"

#include <algorithm>
#include <cmath>

#include "vizerologger.h"

DACModule::DACModule(hwlink& link, unsigned int index, TDCBackend& backend,
                     TDCSoftwareModule* const parent, std::shared_ptr<const Node> node,
                     Version required, OutRange range, std::uint32_t channels)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), required),
      range(range),
      channels(channels) {}

std::error_code DACModule::setChannelStatus(const std::vector<std::uint8_t>& list, Status status,
                                            Status others) {
  // Every channel is checked before any is written, so one invalid entry leaves all outputs
  // untouched.
  if (std::error_code ec = checkChannels(list)) return ec;
  // A channel that fails does not stop the rest; only the last error is returned.
  std::error_code last;
  if (others == UNCHANGED) {
    for (std::uint8_t channel : list)
      if (std::error_code ec = setChannelStatus(channel, status)) last = ec;
    return last;
  }
  // When `others` is given, every channel is written once. For example, list {1} with NORMAL and
  // others POWER_DOWN on 4 channels writes channel 1 as NORMAL and channels 0, 2 and 3 as
  // POWER_DOWN.
  for (std::uint32_t channel = 0; channel < channels; ++channel) {
    const bool listed = std::find(list.begin(), list.end(), channel) != list.end();
    if (std::error_code ec =
            setChannelStatus(static_cast<std::uint8_t>(channel), listed ? status : others))
      last = ec;
  }
  return last;
}

std::error_code DACModule::setVoltage(const std::vector<std::uint8_t>& list, double volts) {
  if (std::error_code ec = checkChannels(list)) return ec;
  std::error_code last;
  for (std::uint8_t channel : list)
    if (std::error_code ec = setVoltage(channel, volts)) last = ec;
  return last;
}

std::pair<std::error_code, DACModule::Status> DACModule::getChannelStatus(std::uint8_t channel) {
  // The base tracks no power-down state, so every valid channel reports NORMAL.
  if (std::error_code ec = checkChannel(channel)) return {ec, POWER_DOWN};
  return {std::error_code{}, NORMAL};
}

std::uint32_t DACModule::voltageToCode(double volts) const {
  // full is 2^bits. For example, 12 bits over 0 to 2.5 V: 1.25 V gives trunc(0.5 * 4096) = 2048,
  // while 2.5 V gives 4096 and is clamped to 4095.
  const double full = std::ldexp(1.0, static_cast<int>(range.bits));
  const double top = full - 1;
  const double scaled = std::trunc((volts - range.min) / (range.max - range.min) * full);
  // Below the range (and NaN) the nearest code is 0, above it full scale.
  if (!(scaled > 0)) return 0;
  if (scaled >= top) return static_cast<std::uint32_t>(top);
  return static_cast<std::uint32_t>(scaled);
}

double DACModule::codeToVoltage(std::uint32_t code) const {
  // Inverse of voltageToCode without the truncation. Code 2048 of 4096 over 0 to 2.5 V gives 1.25
  // V, and the top code 4095 gives slightly less than max.
  return (range.max - range.min) * code / std::ldexp(1.0, static_cast<int>(range.bits)) + range.min;
}

std::error_code DACModule::checkChannel(std::uint8_t channel) const {
  if (channel < channels) return {};
  VZ_LOG_ERROR("Specified channel {} out of valid range (0 - {})", channel,
               static_cast<std::int64_t>(channels) - 1);
  return make_error_code(std::errc::invalid_argument);
}

std::error_code DACModule::checkChannels(const std::vector<std::uint8_t>& list) const {
  for (std::uint8_t channel : list)
    if (std::error_code ec = checkChannel(channel)) return ec;
  return {};
}

std::error_code DACModule::checkVoltage(double volts) {
  if (!std::isnan(volts)) return {};
  VZ_LOG_ERROR("Refusing to set a DAC output to {}", volts);
  return make_error_code(std::errc::invalid_argument);
}
