// Publishing time tags and histograms to read-only subscribers, and subscribing: the network
// side of `tdc ... --publish` and `tdc watch`, from Python. Tag batches arrive as tdc.TagBatch
// arrays like those of a local stream (int64 times in the publisher's time unit).
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "publish.h"
#include "pytdc.h"
#include "remote/remote.h"

namespace pytdc {
namespace {

namespace pub = tdcpublish;

// Name tags for Typed<...> arguments and results: pybind11 signatures and help() show each `name`
// text instead of a bare object type, while the value passes through unconverted.
struct TimeTaggerName {
  static constexpr auto name = py::detail::const_name("tdc.TimeTagger");
};
struct BatchName {
  static constexpr auto name = py::detail::const_name("tdc.TagBatch");
};
struct HistogramLikeName {
  static constexpr auto name =
      py::detail::const_name("tdc.Histogram | tdc.HistogramWindow | tdc.PublishedHistogram");
};
// The result of Subscriber.next(), which returns None on timeout or at the end; ItemName below is
// for __next__, which raises instead of returning None.
struct MessageName {
  static constexpr auto name =
      py::detail::const_name("tdc.TagBatch | tdc.PublishedHistogram | None");
};
struct ItemName {
  static constexpr auto name = py::detail::const_name("tdc.TagBatch | tdc.PublishedHistogram");
};
struct DictName {
  static constexpr auto name = py::detail::const_name("dict[str, Any]");
};

// Layout of one element of a batch with integer times (tdc.TAG_DTYPE_INT or TAG_DTYPE_RAW).
struct IntTag {
  // toBatch and publish read numpy element memory directly as IntTag, so the tag dtypes must put
  // channel at byte 0, edge at byte 1 and time at byte 8 in a 16-byte element; the static_assert
  // pins the size.
  std::uint8_t channel;
  std::uint8_t edge;
  std::uint8_t pad[6];
  std::int64_t time;
};
static_assert(sizeof(IntTag) == 16);

// A std::system_error of the network code as the Python exception that fits.
[[noreturn]] void rethrowNetwork(const std::system_error& e, const std::string& what) {
  // insecure_bind becomes ValueError, matching the constructor's documented refusal of a
  // non-loopback endpoint without keys; any other network error becomes RuntimeError with `what`
  // in front of the library's text.
  if (e.code() == hwlink_remote::make_error_code(hwlink_remote::error::insecure_bind)) {
    throw py::value_error(what + ": " + e.what());
  }
  throw std::runtime_error(what + ": " + e.what());
}

// One histogram as published.
struct Published {
  // Holds copies of the received bins; edges has one more element than counts.
  py::array_t<std::uint64_t> counts;
  py::array_t<double> edges;
  // Window number and flags are copied as received; the docstrings in bindPublish give their
  // meaning to Python.
  std::uint32_t window = 0;
  bool running = false, overflow = false, lost = false;
};

// Builds an int64 tdc.TagBatch from a received batch: fills a TAG_DTYPE_INT array, then hands it
// with the time unit in seconds to tdc._tag_batch.
py::object toBatch(const pub::TagBatch& b) {
  // Looked up once and never destroyed, so no destructor releases a Python reference after the
  // interpreter has finalized.
  static py::object* const make = new py::object(py::module_::import("tdc").attr("_tag_batch"));
  static py::object* const dtype = new py::object(py::module_::import("tdc").attr("TAG_DTYPE_INT"));
  py::array out(py::dtype::from_args(*dtype),
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(b.tags.size())});
  auto* p = static_cast<IntTag*>(out.mutable_data());
  for (std::size_t i = 0; i < b.tags.size(); ++i) {
    const auto& t = b.tags[i];
    // `{}` zeroes the six pad bytes, so the array carries no uninitialized memory.
    p[i] = IntTag{
        t.channel, static_cast<std::uint8_t>(t.edge), {}, static_cast<std::int64_t>(t.timestamp)};
  }
  // The publisher's unit is in picoseconds; for example, unitPs 62.5 gives a time_unit of 6.25e-11
  // s.
  return (*make)(std::move(out), b.unitPs * 1e-12);
}

// Rebuilds n+1 evenly spaced edges from the left edge and the bin width, because publishHistogram
// sends only those two numbers. For example, leftS 0, binWidthS 1e-9 and 3 bins give edges 0,
// 1e-9, 2e-9 and 3e-9.
Published toHistogram(const pub::Histogram& h) {
  Published out;
  const std::size_t n = h.bins.size();
  // This array_t constructor copies the n bins into a new numpy array, so the result does not
  // depend on h.
  out.counts = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(n), h.bins.data());
  out.edges = py::array_t<double>(static_cast<py::ssize_t>(n + 1));
  auto e = out.edges.mutable_unchecked<1>();
  for (std::size_t i = 0; i <= n; ++i) {
    e(static_cast<py::ssize_t>(i)) = h.leftS + static_cast<double>(i) * h.binWidthS;
  }
  out.window = h.window;
  out.running = h.running;
  out.overflow = h.overflow;
  out.lost = h.windowsLost;
  return out;
}

// Wraps a pub::Publisher. Each use holds closeMutex_ shared and runs without the GIL; close()
// takes it exclusively, so it waits for uses in progress, and later uses fail with "the publisher
// is closed".
class Publisher {
 public:
  Publisher(const std::string& bind, std::optional<std::string> keys, int highWaterMark,
            double heartbeat, unsigned int channelCount)
      : channelCount_(channelCount) {
    // The checks run before the GIL is released, so a bad argument raises ValueError without
    // touching the network.
    if (highWaterMark < 1) throw py::value_error("high_water_mark must be 1 or more");
    // The negated form also rejects NaN, which fails both comparisons.
    if (!(heartbeat >= 0.001 && heartbeat <= 3600)) {
      throw py::value_error("heartbeat must be 1 ms to 3600 s");
    }
    if (channelCount < 1 || channelCount > 256) {
      throw py::value_error("channel_count must be 1-256");
    }
    pub::PublisherOptions o;
    o.bind = bind;
    o.highWaterMark = highWaterMark;
    // Seconds are truncated to whole milliseconds: 0.0015 s gives 1 ms, and 2.5 s gives 2500 ms.
    o.heartbeat = std::chrono::milliseconds(static_cast<long long>(heartbeat * 1000));
    // Reading the key files and binding run without the GIL. An exception thrown from here on
    // restores the GIL while unwinding, before pybind11 translates it.
    NoGil nogil;
    if (keys) o.keys = hwlink_remote::readServerKeys(*keys);
    try {
      p_ = std::make_unique<pub::Publisher>(std::move(o));
    } catch (const std::system_error& e) {
      rethrowNetwork(e, "can't publish on " + bind);
    }
  }

  // Runs f(publisher) without the GIL; close() from another thread waits for it.
  template <class F>
  auto use(F&& f) const {
    NoGil nogil;
    std::shared_lock<std::shared_mutex> lock(closeMutex_);
    if (!p_) throw std::logic_error("the publisher is closed");
    return f(*p_);
  }
  void checkOpen() const {
    // Fails fast on a closed publisher before the methods below do any Python-side work.
    use([](pub::Publisher&) { return 0; });
  }
  std::string endpoint() const {
    return use([](pub::Publisher& p) { return p.endpoint(); });
  }
  std::size_t subscribers() const {
    return use([](pub::Publisher& p) { return p.subscribers(); });
  }
  std::uint64_t tagsPublished() const {
    return use([](pub::Publisher& p) { return p.tagsPublished(); });
  }

  // Waits in slices, taking closeMutex_ shared for one slice at a time, so close() from another
  // thread can get in between slices and end the wait with "the publisher is closed".
  bool waitForSubscribers(std::size_t n, std::optional<double> timeout) {
    checkOpen();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) {
      // Also rejects NaN. Timeout 0 sets the deadline to now, so the result depends on the final
      // subscriber count check.
      if (!(*timeout >= 0)) throw py::value_error("timeout must be 0 s or more");
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds(*timeout));
    }
    bool timedOut = false;
    const bool ok = waitInterruptible(
        [&](std::chrono::milliseconds slice) {
          std::shared_lock<std::shared_mutex> lock(closeMutex_);
          if (!p_) throw std::logic_error("the publisher is closed");
          // A slice of 0 ms is raised to 1 ms, so the last slice before the deadline still waits
          // briefly instead of passing a zero wait.
          return p_->waitForSubscribers(n, std::max(slice, std::chrono::milliseconds(1)));
        },
        deadline, timedOut);
    // A signal handler raised, typically KeyboardInterrupt on Ctrl-C; the Python error is already
    // set.
    if (!ok) throw py::error_already_set();
    // After a timeout the count is checked once more, so a subscriber that arrived during the last
    // slice still yields True.
    return !timedOut || subscribers() >= n;
  }

  // A batch with integer times (unit 'int' or 'raw') and its time_unit.
  void publish(py::handle batch, std::uint64_t lost) {
    checkOpen();
    // The module is imported on each call, to compare the batch's dtype with the two tag dtypes it
    // defines.
    const py::object tdcModule = py::module_::import("tdc");
    if (!py::isinstance<py::array>(batch)) {
      throw py::type_error("batch: expected a tdc.TagBatch, got " + typeName(batch));
    }
    auto array = py::reinterpret_borrow<py::array>(batch);
    const py::object dtype = array.attr("dtype");
    if (!dtype.equal(tdcModule.attr("TAG_DTYPE_INT")) &&
        !dtype.equal(tdcModule.attr("TAG_DTYPE_RAW"))) {
      throw py::value_error(
          "batch: times must be integers in the time unit (a stream's unit 'int' or 'raw'), "
          "got dtype " +
          py::str(dtype).cast<std::string>());
    }
    // The time unit is read from the batch object: a plain numpy array without time_unit is
    // refused, even when its dtype matches.
    const py::object unit = py::getattr(batch, "time_unit", py::none());
    if (unit.is_none()) throw py::value_error("batch: no time_unit (expected a tdc.TagBatch)");
    // Converted to picoseconds, the unit setTagFormat is given. NaN and values of 0 or less fail
    // the next check.
    const double unitPs = unit.cast<double>() * 1e12;
    if (!(unitPs > 0)) throw py::value_error("batch: time_unit must be more than 0 s");
    // ensure returns a C-contiguous array, copying a strided view if needed, because the loop
    // below indexes the data as a packed IntTag array.
    array = py::array::ensure(array, py::array::c_style);
    if (!array) throw py::error_already_set();
    const auto n = static_cast<std::size_t>(array.size());
    std::vector<TTMMeasurement> tags(n);
    const auto* src = static_cast<const IntTag*>(array.data());
    // The whole batch is validated and converted before anything is sent, so a bad tag anywhere
    // means none of the batch is published.
    for (std::size_t i = 0; i < n; ++i) {
      const IntTag& t = src[i];
      // channelCount_ is at most 256, so a uint8 channel fits below it when the count is 256.
      if (t.channel >= channelCount_) {
        throw py::value_error("batch: channel " + std::to_string(t.channel) +
                              " is not below channel_count " + std::to_string(channelCount_));
      }
      if (t.edge != TDCChannel::RISING && t.edge != TDCChannel::FALLING) {
        throw py::value_error("batch: edge " + std::to_string(t.edge) +
                              " is not 1 (rising) or 2 (falling)");
      }
      if (t.time < 0) throw py::value_error("batch: negative time " + std::to_string(t.time));
      tags[i] = TTMMeasurement(t.channel, static_cast<TDCChannel::edgeTrigger_type>(t.edge),
                               static_cast<std::uint64_t>(t.time));
    }
    // channelCount_ is read here while the GIL is held; the lambda runs without it.
    const unsigned int channelCount = channelCount_;
    use([&](pub::Publisher& p) {
      // formatMutex_ keeps setTagFormat and publish together, so a concurrent publish with another
      // unit or channel count cannot slip in between them.
      std::lock_guard<std::mutex> lock(formatMutex_);
      p.setTagFormat(unitPs, channelCount);
      p.publish(tags, lost);
      return 0;
    });
  }

  // Duck-typed: any object with `counts` and `edges` works. counts is force-cast to uint64 and
  // edges to double, both C-contiguous. window, running or last, overflow and lost are optional
  // attributes.
  void publishHistogram(py::handle h) {
    checkOpen();
    pub::Histogram out;
    const auto counts =
        py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(
            h.attr("counts"));
    const auto edges =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(h.attr("edges"));
    // A failed conversion leaves a Python error set, which is raised as it is.
    if (!counts || !edges) throw py::error_already_set();
    const auto n = static_cast<std::size_t>(counts.size());
    // At least one bin, and exactly one more edge than counts.
    if (static_cast<std::size_t>(edges.size()) != n + 1 || n == 0) {
      throw py::value_error("histogram: expected counts and one more edges, with a bin at least");
    }
    out.bins.assign(counts.data(), counts.data() + n);
    out.leftS = edges.at(0);
    // Only the first two edges are used. The subscriber rebuilds all edges as leftS + i*binWidthS
    // in toHistogram, so edges that are not evenly spaced arrive differently.
    out.binWidthS = edges.at(1) - edges.at(0);
    out.window = py::getattr(h, "window", py::int_(0)).cast<std::uint32_t>();
    // An acquired Histogram is complete: published as the last snapshot.
    out.running = py::hasattr(h, "last") ? !py::getattr(h, "last").cast<bool>()
                                         : py::getattr(h, "running", py::bool_(false)).cast<bool>();
    out.overflow = py::getattr(h, "overflow", py::bool_(false)).cast<bool>();
    out.windowsLost = py::getattr(h, "lost", py::bool_(false)).cast<bool>();
    // The histogram is sent under the shared lock only; formatMutex_ is not needed because no tag
    // format goes with it.
    use([&](pub::Publisher& p) {
      p.publish(out);
      return 0;
    });
  }

  void publishEnd(std::uint64_t lost) {
    use([&](pub::Publisher& p) {
      p.publishEnd(lost);
      return 0;
    });
  }

  // Streams the tagger's batches to the subscribers for `duration` seconds, then the end.
  py::dict publishTimetags(py::object tagger, double duration, py::object channels,
                           bool syncReconstruct) {
    // Publishes under the format and channel count of the instrument. Batches come from
    // tagger.stream with unit "int", so each one passes publish's dtype check.
    checkOpen();
    if (!py::isinstance<Ref<TTMModule>>(tagger)) {
      throw py::type_error("timetagger: expected a tdc.TimeTagger, got " + typeName(tagger));
    }
    const auto& ref = tagger.cast<const Ref<TTMModule>&>();
    unsigned int count = 0;
    // Under a lease of the instrument and without the GIL, takes the channel count of the first
    // TDCModule in the backend's module list.
    withModule<TTMModule>(ref, [&](TTMModule&) {
      for (const auto& m : ref.session->backend->getModules()) {
        if (auto* t = dynamic_cast<TDCModule*>(m.get())) {
          count = t->ch_num;
          break;
        }
      }
      return 0;
    });
    if (count == 0) throw std::runtime_error("the instrument has no TDC");
    // Capped at 256 because a tag's channel is a uint8 and the constructor's range is 1-256. This
    // overwrites the channel count given to the constructor for later publish calls too.
    channelCount_ = std::min(count, 256u);
    py::object stream = tagger.attr("stream")(
        py::arg("channels") = channels, py::arg("duration") = duration, py::arg("unit") = "int",
        py::arg("sync_reconstruct") = syncReconstruct);
    std::uint64_t batches = 0;
    // Re-read before every publish and at the end, so each message carries the instrument's lost
    // count at that moment.
    const auto lost = [&] { return tagger.attr("lost").cast<std::uint64_t>(); };
    const auto summary = [&] {
      py::dict out;
      out["batches"] = batches;
      // Taken from the publisher's own counter rather than counted in this loop.
      out["tags"] = tagsPublished();
      out["lost"] = lost();
      return out;
    };
    try {
      for (auto batch : stream) {
        publish(batch, lost());
        ++batches;
      }
    } catch (py::error_already_set& e) {
      // Ctrl-C (or another error): the subscribers learn that the acquisition ended.
      py::error_already_set failure = std::move(e);
      stream.attr("close")();
      publishEnd(lost());
      // Only a KeyboardInterrupt gets the `partial` summary; other errors propagate without it.
      if (failure.matches(PyExc_KeyboardInterrupt)) {
        py::setattr(failure.value(), "partial", summary());
      }
      throw failure;
    }
    // On a normal finish the stream is closed before the end message is sent, the same order as on
    // failure.
    stream.attr("close")();
    publishEnd(lost());
    return summary();
  }

  // close() releases the GIL, so it is called only while the interpreter is alive and this thread
  // holds the GIL. Otherwise p_ is destroyed by unique_ptr without taking closeMutex_.
  ~Publisher() {
    if (p_ && Py_IsInitialized() && PyGILState_Check()) close();
  }
  // The exclusive lock waits for every use() or wait slice in progress. A second close() resets an
  // already empty pointer.
  void close() {
    NoGil nogil;
    std::unique_lock<std::shared_mutex> lock(closeMutex_);
    p_.reset();
  }

 private:
  mutable std::shared_mutex closeMutex_;  // shared while the publisher is used
  std::unique_ptr<pub::Publisher> p_;
  std::mutex formatMutex_;  // the tag format and the batch it goes with
  // Upper bound for tag channels in publish; set by the constructor and replaced by
  // publishTimetags.
  unsigned int channelCount_;
};

class Subscriber {
 public:
  // Same validation and key handling as Publisher. The stored timeout applies only to iteration
  // through iterNext.
  Subscriber(const std::string& endpoint, std::optional<std::string> keys, int highWaterMark,
             std::optional<double> timeout)
      : endpoint_(endpoint), timeout_(timeout) {
    if (highWaterMark < 1) throw py::value_error("high_water_mark must be 1 or more");
    if (timeout && !(*timeout >= 0)) throw py::value_error("timeout must be 0 s or more");
    pub::SubscriberOptions o;
    o.endpoint = endpoint;
    o.highWaterMark = highWaterMark;
    NoGil nogil;
    if (keys) o.keys = hwlink_remote::readClientKeys(*keys);
    try {
      s_ = std::make_unique<pub::Subscriber>(std::move(o));
    } catch (const std::system_error& e) {
      rethrowNetwork(e, "can't subscribe to " + endpoint);
    }
  }

  // The lock of s_, taken without the GIL (another thread may hold it for a wait).
  std::unique_lock<std::mutex> lockWithoutGil() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    {
      // The GIL is released while waiting for mutex_, because next() on another thread holds
      // mutex_ for each slice without the GIL.
      NoGil nogil;
      lock.lock();
      // The mutex is released before NoGil's destructor parks this thread, so the exiting thread
      // can still take it.
      if (abandoned()) lock.unlock();  // this thread parks now; the exiting one may need it
    }
    return lock;
  }
  pub::Subscriber& get() const {
    // Callers hold mutex_ when they call this.
    if (!s_) throw std::logic_error("the subscriber is closed");
    return *s_;
  }

  // The next batch or histogram; None at the end of the acquisition or when `timeout` passed.
  py::object next(std::optional<double> timeout, bool atEndStops) {
    {
      // Checks for a closed subscriber under mutex_ before doing any Python-side work.
      NoGil nogil;
      std::lock_guard<std::mutex> lock(mutex_);
      get();
    }
    // Once the end message has arrived, iteration keeps raising StopIteration. next() with
    // atEndStops false waits again instead.
    if (ended_ && atEndStops) throw py::stop_iteration();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) {
      if (!(*timeout >= 0)) throw py::value_error("timeout must be 0 s or more");
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds(*timeout));
    }
    std::optional<pub::Message> m;
    bool timedOut = false;
    // Each slice holds mutex_ only for that slice, so close() or counts() from another thread can
    // get in between.
    const bool ok = waitInterruptible(
        [&](std::chrono::milliseconds slice) {
          std::lock_guard<std::mutex> lock(mutex_);
          // close() from another thread ends the wait.
          if (!s_) throw std::logic_error("the subscriber is closed");
          m = s_->next(std::max(slice, std::chrono::milliseconds(1)));
          return m.has_value();
        },
        deadline, timedOut);
    if (!ok) throw py::error_already_set();
    // The message can be missing only after the deadline passed, because without a timeout the
    // wait runs until a message arrives or a signal, so *timeout is set here.
    if (!m) {
      if (atEndStops) {
        throw timeout_error("nothing published within " + timeText(*timeout) + " from " +
                            endpoint_);
      }
      return py::none();
    }
    if (auto* b = std::get_if<pub::TagBatch>(&*m)) {
      // Each batch carries the lost count, which the `lost` property reports.
      lost_ = b->lost;
      return toBatch(*b);
    }
    if (auto* h = std::get_if<pub::Histogram>(&*m)) return py::cast(toHistogram(*h));
    // The End message is not returned as an item. Its totals are kept for the `end` property, and
    // ended_ marks the end of the acquisition.
    const auto& e = std::get<pub::End>(*m);
    py::dict end;
    end["tag_messages"] = e.tagMessages;
    end["tags"] = e.tags;
    end["lost"] = e.lost;
    end["histogram_messages"] = e.histogramMessages;
    // These fields are written only here, with the GIL held, which is why end(), lost() and
    // ended() read them without mutex_.
    end_ = end;
    lost_ = e.lost;
    ended_ = true;
    if (atEndStops) throw py::stop_iteration();
    return py::none();
  }

  // Iteration uses the constructor's timeout and turns a timeout into tdc.TimeoutError and the end
  // into StopIteration.
  py::object iterNext() { return next(timeout_, true); }

  py::dict counts() {
    std::unique_lock<std::mutex> lock = lockWithoutGil();
    const pub::Subscriber& s = get();
    py::dict d;
    d["tags_received"] = s.tagsReceived();
    d["tags_missed"] = s.tagsMissed();
    d["tag_messages_missed"] = s.tagMessagesMissed();
    d["histograms_missed"] = s.histogramsMissed();
    d["malformed"] = s.malformedMessages();
    return d;
  }
  // The library's duration since anything arrived, in seconds; None before the first message.
  std::optional<double> silence() {
    std::unique_lock<std::mutex> lock = lockWithoutGil();
    const auto s = get().silence();
    if (!s) return std::nullopt;
    return seconds(*s).count();
  }
  std::optional<py::dict> end() const { return end_; }
  std::uint64_t lost() const { return lost_; }
  bool ended() const { return ended_; }
  const std::string& endpoint() const { return endpoint_; }
  // Same rule as ~Publisher: close() is called only while the interpreter is alive and this thread
  // holds the GIL.
  ~Subscriber() {
    if (s_ && Py_IsInitialized() && PyGILState_Check()) close();
  }
  // Waits for a slice of next() in progress; the waiting next() then fails with "the subscriber is
  // closed".
  void close() {
    NoGil nogil;
    std::lock_guard<std::mutex> lock(mutex_);
    s_.reset();
  }

 private:
  std::string endpoint_;
  std::unique_ptr<pub::Subscriber> s_;
  std::mutex mutex_;  // one next() at a time
  // Only iteration uses this timeout; next(timeout) takes its own.
  std::optional<double> timeout_;
  std::optional<py::dict> end_;
  std::uint64_t lost_ = 0;
  bool ended_ = false;
};

}  // namespace

// Registers PublishedHistogram, which Subscriber returns for histograms, then Publisher and
// Subscriber with their keyword defaults and docstrings.
void bindPublish(py::module_& m) {
  py::class_<Published>(m, "PublishedHistogram",
                        "A histogram received from a publisher: counts (uint64), edges "
                        "(seconds, one more than counts), the window number and its flags.")
      .def_readonly("counts", &Published::counts, "Events per bin (numpy uint64).")
      .def_readonly("edges", &Published::edges, "Bin edges in seconds (numpy float64).")
      .def_readonly("window", &Published::window, "The firmware's window number.")
      .def_readonly("running", &Published::running, "False in the last snapshot of an acquisition.")
      .def_readonly("overflow", &Published::overflow, "A bin saturated.")
      .def_readonly("lost", &Published::lost, "Windows were lost.")
      .def("__repr__", [](const Published& h) {
        // For example: "<tdc.PublishedHistogram window 3: 1024 bins, last>" for a snapshot that is
        // not running.
        return "<tdc.PublishedHistogram window " + std::to_string(h.window) + ": " +
               std::to_string(h.counts.size()) + " bins" + (h.running ? "" : ", last") + ">";
      });

  py::class_<Publisher>(m, "Publisher",
                        "Publishes time tags and histograms to read-only subscribers "
                        "(tdc.Subscriber, `tdc watch`) over ZeroMQ.")
      .def(py::init<const std::string&, std::optional<std::string>, int, double, unsigned int>(),
           py::arg("bind") = "tcp://127.0.0.1:*", py::arg("keys") = py::none(),
           py::arg("high_water_mark") = 1000, py::arg("heartbeat") = 1.0,
           py::arg("channel_count") = 256,
           R"(Binds the endpoint ('tcp://HOST:PORT', '*' for a free port, or 'ipc://PATH').

keys: the folder of CURVE keys of `tdc serve --keygen`; without keys only a loopback or ipc
    endpoint is accepted (ValueError), with them only the subscribers in authorized_clients get
    data.
high_water_mark: messages queued per subscriber; a subscriber that can't keep up misses
    messages (counted on its side), the acquisition never waits.
heartbeat: seconds between heartbeats, which tell subscribers the publisher is alive.
channel_count: the channel count tag batches carry (publish_timetags sets the instrument's).)")
      .def_property_readonly("endpoint", &Publisher::endpoint,
                             "The endpoint bound (with the port picked for '*').")
      .def_property_readonly("subscribers", &Publisher::subscribers, "Subscribers connected.")
      .def_property_readonly("tags_published", &Publisher::tagsPublished, "Tags published so far.")
      .def("wait_for_subscribers", &Publisher::waitForSubscribers, py::arg("count") = 1,
           py::arg("timeout") = py::none(),
           "Waits until `count` subscribers are connected (False when `timeout` seconds passed "
           "first). A subscription takes a moment to reach the publisher: what is published "
           "before is not seen by that subscriber. Ctrl-C ends the wait (KeyboardInterrupt).")
      .def(
          "publish",
          [](Publisher& p, Typed<BatchName> batch, std::uint64_t lost) { p.publish(batch, lost); },
          py::arg("batch"), py::arg("lost") = 0,
          "Publishes a batch of time tags with integer times (a stream's unit 'int' or 'raw'; its "
          "time_unit goes with it); `lost`: the instrument's lost-event count so far.")
      .def(
          "publish_histogram",
          [](Publisher& p, Typed<HistogramLikeName> h) { p.publishHistogram(h); },
          py::arg("histogram"),
          "Publishes a histogram: an acquired tdc.Histogram (published as complete) or a "
          "tdc.HistogramWindow of a callback (with its window number and flags).")
      .def("publish_end", &Publisher::publishEnd, py::arg("lost") = 0,
           "Tells the subscribers that the acquisition ended (their iteration stops).")
      .def(
          "publish_timetags",
          [](Publisher& p, Typed<TimeTaggerName> tagger, double duration,
             Typed<names::TagChannels> channels, bool syncReconstruct) {
            // Checked before any tagging starts; the negated form also rejects NaN.
            if (!(duration > 0)) throw py::value_error("duration must be more than 0 s");
            return Typed<DictName>(
                p.publishTimetags(tagger.obj, duration, channels.obj, syncReconstruct));
          },
          py::arg("timetagger"), py::arg("duration"), py::arg("channels") = py::none(),
          py::arg("sync_reconstruct") = true,
          R"(Tags for `duration` seconds and publishes every batch, then the end; returns
{'batches', 'tags', 'lost'}. channels as in TimeTagger.stream. Ctrl-C stops, publishes the end
and raises KeyboardInterrupt whose `partial` attribute is that dict.)")
      .def("close", &Publisher::close, "Unbinds.")
      .def("__enter__", [](Publisher& p) -> Publisher& { return p; })
      .def("__exit__", [](Publisher& p, py::args) { p.close(); })
      .def("__repr__", [](const Publisher& p) {
        // endpoint() throws std::logic_error once the publisher is closed, which selects the
        // closed text.
        try {
          return "<tdc.Publisher " + p.endpoint() + ": " + std::to_string(p.tagsPublished()) +
                 " tags published>";
        } catch (const std::logic_error&) {
          return std::string("<tdc.Publisher closed>");
        }
      });

  py::class_<Subscriber>(m, "Subscriber",
                         "Receives what a tdc.Publisher (or `tdc ... --publish`) publishes. "
                         "Iterate for tag batches (tdc.TagBatch, int64 times in the "
                         "publisher's time unit) and histograms (tdc.PublishedHistogram) until "
                         "the acquisition ends.")
      .def(py::init<const std::string&, std::optional<std::string>, int, std::optional<double>>(),
           py::arg("endpoint"), py::arg("keys") = py::none(), py::arg("high_water_mark") = 1000,
           py::arg("timeout") = py::none(),
           R"(Connects to the publisher's endpoint (ZeroMQ keeps trying in the background).

keys: the folder of CURVE client keys (client.public, client.secret, server.public).
high_water_mark: messages queued on this side.
timeout: seconds the iteration waits for a message before it raises tdc.TimeoutError (None:
    for ever; Ctrl-C ends the wait).)")
      .def("__iter__", [](Subscriber& s) -> Subscriber& { return s; })
      .def("__next__", [](Subscriber& s) { return Typed<ItemName>(s.iterNext()); })
      .def(
          "next",
          [](Subscriber& s, std::optional<double> timeout) {
            // atEndStops false: None on timeout and at the end, instead of raising.
            return Typed<MessageName>(s.next(timeout, false));
          },
          py::arg("timeout") = py::none(),
          "The next tag batch or histogram; None when `timeout` seconds passed first or the "
          "end of the acquisition came (see `end`).")
      .def_property_readonly(
          "end",
          [](const Subscriber& s) {
            // None until the end message has arrived.
            const auto e = s.end();
            return e ? Typed<DictName>(*e) : Typed<DictName>(py::none());
          },
          "The publisher's totals once the acquisition ended: {'tag_messages', 'tags', 'lost', "
          "'histogram_messages'}; None before.")
      .def_property_readonly("ended", &Subscriber::ended, "True once the end came.")
      .def_property_readonly("lost", &Subscriber::lost,
                             "The instrument's lost-event count, as last published.")
      .def_property_readonly(
          "counts", [](Subscriber& s) { return Typed<DictName>(s.counts()); },
          "{'tags_received', 'tags_missed' (dropped for this subscriber by the publisher), "
          "'tag_messages_missed', 'histograms_missed', 'malformed'}.")
      .def_property_readonly("silence", &Subscriber::silence,
                             "Seconds since anything (a heartbeat included) came; None before "
                             "anything came. Publishers send a heartbeat every second.")
      .def("close", &Subscriber::close, "Disconnects.")
      .def("__enter__", [](Subscriber& s) -> Subscriber& { return s; })
      .def("__exit__", [](Subscriber& s, py::args) { s.close(); })
      .def("__repr__", [](const Subscriber& s) {
        // Reads only GIL-guarded fields, so it works after close() too.
        return "<tdc.Subscriber " + s.endpoint() + (s.ended() ? ": ended" : "") + ">";
      });
}

}  // namespace pytdc
