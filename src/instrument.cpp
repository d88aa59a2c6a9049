// The instrument facade: opening by address, the module tree with load errors, references that
// refuse after close or a disconnect, and the classification of errors.
#include "instrument.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "modules/tdcchannel.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/tdcmastermodule.h"
#include "modules/ttmfile.h"
#ifdef TDC_LINK_EXTENSIONS
#include "driver.h"
#endif

namespace tdc {

namespace detail {

// Shared by the Instrument and every module reference. `users` counts the leases in force;
// close() waits until it is 0 before it destroys the modules.
struct InstrumentState {
  // The mutex guards users and open; idle is signalled when users drops to 0, which close() waits
  // for.
  std::mutex mutex;
  std::condition_variable idle;
  int users = 0;      // guarded by mutex
  bool open = false;  // guarded by mutex
  // The flag is atomic so the backend's status callback can set it without taking the mutex.
  std::atomic<bool> disconnected{false};
  std::function<void()> onDisconnect;
  // Declared before the backend: what keeps the device reachable goes after it.
  std::shared_ptr<void> keepAlive;
  std::unique_ptr<TDCBackend> backend;
  std::string address;
  std::string scheme;
  std::string serial;
  TDCBackend::DeviceDescription device;

  // One record per load-failure callback, in the order the loader reported them; modules() pairs
  // them in that order with the empty module slots.
  struct Failure {
    unsigned int address;
    std::optional<std::string> name;
    TDCBackend::ModuleFailureReason reason;
    std::string message;
  };
  std::mutex failuresMutex;
  std::vector<Failure> failures;  // guarded by failuresMutex
  // Texts of TDC channel load failures joined with "; ", used in place of a bare lookup error in
  // modules().
  std::string missingChannels;    // guarded by failuresMutex

  void markDisconnected() {
    // exchange makes onDisconnect run at most once, even when both DISCONNECTED and DEVICE_REMOVED
    // are reported.
    if (disconnected.exchange(true)) return;
    if (onDisconnect) onDisconnect();
  }
  // True once the link reported the device gone or is no longer connected.
  bool linkLost() {
    // Every shown caller holds mutex. After close the backend is null, so only the flag can report
    // a loss then.
    if (disconnected) return true;
    const auto link = backend ? backend->getHwlinkHandler() : nullptr;
    return link && !link->isConnected();
  }
};

}  // namespace detail

namespace {

using detail::InstrumentState;

Error closedError() {
  return Error(Condition::state, "the instrument is closed");
}

Error disconnectedError() {
  return Error(Condition::disconnected, "the instrument was disconnected");
}

// Counts as a user of an open instrument for the duration of a call of the facade itself.
class Hold {
 public:
  // Unlike a lease, a Hold does not refuse a lost link, so facade calls still run on a
  // disconnected instrument as long as it is open.
  explicit Hold(const std::shared_ptr<InstrumentState>& state) : state_(state.get()) {
    if (!state_) throw closedError();
    std::lock_guard lock(state_->mutex);
    if (!state_->open) throw closedError();
    ++state_->users;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // The last user to leave wakes close(), which waits for users to reach 0.
  ~Hold() {
    std::lock_guard lock(state_->mutex);
    if (--state_->users == 0) state_->idle.notify_all();
  }

 private:
  InstrumentState* state_;
};

// Comparing with std::errc goes through generic conditions, so system and generic codes for the
// same error both match, e.g. a connection reset maps to disconnected.
Condition conditionOf(const std::error_code& ec) {
  if (ec == std::errc::timed_out) return Condition::timeout;
  if (ec == std::errc::not_connected || ec == std::errc::connection_aborted ||
      ec == std::errc::connection_reset || ec == std::errc::broken_pipe) {
    return Condition::disconnected;
  }
  if (ec == std::errc::no_such_device || ec == std::errc::no_such_device_or_address) {
    return Condition::not_found;
  }
  if (ec == std::errc::invalid_argument || ec == std::errc::argument_out_of_domain ||
      ec == std::errc::result_out_of_range) {
    return Condition::invalid_argument;
  }
  if (ec == std::errc::not_supported || ec == std::errc::operation_not_supported ||
      ec == std::errc::function_not_supported) {
    return Condition::unsupported;
  }
  if (ec == std::errc::device_or_resource_busy || ec == std::errc::already_connected ||
      ec == std::errc::operation_in_progress) {
    return Condition::state;
  }
  // Any other system or generic code is io; codes of any other category are blamed on the device.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return Condition::io;
  }
  return Condition::device;
}

// This must run inside a catch handler, since it rethrows the exception in flight. Derived types
// come before their bases (filesystem_error before system_error, the std::logic_error children
// before logic_error), and std::exception comes last.
Classified classifyCurrent() {
  try {
    throw;
  } catch (const Error& e) {
    return {e.condition(), e.what()};
  } catch (const xfer_defs::device_disconnected&) {
    return {Condition::disconnected, "the instrument was disconnected"};
  } catch (const CommunicationException& e) {
    // A code of 0 or a not_connected error counts as a lost link; any other communication error is
    // a device error.
    const bool gone = e.code == 0 || e.ec == std::errc::not_connected;
    return {gone ? Condition::disconnected : Condition::device, e.what()};
#ifdef TDC_LINK_EXTENSIONS
  } catch (const hwlink_driver::AddressError& e) {
    return {conditionOf(e.code()), e.what()};
#endif
  } catch (const TDCHistogrammerModule::SOA_timeout& e) {
    return {Condition::timeout, e.what()};
  } catch (const TDCHistogrammerModule::acquisition_aborted& e) {
    return {Condition::state, e.what()};
  } catch (const TDCHistogrammerModule::group_error& e) {
    return {Condition::state, e.what()};
  } catch (const TTMFileError& e) {
    return {Condition::io, e.what()};
  } catch (const VersionException& e) {
    return {Condition::unsupported, e.what()};
  } catch (const not_present& e) {
    return {Condition::not_found, e.what()};
  } catch (const readOnlyException& e) {
    return {Condition::invalid_argument, e.what()};
  } catch (const writeOnlyException& e) {
    return {Condition::invalid_argument, e.what()};
  } catch (const std::future_error& e) {
    // The link breaks the promise of a transfer the device abandoned when it went away.
    if (e.code() == std::future_errc::broken_promise) {
      return {Condition::disconnected, "the instrument was disconnected"};
    }
    return {Condition::state, e.what()};
  } catch (const std::filesystem::filesystem_error& e) {
    return {Condition::io, e.what()};
  } catch (const std::system_error& e) {
    return {conditionOf(e.code()), e.what()};
  } catch (const std::bad_alloc&) {
    // A fixed text is used, with no what().
    return {Condition::device, "out of memory"};
  } catch (const std::invalid_argument& e) {
    return {Condition::invalid_argument, e.what()};
  } catch (const std::domain_error& e) {
    return {Condition::invalid_argument, e.what()};
  } catch (const std::length_error& e) {
    return {Condition::invalid_argument, e.what()};
  } catch (const std::out_of_range& e) {
    return {Condition::not_found, e.what()};
  } catch (const std::logic_error& e) {
    return {Condition::state, e.what()};
  } catch (const std::exception& e) {
    return {Condition::device, e.what()};
  } catch (...) {
    return {Condition::device, "unknown error"};
  }
}

#ifdef TDC_LINK_EXTENSIONS
// This turns whatever is in flight into an Error with the classified condition, so callers see one
// exception type.
[[noreturn]] void rethrowClassified() {
  auto c = classifyCurrent();
  throw Error(c.condition, c.message);
}
#endif

// A missing key gives an empty string, never an exception.
std::string valueOf(const TDCBackend::DeviceDescription& d, const char* key) {
  const auto it = d.find(key);
  return it == d.end() ? std::string() : it->second;
}

}  // namespace

const char* conditionName(Condition condition) noexcept {
  switch (condition) {
    case Condition::not_found:
      return "not_found";
    case Condition::state:
      return "state";
    case Condition::device:
      return "device";
    case Condition::timeout:
      return "timeout";
    case Condition::io:
      return "io";
    case Condition::invalid_argument:
      return "invalid_argument";
    case Condition::disconnected:
      return "disconnected";
    case Condition::unsupported:
      return "unsupported";
  }
  // Reached only for values outside the enumerators.
  return "device";
}

Error::Error(Condition condition, const std::string& text)
    : std::runtime_error(text), condition_(condition) {}

Classified classify(std::exception_ptr error) noexcept {
  try {
    // A null pointer classifies as an unknown device error.
    if (!error) return {Condition::device, "unknown error"};
    try {
      std::rethrow_exception(error);
    } catch (...) {
      return classifyCurrent();
    }
  } catch (...) {  // the text itself could not be stored
    // Building the result itself threw, e.g. copying the text, so an empty message is returned to
    // keep the function noexcept.
    return {Condition::device, {}};
  }
}

const char* failureReasonName(TDCBackend::ModuleFailureReason reason) noexcept {
  switch (reason) {
    case TDCBackend::UNKNOWN_TYPE:
      return "unknown type";
    case TDCBackend::UNSUPPORTED_VERSION:
      return "unsupported version";
    case TDCBackend::NOT_PRESENT:
      return "not present";
    case TDCBackend::GENERIC_ERROR:
      break;
  }
  // GENERIC_ERROR and any value outside the enumerators both read "error".
  return "error";
}

// ---- module references ----

ModuleHandle::Lease::Lease(std::shared_ptr<detail::InstrumentState> state,
                           TDCSoftwareModule* module)
    : state_(std::move(state)), module_(module) {}

ModuleHandle::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), module_(other.module_) {}

ModuleHandle::Lease::~Lease() {
  // Each live lease took one count of users; releasing it may wake a waiting close().
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->users == 0) state_->idle.notify_all();
}

ModuleHandle::ModuleHandle(std::shared_ptr<detail::InstrumentState> state,
                           TDCSoftwareModule* module, std::size_t position)
    : state_(std::move(state)), module_(module), position_(position) {}

// A lease is refused when closed or when the link is lost. Until it is destroyed, close() blocks
// before destroying the modules.
ModuleHandle::Lease ModuleHandle::lease() const {
  if (!state_) throw closedError();
  std::lock_guard lock(state_->mutex);
  if (!state_->open) throw closedError();
  if (state_->linkLost()) throw disconnectedError();
  ++state_->users;
  return Lease(state_, module_);
}

// Same as lease() but refuses only on close, so work through a lost link can still hold the
// modules alive.
ModuleHandle::Lease ModuleHandle::leaseWhileOpen() const {
  if (!state_) throw closedError();
  std::lock_guard lock(state_->mutex);
  if (!state_->open) throw closedError();
  ++state_->users;
  return Lease(state_, module_);
}

bool ModuleHandle::usable() const noexcept {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->open && !state_->linkLost();
}

// ---- the instrument ----

std::string Instrument::schemeOf(const std::string& address) {
  // The scheme is the text before the first colon: a lowercase letter, then lowercase letters,
  // digits, '+' or '-'. "sim:x" gives "sim"; "Sim:x", ":x", "1a:x" and a plain serial number give
  // "".
  const auto colon = address.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    const bool ok = std::islower(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-'));
    if (!ok) return {};
  }
  return address.substr(0, colon);
}

bool Instrument::resolvesSchemes() noexcept {
#ifdef TDC_LINK_EXTENSIONS
  return true;
#else
  return false;
#endif
}

Instrument::Instrument(std::shared_ptr<detail::InstrumentState> state) : state_(std::move(state)) {}
Instrument::Instrument(Instrument&&) noexcept = default;

// The current instrument is closed first, which waits for its leases, before the other's state is
// taken over.
Instrument& Instrument::operator=(Instrument&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Instrument::~Instrument() {
  close();
}

Instrument Instrument::open(const std::string& address, const OpenOptions& options) {
  // A zero or negative time-out is refused before anything is reached.
  if (options.timeout.count() <= 0) {
    throw Error(Condition::invalid_argument, "the time-out must be more than 0 s");
  }
  auto state = std::make_shared<InstrumentState>();
  state->address = address;
  state->scheme = schemeOf(address);
  state->onDisconnect = options.onDisconnect;

  std::optional<TDCBackend::DeviceDescription> reached;
  // A device already reached by the caller is used with its keepAlive. Otherwise a scheme is
  // resolved here; without a scheme the address is a serial number.
  if (!state->scheme.empty() && options.reached) {
    reached = options.reached->device;
    state->keepAlive = options.reached->keepAlive;
  } else if (!state->scheme.empty()) {
#ifdef TDC_LINK_EXTENSIONS
    const auto handler = hwlink_driver::findScheme(state->scheme);
    if (!handler) {
      const auto names = hwlink_driver::schemeNames();
      throw Error(
          Condition::unsupported,
          fmt::format("can't open '{}': this program has no address scheme '{}' ({})", address,
                      state->scheme,
                      names.empty() ? std::string("it has none")
                                    : "it has " + fmt::format("{}", fmt::join(names, ", "))));
    }
    hwlink_driver::Arguments arguments;
    // Only options that are set are passed on; the time scale goes as text.
    if (!options.keys.empty()) arguments["keys"] = options.keys;
    if (options.timeScale) arguments["time_scale"] = fmt::format("{}", *options.timeScale);
    try {
      auto r = handler->reach(address, arguments);
      state->keepAlive = std::move(r.keepAlive);
      reached = std::move(r.device);
    } catch (...) {
      rethrowClassified();
    }
#else
    throw Error(Condition::unsupported,
                fmt::format("can't open '{}': this build opens instruments by serial number only",
                            address));
#endif
  } else if (options.timeScale) {
    throw Error(Condition::invalid_argument,
                "a time scale applies to a virtual instrument (sim:...) only");
  }

  InstrumentState* raw = state.get();
  // The callback captures a raw pointer, not the shared_ptr, so the state does not keep itself
  // alive through its own backend.
  state->backend = std::make_unique<TDCBackend>("", [raw](TDCBackend::connection_status_t s) {
    if (s == TDCBackend::DISCONNECTED || s == TDCBackend::DEVICE_REMOVED) raw->markDisconnected();
  });
  std::error_code ec;
  if (reached) {
    state->serial = valueOf(*reached, "serial_number");
    ec = state->backend->open(*reached, {}, options.timeout);
    state->device = *reached;
#ifdef TDC_LINK_EXTENSIONS
    // The scheme entry is removed from the stored description.
    state->device.erase(hwlink_driver::kSchemeKey);
#endif
  } else {
    const auto devices = state->backend->getDevices();
    // An empty bus is not_found; the text depends on whether a serial number was asked for.
    if (devices.empty()) {
      throw Error(Condition::not_found,
                  address.empty() ? std::string("no instrument attached")
                                  : fmt::format("no instrument with serial number '{}': no "
                                                "instrument attached",
                                                address));
    }
    auto [openError, opened] = state->backend->open(address, options.timeout);
    if (openError == std::errc::no_such_device) {
      throw Error(Condition::not_found,
                  fmt::format("no instrument with serial number '{}'", address));
    }
    ec = openError;
    state->serial = opened;
    // The description is the listed device whose serial equals the one opened; with no match,
    // device stays empty.
    for (const auto& d : devices) {
      if (valueOf(d, "serial_number") == opened) state->device = d;
    }
  }
  if (ec) {
    const Condition c = conditionOf(ec);
    // An io failure while opening is reported as a device error.
    throw Error(c == Condition::io ? Condition::device : c,
                fmt::format("can't open the instrument: {}", ec.message()));
  }
  {
    // open is set only after the backend opened, so no lease or Hold can be taken on a half-opened
    // instrument.
    std::lock_guard lock(state->mutex);
    state->open = true;
  }
  Instrument instrument(std::move(state));
  // If loading throws, the local instrument's destructor closes it again.
  if (options.loadModules) instrument.loadModules();
  return instrument;
}

std::vector<Instrument::Listing> Instrument::list() {
  std::vector<Listing> out;
  TDCBackend backend;
  for (auto& d : backend.getDevices()) {
    const std::string serial = valueOf(d, "serial_number");
    const std::string remote = valueOf(d, "remote");
    // A remote device is labelled "remote/serial", a local one by its serial alone; scheme
    // addresses are appended with an empty description.
    out.push_back({remote.empty() ? serial : remote + "/" + serial, std::move(d)});
  }
#ifdef TDC_LINK_EXTENSIONS
  for (const auto& name : hwlink_driver::schemeNames()) {
    const auto scheme = hwlink_driver::findScheme(name);
    if (!scheme) continue;
    for (auto& a : scheme->addresses()) out.push_back({std::move(a), {}});
  }
#endif
  return out;
}

namespace {
const std::string& orEmpty(const std::shared_ptr<InstrumentState>& state,
                           std::string InstrumentState::*field) {
  // A moved-from instrument returns the static empty string, so the returned reference stays
  // valid.
  static const std::string empty;
  return state ? (*state).*field : empty;
}
}  // namespace

const std::string& Instrument::address() const {
  return orEmpty(state_, &InstrumentState::address);
}
const std::string& Instrument::scheme() const {
  return orEmpty(state_, &InstrumentState::scheme);
}
const std::string& Instrument::serial() const {
  return orEmpty(state_, &InstrumentState::serial);
}
const TDCBackend::DeviceDescription& Instrument::device() const {
  static const TDCBackend::DeviceDescription none;
  return state_ ? state_->device : none;
}

void Instrument::close() {
  if (!state_) return;
  std::unique_ptr<TDCBackend> backend;
  std::shared_ptr<void> keepAlive;
  {
    std::unique_lock lock(state_->mutex);
    // A second close finds open false and the backend gone, and returns at once.
    if (!state_->open && !state_->backend) return;
    // open goes false before the wait so that new leases and Holds are refused while the current
    // users finish.
    state_->open = false;
    state_->idle.wait(lock, [this] { return state_->users == 0; });
    // The backend and keepAlive are moved out under the lock but destroyed outside it, the backend
    // first.
    backend = std::move(state_->backend);
    keepAlive = std::move(state_->keepAlive);
  }
  if (backend) {
    try {
      backend->close();
    } catch (...) {
      // Modules report their own failures while they restore their defaults.
    }
  }
  backend.reset();
  keepAlive.reset();
}

bool Instrument::isOpen() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

bool Instrument::disconnected() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->linkLost();
}

void Instrument::checkUsable() const {
  if (!state_) throw closedError();
  std::lock_guard lock(state_->mutex);
  if (!state_->open) throw closedError();
  if (state_->linkLost()) throw disconnectedError();
}

TDCBackend& Instrument::backend() const {
  if (!state_) throw closedError();
  std::lock_guard lock(state_->mutex);
  if (!state_->open) throw closedError();
  // The reference is returned without a lease, so close() does not wait for its use.
  return *state_->backend;
}

void Instrument::loadModules() {
  // The Hold keeps close() from destroying the backend while modules load.
  Hold hold(state_);
  TDCBackend& b = *state_->backend;
  if (!b.getModules().empty()) throw Error(Condition::state, "the modules are loaded already");
  InstrumentState* raw = state_.get();
  // The callback runs during b.loadModules and records every failure; TDC channel failures also go
  // into missingChannels.
  b.setModuleLoadFailureCB([raw](unsigned int address, std::optional<std::string> name,
                                 TDCBackend::ModuleFailureReason reason, std::string message) {
    std::lock_guard lock(raw->failuresMutex);
    if (name && *name == TDCChannel::NAME) {
      if (!raw->missingChannels.empty()) raw->missingChannels += "; ";
      raw->missingChannels +=
          fmt::format("the TDC channel at 0x{:08x} failed to load: {}", address, message);
    }
    raw->failures.push_back({address, std::move(name), reason, std::move(message)});
  });
  const auto lost = [raw] {
    // linkLost is read under mutex, as everywhere else.
    std::lock_guard lock(raw->mutex);
    return raw->linkLost();
  };
  try {
    b.loadModules(TDCBackend::MasterDefaultAddress);
  } catch (const xfer_defs::device_disconnected&) {
    throw disconnectedError();
  } catch (const std::exception& e) {
    if (lost()) throw disconnectedError();
    throw Error(Condition::device, fmt::format("can't read the module tree: {}", e.what()));
  }
  // Modules that failed because the instrument went away while loading are not load errors.
  if (lost()) throw disconnectedError();
}

std::string Instrument::missingChannels() const {
  if (!state_) return {};
  std::lock_guard lock(state_->failuresMutex);
  return state_->missingChannels;
}

std::vector<ModuleEntry> Instrument::modules() const {
  // Rows pair the node tree with getModules() by position. A null module slot takes the next
  // recorded failure in order.
  Hold hold(state_);
  std::vector<ModuleEntry> rows;
  const auto& modules = state_->backend->getModules();
  if (modules.empty()) return rows;
  const auto* master = dynamic_cast<const TDCMasterModule*>(modules.front().get());
  if (!master) return rows;
  ModuleEntry root;
  // The master is the first module and its first top-level node is the root row.
  root.node = master->getNodes().front();
  root.module = modules.front().get();
  root.name = master->name();
  rows.push_back(root);

  std::vector<InstrumentState::Failure> failures;
  std::string missing;
  {
    std::lock_guard lock(state_->failuresMutex);
    failures = state_->failures;
    missing = state_->missingChannels;
  }
  // The loader's order: depth-first pre-order over the top-level records after the master's.
  struct Item {
    std::shared_ptr<TDCSoftwareModule::Node> node;
    int depth;
  };
  std::vector<Item> stack;
  const auto& top = master->getNodes();
  // Top-level nodes are pushed in reverse, skipping the master's first one, so they pop in order:
  // for [M, A, B], B then A are pushed and A comes out first.
  for (auto it = top.rbegin(); it != top.rend() - 1; ++it) stack.push_back({*it, 0});
  std::size_t failure = 0;
  // The walk stops when there are as many rows as modules.
  while (!stack.empty() && rows.size() < modules.size()) {
    Item item = stack.back();
    stack.pop_back();
    ModuleEntry row;
    row.position = rows.size();
    row.depth = item.depth;
    row.node = item.node;
    row.module = modules[row.position].get();
    if (row.module) {
      row.name = row.module->name();
    } else if (failure < failures.size()) {
      const auto& f = failures[failure++];
      row.name = f.name;
      row.failure = f.reason;
      row.failureMessage = f.message;
      // A module that needs every channel of the TDC fails on a missing one with the text of
      // the lookup; the channels' own load errors say why.
      if (row.failureMessage == "invalid map<K, T> key" && !missing.empty()) {
        row.failureMessage = missing;
      }
    }
    rows.push_back(std::move(row));
    const auto& children = item.node->children;
    // Children are pushed in reverse so the first child is visited next, giving depth-first
    // pre-order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back({*it, item.depth + 1});
    }
  }
  return rows;
}

// The index counts modules of that type in tree order; each call rebuilds the full module list.
std::optional<ModuleEntry> Instrument::entry(unsigned int typeID, unsigned int index) const {
  unsigned int seen = 0;
  for (auto& row : modules()) {
    if (!row.node || row.node->typeID != typeID) continue;
    // The post-increment makes index 0 the first match.
    if (seen++ == index) return std::move(row);
  }
  return std::nullopt;
}

void Instrument::throwNotLoaded(const char* name, unsigned int index, const ModuleEntry& entry) {
  const std::string why = entry.failureMessage.empty() ? "unknown error" : entry.failureMessage;
  // UNKNOWN_TYPE and UNSUPPORTED_VERSION count as unsupported; any other failure is a device
  // error.
  const bool unsupported =
      entry.failure == TDCBackend::UNKNOWN_TYPE || entry.failure == TDCBackend::UNSUPPORTED_VERSION;
  throw Error(unsupported ? Condition::unsupported : Condition::device,
              fmt::format("{} module #{} failed to load: {}", name, index, why));
}

void Instrument::throwMissing(const char* name, unsigned int index) {
  // This is used when no row of the type and index exists at all.
  throw Error(Condition::not_found,
              fmt::format("the instrument has no {} module #{}", name, index));
}

}  // namespace tdc
