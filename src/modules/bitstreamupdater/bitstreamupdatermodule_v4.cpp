/*
 * Drives a version 4 flash updater through requests. Each request is one word written to a request
 * register and is answered by a status word that the link pushes to statusHandler. sendRequest
 * waits for that push on a condition variable and turns it into an error_code. Page data pass
 * through a page buffer window: read and write split byte ranges into pages, and rangeErase erases
 * whole units while preserving the bytes outside the range. Stream write checks the image first,
 * then erases and programs it one erase unit at a time. ProtectionLift saves and restores the
 * flash protection bits around work that needs them cleared.
 */
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <unistd.h>

#include "vizerologger.h"

namespace {

// Error category for BitstreamUpdaterModule_v4::error. The messages are keyed by the integer value
// of the enum.
class UpdaterV4Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "Bitstream updater v4"; }
  std::string message(int value) const override {
    switch (value) {
      case 0:
        return "No errors";
      case 1:
        return "Unkwnon error";
      case 2:
        return "SPI write error";
      case 3:
        return "SPI erase error";
      case 4:
        return "In-FPGA verify error";
      case 5:
        return "SPI memory busy";
      case 6:
        return "Timeout waiting module response";
      default:
        return "Unknown error";
    }
  }
  // Values 2 and 3 compare equal to std::errc::io_error, and 5 to device_or_resource_busy. Every
  // other value matches only conditions of this category.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (value) {
      case 2:
      case 3:
        return std::errc::io_error;
      case 5:
        return std::errc::device_or_resource_busy;
      default:
        return std::error_condition(value, *this);
    }
  }
};

// Little-endian, as in readPage's unpacking: {0x01,0x02,0x03,0x04} gives 0x04030201. The caller
// must supply four readable bytes.
std::uint32_t packWord(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

}  // namespace

// A single function-local instance, so every error_code made here compares against the same
// category object.
const std::error_category& BitstreamUpdaterModule_v4::category() noexcept {
  static const UpdaterV4Category instance;
  return instance;
}

// Found by argument-dependent lookup. It lets sendRequest return error values where a
// std::error_code is expected.
std::error_code make_error_code(BitstreamUpdaterModule_v4::error e) noexcept {
  return {static_cast<int>(e), BitstreamUpdaterModule_v4::category()};
}

// The bits are tested in a fixed priority: busy, then erase, then verify, then write. A status
// with both the erase and write bits set gives spi_erase. Any other nonzero bit gives unknown.
BitstreamUpdaterModule_v4::error BitstreamUpdaterModule_v4::decodeStatus(std::uint32_t status) {
  if (status & STATUS_BUSY) return error::busy;
  if (status & STATUS_ERASE_FAILED) return error::spi_erase;
  if (status & STATUS_VERIFY_FAILED) return error::verify;
  if (status & STATUS_WRITE_FAILED) return error::spi_write;
  if (status != 0) return error::unknown;
  return error::none;
}

// Reads the flash geometry from node metadata entries 0 to 5. A sector or block size of zero is
// accepted and means that kind of erase is unsupported, as sectorErase and blockErase treat it.
// Every geometry check throws before the callback is registered.
BitstreamUpdaterModule_v4::BitstreamUpdaterModule_v4(hwlink& link, unsigned int index,
                                                     TDCBackend& backend,
                                                     TDCSoftwareModule* const parent,
                                                     std::shared_ptr<const Node> node,
                                                     std::uint32_t requestCode)
    : BitstreamUpdaterModule(link, index, backend, parent, node, Version{4, 0, 0}),
      memSize(node->getMetadata(0)),
      pageSize(node->getMetadata(1)),
      sectorSize(node->getMetadata(2)),
      blockSize(node->getMetadata(3)),
      imgStart(node->getMetadata(4)),
      reserved(node->getMetadata(5)),
      requestCode(requestCode) {
  // Every offset below is divided by the page size.
  if (pageSize == 0) throw std::invalid_argument("Page size can't be zero");
  // The page buffer is moved as 32-bit words, so the page must split into whole words.
  if (pageSize % 4 != 0) throw std::invalid_argument("Page size should be multiple of 4");
  if (sectorSize % pageSize != 0) {
    throw std::invalid_argument("Sector size is not multiple of page size");
  }
  if (blockSize % pageSize != 0) {
    throw std::invalid_argument("Block size is not multiple of page size");
  }
  if (memSize % pageSize != 0) {
    throw std::invalid_argument("Block size is not multiple of page size");
  }
  // The lambda captures this, so the callback must be removed before the object dies. The
  // destructor does that.
  const std::error_code ec = link.setRangeCallback(
      address + V4_STATUS, address + V4_STATUS,
      [this](unsigned first, std::unique_ptr<std::vector<unsigned>> words, xfer_common::BurstType,
             std::error_code error, unsigned) { statusHandler(first, std::move(words), error); },
      {});
  if (ec) {
    VZ_LOG_ERROR("Can't register the status callback at 0x{:08x}: {:s}", address + V4_STATUS,
                 ec.message());
    throw CommunicationException(address + V4_STATUS, 1, ec);
  }
  // Set only after registration succeeded, so the destructor deletes only a callback that exists.
  callbackSet = true;
}

BitstreamUpdaterModule_v4::~BitstreamUpdaterModule_v4() {
  if (callbackSet) link.deleteRangeCallback(address + V4_STATUS);
}

// This class has no protection region to report. It always throws.
std::pair<std::uint32_t, std::uint32_t> BitstreamUpdaterModule_v4::getProtectedRegion() {
  throw std::runtime_error("Operation not supported");
}

void BitstreamUpdaterModule_v4::setProtectedRegion(std::uint32_t, std::uint32_t) {
  throw std::runtime_error("Operation not supported");
}

// Turns the "Operation not supported" error into the empty region {0,0}, which imageRefusal's
// first < second test skips. Any other runtime_error propagates.
std::pair<std::uint32_t, std::uint32_t> BitstreamUpdaterModule_v4::protectedRegionOrNone() {
  try {
    return getProtectedRegion();
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) == "Operation not supported") return {0, 0};
    throw;
  }
}

// RAII guard. The initializer list records the region, the REG0 bits and the unlocked flag before
// anything changes, so a throw there leaves the chip alone. lifted is set before the region is
// cleared so that restore also undoes a failure part way through.
BitstreamUpdaterModule_v4::ProtectionLift::ProtectionLift(BitstreamUpdaterModule_v4& flash)
    : flash(flash),
      saved(flash.getProtectedRegion()),
      savedBits(flash.readReg(REG0)),
      wasUnlocked(flash.unlocked) {
  // writeReg, which restore calls, refuses while unlocked is false.
  flash.unlocked = true;
  lifted = true;
  try {
    flash.setProtectedRegion(0, 0);
  } catch (...) {
    // A restore failure is only logged. The exception rethrown is the one from clearing the
    // region.
    try {
      restore();
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("{:s}", e.what());
    }
    throw;
  }
  VZ_LOG_INFO("Flash protection 0x{:08x}-0x{:08x} lifted", saved.first, saved.second);
}

// A throw out of a destructor would terminate the program, so the error is swallowed here.
BitstreamUpdaterModule_v4::ProtectionLift::~ProtectionLift() {
  try {
    restore();
  } catch (const std::exception&) {
    // restore() logged it.
  }
}

// Runs at most once: lifted is cleared first. unlocked is put back whether or not the write
// succeeds. The method throws, after logging, when the bits could not be written or the region
// read back differs from the saved one.
void BitstreamUpdaterModule_v4::ProtectionLift::restore() {
  if (!lifted) return;
  lifted = false;
  std::string why;
  try {
    // The bits as they were, not a region searched again: the chip ends exactly as found.
    flash.writeReg(REG0, savedBits);
    const auto now = flash.getProtectedRegion();
    if (now != saved) {
      why = fmt::format("the chip now protects 0x{:08x}-0x{:08x}", now.first, now.second);
    }
  } catch (const xfer_defs::device_disconnected&) {
    why = "the instrument is disconnected";
  } catch (const std::exception& e) {
    why = e.what();
  }
  flash.unlocked = wasUnlocked;
  if (!why.empty()) {
    const std::string message =
        fmt::format("Flash protection 0x{:08x}-0x{:08x} could not be restored: {:s}", saved.first,
                    saved.second, why);
    VZ_LOG_ERROR("{:s}", message);
    throw std::runtime_error(message);
  }
  VZ_LOG_INFO("Flash protection 0x{:08x}-0x{:08x} restored", saved.first, saved.second);
}

// Counts pages programmed by write since the last stream write reset the count. Widened to 64 bits
// before the multiply.
std::uint64_t BitstreamUpdaterModule_v4::progress() {
  return std::uint64_t{pagesWritten.load()} * pageSize;
}

// requestMutex keeps one request at a time. stateMutex guards statusAvailable, statusOwed and
// statusError, which statusHandler sets from the link's side.
std::error_code BitstreamUpdaterModule_v4::sendRequest(std::uint32_t reg, std::uint32_t value) {
  std::lock_guard<std::mutex> one(requestMutex);
  {
    // No request is outstanding, so a status waiting here answers one that timed out: it must
    // not be taken for the answer to this request, nor block every request that follows. A
    // status still owed is awaited once more first; statuses carry nothing to tell them apart.
    std::unique_lock<std::mutex> lock(stateMutex);
    // A late answer to the timed-out request is given one more requestTimeout to arrive, so it is
    // drained here rather than taken for the next answer.
    if (statusOwed && !statusAvailable) {
      statusCv.wait_for(lock, requestTimeout, [this] { return statusAvailable; });
    }
    statusOwed = false;
    if (statusAvailable) {
      VZ_LOG_WARN("Discarding a status that arrived after its request timed out");
      statusAvailable = false;
    }
  }
  auto data = std::make_shared<const std::vector<unsigned int>>(1, value);
  const std::error_code ec =
      link.write(address + reg, data, xfer_common::BurstType::INCR, {}).get();
  if (ec) {
    // A disconnect becomes an exception. Every other link error is returned without waiting for a
    // status.
    if (ec == std::errc::not_connected) throw xfer_defs::device_disconnected();
    VZ_LOG_ERROR("Error while writing word @ 0x{:08x}: {:s}", address + reg, ec.message());
    return ec;
  }
  std::unique_lock<std::mutex> lock(stateMutex);
  // On timeout, statusOwed makes the next request drain the late answer first.
  if (!statusCv.wait_for(lock, requestTimeout, [this] { return statusAvailable; })) {
    VZ_LOG_ERROR("Timed out while waiting response");
    statusOwed = true;
    return error::timeout;
  }
  // The status is consumed, so a push that is not followed by a new request is never read twice.
  statusAvailable = false;
  if (statusError != error::none) {
    const std::error_code result = statusError;
    VZ_LOG_ERROR("sendRequest got response error: {:s}", result.message());
    return result;
  }
  return {};
}

// Pushes that carry an error, no words or another address are dropped without setting
// statusAvailable, so the waiting request times out.
void BitstreamUpdaterModule_v4::statusHandler(std::uint32_t first,
                                              std::unique_ptr<std::vector<unsigned int>> words,
                                              std::error_code ec) {
  if (ec) {
    VZ_LOG_ERROR("Received autopush with error {:s} - discarding data", ec.message());
    return;
  }
  if (!words || words->empty()) {
    VZ_LOG_ERROR("Received empty autopush");
    return;
  }
  if (first != address + V4_STATUS) {
    VZ_LOG_ERROR("Unexpected autopush address - discarding data");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Only the first word is decoded.
    if (words->size() > 1) VZ_LOG_ERROR("Unexpected data len (expected 1)");
    // An unconsumed status is overwritten by the newer one.
    if (statusAvailable) {
      VZ_LOG_WARN("Received status from hardware, but previous status was not consumed");
    }
    statusAvailable = true;
    statusError = decodeStatus(words->front());
    if (statusError == error::busy) VZ_LOG_ERROR("Autopush called, but BUSY bit is set");
  }
  // Called after the lock is released, so waiters can take stateMutex at once.
  statusCv.notify_all();
}

// Asks the firmware for a register read, then fetches the word from the register window and keeps
// its low 8 bits. Any Reg other than REG1 reads REG0. Failures throw.
std::bitset<8> BitstreamUpdaterModule_v4::readReg(Reg r) {
  const std::error_code ec = sendRequest(V4_REQ_REG_READ, requestCode);
  if (ec) throw std::runtime_error(ec.message());
  return std::bitset<8>(readWord(link, address + (r == REG1 ? V4_FLASH_REG1 : V4_FLASH_REG0)) &
                        0xFFu);
}

// Refused unless unlocked is true, as ProtectionLift sets it. Sends a read request first, then
// puts the value in the register word and sends the write request. Each failure throws.
void BitstreamUpdaterModule_v4::writeReg(Reg r, std::bitset<8> value) {
  if (!unlocked) {
    VZ_LOG_ERROR("Dangerous operations not permitted - If you are sure, unlock memory first");
    throw std::runtime_error(
        "Dangerous operations not permitted - If you are sure, unlock memory first");
  }
  std::error_code ec = sendRequest(V4_REQ_REG_READ, requestCode);
  if (ec) throw std::runtime_error(ec.message());
  writeWord(link, address + (r == REG1 ? V4_FLASH_REG1 : V4_FLASH_REG0),
            static_cast<unsigned int>(value.to_ulong()));
  ec = sendRequest(V4_REQ_REG_WRITE, requestCode);
  if (ec) throw std::runtime_error(ec.message());
}

std::error_code BitstreamUpdaterModule_v4::sectorErase(std::uint32_t a) {
  // Zero sector size throws rather than returning an error. The address is checked only against
  // memSize.
  if (sectorSize == 0) throw std::runtime_error("Sector erase not supported by memory");
  if (a >= memSize) {
    VZ_LOG_ERROR("Erase address 0x{:08x} is outside the memory (0x{:08x} bytes)", a, memSize);
    return std::make_error_code(std::errc::invalid_argument);
  }
  return sendRequest(V4_REQ_SECTOR_ERASE, a);
}

std::error_code BitstreamUpdaterModule_v4::blockErase(std::uint32_t a) {
  // Zero block size throws rather than returning an error. The address is checked only against
  // memSize.
  if (blockSize == 0) throw std::runtime_error("Block erase not supported by memory");
  if (a >= memSize) {
    VZ_LOG_ERROR("Erase address 0x{:08x} is outside the memory (0x{:08x} bytes)", a, memSize);
    return std::make_error_code(std::errc::invalid_argument);
  }
  return sendRequest(V4_REQ_BLOCK_ERASE, a);
}

std::error_code BitstreamUpdaterModule_v4::eraseUnits(std::uint32_t start, std::uint32_t end,
                                                      std::uint32_t unit, unsigned int request) {
  // The 64-bit counter keeps a += unit from wrapping near the top of 32-bit space. Start 0, end
  // 0x20000, unit 0x10000 erases at 0 and 0x10000. It stops at the first error.
  for (std::uint64_t a = start; a < end; a += unit) {
    const auto at = static_cast<std::uint32_t>(a);
    const std::error_code ec = request == V4_REQ_BLOCK_ERASE ? blockErase(at) : sectorErase(at);
    if (ec) return ec;
  }
  return {};
}

// Erases [start, end). Block erase is used when both ends align to blocks, otherwise sector erase
// when both align to sectors, otherwise the range is widened to whole units. An aligned empty
// range erases nothing.
std::error_code BitstreamUpdaterModule_v4::rangeErase(std::uint32_t start, std::uint32_t end) {
  if (start > end || end > memSize) {
    VZ_LOG_ERROR("Erase range 0x{:08x}..0x{:08x} is outside the memory (0x{:08x} bytes)", start,
                 end, memSize);
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (blockSize != 0 && start % blockSize == 0 && end % blockSize == 0) {
    return eraseUnits(start, end, blockSize, V4_REQ_BLOCK_ERASE);
  }
  if (sectorSize != 0 && start % sectorSize == 0 && end % sectorSize == 0) {
    return eraseUnits(start, end, sectorSize, V4_REQ_SECTOR_ERASE);
  }
  if (blockSize == 0 && sectorSize == 0) {
    throw std::runtime_error("Memory does not support erase operations!");
  }
  if (start == end) return {};
  // Widen to whole erase units and put back what lies outside the range.
  const std::uint64_t unit = sectorSize != 0 ? sectorSize : blockSize;
  // Example with sectorSize 0x1000 and range 0x1100..0x2200: headStart is 0x1000 and widenedEnd
  // 0x3000. The head is the 0x100 bytes at 0x1000, the tail the 0xE00 bytes from 0x2200, and
  // 0x1000..0x3000 is erased.
  const std::uint32_t headStart = static_cast<std::uint32_t>(start - start % unit);
  const std::uint64_t widenedEnd = (end + unit - 1) / unit * unit;
  const std::uint64_t tailEnd = std::min<std::uint64_t>(widenedEnd, memSize);
  // Head and tail are read before any erase. read throws on failure, so nothing has been erased
  // yet.
  const std::vector<std::uint8_t> head = read(headStart, start - headStart);
  const std::vector<std::uint8_t> tail = read(end, tailEnd - end);
  // The widened range is aligned, so this recurses once. A memory whose size is not a multiple
  // of the unit ends inside its last unit: that one is erased by its address.
  const std::error_code erased =
      widenedEnd <= memSize
          ? rangeErase(headStart, static_cast<std::uint32_t>(widenedEnd))
          : eraseUnits(headStart, static_cast<std::uint32_t>(tailEnd),
                       static_cast<std::uint32_t>(unit),
                       sectorSize != 0 ? V4_REQ_SECTOR_ERASE : V4_REQ_BLOCK_ERASE);
  // Put head and tail back even when the erase failed part way: programming bytes over
  // themselves changes nothing where the erase did not happen.
  const std::error_code headRestored = restore(headStart, head);
  const std::error_code tailRestored = restore(end, tail);
  // An erase error wins over a restore error, and the head's restore error over the tail's.
  if (erased) return erased;
  return headRestored ? headRestored : tailRestored;
}

// Programs bytes back without erasing. When that fails, the bytes are kept in a new mkstemp file
// in the temp directory, or /tmp if it can't be found, whose name carries the address range. The
// write error is returned whether or not the file was saved.
std::error_code BitstreamUpdaterModule_v4::restore(std::uint32_t at,
                                                   const std::vector<std::uint8_t>& bytes) {
  // An all-0xFF span, including an empty one, needs no programming.
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; })) {
    return {};  // erased flash reads 0xFF already
  }
  std::error_code ec;
  std::string why;
  try {
    ec = write(at, bytes, false);
    if (!ec) return {};
    why = ec.message();
  } catch (const std::exception& e) {
    ec = std::make_error_code(std::errc::io_error);
    why = e.what();
  }
  // Keep the bytes where the user finds them, in a file of their own: a fixed name could be
  // another process's rescue file (or a link someone planted).
  std::error_code tmpEc;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(tmpEc);
  std::string path = (tmpEc ? std::filesystem::path("/tmp") : dir).string() +
                     fmt::format("/tdc-flash-0x{:08x}-0x{:08x}-XXXXXX", at, at + bytes.size());
  const int fd = ::mkstemp(path.data());
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ::ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      // Interrupted writes are retried. A zero write or any other error stops, and the file counts
      // as not saved.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) == 0 && done == bytes.size()) {
      VZ_LOG_ERROR(
          "Can't restore flash 0x{:08x}..0x{:08x} after erase ({:s}); its bytes are in {:s}", at,
          at + bytes.size(), why, path);
      return ec;
    }
  }
  VZ_LOG_ERROR("Can't restore flash 0x{:08x}..0x{:08x} after erase ({:s}) nor save it to {:s}", at,
               at + bytes.size(), why, path);
  return ec;
}

// Requests a read of the page at pageAddress, then fetches pageSize/4 words from the page buffer
// and unpacks them in the byte order packWord uses. Every failure throws, a disconnect as
// device_disconnected.
std::vector<std::uint8_t> BitstreamUpdaterModule_v4::readPage(std::uint32_t pageAddress) {
  const std::error_code ec = sendRequest(V4_REQ_READ, pageAddress);
  if (ec) {
    VZ_LOG_ERROR("SPI read error: {:s}", ec.message());
    throw std::runtime_error("SPI read error");
  }
  auto [readEc, words] =
      link.read(address + V4_PAGE_BUFFER, pageSize / 4, xfer_common::BurstType::INCR, {}).get();
  // A reply with no words or a wrong word count is treated as bad_length.
  if (!readEc && (!words || words->size() != pageSize / 4)) {
    readEc = make_error_code(xfer_error::bad_length);
  }
  if (readEc) {
    if (readEc == std::errc::not_connected) throw xfer_defs::device_disconnected();
    VZ_LOG_ERROR("Page buffer read error: {:s}", readEc.message());
    throw std::runtime_error("Page buffer read error");
  }
  std::vector<std::uint8_t> page(pageSize);
  for (std::size_t w = 0; w < words->size(); ++w) {
    for (std::size_t b = 0; b < 4; ++b) page[4 * w + b] = ((*words)[w] >> (8 * b)) & 0xFFu;
  }
  return page;
}

std::vector<std::uint8_t> BitstreamUpdaterModule_v4::read(std::uint32_t address,
                                                          std::uint64_t length) {
  // address is 32-bit and length 64-bit, so the sum is computed in 64 bits.
  if (address + length > memSize) {
    VZ_LOG_ERROR("Read range 0x{:08x}+{:d} is outside the memory (0x{:08x} bytes)", address, length,
                 memSize);
    throw std::out_of_range("Read range exceeds the memory size");
  }
  std::vector<std::uint8_t> out(length);
  const std::uint64_t end = address + length;
  // Reads whole pages starting at the page that holds address. With pageSize 256, address 0x1F0
  // and length 0x20, page 0x100 gives out[0..0x10] and page 0x200 gives out[0x10..0x20].
  for (std::uint64_t page = address - address % pageSize; page < end; page += pageSize) {
    const std::vector<std::uint8_t> bytes = readPage(static_cast<std::uint32_t>(page));
    const std::uint64_t from = std::max<std::uint64_t>(page, address);
    const std::uint64_t to = std::min<std::uint64_t>(page + pageSize, end);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from - page),
              bytes.begin() + static_cast<std::ptrdiff_t>(to - page),
              out.begin() + static_cast<std::ptrdiff_t>(from - address));
  }
  return out;
}

// The parameter address hides the member, which is why the link calls use this->address for the
// module base. An empty data vector writes nothing, not even an erase.
std::error_code BitstreamUpdaterModule_v4::write(std::uint32_t address,
                                                 const std::vector<std::uint8_t>& data,
                                                 bool erase) {
  if (data.empty()) return {};
  const std::uint64_t end = std::uint64_t{address} + data.size();
  if (end > memSize) {
    VZ_LOG_ERROR("Write range 0x{:08x}+{:d} is outside the memory (0x{:08x} bytes)", address,
                 data.size(), memSize);
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (erase) {
    const std::error_code ec = rangeErase(address, static_cast<std::uint32_t>(end));
    if (ec) return ec;
  }
  auto words = std::make_shared<std::vector<unsigned int>>(pageSize / 4);
  // Bytes are programmed without a fresh erase unless erase is true.
  for (std::uint64_t page = address - address % pageSize; page < end; page += pageSize) {
    const std::uint64_t from = std::max<std::uint64_t>(page, address);
    const std::uint64_t to = std::min<std::uint64_t>(page + pageSize, end);
    std::vector<std::uint8_t> bytes;
    // A page fully covered is taken straight from data. A partial page is read first and only the
    // covered bytes are replaced, so the rest of the page is programmed with its own content.
    if (to - from == pageSize) {
      const auto* src = data.data() + (from - address);
      bytes.assign(src, src + pageSize);
    } else {
      bytes = readPage(static_cast<std::uint32_t>(page));
      std::copy(data.begin() + static_cast<std::ptrdiff_t>(from - address),
                data.begin() + static_cast<std::ptrdiff_t>(to - address),
                bytes.begin() + static_cast<std::ptrdiff_t>(from - page));
    }
    for (std::size_t w = 0; w < words->size(); ++w) (*words)[w] = packWord(&bytes[4 * w]);
    const std::error_code bufferEc =
        link.write(this->address + V4_PAGE_BUFFER,
                   std::make_shared<const std::vector<unsigned int>>(*words),
                   xfer_common::BurstType::INCR, {})
            .get();
    if (bufferEc) {
      if (bufferEc == std::errc::not_connected) throw xfer_defs::device_disconnected();
      VZ_LOG_ERROR("Page buffer write error: {:s}", bufferEc.message());
      return bufferEc;
    }
    const std::error_code ec = sendRequest(V4_REQ_PROGRAM, static_cast<std::uint32_t>(page));
    if (ec) {
      VZ_LOG_ERROR("SPI write error: {:s}", ec.message());
      return ec;
    }
    // progress counts whole pages, including partial pages at the ends.
    ++pagesWritten;
  }
  return {};
}

bool BitstreamUpdaterModule_v4::write(std::istream& in, fileFormat format) {
  // Writes at imgStart, metadata entry 4.
  return write(in, format, imgStart);
}

// Returns an empty string when the image [start, end) may be written, otherwise the reason it
// can't. write(stream) checks that a unit size is nonzero before calling, because unit divides
// here.
std::string BitstreamUpdaterModule_v4::imageRefusal(std::uint64_t start, std::uint64_t end) {
  if (end > memSize) {
    return fmt::format(
        "The image ({:d} bytes) does not fit in the memory (0x{:08x} bytes) from "
        "0x{:08x}",
        end - start, memSize, start);
  }
  if (end == start) return {};
  // Erasing touches whole units: a protected byte anywhere in them makes the chip refuse.
  const std::uint64_t unit = sectorSize != 0 ? sectorSize : blockSize;
  const std::uint64_t first = start - start % unit;
  // Example with sectorSize 0x1000 and image 0x1800..0x2400: the units span 0x1000..0x3000, so a
  // protected region of 0x2F00..0x4000 refuses it even though it starts past the image.
  const std::uint64_t last = (end + unit - 1) / unit * unit;
  const auto region = protectedRegionOrNone();
  if (region.first < region.second && first < region.second && region.first < last) {
    return fmt::format(
        "The image 0x{:08x}-0x{:08x} runs into the protected region "
        "0x{:08x}-0x{:08x}",
        start, end, region.first, region.second);
  }
  return {};
}

namespace {

// Bytes from the stream's position to its end; none when the stream can't seek.
std::optional<std::uint64_t> remainingBytes(std::istream& in) {
  // tellg gives -1 on a stream that can't report its position. The flags are cleared so reading
  // can still go on.
  const std::streampos here = in.tellg();
  if (here == std::streampos(-1)) {
    in.clear();
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const std::streampos end = in.tellg();
  // Seeking to the end may set flags. They are cleared before the seek back, or that seek would
  // fail.
  in.clear();
  in.seekg(here);
  if (end == std::streampos(-1) || end < here || !in) {
    in.clear();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(end - here);
}

}  // namespace

bool BitstreamUpdaterModule_v4::write(std::istream& in, fileFormat format, std::uint32_t address) {
  // The length is measured after parseAndSeek, so it counts only the image bytes.
  parseAndSeek(in, format);
  pagesWritten = 0;
  if (blockSize == 0 && sectorSize == 0) {
    throw std::runtime_error("Memory does not support erase operations!");
  }
  // Everything that can be checked is checked before the flash is touched.
  const auto length = remainingBytes(in);
  if (length) {
    const std::string refusal = imageRefusal(address, address + *length);
    if (!refusal.empty()) {
      VZ_LOG_ERROR("{:s}; nothing was erased", refusal);
      return true;
    }
  }
  // The data go in one erase unit at a time: read the unit's share of the stream, erase just
  // those bytes (rangeErase keeps the rest of a unit the image only partly covers), program it.
  const std::uint64_t unit = blockSize != 0 ? blockSize : sectorSize;
  std::uint64_t running = address;
  bool touched = false;
  const auto partial = [&](const std::string& why) {
    if (touched) {
      VZ_LOG_ERROR(
          "The flash now holds a partial image from 0x{:08x} ({:d} bytes programmed) after: "
          "{:s}. The FPGA will not configure from it: write the image again before the next "
          "power cycle",
          address, std::uint64_t{pagesWritten.load()} * pageSize, why);
    }
    return true;
  };
  std::vector<std::uint8_t> chunk;
  try {
    while (in.good()) {
      // A chunk runs up to the next unit boundary. With unit 0x10000 and running 0x12000 that is
      // 0xE000 bytes, and every later chunk is one whole unit.
      chunk.resize(static_cast<std::size_t>((running / unit + 1) * unit - running));
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      chunk.resize(static_cast<std::size_t>(in.gcount()));
      // Zero bytes read means the stream is exhausted.
      if (chunk.empty()) break;
      // A stream that could not tell its length is checked a unit at a time.
      const std::uint64_t chunkEnd = running + chunk.size();
      // A known length was already checked as a whole. Only an unknown length, or a chunk past
      // that length, is checked again here.
      const std::string refusal =
          !length || chunkEnd > address + *length ? imageRefusal(running, chunkEnd) : std::string();
      if (!refusal.empty()) {
        VZ_LOG_ERROR("{:s}", refusal);
        return partial(refusal);
      }
      // From here the flash may be changed, so partial reports the incomplete image.
      touched = true;
      const auto end = static_cast<std::uint32_t>(running + chunk.size());
      if (const std::error_code ec = rangeErase(static_cast<std::uint32_t>(running), end)) {
        return partial(ec.message());
      }
      // No erase here: rangeErase just cleared the chunk.
      if (const std::error_code ec = write(static_cast<std::uint32_t>(running), chunk, false)) {
        return partial(ec.message());
      }
      running = end;
    }
  } catch (const xfer_defs::device_disconnected&) {
    // The error is logged and then rethrown to the caller.
    partial("the instrument disconnected");
    throw;
  } catch (const std::exception& e) {
    partial(e.what());
    throw;
  }
  // The loop must have stopped at end of file. Any other stop counts as a failure after what was
  // programmed.
  if (in.bad() || !in.eof()) {
    VZ_LOG_ERROR("Input file stream went bad before eof");
    return partial("Input file stream went bad before eof");
  }
  return false;
}

// Refuses to replace an existing file unless overwrite is true. A failed existence check throws
// filesystem_error. Returns the number of bytes written.
std::uint64_t BitstreamUpdaterModule_v4::dump(std::string path, std::uint32_t address,
                                              std::uint64_t length, bool overwrite) {
  std::error_code existsEc;
  const bool exists = std::filesystem::exists(path, existsEc);
  if (existsEc) throw std::filesystem::filesystem_error("exists", path, existsEc);
  if (exists && !overwrite) {
    VZ_LOG_ERROR("Output file exists and overwrite is set to false");
    throw std::runtime_error("Output file exists, pass overwrite = true to overwrite");
  }
  // Read before opening: a failed read leaves an existing file as it was.
  const std::vector<std::uint8_t> bytes = read(address, length);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    VZ_LOG_ERROR("Unable to open file: fopen_s returned {:d}", errno);
    throw std::runtime_error("Unable to open file");
  }
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
  const bool closed = std::fclose(f) == 0;
  // A short write or a failed close, which flushes the data, both count as failure.
  if (written != bytes.size() || !closed) {
    VZ_LOG_ERROR("Writing {:s} failed after {:d} of {:d} bytes", path, written, bytes.size());
    throw std::runtime_error("Unable to write file");
  }
  return written;
}
