/*
 * Drives a histogram firmware block that bins the time between a reference edge and a measure edge
 * of a TDC into a memory of 2^B bins, streamed out as one block per window. Configuration methods
 * write registers and cache the values in State. The enable paths claim the running flag, hold
 * edge requests on the channels, arm the firmware and start it. Windows from the link stream go
 * into a queue; a worker thread decodes them into the accumulator and calls the user callback. An
 * end block runs endOfAcquisition, which releases the edges, settles any single-shot future and
 * clears running. Groups start and stop several histograms together through a shared
 * synchronizer's bits.
 */
#include "modules/tdchistogrammermodule.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "modules/histdecoder.h"
#include "modules/histwindowqueue.h"
#include "modules/linkstream.h"
#include "modules/tdchistsynchronizermodule.h"
#include "modules/virtual/tdcmodule.h"
#include "tdcbackend.h"
#include "vizerologger.h"

const char* const TDCHistogrammerModule::NAME = "TDC New Histogram";
const unsigned int TDCHistogrammerModule::TID = 0xF09F94A5;

namespace {

using seconds = TDCHistogrammerModule::seconds;

using tdc::histogram::kHeaderValues;
// Longest single window of a single-shot acquisition.
constexpr double kSingleShotWindow = 0.75;
// How long the destructor waits for the end of an acquisition it stopped.
constexpr std::chrono::seconds kStopWait{5};
// Used as the worker's queue wait and as the destructor's group poll; it bounds how late the
// worker notices stop.
constexpr std::chrono::milliseconds kWorkerPoll{10};

// Top bit of a channel register: set for the rising edge, clear for falling. The low 16 bits hold
// the channel.
constexpr std::uint32_t kRisingBit = 0x80000000u;
// WINDOW_TRIGGER layout: an enable flag, a rising-edge flag, and the trigger channel in the low
// bits.
constexpr std::uint32_t kTriggerEnabled = 0x80000000u;
constexpr std::uint32_t kTriggerRising = 0x40000000u;

// Low 32 bits of trunc(x) for a finite, non-negative x, without converting a value that does
// not fit into an integer type.
std::uint32_t low32(double x) {
  // Example: 5e9 gives 5e9 - 2^32 = 705032704. fmod brings the value below 2^32 before the cast,
  // so the conversion is always in range.
  return static_cast<std::uint32_t>(std::fmod(std::trunc(x), 4294967296.0));
}

// x truncated toward zero into int64, saturating beyond its range. NaN is refused by callers.
std::int64_t saturatingInt64(double x) {
  // 2^63 is exact as a double, and any finite value strictly between the two limits converts
  // without overflow.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (x <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // On overflow the sign of b tells the direction: a positive b can only overflow upward.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

// 2^e as a signed 64-bit span, saturating.
std::int64_t span(unsigned int e) {
  // Example: span(12) = 4096, the edge distance covered by 2^B bins of width 2^k when k + B = 12.
  return e >= 63 ? std::numeric_limits<std::int64_t>::max() : std::int64_t{1} << e;
}

// -left limited to the offset range, without negating a value that has no negation.
std::int64_t offsetOf(std::int64_t left) {
  // Example: a left edge of -500 gives offset 500 when 500 lies within [minOffset, maxOffset].
  // Clamping left against the negated limits first means an INT64_MIN left is never negated.
  return -std::clamp(left, -TDCHistogrammerModule::maxOffset, -TDCHistogrammerModule::minOffset);
}

std::int64_t clampLength(std::int64_t length) {
  return std::clamp(length, TDCHistogrammerModule::minLength, TDCHistogrammerModule::maxLength);
}

// An edge derived from the other one and the span of the memory: limited above like a window
// length; one that falls below 1 keeps its value so that the window keeps its bin width.
std::int64_t limitDerivedEdge(std::int64_t edge) {
  return edge >= TDCHistogrammerModule::minLength ? clampLength(edge) : edge;
}

// floor(log2(w)) for w > 0, 0 for w == 0.
unsigned int floorLog2(std::uint64_t w) {
  // Example: floorLog2(6) = 2, so a requested bin width of 6 becomes 4.
  return w == 0 ? 0 : static_cast<unsigned int>(std::bit_width(w) - 1);
}

// ceil(log2(n)) for n >= 1.
unsigned int ceilLog2(std::uint64_t n) {
  // Examples: ceilLog2(3500) = 12 and ceilLog2(4096) = 12. An n of 0 would wrap to 2^64 - 1, so
  // callers pass n >= 1.
  return static_cast<unsigned int>(std::bit_width(n - 1));
}

std::int64_t toRaw(seconds t, double lsb) {
  // NaN is refused here because saturatingInt64 cannot map it; infinities saturate.
  if (std::isnan(t.count())) throw std::invalid_argument("Window edges can't be NaN");
  return saturatingInt64(t.count() / lsb);
}

// Returns null when the node carries no synchronizer (fewer than three metadata words). Otherwise
// metadata 1 is the synchronizer's module handle and metadata 2 this histogram's bit. A handle
// outside the module list, or one naming another module type, throws.
TDCHistSynchronizerModule* synchronizerOf(const TDCBackend& backend, const tdc::Node& node) {
  if (node.metadata.size() < 3) return nullptr;
  const unsigned int handle = node.getMetadata(1);
  if (handle == tdc::Node::NULLALIAS) throw std::logic_error("Invalid handle: null");
  const auto& modules = backend.getModules();
  if (handle >= modules.size()) throw dependency_error();
  auto* sync = dynamic_cast<TDCHistSynchronizerModule*>(modules[handle].get());
  if (sync == nullptr) throw std::bad_cast();
  return sync;
}

}  // namespace

// Shared state of one histogram, reached through the module's d pointer by the worker, the link
// handlers and application threads. Each mutex guards the fields listed after it.
struct TDCHistogrammerModule::State {
  State(std::uint8_t streamId, unsigned int B, TDCHistSynchronizerModule* sync,
        std::uint16_t syncBit, double gateUnit)
      : streamId(streamId), B(B), sync(sync), syncBit(syncBit), gateUnit(gateUnit) {}

  const std::uint8_t streamId;
  // log2 of the bin count of the firmware memory.
  const unsigned int B;
  TDCHistSynchronizerModule* const sync;
  const std::uint16_t syncBit;
  // Seconds per unit of the gate and window registers: the TDC period times 2^gateExponent. For
  // example, a 1e-9 s period with exponent 3 gives 8e-9 s.
  const double gateUnit;  // seconds
  LinkStream linkStream;  // the window stream's handler on the link

  // Set and read by application threads (the group and this module's own operations).
  Group* group = nullptr;

  // `running`, the SOA time-out and the gate length.
  mutable std::mutex stateMutex;
  std::condition_variable stateCv;
  bool running = false;
  // A waiting disable also waits for this flag to clear, so it returns only after the single-shot
  // future is settled.
  bool ending = false;  // the worker is settling the end of an acquisition
  std::chrono::milliseconds soaTimeout{0};
  std::optional<seconds> gateLen;

  // paused keeps the accumulator across the next start. armed is true from arming until a stop or
  // the end; its value at the end tells a requested stop from a natural end.
  std::atomic<bool> paused{false};
  std::atomic<bool> armed{false};
  std::atomic<bool> stop{false};

  std::mutex soaMutex;
  std::condition_variable soaCv;
  // Set by runningCallback when the firmware reports the start. internalEnable waits on it when an
  // SOA time-out is set.
  bool soaReceived = false;

  std::atomic<bool> accumulate{false};
  Accumulator acc;

  std::mutex callbackMutex;  // taken inside acc.mutex when both are needed
  Callback callback;

  // A single-shot acquisition: its promise and what it set aside.
  std::mutex futureMutex;
  std::optional<std::promise<SingleResult>> promise;
  // The last settled promise, kept until the next single shot: its future's holder then
  // releases the shared result first, on its own thread.
  std::optional<std::promise<SingleResult>> settled;
  // Total time of a single shot in whole gate units, reported in its result.
  seconds effective{0};
  Callback savedCallback;
  bool savedAccumulate = false;
  std::optional<seconds> savedGate;

  // Edges held on the channels for the acquisition in progress.
  std::mutex edgeMutex;
  std::unique_ptr<TDCChannel::EdgeRequest> measEdge, refEdge, triggerEdge;

  // Filled by internalCallback on the link's thread and emptied by the worker.
  tdc::histogram::WindowQueue queue;
  tdc::histogram::WindowReader reader;  // numbers the windows; read by the worker only
  // Bins per window: the worker reads this many and expects blocks of this length plus the header
  // values.
  std::atomic<std::uint32_t> usedBins{0};

  // Register caches (configuration threads).
  std::optional<ChannelAndEdge> measCh, refCh;
  // Empty until first read or written; setBoundsRaw writes offset, length and binWidthLog2
  // together.
  std::optional<std::int64_t> offset, length;
  std::optional<std::uint8_t> binWidthLog2;
  std::optional<bool> multiHit;

  std::thread worker;
};

// ----------------------------------------------------------------------------------------------
// Construction

namespace {
// Rejects exponents outside 1..MAX_BIN_COUNT_LOG2 before the value is used to shift 1u.
unsigned int checkedBinCountLog2(unsigned int B) {
  if (B < 1 || B > TDCHistogrammerModule::MAX_BIN_COUNT_LOG2)
    throw std::runtime_error(fmt::format("Unsupported histogram memory size: 2^{} bins", B));
  return B;
}
}  // namespace

// The sequence is: identity checks, firmware stopped and reset, state built, running-register
// handler registered. Then, inside the try, come the worker, the stream and the register defaults,
// so any failure after the registration runs shutdown before rethrowing.
TDCHistogrammerModule::TDCHistogrammerModule(hwlink& link, unsigned int index, TDCBackend& backend,
                                             TDCSoftwareModule* const parent,
                                             std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, node, Version{11, 0, 0}),
      tdc(TDCModule::fromHandle(backend, node->getMetadata(0))),
      binCountLog2(checkedBinCountLog2(readWord(link, node->address + BIN_COUNT_LOG2))),
      maxBinCount(1u << binCountLog2),
      maxBinValue([&] {
        const unsigned int e = readWord(link, node->address + BIN_VALUE_LOG2);
        // Exponents of 64 and up saturate to the largest uint64 instead of shifting past the
        // type's width.
        return e >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << e;
      }()),
      minOffset_s(static_cast<double>(minOffset) * tdc.LSB_s),
      maxOffset_s(static_cast<double>(maxOffset) * tdc.LSB_s),
      minLength_s(static_cast<double>(minLength) * tdc.LSB_s),
      maxLength_s(static_cast<double>(maxLength) * tdc.LSB_s) {
  checkTypeID();
  checkPresence();
  // CONTROL 0 stops any acquisition left running before the reset.
  writeReg(CONTROL, 0);
  reset();
  // Only the low 8 bits of STREAM_ID identify the window stream on the link.
  const auto streamId = static_cast<std::uint8_t>(readReg(STREAM_ID) & 0xFF);

  TDCHistSynchronizerModule* sync = synchronizerOf(backend, *this->node);
  // Without a synchronizer the bit is 0xFFFF; it is never used, because groups accept only
  // histograms that have a synchronizer.
  const auto bit = static_cast<std::uint16_t>(sync ? this->node->getMetadata(2) : 0xFFFF);
  d = std::make_unique<State>(
      streamId, binCountLog2, sync, bit,
      std::ldexp(tdc.period, static_cast<int>(std::min(tdc.gateExponent, 4096u))));
  // The accumulator always holds the full 2^B bins, and setUsedBins caps the used count at this
  // size.
  d->acc.bins.assign(maxBinCount, 0);
  d->usedBins = maxBinCount;

  const unsigned int runningReg = address + RUNNING;
  // A nonzero result means the running register already has a handler. Throwing before the try
  // keeps shutdown from deleting that other registration.
  if (link.setRangeCallback(
          runningReg, runningReg,
          [this](unsigned, std::unique_ptr<std::vector<unsigned>> words, xfer_common::BurstType,
                 std::error_code ec, unsigned) { runningCallback(words.get(), ec); },
          {})) {
    VZ_LOG_ERROR("Autopush for running register already registered");
    throw std::runtime_error("Autopush for running register already registered");
  }
  try {
    // The register holds usedBins - 1. A read of 0xFFFFFFFF wraps used to 0; that, or anything
    // beyond the memory, is replaced by the full memory.
    const std::uint32_t used = readReg(USED_BINS) + 1u;
    if (used == 0 || used > maxBinCount)
      setUsedBins(maxBinCount);
    else
      d->usedBins = used;

    d->worker = std::thread([this] { worker(); });
    // Windows from the stream only enter the queue; the worker started just above does the
    // decoding.
    d->linkStream.attach(link, streamId,
                         [this, streamId](std::unique_ptr<std::vector<unsigned>> words) {
                           internalCallback(streamId, std::move(words));
                         });
    // The gate starts disabled (GATE_LENGTH 0), so getGateLen is empty until setGateLen is called.
    disableGate();
    if (tdc.ch_num < 2)
      throw std::logic_error("Histogram requires a TDC with at least two channels");

    // Fills the channel caches from the registers.
    getMeasCh();
    const ChannelAndEdge ref = getRefCh();
    if (ref.channel == TDCModule::SYNC_CH && ref.edge == TDCChannel::FALLING)
      setRefCh({TDCModule::SYNC_CH, TDCChannel::RISING});
  } catch (...) {
    shutdown();
    throw;
  }
}

// Stops the handlers and the worker; nothing refers to the state afterwards.
void TDCHistogrammerModule::shutdown() {
  // Order: no new running or window callbacks, then the worker ends, then a still-pending
  // single-shot future is failed with acquisition_aborted.
  link.deleteRangeCallback(address + RUNNING);
  d->linkStream.detach();
  d->stop = true;
  if (d->worker.joinable()) d->worker.join();
  std::lock_guard<std::mutex> lock(d->futureMutex);
  if (d->promise) {
    d->promise->set_exception(std::make_exception_ptr(acquisition_aborted()));
    d->promise.reset();
  }
}

// A grouped histogram is stopped through its group, which stops every member. It then waits up to
// kStopWait for its own end and for the whole group to go idle before leaving the group. An
// ungrouped histogram is only told to stop. shutdown always runs last.
TDCHistogrammerModule::~TDCHistogrammerModule() {
  auto restoreFailed = [this](const char* what) {
    VZ_LOG_ERROR("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}",
                 name(), address, what);
  };
  if (d->group != nullptr) {
    Group* group = d->group;
    bool stopped = true;
    try {
      if (group->isRunning()) group->disable(false);
    } catch (const std::exception& e) {
      restoreFailed(e.what());
      stopped = false;
    }
    if (stopped) {
      // The group can release this member only once every member has ended.
      const auto deadline = std::chrono::steady_clock::now() + kStopWait;
      std::unique_lock<std::mutex> lock(d->stateMutex);
      d->stateCv.wait_until(lock, deadline, [this] { return !d->running; });
      lock.unlock();
      // Polls in kWorkerPoll steps, because the other members' ends do not notify this histogram's
      // condition variable.
      while (group->isRunning() && std::chrono::steady_clock::now() < deadline) {
        lock.lock();
        d->stateCv.wait_for(lock, kWorkerPoll);
        lock.unlock();
      }
      if (group->isRunning()) restoreFailed("end of acquisition not received");
    }
    try {
      group->removeHistogram(*this);
    } catch (const std::exception& e) {
      restoreFailed(e.what());
    }
    // Runs even if removeHistogram threw, dropping the membership without touching the
    // synchronizer.
    group->forget(*this);  // the group must not keep a pointer to this module
  } else if (isRunning()) {
    try {
      internalDisable(false);
    } catch (const std::exception& e) {
      restoreFailed(e.what());
    }
  }
  shutdown();
}

// ----------------------------------------------------------------------------------------------
// Registers

void TDCHistogrammerModule::writeReg(unsigned int offset, unsigned int value) {
  writeWord(link, address + offset, value);
}

unsigned int TDCHistogrammerModule::readReg(unsigned int offset) {
  return readWord(link, address + offset);
}

std::uint64_t TDCHistogrammerModule::readReg64(unsigned int lowOffset) {
  const std::uint64_t lo = readReg(lowOffset);
  const std::uint64_t hi = readReg(lowOffset + 4);
  // The high word is the register at the low word's offset plus 4.
  return hi << 32 | lo;
}

void TDCHistogrammerModule::reset() {
  writeReg(RESET, RESET_COMMAND);
}

// ----------------------------------------------------------------------------------------------
// Window geometry

TDCHistogrammerModule::BoundsRaw TDCHistogrammerModule::setBoundsRaw(
    std::optional<std::int64_t> left, std::optional<std::uint64_t> binWidth,
    std::optional<std::int64_t> right) {
  return setBoundsRaw(BoundsRaw{left, binWidth, right});
}

// Any two of left, binWidth and right define the window; the third follows from the memory of 2^B
// bins. The registers store offset = -left and length = right - left, with the bin width as a
// power of two. Example with B = 10, left -500 and right 3000, limits not hit: offset is 500 and
// length 3500. ceilLog2(3500) = 12 gives k = 2 (width 4), and 875 bins are used.
TDCHistogrammerModule::BoundsRaw TDCHistogrammerModule::setBoundsRaw(BoundsRaw b) {
  std::lock_guard<std::mutex> lock(d->stateMutex);
  if (d->running) throw std::runtime_error("Can't change window edges while histogram is running");

  const unsigned int B = d->B;
  // log2 of the requested bin width (a width of 0 counts as 1).
  const auto requestedLog2 = [&] { return std::min(floorLog2(*b.binWidth), 255u); };
  std::int64_t offset = 0;
  std::int64_t length = 0;
  unsigned int k = 0;
  if (b.left && b.right) {
    if (*b.left >= *b.right)
      throw std::invalid_argument("Left edge should be greater than right one");
    offset = offsetOf(*b.left);
    // |offset| <= 2^44, so a right edge limited to +-2^62 gives the same sum's sign and limit.
    length = std::clamp<std::int64_t>(*b.right, -(std::int64_t{1} << 62), std::int64_t{1} << 62) +
             offset;
    // A right edge that is not above -offset leaves no window.
    if (length <= 0) throw std::logic_error("right + offset < 0");
    length = clampLength(length);
    // The smallest bin width at which the window fits into the memory.
    k = std::max(ceilLog2(static_cast<std::uint64_t>(length)), B) - B;
    if (b.binWidth) {
      const unsigned int kb = requestedLog2();
      if (kb >= k) k = kb;  // a width below the minimum is ignored
    }
  } else if (b.left && b.binWidth) {
    k = requestedLog2();
    // Example with B = 10: a left edge of -100 with width 4 (k = 2) spans 2^12 = 4096, so right is
    // 3996 and the window fills the whole memory.
    const std::int64_t right = limitDerivedEdge(saturatingAdd(*b.left, span(k + B)));
    offset = offsetOf(*b.left);
    length = clampLength(saturatingAdd(offset, right));
  } else if (b.right && b.binWidth) {
    k = requestedLog2();
    const std::int64_t left = limitDerivedEdge(saturatingAdd(*b.right, -span(k + B)));
    offset = offsetOf(left);
    length = clampLength(saturatingAdd(offset, *b.right));
  } else {
    throw std::invalid_argument("At least two parameters should be specified");
  }

  // Negative values go out as two's complement halves. Each cache is set only after both halves of
  // its register were written.
  const auto off = static_cast<std::uint64_t>(offset);
  const auto len = static_cast<std::uint64_t>(length);
  writeReg(OFFSET_LO, static_cast<std::uint32_t>(off));
  writeReg(OFFSET_HI, static_cast<std::uint32_t>(off >> 32));
  d->offset = offset;
  writeReg(LENGTH_LO, static_cast<std::uint32_t>(len));
  writeReg(LENGTH_HI, static_cast<std::uint32_t>(len >> 32));
  d->length = length;
  writeReg(BIN_WIDTH_LOG2, k);
  d->binWidthLog2 = static_cast<std::uint8_t>(k);

  const BoundsRaw result = getBoundsRaw();
  const std::uint64_t window = static_cast<std::uint64_t>(*result.right - *result.left);
  // Rounded up: a 3500 window with width 4 needs 875 bins. The count is kept between 2 and 2^B.
  const std::uint64_t bins = window / *result.binWidth + (window % *result.binWidth != 0);
  try {
    setUsedBins(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bins, 2, maxBinCount)));
  } catch (const CommunicationException&) {
    VZ_LOG_WARN("Trimmed histogram not supported (firmware too old?), using full memory");
  }
  return result;
}

TDCHistogrammerModule::BoundsRaw TDCHistogrammerModule::getBoundsRaw() {
  // Each cache is filled from its register on first use; after that no register read happens.
  if (!d->offset) d->offset = static_cast<std::int64_t>(readReg64(OFFSET_LO));
  if (!d->length) d->length = static_cast<std::int64_t>(readReg64(LENGTH_LO));
  if (!d->binWidthLog2) d->binWidthLog2 = static_cast<std::uint8_t>(readReg(BIN_WIDTH_LOG2));
  // Registers read from the device may hold anything: wrap instead of overflowing, and keep
  // the bin width representable.
  const auto offset = static_cast<std::uint64_t>(*d->offset);
  const auto length = static_cast<std::uint64_t>(*d->length);
  const unsigned int k = std::min<unsigned int>(*d->binWidthLog2, 63);
  // left = -offset and right = length - offset, so an offset of 500 and a length of 3500 give -500
  // and 3000.
  return BoundsRaw{static_cast<std::int64_t>(0 - offset), std::uint64_t{1} << k,
                   static_cast<std::int64_t>(length - offset)};
}

TDCHistogrammerModule::Bounds TDCHistogrammerModule::setBounds(std::optional<seconds> left,
                                                               std::optional<seconds> binWidth,
                                                               std::optional<seconds> right) {
  return setBounds(Bounds{left, binWidth, right});
}

TDCHistogrammerModule::Bounds TDCHistogrammerModule::setBounds(Bounds b) {
  if (b.binWidth && b.binWidth->count() < 0)
    throw std::invalid_argument("Bin width can't be negative");
  const double lsb = tdc.LSB_s;
  BoundsRaw raw;
  if (b.left) raw.left = toRaw(*b.left, lsb);
  // A negative width was refused above, so the cast keeps the value.
  if (b.binWidth) raw.binWidth = static_cast<std::uint64_t>(toRaw(*b.binWidth, lsb));
  if (b.right) raw.right = toRaw(*b.right, lsb);
  setBoundsRaw(raw);
  // Returns the bounds actually set, which can differ from the request through clamping and the
  // power-of-two bin width.
  return getBounds();
}

TDCHistogrammerModule::Bounds TDCHistogrammerModule::getBounds() {
  const BoundsRaw raw = getBoundsRaw();
  const double lsb = tdc.LSB_s;
  return Bounds{seconds(static_cast<double>(*raw.left) * lsb),
                seconds(static_cast<double>(*raw.binWidth) * lsb),
                seconds(static_cast<double>(*raw.right) * lsb)};
}

std::uint32_t TDCHistogrammerModule::getUsedBins() const {
  return d->usedBins.load();
}

void TDCHistogrammerModule::setUsedBins(std::uint32_t usedBins) {
  if (usedBins == 0) throw std::invalid_argument("usedBins can't be 0");
  // The accumulator holds 2^B bins: more would be written past its end.
  usedBins = std::min(usedBins, maxBinCount);
  // The register holds the count minus one; 1024 bins write 1023.
  writeReg(USED_BINS, usedBins - 1);
  d->usedBins = usedBins;
}

// ----------------------------------------------------------------------------------------------
// Channels

void TDCHistogrammerModule::setChannel(unsigned int reg, ChannelAndEdge ce) {
  {
    std::lock_guard<std::mutex> lock(d->stateMutex);
    if (d->running) throw std::runtime_error("Can't change channels while histogram is running");
  }
  if (ce.edge != TDCChannel::RISING && ce.edge != TDCChannel::FALLING)
    throw std::invalid_argument("Only RISING or FALLING edge are supported");
  if (ce.channel >= tdc.ch_num) {
    VZ_LOG_WARN("Invalid channel number {:d}", ce.channel);
    throw std::invalid_argument(fmt::format("Invalid channel number {} (the TDC has channels 0-{})",
                                            ce.channel, tdc.ch_num - 1));
  }
  // Example: channel 3 on the rising edge writes 0x80000003.
  writeReg(reg, (ce.edge == TDCChannel::RISING ? kRisingBit : 0u) | ce.channel);
}

TDCHistogrammerModule::ChannelAndEdge TDCHistogrammerModule::getChannel(unsigned int reg) {
  // The inverse of setChannel: a clear top bit reads back as FALLING.
  const std::uint32_t value = readReg(reg);
  return ChannelAndEdge{static_cast<std::uint16_t>(value & 0xFFFF),
                        (value & kRisingBit) ? TDCChannel::RISING : TDCChannel::FALLING};
}

void TDCHistogrammerModule::setMeasCh(std::uint16_t channel, TDCChannel::edgeTrigger_type edge) {
  setMeasCh(ChannelAndEdge{channel, edge});
}

void TDCHistogrammerModule::setMeasCh(ChannelAndEdge ce) {
  if (ce.channel == TDCModule::SYNC_CH)
    throw std::invalid_argument("Sync channel (0) can't be used as measure channel");
  setChannel(MEAS_CHANNEL, ce);
  d->measCh = ce;
}

TDCHistogrammerModule::ChannelAndEdge TDCHistogrammerModule::getMeasCh() {
  if (!d->measCh) d->measCh = getChannel(MEAS_CHANNEL);
  return *d->measCh;
}

void TDCHistogrammerModule::setRefCh(std::uint16_t channel, TDCChannel::edgeTrigger_type edge) {
  setRefCh(ChannelAndEdge{channel, edge});
}

void TDCHistogrammerModule::setRefCh(ChannelAndEdge ce) {
  setChannel(REF_CHANNEL, ce);
  d->refCh = ce;
}

TDCHistogrammerModule::ChannelAndEdge TDCHistogrammerModule::getRefCh() {
  if (!d->refCh) d->refCh = getChannel(REF_CHANNEL);
  return *d->refCh;
}

// ----------------------------------------------------------------------------------------------
// Gate and multi-hit

seconds TDCHistogrammerModule::setGateLen(seconds length) {
  {
    std::lock_guard<std::mutex> lock(d->stateMutex);
    if (d->running) throw std::runtime_error("Can't change gate length while histogram is running");
  }
  return writeGateLen(length);
}

seconds TDCHistogrammerModule::writeGateLen(seconds length) {
  // Example: 2.5 gate units write 2 and return 2 units. Lengths below one unit write 1, because 0
  // is the register's disabled value.
  const double units = length.count() / d->gateUnit;
  if (!std::isfinite(length.count()) || length.count() < 0 || !std::isfinite(units))
    throw std::invalid_argument("Invalid gate length");
  std::uint32_t raw = low32(units);
  if (raw == 0) raw = 1;
  writeReg(GATE_LENGTH, raw);
  const seconds set(raw * d->gateUnit);
  // gateLen is written under stateMutex because getGateLen reads it under the same mutex.
  std::lock_guard<std::mutex> lock(d->stateMutex);
  d->gateLen = set;
  return set;
}

// Empty while the gate is disabled.
std::optional<seconds> TDCHistogrammerModule::getGateLen() const {
  std::lock_guard<std::mutex> lock(d->stateMutex);
  return d->gateLen;
}

void TDCHistogrammerModule::disableGate() {
  {
    std::lock_guard<std::mutex> lock(d->stateMutex);
    if (d->running) throw std::runtime_error("Can't change gate length while histogram is running");
  }
  writeGateDisabled();
}

void TDCHistogrammerModule::writeGateDisabled() {
  writeReg(GATE_LENGTH, 0);
  std::lock_guard<std::mutex> lock(d->stateMutex);
  d->gateLen.reset();
}

void TDCHistogrammerModule::setMultiHit(bool enable) {
  {
    std::lock_guard<std::mutex> lock(d->stateMutex);
    if (d->running)
      throw std::runtime_error("Can't change multi-hit mode while histogram is running");
  }
  writeReg(MULTI_HIT, enable ? 1u : 0u);
  d->multiHit = enable;
}

bool TDCHistogrammerModule::getMultiHit() {
  if (!d->multiHit) d->multiHit = (readReg(MULTI_HIT) & 1u) != 0;
  return *d->multiHit;
}

// ----------------------------------------------------------------------------------------------
// Acquisition: starting and stopping

seconds TDCHistogrammerModule::enable(seconds windowDuration, std::uint32_t windows) {
  // The public entry points refuse grouped histograms, which are driven through their group.
  if (d->group) throw group_error();
  return internalEnable(windowDuration, windows, std::nullopt);
}

void TDCHistogrammerModule::enable(ChannelAndEdge trigger, std::uint32_t windows) {
  if (d->group) throw group_error();
  internalEnable(seconds(std::numeric_limits<double>::quiet_NaN()), windows, trigger);
}

std::future<TDCHistogrammerModule::SingleResult> TDCHistogrammerModule::enableSingle(
    seconds duration) {
  if (d->group) throw group_error();
  return internalEnableSingle(duration);
}

void TDCHistogrammerModule::disable(bool wait) {
  if (d->group) throw group_error();
  internalDisable(wait);
}

void TDCHistogrammerModule::pause(bool wait) {
  if (d->group) throw group_error();
  internalPause(wait);
}

bool TDCHistogrammerModule::isRunning() const {
  std::lock_guard<std::mutex> lock(d->stateMutex);
  return d->running;
}

void TDCHistogrammerModule::enableWaitForSOA(std::chrono::milliseconds timeout) {
  // Refused below version 11.1.1. The time-out is read at the next internalEnable.
  if (version < Version{11, 1, 1})
    throw std::runtime_error(
        "Unsupported feature: enableWaitForSOA is available only for TDCHistogrammerModule >= "
        "v11.1.1");
  std::lock_guard<std::mutex> lock(d->stateMutex);
  // Negative time-outs count as 0, which means the start does not wait for SOA.
  d->soaTimeout = std::max(timeout, std::chrono::milliseconds(0));
}

// Shared by the public enable paths, the single-shot path and groups. A trigger selects externally
// triggered windows (duration register 0); otherwise the duration becomes whole gate units.
// Example: 1e-3 s with 8e-9 s units writes 125000 and returns exactly that many units.
seconds TDCHistogrammerModule::internalEnable(seconds windowDuration, std::uint32_t windows,
                                              std::optional<ChannelAndEdge> trigger) {
  State& s = *d;
  double units = 0;
  if (trigger) {
    if (trigger->edge != TDCChannel::RISING && trigger->edge != TDCChannel::FALLING)
      throw std::invalid_argument("Only RISING or FALLING edge are supported");
    if (trigger->channel >= tdc.ch_num) {
      VZ_LOG_WARN("Invalid channel number {:d}", trigger->channel);
      throw std::invalid_argument(
          fmt::format("Invalid channel number {} (the TDC has channels 0-{})", trigger->channel,
                      tdc.ch_num - 1));
    }
  } else {
    units = windowDuration.count() / s.gateUnit;
    // The window register holds whole gate units in 32 bits: a duration below one unit would
    // open a window that never closes, one of 2^32 units or more would wrap to a short one.
    if (!std::isfinite(units) || units < 1 || units >= 4294967296.0)
      throw std::invalid_argument("Invalid window duration");
  }

  std::chrono::milliseconds soaTimeout;
  {
    std::lock_guard<std::mutex> lock(s.stateMutex);
    if (s.running) throw std::runtime_error("Histogram already running");
    // Claimed here so that a second start cannot pass the check meanwhile.
    s.running = true;
    soaTimeout = s.soaTimeout;
  }
  s.stateCv.notify_all();
  // Until the firmware was told to start, a failure leaves the histogram idle.
  struct Unclaim {
    State& s;
    bool armed = false;
    ~Unclaim() {
      if (armed) return;
      s.armed = false;
      {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        s.running = false;
      }
      s.stateCv.notify_all();
    }
  } unclaim{s};

  const ChannelAndEdge meas = getMeasCh();
  const ChannelAndEdge ref = getRefCh();
  // This check comes after the claim, so its throw goes through unclaim and releases running.
  if (trigger && (trigger->channel == meas.channel || trigger->channel == ref.channel))
    throw std::invalid_argument(
        "Cannot use measure or reference channel as trigger channel for external windowing");

  {
    // The requests are made before the lock and swapped in, so any earlier acquisition's requests
    // are released when replaced.
    auto measEdge = tdc.ch(meas.channel).requestEdge(meas.edge);
    auto refEdge = tdc.ch(ref.channel).requestEdge(ref.edge);
    // The trigger channel must see its edge too.
    auto triggerEdge = trigger ? tdc.ch(trigger->channel).requestEdge(trigger->edge) : nullptr;
    std::lock_guard<std::mutex> lock(s.edgeMutex);
    s.measEdge = std::move(measEdge);
    s.refEdge = std::move(refEdge);
    s.triggerEdge = std::move(triggerEdge);
  }

  // A paused histogram keeps its accumulator, so the next start adds to it.
  if (!s.paused) resetAccumulator();

  writeReg(ARM, 1);
  s.paused = false;
  s.armed = true;

  seconds result;
  if (trigger) {
    writeReg(WINDOW_DURATION, 0);
    writeReg(WINDOW_TRIGGER, kTriggerEnabled |
                                 (trigger->edge == TDCChannel::RISING ? kTriggerRising : 0u) |
                                 trigger->channel);
    result = seconds(std::numeric_limits<double>::quiet_NaN());
  } else {
    writeReg(WINDOW_TRIGGER, 0);
    const std::uint32_t raw = low32(units);
    writeReg(WINDOW_DURATION, raw);
    result = seconds(raw * s.gateUnit);
  }
  writeReg(WINDOW_COUNT, windows);
  // Restarts the window numbering for the new run.
  s.reader.restart();

  // Without a time-out the run is started and the call returns at once.
  if (soaTimeout.count() == 0) {
    writeReg(CONTROL, 1);
    unclaim.armed = true;
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(s.soaMutex);
    // Cleared before CONTROL 1, so a start report arriving right after the write is not lost, and
    // a stale report from an earlier run does not count.
    s.soaReceived = false;
  }
  writeReg(CONTROL, 1);
  unclaim.armed = true;
  std::unique_lock<std::mutex> lock(s.soaMutex);
  // On time-out the run already counts as started, so unclaim does nothing. The run is stopped
  // with a waiting disable, which returns once the worker has handled the end, and SOA_timeout is
  // then thrown.
  if (!s.soaCv.wait_for(lock, soaTimeout, [&] { return s.soaReceived; })) {
    lock.unlock();
    VZ_LOG_ERROR("Timeout waiting SOA! Disabling histogram...");
    internalDisable(true);
    throw SOA_timeout();
  }
  return result;
}

std::future<TDCHistogrammerModule::SingleResult> TDCHistogrammerModule::internalEnableSingle(
    seconds duration) {
  State& s = *d;
  // Windows last at most kSingleShotWindow seconds: 2 s gives ceil(2.67) = 3 windows of 0.667 s
  // each.
  const double windowsNeeded = std::ceil(duration.count() / kSingleShotWindow);
  // Written as negated comparisons so that NaN fails both tests.
  if (!(duration.count() > 0) || !(windowsNeeded <= std::numeric_limits<std::uint32_t>::max()))
    throw std::invalid_argument("Invalid acquisition time");
  {
    std::lock_guard<std::mutex> lock(s.stateMutex);
    if (s.running) throw std::runtime_error("Already running");
  }
  std::future<SingleResult> future;
  const auto windows = static_cast<std::uint32_t>(windowsNeeded);
  const seconds window = duration / windows;
  {
    std::lock_guard<std::mutex> lock(s.futureMutex);
    // promise stays set until endOfAcquisition takes it, so only one single shot runs at a time.
    if (s.promise) throw std::runtime_error("Previous future not yet populated");
    // The gate, accumulate and callback are set aside and restored at the end: windows accumulate
    // into one histogram and no per-window callback runs.
    s.savedGate = getGateLen();
    disableGate();
    s.savedAccumulate = s.accumulate.exchange(true);
    {
      std::lock_guard<std::mutex> cbLock(s.callbackMutex);
      s.savedCallback = std::move(s.callback);
      s.callback = nullptr;
    }
    // Computed as internalEnable does: whole gate units per window, times the window count.
    s.effective = seconds(low32(window.count() / s.gateUnit) * s.gateUnit * windows);
    s.settled.reset();
    s.promise.emplace();
    future = s.promise->get_future();
  }
  try {
    internalEnable(window, windows, std::nullopt);
  } catch (...) {
    // Unless the end of the acquisition already settled it, the run never started: put back
    // what it set aside.
    std::optional<seconds> gate;
    bool restore = false;
    {
      std::lock_guard<std::mutex> lock(s.futureMutex);
      // The promise may already be gone. If endOfAcquisition ran, for example after an SOA
      // time-out's disable, it has restored everything and settled the future.
      if (s.promise) {
        s.promise.reset();
        s.accumulate = s.savedAccumulate;
        std::lock_guard<std::mutex> cbLock(s.callbackMutex);
        s.callback = std::move(s.savedCallback);
        gate = std::exchange(s.savedGate, std::nullopt);
        restore = true;
      }
    }
    if (restore && gate) {
      try {
        writeGateLen(*gate);
      } catch (const std::exception& e) {
        VZ_LOG_ERROR("Can't restore gate length: {:s}", e.what());
      }
    }
    throw;
  }
  return future;
}

// armed false is the stop marker that endOfAcquisition reads, and CONTROL 0 asks the firmware to
// end. With wait, the call blocks until running and ending are both clear, that is, until the end
// block was handled.
void TDCHistogrammerModule::internalDisable(bool wait) {
  d->paused = false;
  d->armed = false;
  writeReg(CONTROL, 0);
  if (!wait) return;
  std::unique_lock<std::mutex> lock(d->stateMutex);
  d->stateCv.wait(lock, [this] { return !d->running && !d->ending; });
}

void TDCHistogrammerModule::internalPause(bool wait) {
  internalDisable(wait);
  // paused is set after the stop, so the next internalEnable keeps the accumulator.
  d->paused = true;
}

// ----------------------------------------------------------------------------------------------
// Data path

void TDCHistogrammerModule::runningCallback(const std::vector<unsigned int>* words,
                                            const std::error_code& ec) {
  if (ec) {
    VZ_LOG_ERROR("runningCallback received error. Histogram may be cursed now");
    return;
  }
  // Any nonempty report counts as the start; a value other than 1 is only logged.
  if (words == nullptr || words->empty()) {
    VZ_LOG_ERROR("runningCallback received no data. Histogram may be cursed now");
    return;
  }
  if (words->front() != 1)
    VZ_LOG_WARN("runningCallback received suspicious data: 0x{:08x}", words->front());
  {
    std::lock_guard<std::mutex> lock(d->soaMutex);
    d->soaReceived = true;
  }
  d->soaCv.notify_all();
}

void TDCHistogrammerModule::internalCallback(std::uint8_t,
                                             std::unique_ptr<std::vector<unsigned int>> words) {
  if (!words) return;
  // Runs on the link's delivery thread. The window is only queued, and dropped with a warning when
  // the queue is full.
  if (!d->queue.tryPush(std::move(*words)))
    VZ_LOG_WARN("Histogram win buffer full! Discarding window");
}

void TDCHistogrammerModule::setCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(d->callbackMutex);
  d->callback = std::move(callback);
}

void TDCHistogrammerModule::setAccumulate(bool accumulate) {
  d->accumulate = accumulate;
}

bool TDCHistogrammerModule::getAccumulate() const {
  return d->accumulate;
}

// The reference is to state the worker writes under acc.mutex; readers lock that mutex while
// reading.
const TDCHistogrammerModule::Accumulator& TDCHistogrammerModule::getAccumulator() const {
  return d->acc;
}

// Holds acc.mutex so the clear never interleaves with a window being added by the worker.
void TDCHistogrammerModule::resetAccumulator() {
  std::lock_guard<std::mutex> lock(d->acc.mutex);
  std::fill(d->acc.bins.begin(), d->acc.bins.end(), 0);
  d->acc.overflow = false;
  d->acc.lost = false;
}

namespace {
// The user callback runs on the worker; what it throws is logged, never let out.
template <typename F>
void callUser(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Histogram callback threw: {:s}", e.what());
  } catch (...) {
    VZ_LOG_ERROR("Histogram callback threw an unknown exception");
  }
}
}  // namespace

// usedBins is read once per window, so a concurrent setUsedBins cannot change the length inside
// one decode.
void TDCHistogrammerModule::worker() {
  State& s = *d;
  tdc::histogram::WindowQueue::Window words;
  while (!s.stop) {
    if (!s.queue.pop(words, kWorkerPoll)) continue;
    const std::uint32_t used = s.usedBins;
    const tdc::histogram::WindowBlock block = s.reader.read(words, used);

    if (block.kind == tdc::histogram::WindowBlock::Kind::end) {
      endOfAcquisition();
      continue;
    }
    if (block.kind == tdc::histogram::WindowBlock::Kind::wrongLength) {
      VZ_LOG_WARN("Received stream with wrong length: {:d} instead of {:d}", block.values,
                  used + kHeaderValues);
      continue;
    }

    if (block.integral != 0)
      VZ_LOG_WARN(
          "First window ID contains events (Integral = {:d}). Maybe histogrammer was not "
          "stopped correctly?",
          block.integral);
    const std::uint32_t winID = block.winID;
    const bool lost = block.lost;
    const bool overflow = block.overflow;
    const std::uint32_t* bins = block.bins.data();
    {
      std::lock_guard<std::mutex> lock(s.acc.mutex);
      Accumulator& acc = s.acc;
      // With accumulate on, each window adds into the bins and ORs the flags. Otherwise the window
      // replaces the first used bins and the flags.
      if (s.accumulate) {
        for (std::uint32_t i = 0; i < used; ++i) acc.bins[i] += bins[i];
        acc.overflow = acc.overflow || overflow;
        acc.lost = acc.lost || lost;
      } else {
        std::copy(bins, bins + used, acc.bins.begin());
        acc.overflow = overflow;
        acc.lost = lost;
      }
      acc.winID = winID;
      acc.running = true;
      // The callback runs under acc.mutex and callbackMutex, in the order State requires. Window 0
      // reaches neither the callback nor the waiters on acc.cv.
      std::lock_guard<std::mutex> cbLock(s.callbackMutex);
      if (s.callback && winID != 0)
        callUser([&] { s.callback(acc.bins, Status{winID, acc.overflow, true, acc.lost}); });
    }
    if (winID != 0) s.acc.cv.notify_all();
  }
  {
    // Leaving the loop also clears running, so anyone waiting on running is released at shutdown.
    std::lock_guard<std::mutex> lock(s.stateMutex);
    s.running = false;
  }
  s.stateCv.notify_all();
}

// Runs on the worker for the end block. The final callback reports running false with the last
// window's ID and flags.
void TDCHistogrammerModule::endOfAcquisition() {
  State& s = *d;
  {
    std::lock_guard<std::mutex> lock(s.acc.mutex);
    s.acc.running = false;
    std::lock_guard<std::mutex> cbLock(s.callbackMutex);
    if (s.callback)
      callUser([&] {
        s.callback(s.acc.bins, Status{s.acc.winID, s.acc.overflow, false, s.acc.lost});
      });
  }
  {
    std::lock_guard<std::mutex> lock(s.edgeMutex);
    // The channels stop being held once the acquisition ends.
    s.measEdge.reset();
    s.refEdge.reset();
    s.triggerEdge.reset();
  }

  // If armed is still true, the firmware ended by itself, so CONTROL 0 is written here. A cleared
  // armed means a stop was requested, and a single shot then counts as aborted.
  const bool stopRequested = !s.armed.exchange(false);
  if (!stopRequested) {
    try {
      writeReg(CONTROL, 0);
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("Can't stop histogram: {:s}", e.what());
    }
  }

  // A single-shot acquisition: put back what it set aside before anyone learns that it ended,
  // then settle its future once the histogram is idle again.
  std::optional<std::promise<SingleResult>> promise;
  std::optional<seconds> gate;
  seconds effective{0};
  {
    std::lock_guard<std::mutex> lock(s.futureMutex);
    if (s.promise) {
      promise = std::move(s.promise);
      s.promise.reset();
      effective = s.effective;
      s.accumulate = s.savedAccumulate;
      {
        std::lock_guard<std::mutex> cbLock(s.callbackMutex);
        s.callback = std::move(s.savedCallback);
        s.savedCallback = nullptr;
      }
      gate = std::exchange(s.savedGate, std::nullopt);
    }
  }
  if (gate) {
    try {
      writeGateLen(*gate);
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("Can't restore gate length: {:s}", e.what());
    }
  }
  std::vector<std::uint64_t> bins;
  // Result bins are copied only for a completed single shot.
  if (promise && !stopRequested) {
    std::lock_guard<std::mutex> lock(s.acc.mutex);
    bins = s.acc.bins;
  }
  // Idle before the future is ready, so that its holder may start again at once; a waiting
  // disable returns only once the future is settled too.
  {
    std::lock_guard<std::mutex> lock(s.stateMutex);
    s.running = false;
    s.ending = true;
  }
  s.stateCv.notify_all();
  if (promise) {
    if (stopRequested)
      promise->set_exception(std::make_exception_ptr(acquisition_aborted()));
    else
      promise->set_value(SingleResult{effective, std::move(bins)});
    std::lock_guard<std::mutex> lock(s.futureMutex);
    s.settled = std::move(promise);
  }
  {
    std::lock_guard<std::mutex> lock(s.stateMutex);
    s.ending = false;
  }
  s.stateCv.notify_all();
}

// ----------------------------------------------------------------------------------------------
// Groups

namespace {
// Orders group members by base address, so starts and stops go in a fixed order and a module
// appears at most once.
struct ByAddress {
  bool operator()(const TDCHistogrammerModule* a, const TDCHistogrammerModule* b) const {
    return a->address < b->address;
  }
};
}  // namespace

struct TDCHistogrammerModule::Group::Members {
  std::set<TDCHistogrammerModule*, ByAddress> set;
  TDCHistSynchronizerModule* sync = nullptr;
};

TDCHistogrammerModule::Group::Group() : d(std::make_unique<Members>()) {}

// Stops every member with wait, then removes each one from a copy of the set, because
// removeHistogram erases from the set.
TDCHistogrammerModule::Group::~Group() {
  try {
    disable_pause([](TDCHistogrammerModule* h, bool wait) { h->internalDisable(wait); }, true);
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Can't stop histogram group: {:s}", e.what());
  }
  const auto members = d->set;
  for (TDCHistogrammerModule* h : members) {
    try {
      removeHistogram(*h);
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("Can't release histogram at 0x{:08x} from its group: {:s}", h->address,
                   e.what());
    }
  }
}

// Every check comes first. Membership and the synchronizer are set before the bit is written, and
// both are undone if the synchronizer throws. Returns whether the histogram was newly inserted.
bool TDCHistogrammerModule::Group::addHistogram(TDCHistogrammerModule& h) {
  if (isRunning()) throw std::logic_error("Can't add histograms while group is running");
  if (h.isRunning()) throw std::logic_error("Can't add a running histogram to a group");
  State& hs = *h.d;
  if (hs.sync == nullptr)
    throw std::logic_error("Can't add an histogram without an associated synchronizer");
  if (hs.group != nullptr)
    throw std::logic_error("Can't add an histogram which is already in another group");
  if (d->sync != nullptr && d->sync != hs.sync)
    throw std::logic_error(
        "Can't add histogram: synchronizer is different from current group synchronizer");

  const bool adopted = d->sync == nullptr;
  hs.group = this;
  if (adopted) d->sync = hs.sync;
  try {
    // Held until the group starts.
    d->sync->setBit(hs.syncBit, false);
    d->sync->apply();
  } catch (...) {
    hs.group = nullptr;
    if (adopted) d->sync = nullptr;
    throw;
  }
  return d->set.insert(&h).second;
}

bool TDCHistogrammerModule::Group::removeHistogram(TDCHistogrammerModule& h) {
  if (isRunning()) throw std::logic_error("Can't remove histogram while group is running");
  // Returns false for a histogram that is not in the group.
  if (d->set.erase(&h) == 0) return false;
  // Membership ends whatever the synchronizer answers: nothing may point at a group that no
  // longer holds the histogram.
  TDCHistSynchronizerModule* sync = d->sync;
  h.d->group = nullptr;
  // When the last member leaves, the group is free to adopt another synchronizer.
  if (d->set.empty()) d->sync = nullptr;
  // The bit is released (true) only after membership ended, so a throw here still leaves the
  // histogram out of the group.
  sync->setBit(h.d->syncBit, true);
  sync->apply();
  return true;
}

// Drops membership without touching the synchronizer; a destructing histogram uses this.
void TDCHistogrammerModule::Group::forget(TDCHistogrammerModule& h) noexcept {
  if (d->set.erase(&h) != 0 && d->set.empty()) d->sync = nullptr;
  h.d->group = nullptr;
}

bool TDCHistogrammerModule::Group::isRunning() const {
  return std::any_of(d->set.begin(), d->set.end(),
                     [](const TDCHistogrammerModule* h) { return h->isRunning(); });
}

// All members' bits change in one setBit call and one apply.
void TDCHistogrammerModule::Group::setAllBits(bool value) {
  std::vector<unsigned int> bits;
  for (const TDCHistogrammerModule* h : d->set) bits.push_back(h->d->syncBit);
  d->sync->setBit(bits, value);
  d->sync->apply();
}

namespace {
void checkStartable(bool empty, bool running) {
  if (empty) throw std::logic_error("Can't enable an empty group");
  if (running) throw std::logic_error("At least one histogram in group is already running");
}
}  // namespace

// All bits are held low; then each member is armed and started and its bit set. One apply at the
// end releases the members together. Returns the duration computed by the last member.
seconds TDCHistogrammerModule::Group::enable(seconds windowDuration, std::uint32_t windows) {
  checkStartable(d->set.empty(), isRunning());
  setAllBits(false);
  seconds result{0};
  for (TDCHistogrammerModule* h : d->set) {
    result = h->internalEnable(windowDuration, windows, std::nullopt);
    d->sync->setBit(h->d->syncBit, true);
  }
  d->sync->apply();
  return result;
}

void TDCHistogrammerModule::Group::enable(ChannelAndEdge trigger, std::uint32_t windows) {
  checkStartable(d->set.empty(), isRunning());
  setAllBits(false);
  for (TDCHistogrammerModule* h : d->set) {
    h->internalEnable(seconds(std::numeric_limits<double>::quiet_NaN()), windows, trigger);
    d->sync->setBit(h->d->syncBit, true);
  }
  d->sync->apply();
}

std::vector<std::future<TDCHistogrammerModule::SingleResult>>
TDCHistogrammerModule::Group::enableSingle(seconds duration) {
  checkStartable(d->set.empty(), isRunning());
  setAllBits(false);
  std::vector<std::future<SingleResult>> futures;
  for (TDCHistogrammerModule* h : d->set) {
    // One future per member, in address order.
    futures.push_back(h->internalEnableSingle(duration));
    d->sync->setBit(h->d->syncBit, true);
  }
  d->sync->apply();
  return futures;
}

void TDCHistogrammerModule::Group::disable(bool wait) {
  disable_pause([](TDCHistogrammerModule* h, bool w) { h->internalDisable(w); }, wait);
}

void TDCHistogrammerModule::Group::pause(bool wait) {
  disable_pause([](TDCHistogrammerModule* h, bool w) { h->internalPause(w); }, wait);
}

// With wait, members stop in parallel so their waits overlap. Every task is awaited before the
// first exception is rethrown.
void TDCHistogrammerModule::Group::disable_pause(
    const std::function<void(TDCHistogrammerModule*, bool)>& op, bool wait) {
  if (d->set.empty()) return;
  // Every member stops in the same window.
  setAllBits(false);
  if (!wait) {
    for (TDCHistogrammerModule* h : d->set) op(h, false);
    return;
  }
  std::vector<std::future<void>> tasks;
  for (TDCHistogrammerModule* h : d->set)
    tasks.push_back(std::async(std::launch::async, op, h, true));
  std::exception_ptr first;
  for (auto& t : tasks) {
    try {
      t.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}
