/*
 * Simulates an EEPROM held as one byte vector. The object itself answers for the first 256 bytes,
 * and one Block per further device address answers for the next 256-byte slice through i2cAlias.
 * All of them go through writeAt and readAt, which share the page wrapping, the write counter and
 * the busy window that each write starts.
 */
#include "models/iic/iicmemory_model.h"

#include <algorithm>
#include <bit>

namespace tdcsim {

// The memory as one further device address sees it.
class IicMemoryModel::Block final : public I2cChip {
 public:
  // The base is the block's index times 256, so a register byte offsets into that block's slice.
  Block(IicMemoryModel& memory, std::uint32_t base) : memory_(memory), base_(base) {}
  bool i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) override {
    return memory_.writeAt(base_ + reg, data);
  }
  bool i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) override {
    return memory_.readAt(base_ + reg, out);
  }

 private:
  IicMemoryModel& memory_;
  std::uint32_t base_;
};

namespace {

std::uint32_t metadata(const ModuleDesc& desc, std::size_t i, std::uint32_t fallback) {
  return i < desc.metadata.size() ? desc.metadata[i] : fallback;
}

// A memory larger than the 7-bit addresses could reach would only waste room.
constexpr std::uint32_t kMaxSize = 128 * 256;

}  // namespace

IicMemoryModel::IicMemoryModel(const ModuleDesc& desc) : BusChipModel(desc) {
  // The default size is 256 and the maximum is 32768. A size of 0 leaves the memory empty, and
  // every access to it is refused.
  memory_.assign(std::min(metadata(desc, 1, 256), kMaxSize), 0xFF);
  const std::uint32_t page = metadata(desc, 2, 16);
  // A page that is no power of two would not be a chip; write byte by byte then.
  page_ = std::has_single_bit(page) ? std::min<std::uint32_t>(page, 256) : 1;
  // Milliseconds are converted to simulated time; the default is 5 ms.
  cycle_ = static_cast<SimTime>(metadata(desc, 3, 5)) * (kPsPerSecond / 1000);
  // Example: 2048 bytes give 8 addresses, so there are 7 blocks with bases 256 ... 1792.
  for (unsigned b = 1; b < i2cAddressCount(); ++b)
    blocks_.push_back(std::make_unique<Block>(*this, b * 256));
}

IicMemoryModel::~IicMemoryModel() = default;

unsigned IicMemoryModel::i2cAddressCount() const {
  return std::max<unsigned>(1, static_cast<unsigned>((memory_.size() + 255) / 256));
}

I2cChip* IicMemoryModel::i2cAlias(unsigned offset) {
  // Offset 0, or one past the blocks, falls back to the object itself.
  if (offset == 0 || offset > blocks_.size()) return this;
  return blocks_[offset - 1].get();
}

void IicMemoryModel::start() {
  busyUntil_ = 0;
}

bool IicMemoryModel::busy() const {
  // Without firmware there is no clock, so the chip is never busy.
  return firmware() != nullptr && firmware()->now() < busyUntil_;
}

bool IicMemoryModel::writeAt(std::uint32_t address, std::span<const std::uint8_t> data) {
  if (busy() || memory_.empty()) return false;
  if (data.empty()) return true;  // sets the address pointer only
  // Since page_ is a power of two, the mask finds the page start. With page 16, 4 bytes at 0x1E
  // land at 0x1E, 0x1F, 0x10 and 0x11.
  const std::uint32_t pageStart = address & ~(page_ - 1);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint32_t at =
        pageStart + static_cast<std::uint32_t>((address - pageStart + i) % page_);
    // Bytes beyond a memory that ends mid-block are dropped.
    if (at < memory_.size()) memory_[at] = data[i];
  }
  // A write counts as one page write whatever its length.
  ++pageWrites_;
  if (firmware()) busyUntil_ = firmware()->now() + cycle_;
  return true;
}

bool IicMemoryModel::readAt(std::uint32_t address, std::span<std::uint8_t> out) {
  if (busy() || memory_.empty()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = memory_[(address + i) % memory_.size()];
  return true;
}

bool IicMemoryModel::i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) {
  return writeAt(reg, data);
}

bool IicMemoryModel::i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) {
  return readAt(reg, out);
}

}  // namespace tdcsim
