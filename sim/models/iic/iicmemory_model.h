// Model of an I2C EEPROM of the 24Cxx kind whose address bits above the register byte extend
// the device address (a 2 KiB memory at 0x50 answers at 0x50 ... 0x57).
//
// Metadata as the host reads it: 0 memory ID, 1 size in bytes, 2 page size, 3 write cycle
// time in milliseconds. The memory starts erased (0xFF). A write with data stores them into
// one page, wrapping at the page end as the chip does, and starts the write cycle: until it is
// over (simulated time) the chip acknowledges nothing. A read runs on through the whole memory
// and wraps at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "models/buschip.h"

namespace tdcsim {

// An I2C EEPROM (see the top of the file).
class IicMemoryModel final : public BusChipModel, public I2cChip {
 public:
  // Erased memory of the size and page size the metadata gives.
  explicit IicMemoryModel(const ModuleDesc& desc);
  ~IicMemoryModel() override;

  bool i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) override;
  bool i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) override;
  unsigned i2cAddressCount() const override;
  I2cChip* i2cAlias(unsigned offset) override;
  // Simulated time restarts at 0 when the link opens again: the write cycle of an earlier
  // session (milliseconds) is over, not stretched by however long that session had run.
  void start() override;

  // The whole memory.
  const std::vector<std::uint8_t>& contents() const { return memory_; }
  // Page size in bytes.
  std::uint32_t pageSize() const { return page_; }
  // Page writes since power-on.
  std::uint64_t pageWrites() const { return pageWrites_; }
  // True during a write cycle (the chip acknowledges nothing).
  bool busy() const;

 private:
  class Block;
  bool writeAt(std::uint32_t address, std::span<const std::uint8_t> data);
  bool readAt(std::uint32_t address, std::span<std::uint8_t> out);

  std::vector<std::uint8_t> memory_;
  std::uint32_t page_ = 1;
  SimTime cycle_ = 0;
  SimTime busyUntil_ = 0;
  std::uint64_t pageWrites_ = 0;
  std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace tdcsim
