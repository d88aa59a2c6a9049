// A time-tagging module on the fake device: a TDC with four channels and the TTM after them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "../support/fakebackend.h"
#include "modules/tdcchannel.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"

namespace tdc_test {

class TTMTest : public FakeBackendTest {
 protected:
  static constexpr std::uint32_t kTdc = 0x1000;
  static constexpr std::uint32_t kChannels = 0x10000;  // channel i at kChannels + i * 0x1000
  static constexpr std::uint32_t kTtm = 0x4000;
  static constexpr std::uint8_t kStream = 5;
  static constexpr unsigned int kChannelCount = 4;
  static constexpr std::uint32_t kPeriodPs = 4000;  // 4 ns clock
  static constexpr std::uint32_t kFineBits = 8;     // LSB 15625 fs

  static constexpr std::uint32_t channelBase(unsigned int i) { return kChannels + i * 0x1000; }
  static constexpr std::uint32_t edgeRegister(unsigned int i) { return channelBase(i) + 0x100; }

  // Registers of the time-tag module as the firmware presents them: 7 channel bits, an edge
  // bit, time-tag LSB = TDC LSB.
  void setTtmRegisters(std::uint32_t channelBits = 7, std::uint32_t edgeBit = 1) {
    dev->setWord(kTtm + TTMModule::LSB_EXPONENT, 0);
    dev->setWord(kTtm + TTMModule::CHANNEL_BITS, channelBits);
    dev->setWord(kTtm + TTMModule::STREAM_ID, 0x100 | kStream);  // only the low 8 bits count
    dev->setWord(kTtm + TTMModule::EDGE_BIT, edgeBit);
  }

  std::vector<TreeNode> tree() const {
    std::vector<TreeNode> channels;
    for (unsigned int i = 0; i < kChannelCount; ++i) {
      channels.emplace_back(TDCChannel::TID, versionWord(3, 0, 0), channelBase(i), 0x1000,
                            std::vector<std::uint32_t>{1, i, 4});
    }
    return {TreeNode(TDCModule::TID, versionWord(6, 0, 0), kTdc, 0x100,
                     {kPeriodPs, kChannelCount, kFineBits, 0, 100000000}, channels),
            TreeNode(TTMModule::TID, versionWord(2, 0, 0), kTtm, 0x200, {1})};
  }

  TTMModule& load() {
    setTtmRegisters();
    loadTree(tree());
    return module<TTMModule>(2 + kChannelCount);
  }

  // Stream words for the layout above.
  static std::vector<std::uint32_t> packet(std::uint64_t timeBase,
                                           const std::vector<std::uint32_t>& data) {
    std::vector<std::uint32_t> w{(static_cast<std::uint32_t>(timeBase) & 0xFF000000u) |
                                     static_cast<std::uint32_t>(data.size() + 1),
                                 static_cast<std::uint32_t>(timeBase >> 32)};
    w.insert(w.end(), data.begin(), data.end());
    return w;
  }
  static std::uint32_t tag(std::uint32_t channel, TDCChannel::edgeTrigger_type edge,
                           std::uint32_t ts) {
    return channel << 25 | (edge == TDCChannel::RISING ? 1u << 24 : 0u) | (ts & 0xFFFFFF);
  }
  static constexpr std::uint32_t kEndMarker = 0;
};

// Collects what the callback receives.
class Collector {
 public:
  TTMModule::callback_type callback() {
    return [this](std::vector<TTMModule::measurement> v) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++batches_;
      all_.insert(all_.end(), v.begin(), v.end());
    };
  }
  std::vector<TTMModule::measurement> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
  }
  int batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::vector<TTMModule::measurement> all_;
  int batches_ = 0;
};

}  // namespace tdc_test
