// Model of the SPI bridge.
//
// Registers: 0x10 slave select of the next transaction, 0x14 mode ((cpol << 1) | cpha), 0x18
// number of slave selects and 0x1C buffer size in bytes (read-only; power-on values from the
// description, else 8 and 256), 0x20 notify, 0x100 length: writing it runs the transaction. The
// buffer at 0x1000 holds the bytes to send, four per word, little-endian; the transaction
// replaces them with the bytes received and pushes them to 0x1000 ((length + 3) / 4 words).
//
// A length beyond the buffer or a slave select beyond the last is refused with a slave error
// and pushes nothing. A slave select without a chip reads all ones, as an undriven MISO line.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "model.h"
#include "models/buschip.h"

namespace tdcsim {

// The SPI bridge (see the top of the file).
class SpiBridgeModel final : public RegisterBlock {
 public:
  // Register offsets (see the top of the file).
  static constexpr std::uint32_t SLAVE = 0x10;     // slave select of the next transaction
  static constexpr std::uint32_t MODE = 0x14;      // (cpol << 1) | cpha
  static constexpr std::uint32_t NSLAVES = 0x18;   // number of slave selects (read-only)
  static constexpr std::uint32_t DEPTH = 0x1C;     // buffer size in bytes (read-only)
  static constexpr std::uint32_t NOTIFY = 0x20;    // notify register (plain storage here)
  static constexpr std::uint32_t LENGTH = 0x100;   // bytes to transfer; writing it runs it
  static constexpr std::uint32_t BUFFER = 0x1000;  // bytes out, then bytes in; 4 per word

  // Slave-select count and buffer size from the power-on values (8 and 256 without them).
  explicit SpiBridgeModel(const ModuleDesc& desc);

  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // Fills the buffer or runs a transaction (LENGTH); the read-only registers answer slverr.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  void setPowerOnValue(std::uint32_t offset, std::uint32_t value) override;
  void bind(Firmware& fw) override;

  // The chip model on a slave select, or null.
  SpiChip* chip(std::uint32_t slave) const;
  // Transactions run since power-on (refused ones not counted).
  std::uint32_t transactions() const { return transactions_; }

 private:
  std::uint32_t depth() const { return reg(DEPTH); }
  xfer_error run(std::uint32_t length);

  std::map<std::uint32_t, SpiChip*> chips_;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t transactions_ = 0;
};

}  // namespace tdcsim
