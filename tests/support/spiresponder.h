// Plays the SPI bridge's firmware on a fake device: when the length register is written, the
// bytes in the buffer go to `reply`, and what it returns is pushed back to the buffer address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "fakedevice.h"

namespace tdc_test {

class SpiResponder {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // (slave, mode, bytes sent) -> bytes received; fewer bytes make a short push.
  using Reply = std::function<Bytes(std::uint32_t slave, std::uint32_t mode, const Bytes& tx)>;

  SpiResponder(std::shared_ptr<hwlink_testing::FakeDevice> dev, std::uint32_t base, Reply reply)
      : dev_(std::move(dev)), base_(base), reply_(std::move(reply)) {
    dev_->onWrite(base_ + 0x100, [this](std::uint32_t, std::uint32_t length) {
      const auto words = dev_->words(base_ + 0x1000, (length + 3) / 4);
      Bytes tx(length);
      for (std::uint32_t i = 0; i < length; ++i)
        tx[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
      const std::uint32_t slave = dev_->word(base_ + 0x10);
      const std::uint32_t mode = dev_->word(base_ + 0x14);
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(tx);
      }
      const Bytes rx = reply_(slave, mode, tx);
      std::vector<std::uint32_t> out((rx.size() + 3) / 4, 0);
      for (std::size_t i = 0; i < rx.size(); ++i)
        out[i / 4] |= std::uint32_t{rx[i]} << (8 * (i % 4));
      dev_->push(base_ + 0x1000, std::move(out));
      return std::error_code{};
    });
  }
  ~SpiResponder() { dev_->onWrite(base_ + 0x100, {}); }

  // Every frame sent, in order.
  std::vector<Bytes> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }

 private:
  std::shared_ptr<hwlink_testing::FakeDevice> dev_;
  std::uint32_t base_;
  Reply reply_;
  mutable std::mutex mutex_;
  std::vector<Bytes> frames_;
};

}  // namespace tdc_test
