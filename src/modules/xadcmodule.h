// The FPGA's on-chip analogue monitor (XADC), read through the module's register window.
//
// XADC register r is the word at base + 0x200 + 4 * r; every sample is 12 bits in bits 15..4.
// The status registers 00h..06h hold the latest conversion of the temperature sensor and the
// supplies, 10h..1Fh the sixteen auxiliary inputs, 20h and 24h the highest and lowest
// temperature seen since power-up.
#pragma once

#include "tdcexport.h"

#include <cstdint>

#include "modules/tdcsoftwaremodule.h"

class TDC_API XADCModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "XADC".
  static const char* const NAME;
  // The firmware module type this class drives (0x58414443).
  static const unsigned int TID;

  // Status registers 00h..06h, in the order of the XADC register map.
  enum main_channels : std::uint32_t {
    TEMPERATURE = 0,
    VCCINT = 1,
    VCCAUX = 2,
    VP_VN = 3,
    VREFP = 4,
    VREFN = 5,
    VCCBRAM = 6,
  };
  // Number of main_channels.
  static constexpr std::uint32_t MAIN_CHANNELS = 7;
  // Auxiliary inputs VAUX0 ... VAUX15.
  static constexpr std::uint32_t AUX_CHANNELS = 16;

  // Which temperature getTemperature reads: MIN and MAX are the extremes the XADC recorded,
  // any other value the latest conversion.
  enum minmax : std::uint32_t { MIN = 0, MAX = 1, CURRENT = 2 };

  // Created by TDCBackend::loadModules; reads and writes nothing but the type check.
  XADCModule(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* parent,
             std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Volts (full scale 3 V). std::invalid_argument("No such ADC channel") for c >= 7.
  // Every channel is scaled as a supply sensor: for VP_VN, whose input range is 1 V on the
  // XADC, the input voltage is a third of the value.
  double read(main_channels c);
  // The 12-bit sample of a main channel (errors as read).
  std::uint16_t read_raw(main_channels c);
  // Volts (full scale 3 V). std::invalid_argument("No such ADC channel") for a >= 16.
  // As for VP_VN, the XADC's 1 V input range makes the input voltage a third of the value.
  double read_aux(std::uint32_t a);
  // The 12-bit sample of an auxiliary input (errors as read_aux).
  std::uint16_t read_aux_raw(std::uint32_t a);
  // Degrees Celsius.
  double getTemperature(minmax which = CURRENT);

  // Conversions of a 12-bit sample.
  static double toVolts(std::uint16_t sample);
  // The XADC temperature transfer function: sample x 503.975 / 4096 - 273.15.
  static double toCelsius(std::uint16_t sample);

 private:
  std::uint16_t sample(std::uint32_t xadcRegister);
};
