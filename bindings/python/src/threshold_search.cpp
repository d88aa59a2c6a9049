// The threshold search of the Threshold class: blocking (search) and in the background
// (search_async, a ThresholdSearch handle). Both gather every point the search counted, the
// plateau ends and the progress of each channel, and report them the same way.
#include <map>
#include <optional>

#include "modules/virtual/programmableThreshold.h"
#include "pytdc.h"

namespace pytdc {
namespace {

using PT = ProgrammableThreshold;

// What the search thread reported so far.
struct Scans {
  struct Scan {
    std::vector<PT::ScanPoint> points;
    std::optional<PT::ScanPoint> low, high;
    double progress = 0;
  };
  std::mutex mutex;
  std::map<std::uint16_t, Scan> byChannel;
};

// One search of a list of channels, started at construction. Its futures are settled by the
// library's search thread; the scan callback only appends to `scans`.
class SearchRun {
 public:
  SearchRun(Ref<PT> ref, std::vector<std::uint16_t> channels)
      : ref_(std::move(ref)), channels_(std::move(channels)), scans_(std::make_shared<Scans>()) {
    for (auto c : channels_) scans_->byChannel[c];
    withModule<PT>(ref_, [&](PT& t) {
      // The search takes the scan callback in force when it starts: uninstalled right after.
      t.setScanCallback([scans = scans_](const PT::ScanPoint& p) {
        std::lock_guard<std::mutex> lock(scans->mutex);
        Scans::Scan& s = scans->byChannel[p.channel];
        s.points.push_back(p);
        s.progress = p.progress;
        if (p.edge == PT::ScanPoint::LOW) s.low = p;
        if (p.edge == PT::ScanPoint::HIGH) s.high = p;
      });
      futures_ = t.autoThreshold(channels_);
      t.setScanCallback({});
      return 0;
    });
  }

  const std::vector<std::uint16_t>& channels() const { return channels_; }

  // Call without the GIL.
  bool ready(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::lock_guard<std::mutex> lock(futuresMutex_);
    for (auto& f : futures_) {
      // A future already read (result()) was ready.
      if (f.valid() && f.wait_until(until) != std::future_status::ready) return false;
    }
    return true;
  }

  py::dict progress() const {
    py::dict done;
    std::lock_guard<std::mutex> lock(scans_->mutex);
    for (const auto& [c, s] : scans_->byChannel) done[py::int_(c)] = s.progress;
    return done;
  }

  // Ends the search; its channels get their previous threshold back. True when it was running.
  bool abort() {
    if (cancelled_) return false;
    bool running = false;
    {
      NoGil nogil;
      if (ready(std::chrono::milliseconds(0))) return false;
      running = Use<PT>(ref_)->abortAutoThreshold();
      ready(std::chrono::hours(1));  // settled by the abort
    }
    cancelled_ = true;
    return running;
  }
  bool cancelled() const { return cancelled_; }

  // The results, once ready (the futures are read once and kept).
  py::dict result() {
    if (result_) return *result_;
    const py::object numpy = py::module_::import("numpy");
    const py::object dtype = numpy.attr("dtype")(py::list(
        py::make_tuple(py::make_tuple("phase", "u1"), py::make_tuple("threshold_v", "f8"),
                       py::make_tuple("count", "u4"), py::make_tuple("integration_s", "f8"))));
    std::vector<PT::result_t> results;
    {
      NoGil nogil;
      std::lock_guard<std::mutex> lock(futuresMutex_);
      for (auto& f : futures_) results.push_back(f.get());
    }
    py::dict out;
    std::lock_guard<std::mutex> lock(scans_->mutex);
    for (const auto& [channel, ec, volts] : results) {
      const Scans::Scan& sc = scans_->byChannel[channel];
      py::array scan(py::dtype::from_args(dtype),
                     std::vector<py::ssize_t>{static_cast<py::ssize_t>(sc.points.size())});
      for (std::size_t i = 0; i < sc.points.size(); ++i) {
        const auto& p = sc.points[i];
        scan[py::int_(i)] =
            py::make_tuple(static_cast<int>(p.phase), p.volts, p.count, p.integration);
      }
      py::dict one;
      one["volts"] = ec ? py::object(py::none()) : py::object(py::float_(volts));
      one["error"] = ec ? py::object(py::str(ec.message())) : py::object(py::none());
      if (sc.low && sc.high) {
        py::dict plateau;
        plateau["low_v"] = sc.low->volts;
        plateau["high_v"] = sc.high->volts;
        plateau["low_count"] = sc.low->count;
        plateau["high_count"] = sc.high->count;
        plateau["integration_s"] = sc.low->integration;
        one["plateau"] = plateau;
      } else {
        one["plateau"] = py::none();
      }
      one["scan"] = scan;
      out[py::int_(channel)] = one;
    }
    result_ = out;
    return out;
  }

 private:
  Ref<PT> ref_;
  std::vector<std::uint16_t> channels_;
  std::shared_ptr<Scans> scans_;
  std::mutex futuresMutex_;  // Python threads may wait for the futures at the same time
  std::vector<std::future<PT::result_t>> futures_;
  bool cancelled_ = false;
  std::optional<py::dict> result_;
};

// The handle of a search running in the background. Python calls it with the GIL held, so its
// own state needs no lock; the library's thread touches only the run's futures and scans.
class ThresholdSearch {
 public:
  ThresholdSearch(Ref<PT> ref, std::vector<std::uint16_t> channels)
      : run_(std::move(ref), std::move(channels)) {}

  bool done() {
    NoGil nogil;
    return run_.ready(std::chrono::milliseconds(0));
  }
  // A channel's last scan point may come before its search ended: once it did, 1.
  py::dict progress() {
    py::dict p = run_.progress();
    if (done()) {
      for (auto item : p) p[item.first] = 1.0;
    }
    return p;
  }
  bool cancel() { return run_.abort(); }

  py::dict result(std::optional<double> timeout) {
    refuseInCallback("wait for a threshold search");
    if (!run_.cancelled()) {
      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (timeout) {
        if (!(*timeout >= 0)) throw py::value_error("timeout must be 0 s or more");
        deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds(*timeout));
      }
      bool timedOut = false;
      const bool ok = waitInterruptible(
          [&](std::chrono::milliseconds slice) { return run_.ready(slice); }, deadline, timedOut);
      if (!ok) {
        // Ctrl-C while waiting ends the search, as with the blocking form.
        py::error_already_set interrupt;
        run_.abort();
        throw interrupt;
      }
      if (timedOut && !done()) throw timeout_error("the threshold search is still running");
    }
    if (run_.cancelled()) {
      PyErr_SetString(exceptions().aborted.ptr(), "the threshold search was cancelled");
      throw py::error_already_set();
    }
    return run_.result();
  }

  std::string repr() {
    std::string channels;
    for (auto c : run_.channels()) channels += (channels.empty() ? "" : ", ") + std::to_string(c);
    std::string state;
    if (run_.cancelled()) {
      state = "cancelled";
    } else if (done()) {
      state = "done";
    } else {
      double least = 1;
      for (auto item : run_.progress()) least = std::min(least, item.second.cast<double>());
      state = "running, " + std::to_string(static_cast<int>(least * 100)) + " %";
    }
    return "<tdc.ThresholdSearch channels [" + channels + "]: " + state + ">";
  }

 private:
  SearchRun run_;
};

}  // namespace

void bindThresholdSearch(py::module_& m) {
  auto threshold = py::reinterpret_borrow<py::class_<Ref<PT>, ModuleRef>>(m.attr("Threshold"));

  py::class_<ThresholdSearch>(m, "ThresholdSearch",
                              "A threshold search running in the background "
                              "(Threshold.search_async).")
      .def("done", &ThresholdSearch::done, "True once every channel's search ended.")
      .def_property_readonly(
          "progress", [](ThresholdSearch& s) { return Typed<names::VoltsDict>(s.progress()); },
          "{channel: fraction done, 0 to 1}.")
      .def(
          "result",
          [](ThresholdSearch& s, std::optional<double> timeout) {
            return Typed<names::SearchResults>(s.result(timeout));
          },
          py::arg("timeout") = py::none(),
          "Waits for the search (at most `timeout` seconds: tdc.TimeoutError) and returns what "
          "Threshold.search returns. tdc.AbortedError after cancel(). Ctrl-C while waiting "
          "cancels the search (KeyboardInterrupt).")
      .def("cancel", &ThresholdSearch::cancel,
           "Ends the search; every channel gets its previous threshold back. True when it was "
           "still running.")
      .def("__repr__", &ThresholdSearch::repr);

  threshold
      .def(
          "search",
          [](const Ref<PT>& r, Typed<names::ThresholdChannels> channels,
             Typed<names::SearchProgress> progress) -> Typed<names::SearchResults> {
            const auto list = channelList(channels);
            if (!progress.is_none() && !PyCallable_Check(progress.obj.ptr())) {
              throw py::type_error("progress: expected a callable, got " + typeName(progress));
            }
            SearchRun run(r, list);
            // Waits in slices; between them the progress callback runs here, with the GIL.
            for (;;) {
              bool ready = false;
              {
                NoGil nogil;
                ready = run.ready(std::chrono::milliseconds(100));
              }
              if (ready) break;
              if (PyErr_CheckSignals() != 0) {
                py::error_already_set interrupt;
                run.abort();
                throw interrupt;
              }
              if (!progress.is_none()) {
                try {
                  progress.obj(run.progress());
                } catch (py::error_already_set& e) {
                  py::error_already_set failure = std::move(e);
                  run.abort();
                  throw failure;
                }
              }
            }
            return Typed<names::SearchResults>(run.result());
          },
          py::arg("channels"), py::arg("progress") = py::none(),
          R"(Searches a good threshold for each channel, as auto_threshold, and returns what the
search saw: {channel: {'volts': the threshold found and set (None when the search failed),
'error': why it failed or None, 'plateau': {'low_v', 'high_v', 'low_count', 'high_count',
'integration_s'} (the ends of the count-rate plateau) or None, 'scan': every point counted, a
numpy structured array of phase (0 coarse, 1 up, 2 down, 3 check), threshold_v, count and
integration_s}}. A failed channel keeps its previous threshold.
progress: called here every 0.1 s with {channel: fraction done, 0 to 1}; an exception in it
aborts the search. Ctrl-C aborts it too (KeyboardInterrupt). See search_async for a search
in the background.)")
      .def(
          "search_async",
          [](const Ref<PT>& r, Typed<names::ThresholdChannels> channels) {
            return std::make_unique<ThresholdSearch>(r, channelList(channels));
          },
          py::arg("channels"),
          R"(Starts the search of search() in the background and returns a tdc.ThresholdSearch:
done(), progress ({channel: fraction done}), result() (waits; the dict of search()), cancel()
(every channel gets its previous threshold back). A search already running on this module is
waited for first; cancel() ends whichever search runs on it.)");
}

}  // namespace pytdc
