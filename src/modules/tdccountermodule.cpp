/*
 * Drives a TDC counter firmware block that counts events on every TDC channel over an integration
 * time, and reports the counts scaled back through the channel dividers. The constructor checks
 * the metadata, sizes the block from the TDC's channel count, registers a range callback for
 * pushed blocks and starts a user thread. internalRCallback stores the newest pushed block in
 * pending under pushMutex. userCaller decodes it into values under valueMutex, then runs the user
 * callback while holding callMutex. Without auto-push, getCounters reads the block itself.
 * shutdown must run before the state goes away: it removes the range callback first, then stops
 * and joins the thread.
 */
#include "modules/tdccountermodule.h"

#include <cmath>
#include <stdexcept>

#include "modules/virtual/tdcmodule.h"
#include "tdcbackend.h"
#include "tdctypes.h"
#include "vizerologger.h"

const char* const TDCCounterModule::NAME = "TDC Counter";
const unsigned int TDCCounterModule::TID = 0xED11E11A;

namespace {

// A channel index is 16 bits wide on the TDC.
constexpr unsigned int kMaxChannels = 0x10000;

// Writes one word and waits for the result. A disconnect thrown by the link becomes
// std::errc::not_connected, so callers see every failure through the returned code.
std::error_code writeRegister(hwlink& link, unsigned int address, std::uint32_t value) {
  try {
    return link
        .write(address, std::make_shared<const std::vector<unsigned int>>(1, value),
               xfer_common::BurstType::INCR, {})
        .get();
  } catch (const xfer_defs::device_disconnected&) {
    return make_error_code(std::errc::not_connected);
  }
}

}  // namespace

// Order matters here. The kind and the TDC are checked before the block size is derived from them.
// Everything that registers a callback or starts the thread sits inside the try, so a throw is
// undone through shutdown before it is rethrown.
TDCCounterModule::TDCCounterModule(hwlink& link, unsigned int index, TDCBackend& backend,
                                   TDCSoftwareModule* const parent,
                                   std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{3, 0, 0}) {
  identification = static_cast<std::uint16_t>(readWord(link, address + IDENTIFICATION));

  // Metadata 1 selects the counter kind; only BELTBUS (0) and INPUTLOGIC (1) pass before the cast
  // to counter_type.
  const unsigned int kind = this->node->getMetadata(1);
  if (kind != BELTBUS && kind != INPUTLOGIC) {
    VZ_LOG_ERROR("Invalid 'type': 0x{:08x}", kind);
    throw std::invalid_argument("Invalid metadata");
  }
  type = static_cast<counter_type>(kind);

  checkTypeID();
  checkPresence();
  // Metadata 0 is the handle of the TDC whose channels are counted.
  tdc = &TDCModule::fromHandle(backend, this->node->getMetadata(0));
  if (type == INPUTLOGIC) {
    // INPUTLOGIC integration times are counted in TDC periods.
    timeUnit = tdc->period;
  } else {
    // A TDC that publishes no belt-bus clock leaves the unit unknown (0): times read 0 and
    // integration times in seconds are refused.
    timeUnit = tdc->beltbusClock != 0 ? 1.0 / tdc->beltbusClock : 0.0;
  }

  channels = tdc->ch_num;
  // The end address of the pushed range is computed in 64 bits, so an oversized channel count
  // cannot wrap it. For example, base 0x1000 with 16 channels gives 0x1000 + 0x100 + 0x80 =
  // 0x1180.
  const std::uint64_t last = std::uint64_t{address} + BLOCK + 8ull * channels;
  if (channels > kMaxChannels || last > 0xFFFFFFFFull) {
    VZ_LOG_ERROR("Invalid channel count {:d} for the counter block at 0x{:08x}", channels, address);
    throw std::invalid_argument("Invalid metadata");
  }
  // The block has one time word plus one count per channel (INPUTLOGIC) or two (BELTBUS), so 8
  // channels give 9 or 17 words. Both the polling path and the push path reject blocks of any
  // other length.
  blockLength = type == INPUTLOGIC ? channels + 1 : 2 * channels + 1;

  try {
    const std::error_code ec = link.setRangeCallback(
        address + BLOCK, static_cast<unsigned int>(last),
        [this](unsigned int at, std::unique_ptr<std::vector<unsigned int>> words,
               xfer_common::BurstType, std::error_code error,
               unsigned int) { internalRCallback(at, std::move(words), error); },
        [this](unsigned int first, unsigned int, xfer_common::BurstType, std::error_code,
               unsigned int) {
          // The link calls this for a push it lost. It is counted in droppedPushes together with
          // blocks overwritten before the thread took them.
          ++dropped;
          VZ_LOG_WARN("A pushed counter block at 0x{:08x} was dropped on the way", first);
        });
    // A failed registration is only logged, and polling through getCounters still works.
    // rangeRegistered stays false, so shutdown does not delete a callback that was never set.
    if (ec) {
      VZ_LOG_ERROR("Can't receive pushed counters at 0x{:08x}: {:s}", address + BLOCK,
                   ec.message());
    } else {
      rangeRegistered = true;
    }
    autoPush = (readWord(link, address + AUTOPUSH) & 1) != 0;
    integrationTime = readWord(link, address + INTEGRATION_TIME);
    values.assign(channels, 0);
    // The thread starts after the range callback is registered. A block pushed in between waits in
    // pending, because the handler only stores it and notifies.
    userThread = std::thread(&TDCCounterModule::userCaller, this);
    requests.reserve(channels);
    // One edge request per channel, held for the module's lifetime and released last in the
    // destructor.
    for (unsigned int c = 0; c < channels; ++c)
      requests.push_back(tdc->ch(static_cast<unsigned short>(c)).requestEdge());
  } catch (...) {
    shutdown();
    throw;
  }
}

TDCCounterModule::~TDCCounterModule() {
  // No push reaches a half-destroyed module, and the user-call thread is gone before the
  // defaults are restored.
  shutdown();
  // Failures in restoring auto-push, whether returned or thrown, are only logged, so the
  // destructor itself never throws.
  try {
    const std::error_code ec = setAutoPush(false);
    if (ec) {
      VZ_LOG_ERROR("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}",
                   name(), address, ec.message());
    }
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}",
                 name(), address, e.what());
  }
  requests.clear();
}

// A second call only sets stop again: the range flag is already false and the thread is no longer
// joinable.
void TDCCounterModule::shutdown() noexcept {
  if (rangeRegistered) {
    link.deleteRangeCallback(address + BLOCK);
    rangeRegistered = false;
  }
  {
    std::lock_guard<std::mutex> lock(pushMutex);
    // stop is set under pushMutex, so the thread cannot test its wait predicate and then miss this
    // notification.
    stop = true;
  }
  pushed.notify_all();
  if (userThread.joinable()) userThread.join();
}

// Returns all zeros (one per channel) when the block length is wrong. Example: BELTBUS channel 2
// with a falling-edge trigger reads words[6] (rising would read words[5]). With IL_DIVIDER 3 and
// BB_DIVIDER 1, a raw count of 10 becomes 10 * 4 * 2 = 80.
std::vector<std::uint32_t> TDCCounterModule::getCounterValues(
    const std::vector<std::uint32_t>& words) {
  std::vector<std::uint32_t> out(channels, 0);
  if (words.size() != blockLength) {
    VZ_LOG_WARN("Received {:d} words, expected {:d}", words.size(), blockLength);
    return out;
  }
  for (unsigned int c = 0; c < channels; ++c) {
    TDCChannel& channel = tdc->ch(static_cast<unsigned short>(c));
    std::uint32_t value;
    if (type == INPUTLOGIC) {
      value = words[1 + c];
    } else {
      const bool falling = channel.get(TDCChannel::EDGETRIGGER, true) == TDCChannel::FALLING;
      value = falling ? words[2 + 2 * c] : words[1 + 2 * c];
    }
    // Each divider lets one event in (divider + 1) through; the products wrap at 32 bits.
    value *= channel.get(TDCChannel::IL_DIVIDER, true) + 1;
    if (type == BELTBUS) value *= channel.get(TDCChannel::BB_DIVIDER, true) + 1;
    out[c] = value;
  }
  return out;
}

std::tuple<std::mutex&, const TDCCounterModule::seconds&, const std::vector<std::uint32_t>&>
TDCCounterModule::getCounters() {
  // With auto-push on, no read happens: the values are the ones last decoded by the user thread.
  if (!autoPush) {
    std::lock_guard<std::mutex> lock(valueMutex);
    auto [ec, words] =
        link.read(address + BLOCK, blockLength, xfer_common::BurstType::INCR, {}).get();
    if (!ec && words) {
      values = getCounterValues(*words);
      // Word 0 is the integrated time in time units; for example, 1000 units of 1e-8 s give 1e-5
      // s. A failed read keeps the previous values and time.
      if (!words->empty()) measuredTime = seconds(words->front() * timeUnit);
    }
  }
  // The references point into the module. Callers lock the returned mutex while reading them,
  // because userCaller writes them under that same mutex.
  return {valueMutex, measuredTime, values};
}

std::error_code TDCCounterModule::setIntegrationTime(std::uint32_t raw) {
  // Values below 2 are refused without touching the device.
  const std::error_code ec = raw < 2 ? make_error_code(std::errc::invalid_argument)
                                     : writeRegister(link, address + INTEGRATION_TIME, raw);
  if (ec) {
    VZ_LOG_ERROR("Failed to set integration time: {:s}", ec.message());
    return ec;
  }
  // The cache changes only after the write succeeded, so getIntegrationTimeRaw keeps reporting the
  // value in force.
  integrationTime = raw;
  return {};
}

std::pair<std::error_code, TDCCounterModule::seconds> TDCCounterModule::setIntegrationTime(
    seconds time) {
  // Negative, NaN, unknown-unit and beyond-32-bit times have no register value.
  const double raw = timeUnit > 0 ? tdc::lsbCount(time.count(), timeUnit) : NAN;
  std::error_code ec;
  if (raw >= 0.0 && raw <= 4294967295.0) {
    ec = setIntegrationTime(static_cast<std::uint32_t>(raw));
  } else {
    ec = make_error_code(std::errc::invalid_argument);
    VZ_LOG_ERROR("Failed to set integration time: {:s}", ec.message());
  }
  // Returns the time now in effect: the new one, or after any failure the one set before.
  return {ec, getIntegrationTime()};
}

TDCCounterModule::seconds TDCCounterModule::getIntegrationTime() const {
  return seconds(integrationTime.load() * timeUnit);
}

std::uint32_t TDCCounterModule::getIntegrationTimeRaw() const {
  return integrationTime.load();
}

std::error_code TDCCounterModule::setAutoPush(bool enable) {
  const std::error_code ec = writeRegister(link, address + AUTOPUSH, enable ? 1 : 0);
  if (ec) {
    VZ_LOG_ERROR("Failed to enable/disable autopush: {:s}", ec.message());
    return ec;
  }
  autoPush = enable;
  return {};
}

bool TDCCounterModule::autoPushEnabled() const {
  return autoPush.load();
}

// userCaller holds callMutex while the callback runs, so taking it here waits for a running call
// to finish. On the callback's own thread that wait would never end, so the lock is skipped there.
TDCCounterModule::callback_t TDCCounterModule::setCallback(callback_t f) {
  // From the callback itself the running call cannot be waited for; it keeps its own copy.
  std::unique_lock<std::mutex> call(callMutex, std::defer_lock);
  if (std::this_thread::get_id() != userThread.get_id()) call.lock();
  std::lock_guard<std::mutex> lock(callbackMutex);
  std::swap(callback, f);
  return f;
}

// On the link's delivery thread: check the block and hand it to the user thread.
void TDCCounterModule::internalRCallback(unsigned int at,
                                         std::unique_ptr<std::vector<unsigned int>> words,
                                         std::error_code ec) {
  // The registered range starts at the block, so data for any other address is ignored.
  if (at != address + BLOCK) {
    VZ_LOG_WARN("Received data from unknown address 0x{:08x}", at);
    return;
  }
  if (ec) throw CommunicationException(address, 1, ec);
  const std::size_t received = words ? words->size() : 0;
  if (received != blockLength) {
    VZ_LOG_ERROR(
        "Discarding data sent from hardware counter. Data len mismatch (received {:d} words, "
        "expected {:d}) @ 0x{:08x}",
        received, blockLength, address);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pushMutex);
    // Only the newest block is kept: if the thread has not taken the older one yet, it is replaced
    // and counted as dropped.
    if (pending) ++dropped;  // an older block not taken yet is dropped
    pending = std::move(*words);
  }
  pushed.notify_one();
}

void TDCCounterModule::userCaller() {
  while (true) {
    std::vector<std::uint32_t> block;
    {
      std::unique_lock<std::mutex> lock(pushMutex);
      // Wakes on a new block or on stop. stop wins, so a block still pending at shutdown is never
      // decoded.
      pushed.wait(lock, [this] { return stop || pending.has_value(); });
      if (stop) return;
      // The block is moved out and pending cleared under pushMutex, so the handler can store the
      // next block while this one is decoded.
      block = std::move(*pending);
      pending.reset();
    }
    try {
      std::lock_guard<std::mutex> lock(valueMutex);
      // A decoding exception skips the callback for this block, and the loop goes on with the next
      // one.
      values = getCounterValues(block);
      measuredTime = seconds(block.front() * timeUnit);  // the handler checked the length
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("Failed to decode counter block: {:s}", e.what());
      continue;
    }
    // Held until the failure is logged too, so that setCallback returns after both.
    std::lock_guard<std::mutex> call(callMutex);
    try {
      callback_t f;
      {
        std::lock_guard<std::mutex> lock(callbackMutex);
        // The callback is called through a copy, so a callback that replaces itself through
        // setCallback keeps running on its own copy.
        f = callback;
      }
      if (f) f(valueMutex, measuredTime, values);
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("Counter callback failed: {:s}", e.what());
    } catch (...) {
      VZ_LOG_ERROR("Counter callback failed: {:s}", "unknown exception");
    }
  }
}
