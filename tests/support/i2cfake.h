// I2C chips behind an IIC2AXI bridge on the fake device, seen as I2C operations.
//
// The bridge maps device register (device, reg) to the word at base + ((device << 8) | reg) * 4,
// so a chip with auto-incrementing byte registers is the fake device's plain memory. Chips
// whose reply depends on the command a read starts with (PMBus) answer through FakeI2cChip,
// which tells transfers apart by the fake device's log: a transfer enters the log when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "fakedevice.h"
#include "modules/iicmodule.h"
#include "tdcbackend.h"
#include "treeimage.h"

namespace tdc_test {

constexpr std::uint32_t i2cWord(std::uint32_t bridgeBase, std::uint16_t device, std::uint8_t reg) {
  return bridgeBase + ((static_cast<std::uint32_t>(device) << 8) | reg) * 4;
}

// Loads a tree of one I2C bridge at `bridgeBase` with chips as its children. Only the bridge
// answers its type identifier: a chip's node address is its bus address, not a register (a
// type identifier written there would land in the tree image).
inline void loadBridgeTree(hwlink_testing::FakeDevice& dev, TDCBackend& backend,
                           std::uint32_t bridgeBase, std::vector<hwlink_testing::TreeNode> chips) {
  dev.loadTree(hwlink_testing::buildImage(
      {hwlink_testing::TreeNode(IIC2AXI::TID, hwlink_testing::versionWord(2, 0, 0), bridgeBase,
                                0x20000, {}, std::move(chips))},
      {}));
  dev.setWord(bridgeBase, IIC2AXI::TID);
  backend.loadModules(TDCBackend::MasterDefaultAddress);
}

// One I2C transfer through the bridge: the register byte, then the bytes written or read.
struct I2cOp {
  enum Kind { Read, Write } kind = Read;
  std::uint16_t device = 0;
  std::uint8_t reg = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const I2cOp&) const = default;
};

inline I2cOp i2cWrite(std::uint16_t device, std::uint8_t reg, std::vector<std::uint8_t> bytes) {
  return {I2cOp::Write, device, reg, std::move(bytes)};
}
inline I2cOp i2cRead(std::uint16_t device, std::uint8_t reg, std::vector<std::uint8_t> bytes) {
  return {I2cOp::Read, device, reg, std::move(bytes)};
}

inline std::ostream& operator<<(std::ostream& os, const I2cOp& op) {
  os << (op.kind == I2cOp::Write ? "write " : "read ") << std::hex << "0x" << op.device << " reg 0x"
     << static_cast<unsigned>(op.reg) << " [";
  for (std::size_t i = 0; i < op.bytes.size(); ++i)
    os << (i ? " " : "") << static_cast<unsigned>(op.bytes[i]);
  return os << "]" << std::dec;
}

// The transfers in the bridge's data window, in order; reads of the error register (0x400)
// and of the type identifier are left out.
inline std::vector<I2cOp> i2cOps(const hwlink_testing::FakeDevice& dev, std::uint32_t bridgeBase) {
  std::vector<I2cOp> ops;
  for (const auto& t : dev.log()) {
    if (t.address < bridgeBase || t.address >= bridgeBase + 0x20000) continue;
    const std::uint32_t offset = t.address - bridgeBase;
    if (offset == 0 || offset == 0x400) continue;
    I2cOp op;
    op.kind = t.kind == hwlink_testing::Transfer::Kind::Write ? I2cOp::Write : I2cOp::Read;
    op.device = static_cast<std::uint16_t>(offset / 4 >> 8);
    op.reg = static_cast<std::uint8_t>(offset / 4 & 0xFF);
    for (const std::uint32_t w : t.words) op.bytes.push_back(static_cast<std::uint8_t>(w));
    ops.push_back(std::move(op));
  }
  return ops;
}

// A chip whose read replies are computed per transfer: `reply(reg)` gives the bytes a read
// starting at register (command) `reg` returns; bytes past the reply read 0xFF. Writes land in
// the fake device's memory as usual.
class FakeI2cChip {
 public:
  using Reply = std::function<std::vector<std::uint8_t>(std::uint8_t reg)>;

  FakeI2cChip(std::shared_ptr<hwlink_testing::FakeDevice> dev, std::uint32_t bridgeBase,
              std::uint16_t device, Reply reply)
      : state_(std::make_shared<State>()) {
    state_->reply = std::move(reply);
    for (unsigned reg = 0; reg < 256; ++reg) {
      std::weak_ptr<hwlink_testing::FakeDevice> weak = dev;
      dev->onRead(i2cWord(bridgeBase, device, static_cast<std::uint8_t>(reg)),
                  [state = state_, weak, reg](std::uint32_t) -> hwlink_testing::ReadAnswer {
                    auto d = weak.lock();
                    const std::size_t transfers = d ? d->log().size() : 0;
                    if (transfers != state->transfers || !state->started) {
                      state->started = true;
                      state->transfers = transfers;
                      state->start = static_cast<std::uint8_t>(reg);
                      state->bytes = state->reply(state->start);
                    }
                    const std::size_t i = static_cast<std::uint8_t>(reg - state->start);
                    return i < state->bytes.size() ? state->bytes[i] : 0xFFu;
                  });
    }
  }

 private:
  struct State {
    Reply reply;
    bool started = false;
    std::size_t transfers = 0;
    std::uint8_t start = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tdc_test
