/*
 * Drives one TDC input channel through its register block. get and set go through propertyAddress
 * and keep each value in an atomic cache, so other threads can read it without bus traffic. Edge
 * claims are counted in a Shared block that the channel and every EdgeRequest hold, and each claim
 * or release recomputes the edge register in updateEdges under that block's mutex. Dead times and
 * virtual delays are converted between seconds and LSB and range-checked before any write. The
 * calibration table is read on an async thread that polls the CT state machine, and the destructor
 * stops those threads and waits for them before the object goes away.
 */
#include "modules/tdcchannel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include "modules/virtual/tdcmodule.h"
#include "tdcbackend.h"
#include "tdctypes.h"
#include "vizerologger.h"

const char* const TDCChannel::NAME = "TDC Channel";
const unsigned int TDCChannel::TID = 0xF09F94A7;
const char* const TDCChannel::edgeTrigger_str[4] = {"NONE", "RISING", "FALLING", "BOTH"};

namespace {
constexpr auto RW = TDCChannel::access_mode::READ_WRITE;
}  // namespace

// Indexed by channel_property, so the entries must follow the enum's order. A register lies at
// base + offsetOf(bank, word): PERIOD_LO {3, 0} is at 0x300 and VIRTUAL_DELAY {3, 8} at 0x320.
// Every entry is READ_WRITE, so set reads each write back.
const std::array<TDCChannel::property_info, TDCChannel::PROPERTY_COUNT> TDCChannel::properties = {{
    {1, 0, RW},  // EDGETRIGGER
    {1, 1, RW},  //
    {1, 3, RW},  // IL_DIVIDER
    {1, 2, RW},  //
    {1, 4, RW},  //
    {2, 0, RW},  //
    {3, 0, RW},  // PERIOD_LO
    {3, 1, RW},  // PERIOD_HI
    {2, 5, RW},  //
    {2, 4, RW},  //
    {2, 3, RW},  //
    {2, 2, RW},  //
    {2, 1, RW},  //
    {1, 7, RW},  //
    {1, 5, RW},  //
    {1, 6, RW},  //
    {3, 2, RW},  // DEADTIME_RISING_LO
    {3, 3, RW},  // DEADTIME_RISING_HI
    {3, 4, RW},  // DEADTIME_FALLING_LO
    {3, 5, RW},  // DEADTIME_FALLING_HI
    {3, 6, RW},  //
    {3, 7, RW},  //
    {3, 8, RW},  // VIRTUAL_DELAY
    {3, 9, RW},  // VIRTUAL_DELAY_ENABLE
    {2, 6, RW},  // BB_DIVIDER
}};

// Live edge requests of one channel. Requests share it with the channel, so a request released
// after its channel is gone finds `channel` null and leaves the hardware alone.
struct TDCChannel::EdgeRequest::Shared {
  explicit Shared(TDCChannel* owner) : channel(owner) {}
  std::mutex mutex;  // counts and arbitration
  // The channel's destructor nulls this under mutex, and release and channel() read it under the
  // same mutex.
  TDCChannel* channel;
  // Claims per kind. A BOTH claim counts in rising_count and in falling_count, and an any-edge
  // claim counts only in any_count.
  unsigned int rising_count = 0;
  unsigned int falling_count = 0;
  unsigned int any_count = 0;
};

// --- EdgeRequest

TDCChannel::EdgeRequest::EdgeRequest(std::shared_ptr<Shared> state, edgeTrigger_type edge,
                                     bool hasEdge)
    : state_(std::move(state)), edge_(edge), hasEdge_(hasEdge) {}

// Releasing here is what frees the claim. A moved-from request has no state_, so it does nothing.
TDCChannel::EdgeRequest::~EdgeRequest() {
  release();
}

// Taking state_ leaves other without state, so its destructor releases nothing and the claim is
// counted once.
TDCChannel::EdgeRequest::EdgeRequest(EdgeRequest&& other) noexcept
    : state_(std::move(other.state_)), edge_(other.edge_), hasEdge_(other.hasEdge_) {}

TDCChannel::EdgeRequest& TDCChannel::EdgeRequest::operator=(EdgeRequest&& other) noexcept {
  if (this != &other) {
    // The claim held so far is dropped first, which may rewrite the edge register before the new
    // claim is taken over.
    release();
    state_ = std::move(other.state_);
    edge_ = other.edge_;
    hasEdge_ = other.hasEdge_;
  }
  return *this;
}

TDCChannel* TDCChannel::EdgeRequest::channel() const {
  if (!state_) return nullptr;
  // Locked because the channel's destructor clears the pointer under this mutex.
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->channel;
}

void TDCChannel::EdgeRequest::release() noexcept {
  if (!state_) return;
  // Moving the pointer out first makes a second call a no-op. It also keeps Shared alive for the
  // rest of the call, even if this was the last request holding it.
  std::shared_ptr<Shared> state = std::move(state_);
  std::lock_guard<std::mutex> lock(state->mutex);
  const auto drop = [](unsigned int& count, const char* what) {
    // A zero count is logged instead of wrapping around to a huge unsigned value.
    if (count == 0) {
      VZ_LOG_ERROR("Internal error: {:s} is zero, but request object were still around", what);
    } else {
      --count;
    }
  };
  if (!hasEdge_) {
    drop(state->any_count, "any_count");
  } else {
    if (edge_ & RISING) drop(state->rising_count, "rising_count");
    if (edge_ & FALLING) drop(state->falling_count, "falling_count");
  }
  // After the channel is gone the counts still drop, but no register is touched.
  if (state->channel == nullptr) return;
  // release is noexcept, so a failed rewrite is only logged. The register keeps its old edge until
  // the next request or release runs updateEdges again.
  try {
    state->channel->updateEdges();
  } catch (const std::exception& e) {
    VZ_LOG_ERROR(
        "Error while releasing edge, will be relased on next edge request or release ({:s})",
        e.what());
  } catch (...) {
    VZ_LOG_ERROR(
        "Error while releasing edge, will be relased on next edge request or release ({:s})",
        "unknown error");
  }
}

// --- TDCChannel

TDCChannel::TDCChannel(hwlink& link, unsigned int index, TDCBackend& backend,
                       TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{3, 0, 0}) {
  channelIndex = this->node->getMetadata(1);
  ctExponent = this->node->getMetadata(2);
  tdc = &TDCModule::fromHandle(backend, this->node->getMetadata(0));

  lsb = tdc->LSB_s;
  virtualDelayMask = tdc->virtualDelayMask;
  // The delay register is offset by half the mask. With a mask of 0xFFFF the raw range is
  // -32767..32767, while the second limits come to ±32767.5 LSB, half an LSB wider.
  maxVirtualDelayRaw = static_cast<int>(virtualDelayMask / 2);  // at most 2^31 - 1
  minVirtualDelayRaw = -maxVirtualDelayRaw;
  maxVirtualDelay = std::chrono::duration<double>(virtualDelayMask * lsb * 0.5);
  minVirtualDelay = std::chrono::duration<double>(-lsb * virtualDelayMask * 0.5);

  checkTypeID();
  checkPresence();

  // set(EDGETRIGGER, NONE) below writes the register directly and does not consult these counts.
  edges = std::make_shared<EdgeRequest::Shared>(this);
  set(EDGETRIGGER, NONE);
  tdc->registerChannel(*this);
}

TDCChannel::~TDCChannel() {
  // Stop the calibration-table read-outs still running: they use this object.
  {
    // With ctStopping set, every ctPause and the read loop throw. Waiting for ctRunning to reach 0
    // keeps worker threads from using a destroyed object, since each one decrements it and
    // notifies through done().
    std::unique_lock<std::mutex> lock(ctMutex);
    ctStopping = true;
    ctWake.notify_all();
    ctWake.wait(lock, [this] { return ctRunning == 0; });
  }
  {
    // Once the pointer is cleared under the requests' mutex, a request released from then on only
    // adjusts counts and never calls updateEdges on this object.
    std::lock_guard<std::mutex> lock(edges->mutex);
    edges->channel = nullptr;
  }
  tdc->deleteChannel(*this);
}

unsigned int TDCChannel::propertyAddress(channel_property property) const {
  const property_info& info = properties[property];
  return address + offsetOf(info.bank, info.word);
}

namespace {
// channel_property is an unsigned enum, so a value cast past PROPERTY_COUNT - 1 can reach here; it
// is refused before the array is indexed.
const TDCChannel::property_info& checkedInfo(TDCChannel::channel_property property) {
  if (property >= TDCChannel::PROPERTY_COUNT)
    throw std::invalid_argument("Invalid channel property");
  return TDCChannel::properties[property];
}
}  // namespace

std::uint32_t TDCChannel::get(channel_property property, bool cached) {
  const property_info& info = checkedInfo(property);
  if (info.access == access_mode::WRITE_ONLY) throw writeOnlyException();
  // An entry packs kValid in bit 32 and the register value in bits 0..31, and 0 means unknown. A
  // register value of 0 is therefore stored as kValid alone and still counts as known.
  CacheEntry& entry = cache[property];
  if (cached) {
    const std::uint64_t known = entry.load();
    // The cast drops the kValid bit.
    if (known & kValid) return static_cast<std::uint32_t>(known);
  }
  const std::uint32_t value = readWord(link, propertyAddress(property));
  entry.store(kValid | value);
  return value;
}

std::uint32_t TDCChannel::set(channel_property property, std::uint32_t value) {
  const property_info& info = checkedInfo(property);
  if (info.access == access_mode::READ_ONLY) throw readOnlyException();
  CacheEntry& entry = cache[property];
  // Unknown until the write is confirmed: a failed write or read-back leaves the hardware in
  // doubt, and the next cached get then asks it.
  entry.store(0);
  const unsigned int reg = propertyAddress(property);
  writeWord(link, reg, value);
  // A read-write register is read back, so the cache and the return hold what the hardware kept,
  // which can differ from value.
  const std::uint32_t now = info.access == access_mode::READ_WRITE ? readWord(link, reg) : value;
  entry.store(kValid | now);
  return now;
}

TDCChannel::edgeTrigger_type TDCChannel::getEdge(bool cached) {
  const std::uint32_t value = get(EDGETRIGGER, cached);
  if (value >= 4) VZ_LOG_WARN("Unexpected value in EDGETRIGGER property: 0x{:08x}", value);
  // Only the two edge bits count: a register value of 0x5 logs a warning and yields RISING.
  return static_cast<edgeTrigger_type>(value & 3);
}

// The edge register serves every live request: RISING and FALLING requests set their bits; an
// any-edge request is served by whichever single edge is active, or gets RISING. Called with the
// requests' mutex held.
void TDCChannel::updateEdges() {
  // Read uncached, so a register changed behind the cache is still seen.
  const edgeTrigger_type current = getEdge(false);
  unsigned int wanted = edges->rising_count > 0 ? RISING : NONE;
  if (edges->falling_count > 0) {
    // requestEdge already drops FALLING on SYNC, so a falling count seen here is logged and
    // ignored.
    if (channelIndex == TDCModule::SYNC_CH) {
      VZ_LOG_ERROR("Internal error : can't request FALLING on SYNC");
    } else {
      wanted |= FALLING;
    }
  }
  // Any-edge claims matter only when no specific edge is wanted. A current RISING or FALLING is
  // kept, and NONE or BOTH becomes RISING. With rising 0, falling 0, any 1 and the register at
  // FALLING, nothing is written.
  if (edges->any_count > 0 && wanted == NONE) {
    if (current == RISING || current == FALLING) return;
    wanted = RISING;
  }
  if (wanted != current) set(EDGETRIGGER, wanted);
}

std::unique_ptr<TDCChannel::EdgeRequest> TDCChannel::makeRequest(edgeTrigger_type edge,
                                                                 bool hasEdge) {
  // Built before the counts change. It shares edges, so it keeps the Shared block alive.
  std::unique_ptr<EdgeRequest> request(new EdgeRequest(edges, edge, hasEdge));
  std::lock_guard<std::mutex> lock(edges->mutex);
  if (!hasEdge) {
    ++edges->any_count;
  } else {
    if (edge & RISING) ++edges->rising_count;
    if (edge & FALLING) ++edges->falling_count;
  }
  try {
    updateEdges();
  } catch (...) {
    // Take the request back out of the counts; the caller gets the error, nothing else.
    if (!hasEdge) {
      --edges->any_count;
    } else {
      if (edge & RISING) --edges->rising_count;
      if (edge & FALLING) --edges->falling_count;
    }
    // Without this reset, the request's destructor would run release and decrement the counts a
    // second time.
    request->state_.reset();
    throw;
  }
  return request;
}

std::unique_ptr<TDCChannel::EdgeRequest> TDCChannel::requestEdge(edgeTrigger_type edge) {
  if (edge > BOTH) throw std::invalid_argument("Invalid edge");
  if ((edge & FALLING) && channelIndex == TDCModule::SYNC_CH) {
    // On SYNC, BOTH shrinks to RISING and FALLING to NONE. A specific NONE claim raises no count,
    // so it asks for nothing.
    const edgeTrigger_type changed = edge == BOTH ? RISING : NONE;
    VZ_LOG_WARN("Ignoring FALLING request on SYNC, request changed from {:s} to {:s}",
                edgeTrigger_str[edge], edgeTrigger_str[changed]);
    edge = changed;
  }
  return makeRequest(edge, true);
}

std::unique_ptr<TDCChannel::EdgeRequest> TDCChannel::requestEdge() {
  return makeRequest(NONE, false);
}

std::uint64_t TDCChannel::getPeriod() {
  // Two separate uncached reads, joined as high << 32 | low: high 1 and low 5 give 4294967301 LSB.
  const std::uint64_t high = get(PERIOD_HI, false);
  const std::uint64_t low = get(PERIOD_LO, false);
  return high << 32 | low;
}

std::uint64_t TDCChannel::deadTimeLsb(std::chrono::duration<double> time) const {
  // Checked in floating point: a negative, NaN or huge time has no unsigned count of LSB.
  const double raw = tdc::lsbCount(time.count(), lsb);
  // Written as negations so that NaN fails the comparisons and reaches the throw. raw must stay
  // below DEADTIME_LIMIT, so the largest count is DEADTIME_LIMIT - 1.
  if (!(time.count() >= 0.0) || !(raw < static_cast<double>(DEADTIME_LIMIT)))
    throw std::invalid_argument("Requested dead time exceed the maximum");
  return static_cast<std::uint64_t>(raw);
}

std::chrono::duration<double> TDCChannel::setDeadTime(std::chrono::duration<double> time,
                                                      edgeTrigger_type edge) {
  const std::uint64_t value = deadTimeLsb(time);
  // The 48-bit count is split into two 32-bit words, and for each edge the low word is written
  // first.
  const auto low = static_cast<std::uint32_t>(value);
  const auto high = static_cast<std::uint32_t>(value >> 32);
  // BOTH writes both pairs. NONE writes nothing yet still returns the converted time.
  if (edge & RISING) {
    set(DEADTIME_RISING_LO, low);
    set(DEADTIME_RISING_HI, high);
  }
  if (edge & FALLING) {
    set(DEADTIME_FALLING_LO, low);
    set(DEADTIME_FALLING_HI, high);
  }
  // The result is the truncated count times lsb, not a value read back from the hardware.
  return std::chrono::duration<double>(static_cast<double>(value) * lsb);
}

std::chrono::duration<double> TDCChannel::getDeadTime(edgeTrigger_type edge) {
  channel_property high;
  channel_property low;
  if (edge == RISING) {
    high = DEADTIME_RISING_HI;
    low = DEADTIME_RISING_LO;
  } else if (edge == FALLING) {
    high = DEADTIME_FALLING_HI;
    low = DEADTIME_FALLING_LO;
  } else {
    throw std::invalid_argument("Only RISING or FALLING dead time can be requested");
  }
  // Both halves are read uncached and joined as in getPeriod.
  const std::uint64_t value = std::uint64_t{get(high, false)} << 32 | get(low, false);
  return std::chrono::duration<double>(static_cast<double>(value) * lsb);
}

std::chrono::duration<double> TDCChannel::clearDeadTime(edgeTrigger_type edge) {
  return setDeadTime(std::chrono::duration<double>(0), edge);
}

// Takes int64_t so a saturated delayCount result is range-checked before any narrowing.
int TDCChannel::setVirtualDelayChecked(std::int64_t delay) {
  if (!tdc->virtualDelayPresent()) throw std::runtime_error("Virtual delay not implemented");
  // When the feature is present but disabled, nothing is written and 0 is returned, which also
  // makes setVirtualDelay return 0 s.
  if (!tdc->virtualDelayEnabled()) return 0;
  if (delay > maxVirtualDelayRaw) throw std::invalid_argument("Requested delay exceed the maximum");
  if (delay < minVirtualDelayRaw) throw std::invalid_argument("Requested delay exceed the minimum");
  // The register holds the delay offset by half the range.
  set(VIRTUAL_DELAY, static_cast<std::uint32_t>(delay + maxVirtualDelayRaw));
  // The caller gets the requested count, not a read-back. With maxVirtualDelayRaw 32767, a delay
  // of -100 was written as 32667.
  return static_cast<int>(delay);
}

int TDCChannel::setVirtualDelayRaw(int delay) {
  return setVirtualDelayChecked(delay);
}

int TDCChannel::getVirtualDelayRaw() {
  if (!tdc->virtualDelayEnabled()) return 0;
  if (!tdc->virtualDelayPresent()) return 0;
  // The offset is undone in 64 bits: a register of 32667 with maxVirtualDelayRaw 32767 gives -100.
  return static_cast<int>(std::int64_t{get(VIRTUAL_DELAY, false)} - maxVirtualDelayRaw);
}

namespace {
// A delay in LSB, truncated; far outside any register's range (and NaN) saturates, so the range
// check refuses it.
std::int64_t delayCount(double seconds, double lsb) {
  // Far beyond the int range checked later, yet it fits in int64_t, so the clamped conversion
  // cannot overflow.
  constexpr double kFar = 4611686018427387904.0;  // 2^62
  const double raw = tdc::lsbCount(seconds, lsb);
  // NaN saturates upward and is then refused as too large.
  if (std::isnan(raw) || raw >= kFar) return static_cast<std::int64_t>(kFar);
  if (raw <= -kFar) return -static_cast<std::int64_t>(kFar);
  return static_cast<std::int64_t>(raw);
}
}  // namespace

int TDCChannel::virtualDelayLsb(std::chrono::duration<double> delay) const {
  const std::int64_t value = delayCount(delay.count(), lsb);
  // The same limits as setVirtualDelayChecked, with nothing written.
  if (value > maxVirtualDelayRaw) throw std::invalid_argument("Requested delay exceed the maximum");
  if (value < minVirtualDelayRaw) throw std::invalid_argument("Requested delay exceed the minimum");
  return static_cast<int>(value);
}

TDCChannel::VirtualDelayStep TDCChannel::nearestVirtualDelay(
    std::chrono::duration<double> delay) const {
  // Rounded to the nearest step here, whereas setVirtualDelay truncates.
  const double q = delay.count() / lsb;
  const double nearest = std::round(q);
  if (!(nearest <= maxVirtualDelayRaw))  // NaN too
    throw std::invalid_argument("Requested delay exceed the maximum");
  if (nearest < minVirtualDelayRaw)
    throw std::invalid_argument("Requested delay exceed the minimum");
  // A quotient within rounding error of a whole number is that number (as tdc::lsbCount).
  const double window = std::fmin(8 * 2.220446049250313e-16 * std::fabs(nearest), 1.0 / 1024);
  VirtualDelayStep step;
  step.lsb = static_cast<int>(nearest);
  step.delay = std::chrono::duration<double>(step.lsb * lsb);
  step.rounded = std::fabs(q - nearest) > window;
  return step;
}

std::chrono::duration<double> TDCChannel::setVirtualDelay(std::chrono::duration<double> delay) {
  // Truncates through delayCount, then returns the count actually set times lsb, which is 0 s
  // while the feature is disabled.
  return std::chrono::duration<double>(setVirtualDelayChecked(delayCount(delay.count(), lsb)) *
                                       lsb);
}

std::chrono::duration<double> TDCChannel::getVirtualDelay() {
  return std::chrono::duration<double>(getVirtualDelayRaw() * lsb);
}

void TDCChannel::setVirtualDelayEnable(bool enable) {
  set(VIRTUAL_DELAY_ENABLE, enable ? 1 : 0);
  // The delay line settles before the next setting reaches it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool TDCChannel::getVirtualDelayEnable() {
  return get(VIRTUAL_DELAY_ENABLE, false) != 0;
}

// --- calibration table

void TDCChannel::setCTPollInterval(std::chrono::milliseconds interval) {
  // A negative interval becomes 0, which makes ctPause only check ctStopping without waiting.
  ctPollMs.store(std::max<std::int64_t>(interval.count(), 0));
}

void TDCChannel::abortCT() {
  writeWord(link, address + CT_ABORT, 0);
}

std::future<std::vector<std::uint32_t>> TDCChannel::getCT(std::chrono::seconds timeout) {
  // Refused synchronously, so the caller gets this error directly rather than from the future.
  if (readWord(link, address + CT_STATUS) != CT_IDLE)
    throw std::runtime_error("Another CT acquisition is in progress. CT FSM status != IDLE");
  {
    std::lock_guard<std::mutex> lock(ctMutex);
    // Counted before the thread starts, so a destructor running meanwhile waits for this read-out.
    ++ctRunning;
  }
  // done lowers the count and wakes the destructor. The worker's success and failure paths and the
  // failed-launch path each call it once.
  const auto done = [this] {
    std::lock_guard<std::mutex> lock(ctMutex);
    --ctRunning;
    ctWake.notify_all();
  };
  try {
    // launch::async forces a new thread. The future carries either the table or the exception
    // thrown by getCT_internal.
    return std::async(std::launch::async, [this, timeout, done] {
      try {
        auto table = getCT_internal(timeout);
        done();
        return table;
      } catch (...) {
        done();
        throw;
      }
    });
  } catch (...) {
    done();  // no thread could be started
    throw;
  }
}

void TDCChannel::ctPause() {
  bool stopping;
  {
    std::unique_lock<std::mutex> lock(ctMutex);
    // wait_for with a predicate returns the predicate's value, so stopping is true only when
    // ctStopping was set before or during the wait.
    stopping = ctWake.wait_for(lock, std::chrono::milliseconds(ctPollMs.load()),
                               [this] { return ctStopping; });
  }
  if (stopping) {
    try {
      // The abort tries to leave the state machine idle. Its own error is ignored, so the error
      // thrown is always "Operation aborted".
      abortCT();
    } catch (const std::exception&) {
      // The channel is going away; the read-out ends either way.
    }
    throw std::runtime_error("Operation aborted");
  }
}

link_read_result TDCChannel::readCTData() {
  // Reads one word with an incrementing burst and waits for it. The error code and the data are
  // returned for the caller to judge.
  return link.read(address + CT_DATA, 1, xfer_common::BurstType::INCR, {}).get();
}

std::vector<std::uint32_t> TDCChannel::getCT_internal(std::chrono::seconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  // Compared in floating point: any timeout, however large, is valid.
  const auto expired = [&] {
    // A timeout of 0 or less never expires.
    return timeout.count() > 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start) >=
               std::chrono::duration<double>(timeout);
  };
  const auto timedOut = [this] {
    abortCT();
    throw std::runtime_error(
        "Timeout waiting for calibration data. Is the channel receiving data?");
  };
  const auto status = [this] { return readWord(link, address + CT_STATUS); };

  writeWord(link, address + CT_CONTROL, CT_START_COMMAND);
  std::uint32_t state = status();
  // Each turn pauses, checks the timeout and treats a return to CT_IDLE as an abort.
  while (state != CT_DATA_AVAILABLE) {
    ctPause();
    if (expired()) timedOut();
    if (status() == CT_IDLE) throw std::runtime_error("Operation aborted");
    state = status();
  }

  // The data port answers SLVERR while the first word is not ready yet.
  link_read_result data = readCTData();
  // Only SLVERR is retried here. Any other error falls through to the check below, which aborts
  // the read-out.
  while (data.first == make_error_code(xfer_error::slverr)) {
    ctPause();
    if (expired()) timedOut();
    data = readCTData();
    if (status() == CT_IDLE) throw std::runtime_error("Operation aborted");
  }
  if (data.first) {
    VZ_LOG_ERROR("Error while reading CT data @ 0x{:08x}: {:s}", address + CT_DATA,
                 data.first.message());
    abortCT();
    throw std::runtime_error("Received error while reading CT");
  }

  // 2^ctExponent words are expected. An exponent of 64 or more cannot be shifted, so it uses the
  // all-ones value.
  const std::uint64_t expected = ctExponent < 64 ? std::uint64_t{1} << ctExponent : ~0ull;
  std::vector<std::uint32_t> table;
  // The reservation is capped at 2^20 words: an exponent of 24 still reserves only 1048576, and
  // the vector grows past that as needed.
  table.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, 1u << 20)));
  if (!data.second || data.second->empty())
    throw std::out_of_range("Calibration data read returned no word");
  table.push_back(data.second->front());
  // A single pause follows the first word; after that, words are read back to back as long as no
  // error occurs.
  ctPause();

  // Counts consecutive failed reads and is reset by each good word, so the 11th error in a row
  // aborts.
  unsigned int errors = 0;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(ctMutex);
      // Checked directly because the success path never calls ctPause.
      if (ctStopping) throw std::runtime_error("Operation aborted");
    }
    data = readCTData();
    if (data.first) {
      if (++errors > 10) {
        abortCT();
        throw std::runtime_error("Received 10 errors while reading data");
      }
      ctPause();
    } else {
      if (!data.second || data.second->empty())
        throw std::out_of_range("Calibration data read returned no word");
      table.push_back(data.second->front());
      errors = 0;
    }
    // CT_IDLE after a read means the last word was delivered, so the loop ends once that word is
    // stored.
    if (status() == CT_IDLE) break;
  }

  // A wrong length is only logged, and the table is returned as read.
  if (table.size() != expected)
    VZ_LOG_WARN("Unexpected CT length (was {:d}, expected {:d})", table.size(), expected);
  return table;
}
