/*
 * Drives an I2C EEPROM-style memory through its parent IIC2AXI bridge: each memory address is
 * split into a device address (node address plus the address bits above 8) and a register byte
 * (the low 8 bits). The constructor only checks the parent and the four metadata words. write and
 * read both call checkRange before taking `mutex`, then loop chunk by chunk. Before every chunk,
 * waitWriteCycle sleeps until `busyUntil`, which write moves forward by the write cycle time after
 * each page, so a read also waits out a page write still in progress.
 */
#include "modules/iic/iicmemory.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <thread>

#include "vizerologger.h"

const char* const IICMemory::NAME = "IIC memory";
const unsigned int IICMemory::TID = 0x12C04000;

namespace {

// A memory's block of 256 bytes behind one device address.
constexpr std::uint32_t kBlock = 256;

}  // namespace

IICMemory::IICMemory(hwlink& link, unsigned int index, TDCBackend& backend,
                     TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{1, 0, 0}) {
  checkTypeID();
  if (this->parent == nullptr) {
    VZ_LOG_ERROR("IIC memory can not be orphane - Please make me a children of IIC2AXI Module");
    throw bad_parent();
  }
  // Both the type ID and the dynamic_cast must agree, because bridge() later static_casts `parent`
  // to IIC2AXI without checking again.
  if (this->parent->typeID() != IIC2AXI::TID || dynamic_cast<IIC2AXI*>(this->parent) == nullptr) {
    VZ_LOG_ERROR("My parent is not a IIC2AXI (TID = 0x{:08x})", this->parent->typeID());
    throw bad_parent();
  }
  const auto& metadata = this->node->metadata;
  if (metadata.size() < 4) {
    VZ_LOG_ERROR(
        "Missing required metadata: needs 4 (memory ID, memory size, page size, write cycle "
        "time), found only {:d}",
        metadata.size());
    throw missing_required_metadata();
  }
  id = metadata[0];
  memorySize = metadata[1];
  page = metadata[2];
  cycle = std::chrono::milliseconds(metadata[3]);
  // has_single_bit also rejects 0; write finds the offset inside a page as at & (page - 1), which
  // only works for a power of two.
  if (!std::has_single_bit(page)) {
    VZ_LOG_ERROR("IIC memory page size {:d} is not a power of two", page);
    throw std::invalid_argument("IIC memory page size must be a power of two");
  }
}

IIC2AXI& IICMemory::bridge() {
  return static_cast<IIC2AXI&>(*parent);
}

std::error_code IICMemory::checkRange(std::uint32_t address, std::uint64_t length) const {
  // Summed in 64 bits so address + length cannot wrap around. Example: a memory of 4096 bytes, 16
  // bytes at 0xFF8 gives end 0x1008, which is past the size, so the result is bad_address.
  const std::uint64_t end = std::uint64_t{address} + length;
  if (end > memorySize) {
    VZ_LOG_ERROR("IIC memory access of {:d} bytes at 0x{:x} exceeds its size ({:d} bytes)", length,
                 address, memorySize);
    return std::make_error_code(std::errc::bad_address);
  }
  if (length > 0) {
    // The last byte is at end - 1. Example: node address 0x50 and 16 bytes at 0xFF0 give last byte
    // 0xFFF and device 0x50 + 0xF = 0x5F. A zero length skips this check.
    const std::uint64_t lastDevice = (node->address & 0xFFFF) + ((end - 1) >> 8);
    if (lastDevice > IIC2AXI::MAX_DEVICE_ADDRESS) {
      VZ_LOG_ERROR("IIC memory address 0x{:x} lies beyond the 7-bit device addresses", end - 1);
      return std::make_error_code(std::errc::bad_address);
    }
  }
  return {};
}

void IICMemory::waitWriteCycle() {
  const auto now = std::chrono::steady_clock::now();
  // `busyUntil` starts at the clock's epoch, so the first access never sleeps.
  if (now < busyUntil) std::this_thread::sleep_for(busyUntil - now);
}

std::error_code IICMemory::write(std::uint32_t address, std::shared_ptr<const bytes_t> data) {
  if (!data) return std::make_error_code(std::errc::invalid_argument);
  if (const std::error_code ec = checkRange(address, data->size())) return ec;
  // Locked only after the range check, so a rejected range never waits for other threads.
  std::lock_guard<std::mutex> lock(mutex);
  const auto base = static_cast<std::uint16_t>(node->address & 0xFFFF);
  std::size_t done = 0;
  while (done < data->size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    // To the end of the page, and never across a device address.
    const std::size_t chunk = std::min<std::size_t>(
        {page - (at & (page - 1)), kBlock - (at & 0xFF), data->size() - done});
    auto words = std::make_shared<IIC2AXI::words_t>(
        data->begin() + static_cast<long>(done), data->begin() + static_cast<long>(done + chunk));
    waitWriteCycle();
    const std::error_code ec = bridge().write(static_cast<std::uint16_t>(base + (at >> 8)),
                                              static_cast<std::uint8_t>(at & 0xFF), words);
    // Set whether or not the transfer succeeded, so the next access waits a full cycle either way.
    busyUntil = std::chrono::steady_clock::now() + cycle;
    if (ec) {
      VZ_LOG_ERROR("Error writing {:d} bytes at 0x{:x} of the IIC memory: {:s}", chunk, at,
                   ec.message());
      // Pages written before the failure stay in the memory.
      return ec;
    }
    done += chunk;
  }
  return {};
}

std::pair<std::error_code, IICMemory::bytes_t> IICMemory::read(std::uint32_t address,
                                                               std::uint32_t length) {
  bytes_t out;
  if (const std::error_code ec = checkRange(address, length)) return {ec, out};
  std::lock_guard<std::mutex> lock(mutex);
  const auto base = static_cast<std::uint16_t>(node->address & 0xFFFF);
  out.reserve(length);
  while (out.size() < length) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(out.size());
    // One read per device address: the register byte does not carry into the device bits.
    const auto chunk = static_cast<std::uint16_t>(
        std::min<std::size_t>(kBlock - (at & 0xFF), length - out.size()));
    waitWriteCycle();
    auto [ec, words] = bridge().read(static_cast<std::uint16_t>(base + (at >> 8)),
                                     static_cast<std::uint8_t>(at & 0xFF), chunk);
    // A reply longer than asked is cut to `chunk`; a shorter one is kept and then reported as
    // xfer_error::bad_length.
    const std::size_t got = std::min<std::size_t>(words ? words->size() : 0, chunk);
    for (std::size_t i = 0; i < got; ++i) out.push_back(static_cast<std::uint8_t>((*words)[i]));
    if (ec || got < chunk) {
      if (!ec) ec = make_error_code(xfer_error::bad_length);
      VZ_LOG_ERROR("Error reading {:d} bytes at 0x{:x} of the IIC memory: {:s}", chunk, at,
                   ec.message());
      // `out` holds every byte received before the failure, including those of the short chunk.
      return {ec, out};
    }
  }
  return {{}, out};
}
