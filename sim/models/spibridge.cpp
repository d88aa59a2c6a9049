/*
 * Models the SPI bridge as a register block with a byte buffer mapped from BUFFER upward. Word
 * accesses there pack four buffer bytes little-endian. Writing LENGTH runs a transaction: the
 * first length bytes go to the chip bound on the selected slave, are overwritten with its reply,
 * and the reply is pushed to the firmware. bind must run first, because it maps each child's
 * address to its SpiChip model; until then every slave reads as unconnected.
 */
#include "models/spibridge.h"

#include <algorithm>

namespace tdcsim {

namespace {
constexpr std::uint32_t kDefaultSlaves = 8;
constexpr std::uint32_t kDefaultDepth = 256;
// The buffer window's size on the bus: larger depths are not addressable.
constexpr std::uint32_t kMaxDepth = 0x1000;
}  // namespace

// Only the register defaults are set here, so buffer_ is sized alongside them and DEPTH and the
// buffer agree before any description value arrives.
SpiBridgeModel::SpiBridgeModel(const ModuleDesc& desc) : RegisterBlock(desc) {
  RegisterBlock::setPowerOnValue(NSLAVES, kDefaultSlaves);
  RegisterBlock::setPowerOnValue(DEPTH, kDefaultDepth);
  buffer_.assign(kDefaultDepth, 0);
}

void SpiBridgeModel::setPowerOnValue(std::uint32_t offset, std::uint32_t value) {
  // Clamped before storing so DEPTH always reads the buffer's real size; for example, 0x2000
  // becomes 0x1000.
  if (offset == DEPTH) value = std::min(value, kMaxDepth);
  RegisterBlock::setPowerOnValue(offset, value);
  if (offset == DEPTH) buffer_.assign(value, 0);
}

void SpiBridgeModel::bind(Firmware& fw) {
  RegisterBlock::bind(fw);
  chips_.clear();
  for (const ModuleDesc& child : desc().children) {
    if (auto* c = dynamic_cast<SpiChip*>(fw.module(child.name))) chips_[child.address] = c;
  }
}

SpiChip* SpiBridgeModel::chip(std::uint32_t slave) const {
  auto it = chips_.find(slave);
  return it == chips_.end() ? nullptr : it->second;
}

xfer_error SpiBridgeModel::read(std::uint32_t offset, std::uint32_t& value) {
  if (offset >= BUFFER) {
    const std::uint32_t at = offset - BUFFER;
    if (at >= buffer_.size()) return xfer_error::decerr;
    value = 0;
    // Bytes past the end read as 0: at byte 254 of 256, bytes 254 and 255 fill bits 0 to 15.
    for (std::uint32_t i = 0; i < 4 && at + i < buffer_.size(); ++i)
      value |= std::uint32_t{buffer_[at + i]} << (8 * i);
    return xfer_error::ok;
  }
  return RegisterBlock::read(offset, value);
}

xfer_error SpiBridgeModel::write(std::uint32_t offset, std::uint32_t value) {
  if (offset >= BUFFER) {
    const std::uint32_t at = offset - BUFFER;
    if (at >= buffer_.size()) return xfer_error::decerr;
    for (std::uint32_t i = 0; i < 4 && at + i < buffer_.size(); ++i)
      buffer_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return xfer_error::ok;
  }
  switch (offset) {
    case NSLAVES:
    case DEPTH:
      return xfer_error::slverr;  // read-only
    case LENGTH:
      return run(value);
    default:
      return RegisterBlock::write(offset, value);
  }
}

xfer_error SpiBridgeModel::run(std::uint32_t length) {
  const std::uint32_t slave = reg(SLAVE);
  if (length > buffer_.size() || slave >= reg(NSLAVES)) return xfer_error::slverr;
  const std::uint32_t mode = reg(MODE);
  const std::span<const std::uint8_t> mosi(buffer_.data(), length);
  std::vector<std::uint8_t> miso;
  if (SpiChip* c = chip(slave)) miso = c->spiTransfer((mode & 2) != 0, (mode & 1) != 0, mosi);
  // Pads a missing or short reply with 0xFF and cuts a longer one to length.
  miso.resize(length, 0xFF);
  std::copy(miso.begin(), miso.end(), buffer_.begin());
  ++transactions_;

  std::vector<std::uint32_t> words((length + 3) / 4, 0);
  for (std::uint32_t i = 0; i < length; ++i)
    words[i / 4] |= std::uint32_t{miso[i]} << (8 * (i % 4));
  if (!words.empty() && firmware() != nullptr)
    firmware()->push(desc().address + BUFFER, std::move(words));
  return xfer_error::ok;
}

}  // namespace tdcsim
