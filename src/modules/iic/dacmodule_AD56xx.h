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

// An AD56xx DAC (see the file comment). The output range is 0 V to the reference; codes are
// the model's width. Thread-safe: each command's bus transfers are kept together.
class TDC_API IIC_AD56xx : public DACModule, public IIC2AXI::IICDevice {
 public:
  // The module's name in the module tree, "AD56xx DAC Module".
  static const char* const NAME;
  // The firmware module type this class drives (0x12C01000).
  static const unsigned int TID;

  // One supported part.
  struct ModelInfo {
    const char* name;                 // "AD5675R", ...
    std::uint32_t modelId;            // the number in metadata word 0 ("5675" as ASCII)
    std::uint32_t bits;               // code width
    std::uint32_t maxChannels;        // outputs of the part
    std::uint32_t bitMaskAddressing;  // 1: 4-channel command set (0x30 | mask, 0x90 read)
  };
  // Every supported part.
  static std::span<const ModelInfo> getModelInfo();
  // The part with this model number, or null.
  static const ModelInfo* findModel(std::uint32_t modelId);

  // Created by TDCBackend::loadModules below its I2C bridge. Reads the DAC codes back; when
  // all are 0 (a chip after power-up) it sets every output to half the reference, then powers
  // all outputs up. Throws std::invalid_argument for an unknown model or more channels than
  // the part has, std::runtime_error("I2C I/O error") when the chip does not answer.
  IIC_AD56xx(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
             std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }
  // The chip has no identification register: always true.
  bool isPresent() override { return true; }

  // The list form of DACModule::setChannelStatus.
  using DACModule::setChannelStatus;
  // The list form of DACModule::setVoltage.
  using DACModule::setVoltage;
  std::error_code setChannelStatus(const std::vector<std::uint8_t>& channels, Status status,
                                   Status others) override;
  // POWER_DOWN leaves the output in high impedance (three-state).
  std::error_code setChannelStatus(std::uint8_t channel, Status status) override;
  // The listed outputs change together (one update command).
  std::error_code setVoltage(const std::vector<std::uint8_t>& channels, double volts) override;
  // See DACModule::setVoltage.
  std::error_code setVoltage(std::uint8_t channel, double volts) override;
  std::pair<std::error_code, double> getVoltage(std::uint8_t channel) override;
  std::pair<std::error_code, Status> getChannelStatus(std::uint8_t channel) override;

  // The part named by the node's metadata.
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
