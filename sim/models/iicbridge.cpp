#include "models/iicbridge.h"

#include <vector>

namespace tdcsim {

IicBridgeModel::IicBridgeModel(const ModuleDesc& desc) : RegisterBlock(desc) {}

void IicBridgeModel::bind(Firmware& fw) {
  RegisterBlock::bind(fw);
  chips_.clear();
  for (const ModuleDesc& child : desc().children) {
    // Chips whose model does not speak I2C stay silent: nothing acknowledges their address.
    if (auto* c = dynamic_cast<I2cChip*>(fw.module(child.name))) {
      const std::uint32_t first = child.address & 0x7F;
      chips_[static_cast<std::uint8_t>(first)] = c;
      // Further addresses of a chip that spans several; a chip of their own keeps its place.
      for (std::uint32_t extra = 1; extra < c->i2cAddressCount() && first + extra <= 0x7F; ++extra)
        chips_.emplace(static_cast<std::uint8_t>(first + extra), c->i2cAlias(extra));
    }
  }
}

I2cChip* IicBridgeModel::chip(std::uint8_t address) const {
  auto it = chips_.find(address);
  return it == chips_.end() ? nullptr : it->second;
}

xfer_error IicBridgeModel::finish(std::uint32_t flags) {
  flags_ = flags;
  return flags == 0 ? xfer_error::ok : xfer_error::slverr;
}

xfer_error IicBridgeModel::read(std::uint32_t offset, std::uint32_t& value) {
  return readBurst(offset, 1, xfer_common::BurstType::INCR, &value);
}

xfer_error IicBridgeModel::write(std::uint32_t offset, std::uint32_t value) {
  return writeBurst(offset, &value, 1, xfer_common::BurstType::INCR);
}

xfer_error IicBridgeModel::readBurst(std::uint32_t offset, std::uint32_t count,
                                     xfer_common::BurstType burst, std::uint32_t* out) {
  if (isRegister(offset)) {
    // The registers read as registers; the error register keeps its value for the next look.
    for (std::uint32_t i = 0; i < count; ++i) out[i] = 0;
    out[0] = offset == 0 ? desc().typeID : flags_;
    return xfer_error::ok;
  }
  (void)burst;  // one I2C transfer whatever the address behaviour
  const std::uint32_t window = offset / 4;
  const auto device = static_cast<std::uint8_t>(window >> 8);
  const auto reg = static_cast<std::uint8_t>(window & 0xFF);
  I2cChip* c = chip(device);
  for (std::uint32_t i = 0; i < count; ++i) out[i] = 0xFF;  // an undriven bus reads high
  if (c == nullptr) return finish(NO_SLAVE);
  std::vector<std::uint8_t> bytes(count, 0xFF);
  if (!c->i2cRead(reg, bytes)) return finish(READ_NACK);
  for (std::uint32_t i = 0; i < count; ++i) out[i] = bytes[i];
  return finish(0);
}

xfer_error IicBridgeModel::writeBurst(std::uint32_t offset, const std::uint32_t* words,
                                      std::uint32_t count, xfer_common::BurstType) {
  if (isRegister(offset)) return finish(WRONG_OPERATION);
  const std::uint32_t window = offset / 4;
  const auto device = static_cast<std::uint8_t>(window >> 8);
  const auto reg = static_cast<std::uint8_t>(window & 0xFF);
  I2cChip* c = chip(device);
  if (c == nullptr) return finish(NO_SLAVE);
  std::vector<std::uint8_t> bytes(count);
  for (std::uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(words[i] & 0xFF);
  return finish(c->i2cWrite(reg, bytes) ? 0u : std::uint32_t{WRITE_NACK});
}

}  // namespace tdcsim
