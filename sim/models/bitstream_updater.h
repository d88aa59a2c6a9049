// Models of the bitstream updater firmware over a sparse configuration flash.
//
// Version 3 (UpdaterV3Model): the host writes 256-byte pages into the page window at 0x100;
// the last word of a page (0x1FC) commits it. A page written while the final flag (0x08) is set
// starts a new image when none is being written (the page itself is discarded and the image
// area erased) and ends the image otherwise.
//
// Version 4 (UpdaterV4Model): geometry from metadata (memory, page, sector, block size, image
// start, one spare word, the chip's name in words 6..9). A write to a request register does
// the work on the flash and, after the operation's time, pushes the status register (0x10) to
// the host: 0 for success, bit 1 write failed, bit 2 erase failed, bit 4 a request the chip
// does not serve. The page buffer is at 0x1000. Register requests (0x30 read, 0x34 write) carry
// the chip's request code and move its status registers to and from 0x40 and 0x44. The chip
// refuses to program or erase a protected byte, as its block-protection bits say.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "model.h"
#include "models/flash/sparseflash.h"

namespace tdcsim {

// The model for the node's version: 3 or 4 (others: a plain register block).
std::unique_ptr<ModuleModel> makeBitstreamUpdaterModel(const ModuleDesc& desc);

class UpdaterV3Model final : public RegisterBlock {
 public:
  static constexpr std::uint32_t FINAL = 0x08;
  static constexpr std::uint32_t PAGE_WINDOW = 0x100;
  static constexpr std::uint32_t PAGE_SIZE = 256;
  static constexpr std::uint64_t kDefaultFlashSize = 8u << 20;

  explicit UpdaterV3Model(const ModuleDesc& desc);
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;

  // Test access (call while the link is idle).
  const SparseFlash& flash() const { return flash_; }
  // Bytes of the last completed image (final page included), and how many were completed.
  std::uint64_t imageLength() const { return imageLength_; }
  unsigned int imagesCompleted() const { return completed_; }

 private:
  void commitPage();

  SparseFlash flash_;
  std::vector<std::uint32_t> window_;
  bool writing_ = false;
  std::uint64_t pointer_ = 0;
  std::uint64_t imageLength_ = 0;
  unsigned int completed_ = 0;
};

class UpdaterV4Model final : public RegisterBlock {
 public:
  static constexpr std::uint32_t STATUS = 0x10;
  static constexpr std::uint32_t REQ_PROGRAM = 0x14;
  static constexpr std::uint32_t REQ_READ = 0x18;
  static constexpr std::uint32_t REQ_SECTOR_ERASE = 0x1C;
  static constexpr std::uint32_t REQ_BLOCK_ERASE = 0x20;
  static constexpr std::uint32_t REQ_REG_READ = 0x30;
  static constexpr std::uint32_t REQ_REG_WRITE = 0x34;
  static constexpr std::uint32_t FLASH_REG0 = 0x40;
  static constexpr std::uint32_t FLASH_REG1 = 0x44;
  static constexpr std::uint32_t PAGE_BUFFER = 0x1000;

  static constexpr std::uint32_t WRITE_FAILED = 1u << 1;
  static constexpr std::uint32_t ERASE_FAILED = 1u << 2;
  static constexpr std::uint32_t UNSUPPORTED = 1u << 4;

  // Operation times (simulated).
  static constexpr SimTime kReadTime = kPsPerSecond / 100000;      // 10 us
  static constexpr SimTime kProgramTime = kPsPerSecond / 10000;    // 100 us
  static constexpr SimTime kSectorEraseTime = kPsPerSecond / 500;  // 2 ms
  static constexpr SimTime kBlockEraseTime = kPsPerSecond / 100;   // 10 ms

  explicit UpdaterV4Model(const ModuleDesc& desc);
  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;

  // Fault: the next status is pushed `delay` (simulated) later than the operation takes, e.g.
  // after the host stopped waiting. Safe from any thread.
  void delayNextStatus(SimTime delay) { lateBy_ = delay; }

  // Test access (call while the link is idle).
  const SparseFlash& flash() const { return flash_; }
  SparseFlash& flash() { return flash_; }
  FlashProtection& protection() { return protection_; }
  std::uint32_t requestCode() const { return code_; }

 private:
  void finish(std::uint32_t status, SimTime duration);
  std::uint32_t program(std::uint64_t address);
  std::uint32_t erase(std::uint64_t address, std::uint64_t unit);

  std::uint64_t memSize_;
  std::uint32_t pageSize_;
  std::uint32_t sectorSize_;
  std::uint32_t blockSize_;
  std::uint32_t code_ = 0;
  SparseFlash flash_;
  FlashProtection protection_;
  std::vector<std::uint32_t> buffer_;
  std::uint32_t status_ = 0;
  std::atomic<SimTime> lateBy_{0};
};

}  // namespace tdcsim
