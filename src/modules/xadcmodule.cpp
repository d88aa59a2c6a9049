/*
 * Reads XADC samples through the module's register window, rejects channel numbers outside the
 * main or auxiliary sets, and converts the 12-bit samples to volts or degrees Celsius.
 */
#include "modules/xadcmodule.h"

#include <stdexcept>

#include "vizerologger.h"

const char* const XADCModule::NAME = "XADC";
const unsigned int XADCModule::TID = 0x58414443;

namespace {

// XADC register r sits at this offset plus 4 * r from the module's base address.
constexpr std::uint32_t kWindow = 0x200;  // XADC register 0
constexpr std::uint32_t kAuxFirst = 0x10;
constexpr std::uint32_t kMaxTemperature = 0x20;
constexpr std::uint32_t kMinTemperature = 0x24;

// Logs, then throws, so callers need no code after the check.
[[noreturn]] void noSuchChannel(const char* kind, std::uint32_t channel) {
  VZ_LOG_ERROR("No {:s} ADC channel {:d}", kind, channel);
  throw std::invalid_argument("No such ADC channel");
}

}  // namespace

XADCModule::XADCModule(hwlink& link, unsigned int index, TDCBackend& backend,
                       TDCSoftwareModule* parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{3, 0, 0}) {
  checkTypeID();
}

double XADCModule::toVolts(std::uint16_t sample) {
  // Example: sample 2048 gives 2048 / 4096 * 3 = 1.5 V.
  return sample / 4096.0 * 3.0;
}

double XADCModule::toCelsius(std::uint16_t sample) {
  // Example: sample 2500 gives 2500 * 503.975 / 4096 - 273.15 ≈ 34.45 °C.
  return sample * 503.975 / 4096.0 - 273.15;
}

std::uint16_t XADCModule::sample(std::uint32_t xadcRegister) {
  const unsigned int word = readWord(link, address + kWindow + 4 * xadcRegister);
  // Drops the four low bits and keeps the 12-bit sample from bits 15..4.
  return static_cast<std::uint16_t>((word >> 4) & 0xFFF);
}

std::uint16_t XADCModule::read_raw(main_channels c) {
  if (c >= MAIN_CHANNELS) noSuchChannel("main", c);
  return sample(c);
}

double XADCModule::read(main_channels c) {
  return toVolts(read_raw(c));
}

std::uint16_t XADCModule::read_aux_raw(std::uint32_t a) {
  if (a >= AUX_CHANNELS) noSuchChannel("auxiliary", a);
  // Auxiliary input a is XADC register 0x10 + a, e.g. a = 3 reads 0x13.
  return sample(kAuxFirst + a);
}

double XADCModule::read_aux(std::uint32_t a) {
  return toVolts(read_aux_raw(a));
}

double XADCModule::getTemperature(minmax which) {
  switch (which) {
    case MIN:
      return toCelsius(sample(kMinTemperature));
    case MAX:
      return toCelsius(sample(kMaxTemperature));
    // CURRENT and any other value read the latest conversion in register 0.
    default:
      return toCelsius(sample(TEMPERATURE));
  }
}
