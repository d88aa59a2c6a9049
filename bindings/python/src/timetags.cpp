// Time tagging: batches of tags as numpy structured arrays (channel, edge, time), through a
// blocking iterator or a callback; recording to time-tag files and reading them back.
//
// A batch is converted in one pass from the library's vector into the array's memory: no
// Python object per tag. The library's worker only moves each batch into a queue; the
// conversion runs on the thread that iterates.
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>

#include <sys/stat.h>

#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "pytdc.h"
#include "series.h"
#include "tagdrain.h"
#include "tagsinks.h"

namespace pytdc {
namespace {

using Tag = TTMModule::measurement;

// Layout of one element of a batch array.
struct SecondsTag {
  // The fields mirror one element of the aligned numpy dtype from tagDtype: channel at byte 0,
  // edge at byte 1, six padding bytes, then an 8-byte time at offset 8. This lets fill write
  // structs straight into the array's buffer.
  std::uint8_t channel;
  std::uint8_t edge;
  std::uint8_t pad[6];
  double time;
};
// Same layout as SecondsTag, with an unsigned 64-bit time. fill uses it for both 'raw' (u8) and
// 'int' (i8), because the two differ only in how numpy reads the eight time bytes.
struct RawTag {
  std::uint8_t channel;
  std::uint8_t edge;
  std::uint8_t pad[6];
  std::uint64_t time;
};
// Each element must be exactly 16 bytes, the itemsize of the aligned dtype; any other size would
// make fill's pointer arithmetic misplace every element after the first.
static_assert(sizeof(SecondsTag) == 16 && sizeof(RawTag) == 16);

// Time units of the arrays: float64 seconds, the raw uint64 unit, or int64 in the raw unit (the
// default: exact however long the run, and differences of times stay signed).
enum class Unit { seconds, raw, integer };

// Indexes a three-entry table by the integer value of Unit, so the table order f8, u8, i8 must
// follow the enumerators seconds, raw, integer; reordering either swaps the dtypes.
py::dtype tagDtype(Unit unit) {
  // An aligned structure (numpy keeps its layout when arrays are concatenated); built once and
  // kept for the life of the process.
  static const auto make = [](const char* timeFormat) {
    py::list fields;
    fields.append(py::make_tuple("channel", "u1"));
    fields.append(py::make_tuple("edge", "u1"));
    fields.append(py::make_tuple("time", timeFormat));
    return new py::dtype(
        py::module_::import("numpy").attr("dtype")(fields, py::arg("align") = true));
  };
  // Built on the first call, which therefore imports numpy and needs the GIL held by the caller.
  static py::dtype* const dtypes[3] = {make("f8"), make("u8"), make("i8")};
  return *dtypes[static_cast<int>(unit)];
}

// Exact string comparison, so 'S' or 'seconds' are refused; invalid_argument reaches Python as
// ValueError.
Unit unitArg(const std::string& unit) {
  if (unit == "s") return Unit::seconds;
  if (unit == "raw") return Unit::raw;
  if (unit == "int") return Unit::integer;
  throw std::invalid_argument("unit '" + unit + "' is not 'int', 's' or 'raw'");
}

// The array as a tdc.TagBatch, which knows the seconds of its time unit.
Typed<names::Tags> asBatch(py::array array, Unit unit, double timeUnit) {
  // Looks up tdc._tag_batch once and keeps it for the process's life; the first call imports the
  // tdc Python package.
  static py::object* const make = new py::object(py::module_::import("tdc").attr("_tag_batch"));
  // Times in seconds are already scaled, so their time unit is 1.0; otherwise the batch carries
  // the unit it is counted in, e.g. 1e-12 for a TDC LSB of 1 ps.
  return (*make)(std::move(array), unit == Unit::seconds ? 1.0 : timeUnit);
}

// Writes `n` tags into `out` (an array of tagDtype(unit)) from position `at`. int64 times hold
// every time below 2^63 units; a later one (a file's, never the instrument's within centuries)
// is refused rather than wrapped negative: unit 'raw' gives it exactly.
void fill(py::array& out, std::size_t at, const Tag* tags, std::size_t n, Unit unit, double scale) {
  // Both integer units share RawTag; a uint64 written into an i8 field is reinterpreted bit for
  // bit, which is why 'int' needs the range check below.
  if (unit != Unit::seconds) {
    // `at` counts elements, not bytes, so TagFile::read can fill one array in successive chunks.
    auto* p = static_cast<RawTag*>(out.mutable_data()) + at;
    for (std::size_t i = 0; i < n; ++i) {
      // Example: a timestamp of 2^63 would read back as -2^63 in an int64 field, so it is refused
      // instead. The check runs per tag, so earlier tags of the same call are already written when
      // it throws.
      if (unit == Unit::integer && tags[i].timestamp > static_cast<std::uint64_t>(LLONG_MAX)) {
        throw py::value_error(
            "unit 'int': the time " + std::to_string(tags[i].timestamp) +
            " is beyond int64 (at most 2**63 - 1 = 9223372036854775807 time units); read with "
            "unit='raw' (uint64) for the exact times");
      }
      // The empty braces zero the padding, so the bytes numpy holds between edge and time are
      // always zero.
      p[i] = RawTag{tags[i].channel, tags[i].edge, {}, tags[i].timestamp};
    }
  } else {
    auto* p = static_cast<SecondsTag*>(out.mutable_data()) + at;
    for (std::size_t i = 0; i < n; ++i) {
      // Converts by multiplying by the unit in seconds, e.g. timestamp 1000 with scale 1e-12 gives
      // 1e-9 s. A double keeps 53 bits of mantissa, so very large counts lose their last units.
      p[i] = SecondsTag{
          tags[i].channel, tags[i].edge, {}, static_cast<double>(tags[i].timestamp) * scale};
    }
  }
}

// Integer times of both kinds have the same layout; int64 holds every time below 2^63 units.
Typed<names::Tags> toArray(const std::vector<Tag>& tags, Unit unit, double scale) {
  // Sized to the batch exactly; fill then writes every element.
  py::array out(tagDtype(unit), std::vector<py::ssize_t>{static_cast<py::ssize_t>(tags.size())});
  fill(out, 0, tags.data(), tags.size(), unit, scale);
  // scale is the TDC LSB in seconds here: it converts 's' times and becomes the batch's time unit
  // for the other units.
  return asBatch(std::move(out), unit, scale);
}

// The edges every channel listens to: None (every channel rising), a list of channels
// (rising), or a dict {channel: edge}.
std::map<std::uint8_t, TDCChannel::edgeTrigger_type> channelMap(py::handle channels,
                                                                unsigned int channelCount) {
  // A std::map keeps channels sorted and unique, so a channel listed twice in a list becomes a
  // single rising entry.
  std::map<std::uint8_t, TDCChannel::edgeTrigger_type> out;
  const auto number = [](py::handle h) {
    // bool is rejected explicitly: True and False pass the index check and would otherwise become
    // channels 1 and 0.
    if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr())) {
      throw py::type_error("channels: expected channel numbers, got " + typeName(h));
    }
    // Accepts the whole long long range so that the 0-255 check below decides, e.g. 300 gives
    // 'channel 300 does not exist'.
    const long long c = integerArg(h, "channels", LLONG_MIN, LLONG_MAX);
    if (c < 0 || c > 255)
      throw std::invalid_argument("channel " + std::to_string(c) + " does not exist");
    return static_cast<std::uint8_t>(c);
  };
  if (channels.is_none()) {
    // None expands to channels 0 to channelCount-1, capped at 256 because keys are uint8; with a
    // count of 0 the map stays empty.
    for (unsigned int c = 0; c < std::min(channelCount, 256u); ++c) {
      out[static_cast<std::uint8_t>(c)] = TDCChannel::RISING;
    }
  } else if (py::isinstance<py::dict>(channels)) {
    for (auto item : py::reinterpret_borrow<py::dict>(channels)) {
      out[number(item.first)] = edgeArg(item.second, "channels");
    }
  } else if (PyIndex_Check(channels.ptr())) {
    // A lone integer is one channel; it is tested before the iterable case because an integer is
    // not iterable.
    out[number(channels)] = TDCChannel::RISING;
  } else if (!py::isinstance<py::iterable>(channels) || py::isinstance<py::str>(channels)) {
    throw py::type_error(
        "channels: expected None, a list of channels or a dict {channel: edge}, "
        "got " +
        typeName(channels));
  } else {
    // Any other iterable (list, tuple, range, generator) is consumed once; every item must be an
    // integer channel.
    for (auto item : channels) out[number(item)] = TDCChannel::RISING;
  }
  return out;
}

// The arguments of one acquisition resolved against the instrument: edges per channel, time unit,
// the TDC's LSB in seconds and whether SYNC events are reconstructed.
struct Settings {
  std::map<std::uint8_t, TDCChannel::edgeTrigger_type> channels;
  Unit unit = Unit::integer;
  // Seconds per TDC unit; it stays 0 when settings() finds no TDC module.
  double lsb = 0;
  bool syncReconstruct = true;
};

Settings settings(const Ref<TTMModule>& r, py::handle channels, const std::string& unit,
                  bool syncReconstruct) {
  Settings s;
  // The unit is parsed first, so a bad unit string raises before the module is locked.
  s.unit = unitArg(unit);
  s.syncReconstruct = syncReconstruct;
  unsigned int count = 0;
  // The TTM object itself is not used: the channel count and LSB come from the first backend
  // module that is a TDCModule.
  withModule<TTMModule>(r, [&](TTMModule&) {
    // The TTM times the channels of the instrument's TDC.
    for (const auto& m : r.session->backend->getModules()) {
      if (auto* t = dynamic_cast<TDCModule*>(m.get())) {
        count = t->ch_num;
        s.lsb = t->LSB_s;
        break;
      }
    }
    return 0;
  });
  // Resolved only after the count is known, since None expands to every channel up to that count.
  s.channels = channelMap(channels, count);
  return s;
}

void enable(TTMModule& ttm, const Settings& s, TTMModule::callback_type callback) {
  // Set on the module before enable() starts tagging with these settings.
  ttm.syncReconstruct = s.syncReconstruct;
  // Times are requested in HW_LSB units, which is why Settings records the TDC's LSB to scale or
  // label them.
  ttm.enable(std::move(callback), TTMModule::HW_LSB, s.channels, TDCChannel::NONE);
}

// Stops tagging and waits (in slices, Ctrl-C aware) until the firmware closed the stream, by the
// library's rule for a stream that stalled (tdc::TagDrain). With `discard`, what is still queued
// is dropped. Returns false on a signal.
bool stopAndDrain(const Ref<TTMModule>& r, bool discard) {
  refuseInCallback("stop time tagging");
  std::optional<tdc::TagDrain> drain;
  withModule<TTMModule>(r, [&](TTMModule& t) {
    // Tagging is disabled first so the stream stops growing. The drain is seeded with the queue
    // size and capture count at that moment, so later checks can judge whether the stream still
    // moves.
    t.disable();
    if (discard) t.queue_discard();
    drain.emplace(t.queue_size(), t.captured_events(), tdc::TagDrain::Clock::now());
    return 0;
  });
  // With no deadline, timedOut never matters: the wait ends on an empty queue, on a signal, or
  // when the drain's check ends it.
  bool timedOut = false;
  return waitInterruptible(
      [&](std::chrono::milliseconds slice) {
        Use<TTMModule> t(r);
        // A slice of 0 is raised to 1 ms so each round actually blocks on the queue.
        if (t->queue_waitEmpty(std::max(slice, std::chrono::milliseconds(1)))) return true;
        // While the queue is not yet empty, the current size and count go to the stall rule. The
        // Use guard is scoped to this one slice.
        drain->check(t->queue_size(), t->captured_events(), tdc::TagDrain::Clock::now());
        return false;
      },
      std::nullopt, timedOut);
}

// Batches handed over by the library's worker. Past `limit` bytes (0: no limit) a new batch is
// dropped whole and its tags counted in `dropped`, as the library does with its own queues: a
// reader that can't keep up costs tags, never all the memory.
struct TagQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::vector<Tag>> batches;
  // 0 means no limit.
  std::uint64_t limit = 0;
  // sizeof(Tag) times the tags of the queued batches; the worker adds to it and pop() subtracts,
  // so it always matches the deque.
  std::uint64_t bytes = 0;
  // Only grows: total tags dropped since the stream started.
  std::uint64_t dropped = 0;
};

// A running acquisition read as an iterator of batches.
class TagStream {
 public:
  TagStream(Ref<TTMModule> ttm, Settings s, std::optional<double> duration,
            std::uint64_t queueLimit)
      : ttm_(std::move(ttm)), settings_(std::move(s)), queue_(std::make_shared<TagQueue>()) {
    // Set before enable so the very first batch is measured against it.
    queue_->limit = queueLimit;
    if (duration) {
      // !(x > 0) also rejects NaN; e.g. duration 0.5 sets until_ half a second from now.
      if (!(*duration > 0)) throw std::invalid_argument("duration must be more than 0 s");
      until_ = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds(*duration));
    }
    // The worker's callback holds its own shared_ptr, so the queue stays alive for as long as the
    // library keeps the callback, even after this stream is gone.
    auto queue = queue_;
    withModule<TTMModule>(ttm_, [&](TTMModule& t) {
      enable(t, settings_, [queue](std::vector<Tag> batch) {
        // Empty batches are ignored, so next() never yields an empty array from a live stream.
        if (batch.empty()) return;
        std::lock_guard<std::mutex> lock(queue->mutex);
        const std::uint64_t bytes = batch.size() * sizeof(Tag);
        // A batch is dropped whole if it would take the total past the limit, even when part of it
        // would fit. With nothing queued, a single batch larger than the limit is still dropped.
        if (queue->limit != 0 && queue->bytes + bytes > queue->limit) {
          queue->dropped += batch.size();
          return;
        }
        queue->bytes += bytes;
        queue->batches.push_back(std::move(batch));
        // Wakes a next() waiting on the condition variable in its slice.
        queue->cv.notify_all();
      });
      return 0;
    });
    // close() and the destructor act only once this is set, that is after tagging was enabled.
    running_ = true;
  }
  ~TagStream() {
    // Skipped once the interpreter is finalized, since close() may raise Python errors.
    if (!running_ || !Py_IsInitialized()) return;
    try {
      close();
    } catch (...) {
      // A destructor can't raise, so any failure of close(), including a pending Python error, is
      // dropped.
      PyErr_Clear();
    }
  }

  // Each round first returns a queued batch. Only an empty queue lets ended_ end the iteration, so
  // batches queued before stop() or the end are still delivered.
  Typed<names::Tags> next() {
    for (;;) {
      warnDropped();
      if (auto batch = pop()) return toArray(*batch, settings_.unit, settings_.lsb);
      if (ended_) throw py::stop_iteration();
      bool timedOut = false;
      const bool ok = waitInterruptible(
          [&](std::chrono::milliseconds slice) {
            {
              std::unique_lock<std::mutex> lock(queue_->mutex);
              // While running, this waits on the condition variable. A timeout with the session
              // still open returns false, so waitInterruptible can check signals and the duration.
              if (!stopping_) {
                if (queue_->cv.wait_for(lock, slice, [&] { return !queue_->batches.empty(); })) {
                  return true;
                }
                // The instrument closed (from another thread): nothing more will come.
                if (!sessionOpen()) ended_ = true;
                return bool(ended_);
              }
              // After stop(), batches already queued come first; then the library's own queue is
              // waited on until it is empty.
              if (!queue_->batches.empty()) return true;
            }
            if (!sessionOpen()) {
              ended_ = true;
              return true;
            }
            try {
              Use<TTMModule> t(ttm_);
              // True once the library's queue is empty. Batches its last delivery put into this
              // stream's queue are still popped by the next round before ended_ stops iteration.
              ended_ = t->queue_waitEmpty(std::max(slice, std::chrono::milliseconds(1)));
            } catch (const closed_error&) {
              ended_ = true;
            }
            return bool(ended_);
          },
          stopping_ ? std::nullopt : until_, timedOut);
      if (!ok) {
        // On a signal the acquisition is closed and unread tags dropped before the pending
        // KeyboardInterrupt is raised.
        close();
        throw py::error_already_set();
      }
      // The duration elapsed: tagging stops, and the loop goes on delivering what the instrument
      // sent before.
      if (timedOut) stop();
    }
  }

  // Ends the acquisition; the tags the instrument sent before are still delivered.
  void stop() {
    // Repeated calls return early, so disable() runs once.
    if (stopping_) return;
    stopping_ = true;
    withModule<TTMModule>(ttm_, [](TTMModule& t) {
      t.disable();
      return 0;
    });
  }

  // Ends the acquisition and drops what was not read. Any thread may call it while another
  // iterates: that iteration then ends.
  void close() {
    // exchange lets only one caller proceed even when two threads close at once; the other returns
    // immediately.
    if (!running_.exchange(false)) return;
    // Set before the queue is cleared, so a next() running on another thread ends at its next
    // check.
    stopping_ = true;
    ended_ = true;
    {
      std::lock_guard<std::mutex> lock(queue_->mutex);
      queue_->batches.clear();
      queue_->bytes = 0;
    }
    // With the session closed there is no module left to stop.
    if (!sessionOpen()) return;
    try {
      // Also discards the library's queue. A signal while draining leaves a pending Python error,
      // raised here.
      if (!stopAndDrain(ttm_, true)) throw py::error_already_set();
    } catch (const closed_error&) {
      // The instrument closed meanwhile: so did the acquisition.
    }
  }

 private:
  bool sessionOpen() const {
    // The open flag is read under a shared lock of the session.
    std::shared_lock<std::shared_mutex> lock(ttm_.session->lock);
    return ttm_.session->open;
  }

  std::optional<std::vector<Tag>> pop() {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    if (queue_->batches.empty()) return std::nullopt;
    // Moves the front batch out under the lock and subtracts its bytes, keeping bytes equal to
    // what remains queued.
    std::vector<Tag> b = std::move(queue_->batches.front());
    queue_->batches.pop_front();
    queue_->bytes -= b.size() * sizeof(Tag);
    return b;
  }

 public:
  std::uint64_t dropped() const {
    // Locked because the worker increments dropped concurrently.
    std::lock_guard<std::mutex> lock(queue_->mutex);
    return queue_->dropped;
  }
  // Read without the lock: limit is written only in the constructor, before the worker starts.
  std::uint64_t queueLimit() const { return queue_->limit; }

 private:
  // A RuntimeWarning when tags were dropped since the last one, at most once a second.
  void warnDropped() {
    const auto now = std::chrono::steady_clock::now();
    // Rate limit: drops at t=0 and t=0.4 s give one warning at t=0; the second is reported at the
    // first call after t=1 s if the count still differs.
    if (warned_ && now - *warned_ < std::chrono::seconds(1)) return;
    const std::uint64_t dropped = this->dropped();
    // Warns only when the count changed since the last warning; warnedDropped_ starts at 0, so
    // nothing is said before the first drop.
    if (dropped == warnedDropped_) return;
    warned_ = now;
    warnedDropped_ = dropped;
    const std::string what = "time tags dropped: the batches were not read fast enough (" +
                             std::to_string(dropped) + " tags so far, queue_limit " +
                             std::to_string(queue_->limit) + " bytes)";
    // When warning filters turn RuntimeWarning into an error, PyErr_WarnEx returns nonzero and
    // that exception leaves next().
    if (PyErr_WarnEx(PyExc_RuntimeWarning, what.c_str(), 1) != 0) throw py::error_already_set();
  }

  Ref<TTMModule> ttm_;
  Settings settings_;
  std::shared_ptr<TagQueue> queue_;
  // Empty means no duration.
  std::optional<std::chrono::steady_clock::time_point> until_;
  // Atomic because close() may run on one thread while next() iterates on another. The three flags
  // are running (enabled and not yet closed), stopping (stop or close called) and ended (no more
  // batches will come).
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  // Time of the last drop warning; empty before the first.
  std::optional<std::chrono::steady_clock::time_point> warned_;
  std::uint64_t warnedDropped_ = 0;
};

// A time-tag file read in chunks.
class TagFile {
 public:
  explicit TagFile(const std::string& path) {
    std::uint64_t size = 0;
    {
      // Opening the reader and reading the file size run without the GIL; if stat fails, size
      // stays 0.
      NoGil nogil;
      reader_ = std::make_unique<TTMFileReader>(path);
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    }
    // A file cut off inside a record: its complete records are read, and that is said.
    const std::string w = ttmfile::partialRecordWarning(path, size, reader_->trailing_bytes());
    // A warning that the filters turn into an error makes the constructor fail.
    if (!w.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, w.c_str(), 1) != 0) {
      throw py::error_already_set();
    }
  }
  py::dict header() const {
    const auto& h = get().get_header();
    py::dict d;
    d["acquisition_start_ms"] = h.acquisitionStartMs;
    d["file_index"] = h.fileIndex;
    d["tdc_period_fs"] = h.tdcPeriodFs;
    d["conversion_factor"] = h.conversionFactor;
    d["fine_bits"] = h.fineBits;
    d["channel_count"] = h.channelCount;
    d["final"] = h.final;
    d["lost_events"] = h.lostEvents;
    // The header's unit is in femtoseconds, e.g. 1000 fs gives 1e-12 s.
    d["unit_s"] = h.unitFs() * 1e-15;
    return d;
  }
  // Records in the whole file, not those left to read.
  std::uint64_t records() const { return get().record_count(); }
  // The next `max` records (all that are left when max < 0).
  Typed<names::Tags> read(long long max, const std::string& unitName) {
    TTMFileReader& r = get();
    const Unit unit = unitArg(unitName);
    const double scale = r.get_header().unitFs() * 1e-15;
    // Example: 100000 records with 30000 consumed leaves 70000; max -1 reads them all, max 5000
    // reads 5000.
    const std::uint64_t left = r.record_count() - consumed_;
    const std::uint64_t n =
        max < 0 ? left : std::min<std::uint64_t>(left, static_cast<std::uint64_t>(max));
    py::array out(tagDtype(unit), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
    std::size_t at = 0;
    {
      NoGil nogil;
      std::vector<Tag> chunk;
      while (at < n) {
        // At most 65536 records per library call, so the chunk buffer stays bounded while out
        // grows to n.
        const std::size_t got = r.read(chunk, std::min<std::uint64_t>(n - at, 1u << 16));
        // A read of 0 before n stops the loop, and the array is shrunk to what was read.
        if (got == 0) break;
        fill(out, at, chunk.data(), got, unit, scale);
        at += got;
      }
    }
    // Advances by what was actually read, so the next call continues there.
    consumed_ += at;
    if (at < n) out.resize({static_cast<py::ssize_t>(at)});
    return asBatch(std::move(out), unit, scale);
  }
  // Later calls fail through get() with 'the file is closed'.
  void close() { reader_.reset(); }

 private:
  TTMFileReader& get() const {
    if (!reader_) throw std::logic_error("the file is closed");
    return *reader_;
  }
  std::unique_ptr<TTMFileReader> reader_;
  std::uint64_t consumed_ = 0;
};

}  // namespace

// A recording read back through the formats library (tdc.Recording is built on it): the
// library's checks of patterns, missing files, time units and the index hold here too.
[[noreturn]] void raiseRecording(const tdcformats::RecordingError& e) {
  const std::string what = e.what();
  // A recording error counts as a missing file when it is a MissingFilesError or its message holds
  // 'no file' or the system's ENOENT text; anything else becomes ValueError.
  const bool missing = dynamic_cast<const tdcformats::MissingFilesError*>(&e) != nullptr ||
                       what.find("no file") != std::string::npos ||
                       what.find(std::strerror(ENOENT)) != std::string::npos;
  PyErr_SetString(missing ? PyExc_FileNotFoundError : PyExc_ValueError, what.c_str());
  throw py::error_already_set();
}

namespace {

class SeriesReader {
 public:
  SeriesReader(const std::vector<std::string>& args, bool skipMissing) {
    tdcformats::Series::Options o;
    o.skipMissing = skipMissing;
    try {
      // NoGil sits inside the try, so unwinding restores the GIL before the catch calls
      // raiseRecording, which sets a Python error.
      NoGil nogil;
      series_.emplace(tdcformats::expandRecording(args), o);
    } catch (const tdcformats::RecordingError& e) {
      raiseRecording(e);
    }
  }
  void cut(std::optional<double> from, std::optional<double> to) {
    try {
      series_->cut(from, to);
    } catch (const tdcformats::RecordingError& e) {
      raiseRecording(e);
    }
  }
  Typed<names::Tags> read(long long max, const std::string& unitName) {
    const Unit unit = unitArg(unitName);
    // Unlike TimeTagFile.read, a negative count is refused rather than meaning everything.
    if (max <= 0) throw std::invalid_argument("chunk_size must be positive");
    const double scale = series_->unitSeconds();
    try {
      NoGil nogil;
      // Capped at 2^26 tags per call, e.g. max 10^9 reads at most 67108864. batch_ is reused
      // between calls, so its capacity carries over.
      series_->read(batch_, static_cast<std::size_t>(std::min<long long>(max, 1 << 26)));
    } catch (const tdcformats::RecordingError& e) {
      raiseRecording(e);
    }
    // Sized by what the series actually returned, which may be fewer than max.
    py::array out(tagDtype(unit),
                  std::vector<py::ssize_t>{static_cast<py::ssize_t>(batch_.size())});
    fill(out, 0, batch_.data(), batch_.size(), unit, scale);
    return asBatch(std::move(out), unit, scale);
  }
  const tdcformats::Series& series() const { return *series_; }

 private:
  std::optional<tdcformats::Series> series_;
  std::vector<Tag> batch_;
};

}  // namespace

void bindTimeTags(py::module_& m) {
  py::class_<TagStream>(m, "TagStream",
                        "A running time-tag acquisition: iterate for batches (numpy structured "
                        "arrays of channel, edge, time). Leaving the with block or close() "
                        "stops it.")
      .def("__iter__", [](TagStream& s) -> TagStream& { return s; })
      .def("__next__", &TagStream::next)
      .def("stop", &TagStream::stop,
           "Ends the acquisition; iteration goes on with the tags sent before, then ends.")
      .def("close", &TagStream::close, "Ends the acquisition and drops what was not read.")
      .def_property_readonly("dropped", &TagStream::dropped,
                             "Tags dropped because the batches waiting to be read exceeded "
                             "queue_limit.")
      .def_property_readonly("queue_limit", &TagStream::queueLimit,
                             "Bytes of batches that may wait to be read (0: no limit).")
      .def("__enter__", [](TagStream& s) -> TagStream& { return s; })
      .def("__exit__", [](TagStream& s, py::args) { s.close(); });

  py::class_<Ref<TTMModule>, ModuleRef>(m, "TimeTagger",
                                        "Time tagging of every detected edge of the channels.")
      .def(
          "stream",
          [](const Ref<TTMModule>& r, Typed<names::TagChannels> channels,
             std::optional<double> duration, const std::string& unit, bool syncReconstruct,
             std::uint64_t queueLimit) {
            // Settings are resolved before the stream starts, so bad channels or a bad unit raise
            // before tagging is enabled.
            return std::make_unique<TagStream>(r, settings(r, channels, unit, syncReconstruct),
                                               duration, queueLimit);
          },
          py::arg("channels") = py::none(), py::arg("duration") = py::none(),
          py::arg("unit") = "int", py::arg("sync_reconstruct") = true,
          py::arg("queue_limit") = std::uint64_t(1) << 30,
          R"(Starts tagging and returns a TagStream, a blocking iterator of batches.

channels: None (every channel, rising), a list of channels (rising) or {channel: edge}.
duration: seconds after which the acquisition stops by itself (None: until stop()/close()).
unit: 'int' (time as int64 in the TDC's time unit, exact however long the run), 's' (float64
    seconds, which lose the time unit's resolution after some hours) or 'raw' (uint64).
    Batches are tdc.TagBatch arrays: `batch.time_unit` is the seconds of one unit and
    `batch.seconds` the times in seconds.
sync_reconstruct: insert the SYNC events (channel 0) at the measured SYNC period.
queue_limit: bytes of batches waiting to be read (1 GiB; 0: no limit). Past it a new batch
    is dropped whole, its tags counted in the stream's `dropped` and a RuntimeWarning given at
    most once a second, as the library does with its own queues.
Each batch is a numpy structured array with fields channel (u1), edge (u1: 1 rising,
2 falling) and time.)")
      .def(
          "start",
          [](const Ref<TTMModule>& r, Typed<names::TagsCallback> callback,
             Typed<names::TagChannels> channels, const std::string& unit, bool syncReconstruct) {
            // Settings are checked before the callback, so a bad channel or unit raises first.
            const Settings s = settings(r, channels, unit, syncReconstruct);
            if (!PyCallable_Check(callback.obj.ptr())) {
              throw py::type_error("callback: expected a callable, got " + typeName(callback));
            }
            PyCallback call(py::reinterpret_borrow<py::function>(callback.obj));
            withModule<TTMModule>(r, [&](TTMModule& t) {
              enable(t, s, [call, unit = s.unit, lsb = s.lsb](std::vector<Tag> batch) {
                // The array is built only inside the argument builder handed to call, not on entry
                // to the worker callback; the builder captures the batch by reference.
                call([&] { return py::make_tuple(toArray(batch, unit, lsb).obj); });
              });
              return 0;
            });
          },
          py::arg("callback"), py::arg("channels") = py::none(), py::arg("unit") = "int",
          py::arg("sync_reconstruct") = true,
          "Starts tagging; callback(batch) runs on a library thread for every batch until "
          "stop(). An exception in the callback is reported (sys.unraisablehook) and tagging "
          "goes on.")
      .def(
          "stop",
          [](const Ref<TTMModule>& r) {
            // Without discard, this returns only once every queued batch went to the callback, or
            // raises on a signal.
            if (!stopAndDrain(r, false)) throw py::error_already_set();
          },
          "Stops tagging; returns once the last batch was delivered.")
      .def(
          "record",
          [](const Ref<TTMModule>& r, const std::string& path, double time,
             const std::optional<std::string>& format, Typed<names::TagChannels> channels,
             unsigned int maxFiles, std::uint64_t maxFileSize, bool syncReconstruct,
             bool overwrite) {
            // !(time > 0) also rejects NaN.
            if (!(time > 0)) throw std::invalid_argument("time must be more than 0 s");
            // The rotation's file count is a uint16, so 65535 is the largest.
            if (maxFiles == 0 || maxFiles > 65535) {
              throw std::invalid_argument("max_files must be 1-65535");
            }
            // The format given, or the one the name's extension stands for; a name of another
            // format's extension is refused with the other checks.
            std::optional<tdcformats::FileFormat> given;
            // Comparing an empty optional with a string is false, so None falls through to the
            // extension.
            if (format == "binary") {
              given = tdcformats::FileFormat::Binary;
            } else if (format == "csv") {
              given = tdcformats::FileFormat::Csv;
            } else if (format) {
              throw std::invalid_argument("format '" + *format + "' is not 'binary' or 'csv'");
            }
            // Precedence: the given format, then the path's extension, then binary. E.g. 'run.csv'
            // gives CSV, 'run.dat' binary, and 'run.h5' Photon-HDF5, refused next.
            const auto chosen = given.value_or(
                tdcformats::formatOfName(path).value_or(tdcformats::FileFormat::Binary));
            if (chosen == tdcformats::FileFormat::PhotonHdf5) {
              throw std::invalid_argument(
                  path +
                  ": record() writes binary or CSV files, not Photon-HDF5 (its extension): "
                  "name the file .ttm or .csv, or convert the recording with tdc convert");
            }
            // Every name the recording may give a file, before anything is written.
            tdcformats::RecordingPlan plan;
            // The maximum file count and size; a time limit of 0 s is passed, since the wait below
            // bounds the duration.
            const tdcformats::Rotation rotation{static_cast<std::uint16_t>(maxFiles), maxFileSize,
                                                std::chrono::seconds(0)};
            if (chosen == tdcformats::FileFormat::Csv) {
              plan.csv(path, rotation);
            } else {
              plan.binary(path, rotation);
            }
            // Set before check(), so existing files are refused only when overwrite is false.
            plan.overwrite(overwrite);
            // Maps the planner's refusals to Python: Exists becomes FileExistsError with a hint,
            // NotWritable a file error on the first file, anything else ValueError.
            const auto refused = [&](const tdcformats::RecordingRefused& e) {
              using Reason = tdcformats::RecordingRefused::Reason;
              if (e.reason == Reason::Exists) {
                PyErr_SetString(
                    PyExc_FileExistsError,
                    (std::string(e.what()) + ", or pass overwrite=True to replace the files")
                        .c_str());
                throw py::error_already_set();
              }
              // A place that can't be written fails as the first file's creation would.
              if (e.reason == Reason::NotWritable) {
                throw file_error(e.code, e.firstFile);
              }
              throw std::invalid_argument(e.what());
            };
            try {
              // Runs before settings() and before tagging is enabled, so a refusal writes nothing.
              plan.check();
            } catch (const tdcformats::RecordingRefused& e) {
              refused(e);
            }
            // Always 'raw': the recording writes the library's tags as they come, in LSB units,
            // whatever unit a stream would use.
            Settings s = settings(r, channels, "raw", syncReconstruct);
            std::shared_ptr<tdcformats::Recording> recording;
            withModule<TTMModule>(r, [&](TTMModule& t) {
              try {
                // start() can raise the same refusals as check(), mapped the same way; a sink that
                // fails to open becomes a file error.
                recording = plan.start(&t);
              } catch (const tdcformats::RecordingRefused& e) {
                refused(e);
              } catch (const tdcformats::SinkFailed& e) {
                throw file_error(e.code, e.file);
              }
              // The callback holds the recording by shared_ptr, so the writer lives as long as the
              // worker keeps the callback.
              enable(t, s, [recording](std::vector<Tag> batch) { recording->write(batch); });
              return 0;
            });
            // At interpreter exit, a recording of a thread the interpreter abandons still gets
            // its tail and its final header.
            registerAtExit(recording.get(), [r, recording] {
              try {
                // Drains before close so the final header counts every tag; a signal at exit is
                // cleared.
                if (!stopAndDrain(r, false)) PyErr_Clear();  // a signal at exit: drained enough
              } catch (const std::exception&) {
                // Closed meanwhile: the files are completed all the same.
              }
              NoGil nogil;
              recording->close(std::nullopt);  // writes the final header
            });
            bool timedOut = false;
            const auto deadline =
                std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds(time));
            // Ends at the deadline (timedOut, the normal end) or when the recording reports itself
            // complete, e.g. every file full; false means a signal.
            const bool ok = waitInterruptible(
                [&](std::chrono::milliseconds slice) { return recording->waitComplete(slice); },
                deadline, timedOut);
            // Removed before the normal stop below, so the exit hook can't close the recording a
            // second time.
            unregisterAtExit(recording.get());
            // Ctrl-C: the interrupt is raised once the files are closed, with what they hold.
            std::optional<py::error_already_set> interrupt;
            // error_already_set takes the pending interrupt and clears it, so the stopping and
            // closing below run with no Python error set.
            if (!ok) interrupt.emplace();
            bool drained = false;
            try {
              drained = stopAndDrain(r, false);
            } catch (...) {
              // If stopping fails, the recording is still abandoned and closed before the error
              // propagates.
              recording->abandon();
              recording->close(std::nullopt);
              throw;
            }
            if (!drained) {
              // A Ctrl-C while draining: one interrupt is enough.
              if (interrupt) {
                // A second Ctrl-C during the drain is cleared; the first one is raised.
                PyErr_Clear();
              } else {
                interrupt.emplace();
              }
            }
            py::dict out;
            {
              NoGil nogil;
              // After an interrupted wait or drain the recording is abandoned before close; close
              // still writes the final header.
              if (!ok || !drained) recording->abandon();
              const auto result = recording->close(std::nullopt);  // writes the final header
              // The plan holds one sink, binary or CSV, so its result is the first.
              const tdcformats::SinkResult& w = result.sinks.front();
              // The GIL is taken back only to fill the dict, after close finished without it.
              py::gil_scoped_acquire gil;
              out["files"] = w.files;
              out["records"] = w.tags;
              out["unstored"] = w.unstored;
              out["bytes"] = w.bytes;
              out["failed"] = w.failed;
            }
            if (interrupt) {
              // The dict of what the files hold is attached to the KeyboardInterrupt as `partial`.
              py::setattr(interrupt->value(), "partial", out);
              throw *interrupt;
            }
            // Checked only after the files are closed, so a failure is raised with the files
            // completed as far as possible.
            if (out["failed"].cast<bool>()) {
              throw std::runtime_error("writing the time-tag file failed (see the log)");
            }
            return Typed<names::AnyDict>(out);
          },
          py::arg("path"), py::arg("time"), py::arg("format") = py::none(),
          py::arg("channels") = py::none(), py::arg("max_files") = 1, py::arg("max_file_size") = 0,
          py::arg("sync_reconstruct") = true, py::arg("overwrite") = false,
          R"(Records time tags into a file for `time` seconds (or until max_files files of
max_file_size bytes are full); returns a dict of files, records, unstored, bytes.

A file that exists under any name the recording may give its files raises FileExistsError before
anything is written, unless overwrite=True. A pattern that can't number the files, or makes names
too long for the file system, raises ValueError.

format: 'binary' (read back with tdc.read_timetags) or 'csv'; None (the default) takes it from the
extension of the path (.csv CSV, else binary). A format that the extension contradicts (.ttm or
.bin binary, .csv CSV, .h5 or .hdf5 Photon-HDF5) raises ValueError naming both. With max_files > 1 the path is a
format string numbering the files, e.g. 'run_{:03d}.ttm'. Tags are stored in TDC LSB units.
Ctrl-C stops the recording and raises KeyboardInterrupt once the files are closed; its `partial`
attribute is the dict of what they hold.)")
      .def_property_readonly(
          "captured",
          [](const Ref<TTMModule>& r) {
            return withModule<TTMModule>(r, [](TTMModule& t) { return t.captured_events(); });
          },
          "Tags delivered since the last start.")
      .def_property_readonly(
          "lost",
          [](const Ref<TTMModule>& r) {
            return withModule<TTMModule>(r, [](TTMModule& t) { return t.lost_events(); });
          },
          "Events the hardware lost since the last start.");

  py::class_<SeriesReader>(m, "_Series", "The files of a recording read as one (tdc.Recording).")
      .def(py::init<const std::vector<std::string>&, bool>(), py::arg("files"),
           py::arg("skip_missing") = false)
      .def("cut", &SeriesReader::cut, py::arg("start"), py::arg("stop"))
      .def("read", &SeriesReader::read, py::arg("max"), py::arg("unit") = "int")
      .def_property_readonly("unit_s",
                             [](const SeriesReader& r) { return r.series().unitSeconds(); })
      .def_property_readonly("count", [](const SeriesReader& r) { return r.series().count(); })
      .def_property_readonly("origin", [](const SeriesReader& r) { return r.series().origin(); })
      .def_property_readonly("latest", [](const SeriesReader& r) { return r.series().latest(); })
      .def_property_readonly("names", [](const SeriesReader& r) { return r.series().names(); })
      .def_property_readonly("files_read",
                             [](const SeriesReader& r) { return r.series().filesRead(); })
      .def_property_readonly("warnings",
                             [](const SeriesReader& r) { return r.series().warnings(); });

  py::class_<TagFile>(m, "TimeTagFile", "A binary time-tag file, read in chunks.")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def_property_readonly(
          "header", [](const TagFile& f) { return Typed<names::AnyDict>(f.header()); },
          "The file's header as a dict.")
      .def_property_readonly("record_count", &TagFile::records, "Tags in the file.")
      .def(
          "read", &TagFile::read, py::arg("count") = -1, py::arg("unit") = "int",
          "The next `count` tags (all that are left when negative) as a structured array; "
          "empty at the end. unit: 'int' (int64 in the file's time unit, `time_unit` seconds), 's' "
          "(float64 seconds) or 'raw' (uint64).")
      .def("close", &TagFile::close)
      .def("__enter__", [](TagFile& f) -> TagFile& { return f; })
      .def("__exit__", [](TagFile& f, py::args) { f.close(); });

  m.def(
      "_count_tags_cpp",
      [](const Ref<TTMModule>& r, double time, py::object channels) {
        // The C++ callback path alone, for the speed comparison: counts the tags delivered.
        auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
        // Raw unit with SYNC reconstruction; the callback only adds each batch's size, so no
        // conversion or Python call is measured.
        const Settings s = settings(r, channels, "raw", true);
        const auto start = std::chrono::steady_clock::now();
        withModule<TTMModule>(r, [&](TTMModule& t) {
          enable(t, s, [count](std::vector<Tag> batch) { *count += batch.size(); });
          return 0;
        });
        bool timedOut = false;
        const auto deadline =
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds(time));
        const bool ok = waitInterruptible(
            [](std::chrono::milliseconds slice) {
              // Always returns false, so the wait lasts until the deadline or a signal.
              std::this_thread::sleep_for(slice);
              return false;
            },
            deadline, timedOut);
        // The drain runs before either error is raised, so Ctrl-C still stops tagging first.
        if (!stopAndDrain(r, false) || !ok) throw py::error_already_set();
        // Measured from before enable to after the drain, so the drain's time is included.
        const double elapsed = seconds(std::chrono::steady_clock::now() - start).count();
        return std::make_pair(count->load(), elapsed);
      },
      py::arg("timetagger"), py::arg("time"), py::arg("channels") = py::none());
}

}  // namespace pytdc
