/*
 * Decodes three-byte SPI frames into the input, DAC and control registers. A read request is
 * answered on the next frame. The output voltage is derived from the DAC code while control bit 5
 * is set, and notifyOutput fires only when that voltage actually changes.
 */
#include "models/spi/ad5721_model.h"

namespace tdcsim {

namespace {
constexpr std::uint16_t kOutputEnable = 1u << 5;
}  // namespace

Ad5721Model::Ad5721Model(const ModuleDesc& desc) : BusChipModel(desc) {}

double Ad5721Model::outputVoltage(unsigned output) const {
  if (output != 0 || !(control_ & kOutputEnable)) return 0.0;
  // For example, 0x8000 >> 4 is 2048, so the output is -2.46 + 4.92 × 0.5 = 0 V. The top code
  // 0xFFF0 gives 4095/4096 of the range, just under kMax.
  return kMin + (kMax - kMin) * (dac_ >> 4) / 4096.0;
}

void Ad5721Model::reset() {
  input_ = 0x8000;
  dac_ = 0x8000;
  control_ = 0;
  ++resets_;
}

std::vector<std::uint8_t> Ad5721Model::spiTransfer(bool cpol, bool cpha,
                                                   std::span<const std::uint8_t> mosi) {
  std::vector<std::uint8_t> miso(mosi.size(), 0);
  // A rejected frame leaves any pending read for the next accepted frame.
  if (cpol || !cpha || mosi.size() != 3) return miso;
  // The earlier request is answered before this frame is decoded, so the frame that carries a
  // request itself returns zeros. Any request other than 0x0B returns the control register.
  if (pendingRead_) {
    const std::uint16_t value = *pendingRead_ == 0x0B ? dac_ : control_;
    miso[1] = static_cast<std::uint8_t>(value >> 8);
    miso[2] = static_cast<std::uint8_t>(value & 0xFF);
    pendingRead_.reset();
  }
  // A write to the input register alone (0x01) never changes the voltage, so it never notifies.
  const double before = outputVoltage(0);
  const auto data = static_cast<std::uint16_t>(mosi[1] << 8 | mosi[2]);
  // The 12-bit code ignores the low nibble.
  const auto code = static_cast<std::uint16_t>(data & 0xFFF0);
  switch (mosi[0]) {
    case 0x01:
      input_ = code;
      break;
    case 0x02:
      dac_ = input_;
      break;
    case 0x03:
      input_ = code;
      dac_ = code;
      break;
    case 0x04:
      control_ = data;
      break;
    case 0x0B:
    case 0x0C:
      pendingRead_ = mosi[0];
      break;
    case 0x0F:
      reset();
      break;
    default:
      break;  // no operation, and commands this model does not know
  }
  if (outputVoltage(0) != before) notifyOutput(0, outputVoltage(0));
  return miso;
}

}  // namespace tdcsim
