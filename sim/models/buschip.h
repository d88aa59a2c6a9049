// Chips behind the firmware's bus bridges.
//
// A chip model has no registers on the link: the bridge model that owns its parent node finds
// it among its children when the instrument binds, and hands it the bus transactions addressed
// to it (its node address is its 7-bit I2C address or its slave-select number). Chip models run
// under the instrument's bus lock like every other model.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model.h"

namespace tdcsim {

// Base of the chip models: the link never reaches them directly.
class BusChipModel : public ModuleModel {
 public:
  // Constructed like any ModuleModel.
  using ModuleModel::ModuleModel;
  // No registers on the link: decerr.
  xfer_error read(std::uint32_t, std::uint32_t&) override { return xfer_error::decerr; }
  // No registers on the link: decerr.
  xfer_error write(std::uint32_t, std::uint32_t) override { return xfer_error::decerr; }
  void setPowerOnValue(std::uint32_t, std::uint32_t) override {}
};

// A chip on the I2C bus. The bridge has already seen the chip acknowledge its address.
class I2cChip {
 public:
  virtual ~I2cChip() = default;
  // A write of the register (command) byte and then `data`. False: the chip did not acknowledge
  // a byte.
  virtual bool i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) = 0;
  // The register byte is written, then out.size() bytes are read. False: the chip did not
  // acknowledge the register byte.
  virtual bool i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) = 0;
  // How many consecutive addresses the chip answers at, from its node address on: a memory
  // whose address bits above the register byte extend the device address answers at several.
  virtual unsigned i2cAddressCount() const { return 1; }
  // The chip as it answers at node address + offset (1 ... i2cAddressCount() - 1).
  virtual I2cChip* i2cAlias(unsigned offset) {
    (void)offset;
    return this;
  }
};

// A chip on one slave select of the SPI bus.
class SpiChip {
 public:
  virtual ~SpiChip() = default;
  // One transaction with the select held active: the bytes shifted out to the chip, and the
  // bytes it shifts back meanwhile (same length).
  virtual std::vector<std::uint8_t> spiTransfer(bool cpol, bool cpha,
                                                std::span<const std::uint8_t> mosi) = 0;
};

}  // namespace tdcsim
