// Several instruments as one for Python (tdc.Group, tdc.open_group): one channel numbering
// ("i:c"), time tagging started and stopped together by a measurement stream
// (tdc.measure.TagStream.group), one time-ordered stream of tags in a common time base.
//
// The group itself lives in a GroupSession shared with the streams it feeds: closing takes it
// away under the session's lock, and every later call is refused with the instrument layer's
// text ("the instrument is closed"), as a closed instrument's modules are.
#include <algorithm>
#include <cmath>

#include "group.h"
#include "instrument.h"
#include "pytdc.h"
#include "simgroup.h"

#ifdef TDC_PYTHON_REMOTE
#include "remote/remote.h"
#endif

namespace pytdc {

// Teardown runs in two guarded steps so that neither can throw out of the destructor: first the
// exit hook is dropped, then the group is closed. While the interpreter is exiting, the hook list
// is left alone, because its caller runs the hooks and clears them itself.
GroupSession::~GroupSession() {
  try {
    // Its exit hook goes with it (while the interpreter exits, the hooks run and are cleared
    // by their caller).
    if (!exiting()) unregisterAtExit(this);
  } catch (...) {
    // PyErr_Clear may only be called while the interpreter is live and this thread holds the GIL,
    // hence both checks. Otherwise the error from unregistering is simply dropped.
    if (Py_IsInitialized() && PyGILState_Check()) PyErr_Clear();
  }
  try {
    // If this thread holds the GIL, close() runs inside a NoGil scope so other Python threads are
    // not held up while the instruments stop. With no interpreter, or without the GIL, there is
    // nothing to give up and close() runs as it is.
    if (Py_IsInitialized() && PyGILState_Check()) {
      NoGil nogil;
      close();
    } else {
      close();
    }
  } catch (...) {
    // Closing is all that can be done.
  }
}

// The group is moved out under the exclusive lock and destroyed only after the lock is released.
// Readers waiting in use(), closed or __repr__ therefore see an empty group at once instead of
// waiting for the instruments to stop. A second close() moves out an empty pointer and does
// nothing, so close() followed by the destructor or the exit hook closes only once.
void GroupSession::close() {
  std::unique_ptr<tdcmeasure::InstrumentGroup> closing;
  {
    std::unique_lock<std::shared_mutex> guard(lock);
    // Taking the exclusive lock waits for any use() that is still running f under the shared lock,
    // so the group is never destroyed under a running call.
    closing = std::move(group);
  }
  closing.reset();  // stops (its error is not asked for) and closes the instruments
}

namespace {

namespace meas = tdcmeasure;

// Python's tdc.Group, which holds nothing but the session. Streams reach the same session through
// groupSessionOf. The instruments stay open while either the Group object or such a stream holds
// the session, until close() empties it.
class Group {
 public:
  // Takes ownership of a group that has already opened and registers its exit hook at once, so
  // every Group has a hook from the start.
  explicit Group(std::unique_ptr<meas::InstrumentGroup> g)
      : session(std::make_shared<GroupSession>()) {
    session->group = std::move(g);
    // At interpreter exit the instruments are closed while their threads can still finish,
    // also when only a stream still holds the group.
    registerAtExit(session.get(), [weak = std::weak_ptr<GroupSession>(session)] {
      // The hook keeps only a weak pointer, so it does not keep the session alive by itself. If
      // the session is already gone when the interpreter exits, lock() yields null and nothing is
      // done.
      if (auto s = weak.lock()) {
        NoGil nogil;
        s->close();
      }
    });
  }
  // Copying is refused; pybind11 holds the single Group that openGroup returns.
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs f(group) without the GIL, under the session's shared lock; refused once closed.
  template <class F>
  auto use(F&& f) const {
    // The GIL is given up before waiting on the lock. A thread blocked behind close() then does
    // not also block every other Python thread.
    NoGil nogil;
    std::shared_lock<std::shared_mutex> guard(session->lock);
    // The check is made under the shared lock: close() cannot take the group away until f returns.
    // After close(), every call lands here and raises closed_error.
    if (!session->group) throw closed_error();
    // f runs without the GIL, so anything built for Python from its result (see status) waits
    // until use() returns. Exceptions that f throws pass through unchanged.
    return f(*session->group);
  }

  void close() {
    // The refusal is checked first, while nothing has been released or closed, so a refused call
    // leaves the group as it was.
    refuseInCallback("close the group");
    NoGil nogil;
    session->close();
  }

  // Shared with the streams the group feeds; it is the only state a Group holds.
  std::shared_ptr<GroupSession> session;
};

// Builds one member's status as the dict documented on status(). It is called with the GIL held,
// after the statuses have been copied out of the group.
py::dict statusDict(const meas::GroupMemberStatus& s) {
  py::dict d;
  d["address"] = s.address;
  d["serial"] = s.serial;
  d["first_channel"] = s.firstChannel;
  d["tags"] = s.tags;
  d["lost"] = s.lost;
  d["late"] = s.late;
  d["unlocked"] = s.unlocked;
  d["locked"] = s.locked;
  d["disconnected"] = s.disconnected;
  d["offset_ticks"] = s.offsetTicks;
  d["rate_error"] = s.rateError;
  d["jitter_s"] = s.jitterSeconds;
  d["expected_error_s"] = s.expectedErrorSeconds;
  d["edges"] = s.edges;
  d["rejected"] = s.rejected;
  return d;
}

// Seconds as milliseconds, from 0 to `most` seconds; ValueError naming the parameter otherwise.
std::chrono::milliseconds millis(double seconds, const char* name, double most) {
  // The negated test also refuses NaN, for which both comparisons are false. Example: 0.05 s gives
  // llround(50.0) = 50 ms, while 0.0004 s gives 0 ms, so values under half a millisecond become
  // zero.
  if (!(seconds >= 0 && seconds <= most)) {
    throw py::value_error(std::string(name) + ": " + std::to_string(seconds) +
                          " s; it must be from 0 to " + std::to_string(most) + " s");
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

std::unique_ptr<Group> openGroup(const std::vector<std::string>& addresses,
                                 const std::string& timeBase, long long referenceInput,
                                 double referencePeriod, long long window, bool keepReference,
                                 const std::string& firstEdge, double unit, long long stride,
                                 double reorderWindow, double silentLag, double silentAfter,
                                 long long capacity, double maxWait, double timeout,
                                 std::optional<double> timeScale) {
  // Every option is checked and converted before InstrumentGroup::open is reached. A bad argument
  // therefore raises ValueError without any instrument being opened.
  meas::GroupOptions o;
  o.timeBase = meas::parseTimeBase(timeBase);
  if (firstEdge == "auto") {
    // The members of a virtual group count from a common start; other instruments from theirs.
    o.firstEdge =
        tdcsim::virtualGroupReference(addresses) ? meas::FirstEdge::raw : meas::FirstEdge::start;
  } else if (firstEdge == "start") {
    o.firstEdge = meas::FirstEdge::start;
  } else if (firstEdge == "raw") {
    o.firstEdge = meas::FirstEdge::raw;
  } else {
    throw py::value_error("first_edge: '" + firstEdge + "'; it must be 'start', 'raw' or 'auto'");
  }
  // Checked before the narrowing cast to Channel, so a value such as -1 or 1 << 40 is refused
  // rather than wrapped.
  if (referenceInput < 0 || referenceInput >= meas::TagStream::FIRST_VIRTUAL) {
    throw py::value_error("reference_input: " + std::to_string(referenceInput) +
                          " is not in 0-127");
  }
  o.referenceInput = static_cast<meas::Channel>(referenceInput);
  o.referencePeriodSeconds = referencePeriod;
  // A negative count is refused here because the cast to size_t would turn -1 into a huge window.
  if (window < 0) throw py::value_error("window: a number of edges, not negative");
  o.windowEdges = static_cast<std::size_t>(window);
  o.keepReference = keepReference;
  o.unitSeconds = unit;
  // Unlike reference_input, FIRST_VIRTUAL itself is accepted as a stride. A stride of 0 asks for
  // the most channels any instrument has.
  if (stride < 0 || stride > meas::TagStream::FIRST_VIRTUAL) {
    throw py::value_error("stride: " + std::to_string(stride) + " is not in 0-128");
  }
  o.stride = static_cast<std::size_t>(stride);
  o.reorderSeconds = reorderWindow;
  o.silentLagSeconds = silentLag;
  // millis() limits both waits to an hour. reorder_window and silent_lag pass through as seconds
  // without a check here.
  o.silentAfter = millis(silentAfter, "silent_after", 3600);
  // capacity is at least one tag, so the size_t cast never sees a negative value.
  if (capacity < 1) throw py::value_error("capacity: at least 1 tag");
  o.capacity = static_cast<std::size_t>(capacity);
  o.maxWait = millis(maxWait, "max_wait", 3600);
  // The negated test refuses NaN as well as 0.
  if (!(timeout > 0) || timeout > 3600) {
    throw py::value_error("timeout must be more than 0 s and at most 3600 s");
  }
  // Rounding could give 0 ms for a timeout under half a millisecond (0.0004 s gives llround(0.4) =
  // 0). max() keeps the timeout at least 1 ms.
  o.timeout = std::chrono::milliseconds(std::max<long long>(1, std::llround(timeout * 1000)));
  // An absent time_scale stays nullopt. A value of 0 selects the manual clock used by advance();
  // negative, infinite and NaN values are refused.
  if (timeScale && !(*timeScale >= 0 && std::isfinite(*timeScale))) {
    throw py::value_error("time_scale must be 0 (the manual clock) or more");
  }
  o.timeScale = timeScale;
  // The simulator's address scheme, and in builds with TDC_PYTHON_REMOTE the remote one, are
  // registered before opening so that addresses of those forms can be opened.
  tdcsim::registerAddressScheme();
#ifdef TDC_PYTHON_REMOTE
  hwlink_remote::registerAddressScheme();
#endif
  // Opening runs without the GIL. The new group is wrapped at once, so an exit hook is registered
  // only for a group that actually opened.
  NoGil nogil;
  return std::make_unique<Group>(meas::InstrumentGroup::open(addresses, o));
}

}  // namespace

// Lets stream code share the group's session. A wrong object raises TypeError naming its type
// rather than a bare cast error.
std::shared_ptr<GroupSession> groupSessionOf(py::handle group) {
  if (!py::isinstance<Group>(group)) {
    throw py::type_error("expected a tdc.Group, got " + typeName(group));
  }
  return group.cast<Group&>().session;
}

void bindGroup(py::module_& m) {
  py::class_<Group>(m, "Group",
                    "Several instruments as one (tdc.open_group): one channel numbering, channel "
                    "c of instrument i is the group channel i * stride + c, written \"i:c\"; "
                    "time tagging started and stopped together by a measurement stream "
                    "(stream(), tdc.measure.TagStream.group), one time-ordered stream of tags "
                    "in a common time base.")
      .def(
          "channel",
          [](const Group& g, const std::string& text) {
            return g.use([&](meas::InstrumentGroup& group) { return group.channel(text); });
          },
          py::arg("text"),
          "The group channel of \"i:c\" (channel c of instrument i); ValueError naming the text "
          "for bad text or a channel the group lacks.")
      .def(
          "channel_name",
          [](const Group& g, long long channel) {
            return g.use([&](meas::InstrumentGroup& group) {
              const auto& c = group.channels();
              // The count is instruments times stride: 2 instruments with stride 8 give channels
              // 0-15, and 16 is refused. The std::invalid_argument reaches Python as ValueError,
              // as pybind11 translates it.
              const auto count = static_cast<long long>(c.instruments() * c.stride());
              if (channel < 0 || channel >= count) {
                throw std::invalid_argument("group channel " + std::to_string(channel) +
                                            " is not in 0-" + std::to_string(count - 1));
              }
              return group.channelName(static_cast<meas::Channel>(channel));
            });
          },
          py::arg("channel"), "\"i:c\" of a group channel.")
      .def_property_readonly(
          "unit_s",
          [](const Group& g) {
            return g.use([](meas::InstrumentGroup& group) { return group.unitSeconds(); });
          },
          "One tick of the merged stream in seconds.")
      .def_property_readonly(
          "stride",
          [](const Group& g) {
            return g.use([](meas::InstrumentGroup& group) { return group.channels().stride(); });
          },
          "Channels per instrument in the group's numbering.")
      .def_property_readonly(
          "time_base",
          [](const Group& g) {
            return g.use([](meas::InstrumentGroup& group) {
              return std::string(meas::timeBaseName(group.options().timeBase));
            });
          },
          "\"none\", \"offset\" or \"reference\".")
      .def_property_readonly(
          "addresses",
          [](const Group& g) {
            return g.use([](meas::InstrumentGroup& group) {
              std::vector<std::string> out;
              // The addresses are read from status(), so they come in the group's order.
              for (const auto& s : group.status()) out.push_back(s.address);
              return out;
            });
          },
          "The addresses the instruments were opened by, in the group's order.")
      .def("__len__",
           [](const Group& g) {
             return g.use([](meas::InstrumentGroup& group) { return group.size(); });
           })
      .def(
          "status",
          [](const Group& g) {
            // The statuses are copied out inside use(), without the GIL. They are turned into
            // dicts only after use() returns and the GIL is held again.
            const auto st = g.use([](meas::InstrumentGroup& group) { return group.status(); });
            py::list out;
            for (const auto& s : st) out.append(statusDict(s));
            return Typed<names::FailureList>(out);
          },
          "Every instrument as it stands, a dict each: address, serial, first_channel, tags, "
          "lost (its losses), late, unlocked, locked, disconnected, offset_ticks, rate_error, "
          "jitter_s, expected_error_s, edges, rejected.")
      .def(
          "describe",
          [](const Group& g) {
            return g.use([](meas::InstrumentGroup& group) { return group.describe(); });
          },
          "The group as JSON text (options, units, and for each instrument its address, serial "
          "number, group channels and time-base figures), to keep beside a recording.")
      .def_property_readonly(
          "running",
          [](const Group& g) {
            return g.use([](meas::InstrumentGroup& group) { return group.running(); });
          },
          "True while a stream runs the group.")
      .def_property_readonly(
          "error",
          [](const Group& g) {
            return g.use([](meas::InstrumentGroup& group) { return group.error(); });
          },
          "Why the acquisition ended early (an instrument went away); empty otherwise.")
      .def_property_readonly(
          "closed",
          [](const Group& g) {
            // Reads the pointer directly under the shared lock instead of going through use(),
            // which would raise once the group is closed.
            NoGil nogil;
            std::shared_lock<std::shared_mutex> guard(g.session->lock);
            return !g.session->group;
          },
          "True after close().")
      .def(
          "advance",
          [](const Group& g, double time) {
            // This check runs before anything else; the negated test also refuses NaN.
            if (!(time >= 0) || time > 1e6) {
              throw std::invalid_argument("time must be 0 s to 1e6 s");
            }
            refuseInCallback("advance the virtual instruments' clocks");
            // Every member is checked before any clock moves. A single instrument that is not
            // virtual, or not on the manual clock, raises with no instrument advanced.
            g.use([&](meas::InstrumentGroup& group) {
              std::vector<std::shared_ptr<tdcsim::Instrument>> sims;
              for (const auto& s : group.status()) {
                auto sim = tdcsim::reachedInstrument(s.serial);
                if (!sim) {
                  throw std::logic_error("advance() applies to virtual instruments only: " +
                                         s.address + " is not one");
                }
                if (!sim->manualClock()) {
                  throw std::logic_error(
                      "advance() needs the manual clock: open with time_scale=0");
                }
                sims.push_back(std::move(sim));
              }
              // In lock step, a millisecond at a time: no instrument runs far ahead.
              const auto total =
                  static_cast<tdcsim::SimTime>(std::llround(time * tdcsim::kPsPerSecond));
              constexpr tdcsim::SimTime kStep = tdcsim::kPsPerSecond / 1000;
              for (tdcsim::SimTime done = 0; done < total; done += kStep) {
                for (auto& sim : sims) sim->advance(std::min(kStep, total - done));
              }
              // use() returns whatever f returns. advance has nothing to give, so the lambda
              // returns 0 and the binding discards it.
              return 0;
            });
          },
          py::arg("time"),
          "Virtual instruments on the manual clock (time_scale=0) only: moves every "
          "instrument's simulated time on by `time` seconds, in lock step.")
      .def(
          "stream",
          [](Typed<names::GroupSelf> self, Typed<names::GroupChannels> channels,
             double reorderWindow) {
            // The stream is built by the Python class tdc.measure.TagStream.group, which is given
            // this Group object. The module is imported on every call.
            return Typed<names::MeasureStream>(
                py::module_::import("tdc.measure")
                    .attr("TagStream")
                    .attr("group")(self.obj, channels.obj, reorderWindow));
          },
          py::arg("channels") = py::none(), py::arg("reorder_window") = 0.0,
          "A measurement stream fed by the group (tdc.measure.TagStream.group).")
      .def("close", &Group::close,
           "Stops the acquisition and closes the instruments; every later call raises "
           "tdc.StateError (\"the instrument is closed\"). A stream it fed ends.")
      .def("__enter__", [](Typed<names::GroupSelf> self) { return self; })
      .def("__exit__", [](Group& g, py::args) { g.close(); })
      .def("__repr__", [](const Group& g) {
        // Like closed, this reads under the lock without use(), so a closed group still gives a
        // repr instead of raising.
        NoGil nogil;
        std::shared_lock<std::shared_mutex> guard(g.session->lock);
        if (!g.session->group) return std::string("<tdc.Group (closed)>");
        return "<tdc.Group of " + std::to_string(g.session->group->size()) + " instruments, " +
               meas::timeBaseName(g.session->group->options().timeBase) + ">";
      });

  // The capacity default 1 << 22 is 4194304 tags per instrument. A time_scale of None leaves the
  // option unset.
  m.def("open_group", &openGroup, py::arg("addresses"), py::arg("time_base") = "none",
        py::arg("reference_input") = 0, py::arg("reference_period") = 1e-7,
        py::arg("window") = 1000, py::arg("keep_reference") = false, py::arg("first_edge") = "auto",
        py::arg("unit") = 0.0, py::arg("stride") = 0, py::arg("reorder_window") = 0.0,
        py::arg("silent_lag") = 0.01, py::arg("silent_after") = 0.05, py::arg("capacity") = 1 << 22,
        py::arg("max_wait") = 1.0, py::arg("timeout") = 1.0, py::arg("time_scale") = py::none(),
        "Opens the instruments at `addresses` (serial numbers, \"sim:PRESET\", "
        "\"sim:FILE.json\", \"sim:PRESET/N\", \"tcp://HOST:PORT/SERIAL\") as one tdc.Group.\n\n"
        "time_base: \"none\" (raw times: instruments sharing one counter), \"offset\" (a "
        "shared clock: each counter's offset measured at the first edge of a common signal on "
        "`reference_input` and removed) or \"reference\" (each instrument locked in software "
        "to a reference signal on `reference_input` of period `reference_period` seconds, "
        "fitted over `window` edges). keep_reference: keep the reference's edges in the "
        "stream. first_edge: \"start\" (from the host's start times: a pulse per second), "
        "\"raw\" (from the raw times: counters started together) or \"auto\" (raw for the "
        "members of a virtual group, else start): how the reference's edges are numbered. unit: "
        "seconds per tick of the merged stream (0: the instruments'). "
        "stride: channels per instrument in the numbering (0: the most any has). "
        "reorder_window, silent_lag, silent_after, max_wait, timeout: seconds; capacity: tags "
        "one instrument may hold waiting for the others. time_scale: for virtual instruments, "
        "simulated seconds per real second (0: the manual clock, advance()).");
}

}  // namespace pytdc
