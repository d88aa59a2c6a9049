// The firmware's SPI master: several slave selects and one transfer buffer.
//
// One full-duplex transaction at a time: the bytes to send go into the buffer window (four per
// word, little-endian), the mode and slave registers select the wiring, and writing the length
// register starts the transfer. When it is done the device pushes the received bytes, packed the
// same way, as a register range at the buffer address; the caller waits for that push.
//
// Chip drivers on this bus are child modules of the bridge and reach it through SPIDevice.
#pragma once

#include "tdcexport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "modules/tdcsoftwaremodule.h"

// Errors of an SPI transaction, as std::error_code values of spi_category().
// slave_not_available compares equal to std::errc::address_not_available, transaction_too_long
// to std::errc::io_error, bus_busy to std::errc::device_or_resource_busy.
enum class spi_error : int {
  no_error = 0,
  slave_not_available = 1,   // "Slave not available": no such slave select
  transaction_too_long = 2,  // "Transaction too long": more bytes than the buffer holds
  bus_busy = 3,              // "SPI bus is busy": another transaction is running
};

// The category of spi_error codes (named "IIC bus module", as the firmware names it).
TDC_API const std::error_category& spi_category() noexcept;
// Makes spi_error values usable as std::error_code.
TDC_API std::error_code make_error_code(spi_error e) noexcept;

namespace std {
template <>
struct is_error_code_enum<spi_error> : true_type {};
}  // namespace std

class TDC_API SPIModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "SPI Module".
  static const char* const NAME;
  // The firmware module type this class drives (0xF09F94B1).
  static const unsigned int TID;

  // Register offsets from the module base.
  static constexpr unsigned int SPI_SLAVE_REG = 0x10;    // slave select of the transaction
  static constexpr unsigned int SPI_MODE_REG = 0x14;     // bit 1: CPOL, bit 0: CPHA
  static constexpr unsigned int SPI_NSLAVES_REG = 0x18;  // number of slave selects
  static constexpr unsigned int SPI_DEPTH_REG = 0x1C;    // buffer size in bytes
  static constexpr unsigned int SPI_NOTIFY_REG = 0x20;   // 1: push the reply when done
  static constexpr unsigned int SPI_LENGTH_REG = 0x100;  // bytes; writing it starts a transfer
  static constexpr unsigned int SPI_BUFFER = 0x1000;     // data, four bytes per word

  // How long a transaction waits for the received bytes unless setTimeout says otherwise.
  static constexpr std::chrono::milliseconds default_timeout{1000};

  // Bytes on the bus, in the order they are clocked.
  using bytes_t = std::vector<std::uint8_t>;
  // The error of a transaction (spi_error, std::errc or the link's) and the bytes received.
  using result_t = std::pair<std::error_code, bytes_t>;

  // Created by TDCBackend::loadModules: reads the slave count and buffer size and asks the
  // firmware to push replies. Throws std::runtime_error ("SPI reply range unavailable") when
  // the link can't deliver them.
  SPIModule(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
            std::shared_ptr<const Node> node);
  ~SPIModule() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Slave selects 0 .. max_num_slaves() - 1.
  std::uint32_t max_num_slaves() const { return nslaves; }
  // Most bytes of one transaction.
  std::uint32_t buffer_depth() const { return depth; }

  // One transaction: sends `tx` to `slave` and returns the bytes clocked in meanwhile (empty on
  // every failure). A second caller while one runs gets "SPI bus is busy"; a device that never
  // answers gives std::errc::timed_out, a short answer xfer_error::bad_length.
  result_t transceive(std::uint32_t slave, std::shared_ptr<const bytes_t> tx, bool cpol, bool cpha);

  // How long a transaction waits for its reply (default_timeout at construction).
  void setTimeout(std::chrono::milliseconds timeout);
  // See setTimeout.
  std::chrono::milliseconds getTimeout() const;

  class SPIDevice;

 private:
  void internalRCallback(unsigned int address, std::unique_ptr<std::vector<unsigned int>> words,
                         std::error_code ec);
  std::error_code writeRegister(unsigned int offset, std::uint32_t value);

  std::uint32_t nslaves = 0;
  std::uint32_t depth = 0;
  bool rangeRegistered = false;

  // Guards busy, done, the delivered reply and the time-out.
  mutable std::mutex transactionMutex;
  std::condition_variable doneCondition;
  bool busy = false;
  bool done = false;
  // A reply is expected: pushes outside a transaction are dropped.
  bool waiting = false;
  // Replies still owed by transactions that timed out. The bridge answers in order and carries
  // no tag: while replies are owed, a transaction's own answer is the (owed + 1)-th reply that
  // arrives while it waits. When fewer arrive within its time-out, the owed ones were lost for
  // good and the last that arrived is its own: it takes that one and nothing is owed any more.
  unsigned int owed = 0;
  // Replies that arrived while the running transaction waited.
  unsigned int repliesSeen = 0;
  std::error_code replyError;
  std::unique_ptr<std::vector<unsigned int>> reply;
  std::chrono::milliseconds timeout = default_timeout;
};

// Second base of every SPI chip driver: binds it to its parent bridge on one slave select.
class TDC_API SPIModule::SPIDevice {
 public:
  // Throws bad_parent unless `parent` is an SPIModule.
  SPIDevice(TDCSoftwareModule* parent, std::uint32_t slave, bool cpol, bool cpha);
  SPIDevice(const SPIDevice&) = delete;
  SPIDevice& operator=(const SPIDevice&) = delete;

  // SPIModule::transceive on this chip's slave select and clock mode.
  SPIModule::result_t transceive(std::shared_ptr<const SPIModule::bytes_t> tx);

  // The chip's slave select on the bridge.
  std::uint32_t slaveNumber() const { return slave; }
  // The bridge the chip sits on.
  SPIModule& bridge() const { return *spi; }

 protected:
  ~SPIDevice() = default;

  SPIModule* spi;
  std::uint32_t slave;
  bool cpol;
  bool cpha;
};
