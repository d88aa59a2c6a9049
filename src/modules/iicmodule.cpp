/*
 * Implements the I2C bridge: an error category for iic_error codes, reads and writes through the
 * link's register window, and the device mix-ins. Each read or write holds busMutex, makes the
 * link transfer, and then, if the link succeeded or answered with a slave error, reads the
 * bridge's error register through checkErrors and merges the two results in afterTransfer.
 * IICDevice finds its parent bridge once, when it is constructed, and passes its bus address to
 * every transfer. SMBUSDevice builds byte, word and block reads on that, then converts the bytes
 * (raw or LINEAR11).
 */
#include "modules/iicmodule.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "vizerologger.h"

const char* const IIC2AXI::NAME = "IIC communication";
const unsigned int IIC2AXI::TID = 0x12C00000;

namespace {

class IICCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "IIC bus module"; }

  // The texts are indexed by iic_error value. Values outside 0-9 still get a message rather than
  // an empty string.
  std::string message(int value) const override {
    switch (value) {
      case 0:
        return "No errors";
      case 1:
        return "Wrong operation";
      case 2:
        return "No slave found at given address";
      case 3:
        return "No read ACK received";
      case 4:
        return "No write ACK received";
      case 5:
        return "AXI error (hwlink returned error)";
      case 6:
        return "Timeout";
      case 7:
        return "Internal IIC module error";
      case 8:
        return "Address out of range";
      case 9:
        return "Unknown error";
      default:
        return "Unknown error: no message";
    }
  }

  // Only codes 1-4 map to generic conditions, so only they compare equal to std::errc values.
  // Every other code maps to itself within this category.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (value) {
      case 1:
        return std::errc::protocol_error;
      case 2:
        return std::errc::bad_address;
      case 3:
      case 4:
        return std::errc::io_error;
      default:
        return {value, *this};
    }
  }
};

}  // namespace

const std::error_category& iic_category() noexcept {
  // The function-local static gives one category object. error_code comparison relies on category
  // identity, so every code must come from this same object.
  static const IICCategory category;
  return category;
}

std::error_code make_error_code(iic_error e) noexcept {
  return {static_cast<int>(e), iic_category()};
}

IIC2AXI::IIC2AXI(hwlink& link, unsigned int index, TDCBackend& backend,
                 TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{2, 0, 0}) {
  // The type ID is checked before presence is probed.
  checkTypeID();
  checkPresence();
}

// Example: device 0x70, register 0x05 gives window 0x7005, which is 0x1C014 bytes from the base,
// because each window slot is one 4-byte word.
unsigned int IIC2AXI::buildAddress(std::uint16_t device, std::uint8_t reg) const {
  const unsigned int window = (static_cast<unsigned int>(device & MAX_DEVICE_ADDRESS) << 8) | reg;
  return address + window * 4;
}

IIC2AXI::read_result IIC2AXI::read(std::uint16_t device, std::uint8_t reg, std::uint16_t count) {
  // This check runs before the bus lock is taken, so nothing is sent. An empty vector keeps the
  // never-null promise of read_result.
  if (device > MAX_DEVICE_ADDRESS) {
    VZ_LOG_ERROR("I2C device address 0x{:x} is wider than 7 bits", device);
    return {make_error_code(iic_error::address_out_of_range), std::make_unique<words_t>()};
  }
  std::lock_guard lock(busMutex);
  read_result result;
  try {
    // get() blocks until the link has finished, so the lock covers the whole transfer.
    result = link.read(buildAddress(device, reg), count, xfer_common::BurstType::INCR, {}).get();
  } catch (const xfer_defs::device_disconnected&) {
    result.first = make_error_code(std::errc::not_connected);
  }
  // The link may hand back no vector on failure; callers rely on one always being present.
  if (!result.second) result.second = std::make_unique<words_t>();
  // Only a successful transfer or a slave error goes on to the error-register read. That read
  // supplies the I2C-level reason. Any other link error is returned as it is.
  if (result.first && result.first != make_error_code(xfer_error::slverr)) return result;
  result.first = afterTransfer(result.first);
  return result;
}

std::error_code IIC2AXI::write(std::uint16_t device, std::uint8_t reg,
                               std::shared_ptr<const words_t> words) {
  if (device > MAX_DEVICE_ADDRESS) {
    VZ_LOG_ERROR("I2C device address 0x{:x} is wider than 7 bits", device);
    return make_error_code(iic_error::address_out_of_range);
  }
  std::lock_guard lock(busMutex);
  std::error_code ec;
  try {
    ec = link.write(buildAddress(device, reg), std::move(words), xfer_common::BurstType::INCR, {})
             .get();
  } catch (const xfer_defs::device_disconnected&) {
    ec = make_error_code(std::errc::not_connected);
  }
  if (ec && ec != make_error_code(xfer_error::slverr)) return ec;
  return afterTransfer(ec);
}

std::error_code IIC2AXI::afterTransfer(std::error_code linkError) {
  const std::error_code flags = checkErrors();
  // The link said the transfer failed: an error register without a flag does not make it a
  // success (nothing may have reached the chip).
  if (linkError && !flags) return linkError;
  // Set flags replace the link's error. When both are clear, the result is the no_error code,
  // which tests false. A failed read of the error register itself also comes back through flags.
  return flags;
}

// The lowest known flag wins: flags 0x06 give no_slave. Bits above 0x10 alone give unknown_error.
std::error_code IIC2AXI::decodeErrors(std::uint32_t flags) {
  if (flags == 0) return make_error_code(iic_error::no_error);
  if (flags & 0x01) return make_error_code(iic_error::wrong_operation);
  if (flags & 0x02) return make_error_code(iic_error::no_slave);
  if (flags & 0x04) return make_error_code(iic_error::no_write_ack);
  if (flags & 0x08) return make_error_code(iic_error::no_read_ack);
  if (flags & 0x10) return make_error_code(iic_error::address_out_of_range);
  return make_error_code(iic_error::unknown_error);
}

std::error_code IIC2AXI::checkErrors() {
  link_read_result result;
  try {
    // One word at offset IIC_ERROR_REG holds the flags of the transfer just made. The caller's bus
    // lock keeps it from being overwritten by another thread's transfer.
    result = link.read(address + IIC_ERROR_REG, 1, xfer_common::BurstType::INCR, {}).get();
  } catch (const xfer_defs::device_disconnected&) {
    return make_error_code(std::errc::not_connected);
  }
  if (result.first) return result.first;
  // An empty reply counts as a length error, so front() is never called on nothing.
  if (!result.second || result.second->empty()) return make_error_code(xfer_error::bad_length);
  return decodeErrors(result.second->front());
}

// --- IICDevice ------------------------------------------------------------------------------

namespace {

// Both the type ID and the dynamic_cast must agree, so the parent has to really be an IIC2AXI
// object, not just report the right ID.
IIC2AXI* iicParent(TDCSoftwareModule* parent) {
  if (parent == nullptr) {
    VZ_LOG_ERROR("An I2C module can not be orphane - Please make me a children of IIC2AXI Module");
    throw bad_parent();
  }
  auto* bridge = dynamic_cast<IIC2AXI*>(parent);
  if (parent->typeID() != IIC2AXI::TID || bridge == nullptr) {
    VZ_LOG_ERROR("My parent is not a IIC2AXI (TID = 0x{:08x})", parent->typeID());
    throw bad_parent();
  }
  return bridge;
}

}  // namespace

// The bridge is resolved before any transfer, so read and write never check iic for null.
IIC2AXI::IICDevice::IICDevice(TDCSoftwareModule* parent, std::uint16_t address)
    : iic(iicParent(parent)), deviceAddress(address) {}

IIC2AXI::read_result IIC2AXI::IICDevice::read(std::uint8_t reg, std::uint16_t count) {
  return iic->read(deviceAddress, reg, count);
}

std::error_code IIC2AXI::IICDevice::write(std::uint8_t reg,
                                          std::shared_ptr<const IIC2AXI::words_t> words) {
  return iic->write(deviceAddress, reg, std::move(words));
}

// --- SMBUSDevice ----------------------------------------------------------------------------

std::vector<std::uint8_t> IIC2AXI::SMBUSDevice::smbus_read_raw(std::uint8_t command, SmbusType type,
                                                               std::uint64_t expected) {
  // A block is read twice (length, then length and data): no other transfer may come between.
  auto lock = iic->lockBus();
  // A short reply is treated like a bus error, so the indexing below never runs past the vector.
  auto readWords = [&](std::uint16_t count) {
    auto [ec, words] = read(command, count);
    if (ec) {
      VZ_LOG_ERROR("Error reading I2C: {:s}", ec.message());
      throw std::runtime_error("I2C read returned error");
    }
    if (words->size() < count) {
      VZ_LOG_ERROR("Error reading I2C: {:s}", make_error_code(xfer_error::bad_length).message());
      throw std::runtime_error("I2C read returned error");
    }
    return std::move(words);
  };

  // A word read needs two bytes. A byte read and the first read of a block need one.
  const std::uint16_t first = type == WORD ? 2 : 1;
  auto words = readWords(first);
  std::uint64_t n = first;
  std::size_t skip = 0;
  if (type == BLOCK) {
    // Example: the first read returns 3, so the second read fetches 4 words [3, a, b, c] from the
    // same command. If the header is no longer 3, the block changed in between and the read fails.
    // skip = 1 drops the header from the result.
    n = words->front() & 0xFF;
    words = readWords(static_cast<std::uint16_t>(n + 1));
    if (words->front() != n) {
      VZ_LOG_ERROR("Read {:d} words, but the block header says {:d}", n, words->front());
      throw std::runtime_error("SMBUS block length mismatch");
    }
    skip = 1;
  }
  // A mismatch against the caller's expected length is only logged; the bytes actually read are
  // returned.
  if (expected != 0 && expected != n) {
    VZ_LOG_WARN(
        "SMBUS read - Device 0x{:02x} Register 0x{:02x} - Requested {:d} bytes, but {:d} were "
        "transferred",
        deviceAddress, command, expected, n);
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(n);
  // Only the low byte of each word is data.
  for (std::size_t i = skip; i < skip + n; ++i)
    bytes.push_back(static_cast<std::uint8_t>((*words)[i] & 0xFF));
  return bytes;
}

IIC2AXI::SMBUSDevice::SmbusReading IIC2AXI::SMBUSDevice::smbus_read(const SmbusRequest& request) {
  const std::vector<std::uint8_t> bytes =
      smbus_read_raw(request.command, request.type, request.length);
  SmbusReading reading;
  reading.format = request.format;
  if (bytes.size() > 4) {
    VZ_LOG_WARN(
        "Warning: requested more than 4 bytes using smbus_read! value will be trunacated to 4 "
        "LSBytes");
  }
  // Bytes are little-endian: {0x34, 0x12} give raw 0x1234. Any fifth and later bytes are dropped.
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i)
    reading.raw |= std::uint64_t{bytes[i]} << (8 * i);

  switch (request.format) {
    case RAW:
      reading.value = std::numeric_limits<double>::quiet_NaN();
      break;
    case LINEAR11:
      reading.value = linear11(static_cast<std::uint16_t>(reading.raw & 0xFFFF));
      break;
    // Other formats throw only after the bus read has already happened.
    default:
      throw std::runtime_error("Not implemented yet");
  }
  return reading;
}

std::int64_t IIC2AXI::SMBUSDevice::signExtend(std::uint64_t value, unsigned int len_bits) {
  if (len_bits < 2 || len_bits > 63)
    throw std::invalid_argument("len_bits should be between 2 and 63");
  // Example: signExtend(0x1F, 5). The mask is 0x1F and bit 4 is set, so the upper bits are filled
  // and the result is -1.
  const std::uint64_t mask = (std::uint64_t{1} << len_bits) - 1;
  if (value & (std::uint64_t{1} << (len_bits - 1))) value |= ~mask;
  return static_cast<std::int64_t>(value);
}

double IIC2AXI::SMBUSDevice::linear11(std::uint16_t word) {
  // Example: word 0xF801. The exponent bits 0x1F give -1 and the mantissa is 1, so the value is
  // ldexp(1, -1) = 0.5.
  const auto exponent = static_cast<int>(signExtend(word >> 11, 5));
  const auto mantissa = static_cast<double>(signExtend(word & 0x7FF, 11));
  return std::ldexp(mantissa, exponent);
}
