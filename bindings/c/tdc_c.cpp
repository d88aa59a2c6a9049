// The C interface over the library: handles checked against a table of live handles, every
// exception turned into a status code and a per-thread text, callbacks through slots that
// guarantee no call after they are cleared.
//
// A handle is a number, never an address: each backend, module and virtual instrument gets the
// next number when it is created, and the table maps live numbers to their objects. A handle of
// an object that is gone (a module of a closed backend, a destroyed backend) therefore never
// names a later object, even one the allocator put at the same address.
//
// Instruments are opened and their modules found through the library's instrument layer
// (tdc::Instrument). Every call of a module holds the instrument open with a lease of the
// module's tdc::ModuleHandle for the whole call: closing waits for calls in progress, and a
// module handle of a closed instrument keeps only its ModuleHandle, whose refusal ("the
// instrument is closed", "the instrument was disconnected") is the text every interface gives.
#include "tdc_c.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "firmwarewrite.h"
#include "instrument.h"
#include "modules/bitstreamupdatermodule.h"
#include "modules/tdcchannel.h"
#include "modules/tdccountermodule.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/tdcmastermodule.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/tdcmodule.h"
#include "series.h"
#include "tagsinks.h"
#include "tdcbackend.h"
#include "vizerolog.h"

#ifdef TDC_C_WITH_SIM
#include "provider.h"
#endif
#ifdef TDC_C_WITH_REMOTE
#include "remote/remote.h"
#endif

namespace {

thread_local std::string lastError;

// An error to report: its code and text.
struct Failure {
  tdc_status status;
  std::string text;
};

[[noreturn]] void fail(tdc_status status, std::string text) {
  throw Failure{status, std::move(text)};
}

// TDCHistogrammerModule's refusal of a second start.
constexpr std::string_view kAlreadyRunning = "Histogram already running";

// Handles alive now. A handle not in the table (null, destroyed, closed, forged) or of another
// type is refused before anything is dereferenced.
enum class HandleType : std::uint8_t { sim, backend, module };

struct HandleEntry {
  HandleType type;
  void* object;  // null for a module of a closed instrument
  // A module's reference in the instrument layer: it outlives the module and refuses once the
  // instrument is closed or gone.
  std::optional<tdc::ModuleHandle> module;
};

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, HandleEntry> live;
  std::uintptr_t issued = 0;
};

HandleTable& handles() {
  static HandleTable table;
  return table;
}

// Numbers step by 16 from 0x10000, so that no handle is null or a small integer passed by
// mistake.
std::uintptr_t addHandle(HandleType type, void* object,
                         std::optional<tdc::ModuleHandle> module = std::nullopt) {
  auto& t = handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  const std::uintptr_t key = (std::uintptr_t{0x1000} + ++t.issued) << 4;
  t.live.emplace(key, HandleEntry{type, object, std::move(module)});
  return key;
}

// The module of a handle is gone with its instrument; the handle keeps refusing with the
// instrument layer's text until its backend is destroyed.
void retireModuleHandle(std::uintptr_t key) {
  auto& t = handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.live.find(key);
  if (it != t.live.end()) it->second.object = nullptr;
}

void removeHandle(std::uintptr_t key) {
  auto& t = handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.live.erase(key);
}

void* lookup(const void* handle, HandleType type) {
  auto& t = handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.live.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.live.end() || it->second.type != type ? nullptr : it->second.object;
}

template <typename Handle>
Handle* handleOf(std::uintptr_t key) {
  return reinterpret_cast<Handle*>(key);
}

// The status code of each error condition of the instrument layer.
tdc_status statusOf(tdc::Condition condition) {
  switch (condition) {
    case tdc::Condition::not_found:
      return TDC_ERR_NOT_FOUND;
    case tdc::Condition::state:
    case tdc::Condition::unsupported:
      return TDC_ERR_STATE;
    case tdc::Condition::device:
    case tdc::Condition::disconnected:
      return TDC_ERR_DEVICE;
    case tdc::Condition::timeout:
      return TDC_ERR_TIMEOUT;
    case tdc::Condition::io:
      return TDC_ERR_IO;
    case tdc::Condition::invalid_argument:
      return TDC_ERR_INVALID_ARGUMENT;
  }
  return TDC_ERR_INTERNAL;
}

// The leases of the modules a call of this interface uses: the instrument stays open until the
// call returns.
struct CallLeases {
  std::vector<tdc::ModuleHandle::Lease> leases;
  CallLeases* outer = nullptr;
};
thread_local CallLeases* tCallLeases = nullptr;

class CallScope {
 public:
  CallScope() { call_.outer = std::exchange(tCallLeases, &call_); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() { tCallLeases = call_.outer; }

 private:
  CallLeases call_;
};

// Runs `body`, returns TDC_OK or the code of what it threw; sets the thread's error text.
template <typename Body>
tdc_status guarded(Body&& body) noexcept {
  CallScope scope;
  try {
    try {
      body();
      lastError.clear();
      return TDC_OK;
    } catch (const Failure& f) {
      lastError = f.text;
      return f.status;
    } catch (const tdc::Error& e) {
      lastError = e.what();
      return statusOf(e.condition());
    } catch (const CommunicationException& e) {
      lastError = e.what();
      return TDC_ERR_DEVICE;
    } catch (const xfer_defs::device_disconnected&) {
      const auto c = tdc::classify(std::current_exception());
      lastError = c.message;
      return statusOf(c.condition);
    } catch (const std::bad_alloc&) {
      lastError = "out of memory";
      return TDC_ERR_OUT_OF_MEMORY;
    } catch (const std::invalid_argument& e) {
      lastError = e.what();
      return TDC_ERR_INVALID_ARGUMENT;
    } catch (const std::out_of_range& e) {
      lastError = e.what();
      return TDC_ERR_INVALID_ARGUMENT;
    } catch (const std::domain_error& e) {
      lastError = e.what();
      return TDC_ERR_INVALID_ARGUMENT;
    } catch (const std::system_error& e) {
      lastError = e.what();
      return TDC_ERR_DEVICE;
    } catch (const std::logic_error& e) {
      lastError = e.what();
      return TDC_ERR_STATE;
    } catch (const readOnlyException& e) {  // a property this call can't use
      lastError = e.what();
      return TDC_ERR_INVALID_ARGUMENT;
    } catch (const writeOnlyException& e) {
      lastError = e.what();
      return TDC_ERR_INVALID_ARGUMENT;
    } catch (const std::exception& e) {
      lastError = e.what();
      return TDC_ERR_INTERNAL;
    } catch (...) {
      lastError = "unknown error";
      return TDC_ERR_INTERNAL;
    }
  } catch (...) {  // the text itself could not be stored
    return TDC_ERR_OUT_OF_MEMORY;
  }
}

void check(std::error_code ec, const char* what) {
  if (!ec) return;
  const tdc_status status = ec == std::errc::invalid_argument ||
                                    ec == std::errc::result_out_of_range ||
                                    ec == std::errc::argument_out_of_domain
                                ? TDC_ERR_INVALID_ARGUMENT
                                : TDC_ERR_DEVICE;
  fail(status, std::string(what) + ": " + ec.message());
}

template <typename T>
T& required(T* p, const char* name) {
  if (!p) fail(TDC_ERR_INVALID_ARGUMENT, std::string(name) + " is null");
  return *p;
}

// Copies text into a caller's buffer with its terminating zero.
void copyText(const std::string& text, char* buffer, std::size_t size, std::size_t* needed) {
  if (needed) *needed = text.size() + 1;
  if (size < text.size() + 1 || !buffer) {
    fail(TDC_ERR_BUFFER_TOO_SMALL, "buffer too small: " + std::to_string(text.size() + 1) +
                                       " bytes needed, " + std::to_string(size) + " given");
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

TDCChannel::edgeTrigger_type toEdge(int edge) {
  if (edge < TDC_EDGE_NONE || edge > TDC_EDGE_BOTH) {
    fail(TDC_ERR_INVALID_ARGUMENT, "edge " + std::to_string(edge) + " is not 0 to 3");
  }
  return static_cast<TDCChannel::edgeTrigger_type>(edge);
}

constexpr const char* kindName(tdc_module_kind kind) {
  switch (kind) {
    case TDC_MODULE_TDC:
      return "TDC";
    case TDC_MODULE_CHANNEL:
      return "channel";
    case TDC_MODULE_COUNTER:
      return "counter";
    case TDC_MODULE_HISTOGRAMMER:
      return "histogrammer";
    case TDC_MODULE_THRESHOLD:
      return "threshold";
    case TDC_MODULE_TTM:
      return "time-tagging";
    case TDC_MODULE_OTHER:
      break;
  }
  return "other";
}

// A user callback and its pointer. The caller of `call` holds the lock for the whole call, so a
// `set` that returns has waited out a running call; the lock is recursive so that a callback
// may clear its own registration.
template <typename Fn>
struct Slot {
  std::recursive_mutex mutex;
  Fn fn = nullptr;
  void* user = nullptr;
};

struct SimState {
#ifdef TDC_C_WITH_SIM
  tdcsim::Installation installation;
#endif
  std::string serial;
  std::uintptr_t key = 0;
};

tdc_module_kind kindOf(TDCSoftwareModule* m) {
  if (dynamic_cast<TDCModule*>(m)) return TDC_MODULE_TDC;
  if (dynamic_cast<TDCChannel*>(m)) return TDC_MODULE_CHANNEL;
  if (dynamic_cast<TDCCounterModule*>(m)) return TDC_MODULE_COUNTER;
  if (dynamic_cast<TDCHistogrammerModule*>(m)) return TDC_MODULE_HISTOGRAMMER;
  if (dynamic_cast<ProgrammableThreshold*>(m)) return TDC_MODULE_THRESHOLD;
  if (dynamic_cast<TTMModule*>(m)) return TDC_MODULE_TTM;
  return TDC_MODULE_OTHER;
}

struct BackendState;

struct ModuleState {
  ModuleState(BackendState* owner, tdc::ModuleHandle handle)
      : owner(owner), module(handle.unchecked()), kind(kindOf(module)), handle(std::move(handle)) {}

  BackendState* owner;
  // Used only under a lease of `handle` (moduleOf).
  TDCSoftwareModule* module;
  tdc_module_kind kind;
  tdc::ModuleHandle handle;
  std::uintptr_t key = 0;

  std::atomic<bool> callbackFailed{false};
  std::mutex failureMutex;
  std::string failure;

  Slot<tdc_counter_callback> counterSlot;
  Slot<tdc_histogram_callback> histogramSlot;
  Slot<tdc_ttm_callback> ttmSlot;
  // Set once the module calls the slot (hooking it outside the slot's lock keeps the lock order
  // of the module's callback path: module, then slot).
  std::atomic<bool> counterHooked{false};
  std::atomic<bool> histogramHooked{false};

  // Time tagging: starts and stops of this module one at a time; whether an acquisition runs,
  // and whether the last one was stopped before all of it was delivered.
  std::mutex ttmMutex;
  bool ttmRunning = false;
  bool ttmDraining = false;
  // Time tags to files: the running recording.
  std::unique_ptr<tdcformats::Recording> recording;
  std::uint32_t files = 0;
  std::uint64_t records = 0;
  std::uint64_t unstored = 0;

  void callbackReturned(int rc) {
    if (rc == 0) return;
    {
      std::lock_guard<std::mutex> lock(failureMutex);
      failure = std::string("the ") + kindName(kind) + " callback failed (returned " +
                std::to_string(rc) + "); it is no longer called";
    }
    callbackFailed = true;
  }

  // Calls the slot's function under its lock; a non-zero return unregisters it.
  template <typename Fn, typename... Args>
  void deliver(Slot<Fn>& slot, Args&&... args) noexcept {
    std::lock_guard<std::recursive_mutex> lock(slot.mutex);
    if (!slot.fn) return;
    int rc = 0;
    try {
      rc = slot.fn(slot.user, std::forward<Args>(args)...);
    } catch (...) {
      rc = -1;
    }
    if (rc != 0) {
      slot.fn = nullptr;
      slot.user = nullptr;
      callbackReturned(rc);
    }
  }
};

// The backend of a handle: that of the instrument open (tdc_open, tdc_backend_open), else one
// that only lists instruments.
struct BackendRef {
  std::unique_ptr<TDCBackend> own;
  std::optional<tdc::Instrument> instrument;
  TDCBackend* operator->() const { return instrument ? &instrument->backend() : own.get(); }
  TDCBackend& operator*() const { return *operator->(); }
};

struct BackendState {
  BackendRef backend;
  std::vector<std::unique_ptr<ModuleState>> modules;
  // Handles of modules of instruments this backend closed: they refuse until it is destroyed.
  std::vector<std::uintptr_t> retired;
  std::string serial;
  std::uintptr_t key = 0;

  ~BackendState() {
    for (const auto key : retired) removeHandle(key);
  }

  // Opens the instrument at `address` and makes handles for its modules.
  void open(const std::string& address, const tdc::OpenOptions& options) {
    backend.instrument.emplace(tdc::Instrument::open(address, options));
    try {
      for (const auto& m : backend.instrument->modulesOf<TDCSoftwareModule>()) {
        modules.push_back(std::make_unique<ModuleState>(this, m));
      }
      retired.reserve(retired.size() + modules.size());
      for (const auto& m : modules) m->key = addHandle(HandleType::module, m.get(), m->handle);
    } catch (...) {
      close();
      throw;
    }
    // An instrument that gives no serial still needs a non-empty one here: "no instrument open"
    // is the empty serial.
    const std::string opened = backend.instrument->serial();
    serial = opened.empty() ? std::string(1, '?') : opened;
  }

  void close() {
    // Waits for the calls in progress; the library's modules (and their worker threads) go
    // first, the slots they call into stay until then.
    if (backend.instrument) {
      backend.instrument->close();
      backend.instrument.reset();
    }
    for (const auto& m : modules) {
      if (m->key == 0) continue;
      retireModuleHandle(m->key);
      retired.push_back(m->key);
    }
    modules.clear();
    serial.clear();
  }
};

BackendState& backendOf(const tdc_backend* b) {
  auto* state = static_cast<BackendState*>(lookup(b, HandleType::backend));
  if (!state) fail(TDC_ERR_INVALID_HANDLE, "invalid or destroyed backend handle");
  return *state;
}

// What a call needs of its module's instrument: that it is there (`device`, refused once it
// went away), or only that it is open (`kept`: stopping, clearing a callback, what the library
// keeps).
enum class Access { device, kept };

// The module of a handle, held open (a lease) until the call returns. A handle of a closed
// instrument is refused with TDC_ERR_INVALID_HANDLE and the instrument layer's text; one of a
// disconnected instrument with its error (TDC_ERR_DEVICE) unless `kept` suffices.
ModuleState& moduleOf(const tdc_module* m, Access access = Access::device) {
  if (!tCallLeases) fail(TDC_ERR_INTERNAL, "a module used outside a call");
  auto& t = handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.live.find(reinterpret_cast<std::uintptr_t>(m));
  if (it == t.live.end() || it->second.type != HandleType::module) {
    fail(TDC_ERR_INVALID_HANDLE, "invalid or destroyed module handle");
  }
  try {
    // Taken under the table's lock: a module state in the table is not destroyed before its
    // instrument's close() has waited for this lease.
    const auto& handle = *it->second.module;
    tCallLeases->leases.push_back(access == Access::kept ? handle.leaseWhileOpen()
                                                         : handle.lease());
  } catch (const tdc::Error& e) {
    if (e.condition() == tdc::Condition::state) fail(TDC_ERR_INVALID_HANDLE, e.what());
    throw;
  }
  return *static_cast<ModuleState*>(it->second.object);
}

template <typename T>
T& moduleAs(const tdc_module* handle, tdc_module_kind kind, Access access = Access::device) {
  ModuleState& m = moduleOf(handle, access);
  if (m.kind != kind) {
    fail(TDC_ERR_WRONG_KIND, std::string("the module is a ") + kindName(m.kind) +
                                 " module, not a " + kindName(kind) + " module");
  }
  return *static_cast<T*>(m.module);
}

// The library keeps values it read or was sent last (the newest pushed counts, a threshold as
// last set); once the instrument's link is gone they are refused rather than passed off as
// current.
void requireConnected(const ModuleState& m) {
  (void)m.handle.lease();
}

std::map<std::uint8_t, TDCChannel::edgeTrigger_type> channelMap(const std::uint8_t* channels,
                                                                const tdc_edge* edges,
                                                                std::size_t count) {
  if (count && (!channels || !edges)) fail(TDC_ERR_INVALID_ARGUMENT, "channels or edges is null");
  if (!count) fail(TDC_ERR_INVALID_ARGUMENT, "no channels given");
  std::map<std::uint8_t, TDCChannel::edgeTrigger_type> map;
  for (std::size_t i = 0; i < count; ++i) {
    // Read as stored: a value outside tdc_edge from a C caller is refused, never loaded as one.
    std::underlying_type_t<tdc_edge> edge;
    std::memcpy(&edge, &edges[i], sizeof edge);
    const auto value = static_cast<long long>(edge);
    if (value < TDC_EDGE_NONE || value > TDC_EDGE_BOTH) {
      fail(TDC_ERR_INVALID_ARGUMENT, "edge " + std::to_string(value) + " is not 0 to 3");
    }
    map[channels[i]] = static_cast<TDCChannel::edgeTrigger_type>(value);
  }
  return map;
}

std::chrono::milliseconds timeout(int ms) {
  if (ms < 0) fail(TDC_ERR_INVALID_ARGUMENT, "negative time-out");
  return std::chrono::milliseconds(ms);
}

double finiteSeconds(double s, const char* what) {
  if (!(s == s) || s > 1e9 || s < -1e9) {
    fail(TDC_ERR_INVALID_ARGUMENT, std::string(what) + " is not a valid time");
  }
  return s;
}

}  // namespace

extern "C" {

const char* tdc_last_error(void) {
  return lastError.c_str();
}

const char* tdc_version(void) {
  static const std::string version = TDCBackend::version();
  return version.c_str();
}

tdc_status tdc_set_log_level(int level, int* applied) {
  return guarded([&] {
    if (level < vizeroLog::TRACE || level > vizeroLog::OFF) {
      fail(TDC_ERR_INVALID_ARGUMENT, "log level " + std::to_string(level) + " is not 0 to 6");
    }
    const auto result = vizeroLog::setLevel(static_cast<vizeroLog::level_t>(level));
    if (applied) *applied = result;
  });
}

tdc_status tdc_get_log_level(int* level) {
  return guarded([&] { required(level, "level") = vizeroLog::getLevel(); });
}

tdc_status tdc_sim_install(const char* preset_or_file, double time_scale, tdc_sim** sim) {
  return guarded([&] {
    required(sim, "sim") = nullptr;
#ifdef TDC_C_WITH_SIM
    if (!(time_scale >= 0)) fail(TDC_ERR_INVALID_ARGUMENT, "time scale must not be negative");
    tdcsim::Description description;
    try {
      description = tdcsim::presetOrFile(preset_or_file ? preset_or_file : "current");
    } catch (const tdcsim::DescriptionError& e) {
      fail(TDC_ERR_INVALID_ARGUMENT, e.what());
    }
    if (time_scale > 0) description.time_scale = time_scale;
    auto state = std::make_unique<SimState>();
    state->installation = tdcsim::install(std::move(description));
    const auto device = state->installation.device();
    const auto it = device.find("serial_number");
    if (it != device.end()) state->serial = it->second;
    state->key = addHandle(HandleType::sim, state.get());
    *sim = handleOf<tdc_sim>(state.release()->key);
#else
    (void)preset_or_file;
    (void)time_scale;
    fail(TDC_ERR_STATE, "this library was built without the virtual instrument");
#endif
  });
}

tdc_status tdc_sim_serial(const tdc_sim* sim, char* buffer, size_t size, size_t* needed) {
  return guarded([&] {
    const auto* state = static_cast<SimState*>(lookup(sim, HandleType::sim));
    if (!state) fail(TDC_ERR_INVALID_HANDLE, "invalid or destroyed virtual instrument handle");
    copyText(state->serial, buffer, size, needed);
  });
}

void tdc_sim_destroy(tdc_sim* sim) {
  auto* state = static_cast<SimState*>(lookup(sim, HandleType::sim));
  if (!state) return;
  removeHandle(state->key);
  guarded([&] { delete state; });
}

tdc_status tdc_backend_create(tdc_backend** backend) {
  return guarded([&] {
    required(backend, "backend") = nullptr;
    auto state = std::make_unique<BackendState>();
    state->backend.own = std::make_unique<TDCBackend>();
    state->key = addHandle(HandleType::backend, state.get());
    *backend = handleOf<tdc_backend>(state.release()->key);
  });
}

tdc_status tdc_open(const char* address, const char* keys, int timeout_ms, tdc_backend** backend) {
  return guarded([&] {
    required(backend, "backend") = nullptr;
#ifdef TDC_C_WITH_SIM
    tdcsim::registerAddressScheme();
#endif
#ifdef TDC_C_WITH_REMOTE
    hwlink_remote::registerAddressScheme();
#endif
    tdc::OpenOptions options;
    if (timeout_ms != 0) options.timeout = timeout(timeout_ms);
    if (keys) options.keys = keys;
    auto state = std::make_unique<BackendState>();
    state->backend.own = std::make_unique<TDCBackend>();
    state->open(address ? address : "", options);
    state->key = addHandle(HandleType::backend, state.get());
    *backend = handleOf<tdc_backend>(state.release()->key);
  });
}

void tdc_backend_destroy(tdc_backend* backend) {
  auto* state = static_cast<BackendState*>(lookup(backend, HandleType::backend));
  if (!state) return;
  removeHandle(state->key);
  guarded([&] {
    std::unique_ptr<BackendState> owned(state);
    owned->close();
  });
}

tdc_status tdc_backend_list(tdc_backend* backend, char* buffer, size_t size, size_t* needed) {
  return guarded([&] {
    auto& b = backendOf(backend);
    std::string text;
    for (const auto& device : b.backend->getDevices()) {
      const auto it = device.find("serial_number");
      if (it != device.end()) text += it->second + "\n";
    }
    copyText(text, buffer, size, needed);
  });
}

tdc_status tdc_backend_open(tdc_backend* backend, const char* serial, int timeout_ms) {
  return guarded([&] {
    auto& b = backendOf(backend);
    if (!b.serial.empty()) fail(TDC_ERR_STATE, "the backend has an instrument open already");
    const std::string wanted = serial ? serial : "";
    if (!tdc::Instrument::schemeOf(wanted).empty()) {
      fail(TDC_ERR_INVALID_ARGUMENT,
           "'" + wanted + "' is an address, not a serial number: open it with tdc_open");
    }
    tdc::OpenOptions options;
    if (timeout_ms != 0) options.timeout = timeout(timeout_ms);
    b.open(wanted, options);
  });
}

tdc_status tdc_backend_serial(const tdc_backend* backend, char* buffer, size_t size,
                              size_t* needed) {
  return guarded([&] {
    auto& b = backendOf(backend);
    if (b.serial.empty()) fail(TDC_ERR_STATE, "no instrument is open");
    copyText(b.serial, buffer, size, needed);
  });
}

tdc_status tdc_backend_close(tdc_backend* backend) {
  return guarded([&] { backendOf(backend).close(); });
}

}  // extern "C"

namespace {
// The position of the index-th module of a kind: the facade's lookup by class (a module that
// failed to load is reported with its load error, never replaced by the next one of its kind);
// for modules without a class here the index-th of them in list order.
std::size_t findModule(const tdc::Instrument& instrument, const BackendState& b,
                       tdc_module_kind kind, unsigned index) {
  switch (kind) {
    case TDC_MODULE_TDC:
      return instrument.module<TDCModule>(index).position();
    case TDC_MODULE_CHANNEL:
      return instrument.module<TDCChannel>(index).position();
    case TDC_MODULE_COUNTER:
      return instrument.module<TDCCounterModule>(index).position();
    case TDC_MODULE_HISTOGRAMMER:
      return instrument.module<TDCHistogrammerModule>(index).position();
    case TDC_MODULE_THRESHOLD:
      return instrument.module<ProgrammableThreshold>(index).position();
    case TDC_MODULE_TTM:
      return instrument.module<TTMModule>(index).position();
    case TDC_MODULE_OTHER:
      break;
  }
  unsigned seen = 0;
  for (const auto& m : b.modules) {
    if (m->kind == kind && seen++ == index) return m->handle.position();
  }
  throw tdc::Error(
      tdc::Condition::not_found,
      std::string("the instrument has no ") + kindName(kind) + " module #" + std::to_string(index));
}
}  // namespace

extern "C" {

tdc_status tdc_backend_find_module(tdc_backend* backend, tdc_module_kind kind, unsigned index,
                                   tdc_module** module) {
  return guarded([&] {
    required(module, "module") = nullptr;
    auto& b = backendOf(backend);
    if (b.serial.empty()) fail(TDC_ERR_STATE, "no instrument is open");
    const auto count = static_cast<unsigned>(std::count_if(
        b.modules.begin(), b.modules.end(), [&](const auto& m) { return m->kind == kind; }));
    std::size_t position = 0;
    try {
      position = findModule(*b.backend.instrument, b, kind, index);
    } catch (const tdc::Error& e) {
      if (e.condition() != tdc::Condition::not_found) throw;
      fail(TDC_ERR_NOT_FOUND, e.what() + std::string(" (it has ") + std::to_string(count) + ")");
    }
    for (const auto& m : b.modules) {
      if (m->handle.position() == position) {
        *module = handleOf<tdc_module>(m->key);
        return;
      }
    }
    fail(TDC_ERR_INTERNAL, "the module found has no handle");
  });
}

tdc_status tdc_backend_module_count(tdc_backend* backend, tdc_module_kind kind, unsigned* count) {
  return guarded([&] {
    auto& out = required(count, "count");
    auto& b = backendOf(backend);
    out = static_cast<unsigned>(std::count_if(b.modules.begin(), b.modules.end(),
                                              [&](const auto& m) { return m->kind == kind; }));
  });
}

tdc_status tdc_module_kind_of(const tdc_module* module, tdc_module_kind* kind) {
  return guarded([&] { required(kind, "kind") = moduleOf(module, Access::kept).kind; });
}

tdc_status tdc_module_name(const tdc_module* module, char* buffer, size_t size, size_t* needed) {
  return guarded(
      [&] { copyText(moduleOf(module, Access::kept).module->name(), buffer, size, needed); });
}

tdc_status tdc_module_address(const tdc_module* module, uint32_t* address) {
  return guarded(
      [&] { required(address, "address") = moduleOf(module, Access::kept).module->address; });
}

tdc_status tdc_module_callback_error(tdc_module* module) {
  return guarded([&] {
    auto& m = moduleOf(module, Access::kept);
    if (!m.callbackFailed.exchange(false)) return;
    std::lock_guard<std::mutex> lock(m.failureMutex);
    fail(TDC_ERR_CALLBACK, m.failure);
  });
}

// ---- TDC core and channels ----

tdc_status tdc_tdc_channel_count(tdc_module* tdc, unsigned* count) {
  return guarded(
      [&] { required(count, "count") = moduleAs<TDCModule>(tdc, TDC_MODULE_TDC).ch_num; });
}

tdc_status tdc_tdc_lsb(tdc_module* tdc, double* seconds) {
  return guarded(
      [&] { required(seconds, "seconds") = moduleAs<TDCModule>(tdc, TDC_MODULE_TDC).LSB_s; });
}

tdc_status tdc_tdc_channel(tdc_module* tdc, unsigned channel, tdc_module** module) {
  return guarded([&] {
    required(module, "module") = nullptr;
    auto& t = moduleAs<TDCModule>(tdc, TDC_MODULE_TDC);
    if (channel >= t.ch_num) {
      fail(TDC_ERR_NOT_FOUND, "channel " + std::to_string(channel) +
                                  " does not exist; the TDC has " + std::to_string(t.ch_num) +
                                  " channels");
    }
    TDCChannel* wanted = &t.ch(static_cast<unsigned short>(channel));
    for (const auto& m : moduleOf(tdc).owner->modules) {
      if (m->module == wanted) {
        *module = handleOf<tdc_module>(m->key);
        return;
      }
    }
    fail(TDC_ERR_NOT_FOUND, "channel " + std::to_string(channel) + " has no module");
  });
}

namespace {
// A TDC built without virtual delay: the request, not the moment, is wrong.
void requireVirtualDelay(const TDCModule& tdc) {
  if (!tdc.virtualDelayPresent()) fail(TDC_ERR_INVALID_ARGUMENT, "Virtual delay not implemented");
}
}  // namespace

tdc_status tdc_tdc_set_virtual_delay_enable(tdc_module* tdc, int enable) {
  return guarded([&] {
    auto& t = moduleAs<TDCModule>(tdc, TDC_MODULE_TDC);
    requireVirtualDelay(t);
    t.setVirtualDelayEnable(enable != 0);
  });
}

tdc_status tdc_tdc_get_virtual_delay_enable(tdc_module* tdc, int* enable) {
  return guarded([&] {
    auto& out = required(enable, "enable");
    out = moduleAs<TDCModule>(tdc, TDC_MODULE_TDC).virtualDelayEnabled() ? 1 : 0;
  });
}

tdc_status tdc_channel_get_property(tdc_module* channel, unsigned property, int cached,
                                    uint32_t* value) {
  return guarded([&] {
    auto& out = required(value, "value");
    auto& c = moduleAs<TDCChannel>(channel, TDC_MODULE_CHANNEL);
    if (property >= TDCChannel::PROPERTY_COUNT) {
      fail(TDC_ERR_INVALID_ARGUMENT, "property " + std::to_string(property) + " does not exist");
    }
    out = c.get(static_cast<TDCChannel::channel_property>(property), cached != 0);
  });
}

tdc_status tdc_channel_set_property(tdc_module* channel, unsigned property, uint32_t value,
                                    uint32_t* applied) {
  return guarded([&] {
    auto& c = moduleAs<TDCChannel>(channel, TDC_MODULE_CHANNEL);
    if (property >= TDCChannel::PROPERTY_COUNT) {
      fail(TDC_ERR_INVALID_ARGUMENT, "property " + std::to_string(property) + " does not exist");
    }
    const auto result = c.set(static_cast<TDCChannel::channel_property>(property), value);
    if (applied) *applied = result;
  });
}

tdc_status tdc_channel_index(tdc_module* channel, unsigned* index) {
  return guarded([&] {
    required(index, "index") = moduleAs<TDCChannel>(channel, TDC_MODULE_CHANNEL).getIndex();
  });
}

tdc_status tdc_channel_get_edge(tdc_module* channel, tdc_edge* edge) {
  return guarded([&] {
    auto& out = required(edge, "edge");
    out = static_cast<tdc_edge>(moduleAs<TDCChannel>(channel, TDC_MODULE_CHANNEL).getEdge(false));
  });
}

tdc_status tdc_channel_set_virtual_delay(tdc_module* channel, double seconds, double* applied) {
  return guarded([&] {
    auto& c = moduleAs<TDCChannel>(channel, TDC_MODULE_CHANNEL);
    requireVirtualDelay(c.getTDC());
    const double delay = finiteSeconds(seconds, "delay");
    TDCChannel::VirtualDelayStep step;
    try {
      step = c.nearestVirtualDelay(std::chrono::duration<double>(delay));
    } catch (const std::invalid_argument& e) {
      const auto [low, high] = c.getVirtualDelayRangeSet();
      char range[128];
      std::snprintf(range, sizeof range, ": %g s is outside %g s .. %g s", delay, low.count(),
                    high.count());
      throw std::invalid_argument(e.what() + std::string(range));
    }
    const double result = c.setVirtualDelayRaw(step.lsb) * c.getTDC().LSB_s;
    if (applied) *applied = result;
  });
}

tdc_status tdc_channel_get_virtual_delay(tdc_module* channel, double* seconds) {
  return guarded([&] {
    auto& out = required(seconds, "seconds");
    out = moduleAs<TDCChannel>(channel, TDC_MODULE_CHANNEL).getVirtualDelay().count();
  });
}

tdc_status tdc_channel_set_dead_time(tdc_module* channel, tdc_edge edge, double seconds,
                                     double* applied) {
  return guarded([&] {
    auto& c = moduleAs<TDCChannel>(channel, TDC_MODULE_CHANNEL);
    const auto result = c.setDeadTime(
        std::chrono::duration<double>(finiteSeconds(seconds, "dead time")), toEdge(edge));
    if (applied) *applied = result.count();
  });
}

tdc_status tdc_channel_get_dead_time(tdc_module* channel, tdc_edge edge, double* seconds) {
  return guarded([&] {
    auto& out = required(seconds, "seconds");
    out = moduleAs<TDCChannel>(channel, TDC_MODULE_CHANNEL).getDeadTime(toEdge(edge)).count();
  });
}

// ---- counters ----

tdc_status tdc_counter_channel_count(tdc_module* counter, unsigned* channels) {
  return guarded([&] {
    auto& out = required(channels, "channels");
    out = moduleAs<TDCCounterModule>(counter, TDC_MODULE_COUNTER).channelCount();
  });
}

tdc_status tdc_counter_set_integration_time(tdc_module* counter, double seconds, double* applied) {
  return guarded([&] {
    auto& c = moduleAs<TDCCounterModule>(counter, TDC_MODULE_COUNTER);
    if (!(seconds > 0)) fail(TDC_ERR_INVALID_ARGUMENT, "integration time must be positive");
    auto [ec, time] =
        c.setIntegrationTime(TDCCounterModule::seconds(finiteSeconds(seconds, "integration time")));
    check(ec, "can't set the integration time");
    if (applied) *applied = time.count();
  });
}

tdc_status tdc_counter_get_integration_time(tdc_module* counter, double* seconds) {
  return guarded([&] {
    auto& out = required(seconds, "seconds");
    out = moduleAs<TDCCounterModule>(counter, TDC_MODULE_COUNTER).getIntegrationTime().count();
  });
}

tdc_status tdc_counter_set_auto_push(tdc_module* counter, int enable) {
  return guarded([&] {
    check(moduleAs<TDCCounterModule>(counter, TDC_MODULE_COUNTER).setAutoPush(enable != 0),
          "can't switch auto push");
  });
}

tdc_status tdc_counter_read(tdc_module* counter, uint32_t* counts, size_t capacity,
                            size_t* channels, double* integration_s) {
  return guarded([&] {
    auto& c = moduleAs<TDCCounterModule>(counter, TDC_MODULE_COUNTER);
    auto [mutex, time, values] = c.getCounters();
    requireConnected(moduleOf(counter));
    std::vector<std::uint32_t> copy;
    double seconds = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      copy = values;
      seconds = time.count();
    }
    if (channels) *channels = copy.size();
    if (integration_s) *integration_s = seconds;
    if (capacity < copy.size() || (!counts && !copy.empty())) {
      fail(TDC_ERR_BUFFER_TOO_SMALL, "buffer of " + std::to_string(capacity) + " counts, " +
                                         std::to_string(copy.size()) + " needed");
    }
    std::copy(copy.begin(), copy.end(), counts);
  });
}

tdc_status tdc_counter_set_callback(tdc_module* counter, tdc_counter_callback callback,
                                    void* user) {
  return guarded([&] {
    auto& c = moduleAs<TDCCounterModule>(counter, TDC_MODULE_COUNTER, Access::kept);
    ModuleState* m = &moduleOf(counter, Access::kept);
    {
      std::lock_guard<std::recursive_mutex> lock(m->counterSlot.mutex);
      m->counterSlot.fn = callback;
      m->counterSlot.user = user;
    }
    if (callback && !m->counterHooked.exchange(true)) {
      c.setCallback([m](std::mutex& mutex, TDCCounterModule::seconds& time,
                        const std::vector<std::uint32_t>& values) {
        std::vector<std::uint32_t> copy;
        double seconds = 0;
        {
          std::lock_guard<std::mutex> lock(mutex);
          copy = values;
          seconds = time.count();
        }
        m->deliver(m->counterSlot, seconds, copy.data(), copy.size());
      });
    }
  });
}

// ---- histogrammers ----

tdc_status tdc_histogram_configure(tdc_module* histogrammer, unsigned ref_channel,
                                   tdc_edge ref_edge, unsigned measure_channel,
                                   tdc_edge measure_edge, double left_s, double bin_width_s,
                                   double right_s, size_t* bins) {
  return guarded([&] {
    auto& h = moduleAs<TDCHistogrammerModule>(histogrammer, TDC_MODULE_HISTOGRAMMER);
    if (ref_channel > 0xFFFF || measure_channel > 0xFFFF) {
      fail(TDC_ERR_INVALID_ARGUMENT, "channel number out of range");
    }
    h.setRefCh(static_cast<std::uint16_t>(ref_channel), toEdge(ref_edge));
    h.setMeasCh(static_cast<std::uint16_t>(measure_channel), toEdge(measure_edge));
    using seconds = TDCHistogrammerModule::seconds;
    std::optional<seconds> width, right;
    if (finiteSeconds(bin_width_s, "bin width") >= 0) width = seconds(bin_width_s);
    if (finiteSeconds(right_s, "right edge") >= 0) right = seconds(right_s);
    h.setBounds(seconds(finiteSeconds(left_s, "left edge")), width, right);
    if (bins) *bins = h.getUsedBins();
  });
}

tdc_status tdc_histogram_bin_width(tdc_module* histogrammer, double* seconds) {
  return guarded([&] {
    auto& out = required(seconds, "seconds");
    auto bounds =
        moduleAs<TDCHistogrammerModule>(histogrammer, TDC_MODULE_HISTOGRAMMER).getBounds();
    out = bounds.binWidth ? bounds.binWidth->count() : 0.0;
  });
}

tdc_status tdc_histogram_acquire(tdc_module* histogrammer, double duration_s, int timeout_ms,
                                 uint64_t* bins, size_t capacity, size_t* count) {
  return guarded([&] {
    auto& h = moduleAs<TDCHistogrammerModule>(histogrammer, TDC_MODULE_HISTOGRAMMER);
    if (!(finiteSeconds(duration_s, "duration") > 0)) {
      fail(TDC_ERR_INVALID_ARGUMENT, "duration must be positive");
    }
    const auto wait = timeout(timeout_ms);
    auto future = h.enableSingle(TDCHistogrammerModule::seconds(duration_s));
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::duration<double>(duration_s)) +
                       wait;
    if (future.wait_for(limit) != std::future_status::ready) {
      h.disable(true);
      fail(TDC_ERR_TIMEOUT, "no histogram within " + std::to_string(limit.count()) + " ms");
    }
    auto result = future.get();
    // The window's vector spans every bin of the hardware; the ones in use come first.
    result.second.resize(std::min<std::size_t>(result.second.size(), h.getUsedBins()));
    if (count) *count = result.second.size();
    if (capacity < result.second.size() || (!bins && !result.second.empty())) {
      fail(TDC_ERR_BUFFER_TOO_SMALL, "buffer of " + std::to_string(capacity) + " bins, " +
                                         std::to_string(result.second.size()) + " needed");
    }
    std::copy(result.second.begin(), result.second.end(), bins);
  });
}

tdc_status tdc_histogram_set_callback(tdc_module* histogrammer, tdc_histogram_callback callback,
                                      void* user) {
  return guarded([&] {
    auto& h = moduleAs<TDCHistogrammerModule>(histogrammer, TDC_MODULE_HISTOGRAMMER, Access::kept);
    ModuleState* m = &moduleOf(histogrammer, Access::kept);
    {
      std::lock_guard<std::recursive_mutex> lock(m->histogramSlot.mutex);
      m->histogramSlot.fn = callback;
      m->histogramSlot.user = user;
    }
    if (callback && !m->histogramHooked.exchange(true)) {
      auto* module = &h;
      h.setCallback([m, module](const std::vector<std::uint64_t>& bins,
                                TDCHistogrammerModule::Status status) {
        const tdc_histogram_status s{status.winID, status.overflow ? 1 : 0, status.running ? 1 : 0,
                                     status.lost ? 1 : 0};
        const std::size_t used = std::min<std::size_t>(bins.size(), module->getUsedBins());
        m->deliver(m->histogramSlot, bins.data(), used, &s);
      });
    }
  });
}

tdc_status tdc_histogram_start(tdc_module* histogrammer, double window_s, uint32_t windows) {
  return guarded([&] {
    auto& h = moduleAs<TDCHistogrammerModule>(histogrammer, TDC_MODULE_HISTOGRAMMER);
    if (!(finiteSeconds(window_s, "window") > 0)) {
      fail(TDC_ERR_INVALID_ARGUMENT, "window must be positive");
    }
    try {
      h.enable(TDCHistogrammerModule::seconds(window_s), windows);
    } catch (const std::runtime_error& e) {
      // The module's own refusal, made under its lock (a check here could race another start).
      if (std::string_view(e.what()) == kAlreadyRunning) fail(TDC_ERR_STATE, e.what());
      throw;
    }
  });
}

tdc_status tdc_histogram_stop(tdc_module* histogrammer) {
  return guarded([&] {
    moduleAs<TDCHistogrammerModule>(histogrammer, TDC_MODULE_HISTOGRAMMER, Access::kept)
        .disable(true);
  });
}

tdc_status tdc_histogram_is_running(tdc_module* histogrammer, int* running) {
  return guarded([&] {
    auto& out = required(running, "running");
    out = moduleAs<TDCHistogrammerModule>(histogrammer, TDC_MODULE_HISTOGRAMMER, Access::kept)
              .isRunning();
  });
}

// ---- thresholds ----

namespace {
std::uint16_t thresholdChannel(ProgrammableThreshold& t, std::uint16_t channel) {
  if (channel >= t.channelCount()) {
    fail(TDC_ERR_INVALID_ARGUMENT, "threshold channel " + std::to_string(channel) +
                                       " out of range (0 - " +
                                       std::to_string(t.channelCount() - 1) + ")");
  }
  return channel;
}
}  // namespace

tdc_status tdc_threshold_channel_count(tdc_module* threshold, unsigned* channels) {
  return guarded([&] {
    auto& out = required(channels, "channels");
    out = moduleAs<ProgrammableThreshold>(threshold, TDC_MODULE_THRESHOLD).channelCount();
  });
}

}  // extern "C"

namespace {
// The threshold to set: `requested`, or with `clamp` the nearest end of the channel's range
// (the library's check; a value outside the range is refused naming it).
double thresholdToSet(ProgrammableThreshold& t, std::uint16_t channel, double requested,
                      bool clamp) {
  try {
    return t.checkVoltage(channel, requested, clamp).volts;
  } catch (const std::invalid_argument& e) {
    fail(TDC_ERR_INVALID_ARGUMENT, e.what());
  }
}
}  // namespace

extern "C" {

tdc_status tdc_threshold_set(tdc_module* threshold, uint16_t channel, double volts) {
  return guarded([&] {
    auto& t = moduleAs<ProgrammableThreshold>(threshold, TDC_MODULE_THRESHOLD);
    const std::uint16_t ch = thresholdChannel(t, channel);
    check(t.setVoltage(ch, thresholdToSet(t, ch, volts, false)), "can't set the threshold");
  });
}

tdc_status tdc_threshold_set_clamped(tdc_module* threshold, uint16_t channel, double volts,
                                     double* used) {
  return guarded([&] {
    auto& t = moduleAs<ProgrammableThreshold>(threshold, TDC_MODULE_THRESHOLD);
    const std::uint16_t ch = thresholdChannel(t, channel);
    const double value = thresholdToSet(t, ch, volts, true);
    check(t.setVoltage(ch, value), "can't set the threshold");
    if (used) *used = value;
  });
}

tdc_status tdc_threshold_get(tdc_module* threshold, uint16_t channel, double* volts) {
  return guarded([&] {
    auto& out = required(volts, "volts");
    auto& t = moduleAs<ProgrammableThreshold>(threshold, TDC_MODULE_THRESHOLD);
    auto [ec, value] = t.getVoltage(thresholdChannel(t, channel));
    check(ec, "can't read the threshold");
    requireConnected(moduleOf(threshold));
    out = value;
  });
}

tdc_status tdc_threshold_range(tdc_module* threshold, uint16_t channel, double* min, double* max) {
  return guarded([&] {
    auto& t = moduleAs<ProgrammableThreshold>(threshold, TDC_MODULE_THRESHOLD);
    const auto range = t.getRange(thresholdChannel(t, channel));
    if (min) *min = range.min;
    if (max) *max = range.max;
  });
}

tdc_status tdc_threshold_search(tdc_module* threshold, const uint16_t* channels, size_t count,
                                tdc_threshold_result* results) {
  std::string failures;  // why channels failed, for tdc_last_error()
  const tdc_status status = guarded([&] {
    auto& t = moduleAs<ProgrammableThreshold>(threshold, TDC_MODULE_THRESHOLD);
    if (!count || !channels || !results) {
      fail(TDC_ERR_INVALID_ARGUMENT, "channels and results are needed");
    }
    std::vector<std::uint16_t> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(thresholdChannel(t, channels[i]));
    auto futures = t.autoThreshold(list);
    if (futures.size() != count) fail(TDC_ERR_STATE, "a threshold search is running already");
    for (std::size_t i = 0; i < count; ++i) {
      results[i] = tdc_threshold_result{list[i], TDC_ERR_INTERNAL, 0.0};
      const auto [ch, ec, volts] = futures[i].get();
      results[i].channel = ch;
      results[i].status = ec ? TDC_ERR_DEVICE : TDC_OK;
      results[i].volts = volts;
      if (ec) {
        failures += (failures.empty() ? "" : "; ") + std::string("channel ") + std::to_string(ch) +
                    ": " + ec.message();
      }
    }
  });
  if (status == TDC_OK) lastError = failures;
  return status;
}

// ---- time tagging ----

namespace {
void startTagging(ModuleState* m, TTMModule& ttm,
                  const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& map,
                  std::uint64_t unit) {
  // The batch is written and converted, never kept: the module reuses its memory.
  ttm.enable_view(
      [m](std::span<const TTMModule::measurement> batch) {
        if (m->recording) m->recording->write(batch);
        std::vector<tdc_timetag> tags;
        {
          std::lock_guard<std::recursive_mutex> lock(m->ttmSlot.mutex);
          if (!m->ttmSlot.fn) return;
        }
        tags.reserve(batch.size());
        for (const auto& r : batch) {
          tags.push_back(tdc_timetag{r.channel, static_cast<std::uint8_t>(r.edge), r.timestamp});
        }
        m->deliver(m->ttmSlot, tags.data(), tags.size());
      },
      unit, map, TDCChannel::NONE);
}

// Everything a start could refuse, checked before anything changes: the callback of a running
// acquisition, its files and a named file stay as they are. Called under the module's ttmMutex.
void checkTaggingStart(ModuleState& m, TTMModule& ttm,
                       const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& map) {
  if (m.ttmRunning) fail(TDC_ERR_STATE, "time tagging is running already (tdc_ttm_stop first)");
  if (m.ttmDraining) {
    if (!ttm.queue_waitEmpty(std::chrono::milliseconds(1))) {
      fail(TDC_ERR_STATE, "the previous recording is still being delivered");
    }
    m.ttmDraining = false;
    m.recording.reset();
  }
  const unsigned int channels =
      TDCModule::fromHandle(*m.owner->backend, ttm.node->getMetadata(0)).ch_num;
  for (const auto& entry : map) {
    if (entry.first >= channels) {
      fail(TDC_ERR_INVALID_ARGUMENT, "channel " + std::to_string(entry.first) +
                                         " does not exist; the TDC has " +
                                         std::to_string(channels) + " channels");
    }
  }
}
}  // namespace

tdc_status tdc_ttm_start_callback(tdc_module* ttm, const uint8_t* channels, const tdc_edge* edges,
                                  size_t count, uint64_t unit_fs, tdc_ttm_callback callback,
                                  void* user) {
  return guarded([&] {
    auto& t = moduleAs<TTMModule>(ttm, TDC_MODULE_TTM);
    ModuleState& m = moduleOf(ttm);
    if (!callback) fail(TDC_ERR_INVALID_ARGUMENT, "callback is null");
    const auto map = channelMap(channels, edges, count);
    std::lock_guard<std::mutex> starting(m.ttmMutex);
    checkTaggingStart(m, t, map);
    m.recording.reset();
    {
      std::lock_guard<std::recursive_mutex> lock(m.ttmSlot.mutex);
      m.ttmSlot.fn = callback;
      m.ttmSlot.user = user;
    }
    try {
      startTagging(&m, t, map, unit_fs);
    } catch (...) {
      std::lock_guard<std::recursive_mutex> lock(m.ttmSlot.mutex);
      m.ttmSlot.fn = nullptr;
      m.ttmSlot.user = nullptr;
      throw;
    }
    m.ttmRunning = true;
  });
}

tdc_status tdc_ttm_start_files(tdc_module* ttm, const uint8_t* channels, const tdc_edge* edges,
                               size_t count, uint64_t unit_fs, const char* path,
                               tdc_ttm_format format, uint16_t max_files, uint64_t max_size,
                               uint32_t max_seconds) {
  return guarded([&] {
    auto& t = moduleAs<TTMModule>(ttm, TDC_MODULE_TTM);
    ModuleState& m = moduleOf(ttm);
    if (!path || !*path) fail(TDC_ERR_INVALID_ARGUMENT, "no file name");
    if (format != TDC_TTM_BINARY && format != TDC_TTM_CSV) {
      fail(TDC_ERR_INVALID_ARGUMENT, "unknown file format");
    }
    const auto map = channelMap(channels, edges, count);
    std::lock_guard<std::mutex> starting(m.ttmMutex);
    checkTaggingStart(m, t, map);
    // Every name the recording may give a file: a good one, none of an existing file, and a
    // name whose extension does not say another format than the one asked for.
    const std::uint16_t files = max_files ? max_files : 1;
    tdcformats::RecordingPlan plan;
    const tdcformats::Rotation rotation{files, max_size, std::chrono::seconds(max_seconds)};
    if (format == TDC_TTM_CSV) {
      plan.csv(path, rotation);
    } else {
      plan.binary(path, rotation);
    }
    const auto refused = [&](const tdcformats::RecordingRefused& e) {
      // A place that can't be written fails as the first file's creation would.
      if (e.reason == tdcformats::RecordingRefused::Reason::NotWritable) {
        fail(TDC_ERR_IO, "can't create " + e.firstFile + ": " + e.code.message());
      }
      fail(TDC_ERR_INVALID_ARGUMENT, e.what());
    };
    try {
      plan.check();
    } catch (const tdcformats::RecordingRefused& e) {
      refused(e);
    }
    // Only now is a file created.
    {
      std::lock_guard<std::recursive_mutex> lock(m.ttmSlot.mutex);
      m.ttmSlot.fn = nullptr;
      m.ttmSlot.user = nullptr;
    }
    try {
      m.recording = plan.start(&t);
    } catch (const tdcformats::RecordingRefused& e) {
      refused(e);
    } catch (const tdcformats::SinkFailed& e) {
      fail(TDC_ERR_IO, e.what());
    }
    try {
      startTagging(&m, t, map, unit_fs);
    } catch (...) {
      m.recording->abandon();
      m.recording.reset();
      throw;
    }
    m.ttmRunning = true;
  });
}

tdc_status tdc_ttm_stop(tdc_module* ttm, int timeout_ms) {
  return guarded([&] {
    auto& t = moduleAs<TTMModule>(ttm, TDC_MODULE_TTM, Access::kept);
    ModuleState& m = moduleOf(ttm, Access::kept);
    const auto wait = timeout(timeout_ms);
    std::lock_guard<std::mutex> stopping(m.ttmMutex);
    t.disable();
    m.ttmRunning = false;
    const bool drained = t.queue_waitEmpty(wait);
    m.ttmDraining = !drained;
    {
      std::lock_guard<std::recursive_mutex> lock(m.ttmSlot.mutex);
      m.ttmSlot.fn = nullptr;
      m.ttmSlot.user = nullptr;
    }
    bool failed = false;
    if (m.recording) {
      // Not drained: what a worker still delivers is not stored, and the files do not claim
      // to be complete. The closed recording stays until the queue is empty (checked at the
      // next start) or the module goes, as the worker may still call it.
      if (!drained) m.recording->abandon();
      const auto result = m.recording->close(t.lost_events());
      if (drained) m.recording.reset();
      const tdcformats::SinkResult& written = result.sinks.front();
      m.files = static_cast<std::uint32_t>(written.files.size());
      m.records = written.tags;
      m.unstored = written.unstored;
      failed = written.failed;
    }
    if (!drained) fail(TDC_ERR_TIMEOUT, "time tags still queued after the time-out");
    if (failed) fail(TDC_ERR_IO, "writing the time-tag files failed: tags are missing");
  });
}

tdc_status tdc_ttm_counts(tdc_module* ttm, uint64_t* captured, uint64_t* lost) {
  return guarded([&] {
    auto& t = moduleAs<TTMModule>(ttm, TDC_MODULE_TTM, Access::kept);
    if (captured) *captured = t.captured_events();
    if (lost) *lost = t.lost_events();
  });
}

tdc_status tdc_ttm_file_stats(tdc_module* ttm, uint32_t* files, uint64_t* records,
                              uint64_t* unstored) {
  return guarded([&] {
    auto& m = moduleOf(ttm, Access::kept);
    moduleAs<TTMModule>(ttm, TDC_MODULE_TTM, Access::kept);
    std::lock_guard<std::mutex> lock(m.ttmMutex);
    if (m.recording) fail(TDC_ERR_STATE, "the recording is still running");
    if (files) *files = m.files;
    if (records) *records = m.records;
    if (unstored) *unstored = m.unstored;
  });
}

}  // extern "C"

namespace {

// A firmware write through the library's service, in the C interface's words and codes.
void writeFirmware(tdc_backend* backend, const char* path, tdc_firmware_format format,
                   tdc::FirmwareWriteOptions& options, uint64_t* bytes, int* verified) {
  if (path == nullptr) fail(TDC_ERR_INVALID_ARGUMENT, "path is null");
  if (format != TDC_FIRMWARE_AUTO && format != TDC_FIRMWARE_BIN && format != TDC_FIRMWARE_BIT) {
    fail(TDC_ERR_INVALID_ARGUMENT, "format is not TDC_FIRMWARE_AUTO, _BIN or _BIT");
  }
  auto& b = backendOf(backend);
  BitstreamUpdaterModule* updater = nullptr;
  for (const auto& m : b.backend->getModules()) {
    if (auto* master = dynamic_cast<const TDCMasterModule*>(m.get())) options.master = master;
    if (updater == nullptr) updater = dynamic_cast<BitstreamUpdaterModule*>(m.get());
  }
  if (updater == nullptr) fail(TDC_ERR_NOT_FOUND, "the instrument has no Bitstream updater module");
  const auto image = tdc::checkFirmwareFile(
      path, static_cast<BitstreamUpdaterModule::fileFormat>(format), options.wording);
  const auto result = tdc::writeFirmware(*updater, image, options);
  if (!result.ok()) {
    fail(result.stopped ? TDC_ERR_CALLBACK : TDC_ERR_DEVICE,
         tdc::firmwareFailure(result, options.wording));
  }
  if (bytes) *bytes = image.length;
  if (verified) *verified = result.verified.value_or(false) ? 1 : 0;
}

tdc::FirmwareWording cWording() {
  tdc::FirmwareWording w;
  w.formatBin = "TDC_FIRMWARE_BIN";
  w.address = "address";
  w.unprotect = "unprotect=1";
  w.clauses = true;
  return w;
}

}  // namespace

tdc_status tdc_firmware_write(tdc_backend* backend, const char* path, tdc_firmware_format format,
                              uint64_t* bytes) {
  return guarded([&] {
    // The call is the confirmation; the image goes to the updater's image start, unread back.
    tdc::FirmwareWriteOptions options;
    options.verify = false;
    options.wording = cWording();
    options.wording.unprotect.clear();
    options.confirm = [](const tdc::FirmwareQuestion&) {};
    writeFirmware(backend, path, format, options, bytes, nullptr);
  });
}

tdc_status tdc_firmware_write_ex(tdc_backend* backend, const char* path, tdc_firmware_format format,
                                 int confirm, int has_address, uint64_t address, int unprotect,
                                 int verify, tdc_firmware_progress progress, void* user,
                                 uint64_t* bytes, int* verified) {
  return guarded([&] {
    tdc::FirmwareWriteOptions options;
    if (has_address) {
      if (address > 0xFFFFFFFFu) {
        fail(TDC_ERR_INVALID_ARGUMENT,
             "address " + std::to_string(address) + " is not a flash address");
      }
      options.address = static_cast<std::int64_t>(address);
    }
    options.unprotect = unprotect != 0;
    options.verify = verify != 0;
    options.wording = cWording();
    options.confirm = [confirm](const tdc::FirmwareQuestion& q) {
      if (!confirm) fail(TDC_ERR_INVALID_ARGUMENT, q.request + ": pass a non-zero confirm");
    };
    if (progress != nullptr) {
      options.progress = [progress, user](std::uint64_t done, std::uint64_t total) {
        return progress(user, done, total) == 0;
      };
    }
    writeFirmware(backend, path, format, options, bytes, verified);
  });
}

// The error text of the calling thread, for the other source files of this interface.
void tdcCSetLastError(std::string text) {
  lastError = std::move(text);
}

// A call of another source file of this interface, reported as every call here is: its status
// from the condition table, its text in tdc_last_error().
tdc_status tdcCGuarded(const std::function<void()>& body) noexcept {
  return guarded(body);
}

// Ends such a call with `status` and `text`.
[[noreturn]] void tdcCFail(tdc_status status, std::string text) {
  fail(status, std::move(text));
}
