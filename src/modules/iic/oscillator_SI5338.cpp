/*
 * Drives the SI5338 over the I2C bridge with a two-page register map: addresses above 255 are
 * reached by first writing the page register. The current page is cached in `page`, so
 * set_PAGE_SEL writes the page register only when it changes or when forced. Register accesses
 * hold the bridge's bus lock across the page selection and the transfer. loadFromCSV parses a
 * register list, turns the outputs off and passes the list to loadSequence, which writes it and
 * then runs a fixed order of status waits, calibration and resets before turning the outputs on
 * again.
 */
#include "modules/iic/oscillator_SI5338.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "vizerologger.h"

const char* const IIC_SI5338::NAME = "SI5338 Oscillator Module";
const unsigned int IIC_SI5338::TID = 0x12C03000;

namespace {

constexpr std::uint8_t kDeviceId = 38;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kLockSettle = std::chrono::milliseconds(25);

// Rejects addresses past si5338::kLastRegister before any bus lock or transfer.
void checkAddress(std::uint16_t address) {
  if (address > si5338::kLastRegister) {
    VZ_LOG_ERROR("SI5338 register {:d} out of range (0 - {:d})", address, si5338::kLastRegister);
    throw std::invalid_argument("SI5338 register address out of range");
  }
}

}  // namespace

IIC_SI5338::IIC_SI5338(hwlink& link, unsigned int index, TDCBackend& backend,
                       TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : OscillatorModule(link, index, backend, parent, node, Version{1, 0, 0},
                       {160000.0, 710000000.0}),
      IICDevice(parent, static_cast<std::uint16_t>(node->address & 0xFFFF)) {
  checkTypeID();
  checkPresence();
}

// Writes the whole byte, with no range check and no read of the old value; loadSequence uses it
// for the reset registers.
void IIC_SI5338::writeByte(std::uint16_t address, std::uint8_t value) {
  // The page selection and the write belong together.
  auto lock = bridge().lockBus();
  const std::uint8_t reg = set_PAGE_SEL(address);
  auto data = std::make_shared<IIC2AXI::words_t>(1, value);
  if (const std::error_code ec = IICDevice::write(reg, std::move(data))) {
    VZ_LOG_ERROR("Error writing SI5338 register {:d}: {:s}", address, ec.message());
    throw CommunicationException(bridge().buildAddress(busAddress(), reg), 1, ec);
  }
}

std::uint8_t IIC_SI5338::set_PAGE_SEL(std::uint16_t address, bool force) {
  // Example: address 300 selects page 1 and register 44; address 255 stays on page 0 as register
  // 255.
  const std::uint8_t wanted = address > 255 ? 1 : 0;
  if (force || wanted != page) {
    auto data = std::make_shared<IIC2AXI::words_t>(1, wanted);
    if (const std::error_code ec =
            IICDevice::write(static_cast<std::uint8_t>(REG_PAGE), std::move(data))) {
      VZ_LOG_ERROR("Error selecting SI5338 page {:d}: {:s}", wanted, ec.message());
      throw CommunicationException(bridge().buildAddress(busAddress(), 255), 1, ec);
    }
  }
  // Not reached when the page write throws, so the cache only changes after a successful write or
  // when no write was needed.
  page = wanted;
  return static_cast<std::uint8_t>(wanted ? address - 256 : address);
}

std::uint8_t IIC_SI5338::readRegister(std::uint16_t address) {
  checkAddress(address);
  auto lock = bridge().lockBus();
  const std::uint8_t reg = set_PAGE_SEL(address);
  auto [ec, words] = IICDevice::read(reg, 1);
  // An empty reply is reported as bad_length, so front() below is never called on nothing.
  if (ec || words->empty()) {
    if (!ec) ec = make_error_code(xfer_error::bad_length);
    VZ_LOG_ERROR("Error reading SI5338 register {:d}: {:s}", address, ec.message());
    throw CommunicationException(bridge().buildAddress(busAddress(), reg), 1, ec);
  }
  return static_cast<std::uint8_t>(words->front() & 0xFF);
}

void IIC_SI5338::writeRegister(std::uint16_t address, std::uint8_t value, std::uint8_t mask) {
  checkAddress(address);
  // A zero mask returns after the range check, without touching the bus.
  if (mask == 0) return;
  // Held across the read and the write, so no other transfer can change the register between them.
  auto lock = bridge().lockBus();
  std::uint8_t byte = value;
  if (mask != 0xFF) {
    const std::uint8_t old = readRegister(address);
    // Example: old 0x3C, value 0x80, mask 0x80 gives (0x3C & 0x7F) | 0x80 = 0xBC.
    byte = static_cast<std::uint8_t>((old & ~mask) | (value & mask));
  }
  writeByte(address, byte);
  // A direct write to the page register updates the cache from bit 0, so later set_PAGE_SEL calls
  // match the chip.
  if (address == REG_PAGE) {
    page = byte & 1;
    VZ_LOG_WARN(
        "PAGE_SEL manually set by user to {:d} - that's usually mean something is wrong "
        "(PAGE_SEL will be autmatically set by IIC_SI5338::writeRegister)",
        page);
  }
}

void IIC_SI5338::writeRegister(const reg_t& r) {
  writeRegister(r.address, r.value, r.mask);
}

void IIC_SI5338::writeRegister(const std::vector<reg_t>& registers) {
  // Written in list order; the first exception stops the loop, and earlier writes stay on the
  // chip.
  for (const reg_t& r : registers) writeRegister(r);
}

// Reads the status register every 100 ms until all the given bits read 0. It always reads at least
// once, even with a zero lockTimeout_, and throws std::system_error(timed_out) once the deadline
// has passed.
void IIC_SI5338::waitStatusClear(std::uint8_t bits, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + lockTimeout_;
  for (;;) {
    const std::uint8_t status = readRegister(REG_STATUS);
    if ((status & bits) == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      VZ_LOG_ERROR("SI5338 at 0x{:02x}: {:s} after {:d} ms (status 0x{:02x})", busAddress(), what,
                   lockTimeout_.count(), status);
      throw std::system_error(make_error_code(std::errc::timed_out),
                              fmt::format("SI5338: {:s} after {:d} ms; the outputs stay disabled",
                                          what, lockTimeout_.count()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void IIC_SI5338::loadFromCSV(std::istream& in, bool hexadecimal) {
  // Parsed completely before the chip is touched.
  const std::vector<reg_t> registers = si5338::parseRegisterFile(in, hexadecimal);
  // Not re-enabled if loadSequence throws; the outputs stay off after a failure.
  writeRegister(REG_OUTPUT_ENABLE, 0x10, 0x10);  // all outputs off
  try {
    loadSequence(registers);
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Loading the SI5338 configuration failed, the outputs stay disabled: {:s}",
                 e.what());
    throw;
  }
}

void IIC_SI5338::loadSequence(const std::vector<reg_t>& registers) {
  writeRegister(REG_LOL, 0x80, 0x80);  // pause loss-of-lock
  writeRegister(registers);
  // With `inputCheck`, the feedback input must also stop reporting loss of signal.
  waitStatusClear(inputCheck ? (LOS_CLKIN | LOS_FDBK) : LOS_CLKIN, "no valid input clock");
  writeRegister(REG_FCAL_CTRL, 0, 0x80);
  writeByte(REG_SOFT_RESET, 0x02);  // start the PLL lock
  // A fixed 25 ms pause before loss-of-lock reporting is turned back on.
  std::this_thread::sleep_for(kLockSettle);
  writeRegister(REG_LOL, 0x00, 0x80);
  waitStatusClear(PLL_LOL | SYS_CAL, "PLL not locked");
  // The calibration the chip found becomes its fixed setting.
  const std::uint8_t fcal2 = static_cast<std::uint8_t>((readRegister(REG_FCAL + 2) & 0x03) | 0x14);
  writeRegister(REG_FCAL_OVRD + 2, fcal2, 0xFF);
  writeRegister(REG_FCAL_OVRD + 1, readRegister(REG_FCAL + 1), 0xFF);
  writeRegister(REG_FCAL_OVRD, readRegister(REG_FCAL), 0xFF);
  writeRegister(REG_FCAL_CTRL, 0x80, 0x80);
  // The multisynth reset bit is set, then cleared.
  writeByte(REG_MS_RESET, 0x04);  // reset the multisynths
  writeByte(REG_MS_RESET, 0x00);
  writeRegister(REG_OUTPUT_ENABLE, 0x00, 0x10);  // outputs on
}

double IIC_SI5338::setFrequency(double) {
  throw std::logic_error("Function not (yet?) implemented - use IIC_SI5338::loadFromCSV()");
}

double IIC_SI5338::getFrequency() {
  throw std::logic_error("Function not (yet?) implemented - use IIC_SI5338::loadFromCSV()");
}

bool IIC_SI5338::isPresent() {
  // Only the low 6 bits of the device register are compared with 38.
  return (readRegister(REG_DEVICE) & 0x3F) == kDeviceId;
}
