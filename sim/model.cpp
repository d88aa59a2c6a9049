/*
 * Implements the default burst paths of module models and two concrete models: a sparse register
 * block whose offset 0 always reads the type ID, and the master, which serves the tree image
 * read-only. Default bursts call the per-word read or write, so one override of those serves both.
 * The first non-ok response ends a burst.
 */
#include "model.h"

#include <algorithm>

namespace tdcsim {

xfer_error ModuleModel::readBurst(std::uint32_t offset, std::uint32_t count,
                                  xfer_common::BurstType burst, std::uint32_t* out) {
  const bool fixed = burst == xfer_common::BurstType::FIXED;
  for (std::uint32_t i = 0; i < count; ++i) {
    // FIXED repeats one offset; otherwise offsets step 4 bytes, e.g. offset 8, count 3 reads 8,
    // 12, 16. Words before a failing one are already in out.
    const xfer_error e = read(fixed ? offset : offset + 4 * i, out[i]);
    if (e != xfer_error::ok) return e;
  }
  return xfer_error::ok;
}

xfer_error ModuleModel::writeBurst(std::uint32_t offset, const std::uint32_t* words,
                                   std::uint32_t count, xfer_common::BurstType burst) {
  const bool fixed = burst == xfer_common::BurstType::FIXED;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Words before a failing one stay written.
    const xfer_error e = write(fixed ? offset : offset + 4 * i, words[i]);
    if (e != xfer_error::ok) return e;
  }
  return xfer_error::ok;
}

RegisterBlock::RegisterBlock(const ModuleDesc& desc) : ModuleModel(desc) {}

xfer_error RegisterBlock::read(std::uint32_t offset, std::uint32_t& value) {
  // Offset 0 reads the description's type ID; absent offsets read 0.
  value = offset == 0 ? desc().typeID : reg(offset);
  return xfer_error::ok;
}

xfer_error RegisterBlock::write(std::uint32_t offset, std::uint32_t value) {
  // The type ID word is wired in the firmware: writes to it have no effect.
  if (offset != 0) setReg(offset, value);
  return xfer_error::ok;
}

void RegisterBlock::setPowerOnValue(std::uint32_t offset, std::uint32_t value) {
  if (offset != 0) setReg(offset, value);
}

std::uint32_t RegisterBlock::reg(std::uint32_t offset) const {
  auto it = regs_.find(offset);
  return it == regs_.end() ? 0 : it->second;
}

void RegisterBlock::setReg(std::uint32_t offset, std::uint32_t value) {
  // Zero is the value of an absent entry: storing it would only grow the map.
  if (value == 0) {
    regs_.erase(offset);
  } else {
    regs_[offset] = value;
  }
}

MasterModel::MasterModel(const ModuleDesc& desc, std::vector<std::uint32_t> image)
    : ModuleModel(desc), image_(std::move(image)) {}

xfer_error MasterModel::read(std::uint32_t offset, std::uint32_t& value) {
  // Byte offset to word index: offset 12 reads image_[3].
  const std::size_t i = offset / 4;
  if (i >= image_.size()) return xfer_error::decerr;
  value = image_[i];
  return xfer_error::ok;
}

xfer_error MasterModel::write(std::uint32_t, std::uint32_t) {
  return xfer_error::slverr;  // the image is a ROM
}

xfer_error MasterModel::readBurst(std::uint32_t offset, std::uint32_t count,
                                  xfer_common::BurstType burst, std::uint32_t* out) {
  const std::size_t first = offset / 4;
  // FIXED repeats one offset, so the per-word path checks it each time.
  if (burst == xfer_common::BurstType::FIXED)
    return ModuleModel::readBurst(offset, count, burst, out);
  // Checked before copying, so an overrunning burst leaves out untouched: with 10 words, offset 32
  // (first 8), count 3 gives 11 > 10, decerr.
  if (first + count > image_.size()) return xfer_error::decerr;
  std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(first), count, out);
  return xfer_error::ok;
}

}  // namespace tdcsim
