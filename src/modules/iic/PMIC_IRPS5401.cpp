/*
 * Reads the IRPS5401's per-regulator telemetry, fault flags and temperature over SMBus, and
 * identifies the chip at construction. Each public reader takes the bridge's bus lock, selects the
 * regulator's PMBus page with selectPage, and issues its reads under that same lock. This way no
 * other thread can change the page in between. Faults are found by testing the bits listed in
 * kFaultBits against the status registers, and Fault_description gives their text by the same
 * index.
 */
#include "modules/iic/PMIC_IRPS5401.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "vizerologger.h"

const char* const IIC_IRPS5401::NAME = "IRPS5401 PMIC";
const unsigned int IIC_IRPS5401::TID = 0x12C05401;

// Indexed by Fault, so its order must follow the enum, with UNKNOWN and NO_FAULT last.
const std::array<const char*, 18> IIC_IRPS5401::Fault_description = {
    "Output overvoltage fault",
    "Output overvoltage warning",
    "Output undervoltage warning",
    "Output undervoltage fault",
    "Set voltage exceeds VOUT_MAX",
    "TON_MAX_FAULT",
    "Output overcurrent fault",
    "Output overcurrent warning",
    "Input overvoltage fault",
    "Input undervoltage warning",
    "Input undervoltage fault",
    "Over temperature fault",
    "Over temperature warning",
    "Output power is not good",
    "Power conversion disabled",
    "Logic or communication error",
    "Unknown error",
    "No errors or warnings",
};

namespace {

// PMBus commands.
constexpr std::uint8_t PAGE = 0x00;
constexpr std::uint8_t VOUT_MODE = 0x20;
constexpr std::uint8_t STATUS_WORD = 0x79;
constexpr std::uint8_t STATUS_VOUT = 0x7A;
constexpr std::uint8_t STATUS_IOUT = 0x7B;
constexpr std::uint8_t STATUS_INPUT = 0x7C;
constexpr std::uint8_t STATUS_TEMPERATURE = 0x7D;
constexpr std::uint8_t READ_VIN = 0x88;
constexpr std::uint8_t READ_IIN = 0x89;
constexpr std::uint8_t READ_VOUT = 0x8B;
constexpr std::uint8_t READ_IOUT = 0x8C;
constexpr std::uint8_t READ_TEMPERATURE_1 = 0x8D;
constexpr std::uint8_t READ_POUT = 0x96;
constexpr std::uint8_t READ_PIN = 0x97;
constexpr std::uint8_t MFR_ID = 0x99;
constexpr std::uint8_t MFR_MODEL = 0x9A;

// Where each fault is flagged: status register and bit, in Fault order.
struct FaultBit {
  std::uint8_t reg;
  std::uint8_t bit;
};
// Entry f is the register and bit of Fault f; the last entry, UNKNOWN, is bit 0 of STATUS_WORD.
constexpr FaultBit kFaultBits[] = {
    {STATUS_VOUT, 7},        {STATUS_VOUT, 6},  {STATUS_VOUT, 5},  {STATUS_VOUT, 4},
    {STATUS_VOUT, 3},        {STATUS_VOUT, 2},  {STATUS_IOUT, 7},  {STATUS_IOUT, 5},
    {STATUS_INPUT, 7},       {STATUS_INPUT, 5}, {STATUS_INPUT, 4}, {STATUS_TEMPERATURE, 7},
    {STATUS_TEMPERATURE, 5}, {STATUS_WORD, 11}, {STATUS_WORD, 6},  {STATUS_WORD, 1},
    {STATUS_WORD, 0},
};
// Catches a table that drifts from the enum: NO_FAULT has no bit, so it must equal the entry
// count.
static_assert(std::size(kFaultBits) == IIC_IRPS5401::NO_FAULT);

using Device = IIC2AXI::SMBUSDevice;

}  // namespace

IIC_IRPS5401::IIC_IRPS5401(hwlink& link, unsigned int index, TDCBackend& backend,
                           TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, node, Version{1, 0, 0}),
      SMBUSDevice(parent, static_cast<std::uint16_t>(node->address & 0xFFFF)) {
  // The type check runs before the presence check, which reads the chip.
  checkTypeID();
  checkPresence();
}

void IIC_IRPS5401::selectPage(Regulator r) {
  // Checked before any bus traffic, so a bad page number never reaches the chip.
  if (r >= REGULATORS) {
    VZ_LOG_ERROR("No regulator {:d} on the IRPS5401 (0 - {:d})", static_cast<int>(r),
                 REGULATORS - 1);
    throw std::invalid_argument("No such regulator");
  }
  // The page command carries a single data word: the regulator number.
  auto data = std::make_shared<IIC2AXI::words_t>(1, r);
  if (const std::error_code ec = IICDevice::write(PAGE, std::move(data))) {
    VZ_LOG_ERROR("Error while changing page: {:s}", ec.message());
    throw std::runtime_error("Error while changing page");
  }
}

IIC_IRPS5401::Readings IIC_IRPS5401::getReadings(Regulator r) {
  auto lock = bridge().lockBus();
  selectPage(r);
  const auto read = [this](std::uint8_t command, Device::SmbusType type,
                           Device::SmbusFormat format) {
    // Byte reads transfer one byte; every other type transfers two.
    return smbus_read({command, type == Device::BYTE ? 1u : 2u, type, format});
  };
  // VOUT_MODE holds the exponent of the LINEAR16 output voltage.
  const auto mode = read(VOUT_MODE, Device::BYTE, Device::RAW).raw;
  // Only the low five bits carry the exponent, taken as a signed value.
  const auto exponent = static_cast<int>(signExtend(mode & 0x1F, 5));
  const auto vout = read(READ_VOUT, Device::WORD, Device::RAW).raw & 0xFFFF;

  Readings out{};
  // The raw mantissa is scaled by 2^exponent; for example, with exponent -9 a raw 1536 gives 3.0
  // V.
  out.outputVoltage = std::ldexp(static_cast<double>(vout), exponent);
  out.inputVoltage = read(READ_VIN, Device::WORD, Device::LINEAR11).value;
  out.outputCurrent = read(READ_IOUT, Device::WORD, Device::LINEAR11).value;
  // The linear regulator has no input-current reading, so READ_IIN is never sent for it.
  out.inputCurrent = r == LDO ? std::numeric_limits<double>::quiet_NaN()
                              : read(READ_IIN, Device::WORD, Device::LINEAR11).value;
  out.outputPower = read(READ_POUT, Device::WORD, Device::LINEAR11).value;
  out.inputPower = read(READ_PIN, Device::WORD, Device::LINEAR11).value;
  return out;
}

std::vector<IIC_IRPS5401::Fault> IIC_IRPS5401::getStatus(Regulator r) {
  auto lock = bridge().lockBus();
  selectPage(r);
  std::map<std::uint8_t, std::uint64_t> status;
  // STATUS_WORD is 16 bits wide; the other status registers are 8.
  status[STATUS_WORD] = smbus_read({STATUS_WORD, 2, Device::WORD, Device::RAW}).raw;
  for (const std::uint8_t reg : {STATUS_VOUT, STATUS_IOUT, STATUS_INPUT, STATUS_TEMPERATURE})
    status[reg] = smbus_read({reg, 1, Device::BYTE, Device::RAW}).raw;

  std::vector<Fault> faults;
  for (std::size_t f = 0; f < std::size(kFaultBits); ++f) {
    const auto it = status.find(kFaultBits[f].reg);
    // A register listed in kFaultBits that was not read above is logged, and its fault is skipped.
    if (it == status.end()) {
      VZ_LOG_ERROR("Internal error: status register 0x{:02x} was not read", kFaultBits[f].reg);
      continue;
    }
    // Parsed as (value >> bit) & 1.
    if (it->second >> kFaultBits[f].bit & 1) faults.push_back(static_cast<Fault>(f));
  }
  // The result is never empty: when no bit is set, it is the single NO_FAULT.
  if (faults.empty()) faults.push_back(NO_FAULT);
  return faults;
}

double IIC_IRPS5401::getTemperature(Regulator r) {
  auto lock = bridge().lockBus();
  selectPage(r);
  return smbus_read({READ_TEMPERATURE_1, 2, Device::WORD, Device::LINEAR11}).value;
}

bool IIC_IRPS5401::isPresent() {
  std::uint64_t id = 0;
  std::uint64_t model = 0;
  try {
    // The lock is scoped to the try block, so it is released before the values are compared.
    auto lock = bridge().lockBus();
    id = smbus_read({MFR_ID, 3, Device::BLOCK, Device::RAW}).raw;
    model = smbus_read({MFR_MODEL, 2, Device::BLOCK, Device::RAW}).raw;
  } catch (const std::runtime_error&) {
    VZ_LOG_ERROR("Error reading MFR_ID/MFR_MODEL");
    return false;
  }
  // Both identifiers must match the expected values exactly.
  if (id != 0x4952 || model != 0x52) {
    VZ_LOG_ERROR("Received: MFR_ID = 0x{:08x}; MFR_MODEL = 0x{:08x}", id, model);
    VZ_LOG_ERROR("Module is not a IRPS5401 chip!");
    return false;
  }
  return true;
}
