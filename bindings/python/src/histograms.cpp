// Histogrammers: configuration in seconds, single-shot acquisitions returning counts and bin
// edges as numpy arrays, and groups of histogrammers started together.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "modules/tdchistogrammermodule.h"
#include "modules/tdcoldhistogrammermodule.h"
#include "modules/virtual/tdcmodule.h"
#include "pytdc.h"

namespace pytdc {
namespace {

using H = TDCHistogrammerModule;

// One acquired histogram.
struct Histogram {
  py::array_t<std::uint64_t> counts;
  py::array_t<double> edges;
  double time = 0;
};

// Accepts either a bare channel number or a 2-tuple (N, edge). A bare number keeps the edge of a
// default-constructed ChannelAndEdge. For example, 3 gives channel 3 with that default edge, and
// (3, edge) gives channel 3 with edgeArg's reading of edge. Any other type raises TypeError, and a
// tuple of another length raises ValueError. integerArg is given the limits 0 and 65535, so the
// cast to uint16 cannot wrap.
H::ChannelAndEdge channelArg(py::handle h, const char* name) {
  H::ChannelAndEdge ce;
  // Integers are tested first, so an int-like object is never taken as a malformed tuple.
  if (PyIndex_Check(h.ptr())) {
    ce.channel = static_cast<std::uint16_t>(integerArg(h, name, 0, 65535));
    return ce;
  }
  if (!py::isinstance<py::tuple>(h)) {
    throw py::type_error(std::string(name) + ": a channel is N or (N, edge), got " + typeName(h));
  }
  // The tuple is borrowed, not stolen: the caller still owns h.
  const auto t = py::reinterpret_borrow<py::tuple>(h);
  if (t.size() != 2) throw py::value_error(std::string(name) + ": a channel is N or (N, edge)");
  ce.channel = static_cast<std::uint16_t>(integerArg(t[0], name, 0, 65535));
  ce.edge = edgeArg(t[1], name);
  return ce;
}

// This is the inverse of channelArg and always returns the tuple form. A channel configured with a
// bare N therefore reads back as (N, edge).
py::tuple channelObject(H::ChannelAndEdge ce) {
  return py::make_tuple(ce.channel, edgeObject(ce.edge));
}

// Holds what is needed to turn a raw bin vector into counts and edges after the module is
// released: the left edge, the bin width and how many bins the window uses.
struct Geometry {
  double left = 0, binWidth = 0;
  std::uint32_t usedBins = 0;
  // For an interrupted single-shot acquisition: the window number the accumulator held before
  // it started and the length of its windows.
  std::uint32_t staleWindow = 0;
  // Window length in seconds, filled in by callers from singleShotWindow and not by geometry().
  // gathered() multiplies it by a window count to estimate the time an interrupted acquisition
  // covered.
  double window = 0;
};

// Bounds the module has not set read as 0 s. The accumulator's window number is copied under the
// accumulator mutex, the same lock gathered() takes. Callers snapshot this before starting, so the
// number is the one from before the acquisition.
Geometry geometry(H& h) {
  const auto b = h.getBounds();
  Geometry g{b.left.value_or(seconds(0)).count(), b.binWidth.value_or(seconds(0)).count(),
             h.getUsedBins()};
  const auto& acc = h.getAccumulator();
  // The accumulator is also touched off this thread, so winID is read only with acc.mutex held.
  std::lock_guard<std::mutex> lock(acc.mutex);
  g.staleWindow = acc.winID;
  return g;
}

// Declared here and defined below with the callback helpers.
double gateUnit(const ModuleRef& r);

// A single-shot acquisition of `time` runs in windows of at most 0.75 s, each whole gate units.
double singleShotWindow(double time, double unit) {
  // Splits time into the fewest windows of at most 0.75 s, then rounds each window down to whole
  // units. Example: time 2 s, unit 1 ms gives ceil(2 / 0.75) = 3 windows; 2 / 3 = 0.6667 s,
  // floored to 666 units, i.e. 0.666 s.
  const double windows = std::ceil(time / 0.75);
  // Rounding down means windows × result can fall short of time. The value only estimates the time
  // of a partial result.
  return std::floor(time / windows / unit) * unit;
}

// n is the smaller of the window's used bins and the bins the firmware returned. Counts therefore
// never read past the vector, and hardware bins beyond the window are dropped. Example: usedBins
// 100 with a 1024-entry result gives 100 counts and 101 edges.
Histogram makeHistogram(const H::SingleResult& result, const Geometry& g) {
  Histogram out;
  const std::size_t n = std::min<std::size_t>(g.usedBins, result.second.size());
  out.counts = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(n), result.second.data());
  out.edges = py::array_t<double>(static_cast<py::ssize_t>(n + 1));
  auto e = out.edges.mutable_unchecked<1>();
  // The loop runs to i == n inclusive, so the last edge is the right side of the last bin: edge i
  // = left + i × binWidth.
  for (std::size_t i = 0; i <= n; ++i) {
    e(static_cast<py::ssize_t>(i)) = g.left + static_cast<double>(i) * g.binWidth;
  }
  // The time is the duration the firmware reported with the result, not the time that was
  // requested.
  out.time = result.first.count();
  return out;
}

// Written as !(time > 0) so that NaN is refused along with 0 and negative values.
void checkDuration(double time) {
  if (!(time > 0)) throw std::invalid_argument("the acquisition time must be more than 0 s");
}

// Waits for every future. On Ctrl-C calls `abort`, waits for the futures to end and returns the
// pending KeyboardInterrupt, for the caller to attach what was gathered and raise it.
std::optional<py::error_already_set> waitAll(std::vector<std::future<H::SingleResult>>& futures,
                                             const std::function<void()>& abort) {
  // Blocking here is refused when running inside a histogram callback.
  refuseInCallback("wait for a histogram");
  bool timedOut = false;
  // Each pass waits up to one slice on each future in turn and stops at the first one not ready. A
  // pass can therefore take up to futures × slice. With no deadline, a false result can only mean
  // Ctrl-C.
  const bool ok = waitInterruptible(
      [&](std::chrono::milliseconds slice) {
        for (auto& f : futures) {
          if (f.wait_for(slice) != std::future_status::ready) return false;
        }
        return true;
      },
      std::nullopt, timedOut);
  if (ok) return std::nullopt;
  py::error_already_set interrupt;  // fetched: Python is called again below
  abort();
  {
    // Every future must have finished before the caller reads the accumulator for the partial
    // result. The GIL is let go meanwhile so other Python threads can run.
    NoGil nogil;
    for (auto& f : futures) f.wait();
  }
  return interrupt;
}

// What an interrupted acquisition had summed: the accumulator of its windows so far, and the
// time those windows cover (the window in progress at the interrupt is not in the counts). The
// firmware numbers the windows of each acquisition from 1; a number the accumulator still has
// from before, with no count, means no window came.
Histogram gathered(const Ref<H>& ref, const Geometry& g) {
  // Reads the bins and the window number together under the accumulator mutex so they describe the
  // same moment. Example: staleWindow 7 and, at the interrupt, winID 7 with all bins 0 gives 0
  // windows and time 0. winID 3 with window 0.666 s gives time 1.998 s.
  const H::SingleResult r = withModule<H>(ref, [&](H& h) {
    const auto& acc = h.getAccumulator();
    std::lock_guard<std::mutex> lock(acc.mutex);
    const bool empty = std::all_of(acc.bins.begin(), acc.bins.end(), [](auto v) { return v == 0; });
    // A window number equal to the old one counts as "no window" only when every bin is still 0.
    // Otherwise winID itself is the number of completed windows, because numbering restarts at 1.
    const std::uint32_t windows = acc.winID == g.staleWindow && empty ? 0 : acc.winID;
    // windows is converted to double here before being multiplied by the window length.
    return H::SingleResult{seconds(windows * g.window), acc.bins};
  });
  return makeHistogram(r, g);
}

// Raises the KeyboardInterrupt with `partial` set.
[[noreturn]] void raiseWithPartial(py::error_already_set& interrupt, py::object partial) {
  // The attribute is set on the exception object itself. Rethrowing the same error_already_set
  // then lets pybind11 restore that very KeyboardInterrupt, with partial on it, to Python.
  py::setattr(interrupt.value(), "partial", partial);
  throw interrupt;
}

// One window delivered to a callback.
struct Window {
  // Numpy counts, cut to the used bins of the geometry taken at start().
  py::array_t<std::uint64_t> counts;
  // Bin edges in seconds, one more entry than counts.
  py::array_t<double> edges;
  // The firmware's window number, from status.winID.
  std::uint32_t id = 0;
  // overflow and lost are copied from the window's status. last is true when the status says the
  // acquisition is no longer running.
  bool overflow = false, lost = false, last = false;
};

// The callback acquisition of a histogrammer: whether its last window was delivered, and what
// the Python callback raised. `failure` is touched only with the GIL held.
struct CallbackRun {
  // Instances come from session->extra keyed by the module. start(), wait() and stop() reach the
  // same object, and each deliver closure holds a shared_ptr to it.
  std::mutex mutex;
  std::condition_variable cv;
  // Starts true so a histogrammer that was never started counts as idle: stop() does not wait and
  // start() is allowed.
  bool ended = true;  // guarded by mutex
  // Atomic because deliver reads and sets it on the library thread before taking the GIL, to skip
  // the Python callback once one has raised.
  std::atomic<bool> failed{false};
  // The error stored by deliver, kept until raiseFailure or the next start() takes it.
  std::optional<py::error_already_set> failure;
};

// The gate and window unit of the histogrammer: the TDC's period times 2^gate exponent.
double gateUnit(const ModuleRef& r) {
  // The module list lives as long as the instrument is open: read it with the session in use.
  const double unit = withModule<TDCSoftwareModule>(r, [&](TDCSoftwareModule&) {
    // Scans the session's backend module list and uses the first TDCModule found. ldexp(period, e)
    // is period × 2^e; for example a 4 ns period with exponent 3 gives 32 ns. The exponent is
    // capped at 4096 so the cast to int cannot overflow.
    for (const auto& m : r.session->backend->getModules()) {
      if (auto* t = dynamic_cast<TDCModule*>(m.get())) {
        return std::ldexp(t->period, static_cast<int>(std::min(t->gateExponent, 4096u)));
      }
    }
    // No TDCModule in the list gives 0, which the check below turns into an error.
    return 0.0;
  });
  // The negated test also catches NaN.
  if (!(unit > 0)) throw std::runtime_error("the instrument has no TDC");
  return unit;
}

// A duration in whole gate units, 1 to 2^32 - 1 of them (32-bit registers): ValueError naming
// the limits otherwise.
void checkGateUnits(const char* what, double value, double unit) {
  // Refuses negative values, any count of units that is not finite, and 2^32 or more units.
  // Example: with a 32 ns unit, 1 s is 31,250,000 units and passes, while NaN fails isfinite. The
  // check does not refuse 0 or a fraction of a unit; start() adds its own lower limit.
  const double units = value / unit;
  if (!std::isfinite(units) || units >= 4294967296.0 || value < 0) {
    throw py::value_error(std::string(what) + " " + timeText(value) + " is not in 0-" +
                          timeText(4294967295.0 * unit) + " (whole units of " + timeText(unit) +
                          ")");
  }
}

// Raises what the callback of the last acquisition raised, once.
void raiseFailure(CallbackRun& run) {
  // With nothing stored this does nothing. Otherwise the error is moved out, and failure and
  // failed are cleared before throwing. Each stored error is thus raised once, and the next run
  // starts clean.
  if (!run.failure) return;
  py::error_already_set e = std::move(*run.failure);
  run.failure.reset();
  run.failed = false;
  throw e;
}

// Waits without the GIL until the callback acquisition ended (false on timeout), Ctrl-C aware:
// Ctrl-C stops the acquisition and raises KeyboardInterrupt.
bool waitEnded(const Ref<H>& r, const std::shared_ptr<CallbackRun>& run,
               std::optional<double> timeout) {
  // Also refused from inside a callback, where waiting for the callback's own acquisition could
  // not finish.
  refuseInCallback("wait for a histogram");
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) {
    // Written as !(>= 0) so NaN is refused too. A timeout of 0 means a single check.
    if (!(*timeout >= 0)) throw py::value_error("timeout must be 0 s or more");
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds(*timeout));
  }
  bool timedOut = false;
  const bool ok = waitInterruptible(
      [&](std::chrono::milliseconds slice) {
        { Use<H> open(r); }  // closed_error once the instrument was closed
        std::unique_lock<std::mutex> lock(run->mutex);
        // Waits one slice for ended. A false return lets waitInterruptible check for Ctrl-C and
        // the deadline before the next slice.
        if (!run->cv.wait_for(lock, slice, [&] { return run->ended; })) return false;
        lock.unlock();
        // The last window is delivered just before the histogrammer goes idle.
        Use<H> h(r);
        for (int i = 0; i < 1000 && h->isRunning(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
      },
      deadline, timedOut);
  // On Ctrl-C the KeyboardInterrupt is fetched first, because disable() goes through withModule.
  // The acquisition is then stopped and the interrupt rethrown.
  if (!ok) {
    py::error_already_set interrupt;
    withModule<H>(r, [](H& h) {
      h.disable(true);
      return 0;
    });
    throw interrupt;
  }
  // A deadline that passed gives false. Only a completed wait gives true.
  return !timedOut;
}

// A group of histogrammers. Members leave when the group is closed or destroyed.
struct Group {
  // Taken from the first member; release() and use() lock and check it.
  std::shared_ptr<Session> session;
  // Null once release() ran, which is what use() tests for.
  std::unique_ptr<H::Group> group;
  // Kept in the order given, which is the order acquire() returns results in.
  std::vector<Ref<H>> members;

  // Everything that can be checked in Python terms is checked before the library is touched. There
  // must be at least one member, all members must share one session object (compared by pointer),
  // and no module pointer may repeat. Only then is the group built under the session lock.
  Group(const std::vector<Ref<H>>& hs) : members(hs) {
    if (hs.empty()) throw std::invalid_argument("a group needs at least one histogrammer");
    session = hs.front().session;
    std::set<const void*> seen;
    for (const auto& h : hs) {
      if (h.session != session) {
        throw std::invalid_argument("the histogrammers of a group belong to one instrument");
      }
      // The library refuses a member added twice as a member of another group: say what it is.
      if (!seen.insert(h.module).second) {
        throw std::invalid_argument("a histogrammer is listed twice");
      }
    }
    // The GIL is let go before blocking on the session lock, as every other place here that takes
    // that lock does.
    NoGil nogil;
    std::shared_lock<std::shared_mutex> lock(session->lock);
    if (!session->open) throw closed_error();
    group = std::make_unique<H::Group>();
    for (const auto& h : hs) {
      // addHistogram reports a refusal by returning false. That refusal is reported with the
      // duplicate message, as the comment above explains.
      if (!group->addHistogram(*static_cast<H*>(h.module))) {
        throw std::invalid_argument("a histogrammer is listed twice");
      }
    }
  }
  // PyGILState_Check tells whether this thread holds the GIL. The GIL is released around release()
  // only when both hold, so destruction during interpreter shutdown or on a thread without the GIL
  // still works.
  ~Group() {
    if (Py_IsInitialized() && PyGILState_Check()) {
      NoGil nogil;
      release();
    } else {
      release();
    }
  }
  // Takes the session lock shared while destroying the library group. Resetting an already-null
  // pointer does nothing, so close() followed by __exit__ or the destructor is harmless.
  void release() {
    std::shared_lock<std::shared_mutex> lock(session->lock);
    group.reset();
  }
  // Reports a closed group before a closed instrument. Callers hold session->lock around this and
  // around what they do with the result.
  H::Group& use() const {
    if (!group) throw std::logic_error("the group is closed");
    if (!session->open) throw closed_error();
    return *group;
  }
};

// --- the previous generation's histogrammer

using Old = TDCOldHistogrammerModule;

// Type names given as pybind11 const_name text, for the Typed wrappers used in the Instrument
// attributes added at the end of bindHistograms.
struct OldName {
  static constexpr auto name = py::detail::const_name("tdc.LegacyHistogrammer");
};
// The name shown for the Instrument argument of those attributes.
struct InstrumentName {
  static constexpr auto name = py::detail::const_name("tdc.Instrument");
};
// The name shown for the list that legacy_histogrammers returns.
struct OldListName {
  static constexpr auto name = py::detail::const_name("list[tdc.LegacyHistogrammer]");
};

// Unlike makeHistogram, every bin is kept: there is no used-bin cut. Example: 4 bins, offset 10
// ns, width 1 ns gives edges 10, 11, 12, 13 and 14 ns.
Histogram oldHistogram(const std::vector<std::uint64_t>& bins, double offset, double width,
                       double time) {
  Histogram out;
  out.counts = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(bins.size()), bins.data());
  out.edges = py::array_t<double>(static_cast<py::ssize_t>(bins.size() + 1));
  auto e = out.edges.mutable_unchecked<1>();
  // i runs to bins.size() inclusive, so an empty vector still yields one edge, at offset.
  for (std::size_t i = 0; i <= bins.size(); ++i) {
    e(static_cast<py::ssize_t>(i)) = offset + static_cast<double>(i) * width;
  }
  out.time = time;
  return out;
}

// One acquisition at a time per legacy histogrammer (it has one callback).
struct OldBusy {
  // acquire() flips this with exchange, so a second concurrent acquire on the same module sees
  // true and is refused.
  std::atomic<bool> busy{false};
};

// What the module's thread pushed: the bins after each push.
struct OldPushes {
  std::mutex mutex;
  std::condition_variable cv;
  // A copy of the latest bins pushed by the module's thread.
  std::vector<std::uint64_t> bins;
  // Counts pushes, so the acquirer can wait for a push newer than one it has already seen.
  std::uint64_t calls = 0;
};

// Says what the hardware made of a requested time.
void noteRounding(std::string& notes, const char* name, std::optional<double> asked, double got) {
  // The tolerance is relative, 1e-9 of the larger magnitude. Example: asked 1e-6 s, got
  // 1.0000000005e-6 s differ by 5e-16, under 1e-15, so nothing is noted. Notes are joined with ";
  // " so a single warning can carry several values.
  if (!asked) return;
  if (std::fabs(got - *asked) <= 1e-9 * std::max(std::fabs(got), std::fabs(*asked))) return;
  notes += (notes.empty() ? "" : "; ") + std::string(name) + " " + timeText(*asked) +
           " rounded to " + timeText(got);
}

// The legacy histogrammers of an instrument, from its module list.
py::list legacyHistogrammers(py::object instrument) {
  // Walks the instrument's modules attribute, skipping None and anything that is not a ModuleRef.
  // The results follow that list's order, which is the numbering legacy_histogrammer(index) uses.
  py::list out;
  for (auto item : instrument.attr("modules")) {
    if (item.is_none() || !py::isinstance<ModuleRef>(item)) continue;
    const auto& ref = item.cast<const ModuleRef&>();
    // The type test runs under withModule, so a closed instrument fails here rather than returning
    // a stale answer.
    const bool old = withModule<TDCSoftwareModule>(
        ref, [](TDCSoftwareModule& mod) { return dynamic_cast<Old*>(&mod) != nullptr; });
    // The new reference reuses the session, module pointer and position of the listed one.
    if (old) out.append(py::cast(Ref<Old>(ref.session, ref.module, ref.position)));
  }
  return out;
}

}  // namespace

void bindHistograms(py::module_& m) {
  py::class_<Histogram>(m, "Histogram",
                        "An acquired histogram: counts (uint64), edges (seconds, one more "
                        "than counts) and the effective acquisition time. Unpacks as "
                        "counts, edges.")
      .def_readonly("counts", &Histogram::counts, "Events per bin (numpy uint64).")
      .def_readonly("edges", &Histogram::edges, "Bin edges in seconds (numpy float64).")
      .def_readonly("time", &Histogram::time, "Effective acquisition time, seconds.")
      .def("__iter__",
           [](const Histogram& h) {
             // Yields counts then edges, so `counts, edges = histogram` works; time is not part of
             // the unpacking.
             return Typed<names::ArrayIterator>(py::iter(py::make_tuple(h.counts, h.edges)));
           })
      .def("__repr__", [](const Histogram& h) {
        // std::to_string prints the time with six decimals.
        return "<tdc.Histogram " + std::to_string(h.counts.size()) + " bins, " +
               std::to_string(h.time) + " s>";
      });

  py::class_<Ref<H>, ModuleRef>(m, "Histogrammer",
                                "The hardware start-stop histogrammer of a reference and a "
                                "measure channel.")
      .def(
          "configure",
          [](const Ref<H>& r, Typed<names::ChannelLike> ref, Typed<names::ChannelLike> meas,
             std::optional<double> start, std::optional<double> stop,
             std::optional<double> binWidth, std::optional<bool> multiHit) {
            // Both channels are parsed before withModule, so a bad argument raises before anything
            // on the hardware changes.
            std::optional<H::ChannelAndEdge> refCh, measCh;
            // Left with empty optionals when no bound is given; note() then skips every bound.
            H::Bounds used;
            if (!ref.is_none()) refCh = channelArg(ref, "ref");
            if (!meas.is_none()) measCh = channelArg(meas, "meas");
            withModule<H>(r, [&](H& h) {
              if (refCh) h.setRefCh(*refCh);
              if (measCh) h.setMeasCh(*measCh);
              // All given bounds go to the module in one setBounds call, and the bounds the
              // hardware then holds are read back for the rounding warnings.
              if (start || stop || binWidth) {
                H::Bounds b;
                if (start) b.left = seconds(*start);
                if (binWidth) b.binWidth = seconds(*binWidth);
                if (stop) b.right = seconds(*stop);
                h.setBounds(b);
                used = h.getBounds();
              }
              // Applied after the channels and bounds, in the same withModule call.
              if (multiHit) h.setMultiHit(*multiHit);
              return 0;
            });
            // The hardware's bins are whole multiples of its time unit and their number is
            // limited: say what was made of each value given.
            std::string notes;
            // Same rule as noteRounding, but a value the module did not report is skipped rather
            // than compared.
            const auto note = [&](const char* name, std::optional<double> asked,
                                  const std::optional<seconds>& got) {
              if (!asked || !got) return;
              const double v = got->count();
              // Example: bin_width asked 1.3e-9 s and hardware used 1.25e-9 s differ by far more
              // than the 1e-9 relative slack, so a note is added.
              if (std::fabs(v - *asked) <= 1e-9 * std::max(std::fabs(v), std::fabs(*asked))) return;
              notes += (notes.empty() ? "" : "; ") + std::string(name) + " " + timeText(*asked) +
                       " rounded to " + timeText(v);
            };
            note("start", start, used.left);
            note("bin_width", binWidth, used.binWidth);
            note("stop", stop, used.right);
            // All notes go out as a single RoundingWarning.
            if (!notes.empty()) warnRounding("histogrammer: " + notes);
          },
          py::kw_only(), py::arg("ref") = py::none(), py::arg("meas") = py::none(),
          py::arg("start") = py::none(), py::arg("stop") = py::none(),
          py::arg("bin_width") = py::none(), py::arg("multi_hit") = py::none(),
          R"(Sets what is given, leaves the rest.

ref, meas: the reference (start) and measure (stop) channel: N or (N, edge), edge rising or
           falling (default rising).
start, stop, bin_width: the window [start, stop) of measure-minus-reference times and the
           bin width, in seconds; the hardware rounds them (see `bounds`).
multi_hit: count every measure event after a reference, not just the first.
A value the hardware rounds or clamps warns (tdc.RoundingWarning) with the value used.
Refused (tdc.StateError) while an acquisition runs.)")
      .def_property_readonly(
          "bounds",
          [](const Ref<H>& r) {
            // Bounds the module has not set read as 0.
            return withModule<H>(r, [](H& h) {
              const auto b = h.getBounds();
              // Returned in the order (start, bin_width, stop), matching the docstring.
              return std::make_tuple(b.left.value_or(seconds(0)).count(),
                                     b.binWidth.value_or(seconds(0)).count(),
                                     b.right.value_or(seconds(0)).count());
            });
          },
          "(start, bin_width, stop) in seconds, as the hardware has them.")
      .def_property_readonly(
          "ref",
          [](const Ref<H>& r) {
            // Always returned as (N, edge), whatever form configure() was given.
            return Typed<names::ChannelEdge>(
                channelObject(withModule<H>(r, [](H& h) { return h.getRefCh(); })));
          },
          "The reference channel (N, edge).")
      .def_property_readonly(
          "meas",
          [](const Ref<H>& r) {
            // Same form as ref.
            return Typed<names::ChannelEdge>(
                channelObject(withModule<H>(r, [](H& h) { return h.getMeasCh(); })));
          },
          "The measure channel (N, edge).")
      .def_property_readonly(
          "used_bins",
          [](const Ref<H>& r) { return withModule<H>(r, [](H& h) { return h.getUsedBins(); }); },
          "Bins of the window.")
      .def_property_readonly(
          "max_bins",
          [](const Ref<H>& r) { return withModule<H>(r, [](H& h) { return h.maxBinCount; }); },
          "Bins of the hardware.")
      .def_property_readonly(
          "running",
          [](const Ref<H>& r) { return withModule<H>(r, [](H& h) { return h.isRunning(); }); },
          "True while an acquisition runs.")
      .def(
          "acquire",
          [](const Ref<H>& r, double time) {
            // The duration is checked and the gate unit looked up before the module is touched.
            // gateUnit() takes the module itself, so it is not called inside the withModule below.
            checkDuration(time);
            Geometry g;
            std::vector<std::future<H::SingleResult>> futures;
            const double unit = gateUnit(r);
            withModule<H>(r, [&](H& h) {
              // The geometry, including the window number before this acquisition, is taken in the
              // same withModule call that starts it. gathered() can then tell new windows from old
              // ones.
              g = geometry(h);
              g.window = singleShotWindow(time, unit);
              // A single future, so waitAll and the group path share one code path.
              futures.push_back(h.enableSingle(seconds(time)));
              return 0;
            });
            // On Ctrl-C the module is disabled; waitAll then waits for the future to finish before
            // the partial result is read.
            auto interrupt = waitAll(futures, [&] {
              withModule<H>(r, [](H& h) {
                h.disable(true);
                return 0;
              });
            });
            // The partial comes from the accumulator, not from the future.
            if (interrupt) raiseWithPartial(*interrupt, py::cast(gathered(r, g)));
            H::SingleResult result;
            {
              NoGil nogil;
              // An exception stored in the future, for example after stop() from another thread,
              // is rethrown by get(). The GIL is let go while get() blocks.
              result = futures.front().get();
            }
            return makeHistogram(result, g);
          },
          py::arg("time"),
          "Acquires for `time` seconds and returns a Histogram (counts, edges). Ctrl-C stops the "
          "acquisition and raises KeyboardInterrupt whose `partial` attribute is the Histogram of "
          "the windows summed so far (its time: those windows' time; the window in progress, of at "
          "most 0.75 s, is left out); stop() from another thread "
          "ends it with tdc.AbortedError.")
      .def(
          "stop",
          [](const Ref<H>& r) {
            // The module is disabled first. Then, if a callback run is still open, this waits up
            // to 5 s for its last delivery, whatever waitEnded returns. Last comes any error the
            // callback raised.
            refuseInCallback("stop a histogram");
            withModule<H>(r, [](H& h) {
              h.disable(true);
              return 0;
            });
            // The per-module run state shared with start() and wait().
            auto run = r.session->extra<CallbackRun>(r.module);
            if (!run->ended) waitEnded(r, run, 5.0);
            raiseFailure(*run);
          },
          "Stops a running acquisition; re-raises what a callback of start() raised.")
      .def(
          "start",
          [](const Ref<H>& r, Typed<names::WindowCallback> callback, std::optional<double> window,
             Typed<names::ChannelLike> trigger, std::uint32_t windows, bool accumulate) {
            // The checks run in order: callable, exactly one of window or trigger, trigger
            // channel, window range. Each raises before any state changes.
            if (!PyCallable_Check(callback.obj.ptr())) {
              throw py::type_error("callback: expected a callable, got " + typeName(callback));
            }
            // Refuses both window and trigger given, and neither.
            if (window.has_value() == !trigger.is_none()) {
              throw py::value_error("give either window (seconds) or trigger (a channel)");
            }
            std::optional<H::ChannelAndEdge> trig;
            if (!trigger.is_none()) trig = channelArg(trigger, "trigger");
            const double unit = gateUnit(r);
            if (window) {
              checkGateUnits("window", *window, unit);
              // checkGateUnits allows values under one unit; here the window must be at least one.
              // Example: with a 32 ns unit, a 10 ns window is refused.
              if (*window < unit) {
                throw py::value_error("window " + timeText(*window) + " is shorter than " +
                                      timeText(unit) + ", the histogrammer's time unit");
              }
            }
            auto run = r.session->extra<CallbackRun>(r.module);
            {
              // Checked under the mutex the delivering thread uses to set ended.
              std::lock_guard<std::mutex> lock(run->mutex);
              if (!run->ended) throw std::logic_error("the histogrammer is already running");
            }
            // A failure nobody asked for (no stop() or wait() after it) is not lost.
            if (run->failure) {
              run->failure->discard_as_unraisable("tdc.Histogrammer callback");
              run->failure.reset();
            }
            // Cleared so deliver calls the new callback.
            run->failed = false;
            PyCallback call(py::reinterpret_borrow<py::function>(callback.obj));
            // Edges of every window use the bounds taken here. configure() is refused while the
            // acquisition runs, so they stay valid.
            const Geometry g = withModule<H>(r, [](H& h) { return geometry(h); });
            // A raw pointer, captured so deliver can disable the module from the library thread
            // without a Python-side reference.
            H* module = static_cast<H*>(r.module);
            // Captured by value. The shared_ptr keeps the run state alive for as long as the
            // library holds this closure.
            auto deliver = [call, run, g, module](const std::vector<std::uint64_t>& bins,
                                                  H::Status status) {
              // Once a callback has raised, or after interpreter shutdown, later windows skip
              // Python entirely. The end bookkeeping below still runs.
              if (!run->failed && Py_IsInitialized()) {
                bool failedNow = false;
                {
                  py::gil_scoped_acquire gil;
                  // Marks the thread as inside a callback, so wait() or stop() from the callback
                  // are refused instead of blocking on their own acquisition.
                  setInCallback(true);
                  try {
                    Window w;
                    // The same cut to used bins as makeHistogram.
                    const std::size_t n = std::min<std::size_t>(g.usedBins, bins.size());
                    w.counts = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(n), bins.data());
                    w.edges = py::array_t<double>(static_cast<py::ssize_t>(n + 1));
                    auto e = w.edges.mutable_unchecked<1>();
                    for (std::size_t i = 0; i <= n; ++i) {
                      e(static_cast<py::ssize_t>(i)) = g.left + static_cast<double>(i) * g.binWidth;
                    }
                    w.id = status.winID;
                    w.overflow = status.overflow;
                    w.lost = status.lost;
                    w.last = !status.running;
                    call.invoke(py::make_tuple(py::cast(std::move(w))));
                  } catch (py::error_already_set& e) {
                    run->failure.emplace(std::move(e));
                    failedNow = true;
                  } catch (const std::exception& e) {
                    // A C++ exception is set as a Python RuntimeError. The default-constructed
                    // error_already_set then fetches it as the stored failure.
                    PyErr_SetString(PyExc_RuntimeError, e.what());
                    run->failure.emplace();
                    failedNow = true;
                  }
                  setInCallback(false);
                }
                // failed is set after leaving the GIL block. Only a still-running acquisition is
                // disabled, and disable(false) gets back an end marker as a final call that sets
                // ended.
                if (failedNow) {
                  run->failed = true;
                  // Ends the acquisition; the firmware's end marker comes back as the last call.
                  if (status.running) {
                    try {
                      module->disable(false);
                    } catch (const std::exception&) {
                      // In a group, or the link failed: the acquisition ends by itself.
                    }
                  }
                }
              }
              // Any call whose status is not running ends the run, even when the callback was
              // skipped. Waiters on cv are woken with the flag already set under the mutex.
              if (!status.running) {
                {
                  std::lock_guard<std::mutex> lock(run->mutex);
                  run->ended = true;
                }
                run->cv.notify_all();
              }
            };
            {
              // ended is cleared before enabling, so a last window delivered right after enable
              // sets it back to true without being overwritten.
              std::lock_guard<std::mutex> lock(run->mutex);
              run->ended = false;
            }
            // NaN stands for "no duration" on the trigger path.
            double used = std::numeric_limits<double>::quiet_NaN();
            try {
              used = withModule<H>(r, [&](H& h) {
                // The callback is installed before enabling, so the first window has a receiver.
                h.setCallback(deliver);
                h.setAccumulate(accumulate);
                try {
                  if (trig) {
                    h.enable(*trig, windows);
                    return std::numeric_limits<double>::quiet_NaN();
                  }
                  return h.enable(seconds(*window), windows).count();
                } catch (...) {
                  h.setCallback({});
                  throw;
                }
              });
            } catch (...) {
              std::lock_guard<std::mutex> lock(run->mutex);
              run->ended = true;
              throw;
            }
            if (trig) return std::optional<double>();
            // Relative slack of 1e-9 of the window. For example, 96 ns used for 100 ns asked
            // warns.
            if (std::fabs(used - *window) > 1e-9 * *window) {
              warnRounding("histogrammer: window " + timeText(*window) + " rounded to " +
                           timeText(used));
            }
            return std::optional<double>(used);
          },
          py::arg("callback"), py::kw_only(), py::arg("window") = py::none(),
          py::arg("trigger") = py::none(), py::arg("windows") = 0, py::arg("accumulate") = false,
          R"(Starts an acquisition that calls callback(window) with every histogram window, a
tdc.HistogramWindow (counts, edges in seconds, window number, overflow, lost, last), on a
library thread (it takes the GIL there; the library never holds the GIL while waiting).

window: the duration of each window in seconds, rounded down to whole time units of the
    histogrammer (a tdc.RoundingWarning says the value used), or
trigger: a channel N or (N, edge) whose edges open and close the windows (not ref or meas).
windows: how many windows (0: until stop()).
accumulate: each window's counts add to the previous ones instead of replacing them.
The last call has window.last True. An exception in the callback stops the acquisition; wait()
or stop() raise it. Returns the window duration used (None with a trigger). Refused while an
acquisition runs.)")
      .def(
          "wait",
          [](const Ref<H>& r, std::optional<double> timeout) {
            // After the wait, the callback is removed only if the run ended. Any stored callback
            // error is raised even when the wait timed out.
            auto run = r.session->extra<CallbackRun>(r.module);
            const bool ended = waitEnded(r, run, timeout);
            if (ended) {
              withModule<H>(r, [](H& h) {
                h.setCallback({});
                return 0;
              });
            }
            raiseFailure(*run);
            return ended;
          },
          py::arg("timeout") = py::none(),
          "Waits until the acquisition of start() ended (False when `timeout` seconds passed "
          "first) and raises what its callback raised. Ctrl-C stops the acquisition "
          "(KeyboardInterrupt).")
      .def_property(
          "gate",
          [](const Ref<H>& r) {
            // An empty optional from the module means the gate is off, returned as None.
            const auto g = withModule<H>(r, [](H& h) { return h.getGateLen(); });
            return g ? std::optional<double>(g->count()) : std::nullopt;
          },
          [](const Ref<H>& r, std::optional<double> length) {
            // None turns the gate off without looking up the unit.
            if (!length) {
              withModule<H>(r, [](H& h) {
                h.disableGate();
                return 0;
              });
              return;
            }
            const double unit = gateUnit(r);
            checkGateUnits("gate", *length, unit);
            // setGateLen returns the length the hardware used, which is compared below.
            const double used =
                withModule<H>(r, [&](H& h) { return h.setGateLen(seconds(*length)).count(); });
            // Both values are non-negative here, so max() gives the relative scale without fabs.
            if (std::fabs(used - *length) > 1e-9 * std::max(used, *length)) {
              warnRounding("histogrammer: gate " + timeText(*length) + " rounded to " +
                           timeText(used));
            }
          },
          "The gate length in seconds, None when the gate is off. Set a length (whole units of "
          "the histogrammer's time unit, at least one: a tdc.RoundingWarning says the value used) "
          "or None. Refused (tdc.StateError) while an acquisition runs.")
      .def(
          "confirm_start",
          [](const Ref<H>& r, double timeout) {
            // Accepts 0 to 3600 s inclusive; the negated range test also refuses NaN.
            if (!(timeout >= 0 && timeout <= 3600)) {
              throw py::value_error("timeout " + timeText(timeout) + " is not in 0-3600 s");
            }
            // Rounds up to whole milliseconds. The 1e-9 slack keeps float noise from adding a
            // millisecond: 0.25 s gives 250 ms, while 0.0012345 s gives 2 ms and warns.
            const auto ms = static_cast<long long>(std::ceil(timeout * 1000 - 1e-9));
            withModule<H>(r, [&](H& h) {
              h.enableWaitForSOA(std::chrono::milliseconds(ms));
              return 0;
            });
            // Warns only after the module accepted the value, comparing milliseconds back to
            // seconds.
            if (std::fabs(static_cast<double>(ms) / 1000 - timeout) > 1e-9) {
              warnRounding("histogrammer: start timeout " + timeText(timeout) + " rounded to " +
                           timeText(static_cast<double>(ms) / 1000));
            }
          },
          py::arg("timeout"),
          "From now on every start waits up to `timeout` seconds (whole milliseconds; 0: not at "
          "all) for the firmware to confirm it; a start not confirmed in time is stopped and "
          "raises tdc.TimeoutError. Firmware 11.1.1 or later (tdc.Error otherwise).")
      .def_property_readonly(
          "gate_unit", [](const Ref<H>& r) { return gateUnit(r); },
          "The time unit of gate and window durations, seconds.")
      .def_property_readonly(
          "multi_hit",
          [](const Ref<H>& r) { return withModule<H>(r, [](H& h) { return h.getMultiHit(); }); },
          "True when every measure event after a reference counts (see configure).")
      .def_property_readonly(
          "accumulate",
          [](const Ref<H>& r) { return withModule<H>(r, [](H& h) { return h.getAccumulate(); }); },
          "Whether windows add up (the accumulate of the last start()).");

  py::class_<Window>(m, "HistogramWindow",
                     "One window of an acquisition with a callback: counts (uint64), edges "
                     "(seconds, one more than counts), the firmware's window number and its "
                     "flags.")
      .def_readonly("counts", &Window::counts, "Events per bin (numpy uint64).")
      .def_readonly("edges", &Window::edges, "Bin edges in seconds (numpy float64).")
      .def_readonly("window", &Window::id, "The firmware's window number.")
      .def_readonly("overflow", &Window::overflow, "A bin saturated.")
      .def_readonly("lost", &Window::lost, "Windows were lost before this one.")
      .def_readonly("last", &Window::last, "The last call of the acquisition.")
      .def("__repr__", [](const Window& w) {
        // The flags appear only when set.
        return "<tdc.HistogramWindow " + std::to_string(w.id) + ": " +
               std::to_string(w.counts.size()) + " bins" + (w.overflow ? ", overflow" : "") +
               (w.lost ? ", lost" : "") + (w.last ? ", last" : "") + ">";
      });

  py::class_<Group>(m, "HistogramGroup",
                    "Histogrammers of one synchronizer started and stopped at the same instant. "
                    "Use as a context manager or call close(): while in a group, a "
                    "histogrammer can't be started alone.")
      .def(py::init<const std::vector<Ref<H>>&>(), py::arg("histogrammers"))
      .def(
          "acquire",
          [](Group& grp, double time) {
            // The duration is checked before the session lock is taken.
            checkDuration(time);
            std::vector<Geometry> geometries;
            // order[i] will be the member index whose result is futures[i].
            std::vector<std::size_t> order;  // member index of each future
            // The first member is used because gateUnit reads the session's module list, and every
            // member shares one session.
            const double unit = gateUnit(grp.members.front());
            std::vector<std::future<H::SingleResult>> futures;
            {
              NoGil nogil;
              // The session lock stays held from use() through enableSingle, and each member's
              // geometry is taken before the start, as in the single acquire.
              std::shared_lock<std::shared_mutex> lock(grp.session->lock);
              H::Group& g = grp.use();
              // The group's futures come by base address; results go back in member order.
              for (std::size_t i = 0; i < grp.members.size(); ++i) {
                order.push_back(i);
                geometries.push_back(geometry(*static_cast<H*>(grp.members[i].module)));
                geometries.back().window = singleShotWindow(time, unit);
              }
              // Sorting member indices by module address lines them up with the futures. Example:
              // member addresses 30, 10, 20 give order [1, 2, 0], so futures[0] goes to member 1.
              std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return grp.members[a].module->address < grp.members[b].module->address;
              });
              // One future per member.
              futures = g.enableSingle(seconds(time));
            }
            // Stops every member at once through the group, under the session lock without the
            // GIL.
            auto interrupt = waitAll(futures, [&] {
              NoGil nogil;
              std::shared_lock<std::shared_mutex> lock(grp.session->lock);
              grp.use().disable(true);
            });
            if (interrupt) {
              py::list partial;
              // Partials are listed in member order, each with its own geometry.
              for (std::size_t i = 0; i < grp.members.size(); ++i) {
                partial.append(py::cast(gathered(grp.members[i], geometries.at(i))));
              }
              raiseWithPartial(*interrupt, partial);
            }
            std::vector<py::object> out(grp.members.size());
            for (std::size_t i = 0; i < futures.size(); ++i) {
              H::SingleResult result;
              {
                NoGil nogil;
                // A failed member's exception propagates here, and results not yet read are
                // dropped.
                result = futures[i].get();
              }
              const std::size_t member = order.at(i);
              out.at(member) = py::cast(makeHistogram(result, geometries.at(member)));
            }
            // The results come back in the order the group was given its members.
            return Typed<names::Histograms>(py::cast(out));
          },
          py::arg("time"),
          "Acquires with every member for `time` seconds; returns one Histogram per member, in "
          "the order the group was given them. Ctrl-C stops the acquisition and raises "
          "KeyboardInterrupt whose `partial` attribute lists what each member had summed.")
      .def(
          "close",
          [](Group& g) {
            // The Python object stays usable as an object; later acquire() calls raise through
            // use().
            NoGil nogil;
            g.release();
          },
          "Dissolves the group.")
      .def("__enter__", [](Group& g) -> Group& { return g; })
      .def("__exit__", [](Group& g, py::args) {
        // Releases whether or not the block raised. Returning None lets any exception propagate.
        NoGil nogil;
        g.release();
      });

  py::class_<Ref<Old>, ModuleRef>(m, "LegacyHistogrammer",
                                  "The previous generation's start-stop histogrammer: 2^N bins "
                                  "from a time offset, one integration at a time.")
      .def(
          "configure",
          [](const Ref<Old>& r, Typed<names::ChannelLike> ref, Typed<names::ChannelLike> meas,
             std::optional<double> start, std::optional<double> binWidth,
             std::optional<double> range) {
            // Both set the bin scale, so only one of them may be given.
            if (binWidth && range) throw py::value_error("give bin_width or range, not both");
            std::optional<H::ChannelAndEdge> refCh, measCh;
            if (!ref.is_none()) refCh = channelArg(ref, "ref");
            if (!meas.is_none()) measCh = channelArg(meas, "meas");
            // Both parsed channels are checked before the module is touched.
            for (auto* ce : {&refCh, &measCh}) {
              if (*ce && (*ce)->edge != TDCChannel::RISING && (*ce)->edge != TDCChannel::FALLING) {
                throw py::value_error("the legacy histogrammer takes rising or falling edges");
              }
            }
            // Written as !(> 0 && finite) so NaN and infinity are refused too.
            for (auto [name, v] : {std::pair{"bin_width", binWidth}, std::pair{"range", range}}) {
              if (v && !(*v > 0 && std::isfinite(*v))) {
                throw py::value_error(std::string(name) + " must be more than 0 s");
              }
            }
            std::string notes;
            withModule<Old>(r, [&](Old& h) {
              if (start) {
                // start must be 0 to less than 256 offset units. Example: with a 4 ns unit, 1 µs
                // is 250 units and passes, while 1.1 µs is 275 and is refused. It is checked
                // before any setter runs, so a bad start changes nothing.
                const double unit = h.timeOffsetUnit().count();
                if (!(*start >= 0 && *start / unit < 256)) {
                  throw py::value_error("start " + timeText(*start) + " is not in 0-" +
                                        timeText(255 * unit) + " (whole units of " +
                                        timeText(unit) + ")");
                }
              }
              // Setters run in argument order, and each result goes through check with the
              // argument's name.
              if (refCh) check(h.setRefCH(refCh->channel, refCh->edge), "ref");
              if (measCh) check(h.setMeasCH(measCh->channel, measCh->edge), "meas");
              if (start) check(h.setTimeOffset(seconds(*start)), "start");
              if (binWidth) check(h.setBinW(seconds(*binWidth)), "bin_width");
              if (range) check(h.setFSR(seconds(*range)), "range");
              return 0;
            });
            // The values are read back in a separate call, after all setters, to see what the
            // hardware made of them.
            const auto [offset, width, fsr] = withModule<Old>(r, [](Old& h) {
              return std::make_tuple(h.getTimeOffset().count(), h.getBinW().count(),
                                     h.getFSR().count());
            });
            noteRounding(notes, "start", start, offset);
            noteRounding(notes, "bin_width", binWidth, width);
            noteRounding(notes, "range", range, fsr);
            if (!notes.empty()) warnRounding("legacy histogrammer: " + notes);
          },
          py::kw_only(), py::arg("ref") = py::none(), py::arg("meas") = py::none(),
          py::arg("start") = py::none(), py::arg("bin_width") = py::none(),
          py::arg("range") = py::none(),
          R"(Sets what is given, leaves the rest.

ref, meas: the reference (start) and measure (stop) channel: N or (N, edge), edge rising or
           falling (default rising).
start: where the window begins, seconds after the reference: whole clock periods, 0-255.
bin_width or range: the bin width, or the width of the whole window (bins x bin width), in
           seconds; the hardware's bins are the time unit times a power of two.
A value the hardware rounds warns (tdc.RoundingWarning) with the value used.)")
      .def_property_readonly(
          "bounds",
          [](const Ref<Old>& r) {
            // stop is derived as offset plus full-scale range.
            return withModule<Old>(r, [](Old& h) {
              const double offset = h.getTimeOffset().count();
              return std::make_tuple(offset, h.getBinW().count(), offset + h.getFSR().count());
            });
          },
          "(start, bin_width, stop) in seconds, as the hardware has them.")
      .def_property_readonly(
          "ref",
          [](const Ref<Old>& r) {
            // The module gives channel and edge as a pair.
            const auto [c, e] = withModule<Old>(r, [](Old& h) { return h.getRefCH(); });
            return Typed<names::ChannelEdge>(py::make_tuple(c, edgeObject(e)));
          },
          "The reference channel (N, edge).")
      .def_property_readonly(
          "meas",
          [](const Ref<Old>& r) {
            const auto [c, e] = withModule<Old>(r, [](Old& h) { return h.getMeasCH(); });
            return Typed<names::ChannelEdge>(py::make_tuple(c, edgeObject(e)));
          },
          "The measure channel (N, edge).")
      .def_property_readonly(
          "bins",
          [](const Ref<Old>& r) { return withModule<Old>(r, [](Old& h) { return h.binCount(); }); },
          "Bins of the hardware (2^N).")
      .def_property_readonly(
          "running",
          [](const Ref<Old>& r) {
            // Reads the module's started state, with the same argument acquire() polls with.
            return withModule<Old>(r, [](Old& h) { return h.isStarted(true); });
          },
          "True while an integration runs.")
      .def_property_readonly(
          "dropped",
          [](const Ref<Old>& r) {
            return withModule<Old>(r, [](Old& h) { return h.droppedBlocks(); });
          },
          "Pushed blocks dropped because the host did not keep up.")
      .def(
          "acquire",
          [](const Ref<Old>& r, double time) {
            // The duration check and the in-callback refusal come before the busy flag, so neither
            // leaves it set.
            checkDuration(time);
            refuseInCallback("wait for a histogram");
            // The flag is per module, kept in the session. The Release guard below clears it on
            // every exit, including exceptions.
            auto busy = r.session->extra<OldBusy>(r.module);
            if (busy->busy.exchange(true)) {
              throw std::logic_error("the legacy histogrammer is acquiring already");
            }
            struct Release {
              std::shared_ptr<OldBusy> b;
              ~Release() { b->busy = false; }
            } release{busy};
            // Shared with the module's callback, so it stays alive if a push arrives after this
            // call has returned.
            auto pushes = std::make_shared<OldPushes>();
            double offset = 0, width = 0, integration = 0, low = 0, high = 0;
            withModule<Old>(r, [&](Old& h) {
              // The limits of the time trigger.
              low = h.TimeTrig_min().count();
              high = h.TimeTrig_max().count();
              return 0;
            });
            // An upper limit that is not above 0, or NaN, means the module has no usable time
            // trigger.
            if (!(high > 0))
              throw std::runtime_error("the legacy histogrammer has no time trigger");
            // Only warns: the raw time still goes to setTimeTrig, and the docstring states the
            // hardware clamps it.
            if (time < low || time > high) {
              // The time trigger counts whole cycles of the trigger clock between these limits.
              warnRounding("legacy histogrammer: time " + timeText(time) + " clamped to " +
                           timeText(std::clamp(time, low, high)));
            }
            withModule<Old>(r, [&](Old& h) {
              // Refuses an integration already started, for example one started outside this
              // binding.
              if (h.isStarted(true)) throw std::logic_error("the legacy histogrammer is running");
              h.setCallback([pushes](std::mutex& m, const std::vector<std::uint64_t>& b) {
                // scoped_lock takes the module's mutex and pushes->mutex together without
                // deadlock, copies the bins and wakes the waiter.
                std::scoped_lock lock(m, pushes->mutex);
                pushes->bins = b;
                ++pushes->calls;
                pushes->cv.notify_all();
              });
              // If any step fails, the callback is removed before rethrowing.
              try {
                offset = h.getTimeOffset().count();
                width = h.getBinW().count();
                check(h.resetBinsCount(), "can't reset the bins");
                check(h.setTimeTrig(seconds(time)), "can't set the integration time");
                // The integration time the hardware holds, reported as the Histogram's time.
                integration = h.getTimeTrig().second.count();
                check(h.startIntegration(), "can't start the integration");
              } catch (...) {
                h.setCallback({});
                throw;
              }
              return 0;
            });
            // Removes the callback on every exit after this point. Errors are swallowed, because
            // destructors must not throw.
            struct Uninstall {
              const Ref<Old>& r;
              ~Uninstall() {
                try {
                  withModule<Old>(r, [](Old& h) {
                    h.setCallback({});
                    return 0;
                  });
                } catch (...) {
                  // Closed meanwhile: so is the callback.
                }
              }
            } uninstall{r};
            // Wall-clock start, used only for the time of a partial result.
            const auto start = std::chrono::steady_clock::now();
            // Until the time trigger ends the integration.
            bool timedOut = false;
            // Sleeps a slice, then checks whether the time trigger has ended the integration. With
            // no deadline, false means Ctrl-C.
            const bool ok = waitInterruptible(
                [&](std::chrono::milliseconds slice) {
                  std::this_thread::sleep_for(slice);
                  Use<Old> h(r);
                  return !h->isStarted(true);
                },
                std::nullopt, timedOut);
            std::optional<py::error_already_set> interrupt;
            if (!ok) {
              // The KeyboardInterrupt is fetched before calling into the module again. The
              // integration is paused, not reset.
              interrupt.emplace();
              withModule<Old>(r, [](Old& h) { return h.pauseIntegration(); });
            }
            // The bins pushed at the end.
            std::uint64_t before = 0;
            {
              std::lock_guard<std::mutex> lock(pushes->mutex);
              // The push count is recorded before forcePush, so the wait below accepts only this
              // push or a later one.
              before = pushes->calls;
            }
            withModule<Old>(r, [](Old& h) {
              check(h.forcePush(), "can't read the bins");
              return 0;
            });
            bool pushed = false;
            {
              NoGil nogil;
              std::unique_lock<std::mutex> lock(pushes->mutex);
              // Waits up to 10 s for the push, without the GIL.
              pushed = pushes->cv.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return pushes->calls > before; });
            }
            std::vector<std::uint64_t> bins;
            {
              std::lock_guard<std::mutex> lock(pushes->mutex);
              // Bins are copied under the mutex. With no push ever received the vector is empty,
              // giving 0 counts and one edge.
              bins = pushes->bins;
            }
            if (interrupt) {
              // An interrupted integration reports elapsed wall time, since the hardware's
              // integration time does not apply.
              const double elapsed = seconds(std::chrono::steady_clock::now() - start).count();
              raiseWithPartial(*interrupt, py::cast(oldHistogram(bins, offset, width, elapsed)));
            }
            // Checked after the interrupt path, so Ctrl-C still raises KeyboardInterrupt even when
            // no push arrived.
            if (!pushed) throw timeout_error("the legacy histogrammer pushed no data");
            return oldHistogram(bins, offset, width, integration);
          },
          py::arg("time"),
          "Integrates for `time` seconds (the hardware's time trigger; outside its limits "
          "clamped with a tdc.RoundingWarning) and returns a Histogram (counts, edges). Ctrl-C "
          "pauses the integration and raises KeyboardInterrupt whose `partial` attribute is the "
          "Histogram so far.")
      .def("__repr__", [](const Ref<Old>& r) {
        // Offset and width are read from the hardware on every repr call.
        return withModule<Old>(r, [&](Old& h) {
          const double offset = h.getTimeOffset().count(), width = h.getBinW().count();
          return "<tdc.LegacyHistogrammer #" + std::to_string(h.index) + ": " +
                 std::to_string(h.binCount()) + " bins of " + timeText(width) + " from " +
                 timeText(offset) + ">";
        });
      });

  // The instrument lists them among its modules.
  const py::object property = py::module_::import("builtins").attr("property");
  // Instrument must already be bound on m before this function runs.
  const py::object instrument = m.attr("Instrument");
  // Installed as a builtins.property with only a getter, on the already-created Instrument class.
  py::setattr(instrument, "legacy_histogrammers",
              property(py::cpp_function(
                           [](Typed<InstrumentName> self) {
                             // The list is rebuilt from the module list on each access.
                             return Typed<OldListName>(legacyHistogrammers(self.obj));
                           },
                           py::arg("self")),
                       py::none(), py::none(),
                       "The previous generation's histogrammers (tdc.LegacyHistogrammer)."));
  // is_method binds self, so this works as instrument.legacy_histogrammer(index).
  py::setattr(instrument, "legacy_histogrammer",
              py::cpp_function(
                  [](Typed<InstrumentName> self, std::size_t index) {
                    // Rebuilt each call, and the index is checked against it.
                    const py::list all = legacyHistogrammers(self.obj);
                    // index is a size_t, so a negative index fails argument conversion before
                    // reaching this check.
                    if (index >= all.size()) {
                      throw py::index_error("the instrument has " + std::to_string(all.size()) +
                                            " legacy histogrammer(s)");
                    }
                    return Typed<OldName>(all[index]);
                  },
                  py::name("legacy_histogrammer"), py::is_method(instrument), py::arg("index") = 0,
                  "The previous generation's histogrammer number `index`."));
}

}  // namespace pytdc
