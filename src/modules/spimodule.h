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
enum class spi_error : int {
  no_error = 0,
  slave_not_available = 1,
  transaction_too_long = 2,
  bus_busy = 3,
};

TDC_API const std::error_category& spi_category() noexcept;
TDC_API std::error_code make_error_code(spi_error e) noexcept;

namespace std {
template <>
struct is_error_code_enum<spi_error> : true_type {};
}  // namespace std

class TDC_API SPIModule : public TDCSoftwareModule {
 public:
  static const char* const NAME;
  static const unsigned int TID;

  static constexpr unsigned int SPI_SLAVE_REG = 0x10;
  static constexpr unsigned int SPI_MODE_REG = 0x14;
  static constexpr unsigned int SPI_NSLAVES_REG = 0x18;
  static constexpr unsigned int SPI_DEPTH_REG = 0x1C;
  static constexpr unsigned int SPI_NOTIFY_REG = 0x20;
  static constexpr unsigned int SPI_LENGTH_REG = 0x100;
  static constexpr unsigned int SPI_BUFFER = 0x1000;

  // How long a transaction waits for the received bytes unless setTimeout says otherwise.
  static constexpr std::chrono::milliseconds default_timeout{1000};

  using bytes_t = std::vector<std::uint8_t>;
  using result_t = std::pair<std::error_code, bytes_t>;

  SPIModule(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
            std::shared_ptr<const Node> node);
  ~SPIModule() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  std::uint32_t max_num_slaves() const { return nslaves; }
  std::uint32_t buffer_depth() const { return depth; }

  // One transaction: sends `tx` to `slave` and returns the bytes clocked in meanwhile (empty on
  // every failure). A second caller while one runs gets "SPI bus is busy"; a device that never
  // answers gives std::errc::timed_out, a short answer xfer_error::bad_length.
  result_t transceive(std::uint32_t slave, std::shared_ptr<const bytes_t> tx, bool cpol, bool cpha);

  void setTimeout(std::chrono::milliseconds timeout);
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
  // no tag, so the next reply that arrives while one is owed is the late one, not the answer of
  // the transaction now waiting. A new transaction first waits (up to the time-out) for them.
  unsigned int owed = 0;
  // The running transaction dropped a late reply while it waited.
  bool droppedLate = false;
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

  SPIModule::result_t transceive(std::shared_ptr<const SPIModule::bytes_t> tx);

  std::uint32_t slaveNumber() const { return slave; }
  SPIModule& bridge() const { return *spi; }

 protected:
  ~SPIDevice() = default;

  SPIModule* spi;
  std::uint32_t slave;
  bool cpol;
  bool cpha;
};
