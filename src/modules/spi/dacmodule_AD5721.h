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
#include <mutex>

#include "modules/dacmodule.h"
#include "modules/spimodule.h"

class TDC_API SPI_AD5721 : public DACModule, public SPIModule::SPIDevice {
 public:
  // The module's name in the module tree, "AD5721 DAC Module".
  static const char* const NAME;
  // The firmware module type this class drives (0xF09F94B3).
  static const unsigned int TID;

  // Created by TDCBackend::loadModules below its SPI bridge (the node address is the slave
  // select). A chip whose control register is not the driver's (bipolar span, output on) is
  // reset and configured; the code in force is read back. Throws std::runtime_error("SPI I/O
  // error") when the chip does not answer. Calls on one object are serialised.
  SPI_AD5721(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
             std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }
  // True when the slave select exists on the bridge (the chip has no identification).
  bool isPresent() override;

  // The list form of DACModule::setChannelStatus.
  using DACModule::setChannelStatus;
  // The list form of DACModule::setVoltage.
  using DACModule::setVoltage;
  std::error_code setChannelStatus(std::uint8_t channel, Status status) override;
  std::error_code setVoltage(std::uint8_t channel, double volts) override;
  std::pair<std::error_code, double> getVoltage(std::uint8_t channel) override;

 private:
  std::error_code send();

  // Serialises the calls: they share the frame, the answer and the cache.
  mutable std::mutex mutex;
  std::shared_ptr<SPIModule::bytes_t> frame;
  SPIModule::bytes_t answer;
  std::uint16_t codeCache = 0;
};
