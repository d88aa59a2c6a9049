// LTC2688: 16-channel, 16-bit DAC on the SPI bridge, used here with 12-bit codes over a
// -2.5 V ... +2.5 V span.
//
// Every transaction is a 4-byte frame (clock polarity 0, phase 0): a command byte and three data
// bytes; the chip answers the previous frame's read request in the next frame. Commands used:
// 0x0n write code n, 0x7C update all, 0x70 configuration, 0x7A span of all, 0x71 power-down
// word, 0x80 | n read code n, 0xF0 read configuration, 0xFF no operation.
//
// Metadata: 2 channel count (default 16).
#pragma once

#include "tdcexport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "modules/dacmodule.h"
#include "modules/spimodule.h"

class TDC_API SPI_LTC2688 : public DACModule, public SPIModule::SPIDevice {
 public:
  // The module's name in the module tree, "LTC2688 DAC Module".
  static const char* const NAME;
  // The firmware module type this class drives (0xF09F94B2).
  static const unsigned int TID;
  // Outputs on the chip.
  static constexpr std::uint32_t MAX_CHANNELS = 16;

  // Created by TDCBackend::loadModules below its SPI bridge (the node address is the slave
  // select). A chip this driver configured before keeps its outputs (their codes are read
  // back); any other chip is configured and every output set to 0 V (mid-span). Throws
  // std::invalid_argument for more than MAX_CHANNELS channels, std::runtime_error("SPI I/O
  // error") when the chip does not answer. Calls on one object are serialised.
  SPI_LTC2688(hwlink& link, unsigned int index, TDCBackend& backend,
              TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }
  // True when the slave select exists on the bridge (the chip has no identification).
  bool isPresent() override;

  // The list form of DACModule::setChannelStatus.
  using DACModule::setChannelStatus;
  // The list form of DACModule::setVoltage.
  using DACModule::setVoltage;
  std::error_code setChannelStatus(const std::vector<std::uint8_t>& channels, Status status,
                                   Status others) override;
  std::error_code setChannelStatus(std::uint8_t channel, Status status) override;
  std::error_code setVoltage(const std::vector<std::uint8_t>& channels, double volts) override;
  std::error_code setVoltage(std::uint8_t channel, double volts) override;
  std::pair<std::error_code, double> getVoltage(std::uint8_t channel) override;
  std::pair<std::error_code, Status> getChannelStatus(std::uint8_t channel) override;

 private:
  std::error_code send();

  // Serialises the calls: they share the frame, the answer and the caches.
  mutable std::mutex mutex;
  std::shared_ptr<SPIModule::bytes_t> frame;
  SPIModule::bytes_t answer;
  std::vector<std::uint16_t> codeCache;
  std::uint16_t powerDownWord = 0;
};
