// The TDC core: timing constants of the converter and the index of its input channels.
//
// The firmware publishes the converter's clock period, channel count, fine bits, histogram gate
// exponent, belt-bus clock and (optionally) the width of the virtual delay as metadata of this
// module's node. The channels are child modules (TDCChannel) that register themselves here when
// they are created and remove themselves when they are destroyed; the backend owns them.
#pragma once

#include "tdcexport.h"

#include <map>
#include <mutex>
#include <vector>

#include "modules/tdcsoftwaremodule.h"

class TDCChannel;

class TDC_API TDCModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "TDC".
  static const char* const NAME;
  // The firmware module type this class drives (0x5444434D).
  static const unsigned int TID;
  // Channel 0 receives the SYNC signal and triggers on its rising edge only.
  static constexpr unsigned int SYNC_CH = 0;

  // Created by TDCBackend::loadModules before its channels. Metadata: 0 period in ps, 1 channel
  // count, 2 fine bits, 3 gate exponent, 4 belt-bus clock in Hz, 5 (optional) virtual delay
  // width. Writes nothing; std::out_of_range when one of words 0-4 is missing.
  TDCModule(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
            std::shared_ptr<const Node> node);
  ~TDCModule() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // The TDC module at `handle` in the backend's module list (a module reference taken from
  // metadata). Throws std::logic_error("Invalid handle: null") for NULLALIAS, dependency_error
  // for a position past the end of the list, std::bad_cast when no TDC module sits there.
  static TDCModule& fromHandle(const TDCBackend& backend, unsigned int handle);

  // The channel with this index; std::out_of_range("invalid map<K, T> key") when none is
  // registered under it.
  TDCChannel& ch(unsigned short index);

  // Enables or disables the virtual delay on every registered channel, in index order.
  // std::runtime_error("Virtual delay not implemented") when the firmware has none.
  void setVirtualDelayEnable(bool enable);
  // True when every registered channel reads back enabled (true with no channel).
  bool virtualDelayEnabled();
  // Enables the virtual delay with every channel's delay at 0, as the channels read while it
  // was disabled. (Enabling alone leaves each channel at whatever its delay register held, a
  // register never written reading as the most negative delay.) Throws as
  // setVirtualDelayEnable.
  void enableVirtualDelayAtZero();
  // True when the firmware has a virtual delay (a non-zero width).
  bool virtualDelayPresent() const { return virtualDelayMask != 0; }

  // Clock period of the converter (seconds).
  const double period;
  // Number of input channels.
  const unsigned int ch_num;
  // LSB = period / 2^fineBits.
  const unsigned int fineBits;
  // The histogrammer's gate unit is period * 2^gateExponent.
  const unsigned int gateExponent;
  // Clock of the belt-bus counters (Hz).
  const unsigned int beltbusClock;
  // Width of the virtual delay in bits (0: no virtual delay) and its mask, 2^width - 1.
  const unsigned int virtualDelayWidth;
  // 2^virtualDelayWidth - 1 (all ones from a width of 32 on).
  const unsigned int virtualDelayMask;
  // Time unit of every raw channel quantity (seconds).
  const double LSB_s;

 private:
  friend class TDCChannel;
  // Called by the channel's constructor and destructor.
  void registerChannel(TDCChannel& channel);
  void deleteChannel(TDCChannel& channel);
  // The registered channels in index order.
  std::vector<TDCChannel*> channelList() const;

  mutable std::mutex channelsMutex;
  std::map<unsigned int, TDCChannel*> channels;
};
