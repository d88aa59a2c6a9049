// A TDC module with its channels, as the firmware lays them out, for channel and counter tests.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "modules/tdcchannel.h"
#include "modules/virtual/tdcmodule.h"
#include "treeimage.h"

namespace tdc_test {

// The text of what `f` throws, or "(no exception)".
inline std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

constexpr std::uint32_t kTdcBase = 0x1000;
constexpr std::uint32_t kChannelBase = 0x10000;
constexpr std::uint32_t kChannelStride = 0x1000;
// The TDC module right after the master.
constexpr std::uint32_t kTdcHandle = 1;

constexpr std::uint32_t channelBase(std::uint32_t channel) {
  return kChannelBase + channel * kChannelStride;
}
inline std::uint32_t channelReg(std::uint32_t channel, TDCChannel::channel_property p) {
  return channelBase(channel) +
         TDCChannel::offsetOf(TDCChannel::properties[p].bank, TDCChannel::properties[p].word);
}

// Period 4000 ps, 12 fine bits, gate exponent 10, belt-bus clock 100 MHz, and a virtual delay
// `width` bits wide (none when width is negative).
inline std::vector<std::uint32_t> tdcMetadata(std::uint32_t channels, int width = 10) {
  std::vector<std::uint32_t> meta{4000, channels, 12, 10, 100000000};
  if (width >= 0) meta.push_back(static_cast<std::uint32_t>(width));
  return meta;
}

inline hwlink_testing::TreeNode channelNode(std::uint32_t channel, std::uint32_t ctExponent = 4,
                                            std::uint32_t handle = kTdcHandle) {
  return hwlink_testing::TreeNode(TDCChannel::TID, hwlink_testing::versionWord(3, 0, 0),
                                  channelBase(channel), 0x500, {handle, channel, ctExponent});
}

// The TDC module and `channels` channel children (list positions 1, then 2 + channel).
inline hwlink_testing::TreeNode tdcNode(std::uint32_t channels, int width = 10) {
  std::vector<hwlink_testing::TreeNode> children;
  for (std::uint32_t c = 0; c < channels; ++c) children.push_back(channelNode(c));
  return hwlink_testing::TreeNode(TDCModule::TID, hwlink_testing::versionWord(6, 0, 0), kTdcBase,
                                  0x100, tdcMetadata(channels, width), std::move(children));
}

}  // namespace tdc_test
