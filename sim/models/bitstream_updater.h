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

// The version 3 updater (see the top of the file).
class UpdaterV3Model final : public RegisterBlock {
 public:
  static constexpr std::uint32_t FINAL = 0x08;                  // bit 0: final flag
  static constexpr std::uint32_t PAGE_WINDOW = 0x100;           // the page, one word per register
  static constexpr std::uint32_t PAGE_SIZE = 256;               // bytes of a page
  static constexpr std::uint64_t kDefaultFlashSize = 8u << 20;  // bytes, without metadata word 0

  // A blank flash of metadata word 0 bytes (kDefaultFlashSize without it).
  explicit UpdaterV3Model(const ModuleDesc& desc);
  // Fills the page window and commits a page at its last word; other offsets are plain
  // registers.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;

  // Test access (call while the link is idle).
  const SparseFlash& flash() const { return flash_; }
  // Bytes of the last completed image (final page included), and how many were completed.
  std::uint64_t imageLength() const { return imageLength_; }
  // Images completed since power-on (see imageLength()).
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

// The version 4 updater (see the top of the file).
class UpdaterV4Model final : public RegisterBlock {
 public:
  // Register offsets. A request register is written with the flash byte address it works on
  // (the register requests: with the chip's request code).
  static constexpr std::uint32_t STATUS = 0x10;       // result of the last request, pushed
  static constexpr std::uint32_t REQ_PROGRAM = 0x14;  // programs the page buffer at the address
  static constexpr std::uint32_t REQ_READ =
      0x18;  // reads the page holding the address into the buffer
  static constexpr std::uint32_t REQ_SECTOR_ERASE = 0x1C;  // erases the sector at the address
  static constexpr std::uint32_t REQ_BLOCK_ERASE = 0x20;   // erases the block at the address
  static constexpr std::uint32_t REQ_REG_READ = 0x30;      // chip status registers to FLASH_REG0/1
  static constexpr std::uint32_t REQ_REG_WRITE = 0x34;     // FLASH_REG0/1 to the chip's registers
  static constexpr std::uint32_t FLASH_REG0 = 0x40;        // chip status register 1 (low byte)
  static constexpr std::uint32_t FLASH_REG1 = 0x44;        // chip status/configuration register 2
  static constexpr std::uint32_t PAGE_BUFFER = 0x1000;     // one page, least significant byte first

  // Status bits.
  static constexpr std::uint32_t WRITE_FAILED = 1u << 1;  // program or read refused
  static constexpr std::uint32_t ERASE_FAILED = 1u << 2;  // erase refused (protected, out of range)
  static constexpr std::uint32_t UNSUPPORTED = 1u << 4;   // a request code the chip does not serve

  // Operation times (simulated).
  static constexpr SimTime kReadTime = kPsPerSecond / 100000;      // 10 us
  static constexpr SimTime kProgramTime = kPsPerSecond / 10000;    // 100 us
  static constexpr SimTime kSectorEraseTime = kPsPerSecond / 500;  // 2 ms
  static constexpr SimTime kBlockEraseTime = kPsPerSecond / 100;   // 10 ms

  // A blank flash with the metadata's geometry; the chip's protection from the description's
  // power-on values of FLASH_REG0 and FLASH_REG1.
  explicit UpdaterV4Model(const ModuleDesc& desc);
  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // Fills the page buffer or runs a request (see the registers); other offsets are plain.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;

  // Fault: the next status is pushed `delay` (simulated) later than the operation takes, e.g.
  // after the host stopped waiting. Safe from any thread.
  void delayNextStatus(SimTime delay) { lateBy_ = delay; }

  // Test access (call while the link is idle).
  const SparseFlash& flash() const { return flash_; }
  // The flash, to change (e.g. preload an image or damage one).
  SparseFlash& flash() { return flash_; }
  // The chip's block-protection state, to change.
  FlashProtection& protection() { return protection_; }
  // The request code of the chip named in the metadata (0 for a chip the model does not know:
  // register requests are then unsupported).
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
