/*
 * Drives the LMK61E2 through a constant table of register fields indexed by Regs. field() looks up
 * a row; readRegister joins the row's bytes most significant first and extracts its bits;
 * writeRegister checks the value, merges it into the old bits and writes it back while holding the
 * bridge's bus lock. setFrequency chooses a multiplier and a divider with dividers(), writes them
 * through writeRegister, then reads the outcome back through getFrequency. write2EEPROM chains
 * field writes with an unlock, a poll on NVMBUSY and a relock that runs after both success and
 * failure.
 */
#include "modules/iic/oscillator_LMK61E2.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vizerologger.h"

const char* const IIC_LMK61E2::NAME = "LMK61E2 Oscillator Module";
const unsigned int IIC_LMK61E2::TID = 0x12C02000;

namespace {

using Field = IIC_LMK61E2::Field;

// A field that covers every bit of `bytes` registers; for example, whole(0x10, 2) gives msb 15 and
// lsb 0.
constexpr Field whole(std::uint8_t reg, std::uint8_t bytes = 1, bool readOnly = false) {
  return Field{bytes, static_cast<std::uint8_t>(bytes * 8 - 1), 0, reg, readOnly};
}
// msb and lsb count within the joined value of `bytes` registers, so bits(0x1B, 21, 0, 3) is the
// low 22 bits of registers 0x1B to 0x1D.
constexpr Field bits(std::uint8_t reg, std::uint8_t msb, std::uint8_t lsb, std::uint8_t bytes = 1,
                     bool readOnly = false) {
  return Field{bytes, msb, lsb, reg, readOnly};
}
constexpr bool RO = true;

// Indexed by Regs, so the row order must match the enum values exactly. Several rows overlap the
// same registers; for example, ID covers VNDRID and PRODID together.
constexpr Field kFields[IIC_LMK61E2::REGS_COUNT] = {
    whole(0x00, 2, RO),       // VNDRID
    whole(0x02, 1, RO),       // PRODID
    whole(0x00, 3, RO),       // ID
    whole(0x03, 1, RO),       // REVID
    whole(0x08, 1, RO),       // SLAVEADR
    whole(0x09, 1, RO),       // EEREV
    whole(0x0A),              // DEV_CTL
    bits(0x0A, 6, 6),         // PLL_PDN
    bits(0x0A, 1, 1),         // ENCAL
    bits(0x0A, 0, 0),         // AUTOSTRT
    whole(0x10, 2),           // XO_CAPCTRL
    bits(0x10, 9, 0, 2),      // XO_FINETUNE
    whole(0x15),              // DIFFCTL
    bits(0x15, 1, 0),         // OUT_SEL
    whole(0x16, 2),           // OUTDIV
    whole(0x19, 2),           // PLL_NDIV
    bits(0x1B, 21, 0, 3),     // PLL_FRACNUM
    bits(0x1E, 21, 0, 3),     // PLL_FRACDEN
    whole(0x21),              // PLL_MASHCTRL
    bits(0x21, 3, 2),         // PLL_DTHRMODE
    bits(0x21, 1, 0),         // PLL_ORDER
    whole(0x22),              // PLL_CTRL0
    bits(0x22, 5, 5),         // PLL_D
    bits(0x22, 3, 0),         // PLL_CP
    whole(0x23),              // PLL_CTRL1
    bits(0x23, 6, 4),         // PLL_CP_PHASE_SHIFT
    bits(0x23, 2, 2),         // PLL_ENABLE_C3
    whole(0x24),              // PLL_LF_R2
    bits(0x25, 2, 0),         // PLL_LF_C1
    bits(0x26, 6, 0),         // PLL_LF_R3
    bits(0x27, 2, 0),         // PLL_LF_C3
    whole(0x2A),              // PLL_CTRL8
    bits(0x2A, 3, 2),         // PLL_CLSDWAIT
    bits(0x2A, 1, 0),         // PLL_VCOWAIT
    whole(0x2F, 1, RO),       // NVMSCRC
    whole(0x30, 1, RO),       // NVMCNT
    whole(0x31),              // NVMCTL
    bits(0x31, 6, 6),         // REGCOMMIT
    bits(0x31, 5, 5, 1, RO),  // NVMCRCERR
    bits(0x31, 4, 4),         // NVMAUTOCRC
    bits(0x31, 3, 3),         // NVMCOMMIT
    bits(0x31, 2, 2, 1, RO),  // NVMBUSY
    bits(0x31, 1, 1),         // NVMERASE
    bits(0x31, 0, 0),         // NVMPROG
    whole(0x33),              // MEMADR
    bits(0x33, 6, 0),         // MEMADR_ADDR
    whole(0x34, 1, RO),       // NVMDAT
    whole(0x35),              // RAMDAT
    whole(0x38),              // NVMUNLK
    whole(0x42, 1, RO),       // INT_LIVE
    bits(0x42, 1, 1, 1, RO),  // LOL
    bits(0x42, 0, 0, 1, RO),  // CAL
    whole(0x48),              // SWRST
};

// 100 MHz, so a multiplier of 46 to 56 places the VCO between 4.6 and 5.6 GHz.
constexpr double kVcoReferenceHz = 2 * IIC_LMK61E2::REFERENCE_HZ;  // doubler on
constexpr std::uint32_t kMinMultiplier = 46;
constexpr std::uint32_t kMaxMultiplier = 56;
constexpr std::uint32_t kMinDivider = 5;
constexpr std::uint32_t kMaxDivider = 511;
constexpr std::uint64_t kNvmProg = 0x01;  // NVMPROG in NVMCTL
constexpr auto kNvmPoll = std::chrono::milliseconds(5);

std::uint64_t fieldMask(const Field& f) {
  // Example: msb 9, lsb 0 gives (1 << 10) - 1 = 0x3FF. The widest field is 24 bits, so the shift
  // stays far below 64.
  return (std::uint64_t{1} << (f.msb - f.lsb + 1)) - 1;
}

}  // namespace

const IIC_LMK61E2::Field& IIC_LMK61E2::field(Regs r) {
  // Regs is an 8-bit enum, so a cast integer can hold up to 255; this check keeps the index inside
  // kFields.
  if (r >= REGS_COUNT) throw std::invalid_argument("No such LMK61E2 register field");
  return kFields[r];
}

IIC_LMK61E2::IIC_LMK61E2(hwlink& link, unsigned int index, TDCBackend& backend,
                         TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : OscillatorModule(link, index, backend, parent, node, Version{1, 0, 0},
                       {9001956.947162427, 1120000000.0}),
      IICDevice(parent, static_cast<std::uint16_t>(node->address & 0xFFFF)) {
  checkTypeID();
  checkPresence();
}

std::uint64_t IIC_LMK61E2::readRegister(Regs r) {
  const Field& f = field(r);
  auto [ec, words] = IICDevice::read(f.reg, f.bytes);
  // A short reply becomes bad_length, so the joining loop below never indexes past the words
  // returned.
  if (ec || words->size() < f.bytes) {
    if (!ec) ec = make_error_code(xfer_error::bad_length);
    VZ_LOG_ERROR("Error reading LMK61E2 register 0x{:02x}: {:s}", f.reg, ec.message());
    throw CommunicationException(bridge().buildAddress(busAddress(), f.reg), 1, ec);
  }
  std::uint64_t assembled = 0;
  // Example: PLL_NDIV reads 0x00 from 0x19 and 0x32 from 0x1A, which joins to 0x0032 = 50.
  for (std::size_t i = 0; i < f.bytes; ++i) assembled = assembled << 8 | ((*words)[i] & 0xFF);
  return (assembled >> f.lsb) & fieldMask(f);
}

void IIC_LMK61E2::writeRegister(Regs r, std::uint64_t value) {
  const Field& f = field(r);
  if (f.readOnly) {
    VZ_LOG_ERROR("Register field {:d} (0x{:02x}) is read only", static_cast<int>(r), f.reg);
    throw std::invalid_argument("Can't write in read only register");
  }
  // Checked before any bus access, so a refused value leaves the chip untouched.
  if (value > fieldMask(f)) {
    VZ_LOG_ERROR("Value 0x{:x} does not fit in register field {:d} ({:d} bits)", value,
                 static_cast<int>(r), f.msb - f.lsb + 1);
    throw std::invalid_argument("Value does not fit in the register field");
  }
  // Read, merge and write back must not interleave with another thread's transfers.
  auto lock = bridge().lockBus();
  std::uint64_t assembled = value;
  // Fields that fill all their bytes, such as OUTDIV or SWRST, need no read before the write.
  const bool wholeBytes = f.lsb == 0 && f.msb == f.bytes * 8 - 1;
  if (!wholeBytes) {
    const Field all{f.bytes, static_cast<std::uint8_t>(f.bytes * 8 - 1), 0, f.reg, false};
    auto [ec, words] = IICDevice::read(all.reg, all.bytes);
    if (ec || words->size() < f.bytes) {
      if (!ec) ec = make_error_code(xfer_error::bad_length);
      VZ_LOG_ERROR("Error reading LMK61E2 register 0x{:02x}: {:s}", f.reg, ec.message());
      throw CommunicationException(bridge().buildAddress(busAddress(), f.reg), 1, ec);
    }
    std::uint64_t old = 0;
    for (std::size_t i = 0; i < f.bytes; ++i) old = old << 8 | ((*words)[i] & 0xFF);
    // Example for PLL_D (bit 5) with old 0x0B and value 1: the mask is 0x20, so (0x0B & ~0x20) |
    // 0x20 = 0x2B.
    assembled = (old & ~(fieldMask(f) << f.lsb)) | (value << f.lsb);
  }
  auto bytes = std::make_shared<IIC2AXI::words_t>(f.bytes);
  for (std::size_t i = 0; i < f.bytes; ++i)
    (*bytes)[i] = static_cast<unsigned int>((assembled >> (8 * (f.bytes - 1 - i))) & 0xFF);
  if (const std::error_code ec = IICDevice::write(f.reg, std::move(bytes))) {
    VZ_LOG_ERROR("Error writing LMK61E2 register 0x{:02x}: {:s}", f.reg, ec.message());
    throw CommunicationException(bridge().buildAddress(busAddress(), f.reg), 1, ec);
  }
}

// For each multiplier from 46 to 56, the divider is n x 100 MHz / hertz, rounded and clamped to 5
// to 511. The smallest absolute error wins; ties keep the lower multiplier, because only a
// strictly smaller error replaces the best. Example for 156.25 MHz: n = 46 gives 29.44, rounded to
// 29, which is 158.62 MHz; n = 50 gives exactly 32, which is 156.25 MHz with no error.
IIC_LMK61E2::Dividers IIC_LMK61E2::dividers(double hertz) {
  Dividers best{0, 0, 0.0};
  double bestError = 0;
  for (std::uint32_t n = kMinMultiplier; n <= kMaxMultiplier; ++n) {
    const double exact = std::round(n / (hertz / kVcoReferenceHz));
    const auto d =
        static_cast<std::uint32_t>(std::clamp(exact, double{kMinDivider}, double{kMaxDivider}));
    const double reached = n * kVcoReferenceHz / d;
    const double error = std::abs(reached - hertz);
    // A multiplier of 0 marks that no candidate has been taken yet.
    if (best.multiplier == 0 || error < bestError) {
      best = Dividers{n, d, reached};
      bestError = error;
    }
  }
  return best;
}

double IIC_LMK61E2::setFrequency(double hertz) {
  // Checked before any register write, so a rejected request changes nothing on the chip.
  if (!inRange(hertz)) {
    VZ_LOG_ERROR("Requested frequency {} Hz is outside the range of the oscillator ({} - {} Hz)",
                 hertz, frequencyRange.first, frequencyRange.second);
    throw std::invalid_argument("Frequency out of range");
  }
  const Dividers d = dividers(hertz);
  writeRegister(PLL_NDIV, d.multiplier);
  // dividers() assumes the doubler is on, so it is set explicitly.
  writeRegister(PLL_D, 1);
  writeRegister(OUTDIV, d.divider);
  // Written last, so the PLL restarts only once multiplier, doubler and divider are all in place.
  writeRegister(SWRST, 2);  // restart the PLL with the new settings
  // Read back from the chip; for the 156.25 MHz example this gives 2 x 50 MHz x 50 / 32 = 156.25
  // MHz.
  return getFrequency();
}

double IIC_LMK61E2::getFrequency() {
  const std::uint64_t doubler = readRegister(PLL_D);
  const std::uint64_t multiplier = readRegister(PLL_NDIV);
  const std::uint64_t divider = readRegister(OUTDIV);
  // Stops a division by zero when the chip's divider register holds 0.
  if (divider == 0) {
    VZ_LOG_ERROR("The LMK61E2 at 0x{:02x} reads an output divider of 0", busAddress());
    throw std::runtime_error("LMK61E2 output divider reads 0");
  }
  return (doubler ? 2.0 : 1.0) * REFERENCE_HZ * static_cast<double>(multiplier) /
         static_cast<double>(divider);
}

std::uint32_t IIC_LMK61E2::write2EEPROM() {
  // Read once here; the value written to NVMCTL below is this snapshot with NVMPROG added.
  const std::uint64_t control = readRegister(NVMCTL);
  writeRegister(REGCOMMIT, 1);  // registers to the EEPROM's shadow copy
  // From the unlock key on, the EEPROM is locked again whatever happens: a failed unlock write
  // may still have reached the chip.
  try {
    writeRegister(NVMUNLK, 0xBE);
    writeRegister(NVMCTL, control | kNvmProg);
    // The chip programs the EEPROM while NVMBUSY is set; it is locked once that is done.
    const auto deadline = std::chrono::steady_clock::now() + eepromTimeout_;
    // Polled every 5 ms. A failed bus read throws CommunicationException, which also reaches the
    // relock below.
    while (readRegister(NVMBUSY) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::system_error(
            make_error_code(std::errc::timed_out),
            fmt::format("LMK61E2: EEPROM still busy after {:d} ms", eepromTimeout_.count()));
      }
      std::this_thread::sleep_for(kNvmPoll);
    }
  } catch (const std::exception& e) {
    try {
      writeRegister(NVMUNLK, 0);
    } catch (const std::exception& relock) {
      VZ_LOG_ERROR("The LMK61E2 EEPROM may be left unlocked: locking it again failed: {:s}",
                   relock.what());
    }
    VZ_LOG_ERROR("Storing the LMK61E2 registers in its EEPROM failed: {:s}", e.what());
    throw;
  }
  try {
    // Relock on the success path; here a failure propagates to the caller and NVMCNT is not read.
    writeRegister(NVMUNLK, 0);
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("The LMK61E2 EEPROM may be left unlocked: locking it again failed: {:s}",
                 e.what());
    throw;
  }
  return static_cast<std::uint32_t>(readRegister(NVMCNT));
}

bool IIC_LMK61E2::isPresent() {
  // ID is the 3-byte field at 0x00 to 0x02, compared with CHIP_ID as a whole.
  return readRegister(ID) == CHIP_ID;
}
