// The belt-bus order checker: the firmware counts timestamps that arrive out of order on the
// belt bus and can discard them.
//
// Registers (byte offsets): 0x100 the number of out-of-order timestamps (pushed to the host
// whenever it changes), 0x104 the filter (1 = discard out-of-order timestamps, 0 = pass them).
//
// Each pushed count is logged and handed to the user callback. The callback runs on the link's
// delivery thread, the thread that also delivers every other module's pushes: it should return
// quickly, and no lock of this module other than the one serialising calls is held while it
// runs, so it may call setCallback.
#pragma once

#include "tdcexport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "modules/tdcsoftwaremodule.h"

class TDC_API OrderChecker : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "Beltbus order checker".
  static const char* const NAME;
  // The firmware module type this class drives (0xF09FAB98).
  static const unsigned int TID;

  // Out-of-order timestamps counted (offset from the module base; pushed when it changes).
  static constexpr unsigned int ERROR_COUNT = 0x100;
  // 1: out-of-order timestamps are discarded; 0: passed on.
  static constexpr unsigned int FILTER = 0x104;

  // Receives each pushed count of out-of-order timestamps (see the file comment).
  using callback_t = std::function<void(std::uint32_t)>;

  // Created by TDCBackend::loadModules; starts listening for pushed counts (a failure to do so
  // is logged and the module works without pushes). Leaves the filter as it is.
  OrderChecker(hwlink& link, unsigned int index, TDCBackend& backend,
               TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);
  ~OrderChecker() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // The firmware discards timestamps that arrive out of order.
  void enableFilter();
  // Out-of-order timestamps are passed on.
  void disableFilter();
  // Reads the filter register.
  bool filterEnabled();
  // Out-of-order timestamps counted by the firmware.
  std::uint32_t errorCount();

  // Installs the callback for pushed counts; returns the one installed before. Once it
  // returns (called from any thread but the callback's own) the previous callback is no longer
  // running.
  callback_t setCallback(callback_t callback);

 private:
  void internalRCallback(unsigned int address, std::unique_ptr<std::vector<unsigned int>> words,
                         std::error_code ec);

  std::mutex pushMutex;      // one push handled at a time
  std::mutex callbackMutex;  // the callback object
  std::mutex callMutex;      // held while the callback runs
  std::atomic<std::thread::id> callingThread{};
  callback_t callback;
  bool rangeRegistered = false;
};
