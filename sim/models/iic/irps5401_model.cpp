/*
 * Simulates a PMBus controller with five rails selected by PAGE. Reads go through reply, which
 * builds little-endian byte strings from the selected rail's nominal values, scaled by a slow
 * sinusoidal wander in simulated time. Per-page maps hold the injected status bits. cml_ latches
 * on every rejected read or write until CLEAR_FAULTS, and it feeds STATUS_CML and STATUS_WORD.
 */
#include "models/iic/irps5401_model.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace tdcsim {
namespace {

constexpr std::uint8_t PAGE = 0x00;
constexpr std::uint8_t VOUT_MODE = 0x20;
constexpr std::uint8_t STATUS_WORD = 0x79;
constexpr std::uint8_t STATUS_VOUT = 0x7A;
constexpr std::uint8_t STATUS_IOUT = 0x7B;
constexpr std::uint8_t STATUS_INPUT = 0x7C;
constexpr std::uint8_t STATUS_TEMPERATURE = 0x7D;
constexpr std::uint8_t STATUS_CML = 0x7E;
constexpr std::uint8_t READ_VIN = 0x88;
constexpr std::uint8_t READ_IIN = 0x89;
constexpr std::uint8_t READ_VOUT = 0x8B;
constexpr std::uint8_t READ_IOUT = 0x8C;
constexpr std::uint8_t READ_TEMPERATURE_1 = 0x8D;
constexpr std::uint8_t READ_POUT = 0x96;
constexpr std::uint8_t READ_PIN = 0x97;
constexpr std::uint8_t MFR_ID = 0x99;
constexpr std::uint8_t MFR_MODEL = 0x9A;

// READ_VOUT is vout x 4096, so 0.85 V reads 3482.
constexpr int kVoutExponent = -12;  // VOUT_MODE 0x14
constexpr unsigned kLdo = 4;

// PMBus words are sent low byte first.
void word(std::vector<std::uint8_t>& bytes, std::uint16_t w) {
  bytes = {static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8)};
}

}  // namespace

Irps5401Model::Irps5401Model(const ModuleDesc& desc)
    : BusChipModel(desc),
      rails_{{{12.0, 0.85, 4.2, 0.86, 48.0},
              {12.0, 1.8, 0.75, 0.88, 44.5},
              {12.0, 1.2, 1.6, 0.87, 46.0},
              {12.0, 3.3, 0.45, 0.9, 43.0},
              {3.3, 2.5, 0.12, 2.5 / 3.3, 41.5}}} {
  const auto& m = desc.metadata;
  // The metadata is taken as triples; a trailing incomplete triple is ignored. Command and bits
  // are truncated to 8 and 16 bits.
  for (std::size_t i = 0; i + 2 < m.size(); i += 3)
    injectFault(m[i], static_cast<std::uint8_t>(m[i + 1]), static_cast<std::uint16_t>(m[i + 2]));
}

// Example: 4.2 does not fit at exponents -16 to -8 (at -8 it gives 1075). At -7 it gives 538, so
// the word is 0x19 << 11 | 0x21A = 0xCA1A, which reads back as 538 / 128 = 4.203.
std::uint16_t Irps5401Model::linear11(double value) {
  // The smallest exponent whose mantissa fits in 11 bits keeps the most digits.
  for (int exponent = -16; exponent <= 15; ++exponent) {
    const long mantissa = std::lround(std::ldexp(value, -exponent));
    if (mantissa >= -1024 && mantissa <= 1023) {
      // Negative exponents and mantissas keep their two's-complement low 5 and 11 bits.
      return static_cast<std::uint16_t>((static_cast<unsigned>(exponent) & 0x1F) << 11 |
                                        (static_cast<unsigned>(mantissa) & 0x7FF));
    }
  }
  return 0x7BFF;  // the largest value LINEAR11 holds
}

double Irps5401Model::wander(unsigned channel) const {
  if (firmware() == nullptr) return 1.0;
  const double seconds = static_cast<double>(firmware()->now()) / static_cast<double>(kPsPerSecond);
  // The wander swings by 1% with a 120 s period, and the channel shifts the phase in radians so
  // rails and quantities differ. Without firmware readings are exactly nominal.
  return 1.0 + 0.01 * std::sin(2.0 * std::numbers::pi * seconds / 120.0 + channel);
}

void Irps5401Model::injectFault(unsigned page, std::uint8_t statusCommand, std::uint16_t bits) {
  if (page >= kPages) return;
  // Clearing erases the entry, so lookups see 0.
  if (bits == 0) {
    status_[page].erase(statusCommand);
  } else {
    status_[page][statusCommand] = bits;
  }
}

std::uint16_t Irps5401Model::statusWord() const {
  const auto& s = status_[page_];
  const auto get = [&](std::uint8_t c) -> std::uint16_t {
    auto it = s.find(c);
    return it == s.end() ? 0 : it->second;
  };
  // The injected STATUS_WORD bits form the base. Each nonzero status byte sets its summary bit,
  // and the latched CML flag sets bit 1.
  std::uint16_t w = get(STATUS_WORD);
  if (get(STATUS_VOUT)) w |= 0x8000;
  if (get(STATUS_IOUT)) w |= 0x4000;
  if (get(STATUS_INPUT)) w |= 0x2000;
  if (get(STATUS_TEMPERATURE)) w |= 0x0004;
  if (cml_) w |= 0x0002;
  return w;
}

bool Irps5401Model::reply(std::uint8_t command, std::vector<std::uint8_t>& bytes) {
  const Rail& r = rails_[page_];
  // Output voltage wanders at a tenth of the base amplitude (0.1%). Input voltage wanders at 0.2%,
  // and temperature at plus or minus 2 degC.
  const double vout = r.vout * (1.0 + (wander(page_) - 1.0) * 0.1);
  const double iout = r.iout * wander(page_ + 5);
  const double pout = vout * iout;
  // Input power follows from efficiency. At nominal on page 0 the output is 0.85 x 4.2 = 3.57 W,
  // the input is 3.57 / 0.86 ≈ 4.15 W, and READ_IIN is about 0.35 A.
  const double pin = pout / r.efficiency;
  switch (command) {
    case PAGE:
      bytes = {static_cast<std::uint8_t>(page_)};
      return true;
    case VOUT_MODE:
      bytes = {static_cast<std::uint8_t>(kVoutExponent & 0x1F)};
      return true;
    case READ_VOUT:
      word(bytes, static_cast<std::uint16_t>(std::lround(std::ldexp(vout, -kVoutExponent))));
      return true;
    case READ_VIN:
      word(bytes, linear11(r.vin * (1.0 + (wander(page_ + 10) - 1.0) * 0.2)));
      return true;
    case READ_IIN:
      // The linear regulator has no input current reading, so the request is treated as an unknown
      // command.
      if (page_ == kLdo) return false;
      word(bytes, linear11(pin / r.vin));
      return true;
    case READ_IOUT:
      word(bytes, linear11(iout));
      return true;
    case READ_TEMPERATURE_1:
      word(bytes, linear11(r.temperature + 2.0 * (wander(page_ + 15) - 1.0) * 100.0));
      return true;
    case READ_POUT:
      word(bytes, linear11(pout));
      return true;
    case READ_PIN:
      word(bytes, linear11(pin));
      return true;
    case STATUS_WORD:
      word(bytes, statusWord());
      return true;
    case STATUS_VOUT:
    case STATUS_IOUT:
    case STATUS_INPUT:
    case STATUS_TEMPERATURE: {
      auto it = status_[page_].find(command);
      // A status byte returns only the low byte of the stored bits.
      bytes = {static_cast<std::uint8_t>(it == status_[page_].end() ? 0 : it->second)};
      return true;
    }
    case STATUS_CML:
      bytes = {static_cast<std::uint8_t>(cml_ ? 0x80 : 0)};
      return true;
    case MFR_ID:
      // Block replies start with their byte count.
      bytes = {3, 0x52, 0x49, 0x00};
      return true;
    case MFR_MODEL:
      bytes = {2, 0x52, 0x00};
      return true;
    default:
      return false;
  }
}

bool Irps5401Model::i2cWrite(std::uint8_t reg, std::span<const std::uint8_t> data) {
  if (reg == PAGE && data.size() == 1) {
    // An out-of-range page is refused, leaves page_ as it was and latches CML.
    if (data[0] >= kPages) {
      cml_ = true;  // invalid data
      return false;
    }
    page_ = data[0];
    return true;
  }
  // CLEAR_FAULTS clears what the chip flagged itself; injected faults persist.
  if (reg == 0x03 && data.empty()) {
    cml_ = false;
    return true;
  }
  cml_ = true;  // the model accepts no other writes
  return false;
}

bool Irps5401Model::i2cRead(std::uint8_t reg, std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> bytes;
  // Unknown commands and unsupported pages latch CML.
  if (!reply(reg, bytes)) {
    cml_ = true;
    return false;
  }
  // A master that reads on past the reply gets 0xFF, as from a released bus.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < bytes.size() ? bytes[i] : 0xFF;
  return true;
}

}  // namespace tdcsim
