// The C interface of a group of instruments (tdc_c_group.h) over tdcmeasure::InstrumentGroup.
// Every call goes through the interface's own guard (tdc_c.cpp), so that a group reports its
// failures with the same status codes and texts as the single instrument.
#include "tdc_c_group.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "group.h"
#include "instrument.h"

#ifdef TDC_C_WITH_SIM
#include "provider.h"
#endif
#ifdef TDC_C_WITH_REMOTE
#include "remote/remote.h"
#endif

// Declared here rather than taken from a header. Every extern "C" function below passes its body
// through guarded, which hands it to tdcCGuarded as a std::function, so each call ends in a
// tdc_status.
tdc_status tdcCGuarded(const std::function<void()>& body) noexcept;
// [[noreturn]]: code after a failed check, as in required or handleOf, runs only when the check
// passed.
[[noreturn]] void tdcCFail(tdc_status status, std::string text);
// Gives the TagStream of a live tdc_stream handle, or null for a null, destroyed or forged one.
// tdc_group_start turns that null into TDC_ERR_INVALID_HANDLE.
tdcmeasure::TagStream* tdcCStreamOf(const tdc_stream* stream);

// Both locks are taken in one order everywhere: run first, then lock. This holds in Use and in
// tdc_group_close.
struct tdc_group {
  // Shared while a call uses the group, exclusive while closing.
  mutable std::shared_mutex lock;
  // tdc_group_close moves this out while holding run and the exclusive lock. A Use checks it under
  // the shared lock, so the group it sees stays alive for the Use's whole lifetime.
  std::unique_ptr<tdcmeasure::InstrumentGroup> group;  // null once closed
  // Held by start, stop and close, so none of them can interleave on one group. Every other call
  // takes only the shared lock and can run alongside them.
  std::mutex run;                                      // start and stop one at a time
};

namespace {

using tdcmeasure::InstrumentGroup;

// Guards the registry below; handleOf, tdc_group_open and tdc_group_destroy all take it.
std::mutex groupsMutex;
// Holds every handle tdc_group_open has returned that tdc_group_destroy has not yet erased. It is
// a function-local static, so it is built on first use. Keys are const void*, so const handles can
// be looked up too.
std::unordered_set<const void*>& groups() {
  static std::unordered_set<const void*> set;
  return set;
}

// Wraps any callable so each lambda below can capture by reference and still reach tdcCGuarded.
template <typename Body>
tdc_status guarded(Body&& body) noexcept {
  return tdcCGuarded(std::function<void()>(std::forward<Body>(body)));
}

// Returns the pointee, so an out-parameter can be checked and bound in one step (auto& out =
// required(unit_s, "unit_s")). A null gives TDC_ERR_INVALID_ARGUMENT with the argument's name in
// the text.
template <typename T>
T& required(T* p, const char* name) {
  if (!p) tdcCFail(TDC_ERR_INVALID_ARGUMENT, std::string(name) + " is null");
  return *p;
}

// The pointer is dereferenced only after it is found in the registry, so a stale or forged pointer
// is refused by its address alone. The const_cast is needed because Use must lock run, which is
// not mutable, through handles passed as const.
tdc_group& handleOf(const tdc_group* g) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  if (g == nullptr || groups().count(g) == 0) {
    tdcCFail(TDC_ERR_INVALID_HANDLE, "invalid or destroyed group handle");
  }
  return const_cast<tdc_group&>(*g);
}

// The open group of a handle, used while the handle's lock is held (and, for start and stop,
// its run lock, taken first as close takes it); refused once closed with the instrument
// layer's text.
class Use {
 public:
  // Chooses whether Use also takes the run mutex: running for start and stop, shared for every
  // other call.
  enum Run { shared, running };
  // Both locks are deferred and then taken in the body, so the closed check below runs with the
  // shared lock held. Members are destroyed in reverse order, so the shared lock is released
  // before run.
  explicit Use(const tdc_group* g, Run run = shared)
      : handle_(handleOf(g)),
        run_(handle_.run, std::defer_lock),
        lock_(handle_.lock, std::defer_lock) {
    if (run == running) run_.lock();
    lock_.lock();
    // A close that completed first is always seen here. While this Use lives, a close waits on the
    // exclusive lock.
    if (!handle_.group) tdcCFail(TDC_ERR_INVALID_HANDLE, "the instrument is closed");
  }
  // Valid only while this Use lives. With a temporary, as in Use(group)->status(), the lock lasts
  // to the end of that full expression; a result kept in an auto variable then holds its own
  // value.
  InstrumentGroup* operator->() const { return handle_.group.get(); }
  InstrumentGroup& operator*() const { return *handle_.group; }

 private:
  tdc_group& handle_;
  std::unique_lock<std::mutex> run_;
  std::shared_lock<std::shared_mutex> lock_;
};

// needed is written before the check, so a caller can ask with size 0 and then call again. For
// example "0:1" needs 4 bytes, and a size of 3 gives TDC_ERR_BUFFER_TOO_SMALL. A null buffer fails
// whatever size is given. memcpy copies the terminator as well.
void copyText(const std::string& text, char* buffer, size_t size, size_t* needed) {
  if (needed) *needed = text.size() + 1;
  if (size < text.size() + 1 || !buffer) {
    tdcCFail(TDC_ERR_BUFFER_TOO_SMALL, "buffer too small: " + std::to_string(text.size() + 1) +
                                           " bytes needed, " + std::to_string(size) + " given");
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// A time in seconds as milliseconds, from 0 to `most` seconds.
std::chrono::milliseconds millis(double seconds, const char* name, double most) {
  // The negated test also refuses NaN, which fails both comparisons. 0.05 s becomes 50 ms; 0.0004
  // s rounds to 0 ms.
  if (!(seconds >= 0 && seconds <= most)) {
    tdcCFail(TDC_ERR_INVALID_ARGUMENT, std::string(name) + " " + std::to_string(seconds) +
                                           " s; it must be from 0 to " + std::to_string(most) +
                                           " s");
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Checks the enums, reference_input, capacity, both durations, timeout_ms and time_scale. The
// other fields are copied as given.
tdcmeasure::GroupOptions groupOptions(const tdc_group_options& o) {
  tdcmeasure::GroupOptions g;
  // time_base is a plain int in the C struct, so the default case catches any value besides the
  // three constants.
  switch (o.time_base) {
    case TDC_TIME_BASE_NONE:
      g.timeBase = tdcmeasure::TimeBase::none;
      break;
    case TDC_TIME_BASE_OFFSET:
      g.timeBase = tdcmeasure::TimeBase::offset;
      break;
    case TDC_TIME_BASE_REFERENCE:
      g.timeBase = tdcmeasure::TimeBase::reference;
      break;
    default:
      tdcCFail(TDC_ERR_INVALID_ARGUMENT,
               "time_base " + std::to_string(o.time_base) + " is not 0 (none) to 2 (reference)");
  }
  switch (o.first_edge) {
    case TDC_FIRST_EDGE_START:
      g.firstEdge = tdcmeasure::FirstEdge::start;
      break;
    case TDC_FIRST_EDGE_RAW:
      g.firstEdge = tdcmeasure::FirstEdge::raw;
      break;
    default:
      tdcCFail(TDC_ERR_INVALID_ARGUMENT,
               "first_edge " + std::to_string(o.first_edge) + " is not 0 (start) or 1 (raw)");
  }
  // reference_input is unsigned, so only the upper bound needs a test. The value is refused before
  // the cast to Channel below.
  if (o.reference_input >= tdcmeasure::TagStream::FIRST_VIRTUAL) {
    tdcCFail(TDC_ERR_INVALID_ARGUMENT,
             "reference_input " + std::to_string(o.reference_input) + " is not 0 to 127");
  }
  g.referenceInput = static_cast<tdcmeasure::Channel>(o.reference_input);
  g.referencePeriodSeconds = o.reference_period_s;
  g.windowEdges = o.window_edges;
  g.keepReference = o.keep_reference != 0;
  g.unitSeconds = o.unit_s;
  g.stride = o.stride;
  g.reorderSeconds = o.reorder_window_s;
  g.silentLagSeconds = o.silent_lag_s;
  g.silentAfter = millis(o.silent_after_s, "silent_after_s", 3600);
  // Only 0 is refused; any positive count is passed on unchanged.
  if (o.capacity == 0) tdcCFail(TDC_ERR_INVALID_ARGUMENT, "capacity 0; at least 1 tag");
  g.capacity = o.capacity;
  g.maxWait = millis(o.max_wait_s, "max_wait_s", 3600);
  // 0 keeps GroupOptions' own timeout, a positive value replaces it, and a negative value is
  // refused.
  if (o.timeout_ms < 0) {
    tdcCFail(TDC_ERR_INVALID_ARGUMENT,
             "timeout_ms " + std::to_string(o.timeout_ms) + " is negative (0: 1000 ms)");
  }
  if (o.timeout_ms != 0) g.timeout = std::chrono::milliseconds(o.timeout_ms);
  // Refuses negative, NaN (fails >= 0) and infinite (fails isfinite) scales. 0 keeps the default,
  // and a positive value replaces it.
  if (!(o.time_scale >= 0 && std::isfinite(o.time_scale))) {
    tdcCFail(TDC_ERR_INVALID_ARGUMENT, "time_scale " + std::to_string(o.time_scale) +
                                           "; it must be > 0 (or 0: the instruments' own)");
  }
  if (o.time_scale > 0) g.timeScale = o.time_scale;
  return g;
}

}  // namespace

extern "C" {

// Builds a default GroupOptions and copies its fields out, so the C defaults follow the C++ ones.
// Durations are converted back to seconds as doubles; for example, 50 ms gives 0.05. timeout_ms
// and time_scale are set to 0, which groupOptions reads as keeping the default.
tdc_status tdc_group_options_init(tdc_group_options* options) {
  return guarded([&] {
    auto& o = required(options, "options");
    const tdcmeasure::GroupOptions d;
    o = tdc_group_options{};
    o.time_base = TDC_TIME_BASE_NONE;
    o.first_edge = TDC_FIRST_EDGE_START;
    o.reference_input = d.referenceInput;
    o.reference_period_s = d.referencePeriodSeconds;
    o.window_edges = d.windowEdges;
    o.keep_reference = d.keepReference ? 1 : 0;
    o.unit_s = d.unitSeconds;
    o.stride = d.stride;
    o.reorder_window_s = d.reorderSeconds;
    o.silent_lag_s = d.silentLagSeconds;
    o.silent_after_s = std::chrono::duration<double>(d.silentAfter).count();
    o.capacity = d.capacity;
    o.max_wait_s = std::chrono::duration<double>(d.maxWait).count();
    o.timeout_ms = 0;
    o.time_scale = 0;
  });
}

// *group is nulled first, so it stays null on every failure. addresses may be null only when count
// is 0.
tdc_status tdc_group_open(const char* const* addresses, size_t count,
                          const tdc_group_options* options, tdc_group** group) {
  return guarded([&] {
    required(group, "group") = nullptr;
    if (count != 0) required(addresses, "addresses");
    std::vector<std::string> list;
    for (size_t i = 0; i < count; ++i) {
      if (!addresses[i]) {
        tdcCFail(TDC_ERR_INVALID_ARGUMENT, "address " + std::to_string(i) + " is null");
      }
      list.emplace_back(addresses[i]);
    }
    // A null options pointer means the defaults of tdc_group_options_init.
    tdc_group_options defaults;
    if (!options) {
      tdc_group_options_init(&defaults);
      options = &defaults;
    }
    const auto o = groupOptions(*options);
#ifdef TDC_C_WITH_SIM
    // Runs on every open, before InstrumentGroup::open reads the addresses.
    tdcsim::registerAddressScheme();
#endif
#ifdef TDC_C_WITH_REMOTE
    hwlink_remote::registerAddressScheme();
#endif
    // The handle is registered only after InstrumentGroup::open succeeded, and released only after
    // the insert. A throw before that leaves nothing registered, and the unique_ptr frees the
    // handle.
    auto g = std::make_unique<tdc_group>();
    g->group = InstrumentGroup::open(list, o);
    std::lock_guard<std::mutex> lock(groupsMutex);
    groups().insert(g.get());
    *group = g.release();
  });
}

// The group is moved out under run and the exclusive lock, and both locks are dropped before it is
// destroyed, so the instruments stop and close with no handle lock held. Calls arriving meanwhile
// see a null group. Closing an already closed handle moves a null pointer and does nothing else.
tdc_status tdc_group_close(tdc_group* group) {
  return guarded([&] {
    tdc_group& g = handleOf(group);
    std::unique_ptr<InstrumentGroup> closing;
    {
      std::lock_guard<std::mutex> run(g.run);
      std::unique_lock<std::shared_mutex> lock(g.lock);
      closing = std::move(g.group);
    }
    closing.reset();  // stops (the error is not asked for) and closes the instruments
  });
}

// The handle is erased from the registry first, so lookups refuse it from then on. Null or unknown
// pointers return at once, and a second destroy finds nothing to erase.
void tdc_group_destroy(tdc_group* group) {
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    if (!group || groups().erase(group) == 0) return;
  }
  std::unique_ptr<tdc_group> owned(group);
  // The group is reset inside tdcCGuarded and the status is dropped, since destroy returns
  // nothing. owned then frees the handle in either case.
  tdcCGuarded([&] { owned->group.reset(); });
}

// Both outputs are optional. stride is the one used by the "i:c" text and the numbering i * stride
// + c.
tdc_status tdc_group_size(const tdc_group* group, size_t* instruments, size_t* stride) {
  return guarded([&] {
    Use g(group);
    if (instruments) *instruments = g->size();
    if (stride) *stride = g->channels().stride();
  });
}

tdc_status tdc_group_unit(const tdc_group* group, double* unit_s) {
  return guarded([&] {
    // The out pointer is checked before the handle, so a null unit_s is reported even for a closed
    // or invalid group.
    auto& out = required(unit_s, "unit_s");
    out = Use(group)->unitSeconds();
  });
}

tdc_status tdc_group_channel(const tdc_group* group, const char* text, uint8_t* channel) {
  return guarded([&] {
    auto& out = required(channel, "channel");
    required(text, "text");
    out = Use(group)->channel(text);
  });
}

tdc_status tdc_group_channel_name(const tdc_group* group, uint8_t channel, char* buffer,
                                  size_t size, size_t* needed) {
  return guarded([&] {
    Use g(group);
    const auto& c = g->channels();
    // Group channels run from 0 to instruments * stride - 1. With 2 instruments and a stride of 8
    // there are 16, so channel 16 is refused before channelName is called.
    if (channel >= c.instruments() * c.stride()) {
      tdcCFail(TDC_ERR_INVALID_ARGUMENT,
               "group channel " + std::to_string(channel) + " is past the group's " +
                   std::to_string(c.instruments() * c.stride()) + " channels");
    }
    copyText(g->channelName(channel), buffer, size, needed);
  });
}

// Arguments and the stream are checked before any lock is taken. Only the group's run and shared
// locks are held while starting.
tdc_status tdc_group_start(tdc_group* group, const uint8_t* channels, const tdc_edge* edges,
                           size_t count, tdc_stream* stream) {
  return guarded([&] {
    if (count != 0) {
      required(channels, "channels");
      required(edges, "edges");
    }
    tdcmeasure::TagStream* s = tdcCStreamOf(stream);
    if (!s) tdcCFail(TDC_ERR_INVALID_HANDLE, "invalid or destroyed stream handle");
    Use g(group, Use::running);
    const double unit = g->unitSeconds();
    // The comparison is relative, so it does not depend on the size of the unit. 1e-12 s against
    // 1.0000000001e-12 s differs by 1e-10 and is refused.
    if (std::abs(s->unitSeconds() / unit - 1) > 1e-12) {
      tdcCFail(TDC_ERR_INVALID_ARGUMENT, "the stream's unit is " +
                                             std::to_string(s->unitSeconds()) + " s, the group's " +
                                             std::to_string(unit) + " s (tdc_group_unit)");
    }
    std::map<tdcmeasure::Channel, tdc::TimeTag::Edge> map;
    for (size_t i = 0; i < count; ++i) {
      // The caller's value as stored: one outside the enum's values is no tdc_edge to load.
      std::underlying_type_t<tdc_edge> edge;
      std::memcpy(&edge, &edges[i], sizeof edge);
      // The cast below is made only after this range check.
      if (edge < TDC_EDGE_NONE || edge > TDC_EDGE_BOTH) {
        tdcCFail(TDC_ERR_INVALID_ARGUMENT, "edge " + std::to_string(edge) + " is not 0 to 3");
      }
      // A channel listed twice keeps the edge given last.
      map[channels[i]] = static_cast<tdc::TimeTag::Edge>(edge);
    }
    g->start(map, *s);
  });
}

tdc_status tdc_group_stop(tdc_group* group) {
  return guarded([&] {
    // Takes run, so it waits for a start in progress and cannot overlap a close.
    Use g(group, Use::running);
    g->stop();
  });
}

// Only the shared lock is held while waiting, so start and stop can still run. A tdc_group_close
// waits on the exclusive lock until this call returns, which is at most timeout_ms later.
tdc_status tdc_group_wait_ended(tdc_group* group, int timeout_ms, int* ended) {
  return guarded([&] {
    auto& out = required(ended, "ended");
    if (timeout_ms < 0) {
      tdcCFail(TDC_ERR_INVALID_ARGUMENT,
               "timeout_ms " + std::to_string(timeout_ms) + " is negative");
    }
    out = Use(group)->waitEnded(std::chrono::milliseconds(timeout_ms)) ? 1 : 0;
  });
}

tdc_status tdc_group_error(const tdc_group* group, char* buffer, size_t size, size_t* needed) {
  // An empty text still needs 1 byte for the terminator.
  return guarded([&] { copyText(Use(group)->error(), buffer, size, needed); });
}

// count is written before the capacity check, so the caller learns the size even on
// TDC_ERR_BUFFER_TOO_SMALL. statuses may be null only when the group has no instruments.
tdc_status tdc_group_status(const tdc_group* group, tdc_group_member_status* statuses,
                            size_t capacity, size_t* count) {
  return guarded([&] {
    auto& n = required(count, "count");
    const auto st = Use(group)->status();
    n = st.size();
    if (st.size() > capacity || (!statuses && !st.empty())) {
      tdcCFail(TDC_ERR_BUFFER_TOO_SMALL, "array too small: " + std::to_string(st.size()) +
                                             " instruments, room for " + std::to_string(capacity));
    }
    for (size_t i = 0; i < st.size(); ++i) {
      const auto& s = st[i];
      tdc_group_member_status& o = statuses[i];
      // Each entry is zeroed before its fields are set.
      o = tdc_group_member_status{};
      o.tags = s.tags;
      o.lost = s.lost;
      o.late = s.late;
      o.unlocked = s.unlocked;
      o.offset_ticks = s.offsetTicks;
      o.edges = s.edges;
      o.rejected = s.rejected;
      o.rate_error = s.rateError;
      o.jitter_s = s.jitterSeconds;
      o.expected_error_s = s.expectedErrorSeconds;
      o.first_channel = s.firstChannel;
      o.locked = s.locked ? 1 : 0;
      o.disconnected = s.disconnected ? 1 : 0;
    }
  });
}

}  // extern "C"

namespace {

// The status of instrument `index`, refused past the last one.
tdcmeasure::GroupMemberStatus memberStatus(const tdc_group* group, size_t index) {
  // Takes the whole status vector under the lock and then indexes the copy held in st.
  auto st = Use(group)->status();
  if (index >= st.size()) {
    tdcCFail(TDC_ERR_INVALID_ARGUMENT,
             "instrument " + std::to_string(index) + " of a group of " + std::to_string(st.size()));
  }
  return st[index];
}

}  // namespace

extern "C" {

tdc_status tdc_group_member_address(const tdc_group* group, size_t index, char* buffer, size_t size,
                                    size_t* needed) {
  // Each call takes a fresh status, so the address and serial of one index may come from different
  // moments.
  return guarded([&] { copyText(memberStatus(group, index).address, buffer, size, needed); });
}

tdc_status tdc_group_member_serial(const tdc_group* group, size_t index, char* buffer, size_t size,
                                   size_t* needed) {
  return guarded([&] { copyText(memberStatus(group, index).serial, buffer, size, needed); });
}

tdc_status tdc_group_describe(const tdc_group* group, char* buffer, size_t size, size_t* needed) {
  return guarded([&] { copyText(Use(group)->describe(), buffer, size, needed); });
}

}  // extern "C"
