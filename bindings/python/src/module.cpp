// The extension module tdc._tdc: exception classes and their translation, the helpers shared
// by the bindings, and the registration of every part.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "instrument.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/ttmfile.h"
#include "pytdc.h"
#include "tdcerrors.h"

namespace pytdc {
namespace {

Exceptions gExceptions;

py::handle newException(py::module_& m, const char* name, std::vector<py::handle> bases,
                        const char* doc) {
  py::tuple tuple(bases.size());
  for (std::size_t i = 0; i < bases.size(); ++i)
    tuple[i] = py::reinterpret_borrow<py::object>(bases[i]);
  const std::string qualified = std::string("tdc.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, tuple.ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  // Kept for the life of the process: translators use them until the interpreter ends.
  m.add_object(name, py::handle(type));
  return py::handle(type);
}

void raise(py::handle type, const char* what) {
  PyErr_SetString(type.ptr(), what);
}

// The exception class of each condition of the library's classification (tdc::classify): the
// one table every failure the bindings raise goes through, after the rows for what only Python
// has (its own exceptions, OSError with errno, IndexError, the classes finer than a condition).
py::handle classOf(tdc::Condition condition) {
  switch (condition) {
    case tdc::Condition::state:
      return gExceptions.state;
    case tdc::Condition::disconnected:
      return gExceptions.disconnected;
    case tdc::Condition::timeout:
      return gExceptions.timeout;
    case tdc::Condition::invalid_argument:
      return PyExc_ValueError;
    case tdc::Condition::not_found:
    case tdc::Condition::device:
    case tdc::Condition::io:
    case tdc::Condition::unsupported:
      break;
  }
  return gExceptions.error;
}

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::bad_alloc&) {
    throw;  // MemoryError
  } catch (const py::builtin_exception&) {
    throw;  // StopIteration, ValueError ... raised by the bindings themselves
  } catch (const py::error_already_set&) {
    throw;
  } catch (const file_error& e) {
    const bool system =
        e.ec.category() == std::generic_category() || e.ec.category() == std::system_category();
    PyObject* error = PyObject_CallFunction(PyExc_OSError, "iss", system ? e.ec.value() : 0,
                                            e.ec.message().c_str(), e.path.c_str());
    if (error == nullptr) return;  // the call's own error is set
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
  } catch (const TDCHistogrammerModule::acquisition_aborted& e) {
    raise(gExceptions.aborted, e.what());
  } catch (const TTMFileError& e) {
    raise(gExceptions.file, e.what());
  } catch (const std::out_of_range& e) {
    raise(PyExc_IndexError, e.what());
  } catch (const CommunicationException&) {
    // A transfer that failed: CommunicationError, or its subclass when the instrument is gone.
    const auto c = tdc::classify(p);
    raise(c.condition == tdc::Condition::disconnected ? gExceptions.disconnected
                                                      : gExceptions.communication,
          c.message.c_str());
  } catch (...) {
    const auto c = tdc::classify(p);
    raise(classOf(c.condition), c.message.c_str());
  }
}

}  // namespace

const Exceptions& exceptions() {
  return gExceptions;
}

namespace {
thread_local bool tInCallback = false;
}  // namespace

void setInCallback(bool on) {
  tInCallback = on;
}

bool inCallback() {
  return tInCallback;
}

void refuseInCallback(const char* what) {
  if (tInCallback) {
    throw std::logic_error(std::string("can't ") + what +
                           " from a callback of the instrument (it waits for that callback)");
  }
}

namespace {
std::atomic<bool> gExiting{false};
std::thread::id gExitThread;  // written before gExiting is set, read after it was seen
std::mutex gAtExitMutex;
std::map<const void*, std::function<void()>> gAtExit;  // guarded by gAtExitMutex

// A daemon thread the interpreter abandons waits here without the GIL until the process ends.
[[noreturn]] void parkForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Locks gAtExitMutex without holding the GIL (a stop function holding it needs the GIL).
std::unique_lock<std::mutex> lockAtExit() {
  std::unique_lock<std::mutex> guard(gAtExitMutex, std::defer_lock);
  if (Py_IsInitialized() && PyGILState_Check()) {
    NoGil nogil;
    guard.lock();
    if (gExiting && std::this_thread::get_id() != gExitThread) {
      guard.unlock();
      parkForever();
    }
  } else {
    guard.lock();
  }
  return guard;
}
}  // namespace

bool abandoned() {
  return gExiting && std::this_thread::get_id() != gExitThread;
}

void parkIfAbandoned() {
  if (abandoned()) parkForever();
}

namespace {
// Threads between their look at gExiting and the GIL back in hand (takeGilBack).
std::atomic<int> gReturning{0};
}  // namespace

void takeGilBack(PyThreadState* state) {
  ++gReturning;
  if (abandoned()) {
    --gReturning;
    parkForever();
  }
  PyEval_RestoreThread(state);
  --gReturning;
}

bool exiting() {
  return gExiting;
}

bool ensureGil(PyGILState_STATE& state) {
  // As takeGilBack: counted while between the look at gExiting and the GIL in hand, so that
  // the exiting thread waits for it (stopAllAtExit) or it sees gExiting.
  ++gReturning;
  if (gExiting) {
    --gReturning;
    return false;
  }
  state = PyGILState_Ensure();
  --gReturning;
  return true;
}

void registerAtExit(const void* key, std::function<void()> stop) {
  auto guard = lockAtExit();
  if (gExiting) throw std::logic_error("the interpreter is exiting");
  gAtExit[key] = std::move(stop);
}

void unregisterAtExit(const void* key) {
  auto guard = lockAtExit();
  gAtExit.erase(key);
}

void stopAllAtExit() {
  auto guard = lockAtExit();
  gExitThread = std::this_thread::get_id();
  gExiting = true;
  // A thread that came back from the library before it saw gExiting waits for the GIL; it gets
  // it now, before the interpreter finalizes (a thread that takes it during finalization ends
  // inside C++ frames). The next time it comes back it parks.
  while (gReturning > 0) {
    py::gil_scoped_release nogil;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Each stop function may release the GIL; other threads that start or end an acquisition
  // meanwhile wait for the lock without it.
  for (auto& [key, stop] : gAtExit) {
    try {
      stop();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("tdc: ending an acquisition at interpreter exit");
    } catch (const std::exception&) {
      // The acquisition ended anyway; nothing to report to at exit.
    }
  }
  gAtExit.clear();
}

bool waitInterruptible(const std::function<bool(std::chrono::milliseconds)>& done,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       bool& timedOut) {
  using namespace std::chrono;
  timedOut = false;
  for (;;) {
    {
      NoGil nogil;
      milliseconds slice(50);
      if (deadline) {
        const auto left = duration_cast<milliseconds>(*deadline - steady_clock::now());
        slice = std::clamp(left, milliseconds(0), slice);
      }
      const bool finished = done(slice);
      parkIfAbandoned();
      if (finished) return true;
      if (deadline && steady_clock::now() >= *deadline) {
        timedOut = true;
        return true;
      }
    }
    if (PyErr_CheckSignals() != 0) return false;
  }
}

PyCallback::PyCallback(py::function fn)
    : fn_(new py::object(std::move(fn)), [](py::object* o) {
        if (!Py_IsInitialized()) {
          // The interpreter is gone: the reference can't be dropped any more.
          return;
        }
        py::gil_scoped_acquire gil;
        delete o;
      }) {}

void PyCallback::invoke(const py::tuple& args) const {
  (*fn_)(*args);
}

std::string typeName(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

long long integerArg(py::handle value, const char* name, long long low, long long high) {
  // A bool is no number here, numpy's neither (numpy still lets it pass as an index).
  const std::string type = typeName(value);
  if (PyBool_Check(value.ptr()) || type == "numpy.bool_" || type == "numpy.bool" ||
      !PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string(name) + ": expected an integer, got " + typeName(value));
  }
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + ": expected an integer, got " + typeName(value));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < low || v > high) {
    throw py::value_error(std::string(name) + ": " + py::str(value).cast<std::string>() +
                          " is not in " + std::to_string(low) + "-" + std::to_string(high));
  }
  return v;
}

std::vector<std::uint16_t> channelList(py::handle channels) {
  const auto one = [](py::handle h) {
    return static_cast<std::uint16_t>(integerArg(h, "channels", 0, 65535));
  };
  if (PyIndex_Check(channels.ptr())) return {one(channels)};
  if (!py::isinstance<py::iterable>(channels) || py::isinstance<py::str>(channels)) {
    throw py::type_error("channels: expected a channel or a list of channels, got " +
                         typeName(channels));
  }
  std::vector<std::uint16_t> list;
  for (auto item : channels) list.push_back(one(item));
  return list;
}

TDCChannel::edgeTrigger_type edgeArg(py::handle edge, const char* what) {
  if (py::isinstance<py::str>(edge)) {
    std::string name = edge.cast<std::string>();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "none") return TDCChannel::NONE;
    if (name == "rising" || name == "r") return TDCChannel::RISING;
    if (name == "falling" || name == "f") return TDCChannel::FALLING;
    if (name == "both" || name == "b") return TDCChannel::BOTH;
    throw std::invalid_argument("edge '" + name + "' is not none, rising, falling or both");
  }
  if (!PyIndex_Check(edge.ptr()) || PyBool_Check(edge.ptr())) {
    throw py::type_error(std::string(what) +
                         ": an edge is tdc.Edge, an int 0-3 or a name such as 'rising', got " +
                         typeName(edge));
  }
  const long value = py::int_(py::reinterpret_borrow<py::object>(edge)).cast<long>();
  if (value < 0 || value > 3) {
    throw std::invalid_argument("edge " + std::to_string(value) + " is not 0-3");
  }
  return static_cast<TDCChannel::edgeTrigger_type>(value);
}

std::string timeText(double s) {
  const double a = std::fabs(s);
  const char* unit = "s";
  double scale = 1;
  if (a == 0) {
  } else if (a < 1e-9) {
    unit = "ps", scale = 1e12;
  } else if (a < 1e-6) {
    unit = "ns", scale = 1e9;
  } else if (a < 1e-3) {
    unit = "us", scale = 1e6;
  } else if (a < 1) {
    unit = "ms", scale = 1e3;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.6g %s", s * scale, unit);
  return text;
}

void warnRounding(const std::string& what) {
  const py::object category = py::module_::import("tdc").attr("RoundingWarning");
  if (PyErr_WarnEx(category.ptr(), what.c_str(), 1) != 0) throw py::error_already_set();
}

py::object edgeObject(TDCChannel::edgeTrigger_type edge) {
  return py::module_::import("tdc").attr("Edge")(static_cast<int>(edge));
}

}  // namespace pytdc

namespace pytdc {
void bindThresholdSearch(py::module_& m);
#ifdef TDC_PYTHON_PUBLISH
void bindPublish(py::module_& m);
#endif
}  // namespace pytdc

PYBIND11_MODULE(_tdc, m) {
  using namespace pytdc;
  m.doc() = "Native part of the tdc package: the TDC driver library and its virtual instrument.";

  py::handle error = newException(m, "Error", {PyExc_RuntimeError},
                                  "An error reported by the instrument or the library.");
  gExceptions.error = error;
  gExceptions.communication = newException(m, "CommunicationError", {error},
                                           "A register transfer with the instrument failed.");
  gExceptions.disconnected =
      newException(m, "DisconnectedError", {gExceptions.communication, PyExc_ConnectionError},
                   "The instrument is not connected (any more).");
  gExceptions.state =
      newException(m, "StateError", {error},
                   "The operation is not allowed now (running, closed, part of a group ...).");
  gExceptions.timeout = newException(m, "TimeoutError", {error, PyExc_TimeoutError},
                                     "The instrument did not answer or deliver in time.");
  gExceptions.aborted =
      newException(m, "AbortedError", {error}, "The acquisition was stopped before it ended.");
  gExceptions.file = newException(m, "FileFormatError", {error, PyExc_ValueError},
                                  "A file that is not a readable time-tag file.");
  py::register_exception_translator(&translate);

  m.def(
      "_raise_condition",
      [](const std::string& name, const std::string& text) {
        for (int c = 0; c <= static_cast<int>(tdc::Condition::unsupported); ++c) {
          const auto condition = static_cast<tdc::Condition>(c);
          if (name == tdc::conditionName(condition)) throw tdc::Error(condition, text);
        }
        throw py::value_error("no condition '" + name + "'");
      },
      py::arg("name"), py::arg("text"),
      "Raises the exception of the library's error condition `name` (\"not_found\", ...) with "
      "`text`: what a failure of that condition raises.");
  m.def("_close_all", &closeAllSessions,
        "Closes every instrument still open (the package calls it at interpreter exit).");
  bindInstrument(m);
  bindCounting(m);
  bindHistograms(m);
  bindTimeTags(m);
  bindMeasure(m);
  bindGroup(m);
  bindThresholdSearch(m);
#ifdef TDC_PYTHON_PUBLISH
  bindPublish(m);
#endif
  bindHardware(m);
}
