// Version 4 of the bitstream updater: page-level access to the configuration flash.
//
// The host fills the page buffer and asks the firmware to program, read or erase flash through
// request registers; the firmware answers each request by pushing its status register. The
// flash geometry comes from the node's metadata: memory size, page size, sector size (0: no
// sector erase), block size (0: no block erase), image start, and one word kept as it is.
#pragma once

#include "tdcexport.h"

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "modules/bitstreamupdatermodule.h"

class TDC_API BitstreamUpdaterModule_v4 : public BitstreamUpdaterModule {
 public:
  // Register offsets from the module base.
  static constexpr unsigned int V4_STATUS = 0x10;       // pushed by the firmware after each request
  static constexpr unsigned int V4_REQ_PROGRAM = 0x14;  // page buffer -> flash page
  static constexpr unsigned int V4_REQ_READ = 0x18;     // flash page -> page buffer
  static constexpr unsigned int V4_REQ_SECTOR_ERASE = 0x1C;  // erase the sector at an address
  static constexpr unsigned int V4_REQ_BLOCK_ERASE = 0x20;   // erase the block at an address
  static constexpr unsigned int V4_REQ_REG_READ = 0x30;      // chip status registers -> REG0/1
  static constexpr unsigned int V4_REQ_REG_WRITE = 0x34;     // REG0/1 -> chip status registers
  static constexpr unsigned int V4_FLASH_REG0 = 0x40;        // copy of status register 0
  static constexpr unsigned int V4_FLASH_REG1 = 0x44;        // copy of status register 1
  static constexpr unsigned int V4_PAGE_BUFFER = 0x1000;     // one page, little-endian words

  // Status bits the firmware pushes.
  static constexpr std::uint32_t STATUS_BUSY = 1u << 0;
  static constexpr std::uint32_t STATUS_WRITE_FAILED = 1u << 1;   // programming failed
  static constexpr std::uint32_t STATUS_ERASE_FAILED = 1u << 2;   // erasing failed
  static constexpr std::uint32_t STATUS_VERIFY_FAILED = 1u << 3;  // read-back differed

  // Errors of a request, as std::error_code of category(). spi_write and spi_erase compare
  // equal to std::errc::io_error, busy to std::errc::device_or_resource_busy.
  enum class error : int {
    none = 0,
    unknown = 1,
    spi_write = 2,  // "SPI write error"
    spi_erase = 3,  // "SPI erase error"
    verify = 4,     // "In-FPGA verify error"
    busy = 5,       // "SPI memory busy"
    timeout = 6,    // "Timeout waiting module response" (no status within requestTimeout)
  };
  // The category of `error` codes, named "Bitstream updater v4".
  static const std::error_category& category() noexcept;
  // The error a status word reports.
  static error decodeStatus(std::uint32_t status);

  // The flash chip's status registers 0 and 1 (their bits are the chip's; see the chip
  // classes for the protection bits).
  enum Reg : unsigned int { REG0 = 0, REG1 = 1 };

  // `requestCode` is passed on to the firmware with every flash-register request. Throws
  // std::invalid_argument for a geometry the updater can't work with.
  BitstreamUpdaterModule_v4(hwlink& link, unsigned int index, TDCBackend& backend,
                            TDCSoftwareModule* const parent, std::shared_ptr<const Node> node,
                            std::uint32_t requestCode);
  ~BitstreamUpdaterModule_v4() override;

  // The protected addresses are first <= a < second. The generic updater knows no scheme and
  // throws std::runtime_error("Operation not supported").
  virtual std::pair<std::uint32_t, std::uint32_t> getProtectedRegion();
  // Protects [start, end) as far as the chip's scheme can (needs `unlocked`). The generic
  // updater throws std::runtime_error("Operation not supported").
  virtual void setProtectedRegion(std::uint32_t start, std::uint32_t end);

  // Lifts the chip's block protection for the life of the object: every way out (return,
  // exception, a disconnect) writes the chip's protection bits back as they were and locks the
  // updater again. restore() does it early and throws when the chip does not hold the old region
  // again; the destructor can only log that.
  class TDC_API ProtectionLift {
   public:
    // Throws what reading or changing the protection throws; the protection is then put back
    // as far as the chip lets it.
    explicit ProtectionLift(BitstreamUpdaterModule_v4& flash);
    ~ProtectionLift();
    ProtectionLift(const ProtectionLift&) = delete;
    ProtectionLift& operator=(const ProtectionLift&) = delete;

    // The region protected before the lift.
    std::pair<std::uint32_t, std::uint32_t> region() const { return saved; }
    // Puts the protection back (once). std::runtime_error names the region when it failed.
    void restore();

   private:
    BitstreamUpdaterModule_v4& flash;
    std::pair<std::uint32_t, std::uint32_t> saved;
    std::bitset<8> savedBits;
    bool wasUnlocked;
    bool lifted = false;
  };

  // The chip's protected region, or none (0, 0) for a chip whose scheme is not known.
  std::pair<std::uint32_t, std::uint32_t> protectedRegionOrNone();

  // Flash status registers. Writing needs `unlocked`.
  std::bitset<8> readReg(Reg r);
  // Writes one status register (the other is written back as read). Throws std::runtime_error
  // while not `unlocked` ("Dangerous operations not permitted - If you are sure, unlock memory
  // first") or when the firmware reports an error.
  void writeReg(Reg r, std::bitset<8> value);

  // Erases the block that holds `address`. Throws std::runtime_error for a chip without block
  // erase; std::errc::invalid_argument for an address beyond the memory, else the request's
  // error (see `error`).
  std::error_code blockErase(std::uint32_t address);
  // As blockErase, for the sector that holds `address`.
  std::error_code sectorErase(std::uint32_t address);
  // Erases [start, end). Bytes of the erase units that the range only partly covers are read
  // before and written back after the erase.
  std::error_code rangeErase(std::uint32_t start, std::uint32_t end);

  // Throws std::out_of_range for a range outside the memory, std::runtime_error when the
  // firmware fails.
  std::vector<std::uint8_t> read(std::uint32_t address, std::uint64_t length);
  // Programs `data` at `address` (erasing the range first when asked). Partly covered pages
  // keep their other bytes.
  std::error_code write(std::uint32_t address, const std::vector<std::uint8_t>& data, bool erase);
  // Writes a bitstream file at `address`, erasing unit by unit ahead of it. Flash outside the
  // image is kept. Size, memory range and protection are checked before the first erase (for a
  // stream that can tell its length); a failure after it leaves a partial image, which is
  // logged as such. True when it failed.
  bool write(std::istream& in, fileFormat format, std::uint32_t address);
  // At the image start.
  bool write(std::istream& in, fileFormat format) override;
  // Why an image at [start, end) can't be written (outside the memory, or its erase units meet
  // the protected region); empty when it can.
  std::string imageRefusal(std::uint64_t start, std::uint64_t end);
  // Writes flash bytes to a file; returns the number written.
  std::uint64_t dump(std::string path, std::uint32_t address, std::uint64_t length, bool overwrite);
  // Pages programmed x page size.
  std::uint64_t progress() override;

  // Flash size in bytes.
  std::uint32_t memorySize() const { return memSize; }
  // Bytes programmed or read per request.
  std::uint32_t getPageSize() const { return pageSize; }
  // Bytes of a sector erase; 0 when the chip has none.
  std::uint32_t getSectorSize() const { return sectorSize; }
  // Bytes of a block erase; 0 when the chip has none.
  std::uint32_t getBlockSize() const { return blockSize; }
  // Flash address where an image is written when none is given (see write).
  std::uint32_t imageStart() const { return imgStart; }

  // Register writes (protection changes) are refused while false. Only the application sets it.
  bool unlocked = false;
  // How long a request waits for the firmware's status.
  std::chrono::milliseconds requestTimeout{3500};

 protected:
  const std::uint32_t memSize;
  const std::uint32_t pageSize;
  const std::uint32_t sectorSize;
  const std::uint32_t blockSize;
  const std::uint32_t imgStart;
  const std::uint32_t reserved;
  const std::uint32_t requestCode;

 private:
  std::error_code sendRequest(std::uint32_t reg, std::uint32_t value);
  void statusHandler(std::uint32_t address, std::unique_ptr<std::vector<unsigned int>> words,
                     std::error_code ec);
  std::error_code eraseUnits(std::uint32_t start, std::uint32_t end, std::uint32_t unit,
                             unsigned int request);
  std::error_code restore(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> readPage(std::uint32_t pageAddress);

  std::atomic<std::uint32_t> pagesWritten{0};
  // One request at a time; the request state below is guarded by stateMutex.
  std::mutex requestMutex;
  std::mutex stateMutex;
  std::condition_variable statusCv;
  bool statusAvailable = false;
  bool statusOwed = false;  // the last request timed out: its status may still come
  error statusError = error::none;
  bool callbackSet = false;
};

TDC_API std::error_code make_error_code(BitstreamUpdaterModule_v4::error e) noexcept;

namespace std {
template <>
struct is_error_code_enum<BitstreamUpdaterModule_v4::error> : true_type {};
}  // namespace std
