/*
 * Merges the time tags of several instruments into one stream, with each instrument's channels
 * numbered into a shared channel space. Batches arrive on each instrument's own thread in onBatch,
 * are sorted and held in a reorder window (release), and are dropped if they are earlier than what
 * was already released (emit). They are then mapped to a common time base (none, offset or
 * reference) and pushed into a TagMerge, whose per-input watermark forward advances. A watchdog
 * thread wakes every kTick to advance the watermark of silent instruments and to drain and fail
 * vanished ones. start() enables every instrument in a row and then starts the watchdog; stop()
 * disables them, drains each one, finishes its merge input, joins the watchdog and throws the
 * first failure. Each member's stream state sits under its `mutex`, and its time-base figures also
 * sit under `figures`, always taken in that order.
 */
#include "group.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "instrument.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "tagdrain.h"

namespace tdcmeasure {

namespace {

using Clock = std::chrono::steady_clock;

// How often the group looks for silent and vanished instruments.
constexpr std::chrono::milliseconds kTick{10};
// How often an instrument's lost-event count is read while it runs.
constexpr std::chrono::milliseconds kLostEvery{100};
// How long a vanished instrument's queue may go on shrinking before the group gives up on it.
constexpr std::chrono::seconds kVanishedDrain{2};

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // The cast to unsigned char keeps bytes of 0x80 and above, which are negative in a signed
        // char, from being taken as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned int>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A double as JSON (no NaN or infinity there).
std::string jsonNumber(double v) {
  // fmt's plain {} writes the shortest text that reads back as the same double.
  return std::isfinite(v) ? fmt::format("{}", v) : "null";
}

}  // namespace

// Splits at the first colon and reads both parts as whole decimal numbers below FIRST_VIRTUAL, so
// "1:3" gives instrument 1, channel 3. Only that range is checked here; InstrumentGroup::channel
// checks the result against the group's instruments and channels.
GroupChannel parseGroupChannel(std::string_view text) {
  const auto refuse = [&] {
    return std::invalid_argument(fmt::format(
        "group channel '{}': expected INSTRUMENT:CHANNEL, each a number from 0 to {} (e.g. 1:3)",
        text, TagStream::FIRST_VIRTUAL - 1));
  };
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) throw refuse();
  const auto number = [&](std::string_view part) {
    unsigned int v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars takes no sign or spaces, and the end check refuses leftovers: "3x" parses 3 and
    // stops at x, and "1:3:4" leaves ":4" in the second part, so both are refused.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
        v >= TagStream::FIRST_VIRTUAL) {
      throw refuse();
    }
    return v;
  };
  GroupChannel out;
  out.instrument = number(text.substr(0, colon));
  out.channel = static_cast<Channel>(number(text.substr(colon + 1)));
  return out;
}

std::string formatGroupChannel(const GroupChannel& channel) {
  return fmt::format("{}:{}", channel.instrument, channel.channel);
}

// Any value outside the three named ones also gives "none".
const char* timeBaseName(TimeBase base) {
  switch (base) {
    case TimeBase::offset:
      return "offset";
    case TimeBase::reference:
      return "reference";
    case TimeBase::none:
      break;
  }
  return "none";
}

// Inverse of timeBaseName with an exact, case-sensitive match; any other name throws.
TimeBase parseTimeBase(std::string_view name) {
  for (const auto b : {TimeBase::none, TimeBase::offset, TimeBase::reference}) {
    if (name == timeBaseName(b)) return b;
  }
  throw std::invalid_argument(
      fmt::format("time base '{}': expected none, offset or reference", name));
}

const char* firstEdgeName(FirstEdge first) {
  // Every value other than raw is named "start".
  return first == FirstEdge::raw ? "raw" : "start";
}

// One instrument of the group and the state of its stream.
struct InstrumentGroup::Member {
  // Its position in `members` and its input number in the merge.
  std::size_t index = 0;
  tdc::Instrument inst;
  std::string address, serial;
  // Optional because make() can only set it once the instrument is open and its serial is checked.
  std::optional<tdc::ModuleRef<TTMModule>> ttm;
  unsigned int channels = 0;  // its TDC's channels
  double unit = 0;            // one tick of its timestamps, s
  // Set by the watchdog once the instrument is seen gone, so status() reports it as disconnected
  // even after its link recovers.
  std::atomic<bool> vanished{false};
  // open() ties this flag to the link's onDisconnect; adopt() creates it false and ties it to
  // nothing.
  std::shared_ptr<std::atomic<bool>> gone;  // its link reported it gone

  // Under `mutex`: what its batches go through.
  mutable std::mutex mutex;
  // Finished or failed in the merge: set under `mutex`, or by another instrument's thread when
  // this one held it back.
  std::atomic<bool> finished{false};
  // Reference mode: tags dropped before the first reference edge, summed across batches until the
  // clock exists.
  std::uint64_t beforeClock = 0;  // tags before the reference's first edge
  // Kept sorted by raw timestamp; release() takes a prefix from it.
  std::vector<Tag> pending;       // raw, in order, held back by the reorder window
  // The tags on their way to the merge; forward() rewrites and shrinks this vector in place.
  std::vector<Tag> work;
  std::uint64_t released = 0;  // raw time of the last tag released from `pending`
  bool anyReleased = false;
  // Set by start() from reorderSeconds in this instrument's raw ticks.
  std::uint64_t reorderTicks = 0;
  double startSeconds = 0;  // host time of its enable after the group's first, s
  // Raw timestamp of the first tag forwarded since start; the start first-edge mode measures from
  // it.
  std::optional<std::uint64_t> firstRaw;
  // Changed under `mutex` and `figures`, read under either: status() takes only `figures`, so
  // that an output that asks for it while a push of this instrument runs does not wait on it.
  mutable std::mutex figures;
  std::optional<std::uint64_t> offset;  // offset mode: raw time of common time 0
  std::optional<ReferenceClock> clock;
  // When onBatch last read the lost count, so that it reads it at most every kLostEvery.
  Clock::time_point lostReadAt;

  // Read from anywhere.
  std::atomic<std::int64_t> lastBatchNs{0};
  // `tags` counts each delivered tag, including those later dropped; `late` counts drops in emit
  // and forward; `unlocked` counts tags seen before the time base was set.
  std::atomic<std::uint64_t> tags{0}, late{0}, unlocked{0};

  Member(std::size_t i, tdc::Instrument instrument, std::string addr)
      : index(i), inst(std::move(instrument)), address(std::move(addr)) {}
};

struct InstrumentGroup::Impl {
  // stride and unitSeconds are filled in by make() when they are given as 0.
  GroupOptions options;
  std::vector<std::unique_ptr<Member>> members;
  // Built in make() once the stride is known.
  std::optional<GroupChannels> channels;

  // Created by start(); kept after stop() for the figures.
  std::unique_ptr<TagMerge> merge;
  std::atomic<bool> running{false};

  std::thread watchdog;
  mutable std::mutex watchMutex;
  std::condition_variable watchWake;
  bool watchStop = false;

  mutable std::mutex endMutex;
  mutable std::condition_variable endCv;
  // Set by the merge's output wrapper when the merge delivers its last batch; waitEnded waits on
  // it.
  bool endedFlag = false;
  std::optional<tdc::Condition> failure;  // the first failure's kind

  // Keeps the kind of the first failure, for stop() to throw.
  void noteFailure(tdc::Condition condition) {
    // Only the first condition is kept; later failures do not replace it.
    std::lock_guard lock(endMutex);
    if (!failure) failure = condition;
  }

  // Rounds to whole group units, so 1e-3 s at a 1e-12 s unit gives 1e9. Zero, negative, NaN and
  // values at or above about 1.8e19, beyond the uint64 range, all give 0.
  std::uint64_t ticks(double seconds) const {
    const double t = std::nearbyint(seconds / options.unitSeconds);
    return t > 0 && t < 1.8e19 ? static_cast<std::uint64_t>(t) : 0;
  }

  // The batch of `m` on its TTM's thread.
  void onBatch(Member& m, std::span<const Tag> batch);
  // Under m.mutex: `raw` (in order, released) into the common base and on into the merge.
  void forward(Member& m, std::vector<Tag>& raw);
  // Under m.mutex: releases what the reorder window holds (all of it with `all`).
  void release(Member& m, bool all);
  // Under m.mutex: m.work (in order) on, less what came too late for its place.
  void emit(Member& m);
  // Under m.mutex: reads the instrument's lost count into the merge.
  void noteLost(Member& m);
  // Ends the merge with `message`, after what `m` holds back.
  void fail(Member& m, tdc::Condition condition, const std::string& message);
  void watch();
  void advanceSilent(Member& m, Clock::time_point now);
  void vanished(Member& m);
};

// Passes the instrument's running total of lost events to the merge, which reports it per input
// through lost().
void InstrumentGroup::Impl::noteLost(Member& m) {
  try {
    auto use = m.ttm->use();
    merge->noteLostTotal(m.index, use->lost_events());
  } catch (const std::exception&) {
    // Gone: the last count stays.
  }
}

void InstrumentGroup::Impl::onBatch(Member& m, std::span<const Tag> batch) {
  // Recorded before the lock is taken, so the watchdog sees the instrument as active even while
  // this thread waits for m.mutex.
  const auto now = Clock::now();
  m.lastBatchNs.store(now.time_since_epoch().count());
  std::lock_guard lock(m.mutex);
  // After its own end or the merge's end, a batch is dropped without being counted.
  if (m.finished || merge->ended()) return;
  m.tags += batch.size();
  try {
    const auto byTime = [](const Tag& a, const Tag& b) { return a.timestamp < b.timestamp; };
    if (options.reorderSeconds == 0) {
      // Nothing held back: the batch in order goes on at once.
      m.work.assign(batch.begin(), batch.end());
      // In-order batches skip the sort; stable_sort keeps tags with equal timestamps in their
      // arrival order.
      if (!std::is_sorted(m.work.begin(), m.work.end(), byTime)) {
        std::stable_sort(m.work.begin(), m.work.end(), byTime);
      }
      emit(m);
    } else {
      // In order within the batch, then behind what the window holds.
      const std::size_t at = m.pending.size();
      m.pending.insert(m.pending.end(), batch.begin(), batch.end());
      const auto mid = m.pending.begin() + static_cast<std::ptrdiff_t>(at);
      if (!std::is_sorted(mid, m.pending.end(), byTime)) {
        std::stable_sort(mid, m.pending.end(), byTime);
      }
      // Only merges when the new part starts before the held part ends: with pending [10, 20] and
      // a batch [15, 30], 20 > 15 gives [10, 15, 20, 30]; a batch starting at 25 is left where it
      // is.
      if (at != 0 && mid != m.pending.end() && (mid - 1)->timestamp > mid->timestamp) {
        std::inplace_merge(m.pending.begin(), mid, m.pending.end(), byTime);
      }
      release(m, false);
    }
    // Reads the lost count at most every 100 ms, on this thread and under m.mutex, which noteLost
    // needs.
    if (now - m.lostReadAt >= kLostEvery) {
      m.lostReadAt = now;
      noteLost(m);
    }
  } catch (const TagMergeOverflow& e) {
    // Another instrument held the group back for longer than allowed: the group ends at the
    // time it had reached (taking its lock could deadlock with its own thread: its flag only).
    Member& lag = *members[e.laggingInput()];
    // Only the lagging member's atomic flag is set, so its later batches and the watchdog leave it
    // alone.
    lag.finished = true;
    noteFailure(tdc::Condition::timeout);
    merge->fail(lag.index,
                fmt::format("{} ({}) held the others back: {}", lag.address, lag.serial, e.what()));
  } catch (const std::exception& e) {
    m.finished = true;
    // classify turns the caught exception into the condition that stop() will later throw.
    noteFailure(tdc::classify(std::current_exception()).condition);
    merge->fail(m.index, fmt::format("{} ({}): {}", m.address, m.serial, e.what()));
  }
}

// Without `all`, releases only the tags older than the newest held one minus the window. With
// reorderTicks 100 and pending [50, 120, 180, 260], the bound is 160, so 50 and 120 go on and 180
// and 260 stay. Nothing goes on while the newest tag is still below the window's width.
void InstrumentGroup::Impl::release(Member& m, bool all) {
  if (m.pending.empty()) return;
  std::size_t n = m.pending.size();
  if (!all) {
    const std::uint64_t newest = m.pending.back().timestamp;
    if (newest < m.reorderTicks) return;
    const std::uint64_t before = newest - m.reorderTicks;
    n = static_cast<std::size_t>(
        std::lower_bound(m.pending.begin(), m.pending.end(), before,
                         [](const Tag& t, std::uint64_t v) { return t.timestamp < v; }) -
        m.pending.begin());
  }
  if (n == 0) return;
  m.work.assign(m.pending.begin(), m.pending.begin() + static_cast<std::ptrdiff_t>(n));
  m.pending.erase(m.pending.begin(), m.pending.begin() + static_cast<std::ptrdiff_t>(n));
  emit(m);
}

// m.work is sorted, so the tags earlier than the last released one form a prefix and are cut as a
// block; a tag equal to it still passes.
void InstrumentGroup::Impl::emit(Member& m) {
  // A tag earlier than one released before it came too late for its place.
  std::size_t late = 0;
  if (m.anyReleased) {
    while (late < m.work.size() && m.work[late].timestamp < m.released) ++late;
    m.work.erase(m.work.begin(), m.work.begin() + static_cast<std::ptrdiff_t>(late));
    m.late += late;
  }
  if (m.work.empty()) return;
  // The last tag of a sorted block is its newest and becomes the bar for the next block.
  m.released = m.work.back().timestamp;
  m.anyReleased = true;
  forward(m, m.work);
}

void InstrumentGroup::Impl::forward(Member& m, std::vector<Tag>& tags) {
  // The first raw timestamp is kept before any mapping, for the first-edge time below.
  if (!m.firstRaw) m.firstRaw = tags.front().timestamp;
  const Channel ref = options.referenceInput;
  const bool keep = options.keepReference;
  // Includes reference tags that are not kept, so the watermark can move even when nothing is
  // pushed.
  std::optional<std::uint64_t> reached;  // common time the stream has come to
  std::size_t kept = 0;
  std::unique_lock figures(m.figures);
  switch (options.timeBase) {
    case TimeBase::none:
      kept = tags.size();
      break;
    // The first reference edge becomes common time 0, and the tags before it are counted as
    // unlocked and dropped. With the edge at raw 5000, a tag at 5250 becomes 250.
    case TimeBase::offset:
      for (Tag t : tags) {
        if (!m.offset) {
          if (t.channel != ref) {
            ++m.unlocked;
            continue;
          }
          m.offset = t.timestamp;
        }
        t.timestamp -= *m.offset;
        reached = t.timestamp;
        // Every tag is compacted into the front of `tags`, and `kept` counts the survivors.
        if (t.channel == ref && !keep) continue;
        tags[kept++] = t;
      }
      break;
    case TimeBase::reference: {
      std::size_t from = 0;
      // Until the clock exists, everything before the first reference edge is dropped; a batch
      // with no edge is dropped whole.
      if (!m.clock) {
        while (from < tags.size() && tags[from].channel != ref) ++from;
        m.beforeClock += from;
        m.unlocked = m.beforeClock;
        if (from == tags.size()) {
          tags.clear();
          return;
        }
        // The first edge's common time: the host time of this instrument's enable after the
        // group's first, plus the time from its first tag to the edge.
        ReferenceClock::Options o;
        o.channel = ref;
        o.periodSeconds = options.referencePeriodSeconds;
        o.inputUnitSeconds = m.unit;
        o.outputUnitSeconds = options.unitSeconds;
        o.windowEdges = options.windowEdges;
        o.dropEdges = false;
        // Example: enabled 0.002 s after the group's first instrument, with a first tag at raw
        // 1000, an edge at raw 3000 and a 1e-12 s unit, the edge's common time is 0.002 s +
        // 2000e-12 s.
        if (options.firstEdge == FirstEdge::start) {
          o.firstEdgeSeconds =
              m.startSeconds + static_cast<double>(tags[from].timestamp - *m.firstRaw) * m.unit;
        }
        m.clock.emplace(o);
      }
      std::span<Tag> rest(tags.data() + from, tags.size() - from);
      // Only the first `mapped` tags of `rest` go on; the unlocked figure then adds the clock's
      // own count to the tags dropped before it existed.
      const std::size_t mapped = m.clock->map(rest);
      m.unlocked = m.beforeClock + m.clock->unlocked();
      if (mapped != 0) reached = rest[mapped - 1].timestamp;
      for (std::size_t i = 0; i < mapped; ++i) {
        if (rest[i].channel == ref && !keep) continue;
        tags[kept++] = rest[i];
      }
      break;
    }
  }
  // Released before the push, so status() is not held up while the merge takes the tags.
  figures.unlock();
  tags.resize(kept);
  // Behind a watermark the group gave a silent instrument: too late.
  const std::uint64_t w = merge->watermark(m.index);
  std::size_t late = 0;
  while (late < tags.size() && tags[late].timestamp < w) ++late;
  m.late += late;
  if (late != tags.size()) {
    merge->push(m.index, std::span<const Tag>(tags.data() + late, tags.size() - late));
  }
  // The watermark only moves forward.
  if (reached && *reached > merge->watermark(m.index)) merge->advance(m.index, *reached);
}

// Takes m.mutex itself, so it must not be called with that lock held; a member that has already
// finished makes it a no-op.
void InstrumentGroup::Impl::fail(Member& m, tdc::Condition condition, const std::string& message) {
  std::lock_guard lock(m.mutex);
  if (m.finished) return;
  noteFailure(condition);
  try {
    // The window is emptied first, so the tags it held still reach the merge before this input
    // fails.
    release(m, true);
  } catch (const std::exception&) {
    // Its failure is the one to report.
  }
  m.finished = true;
  merge->fail(m.index, message);
}

// A member that has had no batch for silentAfter and has an empty queue gets its watermark moved
// to the newest watermark of the others minus silentLag, so the merge can release their tags. With
// others at 5e9 ticks and a lag of 1e9, it moves to 4e9.
void InstrumentGroup::Impl::advanceSilent(Member& m, Clock::time_point now) {
  const auto last = Clock::time_point(Clock::duration(m.lastBatchNs.load()));
  if (now - last < options.silentAfter) return;
  try {
    auto use = m.ttm->use();
    // Queued tags that are not yet decoded mean it is not silent.
    if (use->queue_size() != 0) return;
  } catch (const std::exception&) {
    return;  // gone: the vanished path takes it
  }
  std::uint64_t newest = 0;
  for (const auto& o : members) {
    if (o.get() != &m) newest = std::max(newest, merge->watermark(o->index));
  }
  const std::uint64_t lag = ticks(options.silentLagSeconds);
  // Others that are not yet past the lag give no bound.
  if (newest <= lag) return;
  std::lock_guard lock(m.mutex);
  if (m.finished) return;
  // Its time base must be set, else its later tags have no place yet.
  const bool locked = options.timeBase == TimeBase::none ||
                      (options.timeBase == TimeBase::offset && m.offset) ||
                      (options.timeBase == TimeBase::reference && m.clock && m.clock->locked());
  if (!locked) return;
  // Held tags go on before the watermark moves; otherwise they would fall behind it and be counted
  // as late.
  release(m, true);
  const std::uint64_t to = newest - lag;
  if (to > merge->watermark(m.index)) merge->advance(m.index, to);
}

// Waits while the queue shrinks and gives up after kVanishedDrain without progress, when the queue
// is empty, when its lease fails or when the watchdog is told to stop. The member then fails as
// disconnected. A queue stuck at 300 for 2 s ends the wait.
void InstrumentGroup::Impl::vanished(Member& m) {
  // What it sent before it went is still decoded: wait while the queue shrinks.
  std::uint64_t queued = std::numeric_limits<std::uint64_t>::max();
  auto moved = Clock::now();
  for (;;) {
    std::uint64_t q = 0;
    try {
      auto use = m.ttm->leaseWhileOpen();
      q = static_cast<TTMModule*>(use.module())->queue_size();
    } catch (const std::exception&) {
      break;
    }
    if (q == 0) break;
    const auto now = Clock::now();
    if (q < queued) {
      queued = q;
      moved = now;
    } else if (now - moved > kVanishedDrain) {
      break;
    }
    std::unique_lock lock(watchMutex);
    // Sleeps one tick on watchWake, so stopWatching's notify cuts the wait short.
    if (watchWake.wait_for(lock, kTick, [&] { return watchStop; })) break;
  }
  fail(m, tdc::Condition::disconnected,
       fmt::format("{} ({}) was disconnected", m.address, m.serial));
}

// Wakes every kTick until watchStop, and drops watchMutex while it checks members so stopWatching
// can set the flag meanwhile.
void InstrumentGroup::Impl::watch() {
  std::unique_lock lock(watchMutex);
  while (!watchStop) {
    watchWake.wait_for(lock, kTick);
    if (watchStop) break;
    lock.unlock();
    const auto now = Clock::now();
    for (auto& m : members) {
      // fail() sets `finished`, so a vanished member is handled once.
      if (m->finished) continue;
      if (m->vanished || *m->gone || m->inst.disconnected()) {
        m->vanished = true;
        vanished(*m);
        continue;
      }
      advanceSilent(*m, now);
    }
    lock.lock();
  }
}

InstrumentGroup::InstrumentGroup(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

namespace {

// The options' own limits, for `count` instruments.
void checkOptions(const GroupOptions& options, std::size_t count) {
  if (count == 0) throw std::invalid_argument("instrument group: no instrument");
  if (count > TagStream::FIRST_VIRTUAL) {
    throw std::invalid_argument(fmt::format("instrument group: {} instruments; at most {}", count,
                                            TagStream::FIRST_VIRTUAL));
  }
  const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  if (!(options.unitSeconds == 0 || positive(options.unitSeconds))) {
    throw std::invalid_argument(
        fmt::format("instrument group: unit {} s; it must be a time > 0 s (or 0: the instruments')",
                    options.unitSeconds));
  }
  if (!(options.reorderSeconds >= 0 && options.reorderSeconds < 1e6)) {
    throw std::invalid_argument(
        fmt::format("instrument group: reorder window {} s; it must be from 0 to 1e6 s",
                    options.reorderSeconds));
  }
  if (!(options.silentLagSeconds >= 0 && options.silentLagSeconds < 1e6)) {
    throw std::invalid_argument(fmt::format(
        "instrument group: silent lag {} s; it must be from 0 to 1e6 s", options.silentLagSeconds));
  }
  if (options.silentAfter.count() < 0) {
    throw std::invalid_argument("instrument group: negative silence time");
  }
  if (options.referenceInput >= TagStream::FIRST_VIRTUAL) {
    throw std::invalid_argument(fmt::format("instrument group: reference input {}; at most {}",
                                            options.referenceInput, TagStream::FIRST_VIRTUAL - 1));
  }
}

}  // namespace

// Opens each address with the group's timeout and time scale, naming the instrument's index and
// address in a tdc::Error; other exceptions pass unchanged.
std::unique_ptr<InstrumentGroup> InstrumentGroup::open(const std::vector<std::string>& addresses,
                                                       const GroupOptions& options) {
  checkOptions(options, addresses.size());
  std::vector<tdc::Instrument> instruments;
  std::vector<std::shared_ptr<std::atomic<bool>>> gone;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    tdc::OpenOptions o;
    o.timeout = options.timeout;
    o.timeScale = options.timeScale;
    // Set on the link's thread, looked at by the group's own.
    gone.push_back(std::make_shared<std::atomic<bool>>(false));
    // The callback holds its own share of the flag, so it can still set it after the group has
    // gone.
    o.onDisconnect = [flag = gone.back()] { *flag = true; };
    try {
      instruments.push_back(tdc::Instrument::open(addresses[i], o));
    } catch (const tdc::Error& e) {
      throw tdc::Error(e.condition(),
                       fmt::format("instrument {} ({}): {}", i, addresses[i], e.what()));
    }
  }
  return make(std::move(instruments), std::move(gone), options);
}

// Takes instruments already open; their disconnect flags start false and are tied to no link, so
// the watchdog relies on disconnected() and `vanished`.
std::unique_ptr<InstrumentGroup> InstrumentGroup::adopt(std::vector<tdc::Instrument> instruments,
                                                        const GroupOptions& options) {
  checkOptions(options, instruments.size());
  std::vector<std::shared_ptr<std::atomic<bool>>> gone;
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    gone.push_back(std::make_shared<std::atomic<bool>>(false));
  }
  return make(std::move(instruments), std::move(gone), options);
}

// Builds the members, refusing two entries with the same serial, and reads each TDC's channel
// count and tick: LSB_s scaled by 2^lsb_exponent, so an exponent of 3 gives eight LSBs. It then
// fills in the stride and unit left as 0 and checks that the time base fits every instrument.
std::unique_ptr<InstrumentGroup> InstrumentGroup::make(
    std::vector<tdc::Instrument> instruments, std::vector<std::shared_ptr<std::atomic<bool>>> gone,
    const GroupOptions& options) {
  auto d = std::make_unique<Impl>();
  d->options = options;
  std::map<std::string, std::string> seen;  // serial -> address
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const std::string address = instruments[i].address();
    auto m = std::make_unique<Member>(i, std::move(instruments[i]), address);
    m->gone = std::move(gone[i]);
    try {
      m->serial = m->inst.serial();
      if (const auto it = seen.find(m->serial); it != seen.end()) {
        throw std::invalid_argument(
            fmt::format("instrument group: {} and {} are the same instrument ({})", it->second,
                        address, m->serial));
      }
      seen[m->serial] = address;
      auto tdcm = m->inst.module<TDCModule>();
      m->ttm.emplace(m->inst.module<TTMModule>());
      auto t = tdcm.use();
      auto tt = m->ttm->use();
      m->channels = t->ch_num;
      m->unit = std::ldexp(t->LSB_s, static_cast<int>(tt->lsb_exponent()));
    } catch (const tdc::Error& e) {
      throw tdc::Error(e.condition(), fmt::format("instrument {} ({}): {}", i, address, e.what()));
    }
    d->members.push_back(std::move(m));
  }
  auto& opts = d->options;
  std::size_t most = 0;
  for (const auto& m : d->members) most = std::max<std::size_t>(most, m->channels);
  // The default stride is the largest channel count, capped at FIRST_VIRTUAL.
  if (opts.stride == 0) opts.stride = std::min<std::size_t>(most, TagStream::FIRST_VIRTUAL);
  d->channels.emplace(d->members.size(), opts.stride);
  if (opts.unitSeconds == 0) opts.unitSeconds = d->members.front()->unit;
  if (opts.timeBase != TimeBase::reference) {
    for (const auto& m : d->members) {
      // Relative match: units of 1e-12 and 1.0000000000001e-12 s pass, while any larger difference
      // is refused.
      if (std::abs(m->unit / opts.unitSeconds - 1) > 1e-12) {
        throw std::invalid_argument(fmt::format(
            "instrument group: {} ticks in {} s, the group in {} s; with the time base '{}' every "
            "instrument must tick in the group's unit (the reference time base converts)",
            m->address, m->unit, opts.unitSeconds, timeBaseName(opts.timeBase)));
      }
    }
  } else {
    for (const auto& m : d->members) {
      // The reference clock's own checks, with the instrument named.
      try {
        ReferenceClock::Options o;
        o.channel = opts.referenceInput;
        o.periodSeconds = opts.referencePeriodSeconds;
        o.inputUnitSeconds = m->unit;
        o.outputUnitSeconds = opts.unitSeconds;
        o.windowEdges = opts.windowEdges;
        // Built only for its constructor's checks and discarded at once.
        ReferenceClock check(o);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(fmt::format("instrument group: {}: {}", m->address, e.what()));
      }
    }
  }
  if (opts.timeBase != TimeBase::none) {
    for (const auto& m : d->members) {
      // The reference input must exist on each instrument and fit below the stride of the group
      // numbering.
      if (opts.referenceInput >= m->channels || opts.referenceInput >= opts.stride) {
        throw std::invalid_argument(fmt::format(
            "instrument group: reference input {} is not a channel of {} ({} channels, {} in "
            "the group's numbering)",
            opts.referenceInput, m->address, m->channels, opts.stride));
      }
    }
  }
  return std::unique_ptr<InstrumentGroup>(new InstrumentGroup(std::move(d)));
}

// stop()'s error is dropped here; the instruments are closed whether it threw or not.
InstrumentGroup::~InstrumentGroup() {
  try {
    stop();
  } catch (const std::exception&) {
    // The error was the caller's to ask for.
  }
  for (auto& m : d_->members) m->inst.close();
}

const GroupOptions& InstrumentGroup::options() const {
  return d_->options;
}

std::size_t InstrumentGroup::size() const {
  return d_->members.size();
}

tdc::Instrument& InstrumentGroup::instrument(std::size_t i) {
  if (i >= d_->members.size()) {
    throw std::out_of_range(
        fmt::format("instrument group: no instrument {} ({} instruments)", i, d_->members.size()));
  }
  return d_->members[i]->inst;
}

const GroupChannels& InstrumentGroup::channels() const {
  return *d_->channels;
}

// The instrument must exist, and the channel must be below both the stride and that instrument's
// own count; the error message gives the smaller of the two.
Channel InstrumentGroup::channel(std::string_view text) const {
  const auto c = parseGroupChannel(text);
  if (c.instrument >= d_->members.size() || c.channel >= d_->channels->stride() ||
      c.channel >= d_->members[c.instrument]->channels) {
    throw std::invalid_argument(fmt::format(
        "group channel '{}': the group has {} instruments of {} channels", text, d_->members.size(),
        c.instrument < d_->members.size()
            ? std::min<std::size_t>(d_->members[c.instrument]->channels, d_->channels->stride())
            : d_->channels->stride()));
  }
  return d_->channels->global(c.instrument, c.channel);
}

// Inverse of channel(): "INSTRUMENT:CHANNEL" text for a group channel.
std::string InstrumentGroup::channelName(Channel global) const {
  return formatGroupChannel({d_->channels->instrument(global), d_->channels->local(global)});
}

double InstrumentGroup::unitSeconds() const {
  return d_->options.unitSeconds;
}

void InstrumentGroup::start(const std::map<Channel, tdc::TimeTag::Edge>& edges, TagStream& stream) {
  start(edges, TagMerge::into(stream));
}

// Splits the group's edges per instrument and adds the reference edges. It makes a fresh merge
// whose output also signals the end, resets each member's stream state and enables the instruments
// in order. If an enable throws, the instruments already started are disabled and the call
// rethrows with `running` still false.
void InstrumentGroup::start(const std::map<Channel, tdc::TimeTag::Edge>& edges,
                            TagMerge::Output output) {
  if (d_->running) throw tdc::Error(tdc::Condition::state, "the group is running");
  const auto& opts = d_->options;
  const std::size_t n = d_->members.size();
  std::vector<std::map<std::uint8_t, TDCChannel::edgeTrigger_type>> local(n);
  for (const auto& [global, edge] : edges) {
    const std::size_t i = d_->channels->instrument(global);
    const Channel c = d_->channels->local(global);
    if (i >= n || c >= d_->members[i]->channels) {
      throw std::invalid_argument(
          fmt::format("group channel {} ({}:{}) is not a channel of the group", global, i, c));
    }
    local[i][c] = edge;
  }
  if (opts.timeBase != TimeBase::none) {
    for (auto& l : local) {
      // operator[] adds a missing entry as 0, so the OR gives RISING alone, or keeps a falling
      // edge that was asked for.
      auto& e = l[opts.referenceInput];
      e = static_cast<tdc::TimeTag::Edge>(e | tdc::TimeTag::RISING);
    }
  }
  // A reference on both edges would count twice as fast: its rising edges only.
  if (opts.timeBase == TimeBase::reference) {
    // Replaces any requested edge for the reference input.
    for (auto& l : local) l[opts.referenceInput] = tdc::TimeTag::RISING;
  }

  TagMerge::Options mo;
  mo.inputs = n;
  mo.stride = d_->channels->stride();
  mo.capacity = opts.capacity;
  mo.maxWait = opts.maxWait;
  auto* impl = d_.get();
  auto out = [impl, output = std::move(output)](const TagMerge::Batch& b) {
    output(b);
    if (b.last) {
      std::lock_guard lock(impl->endMutex);
      impl->endedFlag = true;
      impl->endCv.notify_all();
    }
  };
  // A new merge each start; the one from the last run stays until now for its figures.
  d_->merge = std::make_unique<TagMerge>(mo, std::move(out));
  {
    std::lock_guard lock(d_->endMutex);
    d_->endedFlag = false;
    d_->failure.reset();
  }
  for (auto& m : d_->members) {
    // m.mutex before m.figures, the same order forward() takes them.
    std::lock_guard lock(m->mutex);
    m->finished = false;
    m->pending.clear();
    m->anyReleased = false;
    m->released = 0;
    // The window in the instrument's own ticks.
    m->reorderTicks = static_cast<std::uint64_t>(std::nearbyint(opts.reorderSeconds / m->unit));
    m->firstRaw.reset();
    std::lock_guard figures(m->figures);
    m->offset.reset();
    m->clock.reset();
    m->beforeClock = 0;
    m->tags = 0;
    m->late = 0;
    m->unlocked = 0;
    m->vanished = false;
  }

  // Every instrument enabled in a row, as close together as the host allows.
  Clock::time_point first{};
  std::size_t started = 0;
  try {
    for (auto& m : d_->members) {
      auto use = m->ttm->use();
      Member* mp = m.get();
      const auto now = Clock::now();
      if (started == 0) first = now;
      {
        std::lock_guard lock(m->mutex);
        // Seconds since the first enable, which the start first-edge mode adds to the edge's time.
        m->startSeconds = std::chrono::duration<double>(now - first).count();
      }
      // The silence timer counts from the enable.
      m->lastBatchNs = now.time_since_epoch().count();
      m->lostReadAt = now;
      // From here on batches call onBatch on the module's thread, which is why the merge and the
      // member state are set up first.
      use->enable_view([impl, mp](std::span<const Tag> v) { impl->onBatch(*mp, v); },
                       TTMModule::HW_LSB, local[m->index], TDCChannel::NONE);
      ++started;
    }
  } catch (...) {
    for (std::size_t i = 0; i < started; ++i) {
      try {
        auto use = d_->members[i]->ttm->leaseWhileOpen();
        auto* t = static_cast<TTMModule*>(use.module());
        t->disable();
        // Waits up to 2 s for queued tags before the merge is dropped.
        t->queue_waitEmpty(std::chrono::milliseconds(2000));
      } catch (const std::exception&) {
        // Stopping what started is all that can be done.
      }
    }
    d_->merge.reset();
    throw;
  }
  // Set before the watchdog starts, which the watchdog does not read; stopWatching clears it.
  d_->running = true;
  {
    std::lock_guard lock(d_->watchMutex);
    d_->watchStop = false;
  }
  d_->watchdog = std::thread([impl] { impl->watch(); });
}

// Disables every instrument first so their queues stop growing, then drains, finishes each input
// and stops the watchdog. The first failure's condition is thrown with the merge's error, or
// device if no condition was noted.
void InstrumentGroup::stop() {
  if (!d_->running) return;
  for (auto& m : d_->members) {
    try {
      auto use = m->ttm->leaseWhileOpen();
      static_cast<TTMModule*>(use.module())->disable();
    } catch (const std::exception&) {
      // A vanished instrument: its drain says so.
    }
  }
  try {
    drainAll();
  } catch (...) {
    // The output threw on this thread: the group is stopped all the same.
    stopWatching();
    throw;
  }
  stopWatching();
  const std::string error = d_->merge->error();
  if (!error.empty()) {
    std::lock_guard lock(d_->endMutex);
    throw tdc::Error(d_->failure.value_or(tdc::Condition::device), error);
  }
}

// The flag is set under the lock so a watchdog between its check and its wait cannot miss the
// notify.
void InstrumentGroup::stopWatching() {
  {
    std::lock_guard lock(d_->watchMutex);
    d_->watchStop = true;
  }
  d_->watchWake.notify_all();
  if (d_->watchdog.joinable()) d_->watchdog.join();
  d_->running = false;
}

// Each member in turn: its queue is waited on until empty, its window is emptied and its lost
// count read, and its merge input is finished. A failure at any step fails that input alone and
// goes on with the next member.
void InstrumentGroup::drainAll() {
  for (auto& m : d_->members) {
    if (m->finished) {
      // Out of the group already (it held the others back, or went away): its queue is
      // emptied all the same, for the next start, and nothing of it counts.
      try {
        auto use = m->ttm->use();
        tdc::TagDrain::wait(*use, m->inst);
      } catch (const std::exception&) {
        // Its failure was reported when it left.
      }
      continue;
    }
    try {
      auto use = m->ttm->use();
      tdc::TagDrain::wait(*use, m->inst);
    } catch (const std::exception& e) {
      d_->fail(*m, tdc::classify(std::current_exception()).condition,
               fmt::format("{} ({}): {}", m->address, m->serial, e.what()));
      continue;
    }
    std::lock_guard lock(m->mutex);
    // The watchdog or another member's overflow may have ended it during the wait.
    if (m->finished) continue;
    try {
      d_->release(*m, true);
      d_->noteLost(*m);
    } catch (const std::exception& e) {
      m->finished = true;
      d_->noteFailure(tdc::classify(std::current_exception()).condition);
      d_->merge->fail(m->index, fmt::format("{} ({}): {}", m->address, m->serial, e.what()));
      continue;
    }
    m->finished = true;
    d_->merge->finish(m->index);
  }
}

bool InstrumentGroup::running() const {
  return d_->running;
}

bool InstrumentGroup::ended() const {
  std::lock_guard lock(d_->endMutex);
  return d_->endedFlag;
}

// True when the merge delivered its last batch within the timeout.
bool InstrumentGroup::waitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(d_->endMutex);
  return d_->endCv.wait_for(lock, timeout, [&] { return d_->endedFlag; });
}

std::string InstrumentGroup::error() const {
  return d_->merge ? d_->merge->error() : std::string();
}

// Counters are read as atomics without m.mutex; time-base figures are read under `figures` alone.
// Lost counts appear once a merge exists, and reference figures appear once the clock exists.
std::vector<GroupMemberStatus> InstrumentGroup::status() const {
  std::vector<GroupMemberStatus> out;
  for (const auto& m : d_->members) {
    GroupMemberStatus s;
    s.address = m->address;
    s.serial = m->serial;
    s.firstChannel = d_->channels->global(m->index, 0);
    s.tags = m->tags;
    s.late = m->late;
    s.unlocked = m->unlocked;
    s.disconnected = m->vanished || m->inst.disconnected();
    if (d_->merge) s.lost = d_->merge->lost(m->index);
    std::lock_guard lock(m->figures);
    switch (d_->options.timeBase) {
      case TimeBase::none:
        s.locked = true;
        break;
      case TimeBase::offset:
        s.locked = m->offset.has_value();
        s.offsetTicks = m->offset.value_or(0);
        break;
      case TimeBase::reference:
        if (m->clock) {
          s.locked = m->clock->locked();
          s.rateError = m->clock->rateError();
          s.jitterSeconds = m->clock->jitterSeconds();
          s.expectedErrorSeconds = m->clock->expectedErrorSeconds();
          s.edges = m->clock->edges();
          s.rejected = m->clock->rejectedEdges();
        }
        break;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Builds JSON text by hand: reference-input fields only with a time base, and clock fields only in
// reference mode.
std::string InstrumentGroup::describe() const {
  const auto& o = d_->options;
  std::string j = "{\n";
  j += fmt::format("  \"time_base\": {},\n", jsonString(timeBaseName(o.timeBase)));
  j += fmt::format("  \"unit_s\": {},\n", jsonNumber(o.unitSeconds));
  j += fmt::format("  \"stride\": {},\n", o.stride);
  if (o.timeBase != TimeBase::none) {
    j += fmt::format("  \"reference_input\": {},\n", o.referenceInput);
    j += fmt::format("  \"reference_kept\": {},\n", o.keepReference ? "true" : "false");
  }
  if (o.timeBase == TimeBase::reference) {
    j += fmt::format("  \"reference_period_s\": {},\n", jsonNumber(o.referencePeriodSeconds));
    j += fmt::format("  \"window_edges\": {},\n", o.windowEdges);
    j += fmt::format("  \"first_edge\": {},\n", jsonString(firstEdgeName(o.firstEdge)));
  }
  j += fmt::format("  \"error\": {},\n", jsonString(error()));
  j += "  \"instruments\": [";
  const auto st = status();
  for (std::size_t i = 0; i < st.size(); ++i) {
    const auto& s = st[i];
    // Last global channel: with a first channel of 8, 4 channels and a stride of 8, this gives [8,
    // 11].
    const std::size_t last =
        s.firstChannel + std::min<std::size_t>(d_->members[i]->channels, o.stride) - 1;
    j += i == 0 ? "\n" : ",\n";
    j += fmt::format(
        "    {{\"index\": {}, \"address\": {}, \"serial\": {}, \"channels\": [{}, {}], "
        "\"unit_s\": {}, \"tags\": {}, \"lost\": {}, \"late\": {}, \"unlocked\": {}, "
        "\"locked\": {}, \"disconnected\": {}",
        i, jsonString(s.address), jsonString(s.serial), s.firstChannel, last,
        jsonNumber(d_->members[i]->unit), s.tags, s.lost, s.late, s.unlocked,
        s.locked ? "true" : "false", s.disconnected ? "true" : "false");
    if (o.timeBase == TimeBase::offset) j += fmt::format(", \"offset_ticks\": {}", s.offsetTicks);
    if (o.timeBase == TimeBase::reference) {
      j += fmt::format(
          ", \"rate_error\": {}, \"jitter_s\": {}, \"expected_error_s\": {}, \"edges\": {}, "
          "\"rejected\": {}",
          jsonNumber(s.rateError), jsonNumber(s.jitterSeconds), jsonNumber(s.expectedErrorSeconds),
          s.edges, s.rejected);
    }
    j += "}";
  }
  j += "\n  ]\n}\n";
  return j;
}

void InstrumentGroup::writeSidecar(const std::string& path) const {
  const std::string text = describe();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  // Checked after close, so a failed open, write or flush all throw.
  if (!f) throw std::runtime_error(fmt::format("can't write the group description {}", path));
}

std::string InstrumentGroup::sidecarPath(const std::string& firstFile) {
  // "run.ttbin" gives "run.ttbin.group.json".
  return firstFile + ".group.json";
}

}  // namespace tdcmeasure
