/*
 * Maps each TDC channel to a DAC output and a scale. Thresholds are set and read in threshold
 * volts, while the DAC receives threshold × scale. A channel without a DAC may carry a fixed
 * voltage that is reported but never set. The constructor builds the table from the node's
 * metadata, one entry per TDC channel in channel order, and group operations make one call per
 * DAC. An automatic search runs tdc::threshold::Search on its own thread with a counter of the
 * same TDC, one search at a time; abortAutoThreshold() and the destructor clear the running flag
 * and join that thread.
 */
#include "modules/virtual/programmableThreshold.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "modules/tdccountermodule.h"
#include "modules/virtual/tdcmodule.h"
#include "tdcbackend.h"
#include "vizerologger.h"

const char* const ProgrammableThreshold::NAME = "Programmable Threshold";
const unsigned int ProgrammableThreshold::TID = 0xF09F90B0;

namespace {

// Channel numbers are 16 bits wide.
constexpr unsigned int kMaxChannels = 0x10000;
// Volts reported for a channel with neither a DAC nor a fixed voltage, and for every channel of a
// refused search.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// table is indexed by TDC channel; entries of unmapped channels keep dac null.
struct ProgrammableThreshold::impl {
  // One channel's DAC output. scale is numerator / denominator from the metadata and is never zero
  // for a mapped channel.
  struct Entry {
    DACModule* dac = nullptr;
    std::uint8_t output = 0;
    float scale = 1.0f;
  };

  TDCModule* tdc = nullptr;
  std::vector<Entry> table;  // by TDC channel
  // Voltages of channels whose metadata has no DAC handle, converted from microvolts in the
  // metadata.
  std::map<std::uint16_t, double> fixed;

  // Automatic search.
  std::atomic<bool> running{false};
  std::mutex control;  // the search thread handle; never taken on the search thread
  std::thread thread;
  // Id of the running search thread, or the default id when none runs; it tells calls made from
  // the search's callbacks apart.
  std::atomic<std::thread::id> searchThread{};
  // Shared with each search's CounterLease; stop() wakes waiters on its condition variable.
  tdc::threshold::CounterSlot slot;
  // Guards scanCallback and counterTimeout, which start() copies for each search.
  std::mutex settingsMutex;
  scan_callback_t scanCallback;
  std::chrono::milliseconds counterTimeout = kDefaultCounterTimeout;

  // Throws std::out_of_range for a channel past the table. Every channel operation checks through
  // this before touching a DAC.
  const Entry& entry(std::uint16_t channel) const {
    if (channel >= table.size()) {
      throw std::out_of_range("Channel " + std::to_string(channel) + " out of range (0 - " +
                              std::to_string(table.size()) + ")");
    }
    return table[channel];
  }

  bool onSearchThread() const { return std::this_thread::get_id() == searchThread.load(); }

  // Clears the running flag and wakes a search waiting for counts.
  bool stop() {
    // exchange lets only one of several concurrent callers see true.
    const bool was = running.exchange(false);
    if (was) {
      std::lock_guard<std::mutex> lock(slot.mutex);
      slot.cv.notify_all();
    }
    return was;
  }
};

// The search moves thresholds through the module's own operations.
namespace {

// Lets the search read ranges and move thresholds in threshold volts, through the module's
// scaling.
class ModuleThresholds final : public tdc::threshold::Thresholds {
 public:
  explicit ModuleThresholds(ProgrammableThreshold& module) : module(module) {}
  std::pair<std::error_code, double> getVoltage(std::uint16_t channel) override {
    return module.getVoltage(channel);
  }
  tdc::threshold::Range getRange(std::uint16_t channel) override {
    const DACModule::OutRange r = module.getRange(channel);
    return {r.bits, r.min, r.max};
  }
  std::error_code setVoltage(std::uint16_t channel, double volts) override {
    return module.setVoltage(channel, volts);
  }

 private:
  ProgrammableThreshold& module;
};

}  // namespace

// Metadata layout: word 0 is the TDC's handle. Each channel i then has four words from 4i+1: DAC
// module handle, output (or a fixed voltage in microvolts when the handle is NULLALIAS), scale
// numerator, scale denominator.
ProgrammableThreshold::ProgrammableThreshold(hwlink& link, unsigned int index, TDCBackend& backend,
                                             TDCSoftwareModule* const parent,
                                             std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{2, 0, 0}),
      d(std::make_unique<impl>()) {
  if (parent != nullptr) VZ_LOG_WARN("Unexpected parent");
  d->tdc = &TDCModule::fromHandle(backend, this->node->getMetadata(0));
  const unsigned int channels = d->tdc->ch_num;
  // 0x10000 channels still number 0 to 0xFFFF in 16 bits; one more would not fit.
  if (channels > kMaxChannels) {
    VZ_LOG_ERROR("Invalid channel count {:d} of the TDC", channels);
    throw std::invalid_argument("Invalid metadata");
  }

  d->table.reserve(channels);
  for (unsigned int i = 0; i < channels; ++i) {
    impl::Entry entry;
    std::uint32_t handle = 0;
    // A failure for one channel is logged and leaves that channel unmapped; construction goes on
    // with the next one.
    try {
      handle = this->node->getMetadata(4 * i + 1);
      if (handle == Node::NULLALIAS) {
        const double volts = this->node->getMetadata(4 * i + 2) / 1e6;
        VZ_LOG_WARN("No dac for channel {:d}, fixed voltage to {:.2f}V", i, volts);
        d->fixed[static_cast<std::uint16_t>(i)] = volts;
      } else {
        const auto& modules = backend.getModules();
        // getModules() holds only the modules loaded before this one, so a handle that points past
        // them is refused.
        if (handle >= modules.size()) {
          VZ_LOG_WARN(
              "Invalid DAC handle for channel {:d} (handle: 0x{:04x}): only {:d} modules are "
              "loaded before this one",
              i, handle, modules.size());
        } else {
          auto* dac = dynamic_cast<DACModule*>(modules[handle].get());
          // Thrown to reach the shared warning below.
          if (dac == nullptr) throw std::bad_cast();
          const std::uint32_t output = this->node->getMetadata(4 * i + 2);
          const std::uint32_t numerator = this->node->getMetadata(4 * i + 3);
          const std::uint32_t denominator = this->node->getMetadata(4 * i + 4);
          // DAC volts = threshold x scale: a zero scale leaves no threshold to set.
          if (numerator == 0 || denominator == 0) {
            VZ_LOG_WARN("Invalid scale {:d}/{:d} for channel {:d}: channel left without a DAC",
                        numerator, denominator, i);
          } else {
            entry.dac = dac;
            // Only the low 8 bits select the output.
            entry.output = static_cast<std::uint8_t>(output & 0xFF);
            // Example: a scale of 1/2 sends 0.4 V to the DAC for a 0.8 V threshold, and getVoltage
            // divides a 0.4 V reading back to 0.8 V.
            entry.scale = static_cast<float>(numerator) / static_cast<float>(denominator);
          }
        }
      }
    } catch (const std::bad_cast&) {
      VZ_LOG_WARN("Invalid DAC handle for channel {:d} (handle: 0x{:04x})", i, handle);
    } catch (const std::out_of_range&) {
      VZ_LOG_WARN("No mapping for channel {:d}", i);
    }
    // Pushed in every case, so that table[i] is always channel i.
    d->table.push_back(entry);
  }
}

// Clears the flag first so that a search waiting for counts ends, then joins its thread under
// control.
ProgrammableThreshold::~ProgrammableThreshold() {
  d->stop();
  std::lock_guard<std::mutex> lock(d->control);
  if (d->thread.joinable()) d->thread.join();
}

// Returns the voltage to use, whether it was clamped, and a message. A channel without a DAC
// accepts any finite value, since nothing limits it. The range is given in threshold volts (see
// getRange).
ProgrammableThreshold::VoltageRequest ProgrammableThreshold::checkVoltage(std::uint16_t channel,
                                                                          double volts,
                                                                          bool clamp) const {
  const impl::Entry& e = d->entry(channel);
  if (!std::isfinite(volts))
    throw std::invalid_argument(fmt::format("threshold {} is not a number of volts", volts));
  if (e.dac == nullptr) return {volts, false, {}};
  const DACModule::OutRange range = getRange(channel);
  // A tolerance of 1e-9 of the larger bound's magnitude absorbs rounding from dividing by the
  // scale. With a range of -1.25 to 2.5 V the slack is 2.5e-9: 2.5000000015 V passes unchanged,
  // while 2.501 V does not.
  const double slack = 1e-9 * std::max(std::fabs(range.min), std::fabs(range.max));
  if (volts >= range.min - slack && volts <= range.max + slack) return {volts, false, {}};
  const std::string what =
      fmt::format("threshold {:.4g} V is outside channel {}'s range ({:.4g} V .. {:.4g} V)", volts,
                  channel, range.min, range.max);
  if (!clamp) throw std::invalid_argument(what);
  const double used = std::clamp(volts, range.min, range.max);
  return {used, true, fmt::format("{}: set to {:.4g} V", what, used)};
}

std::error_code ProgrammableThreshold::setVoltage(std::uint16_t channel, double volts) {
  const impl::Entry& e = d->entry(channel);
  if (e.dac == nullptr) {
    VZ_LOG_WARN("Channel {:d} is not mapped to any DAC", channel);
    return std::make_error_code(std::errc::operation_not_supported);
  }
  return e.dac->setVoltage(e.output, volts * e.scale);
}

std::error_code ProgrammableThreshold::setVoltage(const std::vector<std::uint16_t>& channels,
                                                  double volts) {
  if (channels.empty()) return {};
  for (std::uint16_t ch : channels) d->entry(ch);  // every channel exists before anything is set
  // When all scales agree within FLT_EPSILON, one call per DAC sets all its outputs; otherwise
  // each channel is set alone with its own scale.
  const float first = d->entry(channels.front()).scale;
  bool equal = true;
  for (std::uint16_t ch : channels) {
    if (!(std::fabs(d->entry(ch).scale - first) < FLT_EPSILON)) equal = false;
  }
  std::error_code result;
  if (equal) {
    std::map<DACModule*, std::vector<std::uint8_t>> groups;
    for (std::uint16_t ch : channels) {
      const impl::Entry& e = d->entry(ch);
      // Unmapped channels are skipped here without an error, while the per-channel path below
      // reports operation_not_supported for them.
      if (e.dac != nullptr) groups[e.dac].push_back(e.output);
    }
    for (const auto& [dac, outputs] : groups) {
      const std::error_code ec = dac->setVoltage(outputs, volts * first);
      // The first error is returned; the remaining DACs are still set.
      if (ec && !result) result = ec;
    }
  } else {
    for (std::uint16_t ch : channels) {
      const std::error_code ec = setVoltage(ch, volts);
      if (ec && !result) result = ec;
    }
  }
  return result;
}

std::pair<std::error_code, double> ProgrammableThreshold::getVoltage(std::uint16_t channel) const {
  const impl::Entry& e = d->entry(channel);
  if (e.dac != nullptr) {
    const auto [ec, volts] = e.dac->getVoltage(e.output);
    // The reading is turned back into threshold volts; the DAC's error code is passed on
    // unchanged.
    return {ec, volts / e.scale};
  }
  const auto it = d->fixed.find(channel);
  if (it != d->fixed.end()) return {{}, it->second};
  // A channel whose DAC could not be set up: reported as setVoltage reports it.
  VZ_LOG_WARN("Channel {:d} is not mapped to any DAC", channel);
  return {std::make_error_code(std::errc::operation_not_supported), kNaN};
}

DACModule::OutRange ProgrammableThreshold::getRange(std::uint16_t channel) const {
  const impl::Entry& e = d->entry(channel);
  if (e.dac != nullptr) {
    const DACModule::OutRange r = e.dac->getRange();
    // Both bounds are divided by the scale; the scale is positive, so their order is kept.
    return {r.bits, r.min / e.scale, r.max / e.scale};
  }
  const auto it = d->fixed.find(channel);
  // A channel with neither a DAC nor a fixed voltage throws std::out_of_range.
  if (it == d->fixed.end()) throw std::out_of_range("invalid map<K, T> key");
  // A fixed channel reports 0 bits and a range that holds only its fixed value.
  return {0, it->second, it->second};
}

std::pair<std::error_code, DACModule::Status> ProgrammableThreshold::getChannelStatus(
    std::uint16_t channel) const {
  const impl::Entry& e = d->entry(channel);
  if (e.dac == nullptr) {
    // An unmapped channel reports NORMAL together with the error.
    return {std::make_error_code(std::errc::operation_not_supported), DACModule::NORMAL};
  }
  return e.dac->getChannelStatus(e.output);
}

std::error_code ProgrammableThreshold::setChannelStatus(std::uint16_t channel,
                                                        DACModule::Status status) {
  const impl::Entry& e = d->entry(channel);
  if (e.dac == nullptr) {
    VZ_LOG_WARN("Channel {:d} is not mapped to any DAC", channel);
    return std::make_error_code(std::errc::operation_not_supported);
  }
  return e.dac->setChannelStatus(e.output, status);
}

// An out-of-range channel throws while grouping, before any DAC call. Unmapped channels are
// skipped, and status and others go unchanged to each DAC's call.
std::error_code ProgrammableThreshold::setChannelStatus(const std::vector<std::uint16_t>& channels,
                                                        DACModule::Status status,
                                                        DACModule::Status others) {
  std::map<DACModule*, std::vector<std::uint8_t>> groups;
  for (std::uint16_t ch : channels) {
    const impl::Entry& e = d->entry(ch);
    if (e.dac != nullptr) groups[e.dac].push_back(e.output);
  }
  std::error_code result;
  for (const auto& [dac, outputs] : groups) {
    const std::error_code ec = dac->setChannelStatus(outputs, status, others);
    if (ec && !result) result = ec;
  }
  return result;
}

unsigned int ProgrammableThreshold::channelCount() const {
  return static_cast<unsigned int>(d->table.size());
}

ProgrammableThreshold::Mapping ProgrammableThreshold::mapping(std::uint16_t channel) const {
  const impl::Entry& e = d->entry(channel);
  // fixed is set only for channels configured with a fixed voltage; dac is null for those and for
  // channels whose setup failed.
  Mapping m{e.dac, e.output, e.scale, std::nullopt};
  const auto it = d->fixed.find(channel);
  if (it != d->fixed.end()) m.fixed = it->second;
  return m;
}

TDCModule& ProgrammableThreshold::getTDC() const {
  return *d->tdc;
}

// Read by the next search when it starts; a running search keeps the callback it began with.
void ProgrammableThreshold::setScanCallback(scan_callback_t callback) {
  std::lock_guard<std::mutex> lock(d->settingsMutex);
  d->scanCallback = std::move(callback);
}

// Like the scan callback, read only when a search starts.
void ProgrammableThreshold::setCounterTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(d->settingsMutex);
  d->counterTimeout = timeout;
}

// The first counter of the same TDC loaded before this module: modules loaded later are
// destroyed earlier, and the search must not outlive the counter it borrows.
TDCCounterModule* ProgrammableThreshold::findCounter() const {
  for (const auto& m : backend.getModules()) {
    if (m.get() == this) break;
    auto* counter = dynamic_cast<TDCCounterModule*>(m.get());
    if (counter != nullptr && &counter->getTDC() == d->tdc) return counter;
  }
  VZ_LOG_ERROR("Unable to automatically set DAC threshold: no TDCCounterModule found");
  return nullptr;
}

bool ProgrammableThreshold::start(const std::vector<std::uint16_t>& channels,
                                  TDCCounterModule& counter, tdc::threshold::Search::Sink sink) {
  // The settings are copied under settingsMutex, which is released before control is taken, so
  // this method never holds both locks at once.
  scan_callback_t observer;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> lock(d->settingsMutex);
    observer = d->scanCallback;
    timeout = d->counterTimeout;
  }
  std::lock_guard<std::mutex> lock(d->control);
  // One search at a time: a new one waits for the previous one to end.
  if (d->thread.joinable()) d->thread.join();
  // Set before the thread starts, so a stop() after start() returns sees a running search.
  d->running = true;
  d->thread = std::thread([this, counter = &counter, channels, timeout, sink = std::move(sink),
                           observer = std::move(observer)]() mutable {
    // Recorded first, so that autoThreshold and abortAutoThreshold can detect calls made from the
    // search's callbacks.
    d->searchThread = std::this_thread::get_id();
    {
      // This inner scope destroys search, lease and thresholds before running is cleared and the
      // id is reset.
      ModuleThresholds thresholds(*this);
      tdc::threshold::CounterLease lease(*counter, d->slot, d->running, timeout);
      // No longer running once the measuring is over: an abort after the last results has
      // nothing to end.
      tdc::threshold::Search search(thresholds, lease, std::move(sink), std::move(observer),
                                    [this] { d->running = false; });
      search.run(channels);
    }
    // Cleared after the scope in every case; after the id reset, onSearchThread() is false again.
    d->running = false;
    d->searchThread = std::thread::id();
  });
  // Always true: a previous search is joined, not refused.
  return true;
}

bool ProgrammableThreshold::autoThreshold(const std::vector<std::uint16_t>& channels,
                                          callback_t callback) {
  // Starting from the search thread would make start() join the thread it runs on.
  if (d->onSearchThread()) {
    VZ_LOG_ERROR("A threshold search can't be started from a callback of the running search");
    return false;
  }
  TDCCounterModule* counter = findCounter();
  if (counter == nullptr) return false;
  // The sink ignores the position; an empty callback is allowed.
  return start(channels, *counter,
               [callback = std::move(callback)](std::size_t, std::uint16_t channel,
                                                std::error_code code, double volts) {
                 if (callback) callback(channel, code, volts);
               });
}

std::vector<std::future<ProgrammableThreshold::result_t>> ProgrammableThreshold::autoThreshold(
    const std::vector<std::uint16_t>& channels) {
  // Held by a shared_ptr so the promises live on in the search thread after this call returns;
  // each future becomes ready when the search delivers its position.
  auto promises = std::make_shared<std::vector<std::promise<result_t>>>(channels.size());
  std::vector<std::future<result_t>> futures;
  futures.reserve(channels.size());
  for (auto& p : *promises) futures.push_back(p.get_future());
  // Fulfils every promise with the error and NaN, so all of the caller's futures are ready at
  // once.
  const auto refuse = [&](std::errc code) {
    for (std::size_t i = 0; i < channels.size(); ++i)
      (*promises)[i].set_value({channels[i], std::make_error_code(code), kNaN});
    return std::move(futures);
  };
  if (d->onSearchThread()) {
    VZ_LOG_ERROR("A threshold search can't be started from a callback of the running search");
    return refuse(std::errc::resource_deadlock_would_occur);
  }
  TDCCounterModule* counter = findCounter();
  if (counter == nullptr) return refuse(std::errc::no_such_device);
  // The search delivers each position exactly once.
  start(
      channels, *counter,
      [promises](std::size_t position, std::uint16_t channel, std::error_code code, double volts) {
        (*promises)[position].set_value({channel, code, volts});
      });
  return futures;
}

// Returns whether a search was running.
bool ProgrammableThreshold::abortAutoThreshold() {
  const bool was = d->stop();
  // From the search's own callbacks: it ends by itself once they return.
  if (d->onSearchThread()) return was;
  // Waits until the search thread has ended.
  std::lock_guard<std::mutex> lock(d->control);
  if (d->thread.joinable()) d->thread.join();
  return was;
}
