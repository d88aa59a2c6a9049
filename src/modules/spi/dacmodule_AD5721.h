// AD5721: single-channel 12-bit DAC on the SPI bridge, -2.46 V ... +2.46 V.
//
// Every transaction is a 3-byte frame (clock polarity 0, phase 1): a command byte and a 16-bit
// data word; read requests are answered in the next frame. Commands used: 0x03 write and update
// the code, 0x04 control register, 0x0B read the code, 0x0C read the control register, 0x0F
// software full reset, 0x00 no operation. The chip has no output power-down.
#pragma once

#include "tdcexport.h"

#include <cstdint>
#include <memory>

#include "modules/dacmodule.h"
#include "modules/spimodule.h"

class TDC_API SPI_AD5721 : public DACModule, public SPIModule::SPIDevice {
 public:
  static const char* const NAME;
  static const unsigned int TID;

  SPI_AD5721(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
             std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }
  bool isPresent() override;

  using DACModule::setChannelStatus;
  using DACModule::setVoltage;
  std::error_code setChannelStatus(std::uint8_t channel, Status status) override;
  std::error_code setVoltage(std::uint8_t channel, double volts) override;
  std::pair<std::error_code, double> getVoltage(std::uint8_t channel) override;

 private:
  std::error_code send();

  std::shared_ptr<SPIModule::bytes_t> frame;
  SPIModule::bytes_t answer;
  std::uint16_t codeCache = 0;
};
