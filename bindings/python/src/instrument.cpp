// Instruments: listing, opening (hardware or the virtual instrument), the module list as typed
// Python objects, channels, the TDC core and the programmable thresholds.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <set>

#include "instrument.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "modules/orderchecker.h"
#include "modules/tdccountermodule.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/tdcmodule.h"
#include "modules/xadcmodule.h"
#include "pytdc.h"
#ifdef TDC_PYTHON_REMOTE
#include "remote/remote.h"
#endif

namespace pytdc {
namespace {

// Serial numbers of the virtual instruments this process has open: a second virtual instrument
// of the same description gets a serial number of its own, so that the link opens the new one.
std::mutex gSerialMutex;
// Guarded by `gSerialMutex`. An entry lives from `claimSimSerial` until `Session::close`, or a
// failed install in `openSession`, releases it.
std::set<std::string> gSimSerials;

// Guards `gSessions`; `trackSession` and `closeAllSessions` take it.
std::mutex gSessionsMutex;
// Holds weak pointers, so tracking never keeps a session alive. `closeAllSessions` closes only the
// sessions that still exist, and `trackSession` prunes the expired ones.
std::vector<std::weak_ptr<Session>> gSessions;

// Returns `serial` unchanged when it is free. Otherwise it appends "-2", "-3", … to the original
// text until a candidate is neither claimed here nor reached through `tdcsim::reachedInstrument`.
// For example, a taken "VTDC-0001" becomes "VTDC-0001-2". Checking and inserting under one lock
// means two threads can never claim the same name.
std::string claimSimSerial(const std::string& serial) {
  std::lock_guard<std::mutex> guard(gSerialMutex);
  std::string candidate = serial;
  // Nor one of an instrument opened by address ("sim:...").
  for (int n = 2; gSimSerials.count(candidate) != 0 || tdcsim::reachedInstrument(candidate); ++n) {
    candidate = serial + "-" + std::to_string(n);
  }
  gSimSerials.insert(candidate);
  return candidate;
}

// Erasing a serial that is not in the set is a no-op.
void releaseSimSerial(const std::string& serial) {
  std::lock_guard<std::mutex> guard(gSerialMutex);
  gSimSerials.erase(serial);
}

// The Python object of an instrument.

class Instrument {
 public:
  // The Python object shares the session with every module reference made from it, so the session
  // and its lock outlive whichever of them is dropped first.
  explicit Instrument(std::shared_ptr<Session> s) : session(std::move(s)) {}
  std::shared_ptr<Session> session;

  // Collects positions under the shared lock with the GIL released, then wraps them after the lock
  // is dropped, because wrapping builds Python objects. `wrapModule` re-checks `open`, so a close
  // by another thread in between raises `closed_error` instead of touching destroyed modules.
  template <class T>
  std::vector<py::object> modulesOf() const {
    std::vector<py::object> out;
    std::vector<std::size_t> positions;
    {
      NoGil nogil;
      std::shared_lock<std::shared_mutex> lock(session->lock);
      if (!session->open) throw closed_error();
      const auto& list = session->backend->getModules();
      for (std::size_t i = 0; i < list.size(); ++i) {
        // Entries of modules that failed to load are null, and `dynamic_cast` of a null pointer
        // yields null, so those entries are never counted as a T.
        if (dynamic_cast<T*>(list[i].get()) != nullptr) positions.push_back(i);
      }
    }
    for (auto p : positions) out.push_back(wrapModule(session, p));
    return out;
  }
  template <class T>
  py::object nth(std::size_t i, const char* what) const {
    auto list = modulesOf<T>();
    if (i >= list.size()) {
      throw std::out_of_range("the instrument has " + std::to_string(list.size()) + " " + what +
                              (list.size() == 1 ? "" : "s") + "; #" + std::to_string(i) +
                              " does not exist");
    }
    return list[i];
  }
};

// Converts the time-out in seconds to milliseconds, rounded up, so a fraction of a millisecond is
// never lost. For example, 0.0015 s becomes ceil(1.5) = 2 ms.
tdc::OpenOptions openOptions(Session& session, double timeout) {
  tdc::OpenOptions options;
  options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
  // The session outlives its instrument, which closes before the session goes.
  Session* raw = &session;
  // Captures a plain pointer, so the callback adds no ownership of the session. It only sets the
  // atomic flag that the `disconnected` property reads.
  options.onDisconnect = [raw] { raw->disconnected = true; };
  return options;
}

// The session takes the open instrument: its backend, the references of its modules and the
// modules that failed to load.
void adopt(Session& session, tdc::Instrument opened) {
  // The backend pointer below points into this stored instrument. It stays valid until `close()`
  // resets the instrument, and `close()` also nulls it.
  auto& inst = session.instrument.emplace(std::move(opened));
  session.backend = &inst.backend();
  session.serial = inst.serial();
  session.device = inst.device();
  // Only an instrument opened by a "sim" address gets this. It is how `simInstrument()` finds it,
  // both for `advance()` and for the pace report at close.
  if (inst.scheme() == "sim") session.reachedSim = tdcsim::reachedInstrument(inst.serial());
  for (const auto& e : inst.modules()) {
    if (!e.failure) continue;
    // A failure without a node is recorded at address 0. Failures stay in the session after
    // `close()`, so `load_failures` still reads them.
    session.failures.push_back(
        {e.node ? e.node->address : 0U, e.name, *e.failure, e.failureMessage});
  }
  // Handles are indexed by module position. Only positions holding a `TDCSoftwareModule` are
  // filled; the others keep default handles.
  session.handles.resize(inst.backend().getModules().size());
  for (auto& ref : inst.modulesOf<TDCSoftwareModule>()) session.handles[ref.position()] = ref;
  // Set last, so an exception thrown anywhere above leaves the session closed.
  session.open = true;
}

// Checks every argument before anything is installed. It then installs the virtual instrument or
// registers the remote provider, works out the serial number to open, and opens by that serial
// through the link.
std::shared_ptr<Session> openSession(std::optional<py::object> sim,
                                     std::optional<std::string> serial, double timeout,
                                     std::optional<double> timeScale,
                                     std::optional<std::string> remote,
                                     std::optional<std::string> keys) {
  // The negated comparison also rejects NaN, which would pass `timeout <= 0`.
  if (!(timeout > 0) || timeout > 3600) {
    throw std::invalid_argument("timeout must be more than 0 s and at most 3600 s");
  }
  auto session = std::make_shared<Session>();
  std::optional<tdcsim::Description> description;
  if (sim) {
    if (py::isinstance<py::dict>(*sim)) {
      // A dict goes through Python's json module, so it is parsed by the same code as a
      // description file.
      const std::string json = py::module_::import("json").attr("dumps")(*sim).cast<std::string>();
      description = tdcsim::parseDescription(json);
    } else {
      description = tdcsim::presetOrFile(py::str(*sim).cast<std::string>());
    }
    if (timeScale) {
      // Rejects negatives and NaN. 0 is allowed: it selects the manual clock that `advance()`
      // needs.
      if (!(*timeScale >= 0)) throw std::invalid_argument("time_scale must be 0 or more");
      description->time_scale = *timeScale;
    }
  } else if (timeScale) {
    throw std::invalid_argument("time_scale applies to the virtual instrument (sim=...) only");
  }
  // Checked after the description is parsed, so a bad description reports its own error before
  // this conflict does.
  if (remote && sim) throw std::invalid_argument("give sim= or remote=, not both");
  if (keys && !remote) throw std::invalid_argument("keys apply to a remote instrument only");

  // From here on no Python object is touched, and installing or opening may block, so other Python
  // threads run meanwhile.
  NoGil nogil;
  std::string wanted = serial.value_or("");
  if (description) {
    // Claimed before install so the installed instrument carries the unique serial. The catch
    // releases it again, so a failed install leaves no name taken.
    description->serial_number = claimSimSerial(description->serial_number);
    try {
      session->sim = tdcsim::install(*description);
    } catch (...) {
      releaseSimSerial(description->serial_number);
      throw;
    }
    // An explicit `serial=` wins; otherwise the virtual instrument just installed is opened.
    if (wanted.empty()) wanted = description->serial_number;
  }
  if (remote) {
#ifdef TDC_PYTHON_REMOTE
    hwlink_remote::ClientOptions client;
    client.endpoint = *remote;
    if (keys) client.keys = hwlink_remote::readClientKeys(*keys);
    auto provider = std::make_shared<hwlink_remote::RemoteProvider>(std::move(client));
    session->remote = hwlink_driver::ProviderRegistration(provider);
    // Without `serial=`, the first device the server lists with a "serial_number" is taken.
    // Devices lacking that key are skipped.
    if (wanted.empty()) {
      // The first instrument of that server, not one attached here.
      for (const auto& d : provider->devices()) {
        const auto sn = d.find("serial_number");
        if (sn != d.end()) {
          wanted = sn->second;
          break;
        }
      }
      if (wanted.empty()) {
        const auto why = provider->lastError();
        // Uses the provider's own last error when it has one, otherwise `no_such_device`.
        throw code_error("no instrument at " + *remote,
                         why ? why : std::make_error_code(std::errc::no_such_device));
      }
    }
#else
    // A build without remote support refuses `remote=` only after argument checks and any sim
    // install above. The session's destructor then closes and releases what was set up.
    throw std::logic_error("this build of tdc has no remote instruments (ZeroMQ missing)");
#endif
  }
  // The virtual instrument or the server's provider is registered with the link now: the
  // instrument opens by its serial number.
  adopt(*session, tdc::Instrument::open(wanted, openOptions(*session, timeout)));
  // Tracked only after a successful open. If the open throws, the session is dropped, and its
  // destructor's `close()` uninstalls the virtual instrument and releases its serial.
  trackSession(session);
  return session;
}

// An instrument opened by address through the library's instrument layer: a serial number,
// "sim:PRESET" / "sim:FILE.json", or "tcp://HOST:PORT[/SERIAL]".
std::shared_ptr<Session> openAddress(const std::string& address, double timeout,
                                     std::optional<double> timeScale,
                                     std::optional<std::string> keys) {
  // Same limits as `openSession`, including the rejection of NaN.
  if (!(timeout > 0) || timeout > 3600) {
    throw std::invalid_argument("timeout must be more than 0 s and at most 3600 s");
  }
  tdcsim::registerAddressScheme();
#ifdef TDC_PYTHON_REMOTE
  hwlink_remote::registerAddressScheme();
#endif
  auto session = std::make_shared<Session>();
  tdc::OpenOptions options = openOptions(*session, timeout);
  // Keys and time scale are handed to the instrument layer, which applies them according to the
  // address's scheme.
  if (keys) options.keys = *keys;
  options.timeScale = timeScale;

  NoGil nogil;
  // The GIL is released for the open, which may block on the link for up to the time-out.
  adopt(*session, tdc::Instrument::open(address, options));
  trackSession(session);
  return session;
}

// Finds the position of a module pointer by a linear search of the module list. A pointer that is
// not in the list raises `out_of_range`.
template <class T>
Ref<T> channelRef(const std::shared_ptr<Session>& s, TDCSoftwareModule* m) {
  const auto& list = s->backend->getModules();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() == m) return Ref<T>(s, m, i);
  }
  throw std::out_of_range("module not in the instrument's list");
}

// A claim on an edge of a channel; releasing it (or leaving its with block, or dropping the
// object) gives it back.
struct EdgeClaim {
  // Keeps the session alive with the request, so the session's lock still exists whenever the
  // request is dropped.
  EdgeClaim(std::shared_ptr<Session> s, std::unique_ptr<TDCChannel::EdgeRequest> r)
      : session(std::move(s)), request(std::move(r)) {}
  // A moved-from claim has a null request, so its destructor returns at once.
  EdgeClaim(EdgeClaim&&) = default;
  // The destructor may run without the GIL, for example at interpreter shutdown. It releases the
  // GIL only when the interpreter is up and this thread holds it, so other Python threads can run
  // while it waits for the session lock.
  ~EdgeClaim() {
    if (!request) return;
    if (Py_IsInitialized() && PyGILState_Check()) {
      NoGil nogil;
      drop();
    } else {
      drop();
    }
  }
  // Called from Python with the GIL held. A second call finds the request already null, and
  // resetting a null pointer does nothing.
  void release() {
    NoGil nogil;
    drop();
  }
  // The channel re-arbitrates its edge; after close() the request is inert.
  void drop() {
    // `close()` takes this lock exclusively, so a request is never dropped while the modules are
    // being destroyed.
    std::shared_lock<std::shared_mutex> lock(session->lock);
    request.reset();
  }

  std::shared_ptr<Session> session;
  std::unique_ptr<TDCChannel::EdgeRequest> request;
};

}  // namespace

// Prunes expired entries on each call, so the list does not grow with sessions that are gone.
void trackSession(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> guard(gSessionsMutex);
  std::erase_if(gSessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  gSessions.push_back(session);
}

// Runs `stopAllAtExit` first, then takes strong references under the mutex and clears the list.
// The closes run after the mutex is released and without the GIL.
void closeAllSessions() {
  stopAllAtExit();
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> guard(gSessionsMutex);
    for (auto& w : gSessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    gSessions.clear();
  }
  NoGil nogil;
  for (auto& s : open) s->close();
}

// The GIL check matters because the last reference may be dropped on a thread without the GIL, or
// after the interpreter has finalised.
Session::~Session() {
  if (Py_IsInitialized() && PyGILState_Check()) {
    NoGil nogil;
    close();
  } else {
    close();
  }
}

// A virtual instrument that slowed its clock for a busy host says so once, as a RuntimeWarning:
// its rates are right, its durations on the wall clock are not.
namespace {
// Swapping the report out under the exclusive lock empties it, so a second close finds nothing and
// the warning appears once. If warning filters turn it into an error, `PyErr_WarnEx` returns
// nonzero and the error is raised to Python.
void warnPace(Session& s) {
  std::string text;
  {
    std::unique_lock<std::shared_mutex> guard(s.lock);
    text.swap(s.paceReport);
  }
  if (!text.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) {
    throw py::error_already_set();
  }
}
}  // namespace

// Can be called repeatedly: a second call finds no instrument, no sim and no provider, and only
// stores `open` as false again.
void Session::close() {
  std::unique_lock<std::shared_mutex> guard(lock);
  // Waits for module calls in progress (none: each holds this lock shared), destroys the
  // modules and closes the link.
  if (instrument) {
    instrument->close();
    instrument.reset();
  }
  // The backend pointed into the instrument just destroyed.
  backend = nullptr;
  // The pace report is captured before the virtual instrument goes, so `warnPace` can emit it
  // after close.
  if (reachedSim) {
    paceReport = reachedSim->paceReport();
    reachedSim.reset();
  }
  if (sim.size() > 0) {
    paceReport = sim.instrument().paceReport();
    const std::string s = sim.instrument().description().serial_number;
    // Assigning an empty installation uninstalls the virtual instrument. Only then is its serial
    // released for reuse by a later instrument.
    sim = tdcsim::Installation();
    releaseSimSerial(s);
  }
  // The provider registration is dropped only after the instrument on it has closed.
  remote = hwlink_driver::ProviderRegistration();
  // Cleared last: every other step runs under the exclusive lock first, and module calls wait on
  // the shared lock.
  open = false;
}

// Prefers the instrument installed by `sim=`, then one reached by a "sim:" address. Hardware
// returns null, which `advance()` refuses.
tdcsim::Instrument* Session::simInstrument() {
  if (sim.size() > 0) return &sim.instrument();
  return reachedSim.get();
}

// `.at()` raises `out_of_range` for a position beyond the list. The first `dynamic_cast` that
// matches decides the Python class. A module matching none goes to `wrapHardwareModule`, and then
// to a plain `ModuleRef`.
py::object wrapModule(const std::shared_ptr<Session>& s, std::size_t position) {
  TDCSoftwareModule* m = nullptr;
  {
    // Another thread may have closed the instrument since the caller listed its modules.
    NoGil nogil;
    std::shared_lock<std::shared_mutex> lock(s->lock);
    if (!s->open) throw closed_error();
    m = s->backend->getModules().at(position).get();
  }
  // A null entry is a module that failed to load; Python sees `None`.
  if (m == nullptr) return py::none();
  if (dynamic_cast<TDCChannel*>(m)) return py::cast(Ref<TDCChannel>(s, m, position));
  if (dynamic_cast<TDCModule*>(m)) return py::cast(Ref<TDCModule>(s, m, position));
  if (dynamic_cast<TDCCounterModule*>(m)) return py::cast(Ref<TDCCounterModule>(s, m, position));
  if (dynamic_cast<TDCHistogrammerModule*>(m)) {
    return py::cast(Ref<TDCHistogrammerModule>(s, m, position));
  }
  if (dynamic_cast<TTMModule*>(m)) return py::cast(Ref<TTMModule>(s, m, position));
  if (dynamic_cast<ProgrammableThreshold*>(m)) {
    return py::cast(Ref<ProgrammableThreshold>(s, m, position));
  }
  if (dynamic_cast<OrderChecker*>(m)) return py::cast(Ref<OrderChecker>(s, m, position));
  if (dynamic_cast<XADCModule*>(m)) return py::cast(Ref<XADCModule>(s, m, position));
  // `wrapHardwareModule` returns an optional; empty means it has no class for this module.
  if (auto hardware = wrapHardwareModule(s, m, position)) return *hardware;
  return py::cast(ModuleRef(s, m, position));
}

// pybind11 raises a cast error if the handle is not an `Instrument`.
std::shared_ptr<Session> sessionOf(py::handle instrument) {
  return instrument.cast<const Instrument&>().session;
}

void bindInstrument(py::module_& m) {
  m.def("version", &TDCBackend::version, "The library's version, e.g. '1.21.5'.");
  m.def("build_info", &TDCBackend::buildInfo, "The library's version, build machine and time.");
  m.def("presets", &tdcsim::presetNames, "Names of the built-in virtual instruments.");
  m.def(
      "_preset_json",
      [](const std::string& name) {
        try {
          return tdcsim::presetJson(name);
        } catch (const tdcsim::DescriptionError& e) {
          throw py::value_error(e.what());
        }
      },
      "A built-in virtual instrument's description as JSON text.");
  m.def("_preset_summary", &tdcsim::presetSummary, "One line about a built-in virtual instrument.");
  // Creates a fresh backend on each call, with the GIL released while the link enumerates devices.
  m.def(
      "devices",
      [] {
        NoGil nogil;
        TDCBackend backend;
        return backend.getDevices();
      },
      "Descriptions (dicts) of the instruments that can be opened now.");

  // Known before open() is defined, so that its signature names the class.
  py::class_<Instrument> instrumentClass(m, "Instrument",
                                         "An open instrument and its firmware modules.");
  // Chooses one of three paths. An address opens through `openAddress`. A preset or file name
  // alone becomes "sim:NAME". Anything else goes to `openSession`.
  m.def(
      "open",
      [](Typed<names::SimArg> sim, std::optional<std::string> serial, double timeout,
         std::optional<double> timeScale, std::optional<std::string> remote,
         std::optional<std::string> keys, std::optional<std::string> address) {
        std::optional<py::object> given;
        // `sim=None` counts as not given.
        if (!sim.is_none()) given = sim.obj;
        // A string with an address scheme in the first place ("sim:lifetime",
        // "tcp://host:5555/VTDC-0001") is an address; any other string a preset or a file.
        if (!address && given && py::isinstance<py::str>(*given)) {
          auto text = given->cast<std::string>();
          // Only a non-empty scheme makes the string an address. For example, "sim:lifetime" is an
          // address and "lifetime" is not.
          if (!tdc::Instrument::schemeOf(text).empty()) {
            address = std::move(text);
            given.reset();
          }
        }
        if (address) {
          if (given) throw std::invalid_argument("give sim= or address=, not both");
          if (serial) throw std::invalid_argument("give serial= or address=, not both");
          if (remote) throw std::invalid_argument("give remote= or address=, not both");
          return Instrument(openAddress(*address, timeout, timeScale, std::move(keys)));
        }
        // A preset or a description file is the address "sim:NAME", so that virtual instruments
        // opened either way get serial numbers of their own; its errors stay those of sim=.
        if (given && py::isinstance<py::str>(*given) && !serial && !remote && !keys) {
          const auto name = given->cast<std::string>();
          // Checked here because `openAddress` does not check the time scale itself.
          if (timeScale && !(*timeScale >= 0)) {
            throw std::invalid_argument("time_scale must be 0 or more");
          }
          {
            NoGil nogil;
            // The result is discarded. The call only makes an unknown preset or unreadable file
            // raise the same error as `sim=` does. It runs without the GIL because it may read a
            // file.
            tdcsim::presetOrFile(name);
          }
          return Instrument(openAddress("sim:" + name, timeout, timeScale, std::nullopt));
        }
        return Instrument(openSession(std::move(given), std::move(serial), timeout, timeScale,
                                      std::move(remote), std::move(keys)));
      },
      py::arg("sim") = py::none(), py::arg("serial") = py::none(), py::arg("timeout") = 1.0,
      py::arg("time_scale") = py::none(), py::arg("remote") = py::none(),
      py::arg("keys") = py::none(), py::arg("address") = py::none(),
      R"(Opens an instrument and loads its modules.

sim: a virtual instrument instead of hardware: a preset name ('current', 'legacy'), a JSON
     description file, or a description as a dict.
serial: the serial number of the instrument to open (default: the first one, or the virtual
     instrument's).
timeout: link time-out in seconds.
time_scale: for a virtual instrument, simulated seconds per real second.
remote: an instrument of another computer, served there by `tdc serve`: its endpoint,
     e.g. 'tcp://host:5555' (the first instrument of the server unless serial= is given).
keys: the folder of CURVE client keys for a server off loopback (`tdc serve --keygen`).
address: where the instrument is, instead of sim=, serial= and remote=: a serial number,
     'sim:PRESET' or 'sim:FILE.json', or 'tcp://HOST:PORT[/SERIAL]'. A first argument with
     such a scheme ('sim:lifetime', 'tcp://...') is taken as the address.

Use it as a context manager, or call close(): `with tdc.open("sim:current") as inst: ...`)");

  // `serial` and `device` are written once by `adopt`, before the session is tracked or wrapped.
  instrumentClass
      .def_property_readonly(
          "serial", [](const Instrument& i) { return i.session->serial; }, "Serial number.")
      .def_property_readonly(
          "device", [](const Instrument& i) { return i.session->device; },
          "The link's description of the device (a dict).")
      .def_property_readonly(
          "closed", [](const Instrument& i) { return !i.session->open; }, "True after close().")
      .def_property_readonly(
          "disconnected", [](const Instrument& i) { return i.session->disconnected.load(); },
          "True once the link reported the instrument gone.")
      .def_property_readonly(
          "modules",
          [](const Instrument& i) {
            // Counts under the lock, then wraps each position. `wrapModule` raises `closed_error`
            // if another thread closed the instrument between the two.
            std::size_t count = 0;
            {
              NoGil nogil;
              std::shared_lock<std::shared_mutex> lock(i.session->lock);
              if (!i.session->open) throw closed_error();
              count = i.session->backend->getModules().size();
            }
            py::list out;
            for (std::size_t p = 0; p < count; ++p) out.append(wrapModule(i.session, p));
            return Typed<names::ModuleList>(out);
          },
          "Every module in load order (the master first), typed (Channel, Counter, "
          "Histogrammer, TimeTagger, ...); None where a module could not be loaded.")
      .def_property_readonly(
          "load_failures",
          [](const Instrument& i) {
            // Built from the failures recorded at open, so it needs no lock and works after
            // `close()`.
            py::list out;
            for (const auto& f : i.session->failures) {
              py::dict d;
              d["address"] = f.address;
              d["name"] = f.name;
              d["reason"] = tdc::failureReasonName(f.reason);
              d["message"] = f.message;
              out.append(d);
            }
            return Typed<names::FailureList>(out);
          },
          "Modules that could not be loaded: dicts of address, name, reason and message.")
      .def_property_readonly(
          "tdc", [](const Instrument& i) { return Typed<names::TDC>(i.nth<TDCModule>(0, "TDC")); },
          "The TDC core (timing constants, channels).")
      .def_property_readonly(
          "channels",
          [](const Instrument& i) {
            // Each list keeps load order, and each call builds new wrapper objects.
            return Typed<names::ChannelList>(py::cast(i.modulesOf<TDCChannel>()));
          },
          "The input channels in load order.")
      .def_property_readonly(
          "counters",
          [](const Instrument& i) {
            return Typed<names::CounterList>(py::cast(i.modulesOf<TDCCounterModule>()));
          },
          "The event counters.")
      .def_property_readonly(
          "histogrammers",
          [](const Instrument& i) {
            return Typed<names::HistogrammerList>(py::cast(i.modulesOf<TDCHistogrammerModule>()));
          },
          "The histogrammers.")
      .def_property_readonly(
          "timetaggers",
          [](const Instrument& i) {
            return Typed<names::TimeTaggerList>(py::cast(i.modulesOf<TTMModule>()));
          },
          "The time-tagging modules.")
      .def_property_readonly(
          "thresholds",
          [](const Instrument& i) {
            return Typed<names::ThresholdList>(py::cast(i.modulesOf<ProgrammableThreshold>()));
          },
          "The programmable-threshold modules.")
      .def_property_readonly(
          "order_checkers",
          [](const Instrument& i) {
            return Typed<names::OrderCheckerList>(py::cast(i.modulesOf<OrderChecker>()));
          },
          "The order checkers: time tags out of order, counted and optionally filtered.")
      .def_property_readonly(
          "xadcs",
          [](const Instrument& i) {
            return Typed<names::XADCList>(py::cast(i.modulesOf<XADCModule>()));
          },
          "The FPGA's monitors (XADC): its temperature and supply voltages.")
      .def(
          "channel",
          [](const Instrument& i, unsigned int index) {
            // Unlike the other single-module getters, `channel` has no default index.
            return Typed<names::Channel>(i.nth<TDCChannel>(index, "channel"));
          },
          py::arg("index"), "The index-th channel module.")
      .def(
          "counter",
          [](const Instrument& i, unsigned int index) {
            return Typed<names::Counter>(i.nth<TDCCounterModule>(index, "counter"));
          },
          py::arg("index") = 0, "The index-th counter.")
      .def(
          "histogrammer",
          [](const Instrument& i, unsigned int index) {
            return Typed<names::Histogrammer>(i.nth<TDCHistogrammerModule>(index, "histogrammer"));
          },
          py::arg("index") = 0, "The index-th histogrammer.")
      .def(
          "timetagger",
          [](const Instrument& i, unsigned int index) {
            return Typed<names::TimeTagger>(i.nth<TTMModule>(index, "time tagger"));
          },
          py::arg("index") = 0, "The index-th time-tagging module.")
      .def(
          "threshold",
          [](const Instrument& i, unsigned int index) {
            return Typed<names::Threshold>(i.nth<ProgrammableThreshold>(index, "threshold module"));
          },
          py::arg("index") = 0, "The index-th programmable-threshold module.")
      .def(
          "counts",
          [](const Instrument& i, Typed<names::Seconds> time) {
            // Delegates to the first counter's Python `counts` method, so `time` is checked and
            // handled there.
            return Typed<names::Counts>(i.nth<TDCCounterModule>(0, "counter").attr("counts")(time));
          },
          py::arg("time") = py::none(),
          "Events per channel counted by the first counter over `time` seconds (numpy array).")
      .def(
          "advance",
          [](Instrument& i, double time) {
            // Rejects negatives, NaN and anything above 1e6 s.
            if (!(time >= 0) || time > 1e6) {
              throw std::invalid_argument("time must be 0 s to 1e6 s");
            }
            // `refuseInCallback` runs while the GIL is still held, before any lock is taken.
            refuseInCallback("advance the virtual instrument's clock");
            NoGil nogil;
            // Held shared during the advance, so a `close()` on another thread waits until the
            // firmware has caught up.
            std::shared_lock<std::shared_mutex> lock(i.session->lock);
            if (!i.session->open) throw closed_error();
            auto* virtualInstrument = i.session->simInstrument();
            if (virtualInstrument == nullptr) {
              throw std::logic_error("advance() applies to the virtual instrument only");
            }
            auto& sim = *virtualInstrument;
            if (!sim.manualClock()) {
              throw std::logic_error(
                  "advance() needs the manual clock: open with tdc.open(sim=..., time_scale=0)");
            }
            // Seconds are multiplied by `tdcsim::kPsPerSecond` and rounded to the nearest whole
            // `SimTime` unit.
            sim.advance(static_cast<tdcsim::SimTime>(std::llround(time * tdcsim::kPsPerSecond)));
          },
          py::arg("time"),
          "Virtual instrument on the manual clock (time_scale=0) only: moves its simulated time "
          "on by `time` seconds and returns once its firmware has done everything due by then.")
      .def(
          "close",
          [](Instrument& i) {
            // The GIL is released only for the close itself. `warnPace` needs it again to issue
            // the warning.
            refuseInCallback("close the instrument");
            {
              NoGil nogil;
              i.session->close();
            }
            warnPace(*i.session);
          },
          "Stops everything, destroys the modules and closes the link. Module objects of this "
          "instrument refuse every call afterwards (tdc.StateError).")
      .def("__enter__", [](Instrument& i) -> Instrument& { return i; })
      .def("__exit__",
           [](Instrument& i, py::args) {
             // Same as `close()`. Returning None lets an exception from the with-block propagate.
             refuseInCallback("close the instrument");
             {
               NoGil nogil;
               i.session->close();
             }
             warnPace(*i.session);
           })
      .def("__repr__", [](const Instrument& i) {
        // Readable after close: the serial stays, and only the "(closed)" suffix changes.
        return "<tdc.Instrument " + i.session->serial + (i.session->open ? "" : " (closed)") + ">";
      });

  py::class_<ModuleRef>(m, "Module", "A firmware module of an open instrument.")
      .def_property_readonly(
          "name",
          [](const ModuleRef& r) {
            // Each property reaches the module through `withModule`, as every module call in this
            // file does.
            return withModule<TDCSoftwareModule>(r, [](auto& x) { return std::string(x.name()); });
          },
          "The module class's name, e.g. 'TDC Counter'.")
      .def_property_readonly(
          "type_id",
          [](const ModuleRef& r) {
            return withModule<TDCSoftwareModule>(r, [](auto& x) { return x.typeID(); });
          },
          "The firmware's type identifier.")
      .def_property_readonly(
          "address",
          [](const ModuleRef& r) {
            return withModule<TDCSoftwareModule>(r, [](auto& x) { return x.address; });
          },
          "Base byte address of the registers.")
      .def_property_readonly(
          "version",
          [](const ModuleRef& r) {
            return withModule<TDCSoftwareModule>(r, [](auto& x) {
              return std::make_tuple(int(x.version.major), int(x.version.minor),
                                     int(x.version.patch));
            });
          },
          "Firmware module version (major, minor, patch).")
      .def_property_readonly(
          "index",
          [](const ModuleRef& r) {
            return withModule<TDCSoftwareModule>(r, [](auto& x) { return x.index; });
          },
          "How many modules of the same type precede this one.")
      .def_readonly("position", &ModuleRef::position, "Position in the instrument's module list.")
      .def("__repr__", [](Typed<names::ModuleSelf> typed) {
        py::object self = typed.obj;
        const ModuleRef& r = self.cast<const ModuleRef&>();
        const std::string type = py::str(self.attr("__class__").attr("__name__"));
        return withModule<TDCSoftwareModule>(r, [&](auto& x) {
          char address[16];
          // "0x" plus 8 hex digits plus the terminating zero fits in 16 bytes.
          std::snprintf(address, sizeof address, "0x%08x", x.address);
          return "<tdc." + type + " '" + x.name() + "' #" + std::to_string(x.index) + " at " +
                 address + ">";
        });
      });

  // No `__init__` is bound, so claims come only from `request_edge`. Dropping the object releases
  // the claim through the destructor.
  py::class_<EdgeClaim>(m, "EdgeClaim",
                        "A claim on a channel's edge; release() or leaving the with block gives "
                        "it back.")
      .def("release", &EdgeClaim::release, "Gives the claim back.")
      .def("__enter__", [](EdgeClaim& c) -> EdgeClaim& { return c; })
      .def("__exit__", [](EdgeClaim& c, py::args) { c.release(); });

  py::class_<Ref<TDCChannel>, ModuleRef>(m, "Channel", "One input channel of the TDC.")
      .def_property_readonly(
          "channel",
          [](const Ref<TDCChannel>& r) {
            return withModule<TDCChannel>(r, [](auto& c) { return c.getIndex(); });
          },
          "Channel number on the TDC (0 is the SYNC channel).")
      .def_property_readonly(
          "edge",
          [](const Ref<TDCChannel>& r) {
            return Typed<names::Edge>(
                edgeObject(withModule<TDCChannel>(r, [](auto& c) { return c.getEdge(false); })));
          },
          "The active edge (tdc.Edge), read from the channel. Consumers claim edges with "
          "request_edge(); acquisitions claim theirs themselves.")
      .def(
          "request_edge",
          [](const Ref<TDCChannel>& r, Typed<names::EdgeLike> edge) {
            // The edge is converted before the module is entered, so a bad edge argument raises
            // without touching the instrument.
            const auto e = edgeArg(edge);
            auto request = withModule<TDCChannel>(r, [&](auto& c) { return c.requestEdge(e); });
            // The claim carries the session, so releasing it later finds the lock even after the
            // instrument object is gone.
            return EdgeClaim(r.session, std::move(request));
          },
          py::arg("edge"),
          "Claims an edge (the channel triggers on every edge claimed); returns an EdgeClaim.")
      .def(
          "dead_time",
          [](const Ref<TDCChannel>& r, Typed<names::EdgeLike> edge) {
            const auto e = edgeArg(edge);
            return withModule<TDCChannel>(r, [&](auto& c) { return c.getDeadTime(e).count(); });
          },
          py::arg("edge") = "rising", "Dead time of the rising or falling edge, seconds.")
      .def(
          "set_dead_time",
          [](const Ref<TDCChannel>& r, double time, Typed<names::EdgeLike> edge) {
            const auto e = edgeArg(edge);
            // `deadTimeLsb` is called only to validate (its result is discarded). Its refusal is
            // rewritten with the value given, the maximum time and `DEADTIME_LIMIT - 1` as the
            // largest LSB count. Only then is the dead time set.
            return withModule<TDCChannel>(r, [&](auto& c) {
              try {
                (void)c.deadTimeLsb(seconds(time));
              } catch (const std::invalid_argument& refused) {
                // The channel's own refusal, with the value given and the range it has.
                throw std::invalid_argument(fmt::format(
                    "{}: {:g} s given; a dead time is from 0 s to {} ({} LSB)", refused.what(),
                    time, timeText(c.maxDeadTime().count()), TDCChannel::DEADTIME_LIMIT - 1));
              }
              // Returns the time actually set, which may differ from the time asked for.
              return c.setDeadTime(seconds(time), e).count();
            });
          },
          py::arg("time"), py::arg("edge") = "both",
          "Sets the dead time (seconds) of one edge or both; returns the time set.")
      .def(
          "clear_dead_time",
          [](const Ref<TDCChannel>& r, Typed<names::EdgeLike> edge) {
            const auto e = edgeArg(edge);
            return withModule<TDCChannel>(r, [&](auto& c) { return c.clearDeadTime(e).count(); });
          },
          py::arg("edge") = "both", "Removes the dead time; returns the time now in force.")
      .def_property(
          "virtual_delay",
          [](const Ref<TDCChannel>& r) {
            return withModule<TDCChannel>(r, [](auto& c) { return c.getVirtualDelay().count(); });
          },
          [](const Ref<TDCChannel>& r, double delay) {
            // Unlike `set_virtual_delay`, the setter discards the delay set and issues no rounding
            // warning.
            withModule<TDCChannel>(r, [&](auto& c) { return c.setVirtualDelay(seconds(delay)); });
          },
          "Virtual delay in seconds (may be negative). It takes effect while the TDC's "
          "virtual_delay_enabled is true; set_virtual_delay() returns the delay set.")
      .def(
          "set_virtual_delay",
          [](const Ref<TDCChannel>& r, double delay) {
            // `rounded` is carried out of `withModule` so the warning is issued after the module
            // call has returned.
            bool rounded = false;
            const double set = withModule<TDCChannel>(r, [&](auto& c) {
              TDCChannel::VirtualDelayStep step;
              try {
                step = c.nearestVirtualDelay(seconds(delay));
              } catch (const std::invalid_argument& e) {
                // The range is read only to word the error; nothing has been set at this point.
                const auto [low, high] = c.getVirtualDelayRangeSet();
                throw std::invalid_argument(fmt::format("{}: {:g} s is outside {:g} s .. {:g} s",
                                                        e.what(), delay, low.count(),
                                                        high.count()));
              }
              const double lsb = c.getTDC().LSB_s;
              // The delay applied is the raw count returned times the LSB. For example, with
              // `LSB_s` = 1e-11 and a returned count of 123, the delay is 1.23e-9 s.
              const double applied = c.setVirtualDelayRaw(step.lsb) * lsb;
              // Warns only while virtual delays are enabled. While disabled, the docstring's
              // returned delay is 0, and a rounding note would name a delay not in force.
              rounded = step.rounded && c.getTDC().virtualDelayEnabled();
              return applied;
            });
            if (rounded) {
              warnRounding(fmt::format("virtual delay {:g} s instead of {:g} s (the nearest step)",
                                       set, delay));
            }
            return set;
          },
          py::arg("delay"),
          "Sets the virtual delay (seconds) to the nearest step of the LSB, with a "
          "tdc.RoundingWarning giving the delay used when it differs; returns the delay set (0 "
          "while the TDC's virtual delay is disabled). Beyond virtual_delay_range: ValueError "
          "naming the range.")
      .def_property_readonly(
          "virtual_delay_range",
          [](const Ref<TDCChannel>& r) {
            return withModule<TDCChannel>(r, [](auto& c) {
              const auto [low, high] = c.getVirtualDelayRangeSet();
              return std::make_pair(low.count(), high.count());
            });
          },
          "(min, max) of the virtual delays that can be set, seconds.")
      .def_property_readonly(
          "period",
          [](const Ref<TDCChannel>& r) {
            // The period is read as a raw count and converted with the TDC's LSB.
            return withModule<TDCChannel>(
                r, [](auto& c) { return static_cast<double>(c.getPeriod()) * c.getTDC().LSB_s; });
          },
          "The signal period the channel measures, seconds.")
      .def(
          "calibration_table",
          [](const Ref<TDCChannel>& r, double timeout) {
            // Polls every 10 ms. The time-out is rounded up to whole seconds, so 2.5 becomes 3 s.
            auto future = withModule<TDCChannel>(r, [&](auto& c) {
              c.setCTPollInterval(std::chrono::milliseconds(10));
              return c.getCT(std::chrono::seconds(static_cast<long long>(std::ceil(timeout))));
            });
            bool timedOut = false;
            // `waitInterruptible` waits in slices. A false result means the wait was broken off
            // with a Python error left pending.
            const bool ok = waitInterruptible(
                [&](std::chrono::milliseconds slice) {
                  return future.wait_for(slice) == std::future_status::ready;
                },
                std::nullopt, timedOut);
            if (!ok) {
              // The table read is aborted, and the future is waited for without the GIL before the
              // pending error is raised. The read has then ended before the exception leaves.
              withModule<TDCChannel>(r, [](auto& c) { c.abortCT(); });
              {
                NoGil nogil;
                future.wait();
              }
              throw py::error_already_set();
            }
            std::vector<std::uint32_t> table;
            {
              NoGil nogil;
              // `get()` rethrows any exception the read raised.
              table = future.get();
            }
            // Built without a base object, so pybind11 copies the table into the array before the
            // vector goes.
            return py::array_t<std::uint32_t>(static_cast<py::ssize_t>(table.size()), table.data());
          },
          py::arg("timeout") = 10.0, "Reads the channel's calibration table (numpy uint32).");

  py::class_<Ref<TDCModule>, ModuleRef>(m, "TDC", "The TDC core: timing and channels.")
      .def_property_readonly(
          "period",
          [](const Ref<TDCModule>& r) {
            return withModule<TDCModule>(r, [](auto& t) { return t.period; });
          },
          "Clock period, seconds.")
      .def_property_readonly(
          "lsb",
          [](const Ref<TDCModule>& r) {
            // `lsb` is the time of one raw unit, the factor other properties multiply raw counts
            // by.
            return withModule<TDCModule>(r, [](auto& t) { return t.LSB_s; });
          },
          "Time unit of raw times (period / 2**fine_bits), seconds.")
      .def_property_readonly(
          "fine_bits",
          [](const Ref<TDCModule>& r) {
            return withModule<TDCModule>(r, [](auto& t) { return t.fineBits; });
          },
          "Fine bits of the converter.")
      .def_property_readonly(
          "channel_count",
          [](const Ref<TDCModule>& r) {
            return withModule<TDCModule>(r, [](auto& t) { return t.ch_num; });
          },
          "Number of input channels.")
      .def_property_readonly(
          "virtual_delay_present",
          [](const Ref<TDCModule>& r) {
            return withModule<TDCModule>(r, [](auto& t) { return t.virtualDelayPresent(); });
          },
          "True when the firmware has virtual delays.")
      .def_property(
          "virtual_delay_enabled",
          [](const Ref<TDCModule>& r) {
            return withModule<TDCModule>(r, [](auto& t) { return t.virtualDelayEnabled(); });
          },
          [](const Ref<TDCModule>& r, bool on) {
            withModule<TDCModule>(r, [&](auto& t) {
              t.setVirtualDelayEnable(on);
              return 0;
            });
          },
          "Virtual delays of every channel on or off.")
      .def(
          "channel",
          [](const Ref<TDCModule>& r, unsigned short index) {
            // `ch(index)` yields the channel module, and `channelRef` finds its position so the
            // result is a normal Channel object.
            Ref<TDCChannel> ch = withModule<TDCModule>(
                r, [&](auto& t) { return channelRef<TDCChannel>(r.session, &t.ch(index)); });
            return ch;
          },
          py::arg("index"), "The channel with this number.");

  py::class_<Ref<XADCModule>, ModuleRef>(m, "XADC",
                                         "The FPGA's monitor: temperature and supply voltages.")
      .def(
          "read",
          [](const Ref<XADCModule>& r) {
            // All six readings are taken in one module call. The dict is built after `withModule`
            // returns.
            const auto values = withModule<XADCModule>(r, [](XADCModule& x) {
              return std::vector<std::pair<const char*, double>>{
                  {"temperature_c", x.getTemperature(XADCModule::CURRENT)},
                  {"temperature_min_c", x.getTemperature(XADCModule::MIN)},
                  {"temperature_max_c", x.getTemperature(XADCModule::MAX)},
                  {"vccint_v", x.read(XADCModule::VCCINT)},
                  {"vccaux_v", x.read(XADCModule::VCCAUX)},
                  {"vccbram_v", x.read(XADCModule::VCCBRAM)}};
            });
            py::dict out;
            for (const auto& [name, v] : values) out[name] = v;
            return Typed<names::Readings>(out);
          },
          "Reads the FPGA's temperature now and the lowest and highest it recorded (degrees "
          "Celsius: temperature_c, temperature_min_c, temperature_max_c) and its supplies "
          "(volts: vccint_v, vccaux_v, vccbram_v), as a dict.");

  py::class_<Ref<OrderChecker>, ModuleRef>(
      m, "OrderChecker", "Counts (and optionally filters) time tags that arrive out of order.")
      .def_property_readonly(
          "out_of_order",
          [](const Ref<OrderChecker>& r) {
            return withModule<OrderChecker>(r, [](OrderChecker& c) { return c.errorCount(); });
          },
          "Out-of-order timestamps counted so far.")
      .def_property(
          "filter",
          [](const Ref<OrderChecker>& r) {
            return withModule<OrderChecker>(r, [](OrderChecker& c) { return c.filterEnabled(); });
          },
          [](const Ref<OrderChecker>& r, bool on) {
            // Both branches return 0, so this `withModule` call yields a value like the others.
            withModule<OrderChecker>(r, [on](OrderChecker& c) {
              if (on) {
                c.enableFilter();
              } else {
                c.disableFilter();
              }
              return 0;
            });
          },
          "True while out-of-order timestamps are dropped instead of passed on.")
      .def("__repr__", [](const Ref<OrderChecker>& r) {
        // Reads the count and the filter state in one module call.
        return withModule<OrderChecker>(r, [&](OrderChecker& c) {
          return "<tdc.OrderChecker #" + std::to_string(c.index) + ": " +
                 std::to_string(c.errorCount()) + " out of order, filter " +
                 (c.filterEnabled() ? "on" : "off") + ">";
        });
      });

  py::class_<Ref<ProgrammableThreshold>, ModuleRef>(
      m, "Threshold", "Input comparator thresholds, set through the DAC chips.")
      .def_property_readonly(
          "channel_count",
          [](const Ref<ProgrammableThreshold>& r) {
            return withModule<ProgrammableThreshold>(r, [](auto& t) { return t.channelCount(); });
          },
          "Number of channels.")
      .def(
          "set_voltage",
          [](const Ref<ProgrammableThreshold>& r, Typed<names::ThresholdChannels> channels,
             double volts, bool clamp) -> Typed<names::VoltsResult> {
            // `channels` may be one channel or a sequence, and `list` holds them in the order
            // given.
            const auto list = channelList(channels);
            // Checked for every channel before any is set: the DAC would quietly take the
            // nearest end of its range instead.
            std::vector<double> used(list.size(), volts);
            std::string notes;
            bool clamped = false;
            withModule<ProgrammableThreshold>(r, [&](auto& t) {
              for (std::size_t i = 0; i < list.size(); ++i) {
                ProgrammableThreshold::VoltageRequest request;
                try {
                  // Checks each channel's range first. Without clamp, a value out of range throws
                  // here, before any channel has been set.
                  request = t.checkVoltage(list[i], volts, clamp);
                } catch (const std::invalid_argument& e) {
                  throw std::invalid_argument(std::string(e.what()) +
                                              "; clamp=True sets the nearest end");
                }
                // Only clamped channels get a value differing from `volts`. Their notes are joined
                // with "; " into one warning.
                if (!request.clamped) continue;
                used[i] = request.volts;
                clamped = true;
                notes += (notes.empty() ? "" : "; ") + request.note;
              }
              if (!clamped) {
                // Without clamping, all channels take the same value, in one call for a list. With
                // any clamping, each channel is set alone with its own value.
                check(list.size() == 1 ? t.setVoltage(list[0], volts) : t.setVoltage(list, volts),
                      "can't set the threshold");
              } else {
                for (std::size_t i = 0; i < list.size(); ++i)
                  check(t.setVoltage(list[i], used[i]), "can't set the threshold");
              }
              return 0;
            });
            if (clamped) warnRounding(notes);
            // A single channel not given as a sequence returns a float. For example,
            // `set_voltage(3, 0.2)` returns 0.2, while `set_voltage([1, 2], 0.2)` returns {1: 0.2,
            // 2: 0.2}.
            if (list.size() == 1 && !PySequence_Check(channels.obj.ptr()))
              return py::object(py::float_(used[0]));
            py::dict out;
            for (std::size_t i = 0; i < list.size(); ++i) out[py::int_(list[i])] = used[i];
            return py::object(out);
          },
          py::arg("channels"), py::arg("volts"), py::arg("clamp") = false,
          "Sets the threshold (volts) of a channel or a list of channels and returns the "
          "threshold set (a {channel: volts} dict for a list). A threshold outside a channel's "
          "range raises ValueError naming the range; with clamp=True it is set to the nearest "
          "end instead, with a tdc.RoundingWarning saying the value used.")
      .def(
          "voltage",
          [](const Ref<ProgrammableThreshold>& r, std::uint16_t channel) {
            return withModule<ProgrammableThreshold>(r, [&](auto& t) {
              // `getVoltage` returns an error code and a value; `check` raises on the code before
              // the value is used.
              const auto [ec, v] = t.getVoltage(channel);
              check(ec, "can't read the threshold of channel " + std::to_string(channel));
              return v;
            });
          },
          py::arg("channel"), "The channel's threshold, volts.")
      .def(
          "range",
          [](const Ref<ProgrammableThreshold>& r, std::uint16_t channel) {
            return withModule<ProgrammableThreshold>(r, [&](auto& t) {
              const auto range = t.getRange(channel);
              return std::make_pair(range.min, range.max);
            });
          },
          py::arg("channel"), "(min, max) threshold of the channel, volts.")
      .def(
          "auto_threshold",
          [](const Ref<ProgrammableThreshold>& r,
             Typed<names::ThresholdChannels> channels) -> Typed<names::VoltsDict> {
            const auto list = channelList(channels);
            // One future per channel, in the order given.
            auto futures = withModule<ProgrammableThreshold>(
                r, [&](auto& t) { return t.autoThreshold(list); });
            bool timedOut = false;
            const bool ok = waitInterruptible(
                [&](std::chrono::milliseconds slice) {
                  // Ready only when every future is ready. Each pass waits up to one slice per
                  // unready future before returning false.
                  for (auto& f : futures) {
                    if (f.wait_for(slice) != std::future_status::ready) return false;
                  }
                  return true;
                },
                std::nullopt, timedOut);
            if (!ok) {
              // On an interrupt the search is aborted, and the pending Python error is raised.
              withModule<ProgrammableThreshold>(r, [](auto& t) { return t.abortAutoThreshold(); });
              throw py::error_already_set();
            }
            py::dict out;
            std::string failed;
            // Every future is read before raising, so the error names all failed channels at once.
            // When any channel failed, the dict of the channels that succeeded is not returned.
            for (auto& f : futures) {
              const auto [channel, ec, volts] = f.get();
              if (ec) {
                failed += (failed.empty() ? "" : "; ") + std::string("channel ") +
                          std::to_string(channel) + ": " + ec.message();
              } else {
                out[py::int_(channel)] = volts;
              }
            }
            if (!failed.empty()) throw std::runtime_error("threshold search failed: " + failed);
            return out;
          },
          py::arg("channels"),
          "Searches a good threshold for each channel (the count-rate plateau) and sets it; "
          "returns {channel: volts}. tdc.Error names the channels whose search failed (they "
          "keep their previous threshold). search() also gives the scan and the plateau.");
}

}  // namespace pytdc
