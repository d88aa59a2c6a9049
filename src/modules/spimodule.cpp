/*
 * Runs one SPI transaction at a time on the firmware bridge and gives chip drivers a handle bound
 * to it. The constructor reads the slave count and buffer depth, registers a callback for pushes
 * to the buffer range, and only then enables those pushes. transceive packs the bytes into words
 * and writes them, followed by the mode, slave and length registers. It then sleeps on
 * doneCondition until internalRCallback, run by the link, stores the reply and sets done. The two
 * meet under transactionMutex, where owed keeps replies that arrive after a time-out from being
 * taken by the next transaction.
 */
#include "modules/spimodule.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "vizerologger.h"

const char* const SPIModule::NAME = "SPI Module";
const unsigned int SPIModule::TID = 0xF09F94B1;

namespace {

class SPICategory : public std::error_category {
 public:
  // The firmware names both bus bridges' errors alike.
  const char* name() const noexcept override { return "IIC bus module"; }

  // Texts for the bridge's error numbers; values outside 0..3 get a generic message.
  std::string message(int value) const override {
    switch (value) {
      case 0:
        return "No errors";
      case 1:
        return "Slave not available";
      case 2:
        return "Transaction too long";
      case 3:
        return "SPI bus is busy";
      default:
        return "Unknown error: no message";
    }
  }

  std::error_condition default_error_condition(int value) const noexcept override {
    switch (value) {
      case 1:
        return std::errc::address_not_available;
      case 2:
        return std::errc::io_error;
      case 3:
        return std::errc::device_or_resource_busy;
      default:
        // Values with no portable match compare equal only to codes of this category.
        return {value, *this};
    }
  }
};

}  // namespace

const std::error_category& spi_category() noexcept {
  // A single function-local instance, so every code of this category refers to the same object.
  static const SPICategory category;
  return category;
}

std::error_code make_error_code(spi_error e) noexcept {
  return {static_cast<int>(e), spi_category()};
}

SPIModule::SPIModule(hwlink& link, unsigned int index, TDCBackend& backend,
                     TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{1, 0, 0}) {
  checkTypeID();
  checkPresence();
  nslaves = readWord(link, address + SPI_NSLAVES_REG);
  depth = readWord(link, address + SPI_DEPTH_REG);

  // The reply range covers the whole buffer, in bytes, rounded up to whole words.
  const std::uint64_t first = std::uint64_t{address} + SPI_BUFFER;
  // Rounds the depth up to whole words, with one word at least: depth 5 gives 8 bytes and depth 0
  // gives 4.
  const std::uint64_t bytes = std::max<std::uint64_t>(4, (std::uint64_t{depth} + 3) / 4 * 4);
  const auto last =
      static_cast<unsigned int>(std::min<std::uint64_t>(first + bytes - 1, 0xFFFFFFFFu));
  const std::error_code ec = link.setRangeCallback(
      static_cast<unsigned int>(first), last,
      [this](unsigned int at, std::unique_ptr<std::vector<unsigned>> words, xfer_common::BurstType,
             std::error_code error,
             unsigned int) { internalRCallback(at, std::move(words), error); },
      [this](unsigned int at, unsigned int, xfer_common::BurstType, std::error_code error,
             unsigned int) {
        // The device lost the reply: the waiting transaction ends with that error.
        internalRCallback(at, nullptr, error ? error : make_error_code(std::errc::io_error));
      });
  if (ec) {
    VZ_LOG_ERROR("Can't register the reply range of the SPI buffer at 0x{:08x}: {:s}",
                 static_cast<unsigned int>(first), ec.message());
    throw std::runtime_error("SPI reply range unavailable");
  }
  // Tells the destructor there is a callback to remove.
  rangeRegistered = true;
  try {
    // Pushes are enabled only after the callback exists, so none arrives without a handler.
    writeWord(link, address + SPI_NOTIFY_REG, 1);
  } catch (...) {
    // The object never comes to life: its callback must not outlive it.
    link.deleteRangeCallback(static_cast<unsigned int>(first));
    throw;
  }
}

SPIModule::~SPIModule() {
  if (!rangeRegistered) return;
  // No lock here: removing the callback waits for a running handler, which takes the
  // transaction mutex.
  try {
    const std::error_code ec = link.deleteRangeCallback(address + SPI_BUFFER);
    if (ec) throw std::system_error(ec);
  } catch (const std::exception& e) {
    VZ_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME,
                address, e.what());
  }
}

void SPIModule::setTimeout(std::chrono::milliseconds value) {
  std::lock_guard lock(transactionMutex);
  timeout = value;
}

std::chrono::milliseconds SPIModule::getTimeout() const {
  std::lock_guard lock(transactionMutex);
  return timeout;
}

std::error_code SPIModule::writeRegister(unsigned int offset, std::uint32_t value) {
  try {
    return link
        .write(address + offset, std::make_shared<const std::vector<unsigned>>(1, value),
               xfer_common::BurstType::INCR, {})
        .get();
  } catch (const xfer_defs::device_disconnected&) {
    // A disconnected device shows up as not_connected instead of an exception.
    return make_error_code(std::errc::not_connected);
  }
}

SPIModule::result_t SPIModule::transceive(std::uint32_t slave, std::shared_ptr<const bytes_t> tx,
                                          bool cpol, bool cpha) {
  const std::size_t size = tx ? tx->size() : 0;
  // These checks run before the lock and fail with no state changed; a null tx counts as a
  // zero-length transaction.
  if (slave >= nslaves) return {make_error_code(spi_error::slave_not_available), {}};
  if (size > depth) return {make_error_code(spi_error::transaction_too_long), {}};

  std::chrono::milliseconds wait;
  {
    std::unique_lock lock(transactionMutex);
    // Only one transaction may run; a second caller is refused, not queued.
    if (busy) return {make_error_code(spi_error::bus_busy), {}};
    busy = true;
    done = false;
    waiting = false;
    repliesSeen = 0;
    reply.reset();
    replyError.clear();
    wait = timeout;
  }
  // Ends a failed transaction: frees the bus and drops any reply so the next transaction starts
  // clean.
  auto finish = [this](std::error_code ec) -> result_t {
    std::lock_guard lock(transactionMutex);
    busy = false;
    waiting = false;
    reply.reset();
    return {ec, {}};
  };

  auto words = std::make_shared<std::vector<unsigned>>((size + 3) / 4, 0u);
  // Packs byte i into word i / 4 at bits 8 * (i % 4): bytes 11 22 33 44 55 (hex) become words
  // 0x44332211 and 0x00000055.
  for (std::size_t i = 0; i < size; ++i) (*words)[i / 4] |= unsigned{(*tx)[i]} << (8 * (i % 4));
  std::error_code ec;
  try {
    ec = link.write(address + SPI_BUFFER, std::move(words), xfer_common::BurstType::INCR, {}).get();
  } catch (const xfer_defs::device_disconnected&) {
    ec = make_error_code(std::errc::not_connected);
  }
  if (ec) return finish(ec);

  {
    std::lock_guard lock(transactionMutex);
    // Set before the length register starts the transfer, so a reply pushed right after it is not
    // dropped as unsolicited.
    waiting = true;
  }
  // The length register starts the transfer; it goes last.
  if ((ec = writeRegister(SPI_MODE_REG, (cpol ? 2u : 0u) | (cpha ? 1u : 0u))) ||
      (ec = writeRegister(SPI_SLAVE_REG, slave)) ||
      (ec = writeRegister(SPI_LENGTH_REG, static_cast<std::uint32_t>(size)))) {
    return finish(ec);
  }

  std::unique_ptr<std::vector<unsigned>> received;
  {
    std::unique_lock lock(transactionMutex);
    // The predicate rules out spurious wake-ups; it turns true only once internalRCallback has
    // seen more than owed replies.
    if (!doneCondition.wait_for(lock, wait, [this] { return done; })) {
      // No reply came at all: the bus is freed and this reply is counted as owed. With owed 1, the
      // next transaction ends its wait only on its second reply.
      if (repliesSeen == 0) {
        busy = false;
        waiting = false;
        // This transaction's reply is owed now, as are the earlier ones.
        ++owed;
        VZ_LOG_ERROR("SPI transaction with slave {:d} got no answer within {:d} ms", slave,
                     wait.count());
        return {make_error_code(std::errc::timed_out), {}};
      }
      // Fewer replies than owed + 1: a reply owed by an earlier transaction was lost for good,
      // and the last one that came is this transaction's.
      VZ_LOG_WARN(
          "SPI bridge: the late repl{} of an earlier transaction never came; the transaction with "
          "slave {:d} takes the reply it got as its own",
          owed == 1 ? "y" : "ies", slave);
      owed = 0;
    }
    waiting = false;
    received = std::move(reply);
    ec = replyError;
  }
  // When the push carried no error, a missing reply or one with fewer words than the sent bytes
  // need becomes bad_length.
  if (!ec && (!received || received->size() * 4 < size)) {
    VZ_LOG_ERROR("SPI transaction with slave {:d} answered {:d} of {:d} bytes", slave,
                 received ? received->size() * 4 : 0, size);
    ec = make_error_code(xfer_error::bad_length);
  }
  if (ec) return finish(ec);

  bytes_t rx(size);
  for (std::size_t i = 0; i < size; ++i)
    rx[i] = static_cast<std::uint8_t>((*received)[i / 4] >> (8 * (i % 4)));
  std::lock_guard lock(transactionMutex);
  // waiting was cleared when the reply was taken; done stays set until the next transaction resets
  // it.
  busy = false;
  return {make_error_code(spi_error::no_error), std::move(rx)};
}

void SPIModule::internalRCallback(unsigned int at, std::unique_ptr<std::vector<unsigned int>> words,
                                  std::error_code ec) {
  // Only pushes at the buffer's base address belong to a transaction.
  if (at != address + SPI_BUFFER) return;
  std::lock_guard lock(transactionMutex);
  if (!waiting || done) {
    // Between transactions: the late reply of a transaction that timed out (or the news that it
    // was lost) is dropped; a reply nobody asked for as well.
    if (owed > 0) {
      --owed;
      VZ_LOG_WARN("SPI bridge: dropped the late reply of a transaction that timed out");
    }
    return;
  }
  // The latest reply is kept: the transaction's own answer comes after the owed ones.
  replyError = ec;
  reply = std::move(words);
  // Example with owed 2: the first two pushes are replies of timed-out transactions, and only the
  // third ends the wait. Each push overwrites reply, so the stored one is the last.
  if (++repliesSeen > owed) {
    if (owed > 0) VZ_LOG_WARN("SPI bridge: dropped the late reply of a transaction that timed out");
    owed = 0;
    done = true;
    doneCondition.notify_all();
  }
}

// --- SPIDevice ------------------------------------------------------------------------------

namespace {

SPIModule* spiParent(TDCSoftwareModule* parent) {
  if (parent == nullptr) {
    VZ_LOG_ERROR("An SPI module can not be orphane - Please make me a children of SPIModule");
    throw bad_parent();
  }
  auto* bridge = dynamic_cast<SPIModule*>(parent);
  // Both the reported type ID and the C++ type must match before the parent is used as a bridge.
  if (parent->typeID() != SPIModule::TID || bridge == nullptr) {
    VZ_LOG_ERROR("My parent is not a SPIModule (TID = 0x{:08x})", parent->typeID());
    throw bad_parent();
  }
  return bridge;
}

}  // namespace

SPIModule::SPIDevice::SPIDevice(TDCSoftwareModule* parent, std::uint32_t slave, bool cpol,
                                bool cpha)
    : spi(spiParent(parent)), slave(slave), cpol(cpol), cpha(cpha) {}

SPIModule::result_t SPIModule::SPIDevice::transceive(std::shared_ptr<const SPIModule::bytes_t> tx) {
  // Adds this chip's slave select and clock mode; the bridge's busy check applies across all of
  // its chips.
  return spi->transceive(slave, std::move(tx), cpol, cpha);
}
