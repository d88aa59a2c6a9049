// Histogrammers: configuration in seconds, single-shot acquisitions returning counts and bin
// edges as numpy arrays, and groups of histogrammers started together.
#include <algorithm>
#include <cmath>
#include <future>

#include "modules/tdchistogrammermodule.h"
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

H::ChannelAndEdge channelArg(py::handle h, const char* name) {
  H::ChannelAndEdge ce;
  if (PyIndex_Check(h.ptr())) {
    ce.channel = static_cast<std::uint16_t>(integerArg(h, name, 0, 65535));
    return ce;
  }
  if (!py::isinstance<py::tuple>(h)) {
    throw py::type_error(std::string(name) + ": a channel is N or (N, edge), got " + typeName(h));
  }
  const auto t = py::reinterpret_borrow<py::tuple>(h);
  if (t.size() != 2) throw py::value_error(std::string(name) + ": a channel is N or (N, edge)");
  ce.channel = static_cast<std::uint16_t>(integerArg(t[0], name, 0, 65535));
  ce.edge = edgeArg(t[1], name);
  return ce;
}

py::tuple channelObject(H::ChannelAndEdge ce) {
  return py::make_tuple(ce.channel, edgeObject(ce.edge));
}

struct Geometry {
  double left = 0, binWidth = 0;
  std::uint32_t usedBins = 0;
};

Geometry geometry(H& h) {
  const auto b = h.getBounds();
  return Geometry{b.left.value_or(seconds(0)).count(), b.binWidth.value_or(seconds(0)).count(),
                  h.getUsedBins()};
}

Histogram makeHistogram(const H::SingleResult& result, const Geometry& g) {
  Histogram out;
  const std::size_t n = std::min<std::size_t>(g.usedBins, result.second.size());
  out.counts = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(n), result.second.data());
  out.edges = py::array_t<double>(static_cast<py::ssize_t>(n + 1));
  auto e = out.edges.mutable_unchecked<1>();
  for (std::size_t i = 0; i <= n; ++i) {
    e(static_cast<py::ssize_t>(i)) = g.left + static_cast<double>(i) * g.binWidth;
  }
  out.time = result.first.count();
  return out;
}

void checkDuration(double time) {
  if (!(time > 0)) throw std::invalid_argument("the acquisition time must be more than 0 s");
}

// Waits for every future. On Ctrl-C calls `abort`, waits for the futures to end and returns the
// pending KeyboardInterrupt, for the caller to attach what was gathered and raise it.
std::optional<py::error_already_set> waitAll(std::vector<std::future<H::SingleResult>>& futures,
                                             const std::function<void()>& abort) {
  refuseInCallback("wait for a histogram");
  bool timedOut = false;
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
    py::gil_scoped_release nogil;
    for (auto& f : futures) f.wait();
  }
  return interrupt;
}

// What an interrupted acquisition had summed: the accumulator of its windows so far.
Histogram gathered(const Ref<H>& ref, const Geometry& g,
                   std::chrono::steady_clock::time_point start) {
  const H::SingleResult r = withModule<H>(ref, [&](H& h) {
    const auto& acc = h.getAccumulator();
    std::lock_guard<std::mutex> lock(acc.mutex);
    return H::SingleResult{std::chrono::steady_clock::now() - start, acc.bins};
  });
  return makeHistogram(r, g);
}

// Raises the KeyboardInterrupt with `partial` set.
[[noreturn]] void raiseWithPartial(py::error_already_set& interrupt, py::object partial) {
  py::setattr(interrupt.value(), "partial", partial);
  throw interrupt;
}

// A group of histogrammers. Members leave when the group is closed or destroyed.
struct Group {
  std::shared_ptr<Session> session;
  std::unique_ptr<H::Group> group;
  std::vector<Ref<H>> members;

  Group(const std::vector<Ref<H>>& hs) : members(hs) {
    if (hs.empty()) throw std::invalid_argument("a group needs at least one histogrammer");
    session = hs.front().session;
    for (const auto& h : hs) {
      if (h.session != session) {
        throw std::invalid_argument("the histogrammers of a group belong to one instrument");
      }
    }
    py::gil_scoped_release nogil;
    std::shared_lock<std::shared_mutex> lock(session->lock);
    if (!session->open) throw closed_error();
    group = std::make_unique<H::Group>();
    for (const auto& h : hs) {
      if (!group->addHistogram(*static_cast<H*>(h.module))) {
        throw std::invalid_argument("a histogrammer is listed twice");
      }
    }
  }
  ~Group() {
    if (Py_IsInitialized() && PyGILState_Check()) {
      py::gil_scoped_release nogil;
      release();
    } else {
      release();
    }
  }
  void release() {
    std::shared_lock<std::shared_mutex> lock(session->lock);
    group.reset();
  }
  H::Group& use() const {
    if (!group) throw std::logic_error("the group is closed");
    if (!session->open) throw closed_error();
    return *group;
  }
};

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
             return Typed<names::ArrayIterator>(py::iter(py::make_tuple(h.counts, h.edges)));
           })
      .def("__repr__", [](const Histogram& h) {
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
            std::optional<H::ChannelAndEdge> refCh, measCh;
            H::Bounds used;
            if (!ref.is_none()) refCh = channelArg(ref, "ref");
            if (!meas.is_none()) measCh = channelArg(meas, "meas");
            withModule<H>(r, [&](H& h) {
              if (refCh) h.setRefCh(*refCh);
              if (measCh) h.setMeasCh(*measCh);
              if (start || stop || binWidth) {
                H::Bounds b;
                if (start) b.left = seconds(*start);
                if (binWidth) b.binWidth = seconds(*binWidth);
                if (stop) b.right = seconds(*stop);
                h.setBounds(b);
                used = h.getBounds();
              }
              if (multiHit) h.setMultiHit(*multiHit);
              return 0;
            });
            // The hardware's bins are whole multiples of its time unit and their number is
            // limited: say what was made of each value given.
            std::string notes;
            const auto note = [&](const char* name, std::optional<double> asked,
                                  const std::optional<seconds>& got) {
              if (!asked || !got) return;
              const double v = got->count();
              if (std::fabs(v - *asked) <= 1e-9 * std::max(std::fabs(v), std::fabs(*asked))) return;
              notes += (notes.empty() ? "" : "; ") + std::string(name) + " " + timeText(*asked) +
                       " rounded to " + timeText(v);
            };
            note("start", start, used.left);
            note("bin_width", binWidth, used.binWidth);
            note("stop", stop, used.right);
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
            return withModule<H>(r, [](H& h) {
              const auto b = h.getBounds();
              return std::make_tuple(b.left.value_or(seconds(0)).count(),
                                     b.binWidth.value_or(seconds(0)).count(),
                                     b.right.value_or(seconds(0)).count());
            });
          },
          "(start, bin_width, stop) in seconds, as the hardware has them.")
      .def_property_readonly(
          "ref",
          [](const Ref<H>& r) {
            return Typed<names::ChannelEdge>(
                channelObject(withModule<H>(r, [](H& h) { return h.getRefCh(); })));
          },
          "The reference channel (N, edge).")
      .def_property_readonly(
          "meas",
          [](const Ref<H>& r) {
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
            checkDuration(time);
            Geometry g;
            std::vector<std::future<H::SingleResult>> futures;
            const auto start = std::chrono::steady_clock::now();
            withModule<H>(r, [&](H& h) {
              g = geometry(h);
              futures.push_back(h.enableSingle(seconds(time)));
              return 0;
            });
            auto interrupt = waitAll(futures, [&] {
              withModule<H>(r, [](H& h) {
                h.disable(true);
                return 0;
              });
            });
            if (interrupt) raiseWithPartial(*interrupt, py::cast(gathered(r, g, start)));
            H::SingleResult result;
            {
              py::gil_scoped_release nogil;
              result = futures.front().get();
            }
            return makeHistogram(result, g);
          },
          py::arg("time"),
          "Acquires for `time` seconds and returns a Histogram (counts, edges). Ctrl-C stops the "
          "acquisition and raises KeyboardInterrupt whose `partial` attribute is the Histogram of "
          "the windows summed so far (its time: seconds until Ctrl-C); stop() from another thread "
          "ends it with tdc.AbortedError.")
      .def(
          "stop",
          [](const Ref<H>& r) {
            withModule<H>(r, [](H& h) {
              h.disable(true);
              return 0;
            });
          },
          "Stops a running acquisition.");

  py::class_<Group>(m, "HistogramGroup",
                    "Histogrammers of one synchronizer started and stopped at the same instant. "
                    "Use as a context manager or call close(): while in a group, a "
                    "histogrammer can't be started alone.")
      .def(py::init<const std::vector<Ref<H>>&>(), py::arg("histogrammers"))
      .def(
          "acquire",
          [](Group& grp, double time) {
            checkDuration(time);
            std::vector<Geometry> geometries;
            std::vector<std::size_t> order;  // member index of each future
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::future<H::SingleResult>> futures;
            {
              py::gil_scoped_release nogil;
              std::shared_lock<std::shared_mutex> lock(grp.session->lock);
              H::Group& g = grp.use();
              // The group's futures come by base address; results go back in member order.
              for (std::size_t i = 0; i < grp.members.size(); ++i) {
                order.push_back(i);
                geometries.push_back(geometry(*static_cast<H*>(grp.members[i].module)));
              }
              std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return grp.members[a].module->address < grp.members[b].module->address;
              });
              futures = g.enableSingle(seconds(time));
            }
            auto interrupt = waitAll(futures, [&] {
              py::gil_scoped_release nogil;
              std::shared_lock<std::shared_mutex> lock(grp.session->lock);
              grp.use().disable(true);
            });
            if (interrupt) {
              py::list partial;
              for (std::size_t i = 0; i < grp.members.size(); ++i) {
                partial.append(py::cast(gathered(grp.members[i], geometries.at(i), start)));
              }
              raiseWithPartial(*interrupt, partial);
            }
            std::vector<py::object> out(grp.members.size());
            for (std::size_t i = 0; i < futures.size(); ++i) {
              H::SingleResult result;
              {
                py::gil_scoped_release nogil;
                result = futures[i].get();
              }
              const std::size_t member = order.at(i);
              out.at(member) = py::cast(makeHistogram(result, geometries.at(member)));
            }
            return Typed<names::Histograms>(py::cast(out));
          },
          py::arg("time"),
          "Acquires with every member for `time` seconds; returns one Histogram per member, in "
          "the order the group was given them. Ctrl-C stops the acquisition and raises "
          "KeyboardInterrupt whose `partial` attribute lists what each member had summed.")
      .def(
          "close",
          [](Group& g) {
            py::gil_scoped_release nogil;
            g.release();
          },
          "Dissolves the group.")
      .def("__enter__", [](Group& g) -> Group& { return g; })
      .def("__exit__", [](Group& g, py::args) {
        py::gil_scoped_release nogil;
        g.release();
      });
}

}  // namespace pytdc
