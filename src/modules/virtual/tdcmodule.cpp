/*
 * Reads the TDC's timing constants from its node's metadata once, at construction. It also keeps
 * an index of the channel objects, guarded by channelsMutex; the channels add and remove
 * themselves. The virtual delay calls work on a copy of that index taken under the lock, so the
 * channels are called without the lock held.
 */
#include "modules/virtual/tdcmodule.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "modules/tdcchannel.h"
#include "tdcbackend.h"
#include "vizerologger.h"

const char* const TDCModule::NAME = "TDC";
const unsigned int TDCModule::TID = 0x5444434D;

namespace {

// Metadata word 5 is optional: firmware without virtual delay publishes five words.
unsigned int virtualDelayWidthOf(const tdc::Node& node) {
  // getMetadata throws std::out_of_range for a word the node does not have. A missing word 5
  // therefore reads as width 0, which makes the mask 0 and virtualDelayPresent() false.
  try {
    return node.getMetadata(5);
  } catch (const std::out_of_range&) {
    return 0;
  }
}

// 2^width - 1. A width of 32 or more selects the whole register.
unsigned int maskOf(unsigned int width) {
  // Shifting a 32-bit unsigned by 32 or more is undefined in C++, hence the branch. A width of 12
  // gives (1 << 12) - 1 = 0xFFF.
  return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
}

}  // namespace

TDCModule::TDCModule(hwlink& link, unsigned int index, TDCBackend& backend,
                     TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{6, 0, 0}),
      period(this->node->getMetadata(0) * 1e-12),
      ch_num(this->node->getMetadata(1)),
      fineBits(this->node->getMetadata(2)),
      gateExponent(this->node->getMetadata(3)),
      beltbusClock(this->node->getMetadata(4)),
      virtualDelayWidth(virtualDelayWidthOf(*this->node)),
      virtualDelayMask(maskOf(virtualDelayWidth)),
      // ldexp instead of a shift: any number of fine bits is defined (a silly one gives 0).
      LSB_s(std::ldexp(period, -static_cast<int>(std::min(fineBits, 4096u)))) {
  checkTypeID();
}

TDCModule::~TDCModule() = default;

TDCModule& TDCModule::fromHandle(const TDCBackend& backend, unsigned int handle) {
  // NULLALIAS is tested before the size check, so a null reference gets its own error rather than
  // dependency_error.
  if (handle == Node::NULLALIAS) throw std::logic_error("Invalid handle: null");
  const auto& modules = backend.getModules();
  if (handle >= modules.size()) throw dependency_error();
  auto* tdc = dynamic_cast<TDCModule*>(modules[handle].get());
  if (tdc == nullptr) throw std::bad_cast();
  return *tdc;
}

TDCChannel& TDCModule::ch(unsigned short index) {
  std::lock_guard<std::mutex> lock(channelsMutex);
  const auto it = channels.find(index);
  if (it == channels.end()) throw std::out_of_range("invalid map<K, T> key");
  return *it->second;
}

void TDCModule::registerChannel(TDCChannel& channel) {
  std::lock_guard<std::mutex> lock(channelsMutex);
  // emplace never overwrites. With a duplicate index, the first channel stays registered and the
  // second one's constructor throws.
  if (!channels.emplace(channel.getIndex(), &channel).second) {
    VZ_LOG_ERROR("A channel with index {:d} was already registered on this TDC",
                 channel.getIndex());
    throw std::runtime_error("Duplicated channel index");
  }
}

void TDCModule::deleteChannel(TDCChannel& channel) {
  std::lock_guard<std::mutex> lock(channelsMutex);
  const auto it = channels.find(channel.getIndex());
  if (it == channels.end()) {
    VZ_LOG_WARN("Can't delete channel: not registered");
  } else if (it->second != &channel) {
    VZ_LOG_WARN("Can't delete channel: different channel at same index");
  } else {
    channels.erase(it);
  }
}

std::vector<TDCChannel*> TDCModule::channelList() const {
  std::lock_guard<std::mutex> lock(channelsMutex);
  // The copy is returned so that callers can call into the channels without channelsMutex held.
  std::vector<TDCChannel*> list;
  list.reserve(channels.size());
  for (const auto& [index, channel] : channels) list.push_back(channel);
  return list;
}

void TDCModule::setVirtualDelayEnable(bool enable) {
  if (!virtualDelayPresent()) throw std::runtime_error("Virtual delay not implemented");
  for (TDCChannel* channel : channelList()) channel->setVirtualDelayEnable(enable);
}

void TDCModule::enableVirtualDelayAtZero() {
  if (!virtualDelayPresent()) throw std::runtime_error("Virtual delay not implemented");
  // The register holds the delay offset by half the range: that offset is a delay of 0.
  for (TDCChannel* channel : channelList()) {
    // Every delay register is written before the enable, so no channel runs enabled at its old
    // register value.
    channel->set(TDCChannel::VIRTUAL_DELAY,
                 static_cast<std::uint32_t>(channel->getMaxVirtualDelayRaw()));
  }
  setVirtualDelayEnable(true);
}

bool TDCModule::virtualDelayEnabled() {
  for (TDCChannel* channel : channelList()) {
    // Stops at the first disabled channel. An empty index falls through to true.
    if (!channel->getVirtualDelayEnable()) return false;
  }
  return true;
}
