// The firmware's I2C master, reached through the ordinary register window.
//
// Every I2C device register has a word address: base + ((device << 8) | register) * 4. Reading
// n words there sends the register byte and reads n bytes from the device; writing n words sends
// the register byte and then n bytes. Each word carries one byte in its low 8 bits. After each
// transfer the error register (0x400) holds the flags of that transfer.
//
// Chip drivers on this bus are child modules of the bridge and reach it through the IICDevice
// mix-in (SMBUSDevice for SMBus/PMBus chips).
#pragma once

#include "tdcexport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "modules/tdcsoftwaremodule.h"

// Errors of an I2C transfer, as std::error_code of iic_category(). wrong_operation compares
// equal to std::errc::protocol_error, no_slave to std::errc::bad_address, the missing
// acknowledges to std::errc::io_error.
enum class iic_error : int {
  no_error = 0,
  wrong_operation = 1,       // "Wrong operation"
  no_slave = 2,              // "No slave found at given address"
  no_read_ack = 3,           // "No read ACK received"
  no_write_ack = 4,          // "No write ACK received"
  axi_error = 5,             // "AXI error (hwlink returned error)"
  timeout = 6,               // "Timeout"
  internal_error = 7,        // "Internal IIC module error"
  address_out_of_range = 8,  // "Address out of range" (a device address above 0x7F)
  unknown_error = 9,         // "Unknown error"
};

// The category of iic_error codes, named "IIC bus module".
TDC_API const std::error_category& iic_category() noexcept;
// Makes iic_error values usable as std::error_code.
TDC_API std::error_code make_error_code(iic_error e) noexcept;

namespace std {
template <>
struct is_error_code_enum<iic_error> : true_type {};
}  // namespace std

// The I2C bridge module (see the file comment). Transfers from several threads are
// serialised on the bus.
class TDC_API IIC2AXI : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "IIC communication".
  static const char* const NAME;
  // The firmware module type this class drives (0x12C00000).
  static const unsigned int TID;

  // Error flags of the last transfer (offset from the module base).
  static constexpr unsigned int IIC_ERROR_REG = 0x400;
  // Device addresses are 7 bits wide; larger ones are refused with "Address out of range".
  static constexpr std::uint16_t MAX_DEVICE_ADDRESS = 0x7F;

  // Bus data, one byte per word (in the low 8 bits).
  using words_t = std::vector<unsigned int>;
  // The error of a read (iic_error or the link's) and the bytes read.
  using read_result = std::pair<std::error_code, std::unique_ptr<words_t>>;

  // Created by TDCBackend::loadModules; the chip drivers below it are its children.
  IIC2AXI(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
          std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Word address of a device register (the device address is taken to 7 bits).
  unsigned int buildAddress(std::uint16_t device, std::uint8_t reg) const;

  // Reads `count` bytes from a device register, one byte per word. The vector is never null; on
  // an error it holds whatever arrived.
  read_result read(std::uint16_t device, std::uint8_t reg, std::uint16_t count);
  // Writes the low bytes of the words to a device register.
  std::error_code write(std::uint16_t device, std::uint8_t reg,
                        std::shared_ptr<const words_t> words);

  // Held by a caller for a sequence of transfers that must not interleave with another
  // thread's (a read-back enable, read, read-back disable). Each read and write takes it too,
  // so that a transfer and its error-register read stay together.
  std::unique_lock<std::recursive_mutex> lockBus() {
    return std::unique_lock<std::recursive_mutex>(busMutex);
  }

  // The error code for an error-register value (the lowest known flag wins).
  static std::error_code decodeErrors(std::uint32_t flags);

  class IICDevice;
  class SMBUSDevice;

 private:
  std::error_code checkErrors();
  // The result of a transfer that the link passed or answered with a slave error.
  std::error_code afterTransfer(std::error_code linkError);

  std::recursive_mutex busMutex;
};

// Second base of every I2C chip driver: binds it to its parent bridge at its bus address.
class TDC_API IIC2AXI::IICDevice {
 public:
  // Throws bad_parent unless `parent` is an IIC2AXI.
  IICDevice(TDCSoftwareModule* parent, std::uint16_t address);
  IICDevice(const IICDevice&) = delete;
  IICDevice& operator=(const IICDevice&) = delete;

  // IIC2AXI::read at this chip's bus address.
  IIC2AXI::read_result read(std::uint8_t reg, std::uint16_t count);
  // IIC2AXI::write at this chip's bus address.
  std::error_code write(std::uint8_t reg, std::shared_ptr<const IIC2AXI::words_t> words);

  // The chip's 7-bit bus address.
  std::uint16_t busAddress() const { return deviceAddress; }
  // The bridge the chip sits on.
  IIC2AXI& bridge() const { return *iic; }

 protected:
  ~IICDevice() = default;

  IIC2AXI* iic;
  std::uint16_t deviceAddress;
};

// Second base of SMBus/PMBus chip drivers: byte, word and block reads with value conversion.
class TDC_API IIC2AXI::SMBUSDevice : public IIC2AXI::IICDevice {
 public:
  // SMBus read transaction: one byte, one 16-bit word, or a block (a length byte and that many
  // data bytes).
  enum SmbusType : std::uint32_t { BYTE = 0, WORD = 1, BLOCK = 2 };
  // How the bytes read become a value: not at all, or PMBus LINEAR11 (see linear11).
  enum SmbusFormat : std::uint32_t { RAW = 0, LINEAR11 = 1 };

  // One read for smbus_read.
  struct SmbusRequest {
    std::uint8_t command = 0;  // SMBus command code (register)
    std::uint64_t length = 0;  // expected bytes; 0: no expectation
    SmbusType type = BYTE;     // transaction
    SmbusFormat format = RAW;  // conversion of the value
  };

  // What smbus_read returns.
  struct SmbusReading {
    std::uint64_t raw = 0;     // up to four bytes, little-endian
    double value = 0;          // NaN for RAW
    SmbusFormat format = RAW;  // the request's format
  };

  using IICDevice::IICDevice;

  // The data bytes of one SMBus read. Throws std::runtime_error on a bus error or a block whose
  // length changed between its two reads.
  std::vector<std::uint8_t> smbus_read_raw(std::uint8_t command, SmbusType type,
                                           std::uint64_t expected);
  // One SMBus read converted as requested; only the first four bytes are kept (a warning says
  // so when there were more). Throws as smbus_read_raw. A length other than expected is only
  // logged.
  SmbusReading smbus_read(const SmbusRequest& request);

  // Two's complement value of the low `len_bits` bits (2 ... 63; others throw
  // std::invalid_argument).
  static std::int64_t signExtend(std::uint64_t value, unsigned int len_bits);
  // PMBus LINEAR11: 5-bit exponent over an 11-bit mantissa.
  static double linear11(std::uint16_t word);

 protected:
  ~SMBUSDevice() = default;
};
