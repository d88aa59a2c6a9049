/*
 * Builds the bitstream updater model that matches the top byte of a node's version and implements
 * two updater generations over a sparse flash. Version 3 collects words in a page window, and
 * commitPage either opens an image (erasing the flash), stores the page at a running pointer, or
 * closes the image. Version 4 takes its geometry and chip identity from metadata and turns writes
 * to request registers into program, read, erase or protection-register operations. Each request
 * ends in finish, which stores the status and schedules its push to the host after the operation's
 * simulated time plus any injected delay.
 */
#include "models/bitstream_updater.h"

#include <algorithm>
#include <string>

namespace tdcsim {
namespace {

// Returns metadata word `index`, or `fallback` when the description is shorter, so version 4 still
// runs with partial metadata.
std::uint32_t meta(const ModuleDesc& desc, std::size_t index, std::uint32_t fallback) {
  return index < desc.metadata.size() ? desc.metadata[index] : fallback;
}

// Metadata words 6..9: the chip's name, four characters a word, most significant first.
std::string partName(const ModuleDesc& desc) {
  std::string name;
  // Stops when the metadata runs out, so a short description gives a name shorter than 16
  // characters, which matches no known part.
  for (std::size_t w = 6; w < 10 && w < desc.metadata.size(); ++w) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      name.push_back(static_cast<char>((desc.metadata[w] >> shift) & 0xFFu));
    }
  }
  return name;
}

}  // namespace

std::unique_ptr<ModuleModel> makeBitstreamUpdaterModel(const ModuleDesc& desc) {
  // The major version is the top byte: version 0x04010000 selects the version 4 model.
  switch (desc.version >> 24) {
    case 3:
      return std::make_unique<UpdaterV3Model>(desc);
    case 4:
      return std::make_unique<UpdaterV4Model>(desc);
    default:
      return std::make_unique<RegisterBlock>(desc);
  }
}

// --- version 3

UpdaterV3Model::UpdaterV3Model(const ModuleDesc& desc)
    : RegisterBlock(desc),
      flash_(desc.metadata.empty() ? kDefaultFlashSize : desc.metadata[0]),
      window_(PAGE_SIZE / 4, 0xFFFFFFFFu) {}

xfer_error UpdaterV3Model::write(std::uint32_t offset, std::uint32_t value) {
  if (offset >= PAGE_WINDOW && offset < PAGE_WINDOW + PAGE_SIZE) {
    // Offset 0x104 lands in word 1. The window is never cleared between pages, so a word the host
    // skips keeps the value from the previous page.
    window_[(offset - PAGE_WINDOW) / 4] = value;
    // Only a write to 0x1FC commits the page, whatever order the other words were written in.
    if (offset == PAGE_WINDOW + PAGE_SIZE - 4) commitPage();
    return xfer_error::ok;
  }
  return RegisterBlock::write(offset, value);
}

void UpdaterV3Model::commitPage() {
  const bool final = reg(FINAL) & 1u;
  // Outside an image, a final page opens a new image and is not stored itself, and a non-final
  // page is dropped.
  if (!writing_) {
    if (final) {
      writing_ = true;
      pointer_ = 0;
      flash_.erase(0, flash_.size());
    }
    return;
  }
  // A page past the end of the flash is not stored but still advances the pointer, so imageLength
  // counts it.
  if (pointer_ + PAGE_SIZE <= flash_.size()) {
    std::vector<std::uint8_t> bytes(PAGE_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = (window_[i / 4] >> (8 * (i % 4))) & 0xFFu;
    flash_.program(pointer_, bytes.data(), bytes.size());
  }
  pointer_ += PAGE_SIZE;
  if (final) {
    writing_ = false;
    // The length includes the final page: two pages plus the final one give 768.
    imageLength_ = pointer_;
    ++completed_;
  }
}

// --- version 4

UpdaterV4Model::UpdaterV4Model(const ModuleDesc& desc)
    : RegisterBlock(desc),
      memSize_(meta(desc, 0, 8u << 20)),
      pageSize_(std::max<std::uint32_t>(4, meta(desc, 1, 256) / 4 * 4)),
      sectorSize_(meta(desc, 2, 4096)),
      blockSize_(meta(desc, 3, 65536)),
      flash_(memSize_),
      buffer_(pageSize_ / 4, 0xFFFFFFFFu) {
  const std::string part = partName(desc);
  if (part == "S25FL064L%%%%%%%") {
    protection_.part = FlashPart::s25fl064l;
    code_ = 0xA80B76FB;
  } else if (part == "S25FL256Sxxxxxx0" || part == "S25FL128Sxxxxxx0") {
    protection_.part = FlashPart::s25flxxxs;
    code_ = 0xD95D3944;
  }
  // Power-on protection bits may be given as the values of the flash register words.
  if (auto it = desc.registers.find(FLASH_REG0); it != desc.registers.end()) {
    protection_.sr1 = it->second & 0xFFu;
  }
  if (auto it = desc.registers.find(FLASH_REG1); it != desc.registers.end()) {
    protection_.sr2 = it->second & 0xFFu;
  }
}

xfer_error UpdaterV4Model::read(std::uint32_t offset, std::uint32_t& value) {
  if (offset >= PAGE_BUFFER && offset < PAGE_BUFFER + pageSize_) {
    value = buffer_[(offset - PAGE_BUFFER) / 4];
    return xfer_error::ok;
  }
  if (offset == STATUS) {
    value = status_;
    return xfer_error::ok;
  }
  return RegisterBlock::read(offset, value);
}

xfer_error UpdaterV4Model::write(std::uint32_t offset, std::uint32_t value) {
  if (offset >= PAGE_BUFFER && offset < PAGE_BUFFER + pageSize_) {
    buffer_[(offset - PAGE_BUFFER) / 4] = value;
    return xfer_error::ok;
  }
  switch (offset) {
    case REQ_PROGRAM:
      finish(program(value), kProgramTime);
      return xfer_error::ok;
    case REQ_READ: {
      std::uint32_t status = WRITE_FAILED;
      // Rounds down to the page start: with 256-byte pages, address 0x1234 reads page 0x1200. An
      // out-of-range page leaves the buffer unchanged and reports WRITE_FAILED.
      const std::uint64_t page = value - value % pageSize_;
      if (page < memSize_) {
        const auto bytes = flash_.read(page, pageSize_);
        for (std::size_t w = 0; w < buffer_.size(); ++w) {
          buffer_[w] = std::uint32_t{bytes[4 * w]} | std::uint32_t{bytes[4 * w + 1]} << 8 |
                       std::uint32_t{bytes[4 * w + 2]} << 16 |
                       std::uint32_t{bytes[4 * w + 3]} << 24;
        }
        status = 0;
      }
      finish(status, kReadTime);
      return xfer_error::ok;
    }
    case REQ_SECTOR_ERASE:
      finish(erase(value, sectorSize_), kSectorEraseTime);
      return xfer_error::ok;
    case REQ_BLOCK_ERASE:
      finish(erase(value, blockSize_), kBlockEraseTime);
      return xfer_error::ok;
    case REQ_REG_READ:
      // A code other than the chip's is answered with UNSUPPORTED, and neither the registers nor
      // the protection change.
      if (value != code_) {
        finish(UNSUPPORTED, kReadTime);
        return xfer_error::ok;
      }
      // Copies the chip's registers into the plain registers so the host can read them at 0x40 and
      // 0x44.
      RegisterBlock::write(FLASH_REG0, protection_.sr1);
      RegisterBlock::write(FLASH_REG1, protection_.sr2);
      finish(0, kReadTime);
      return xfer_error::ok;
    case REQ_REG_WRITE:
      if (value != code_) {
        finish(UNSUPPORTED, kReadTime);
        return xfer_error::ok;
      }
      protection_.sr1 = reg(FLASH_REG0) & 0xFFu;
      protection_.sr2 = reg(FLASH_REG1) & 0xFFu;
      finish(0, kProgramTime);
      return xfer_error::ok;
    default:
      return RegisterBlock::write(offset, value);
  }
}

std::uint32_t UpdaterV4Model::program(std::uint64_t address) {
  const std::uint64_t page = address - address % pageSize_;
  // A page beyond the memory, or one the protection covers, is refused before the flash is
  // touched.
  if (page >= memSize_ || protection_.covers(memSize_, page, pageSize_)) return WRITE_FAILED;
  std::vector<std::uint8_t> bytes(pageSize_);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = (buffer_[i / 4] >> (8 * (i % 4))) & 0xFFu;
  flash_.program(page, bytes.data(), bytes.size());
  return 0;
}

std::uint32_t UpdaterV4Model::erase(std::uint64_t address, std::uint64_t unit) {
  if (unit == 0) return UNSUPPORTED;
  // Aligns down to the unit: with 4096-byte sectors, address 0x5123 erases 0x5000 to 0x5FFF.
  const std::uint64_t first = address - address % unit;
  if (first >= memSize_ || protection_.covers(memSize_, first, unit)) return ERASE_FAILED;
  flash_.erase(first, unit);
  return 0;
}

void UpdaterV4Model::finish(std::uint32_t status, SimTime duration) {
  status_ = status;
  Firmware* fw = firmware();
  if (fw == nullptr) return;
  // exchange consumes the injected delay, so it affects one status only.
  const SimTime late = lateBy_.exchange(0);
  const std::uint32_t at = desc().address + STATUS;
  // status_ changes immediately, so a read of STATUS sees the new value before its push arrives.
  fw->schedule(fw->now() + duration + late, [fw, at, status] { fw->push(at, {status}); });
}

}  // namespace tdcsim
