/*
 * Drives the order checker's two registers and turns the firmware's pushed error counts into log
 * lines and user callback calls. The constructor registers internalRCallback for the single
 * ERROR_COUNT word, and the destructor removes it only if that registration succeeded. Pushes are
 * handled under pushMutex. callMutex is held across each user call, and callbackMutex only while
 * the callback object is copied or swapped; both paths take callMutex first. callingThread lets
 * setCallback skip callMutex when it is called from inside the callback.
 */
#include "modules/orderchecker.h"

#include "vizerologger.h"

const char* const OrderChecker::NAME = "Beltbus order checker";
const unsigned int OrderChecker::TID = 0xF09FAB98;

OrderChecker::OrderChecker(hwlink& link, unsigned int index, TDCBackend& backend,
                           TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{2, 0, 0}) {
  // Both checks run before the range is registered, so if either throws, no handler pointing at
  // this object is left on the link.
  checkTypeID();
  checkPresence();
  const unsigned int at = address + ERROR_COUNT;
  const std::error_code ec =
      link.setRangeCallback(at, at,
                            [this](unsigned int a, std::unique_ptr<std::vector<unsigned int>> words,
                                   xfer_common::BurstType, std::error_code error,
                                   unsigned int) { internalRCallback(a, std::move(words), error); },
                            {});
  if (ec) {
    VZ_LOG_ERROR("Can't receive pushed counts at 0x{:08x}: {:s}", at, ec.message());
  } else {
    rangeRegistered = true;
  }
}

OrderChecker::~OrderChecker() {
  // The link waits for a handler in progress before it forgets the range, so no lock that the
  // handler takes may be held here.
  if (!rangeRegistered) return;
  try {
    const std::error_code ec = link.deleteRangeCallback(address + ERROR_COUNT);
    if (ec) {
      VZ_LOG_ERROR("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}",
                   name(), address, ec.message());
    }
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}",
                 name(), address, e.what());
  }
}

void OrderChecker::enableFilter() {
  writeWord(link, address + FILTER, 1);
}

void OrderChecker::disableFilter() {
  writeWord(link, address + FILTER, 0);
}

bool OrderChecker::filterEnabled() {
  return readWord(link, address + FILTER) != 0;
}

std::uint32_t OrderChecker::errorCount() {
  return readWord(link, address + ERROR_COUNT);
}

OrderChecker::callback_t OrderChecker::setCallback(callback_t f) {
  // From the callback itself the running call cannot be waited for; it keeps its own copy.
  std::unique_lock<std::mutex> call(callMutex, std::defer_lock);
  // Inside the callback this thread already holds callMutex through internalRCallback, and locking
  // that non-recursive mutex again would deadlock.
  if (callingThread.load() != std::this_thread::get_id()) call.lock();
  std::lock_guard<std::mutex> lock(callbackMutex);
  std::swap(callback, f);
  // After the swap `f` holds the previous callback, which is handed back to the caller.
  return f;
}

// On the link's delivery thread.
void OrderChecker::internalRCallback(unsigned int at,
                                     std::unique_ptr<std::vector<unsigned int>> words,
                                     std::error_code ec) {
  std::lock_guard<std::mutex> push(pushMutex);
  if (at != address + ERROR_COUNT) {
    VZ_LOG_WARN("Received data from unknown address 0x{:08x}", at);
    return;
  }
  if (ec) throw CommunicationException(address, 1, ec);
  // A null word vector counts as zero words and is discarded like any other length but 1.
  const std::size_t received = words ? words->size() : 0;
  if (received != 1) {
    VZ_LOG_ERROR(
        "Discarding data sent from module. Data len mismatch (received {:d} words, expected 1) "
        "@ 0x{:08x}",
        received, address);
    return;
  }
  const std::uint32_t count = words->front();
  VZ_LOG_WARN("Discarded {:d} non ordered timestamps", count);

  std::lock_guard<std::mutex> call(callMutex);
  // The callback is copied and callbackMutex released before the call. setCallback from inside the
  // callback can then take the lock and swap, and the running copy is not affected.
  callback_t f;
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    f = callback;
  }
  if (!f) return;
  callingThread = std::this_thread::get_id();
  // Every exception from the callback is caught and logged, so callingThread is cleared below on
  // each path.
  try {
    f(count);
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Order checker callback failed: {:s}", e.what());
  } catch (...) {
    VZ_LOG_ERROR("Order checker callback failed: {:s}", "unknown exception");
  }
  callingThread = std::thread::id{};
}
