// Shared pieces of the Python module: the open instrument (Session), references from Python
// objects to the modules it owns, the exception classes, and the GIL discipline.
//
// GIL rules. Every call into the library releases the GIL first: the library's worker threads
// call Python callbacks, which take the GIL, and a caller that kept it while waiting for such a
// thread (setCallback, disable, close) would deadlock. Waits check for signals every 50 ms, so
// Ctrl-C (KeyboardInterrupt) ends them after the acquisition was stopped.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "driver.h"
#include "instrument.h"
#include "modules/tdcchannel.h"
#include "modules/tdcsoftwaremodule.h"
#include "provider.h"
#include "tdcbackend.h"

namespace tdcformats {
struct RecordingError;
}
namespace tdcmeasure {
class InstrumentGroup;
}

namespace pytdc {

namespace py = pybind11;
using seconds = std::chrono::duration<double>;

// Raises a recording's error in Python: FileNotFoundError for a file missing, ValueError
// otherwise; the message names the file. Call with the GIL held.
[[noreturn]] void raiseRecording(const tdcformats::RecordingError& e);

// A Python object passed through as it is, which help() and the docstrings show with the type
// Name::name instead of pybind's bare `handle` or `object`.
template <class Name>
struct Typed {
  py::object obj;
  Typed() = default;
  Typed(py::object o) : obj(std::move(o)) {}
  template <class T>
  requires std::is_base_of_v<py::handle, T> Typed(const T& o)
      : obj(py::reinterpret_borrow<py::object>(o)) {}
  operator py::handle() const { return obj; }
  bool is_none() const { return obj.is_none(); }
};

// The type names shown.
#define PYTDC_TYPE_NAME(Tag, text)                             \
  struct Tag {                                                 \
    static constexpr auto name = py::detail::const_name(text); \
  }
namespace names {
PYTDC_TYPE_NAME(EdgeLike, "tdc.Edge | int | str");
PYTDC_TYPE_NAME(Edge, "tdc.Edge");
PYTDC_TYPE_NAME(ChannelLike, "int | tuple[int, tdc.Edge | int | str] | None");
PYTDC_TYPE_NAME(ChannelEdge, "tuple[int, tdc.Edge]");
PYTDC_TYPE_NAME(TagChannels, "list[int] | dict[int, tdc.Edge | int | str] | None");
PYTDC_TYPE_NAME(ThresholdChannels, "int | list[int]");
PYTDC_TYPE_NAME(VoltsResult, "float | dict[int, float]");
PYTDC_TYPE_NAME(VoltsDict, "dict[int, float]");
PYTDC_TYPE_NAME(CountsCallback, "Callable[[numpy.ndarray, float], None]");
PYTDC_TYPE_NAME(TagsCallback, "Callable[[tdc.TagBatch], None]");
PYTDC_TYPE_NAME(Tags, "tdc.TagBatch");
PYTDC_TYPE_NAME(AnyDict, "dict[str, Any]");
PYTDC_TYPE_NAME(FailureList, "list[dict[str, Any]]");
PYTDC_TYPE_NAME(ModuleList, "list[tdc.Module | None]");
PYTDC_TYPE_NAME(Histograms, "list[tdc.Histogram]");
PYTDC_TYPE_NAME(SimArg, "str | dict | None");
PYTDC_TYPE_NAME(Seconds, "float | None");
PYTDC_TYPE_NAME(Counts, "numpy.ndarray[numpy.uint32]");
PYTDC_TYPE_NAME(ModuleSelf, "tdc.Module");
PYTDC_TYPE_NAME(Readings, "dict[str, float]");
PYTDC_TYPE_NAME(SearchProgress, "Callable[[dict[int, float]], None] | None");
PYTDC_TYPE_NAME(SearchResults, "dict[int, dict[str, Any]]");
PYTDC_TYPE_NAME(ArrayIterator, "Iterator[numpy.ndarray]");
PYTDC_TYPE_NAME(WindowCallback, "Callable[[tdc.HistogramWindow], None]");
PYTDC_TYPE_NAME(GroupSelf, "tdc.Group");
PYTDC_TYPE_NAME(GroupChannels, "list[str | int] | dict[str | int, tdc.Edge | int | str] | None");
PYTDC_TYPE_NAME(MeasureStream, "tdc.measure.TagStream");
}  // namespace names
#undef PYTDC_TYPE_NAME

#define PYTDC_MODULE_NAMES(Tag, text)                                          \
  struct Tag {                                                                 \
    static constexpr auto name = py::detail::const_name("tdc." text);          \
  };                                                                           \
  struct Tag##List {                                                           \
    static constexpr auto name = py::detail::const_name("list[tdc." text "]"); \
  }
namespace names {
PYTDC_MODULE_NAMES(TDC, "TDC");
PYTDC_MODULE_NAMES(Channel, "Channel");
PYTDC_MODULE_NAMES(Counter, "Counter");
PYTDC_MODULE_NAMES(Histogrammer, "Histogrammer");
PYTDC_MODULE_NAMES(TimeTagger, "TimeTagger");
PYTDC_MODULE_NAMES(Threshold, "Threshold");
PYTDC_MODULE_NAMES(OrderChecker, "OrderChecker");
PYTDC_MODULE_NAMES(XADC, "XADC");
}  // namespace names
#undef PYTDC_MODULE_NAMES

// Raised for a module or acquisition used after its instrument was closed, with the instrument
// layer's text.
struct closed_error : tdc::Error {
  closed_error() : tdc::Error(tdc::Condition::state, "the instrument is closed") {}
  explicit closed_error(const tdc::Error& refusal) : tdc::Error(refusal) {}
};
// Raised for a std::error_code result of the library; `what` says what failed.
struct code_error : std::system_error {
  code_error(const std::string& what, std::error_code ec) : std::system_error(ec, what), ec(ec) {}
  std::error_code ec;
};
// A wait that ran out of time.
struct timeout_error : tdc::Error {
  explicit timeout_error(const std::string& what) : tdc::Error(tdc::Condition::timeout, what) {}
};

// A file the library could not create or write: raised as OSError (FileNotFoundError,
// PermissionError, ...) with the system's reason and the path.
struct file_error : std::runtime_error {
  file_error(std::error_code ec, std::string path)
      : std::runtime_error(path + ": " + ec.message()), ec(ec), path(std::move(path)) {}
  std::error_code ec;
  std::string path;
};

inline void check(std::error_code ec, const std::string& what) {
  if (ec) throw code_error(what, ec);
}

// An open instrument: the virtual instrument's installation (when simulated), the backend and
// its modules. Python objects of modules hold a shared reference to it; after close() they
// refuse every call instead of touching destroyed modules.
class Session {
 public:
  ~Session();

  // Shared while a module is in use, exclusive while closing.
  std::shared_mutex lock;
  bool open = false;  // guarded by lock
  tdcsim::Installation sim;
  // An instrument of another computer: the link's provider for that server, registered while
  // the session is open.
  hwlink_driver::ProviderRegistration remote;
  // The instrument, however it was opened; `backend` is its backend, null when closed.
  std::optional<tdc::Instrument> instrument;
  TDCBackend* backend = nullptr;
  // The instrument layer's reference of each loaded module, by position in the module list:
  // they outlive the instrument and refuse once it is closed. Written at open only.
  std::vector<std::optional<tdc::ModuleHandle>> handles;
  // The virtual instrument a "sim:" address reached, kept for advance() and its pace report.
  std::shared_ptr<tdcsim::Instrument> reachedSim;
  std::string serial;
  std::map<std::string, std::string> device;
  std::atomic<bool> disconnected{false};
  // What the virtual instrument said at close about its pace (empty: it kept to its time
  // scale); guarded by lock.
  std::string paceReport;
  struct Failure {
    unsigned int address;
    std::optional<std::string> name;
    TDCBackend::ModuleFailureReason reason;
    std::string message;
  };
  std::vector<Failure> failures;

  // Per-module state of the bindings (a callback in force, ...), kept for the session's life.
  template <class T>
  std::shared_ptr<T> extra(const void* module) {
    std::lock_guard<std::mutex> guard(extrasMutex);
    auto& slot = extras[module];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

  // Destroys the modules and closes the link. Call without the GIL.
  void close();
  // The virtual instrument behind the session, or null.
  tdcsim::Instrument* simInstrument();

 private:
  std::mutex extrasMutex;
  std::map<const void*, std::shared_ptr<void>> extras;
};

// A module of an open instrument, as Python sees it: the instrument layer's reference of it
// (tdc::ModuleHandle), which refuses once the instrument is closed.
class ModuleRef {
 public:
  ModuleRef(std::shared_ptr<Session> session, TDCSoftwareModule* module, std::size_t position)
      : session(std::move(session)), module(module), position(position) {
    if (position < this->session->handles.size()) handle = this->session->handles[position];
  }
  virtual ~ModuleRef() = default;

  // Holds the instrument open while the module is used; closed_error ("the instrument is
  // closed") once it is closed. An instrument that went away still gives it: stopping and
  // clearing a callback work then, and what reaches the instrument fails as disconnected.
  tdc::ModuleHandle::Lease lease() const {
    if (!handle) throw closed_error();
    try {
      return handle->leaseWhileOpen();
    } catch (const tdc::Error& e) {
      throw closed_error(e);
    }
  }
  // The same for a call that needs the instrument: once it went away, the instrument layer's
  // tdc::Error ("the instrument was disconnected").
  tdc::ModuleHandle::Lease deviceLease() const {
    if (!handle) throw closed_error();
    try {
      return handle->lease();
    } catch (const tdc::Error& e) {
      if (e.condition() == tdc::Condition::state) throw closed_error(e);
      throw;
    }
  }

  std::shared_ptr<Session> session;
  TDCSoftwareModule* module;  // used only under a lease
  std::size_t position;       // in the backend's module list
  std::optional<tdc::ModuleHandle> handle;
};

// Holds the session and the module's instrument open while a module is used: take it without
// the GIL. The session's lock keeps what the bindings hold per session (histogram groups,
// recordings) while the lease of the module keeps the module.
template <class T>
class Use {
 public:
  // What the module needs: the instrument (refused once it went away), or only that it is
  // open (stopping, clearing a callback, what the library keeps).
  enum Needs { instrument, open };
  Use(const ModuleRef& ref, Needs needs = open)
      : lock_(ref.session->lock), lease_(needs == instrument ? ref.deviceLease() : ref.lease()) {
    module_ = static_cast<T*>(lease_.module());
  }
  T* operator->() const { return module_; }
  T& operator*() const { return *module_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  tdc::ModuleHandle::Lease lease_;
  T* module_;
};

template <class T>
class Ref : public ModuleRef {
 public:
  using ModuleRef::ModuleRef;
  Use<T> use() const { return Use<T>(*this); }
};

// Call without the GIL before taking it back after a wait: at interpreter exit, a thread other
// than the one that exits waits here for the end of the process instead.
void parkIfAbandoned();
// True on a thread other than the exiting one once the interpreter started to exit: such a
// thread parks (parkIfAbandoned) before it would take the GIL back.
bool abandoned();

// Releases the GIL around a call into the library. A daemon thread that comes back while the
// interpreter exits never takes the GIL again: taking it during finalization ends the thread
// inside these C++ frames, which aborts the process. It waits here for the end of the process
// instead. Every region of the bindings that runs without the GIL uses this guard.
void takeGilBack(PyThreadState* state);

// Takes the GIL on a thread of the library (PyGILState_Ensure; release it with
// PyGILState_Release(state)) unless the interpreter exits: false then, and the GIL is not
// taken. A thread that holds locks others wait for at exit drops its work instead of parking.
bool ensureGil(PyGILState_STATE& state);

class NoGil {
 public:
  NoGil() : state_(PyEval_SaveThread()) {}
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;
  ~NoGil() { takeGilBack(state_); }

 private:
  PyThreadState* state_;
};

// Runs f without the GIL, with the module in use; once the instrument went away it refuses with
// the instrument layer's error (tdc.DisconnectedError "the instrument was disconnected").
template <class T, class F>
auto withModule(const ModuleRef& ref, F&& f) {
  NoGil nogil;
  Use<T> use(ref, Use<T>::instrument);
  return f(*use);
}

// Waits without the GIL in slices of 50 ms until `done` (called without the GIL) is true or
// `deadline` passed; between slices checks for signals. Returns false when a signal handler
// raised (the Python error is set; clean up, then throw py::error_already_set).
bool waitInterruptible(const std::function<bool(std::chrono::milliseconds)>& done,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       bool& timedOut);

// A Python callable called from library threads: takes the GIL, and a Python exception of the
// callable is reported (sys.unraisablehook), never propagated into the library. The callable is
// released with the GIL held, whichever thread drops the last copy.
void setInCallback(bool on);

class PyCallback {
 public:
  explicit PyCallback(py::function fn);
  const char* context() const { return context_; }
  // Call with the GIL held.
  void invoke(const py::tuple& args) const;
  // Arguments are built by `make` with the GIL held.
  template <class Make>
  void operator()(Make&& make) const {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    struct Mark {
      Mark() { setInCallback(true); }
      ~Mark() { setInCallback(false); }
    } mark;
    try {
      invoke(make());
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(context_);
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      PyErr_WriteUnraisable(nullptr);
    }
  }

 private:
  std::shared_ptr<py::object> fn_;
  const char* context_ = "tdc callback";
};

// True on a thread that is running a Python callback of the library. Calls that wait for that
// very thread (stop, close) refuse to run there instead of deadlocking.
bool inCallback();
void refuseInCallback(const char* what);

// Closes every session still open (at interpreter exit, while callbacks can still run). First
// it ends what registerAtExit lists (acquisitions that write files finish them) and from then
// on a wait (waitInterruptible) of another thread never takes the GIL again: such a thread is
// a daemon thread the interpreter is about to abandon, and taking the GIL during finalization
// would end it inside C++ frames, which aborts the process.
void closeAllSessions();
// True once the interpreter started to exit (closeAllSessions ran).
bool exiting();
// `stop` ends an acquisition of another thread at interpreter exit; called with the GIL held,
// at most once, before unregisterAtExit(key) returns. Both take their lock without the GIL.
// registerAtExit refuses (std::logic_error) once the interpreter exits.
void registerAtExit(const void* key, std::function<void()> stop);
void unregisterAtExit(const void* key);
// The first step of closeAllSessions: calls every stop function registered (module.cpp).
void stopAllAtExit();
void trackSession(const std::shared_ptr<Session>& session);

// Edges: accepts tdc.Edge, an int 0-3 or a name ("rising", "falling", "both", "none"). Another
// type raises TypeError naming the parameter `name`.
TDCChannel::edgeTrigger_type edgeArg(py::handle edge, const char* name = "edge");

// An integer argument in [low, high]: TypeError naming the parameter for another type (a bool
// included), ValueError naming it and the range for a value outside it.
long long integerArg(py::handle value, const char* name, long long low, long long high);
// The Python type name of an argument, for messages.
std::string typeName(py::handle value);
// A channel argument: one channel number or an iterable of them (0-65535), else
// TypeError/ValueError naming "channels".
std::vector<std::uint16_t> channelList(py::handle channels);
py::object edgeObject(TDCChannel::edgeTrigger_type edge);

// Warns with tdc.RoundingWarning: a request was rounded or clamped; `what` names the value used.
// Call with the GIL held; an error raised by a warnings filter propagates.
void warnRounding(const std::string& what);
// A time for messages, with a unit: "62.5 ps", "1.2 us", "0 s".
std::string timeText(double seconds);

// The exception classes of the module (created in module.cpp).
struct Exceptions {
  py::handle error, communication, disconnected, state, timeout, aborted, file;
};
const Exceptions& exceptions();

// The typed Python object of a module (Channel, Counter, ...; Module for other kinds).
py::object wrapModule(const std::shared_ptr<Session>& session, std::size_t position);
// The typed object of a module of hardware.cpp (PulseGenerator, DAC, ...); none for others.
std::optional<py::object> wrapHardwareModule(const std::shared_ptr<Session>& session,
                                             TDCSoftwareModule* module, std::size_t position);
// The session of a tdc.Instrument object.
std::shared_ptr<Session> sessionOf(py::handle instrument);

// A group of instruments opened as one (tdc.Group), shared by the Python object and the
// measurement streams it feeds: close() takes the group away (exclusive lock), a call uses it
// under the shared lock and is refused once it is gone (closed_error, "the instrument is
// closed").
struct GroupSession {
  ~GroupSession();
  std::shared_mutex lock;
  std::unique_ptr<tdcmeasure::InstrumentGroup> group;  // null once closed; guarded by lock
  // Stops and closes the instruments; call without the GIL. Harmless when closed.
  void close();
};
// The session of a tdc.Group object; TypeError for another object.
std::shared_ptr<GroupSession> groupSessionOf(py::handle group);

// Registration of the parts.
void bindInstrument(py::module_& m);
void bindCounting(py::module_& m);
void bindHistograms(py::module_& m);
void bindTimeTags(py::module_& m);
void bindMeasure(py::module_& m);
void bindHardware(py::module_& m);  // after bindInstrument
void bindGroup(py::module_& m);     // after bindMeasure

}  // namespace pytdc

namespace pybind11::detail {
template <class Name>
struct type_caster<pytdc::Typed<Name>> {
  PYBIND11_TYPE_CASTER(pytdc::Typed<Name>, Name::name);
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const pytdc::Typed<Name>& src, return_value_policy, handle) {
    return src.obj.inc_ref();
  }
};
}  // namespace pybind11::detail
