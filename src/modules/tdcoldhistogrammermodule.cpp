/*
 * Drives one hardware histogrammer. The constructor reads the geometry registers, registers a link
 * range callback for histogram blocks the device pushes, and starts a worker thread. Setters write
 * a register first and update the cached copy under configMutex only on success. Pushed blocks are
 * checked on the link's thread, queued under queueMutex, then merged into bins by the worker if
 * their 4-bit tag matches the current one. The worker then runs the user's bins and state
 * callbacks. Lock order: callMutex before callbackMutex, and queueMutex before binsMutex.
 * startIntegration and resetBinsCount advance the tag, which discards blocks pushed under the
 * previous one.
 */
#include "modules/tdcoldhistogrammermodule.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "modules/virtual/tdcmodule.h"
#include "tdcbackend.h"
#include "vizerologger.h"

const char* const TDCOldHistogrammerModule::NAME = "TDC Old Histogrammer";
const unsigned int TDCOldHistogrammerModule::TID = 0x21072017;

namespace {

// Runs a user callback; what it throws is logged, never passed on.
template <typename F>
void call_guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Histogram callback failed: {:s}", e.what());
  } catch (...) {
    VZ_LOG_ERROR("Histogram callback failed: {:s}", "unknown exception");
  }
}

// 2^64 is exactly representable as a double. It bounds the time trigger and marks the one cycle
// count that does not fit the 64-bit register.
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64

// Blocks until the burst write completes. A disconnected device becomes std::errc::not_connected,
// and other exceptions from the link propagate.
std::error_code writeWords(hwlink& link, unsigned int address, std::vector<unsigned int> words) {
  try {
    return link
        .write(address, std::make_shared<const std::vector<unsigned int>>(std::move(words)),
               xfer_common::BurstType::INCR, {})
        .get();
  } catch (const xfer_defs::device_disconnected&) {
    return make_error_code(std::errc::not_connected);
  }
}

// Low word first, so 0x100000002 becomes {2, 1}, written at the register and the register plus 4.
std::vector<unsigned int> split64(std::uint64_t v) {
  return {static_cast<unsigned int>(v & 0xFFFFFFFFu), static_cast<unsigned int>(v >> 32)};
}

std::uint64_t join64(const std::vector<unsigned int>& words) {
  // at() throws std::out_of_range when fewer than two words were read.
  return std::uint64_t{words.at(0)} | std::uint64_t{words.at(1)} << 32;
}

// A bit truncation from a real-valued exponent, kept inside 0..MAX_BIT_TRUNC before the
// conversion.
std::uint8_t truncFromExponent(double t) {
  // The callers pass whole-number exponents. Clamping first keeps negative or large values from
  // wrapping in the 8-bit conversion, and setBitTrunc caps further to MAX_BIT_TRUNC.
  return static_cast<std::uint8_t>(std::clamp(t, 0.0, 255.0));
}

}  // namespace

TDCOldHistogrammerModule::TDCOldHistogrammerModule(hwlink& link, unsigned int index,
                                                   TDCBackend& backend,
                                                   TDCSoftwareModule* const parent,
                                                   std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{5, 0, 0}) {
  // These four values are read once and never refreshed. binsLog2 sizes bins and enters every
  // full-scale computation.
  parameterA = readWord(link, address + PARAMETER_A);
  binsLog2 = readWord(link, address + BIN_COUNT_LOG2);
  parameterB = readWord(link, address + PARAMETER_B);
  capabilities = readWord(link, address + CAPABILITIES) & 3u;
  checkTypeID();
  checkPresence();
  if (binsLog2 > MAX_BIN_COUNT_LOG2) {
    VZ_LOG_ERROR("Unsupported histogram memory of 2^{:d} bins (at most 2^{:d})", binsLog2,
                 MAX_BIN_COUNT_LOG2);
    throw std::invalid_argument("Invalid metadata");
  }
  // The TDC whose period, fine bits, clock and channels this module uses is found through the
  // handle in metadata word 0.
  tdc = &TDCModule::fromHandle(backend, this->node->getMetadata(0));

  try {
    // A failed registration is only logged. The module then works but never receives pushed
    // blocks, and shutdown skips the deregistration.
    const std::error_code ec = link.setRangeCallback(
        address + BLOCK, address + BLOCK,
        [this](unsigned int at, std::unique_ptr<std::vector<unsigned int>> words,
               xfer_common::BurstType, std::error_code error,
               unsigned int) { internalRCallback(at, std::move(words), error); },
        {});
    if (ec) {
      VZ_LOG_ERROR("Can't receive pushed histograms at 0x{:08x}: {:s}", address + BLOCK,
                   ec.message());
    } else {
      rangeRegistered = true;
    }
    // Pushed blocks must hold exactly this many words, or internalRCallback discards them.
    bins.assign(std::size_t{1} << binsLog2, 0);
    bitTrunc = static_cast<std::uint8_t>(readWord(link, address + BIT_TRUNC) & 0xFFu);
    timeOffset = readWord(link, address + TIME_OFFSET) & 0xFFu;
    autoPush = readWord(link, address + AUTO_PUSH) != 0;
    measCh.first = static_cast<std::uint16_t>(readWord(link, address + MEAS_CHANNEL));
    refCh.first = static_cast<std::uint16_t>(readWord(link, address + REF_CHANNEL));
    // The two trigger reads fill the cached timeTrig and eventsTrig from hardware.
    getTimeTrig(true);
    getEventsTrig(true);
    // The worker thread starts last, after every cached field it may touch is set.
    userThread = std::thread(&TDCOldHistogrammerModule::userCaller, this);
  } catch (...) {
    // shutdown removes the range callback and joins any started thread before the exception
    // leaves, so neither the link nor the worker can reach the half-built object.
    shutdown();
    throw;
  }
}

TDCOldHistogrammerModule::~TDCOldHistogrammerModule() {
  // The callback and worker are stopped first, so nothing runs user code or touches bins while the
  // registers are restored.
  shutdown();
  if (running) {
    try {
      // Writing 0 to PAUSE is the same write pauseIntegration uses, made only when the module
      // believes integration is running.
      const std::error_code ec = writeWords(link, address + PAUSE, {0});
      if (ec) {
        VZ_LOG_ERROR("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}",
                     name(), address, ec.message());
      }
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}",
                   name(), address, e.what());
    }
  }
  measRequest.reset();  // no other thread reaches the module any more
  refRequest.reset();
}

// No lock of this module is held while the link forgets the range: it waits for a handler in
// progress, which takes the queue mutex.
void TDCOldHistogrammerModule::shutdown() noexcept {
  if (rangeRegistered) {
    // After this returns no new block can be queued, so setting stop below leaves the worker
    // nothing new to wait for.
    link.deleteRangeCallback(address + BLOCK);
    rangeRegistered = false;
  }
  {
    // stop is set under the queue mutex, so the worker cannot test its wait predicate between the
    // store and the notify and then sleep forever.
    std::lock_guard<std::mutex> lock(queueMutex);
    stop = true;
  }
  queueCv.notify_all();
  if (userThread.joinable()) userThread.join();
}

// --- geometry

TDCOldHistogrammerModule::seconds TDCOldHistogrammerModule::getBinW() const {
  std::lock_guard<std::mutex> lock(configMutex);
  // Bin width is period * 2^(bitTrunc - fineBits). With bitTrunc 2 and fineBits 5 that is period /
  // 8.
  return seconds(std::ldexp(tdc->period, int{bitTrunc} - static_cast<int>(tdc->fineBits)));
}

std::error_code TDCOldHistogrammerModule::setBinW(seconds width) {
  const double w = width.count();
  // The negated test also rejects NaN, which fails every comparison.
  if (!(w > 0.0) || !std::isfinite(w)) {
    const auto ec = make_error_code(std::errc::invalid_argument);
    VZ_LOG_ERROR("Failed to set bit trunc: {:s}", ec.message());
    return ec;
  }
  // trunc rounds a positive exponent down, so the chosen width never exceeds the request. A width
  // of period / 8 with fineBits 5 gives log2 -3, plus 5, so bitTrunc 2.
  const double t = std::trunc(std::log2(w / tdc->period) + tdc->fineBits);
  return setBitTrunc(truncFromExponent(t));
}

TDCOldHistogrammerModule::seconds TDCOldHistogrammerModule::getFSR() const {
  std::lock_guard<std::mutex> lock(configMutex);
  // Full-scale range is bin width times 2^binsLog2, the span of all bins.
  return seconds(std::ldexp(
      tdc->period, int{bitTrunc} + static_cast<int>(binsLog2) - static_cast<int>(tdc->fineBits)));
}

std::error_code TDCOldHistogrammerModule::setFSR(seconds range) {
  const double r = range.count();
  if (!(r > 0.0) || !std::isfinite(r)) {
    const auto ec = make_error_code(std::errc::invalid_argument);
    VZ_LOG_ERROR("Failed to set bit trunc: {:s}", ec.message());
    return ec;
  }
  // ceil rounds up, so the range covers at least the request. With r = period * 2^8, binsLog2 10
  // and fineBits 5, the exponent is 8 - 10 + 5 = 3.
  const double t = std::ceil(std::log2(r / tdc->period) - binsLog2 + tdc->fineBits);
  return setBitTrunc(truncFromExponent(t));
}

std::uint8_t TDCOldHistogrammerModule::getBitTrunc(bool fromHardware) {
  if (fromHardware) {
    // The register is read before the lock is taken, so the link is never waited on under
    // configMutex.
    const auto t = static_cast<std::uint8_t>(readWord(link, address + BIT_TRUNC) & 0xFFu);
    std::lock_guard<std::mutex> lock(configMutex);
    bitTrunc = t;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  return bitTrunc;
}

std::error_code TDCOldHistogrammerModule::setBitTrunc(std::uint8_t bits) {
  if (bits > MAX_BIT_TRUNC) {
    bits = MAX_BIT_TRUNC;
    VZ_LOG_WARN("BIT trunc too large. Capping to {:d}", bits);
  }
  // The cached value changes only after the write succeeds, so a failed write leaves cache and
  // hardware agreeing.
  const std::error_code ec = writeWords(link, address + BIT_TRUNC, {bits});
  if (ec) {
    VZ_LOG_ERROR("Failed to set bit trunc: {:s}", ec.message());
    return ec;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  bitTrunc = bits;
  return {};
}

// --- time offset

TDCOldHistogrammerModule::seconds TDCOldHistogrammerModule::timeOffsetUnit() const {
  return seconds(tdc->period);
}

TDCOldHistogrammerModule::seconds TDCOldHistogrammerModule::getTimeOffset(bool fromHardware) {
  return getTimeOffsetBit(fromHardware) * timeOffsetUnit();
}

std::error_code TDCOldHistogrammerModule::setTimeOffset(seconds offset) {
  // Offsets count whole TDC periods, rounded toward zero: 2.5 periods gives 2. A NaN offset fails
  // the range test below.
  const double units = std::trunc(offset.count() / tdc->period);
  if (!(units >= 0.0 && units <= 255.0)) {
    const auto ec = make_error_code(std::errc::invalid_argument);
    VZ_LOG_ERROR("Failed to set time offset: {:s}", ec.message());
    return ec;
  }
  return setTimeOffsetBit(static_cast<int>(units));
}

std::uint32_t TDCOldHistogrammerModule::getTimeOffsetBit(bool fromHardware) {
  if (fromHardware) {
    const std::uint32_t v = readWord(link, address + TIME_OFFSET) & 0xFFu;
    std::lock_guard<std::mutex> lock(configMutex);
    timeOffset = v;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  return timeOffset;
}

std::error_code TDCOldHistogrammerModule::setTimeOffsetBit(int units) {
  // The register keeps 8 bits: anything else would land as another offset.
  const std::error_code ec =
      units < 0 || units > 255
          ? make_error_code(std::errc::invalid_argument)
          : writeWords(link, address + TIME_OFFSET, {static_cast<unsigned int>(units)});
  if (ec) {
    VZ_LOG_ERROR("Failed to set time offset: {:s}", ec.message());
    return ec;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  timeOffset = static_cast<std::uint32_t>(units);
  return {};
}

// --- channels

std::error_code TDCOldHistogrammerModule::setMeasCH(std::uint16_t channel,
                                                    TDCChannel::edgeTrigger_type edge,
                                                    bool requestNow) {
  return setCH(channel, edge, requestNow, measCh, measRequest, MEAS_CHANNEL, "measure");
}

std::error_code TDCOldHistogrammerModule::setRefCH(std::uint16_t channel,
                                                   TDCChannel::edgeTrigger_type edge,
                                                   bool requestNow) {
  return setCH(channel, edge, requestNow, refCh, refRequest, REF_CHANNEL, "reference");
}

std::error_code TDCOldHistogrammerModule::setCH(std::uint16_t channel,
                                                TDCChannel::edgeTrigger_type edge, bool requestNow,
                                                channel_t& stored,
                                                std::unique_ptr<TDCChannel::EdgeRequest>& request,
                                                unsigned int offset, const char* role) {
  // Only RISING and FALLING pass; any other edge value returns invalid_argument without touching
  // the device.
  if (edge != TDCChannel::RISING && edge != TDCChannel::FALLING) {
    VZ_LOG_ERROR("Only RISING and FALLING edge edgeSensitivity is supported!");
    return make_error_code(std::errc::invalid_argument);
  }
  TDCChannel* ch = nullptr;
  // The bound check runs before ch(), and an std::out_of_range from ch() is also treated as a
  // wrong channel.
  if (channel < tdc->ch_num) {
    try {
      ch = &tdc->ch(channel);
    } catch (const std::out_of_range&) {
    }
  }
  if (ch == nullptr) {
    VZ_LOG_ERROR("Wrong channel number {:d} for {:s} channel", channel, role);
    return make_error_code(std::errc::invalid_argument);
  }
  // No lock of this module is held while the link is busy.
  const std::error_code ec = writeWords(link, address + offset, {channel});
  if (ec) {
    VZ_LOG_ERROR("Failed to set {:s} channel: {:d}", role, ec.value());
    return ec;
  }
  // An edge is requested when the caller asks for it, when integration runs, or when the old
  // channel already held a request, so switching channels keeps a held edge on the new one.
  bool hold = requestNow || running;
  {
    std::lock_guard<std::mutex> lock(configMutex);
    stored = {channel, edge};
    hold = hold || request != nullptr;
  }
  if (hold) {
    // Replacing the old request under the lock destroys it, releasing the previous channel's edge.
    auto next = ch->requestEdge(edge);
    std::lock_guard<std::mutex> lock(configMutex);
    request = std::move(next);  // the old channel no longer needs its edge
  }
  return {};
}

TDCOldHistogrammerModule::channel_t TDCOldHistogrammerModule::getMeasCH() const {
  std::lock_guard<std::mutex> lock(configMutex);
  return measCh;
}

TDCOldHistogrammerModule::channel_t TDCOldHistogrammerModule::getRefCH() const {
  std::lock_guard<std::mutex> lock(configMutex);
  return refCh;
}

// --- triggers

TDCOldHistogrammerModule::seconds TDCOldHistogrammerModule::TimeTrig_max() const {
  const double f = tdc->beltbusClock;
  // The register counts BeltBus clock cycles in 64 bits, so the longest trigger is 2^64 / f. A
  // clock of 0 or less reports 0.
  return seconds(f > 0 ? kTwo64 / f : 0.0);
}

TDCOldHistogrammerModule::seconds TDCOldHistogrammerModule::TimeTrig_min() const {
  const double f = tdc->beltbusClock;
  // The shortest trigger is 100 cycles, for example 1 µs at 100 MHz.
  return seconds(f > 0 ? 100.0 / f : 0.0);
}

std::error_code TDCOldHistogrammerModule::setTimeTrig(seconds time) {
  const double f = tdc->beltbusClock;
  std::error_code ec;
  // Without a positive clock no cycle count can be computed. A NaN time is rejected because
  // clamping cannot place it.
  if (!(f > 0)) {
    ec = make_error_code(std::errc::not_supported);
  } else if (std::isnan(time.count())) {
    ec = make_error_code(std::errc::invalid_argument);
  }
  if (ec) {
    VZ_LOG_ERROR("Failed to set time trigger: {:s}", ec.message());
    return ec;
  }
  const double lo = TimeTrig_min().count(), hi = TimeTrig_max().count();
  double t = time.count();
  if (t < lo || t > hi) {
    t = std::clamp(t, lo, hi);
    VZ_LOG_WARN("Capping time trigger to {:f} s", t);
  }
  // t * f reaches 2^64 at the maximum, one more than the register holds.
  const double cycles = std::trunc(t * f);
  const std::uint64_t raw =
      cycles >= kTwo64 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(cycles);
  ec = writeWords(link, address + TIME_TRIG, split64(raw));
  if (ec) {
    VZ_LOG_ERROR("Failed to set time trigger: {:s}", ec.message());
    return ec;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  timeTrig = raw;
  return {};
}

std::pair<bool, TDCOldHistogrammerModule::seconds> TDCOldHistogrammerModule::getTimeTrig(
    bool fromHardware) {
  if (fromHardware) {
    const std::uint64_t raw = join64(*read(link, address + TIME_TRIG, 2));
    std::lock_guard<std::mutex> lock(configMutex);
    timeTrig = raw;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  const double f = tdc->beltbusClock;
  // A raw value of 0 reports the trigger as disabled, along with a time of 0.
  return {timeTrig != 0, seconds(f > 0 ? static_cast<double>(timeTrig) / f : 0.0)};
}

std::error_code TDCOldHistogrammerModule::disableTimeTrig() {
  const std::error_code ec = writeWords(link, address + TIME_TRIG, {0, 0});
  if (ec) {
    VZ_LOG_ERROR("Failed to disable time trigger: {:s}", ec.message());
    return ec;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  timeTrig = 0;
  return {};
}

std::error_code TDCOldHistogrammerModule::setEventsTrig(std::uint64_t count) {
  const std::error_code ec = writeWords(link, address + EVENTS_TRIG, split64(count));
  if (ec) {
    VZ_LOG_ERROR("Failed to set events trigger: {:s}", ec.message());
    return ec;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  // A count of 0 written here reads back as a disabled events trigger, the same as
  // disableEventsTrig.
  eventsTrig = count;
  return {};
}

std::pair<bool, std::uint64_t> TDCOldHistogrammerModule::getEventsTrig(bool fromHardware) {
  if (fromHardware) {
    const std::uint64_t raw = join64(*read(link, address + EVENTS_TRIG, 2));
    std::lock_guard<std::mutex> lock(configMutex);
    eventsTrig = raw;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  return {eventsTrig != 0, eventsTrig};
}

std::error_code TDCOldHistogrammerModule::disableEventsTrig() {
  const std::error_code ec = writeWords(link, address + EVENTS_TRIG, {0, 0});
  if (ec) {
    VZ_LOG_ERROR("Failed to disable events trigger: {:s}", ec.message());
    return ec;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  eventsTrig = 0;
  return {};
}

// --- integration

void TDCOldHistogrammerModule::notifyStateChange() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // The flag lets the worker tell a state change from a mere wake-up. Several changes before it
    // runs merge into one state callback.
    stateChanged = true;
  }
  queueCv.notify_all();
}

std::error_code TDCOldHistogrammerModule::startIntegration() {
  channel_t ref, meas;
  bool haveRef = false, haveMeas = false;
  {
    std::lock_guard<std::mutex> lock(configMutex);
    ref = refCh;
    meas = measCh;
    haveRef = refRequest != nullptr;
    haveMeas = measRequest != nullptr;
  }
  // The edges are requested without a lock of this module held: the channels write registers.
  std::unique_ptr<TDCChannel::EdgeRequest> newRef, newMeas;
  try {
    if (!haveRef) newRef = tdc->ch(ref.first).requestEdge(ref.second);
    // Only channels without a held request get a new one. A request setCH already made is kept.
    if (!haveMeas) newMeas = tdc->ch(meas.first).requestEdge(meas.second);
  } catch (const std::out_of_range&) {
    const auto ec = make_error_code(std::errc::invalid_argument);
    VZ_LOG_ERROR("Failed to start integration: {:s}", ec.message());
    return ec;
  }
  {
    std::lock_guard<std::mutex> lock(configMutex);
    if (newRef) refRequest = std::move(newRef);
    if (newMeas) measRequest = std::move(newMeas);
  }
  // The tag runs modulo 16, so 15 is followed by 0.
  const std::uint32_t next = (tag.load() + 1) & 0xFu;
  const std::error_code ec = writeWords(link, address + START, {next});
  if (ec) {
    VZ_LOG_ERROR("Failed to start integration: {:s}", ec.message());
    return ec;
  }
  {
    // Under the queue mutex: a block already queued is judged by the tag it was pushed under.
    std::lock_guard<std::mutex> lock(queueMutex);
    // The tag changes only after START was accepted. Blocks still queued under the old tag are
    // then discarded by flushQueue.
    tag = next;
  }
  running = true;
  notifyStateChange();
  return {};
}

std::error_code TDCOldHistogrammerModule::pauseIntegration() {
  const std::error_code ec = writeWords(link, address + PAUSE, {0});
  if (ec) {
    VZ_LOG_ERROR("Failed to pause integration: {:s}", ec.message());
    return ec;
  }
  // running is cleared before the requests are dropped, so a concurrent setCH that sees it false
  // does not request a new edge.
  running = false;
  std::unique_ptr<TDCChannel::EdgeRequest> meas, ref;
  {
    std::lock_guard<std::mutex> lock(configMutex);
    meas = std::move(measRequest);
    ref = std::move(refRequest);
  }
  meas.reset();  // released outside the lock: the channels write registers
  ref.reset();
  notifyStateChange();
  return {};
}

std::error_code TDCOldHistogrammerModule::resetBinsCount() {
  const std::error_code ec = writeWords(link, address + RESET_BINS, {0});
  if (ec) {
    VZ_LOG_ERROR("Resetting failed: {:s}", ec.message());
    return ec;
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // Advancing the tag discards blocks pushed before the reset, which still carry counts from the
    // old histogram.
    tag = (tag.load() + 1) & 0xFu;
  }
  {
    std::lock_guard<std::mutex> lock(binsMutex);
    std::fill(bins.begin(), bins.end(), 0);
  }
  notifyStateChange();
  return {};
}

std::error_code TDCOldHistogrammerModule::forcePush() {
  const std::error_code ec = writeWords(link, address + FORCE_PUSH, {0});
  if (ec) VZ_LOG_ERROR("Failed to force data push: {:s}", ec.message());
  return ec;
}

bool TDCOldHistogrammerModule::isStarted(bool fromHardware) {
  // A non-zero PAUSE register means integration is running, the same reading the worker uses for
  // the state callback.
  if (fromHardware) running = readWord(link, address + PAUSE) != 0;
  return running;
}

std::error_code TDCOldHistogrammerModule::setAutoPush(bool enable) {
  std::error_code ec = writeWords(link, address + AUTO_PUSH, {enable ? 1u : 0u});
  // The new setting is only applied if it was written, and the cache changes only when both writes
  // succeed.
  if (!ec) ec = writeWords(link, address + AUTO_PUSH_APPLY, {1});
  if (ec) {
    if (enable) {
      VZ_LOG_ERROR("Failed to enable auto push: {:s}", ec.message());
    } else {
      VZ_LOG_ERROR("Failed to disable auto push: {:s}", ec.message());
    }
    return ec;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  autoPush = enable;
  return {};
}

bool TDCOldHistogrammerModule::getAutoPush(bool fromHardware) {
  if (fromHardware) {
    const bool on = readWord(link, address + AUTO_PUSH) != 0;
    std::lock_guard<std::mutex> lock(configMutex);
    autoPush = on;
  }
  std::lock_guard<std::mutex> lock(configMutex);
  return autoPush;
}

// --- callbacks and data path

TDCOldHistogrammerModule::bins_callback_t TDCOldHistogrammerModule::setCallback(bins_callback_t f) {
  std::unique_lock<std::mutex> call(callMutex, std::defer_lock);
  // The worker holds callMutex while it calls the callbacks. Taking it here means that when
  // setCallback returns, the old callback is not running. A call from inside a callback skips it,
  // because that thread already holds it.
  if (std::this_thread::get_id() != userThread.get_id()) call.lock();
  std::lock_guard<std::mutex> lock(callbackMutex);
  std::swap(binsCallback, f);
  // The previous callback is handed back to the caller.
  return f;
}

TDCOldHistogrammerModule::state_callback_t TDCOldHistogrammerModule::setStateChangeCallback(
    state_callback_t f) {
  std::unique_lock<std::mutex> call(callMutex, std::defer_lock);
  if (std::this_thread::get_id() != userThread.get_id()) call.lock();
  std::lock_guard<std::mutex> lock(callbackMutex);
  std::swap(stateCallback, f);
  return f;
}

std::pair<std::mutex&, const std::vector<std::uint64_t>&> TDCOldHistogrammerModule::getBins() {
  // The caller must lock the returned mutex while reading the bins, because the worker adds to
  // them under the same mutex.
  return {binsMutex, bins};
}

// On the link's delivery thread: check the block and queue it.
void TDCOldHistogrammerModule::internalRCallback(unsigned int at,
                                                 std::unique_ptr<std::vector<unsigned int>> words,
                                                 std::error_code ec) {
  if (at != address + BLOCK) {
    VZ_LOG_WARN(
        "Received pushed data, but address is not associated with any function. Addr: 0x{:08x}",
        at);
    return;
  }
  const std::size_t received = words ? words->size() : 0;
  // The length is checked before the link error, so a short block with an error is reported as a
  // length mismatch.
  if (received != bins.size()) {
    VZ_LOG_ERROR(
        "Discarding data sent from hardware histogrammer. Data len mismatch (received {:d} "
        "words, expected {:d}) @ 0x{:08x}",
        received, bins.size(), address);
    return;
  }
  if (ec) {
    VZ_LOG_ERROR(
        "Discarding data sent from hardware histogrammer. Received HWLINK error: {:s} @ 0x{:08x}",
        ec.message(), address);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // The queue is capped at MAX_QUEUED_BLOCKS. Extra blocks are counted in dropped and discarded,
    // never stalling the link's thread.
    if (queue.size() >= MAX_QUEUED_BLOCKS) {
      const std::uint64_t n = ++dropped;
      VZ_LOG_ERROR(
          "Discarding data sent from hardware histogrammer. {:d} blocks are waiting ({:d} "
          "dropped so far) @ 0x{:08x}",
          queue.size(), n, address);
      return;
    }
    // Only the words are kept. Tag matching is left to the worker, which sees the tag current when
    // it merges.
    queue.push_back(std::move(*words));
  }
  queueCv.notify_all();
}

// Under the queue mutex.
bool TDCOldHistogrammerModule::flushQueue() {
  bool added = false;
  const std::uint32_t current = tag.load() & 0xFu;
  for (const auto& block : queue) {
    // The low four bits of the first word carry the tag the block was pushed under.
    if (((block.front() ^ current) & 0xFu) != 0) {
      VZ_LOG_WARN("Discarding histogram data with bad TSG (got 0x{:08x} instead of 0x{:08x})",
                  block.front() & 0xFu, current);
      continue;
    }
    std::lock_guard<std::mutex> lock(binsMutex);
    // The low four bits of each word are shifted out, and the remaining count is added to the bin
    // of the same index.
    for (std::size_t i = 0; i < block.size(); ++i) bins[i] += block[i] >> 4;
    added = true;
  }
  // Matching and stale blocks alike are removed, so each block is seen once.
  queue.clear();
  return added;
}

void TDCOldHistogrammerModule::userCaller() {
  while (true) {
    bool added = false;
    bool changed = false;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      // The wait ends on stop, on a state change, or on a queued block.
      queueCv.wait(lock, [this] { return stop || stateChanged || !queue.empty(); });
      // stop wins over pending blocks and state changes, which are dropped at shutdown.
      if (stop) return;
      changed = stateChanged;
      stateChanged = false;
      added = flushQueue();
    }
    // Held until a failure is logged too, so that setCallback returns after both.
    std::lock_guard<std::mutex> call(callMutex);
    bins_callback_t onBins;
    state_callback_t onState;
    {
      std::lock_guard<std::mutex> lock(callbackMutex);
      // Copies are taken, so the user callbacks run without callbackMutex held.
      if (added) onBins = binsCallback;
      if (changed) onState = stateCallback;
    }
    if (onBins) call_guarded([&] { onBins(binsMutex, bins); });
    if (onState) {
      // A failing read is logged and the thread goes on with the next block.
      bool started = false;
      try {
        // The reported state is read live from the PAUSE register, not from the cached running
        // flag.
        started = readWord(link, address + PAUSE) != 0;
      } catch (const std::exception& e) {
        VZ_LOG_ERROR("Can't read the integration status: {:s}", e.what());
        // A failed read skips only the state callback. The bins callback for this round has
        // already run.
        continue;
      }
      call_guarded([&] { onState(started); });
    }
  }
}
