// AD5675R / AD5671R (8 channels) and AD5696R / AD5695R / AD5694R (4 channels) DACs on the I2C
// bridge.
//
// Every command is one I2C write of a command byte and two data bytes: 0x1n write input
// register n, 0x20 update the DAC registers of a channel mask, 0x30 | mask write and update the
// masked channels (4-channel parts), 0x40 power-down word, 0x90 read-back (enable on the 8-channel
// parts, read command on the 4-channel ones), 0xB0 write and update every channel. Codes sit
// left-aligned in the 16-bit data word.
//
// Metadata: 0 model number as ASCII digits ("5675" = 0x35363735), 1 reference in microvolts
// (0: 2.5 V), 2 channel count (default 4).
#pragma once

#include "tdcexport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "modules/dacmodule.h"
#include "modules/iicmodule.h"

class TDC_API IIC_AD56xx : public DACModule, public IIC2AXI::IICDevice {
 public:
  static const char* const NAME;
  static const unsigned int TID;

  struct ModelInfo {
    const char* name;
    std::uint32_t modelId;
    std::uint32_t bits;
    std::uint32_t maxChannels;
    std::uint32_t bitMaskAddressing;
  };
  static std::span<const ModelInfo> getModelInfo();
  static const ModelInfo* findModel(std::uint32_t modelId);

  IIC_AD56xx(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
             std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }
  bool isPresent() override { return true; }

  using DACModule::setChannelStatus;
  using DACModule::setVoltage;
  std::error_code setChannelStatus(const std::vector<std::uint8_t>& channels, Status status,
                                   Status others) override;
  std::error_code setChannelStatus(std::uint8_t channel, Status status) override;
  std::error_code setVoltage(const std::vector<std::uint8_t>& channels, double volts) override;
  std::error_code setVoltage(std::uint8_t channel, double volts) override;
  std::pair<std::error_code, double> getVoltage(std::uint8_t channel) override;
  std::pair<std::error_code, Status> getChannelStatus(std::uint8_t channel) override;

  const ModelInfo& model() const { return *info; }

 private:
  struct Config;
  IIC_AD56xx(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
             std::shared_ptr<const Node> node, const Config& config);
  static Config configure(const Node& node);

  std::error_code command(std::uint8_t cmd, std::uint8_t high, std::uint8_t low);
  void readBack();

  const ModelInfo* info = nullptr;
  std::uint32_t bitMaskAddressing = 0;
  std::vector<std::uint32_t> codeCache;
  std::uint16_t powerDownWord = 0;
};
