/*
 * Finds each channel's comparator threshold in phases that move all channels in lockstep, one
 * shared count per step. A coarse sweep over the whole range marks which coarse steps saw events.
 * A fine walk up from the first such step and one down from the last each stop where four
 * successive counts agree, and a check walk resolves ends whose counts differ. The midpoint of the
 * two ends is then set. Each requested position gets exactly one result through deliver, and
 * finish puts the old threshold back on failure. CounterLease borrows the counter for the search:
 * begin saves its settings and installs a callback, measure arms a slot and waits for the second
 * block, and end restores everything.
 */
#include "modules/virtual/thresholdsearch.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "vizerologger.h"

namespace tdc::threshold {

namespace {

// NaN is reported where no threshold applies: refused channels, no signal, and thresholds that
// could not be set.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Share of a channel's progress that each phase covers.
constexpr double kCoarseShare = 0.3;
// Progress runs from 0 to kCoarseShare in the coarse sweep, then to kUpEnd, kDownEnd and 1.0 in
// the up, down and check walks. A channel 40% through its up walk reports 0.3 + 0.3 × 0.4 = 0.42.
constexpr double kUpEnd = 0.6;
constexpr double kDownEnd = 0.9;

std::error_code errc(std::errc e) {
  return std::make_error_code(e);
}

class SearchCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "threshold search"; }
  std::string message(int value) const override {
    switch (static_cast<SearchFailure>(value)) {
      case SearchFailure::no_signal:
        return "no plateau found: no events at any threshold (the input may carry no signal)";
      case SearchFailure::no_plateau:
        return "no plateau found: the count rate did not settle before the end of the range "
               "(the input may carry no signal, or one whose rate changes)";
    }
    // A value outside SearchFailure still gets a message, carrying its number.
    return "threshold search failure " + std::to_string(value);
  }
  // Every search failure maps to the io_error condition, so these codes compare equal to
  // std::errc::io_error.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::io_error;
  }
};

}  // namespace

const std::error_category& searchCategory() noexcept {
  // A function-local static gives one category object, and error codes compare categories by
  // identity.
  static const SearchCategory category;
  return category;
}

std::error_code make_error_code(SearchFailure failure) noexcept {
  return {static_cast<int>(failure), searchCategory()};
}

struct Search::Channel {
  std::size_t position = 0;  // in the request
  std::uint16_t channel = 0;
  double old = 0;  // threshold before the search
  Range range;
  double coarse = 0;  // coarse step
  double fine = 0;    // fine step
  bool finished = false;
  std::array<bool, kCoarseSteps + 1> hit{};  // index 0 is never measured
  // startUp and startDown are the voltages of the first and last coarse steps with events. limitUp
  // is where the up walk gives up. up and down are the plateau ends found.
  double startUp = 0, startDown = 0, limitUp = 0;
  std::optional<End> up, down;
};

// One fine walk of one channel: from start by step until limit. filled counts the measurements
// pushed into the ring so far.
struct Search::Walk {
  std::size_t index = 0;  // in the search list
  ScanPoint::Phase phase = ScanPoint::UP;
  double start = 0, volts = 0, step = 0, limit = 0;
  double progressFrom = 0, progressTo = 0;
  std::array<std::uint32_t, 4> ring{};  // the last four counts
  unsigned int filled = 0;
  bool searching = true;
  std::optional<End> result;  // the plateau point, when found

  Walk(std::size_t index, ScanPoint::Phase phase, double start, double step, double limit,
       double progressFrom, double progressTo)
      : index(index),
        phase(phase),
        start(start),
        volts(start),
        step(step),
        limit(limit),
        progressFrom(progressFrom),
        progressTo(progressTo) {}
};

Search::Search(Thresholds& thresholds, CountSource& counts, Sink sink, Observer observer,
               std::function<void()> ended)
    : thresholds(thresholds),
      counts(counts),
      sink(std::move(sink)),
      observer(std::move(observer)),
      ended(std::move(ended)) {}

void Search::run(const std::vector<std::uint16_t>& channels) noexcept {
  // One flag per requested position, duplicates and refused channels included. deliver uses it to
  // send each position exactly once.
  delivered.assign(channels.size(), false);
  std::vector<Channel> list;
  bool begun = false;
  std::error_code failure;  // ends every channel not finished yet
  try {
    prepare(channels, list);
    if (!list.empty()) {
      begun = true;
      // The counter is borrowed only when at least one channel survived prepare. begun tells the
      // code after the try block to give it back.
      counts.begin(kCoarseIntegration);
      coarseSweep(list);
      counts.setIntegrationTime(kFineIntegration);

      std::vector<Walk> walks;
      for (std::size_t i = 0; i < list.size(); ++i) {
        Channel& c = list[i];
        if (c.finished) continue;
        // Example: for range 0..1 V in 10 coarse steps with events at steps 3 to 7, a = 3 and b =
        // 7. The up walk starts at 0.3 V with limit 0.8 V, and the down walk later starts at 0.7
        // V.
        const auto first = std::find(c.hit.begin(), c.hit.end(), true);
        if (first == c.hit.end()) {
          VZ_LOG_ERROR(
              "Auto threshold failed: no signal has been detected on channel {} for any available "
              "threshold voltage with integration period of {}",
              c.channel, std::chrono::duration<double>(kCoarseIntegration));
          finish(c, make_error_code(SearchFailure::no_signal), kNaN);
          continue;
        }
        const auto a = static_cast<double>(first - c.hit.begin());
        const auto b =
            static_cast<double>(c.hit.rend() - 1 - std::find(c.hit.rbegin(), c.hit.rend(), true));
        const double span = c.range.max - c.range.min;
        c.startUp = std::min(c.range.max, c.range.min + span * a / kCoarseSteps);
        c.startDown = std::min(c.range.max, c.range.min + span * b / kCoarseSteps);
        // The up walk may go one coarse step past the last step with events, capped at the top of
        // the range.
        c.limitUp = std::min(c.range.max, c.startDown + c.coarse);
        walks.emplace_back(i, ScanPoint::UP, c.startUp, c.fine, c.limitUp, kCoarseShare, kUpEnd);
      }
      plateau(list, walks);
      // Each walk keeps its list index, so its result goes back to its own channel. A walk that
      // ended without a plateau leaves up empty.
      for (const Walk& w : walks) list[w.index].up = w.result;

      // Downwards from the last coarse step with events, down to a little below the lower end.
      walks.clear();
      for (std::size_t i = 0; i < list.size(); ++i) {
        Channel& c = list[i];
        if (c.finished || !c.up) continue;
        // The down walk may go four fine steps below the up end (one ring's length), but not below
        // 0 V.
        walks.emplace_back(i, ScanPoint::DOWN, c.startDown, -c.fine,
                           std::max(0.0, c.up->volts - 4 * c.fine), kUpEnd, kDownEnd);
      }
      plateau(list, walks);
      for (const Walk& w : walks) list[w.index].down = w.result;

      // Ends whose counts disagree: walk from the end with fewer counts towards the other one;
      // the plateau found there replaces that end.
      walks.clear();
      for (std::size_t i = 0; i < list.size(); ++i) {
        Channel& c = list[i];
        if (c.finished || !c.up || !c.down) continue;
        const double c1 = c.up->count, c2 = c.down->count;
        // The negated comparison skips the check when the ratio is NaN, which two zero counts
        // produce. A zero count at the down end alone gives an infinite ratio and does get
        // checked.
        if (!(std::fabs(c1 / c2 - 1.0) > kEndsTolerance)) continue;
        // The walk starts at the end with fewer counts and heads towards the other end, which
        // serves as its limit.
        const bool fromUp = c1 < c2;
        walks.emplace_back(i, ScanPoint::CHECK, fromUp ? c.up->volts : c.down->volts,
                           fromUp ? c.fine : -c.fine, fromUp ? c.down->volts : c.up->volts,
                           kDownEnd, 1.0);
      }
      plateau(list, walks);
      // A positive step means the walk started at the up end, so its plateau replaces up;
      // otherwise it replaces down.
      for (const Walk& w : walks) {
        Channel& c = list[w.index];
        if (!w.result) continue;
        (w.step > 0 ? c.up : c.down) = w.result;
      }
    }
  } catch (const abortedException&) {
    VZ_LOG_INFO("Automatic threshold search aborted");
    // An abort ends every open channel with operation_canceled, a silent counter with timed_out,
    // and any other exception with io_error.
    failure = errc(std::errc::operation_canceled);
  } catch (const counterTimeoutException&) {
    failure = errc(std::errc::timed_out);
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Automatic threshold search failed: {:s}", e.what());
    failure = errc(std::errc::io_error);
  } catch (...) {
    VZ_LOG_ERROR("Automatic threshold search failed: {:s}", "unknown exception");
    failure = errc(std::errc::io_error);
  }
  // The counter goes back before the last results go out: a caller that uses it as soon as it
  // has every result finds its own settings, not the search's being restored.
  if (ended) ended();
  // end is called only after begin, so a search that refused every channel never touches the
  // counter.
  if (begun) counts.end();
  for (Channel& c : list) {
    if (c.finished) continue;
    // The threshold found is the midpoint of the two ends: up at 0.2 V and down at 0.4 V give 0.3
    // V.
    if (!failure && c.up && c.down) {
      finish(c, {}, (c.up->volts + c.down->volts) * 0.5);
    } else {
      finish(c, failure ? failure : errc(std::errc::io_error), 0.0);
    }
  }
  // Every requested position has its result, whatever happened above.
  for (std::size_t p = 0; p < channels.size(); ++p) {
    // Positions that no path reached report operation_canceled, for example when prepare threw
    // partway through the list.
    if (!delivered[p]) deliver(p, channels[p], errc(std::errc::operation_canceled), kNaN);
  }
}

void Search::prepare(const std::vector<std::uint16_t>& channels, std::vector<Channel>& list) {
  std::set<std::uint16_t> seen;
  for (std::size_t p = 0; p < channels.size(); ++p) {
    const std::uint16_t ch = channels[p];
    // Only the first occurrence of a channel is searched. Later occurrences get invalid_argument.
    if (!seen.insert(ch).second) {
      VZ_LOG_ERROR("Channel {} is requested more than once; it is searched once", ch);
      deliver(p, ch, errc(std::errc::invalid_argument), kNaN);
      continue;
    }
    std::pair<std::error_code, double> voltage;
    try {
      // A channel past the TDC's channel count surfaces here as std::out_of_range thrown by
      // getVoltage.
      voltage = thresholds.getVoltage(ch);
    } catch (const std::out_of_range&) {
      VZ_LOG_ERROR("Channel {} does not exist", ch);
      deliver(p, ch, errc(std::errc::invalid_argument), kNaN);
      continue;
    }
    if (ch >= counts.channelCount()) {
      VZ_LOG_ERROR("Channel {} is not counted by the counter module ({} channels)", ch,
                   counts.channelCount());
      deliver(p, ch, errc(std::errc::invalid_argument), kNaN);
      continue;
    }
    if (voltage.first) {
      VZ_LOG_ERROR("Failed to get voltage from DAC on channel {}", ch);
      deliver(p, ch, errc(std::errc::io_error), kNaN);
      continue;
    }
    const Range range = thresholds.getRange(ch);
    // getRange reports a fixed threshold with zero bits.
    if (range.bits == 0) {
      VZ_LOG_WARN("Skipping fixed voltage channel {:d}", ch);
      deliver(p, ch, errc(std::errc::operation_not_permitted), kNaN);
      continue;
    }
    Channel c;
    c.position = p;
    c.channel = ch;
    c.old = voltage.second;
    c.range = range;
    // For a range of 0..1 V, the coarse step is 1 / kCoarseSteps and the fine step is 1 /
    // kFineSteps volts.
    c.coarse = (range.max - range.min) / kCoarseSteps;
    c.fine = (range.max - range.min) / kFineSteps;
    list.push_back(c);
  }
}

bool Search::setThreshold(Channel& c, double volts) {
  // A count taken at a threshold that was never set would be passed off as the count at this
  // one: the channel's search ends here.
  const std::error_code ec = thresholds.setVoltage(c.channel, volts);
  if (!ec) return true;
  VZ_LOG_ERROR("Channel {}: auto threshold failed: can't set the threshold to {} V: {:s}",
               c.channel, volts, ec.message());
  // NaN is reported because no threshold was found. finish still writes the old threshold back.
  finish(c, errc(std::errc::io_error), kNaN);
  return false;
}

void Search::coarseSweep(std::vector<Channel>& list) {
  // k starts at 1, so range.min itself is never counted (hit[0] stays false), and the last step
  // lands on range.max.
  for (unsigned int k = 1; k <= kCoarseSteps; ++k) {
    bool any = false;
    for (Channel& c : list) {
      if (!c.finished && setThreshold(c, c.range.min + k * c.coarse)) any = true;
    }
    // If no channel could be set, there is nothing to count and the sweep ends early.
    if (!any) return;
    // One measurement covers the whole list. Channels that are already finished are counted too,
    // but their counts are ignored.
    const std::vector<std::uint32_t> n = measure(list);
    for (std::size_t i = 0; i < list.size(); ++i) {
      Channel& c = list[i];
      if (c.finished) continue;
      c.hit[k] = n[i] != 0;
      observe(ScanPoint{c.channel, ScanPoint::COARSE, c.range.min + k * c.coarse, n[i],
                        kCoarseIntegration, kCoarseShare * k / kCoarseSteps, ScanPoint::NONE});
    }
  }
}

void Search::plateau(std::vector<Channel>& list, std::vector<Walk>& walks) {
  bool searching = false;
  for (Walk& w : walks) {
    // Each walk begins by setting its start voltage. If that fails, setThreshold has already
    // finished the channel, and the walk is dropped.
    w.volts = w.start;
    if (setThreshold(list[w.index], w.volts)) {
      searching = true;
    } else {
      w.searching = false;
    }
  }
  // Each round takes one measurement shared by every walk still running. The loop ends when no
  // walk set a new threshold.
  while (searching) {
    const std::vector<std::uint32_t> n = measure(list);
    searching = false;
    for (Walk& w : walks) {
      if (!w.searching) continue;
      Channel& c = list[w.index];
      // The measurement is indexed by list position, which is the walk's index.
      const std::uint32_t count = n[w.index];
      w.ring[w.filled % w.ring.size()] = count;
      ++w.filled;

      bool flat = false;
      if (w.filled >= w.ring.size()) {
        double sum = 0;
        for (std::uint32_t e : w.ring) sum += e;
        const double mean = sum / static_cast<double>(w.ring.size());
        // A ring of zeros has no mean to compare with: no plateau.
        flat = std::all_of(w.ring.begin(), w.ring.end(), [mean](std::uint32_t e) {
          return std::fabs(e / mean - 1.0) < kPlateauTolerance;
        });
      }
      const double travelled = std::fabs(w.volts - w.start);
      const double way = std::fabs(w.limit - w.start);
      // A walk whose limit equals its start reports its full share of progress at once.
      const double part = way > 0 ? std::min(1.0, travelled / way) : 1.0;
      const ScanPoint::Edge edge =
          !flat ? ScanPoint::NONE : (w.step > 0 ? ScanPoint::LOW : ScanPoint::HIGH);
      observe(ScanPoint{c.channel, w.phase, w.volts, count, kFineIntegration,
                        w.progressFrom + (w.progressTo - w.progressFrom) * part, edge});
      if (flat) {
        // The plateau point is the voltage of the fourth agreeing count, together with that count.
        w.result = End{w.volts, count};
        w.searching = false;
        continue;
      }
      w.volts += w.step;
      // Multiplying both sides by the step handles both directions. With step 0.01 the walk
      // continues while volts < limit; with step -0.01, while volts > limit.
      if (w.step * w.volts < w.step * w.limit) {
        if (setThreshold(c, w.volts)) {
          searching = true;
        } else {
          w.searching = false;
        }
      } else {
        VZ_LOG_ERROR("Channel {}: auto threshold failed: reached voltage limit ({} V)", c.channel,
                     w.limit);
        // Reaching the limit without a plateau ends the channel with no_plateau, reported at 0 V.
        finish(c, make_error_code(SearchFailure::no_plateau), 0.0);
        w.searching = false;
      }
    }
  }
}

std::vector<std::uint32_t> Search::measure(const std::vector<Channel>& list) {
  std::vector<std::uint16_t> channels;
  channels.reserve(list.size());
  for (const Channel& c : list) channels.push_back(c.channel);
  std::vector<std::uint32_t> n = counts.measure(channels);
  // A shorter reply is padded with zeros, one count per list entry, so a missing count reads as no
  // events.
  n.resize(list.size(), 0);
  return n;
}

void Search::finish(Channel& c, std::error_code code, double volts) noexcept {
  // A failed channel gets its old threshold back.
  const double set = code ? c.old : volts;
  try {
    // The threshold is written on success too: this is where the threshold found is put into
    // effect.
    const std::error_code written = thresholds.setVoltage(c.channel, set);
    if (written) {
      VZ_LOG_ERROR("Channel {}: can't set the threshold to {} V: {:s}", c.channel, set,
                   written.message());
      // The threshold found is not in effect: that is no success.
      if (!code) code = written;
    }
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Channel {}: can't set the threshold to {} V: {:s}", c.channel, set, e.what());
    if (!code) code = errc(std::errc::io_error);
  }
  // The channel is marked finished before the result goes out, so the loops in run skip it from
  // then on.
  c.finished = true;
  deliver(c.position, c.channel, code, volts);
}

void Search::deliver(std::size_t position, std::uint16_t channel, std::error_code code,
                     double volts) noexcept {
  // A second result for a position, or one for an unknown position, is dropped.
  if (position >= delivered.size() || delivered[position]) return;
  delivered[position] = true;
  try {
    // The sink's exceptions are caught and logged, because deliver is noexcept.
    if (sink) sink(position, channel, code, volts);
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Automatic threshold result callback failed: {:s}", e.what());
  } catch (...) {
    VZ_LOG_ERROR("Automatic threshold result callback failed: {:s}", "unknown exception");
  }
}

void Search::observe(const ScanPoint& point) noexcept {
  try {
    // The observer's exceptions are caught and logged, because observe is noexcept.
    if (observer) observer(point);
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Automatic threshold scan callback failed: {:s}", e.what());
  } catch (...) {
    VZ_LOG_ERROR("Automatic threshold scan callback failed: {:s}", "unknown exception");
  }
}

// --- CounterLease ----------------------------------------------------------------------------

CounterLease::CounterLease(TDCCounterModule& counter, CounterSlot& slot,
                           const std::atomic<bool>& running, std::chrono::milliseconds timeout)
    : counter(counter), slot(slot), running(running), timeout(timeout) {}

CounterLease::~CounterLease() {
  // end does nothing when the counter is not borrowed, so the lease can be ended early and
  // destroyed later.
  end();
}

unsigned int CounterLease::channelCount() const {
  return counter.channelCount();
}

void CounterLease::begin(double integration) {
  // A second begin while the counter is borrowed changes nothing and does not overwrite the saved
  // settings.
  if (borrowed) return;
  savedAutoPush = counter.autoPushEnabled();
  savedIntegration = counter.getIntegrationTimeRaw();
  borrowed = true;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The slot is reset before the callback is installed, so nothing left over from an earlier
    // search is taken as a result.
    slot.pushes = 0;
    slot.ready = false;
    slot.channels.clear();
  }
  // Failures are logged by the counter; a counter that does not push ends in the time-out.
  counter.setAutoPush(false);
  counter.setIntegrationTime(TDCCounterModule::seconds(integration));
  // The callback captures this. end restores the previous callback, and the destructor calls end.
  previous = counter.setCallback(
      [this](std::mutex& valueMutex, TDCCounterModule::seconds&,
             const std::vector<std::uint32_t>& values) { onBlock(valueMutex, values); });
  counter.setAutoPush(true);
}

void CounterLease::setIntegrationTime(double integration) {
  counter.setIntegrationTime(TDCCounterModule::seconds(integration));
}

std::vector<std::uint32_t> CounterLease::measure(const std::vector<std::uint16_t>& channels) {
  arm(channels);
  return wait();
}

void CounterLease::arm(const std::vector<std::uint16_t>& channels) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Arming resets the push count and ready, so blocks pushed before this call are not taken as the
  // new result.
  slot.channels = channels;
  slot.pushes = 0;
  slot.ready = false;
}

std::vector<std::uint32_t> CounterLease::wait() {
  std::unique_lock<std::mutex> lock(slot.mutex);
  // Returns when a result is ready or the search has stopped running, checked on each wake-up. A
  // false return means the timeout passed with neither.
  if (!slot.cv.wait_for(lock, timeout, [this] { return slot.ready || !running; })) {
    VZ_LOG_ERROR("Auto threshold failed: the counter sent no data for {} ms", timeout.count());
    throw counterTimeoutException();
  }
  // The counts are moved out and the slot is cleared for the next arm.
  std::vector<std::uint32_t> counts = std::move(slot.counts);
  slot.counts.clear();
  slot.ready = false;
  // The abort is checked after the counts are taken, so an abort takes precedence even when data
  // arrived.
  if (!running) throw abortedException();
  return counts;
}

// On the counter's thread.
void CounterLease::onBlock(std::mutex& valueMutex, const std::vector<std::uint32_t>& values) {
  // The counter's value mutex is taken before the slot mutex, so the values cannot change while
  // they are copied.
  std::lock_guard<std::mutex> valuesLock(valueMutex);
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Only the second push after arm is kept; the first may have started counting before the new
  // threshold was set. Further pushes are ignored until the next arm.
  if (slot.pushes >= 2) return;
  if (++slot.pushes == 2) {
    // Example: armed channels {5, 2} with four values give counts {0, values[2]}. A channel past
    // the counter's values stays 0.
    slot.counts.assign(slot.channels.size(), 0);
    for (std::size_t i = 0; i < slot.channels.size(); ++i) {
      const std::uint16_t ch = slot.channels[i];
      if (ch < values.size()) slot.counts[i] = values[ch];
    }
    slot.ready = true;
  }
  // Waiters are woken on every push and re-check ready themselves.
  slot.cv.notify_all();
}

void CounterLease::end() noexcept {
  if (!borrowed) return;
  // borrowed is cleared first, so a second end, such as the destructor's, does nothing.
  borrowed = false;
  try {
    // The previous callback goes back first, so blocks pushed during the restore no longer reach
    // onBlock.
    counter.setCallback(std::move(previous));
    // A counter that was stopped (below 2 time units) can't be stopped again through the
    // module; it keeps the search's integration time then.
    if (savedIntegration >= 2) counter.setIntegrationTime(savedIntegration);
    counter.setAutoPush(savedAutoPush);
  } catch (const std::exception& e) {
    VZ_LOG_ERROR("Can't restore the counter after the threshold search: {:s}", e.what());
  }
}

}  // namespace tdc::threshold
