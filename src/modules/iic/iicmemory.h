// An EEPROM-type memory on the I2C bus (24Cxx family and alike).
//
// Memory address a is register byte (a & 0xFF) of I2C device (node address + (a >> 8)): the
// address bits above 8 extend the device address, so a 4 KiB memory at 0x50 answers at
// 0x50 ... 0x5F. Writes go one page at a time (the chip wraps inside a page) and the chip
// ignores the bus for the write cycle time after each one.
//
// Metadata: 0 memory ID, 1 size in bytes, 2 page size in bytes (a power of two), 3 write
// cycle time in milliseconds.
#pragma once

#include "tdcexport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "modules/iicmodule.h"

class TDC_API IICMemory : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "IIC memory".
  static const char* const NAME;
  // The firmware module type this class drives (0x12C04000).
  static const unsigned int TID;

  // Memory contents, one byte per entry.
  using bytes_t = std::vector<std::uint8_t>;

  // Created by TDCBackend::loadModules below its I2C bridge (the node address is the first
  // device address). Touches nothing on the bus. Throws bad_parent without an I2C bridge,
  // missing_required_metadata for fewer than four metadata words, std::invalid_argument for a
  // page size that is not a power of two.
  IICMemory(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
            std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Metadata word 0, the memory ID the firmware publishes (not read from the chip).
  std::uint32_t memoryID() const { return id; }
  // Bytes the memory holds (addresses 0 ... size() - 1).
  std::uint32_t size() const { return memorySize; }
  // Bytes written per page write.
  std::uint32_t pageSize() const { return page; }
  // How long the chip is busy after each page write.
  std::chrono::milliseconds writeCycleTime() const { return cycle; }

  // Writes the bytes from `address` on, one page at a time, waiting the write cycle time
  // before each page after the first. std::errc::bad_address when the range leaves the memory
  // (or the 7-bit device addresses) and nothing is written; std::errc::invalid_argument for
  // null data; otherwise the error of the first page that failed (later pages are not
  // written).
  std::error_code write(std::uint32_t address, std::shared_ptr<const bytes_t> data);
  // Reads `length` bytes from `address` on. Range errors as for write; on a bus error the
  // bytes read before it.
  std::pair<std::error_code, bytes_t> read(std::uint32_t address, std::uint32_t length);

 private:
  IIC2AXI& bridge();
  // The I2C device that holds memory address `address`, or nothing past 7 bits.
  std::error_code checkRange(std::uint32_t address, std::uint64_t length) const;
  // Waits until the last page write's cycle is over. Under `mutex`.
  void waitWriteCycle();

  std::uint32_t id = 0;
  std::uint32_t memorySize = 0;
  std::uint32_t page = 0;
  std::chrono::milliseconds cycle{0};

  std::mutex mutex;
  std::chrono::steady_clock::time_point busyUntil{};
};
