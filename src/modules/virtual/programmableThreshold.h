// The input comparator thresholds of the TDC channels, in volts, over the DAC chips that set
// them, and the automatic search for a good threshold.
//
// A virtual module: no registers of its own. Its node's metadata tells, for every TDC channel,
// which DAC output sets the channel's comparator threshold and with which scale (the DAC output
// is threshold x scale), or that the channel has a fixed threshold:
//
//   word 0           handle of the TDC module
//   word 4i + 1      handle of the channel's DACModule, 0xFFFFFFFF for a fixed threshold
//   word 4i + 2      DAC output number (low 8 bits), or the fixed threshold in microvolts
//   word 4i + 3, +4  scale numerator and denominator
//
// Channel arguments are TDC channel numbers; one at or past the TDC's channel count throws
// std::out_of_range. Requests go to the DACs, which serialise them; this module takes no lock
// of its own for them.
//
// The automatic search (autoThreshold) borrows the first TDCCounterModule of the same TDC that
// was loaded before this module, runs on a thread of its own and reports each channel through a
// callback or a future. See thresholdsearch.h for how it decides.
#pragma once

#include "tdcexport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "modules/dacmodule.h"
#include "modules/tdcsoftwaremodule.h"
#include "modules/virtual/thresholdsearch.h"

class TDCModule;
class TDCCounterModule;

class TDC_API ProgrammableThreshold : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "Programmable Threshold".
  static const char* const NAME;
  // The firmware module type this class drives (0xF09F90B0).
  static const unsigned int TID;

  // A channel's search result: (channel, code, threshold in volts); see autoThreshold.
  using result_t = std::tuple<std::uint16_t, std::error_code, double>;
  // Receives each channel's search result (channel, code, threshold in volts).
  using callback_t = std::function<void(std::uint16_t, std::error_code, double)>;
  // One point a search measured (see tdc::threshold::ScanPoint).
  using ScanPoint = tdc::threshold::ScanPoint;
  // Receives every point a search measures (see setScanCallback).
  using scan_callback_t = std::function<void(const ScanPoint&)>;

  // How a channel's threshold is set.
  struct Mapping {
    DACModule* dac = nullptr;     // null: no DAC
    std::uint8_t output = 0;      // the DAC output that sets the threshold
    float scale = 1.0f;           // DAC volts = threshold x scale
    std::optional<double> fixed;  // volts, for a channel with a fixed threshold
  };

  // How long a search waits for counter data unless setCounterTimeout says otherwise.
  static constexpr std::chrono::milliseconds kDefaultCounterTimeout{5000};

  // Created by TDCBackend::loadModules after the TDC and the DACs. Metadata: 0 the TDC's module
  // handle, then four words per channel: the DAC's module handle, its output, and the scale as
  // numerator and denominator; or 0xFFFFFFFF and the fixed threshold in microvolts. A channel
  // whose mapping is missing or wrong is left without a DAC (logged). Writes nothing; throws
  // std::invalid_argument ("Invalid metadata") for a TDC with too many channels.
  ProgrammableThreshold(hwlink& link, unsigned int index, TDCBackend& backend,
                        TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);
  // Stops a running search (as abortAutoThreshold) and waits for its thread.
  ~ProgrammableThreshold() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // A threshold a caller asks for, checked against the channel's range before anything is set.
  struct VoltageRequest {
    double volts = 0;      // the threshold to set
    bool clamped = false;  // `volts` is the nearest end of the range, not the value asked
    std::string note;      // with `clamped`: what was asked, the range and the value used
  };
  // The threshold to set for `volts`: the value itself within the channel's range (give or take
  // what the scale's rounding moves its ends); outside it, with `clamp` the nearest end (said in
  // `note`), without it std::invalid_argument "threshold 0.9 V is outside channel 3's range
  // (0 V .. 0.625 V)". NaN and infinities are refused the same way. A channel without a DAC
  // passes unchanged (setVoltage refuses it). Reads the DAC's range only; sets nothing.
  VoltageRequest checkVoltage(std::uint16_t channel, double volts, bool clamp) const;
  // Sets the channel's threshold (the DAC output to volts x scale). operation_not_supported for
  // a channel without a DAC; otherwise the DAC's result. The DAC takes the nearest end of its
  // range for a value outside it: checkVoltage first refuses or says so.
  std::error_code setVoltage(std::uint16_t channel, double volts);
  // Sets every listed channel; channels without a DAC are skipped. The first failure, else
  // success. With equal scales one request per DAC, otherwise one per channel.
  std::error_code setVoltage(const std::vector<std::uint16_t>& channels, double volts);
  // The channel's threshold: the DAC's volts / scale, or the fixed threshold.
  // operation_not_supported (and NaN) for a channel that has neither.
  std::pair<std::error_code, double> getVoltage(std::uint16_t channel) const;
  // The DAC's range in threshold volts; {0, fixed, fixed} for a fixed threshold;
  // std::out_of_range for a channel that has neither.
  DACModule::OutRange getRange(std::uint16_t channel) const;
  // Output state of the channel's DAC output; operation_not_supported without a DAC.
  std::pair<std::error_code, DACModule::Status> getChannelStatus(std::uint16_t channel) const;
  // Sets the output state of the channel's DAC output; operation_not_supported without a DAC.
  std::error_code setChannelStatus(std::uint16_t channel, DACModule::Status status);
  // `status` for the listed channels; `others` for the other outputs of the DACs concerned
  // (0xFFFFFFFF: leave them). Channels without a DAC are skipped.
  std::error_code setChannelStatus(const std::vector<std::uint16_t>& channels,
                                   DACModule::Status status, DACModule::Status others);

  // Starts a search of the channels; `callback` receives each channel's (channel, code,
  // threshold) on the search thread:
  //   success                  the threshold found, now set
  //   operation_not_permitted  a fixed threshold (NaN)
  //   invalid_argument         no such channel, or listed twice (NaN)
  //   io_error                 the DAC can't be read (NaN), no events at any threshold (NaN),
  //                            the DAC refused a threshold to count at (NaN), or the count did
  //                            not settle before the limit (0)
  //   the DAC's error          the DAC refused the threshold found (that threshold)
  //   timed_out                the counter sent no data in time (0)
  //   operation_canceled       aborted (0)
  // A channel that fails gets its previous threshold back. A search already running is waited
  // for first. False (no callback) when the instrument has no counter for this TDC, or when
  // called from a result callback.
  bool autoThreshold(const std::vector<std::uint16_t>& channels, callback_t callback);
  // The same with one future per requested channel, in request order. Without a counter every
  // future holds no_such_device; from a result callback, resource_deadlock_would_occur.
  std::vector<std::future<result_t>> autoThreshold(const std::vector<std::uint16_t>& channels);
  // Ends a running search (its channels report operation_canceled) and waits for it, except when
  // called from the search's own callbacks. True if a search was running.
  bool abortAutoThreshold();

  // Called on the search thread with every point measured by the searches started afterwards.
  void setScanCallback(scan_callback_t callback);
  // How long a search waits for counter data before it gives up (timed_out).
  void setCounterTimeout(std::chrono::milliseconds timeout);

  // Number of channels of the TDC (one threshold each).
  unsigned int channelCount() const;
  // How the channel's threshold is set.
  Mapping mapping(std::uint16_t channel) const;
  // The TDC whose channels' thresholds this module sets.
  TDCModule& getTDC() const;

 private:
  struct impl;
  std::unique_ptr<impl> d;

  TDCCounterModule* findCounter() const;
  bool start(const std::vector<std::uint16_t>& channels, TDCCounterModule& counter,
             tdc::threshold::Search::Sink sink);
};
