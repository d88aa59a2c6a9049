/*
 * Models a multi-channel DAC on four-byte SPI frames in clock mode 0. Channel commands stage input
 * registers, and update-all copies every input into the DAC registers. Span and power-down apply
 * to all outputs. changeOutputs reports each output whose voltage changed. A command with the high
 * bit set requests a register, which comes back on the next frame.
 */
#include "models/spi/ltc2688_model.h"

namespace tdcsim {

namespace {
constexpr std::uint8_t kNop = 0xFF;
constexpr std::uint8_t kConfig = 0x70;
constexpr std::uint8_t kPowerDown = 0x71;
constexpr std::uint8_t kSpanAll = 0x7A;
constexpr std::uint8_t kUpdateAll = 0x7C;
constexpr std::uint16_t kBipolarSpan = 2;
}  // namespace

Ltc2688Model::Ltc2688Model(const ModuleDesc& desc) : BusChipModel(desc) {}

double Ltc2688Model::outputVoltage(unsigned output) const {
  // Power-down bit k silences output k, whatever its code.
  if (output >= kChannels || ((powerDown_ >> output) & 1u)) return 0.0;
  const double fraction = dac_[output] / 65536.0;
  // Span values other than kBipolarSpan count as unipolar. For example, code 0x8000 gives 0 V
  // bipolar and 2.5 V otherwise.
  return span_ == kBipolarSpan ? -2.5 + 5.0 * fraction : 5.0 * fraction;
}

template <typename F>
void Ltc2688Model::changeOutputs(F&& change) {
  // Snapshots every voltage, applies the change, then notifies only the outputs whose voltage
  // differs.
  std::array<double, kChannels> before{};
  for (unsigned c = 0; c < kChannels; ++c) before[c] = outputVoltage(c);
  change();
  for (unsigned c = 0; c < kChannels; ++c)
    if (outputVoltage(c) != before[c]) notifyOutput(c, outputVoltage(c));
}

std::uint16_t Ltc2688Model::readRegister(std::uint8_t address) const {
  // Channel addresses read back the staged input register, not the DAC register. Unknown addresses
  // read 0.
  if (address < kChannels) return input_[address];
  switch (address) {
    case kConfig:
      return config_;
    case kPowerDown:
      return powerDown_;
    case kSpanAll:
      return span_;
    default:
      return 0;
  }
}

std::vector<std::uint8_t> Ltc2688Model::spiTransfer(bool cpol, bool cpha,
                                                    std::span<const std::uint8_t> mosi) {
  std::vector<std::uint8_t> miso(mosi.size(), 0);
  if (cpol || cpha || mosi.size() != 4) return miso;
  // The previous request is answered first, so the requesting frame itself returns zeros.
  if (pendingRead_) {
    const std::uint16_t value = readRegister(*pendingRead_);
    miso[1] = static_cast<std::uint8_t>(value >> 8);
    miso[2] = static_cast<std::uint8_t>(value & 0xFF);
    pendingRead_.reset();
  }
  const std::uint8_t command = mosi[0];
  const auto data = static_cast<std::uint16_t>(mosi[1] << 8 | mosi[2]);
  // NOP is tested before the high bit, so 0xFF is not taken as a read of 0x7F.
  if (command == kNop) return miso;
  if (command & 0x80) {
    // For example, 0xF0 requests register 0x70, the config word, for the next frame.
    pendingRead_ = static_cast<std::uint8_t>(command & 0x7F);
    return miso;
  }
  if (command < kChannels) {
    // Staging changes no output; outputs follow only on update-all, so nothing is notified here.
    input_[command] = data;
    return miso;
  }
  switch (command) {
    case kConfig:
      // The config word does not enter outputVoltage, so it needs no change check.
      config_ = data;
      break;
    case kPowerDown:
      changeOutputs([&] { powerDown_ = data; });
      break;
    case kSpanAll:
      changeOutputs([&] { span_ = data; });
      break;
    case kUpdateAll:
      changeOutputs([&] { dac_ = input_; });
      break;
    default:
      break;  // commands this model does not know change nothing
  }
  return miso;
}

}  // namespace tdcsim
