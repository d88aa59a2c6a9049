// Model of the I2C bridge.
//
// The data window maps word address ((device << 8) | register) * 4 to I2C transfers: a read of
// n words reads n bytes from the device after sending the register byte, a write of n words
// sends the register byte and the low bytes of the words. The bridge's own registers take two
// places in that window: offset 0 is the type identifier (device 0, the general call, register
// 0) and 0x400 the error register (device 1, register 0; addresses 0 ... 7 are reserved on an
// I2C bus anyway). Writes to either are a wrong operation.
//
// Error register bits, for the last transfer: 0 wrong operation, 1 no slave at the address,
// 2 a written byte not acknowledged, 3 read not acknowledged. A transfer that sets any of them
// also answers the link with a slave error.
#pragma once

#include <cstdint>
#include <map>

#include "model.h"
#include "models/buschip.h"

namespace tdcsim {

// The I2C bridge (see the top of the file).
class IicBridgeModel final : public RegisterBlock {
 public:
  static constexpr std::uint32_t ERROR_REG = 0x400;  // error flags of the last transfer
  // Bits of the error register.
  enum Flag : std::uint32_t {
    WRONG_OPERATION = 1u << 0,
    NO_SLAVE = 1u << 1,
    WRITE_NACK = 1u << 2,
    READ_NACK = 1u << 3,
  };

  // No chips until the instrument binds, no error flags.
  explicit IicBridgeModel(const ModuleDesc& desc);

  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // A one-byte I2C write (see writeBurst).
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  xfer_error readBurst(std::uint32_t offset, std::uint32_t count, xfer_common::BurstType burst,
                       std::uint32_t* out) override;
  // An I2C write of the register byte and the low bytes of the words to the device the
  // offset names; slverr (with the error flags set) when it fails.
  xfer_error writeBurst(std::uint32_t offset, const std::uint32_t* words, std::uint32_t count,
                        xfer_common::BurstType burst) override;
  void bind(Firmware& fw) override;

  // The chip that answers at a 7-bit address, or null.
  I2cChip* chip(std::uint8_t address) const;
  // The error register: Flag bits of the last transfer.
  std::uint32_t errorFlags() const { return flags_; }

 private:
  static bool isRegister(std::uint32_t offset) { return offset == 0 || offset == ERROR_REG; }
  xfer_error finish(std::uint32_t flags);

  std::map<std::uint8_t, I2cChip*> chips_;
  std::uint32_t flags_ = 0;
};

}  // namespace tdcsim
