// The instrument as a program sees it: opened by address, its modules looked up by family with
// the load error of one that failed, references that refuse once the instrument is closed or
// gone, and one set of error conditions for every failure the library reports.
//
//   auto inst = tdc::Instrument::open("sim:current");       // or "VTDC-0001", "tcp://host:5555"
//   auto channel = inst.module<TDCChannel>(1);               // a failed one throws its load error
//   channel->setEdge(...);                                   // after close(): tdc::Error (state)
//
// Addresses, by scheme:
//   SERIAL                  an instrument the link lists with this serial number ("" the first)
//   sim:PRESET, sim:FILE    a virtual instrument (the scheme "sim" must be registered)
//   tcp://HOST:PORT[/SN]    an instrument served by `tdc serve` (the scheme "tcp" must be
//                           registered; CURVE keys in OpenOptions::keys)
// Schemes are registered with the device link by the libraries that provide them
// (tdcsim::registerAddressScheme() of the virtual instrument,
// hwlink_remote::registerAddressScheme() of the remote provider; the tool and the C interface call
// both); this library never knows which they are. Built against a link without address schemes,
// only serial numbers open.
#pragma once

#include "tdcexport.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/tdcsoftwaremodule.h"
#include "tdcbackend.h"

namespace tdc {

// What went wrong, in the terms every front end maps to its own (exit codes, exception
// classes, status codes, JSON).
enum class Condition {
  not_found,         // no such instrument, module or channel
  state,             // not possible now: closed, running, already open
  device,            // the instrument or the link reported an error
  timeout,           // no answer in time
  io,                // a file could not be read or written
  invalid_argument,  // a bad address, option or value
  disconnected,      // the instrument went away
  unsupported,       // this build or this firmware can't do it
};

// The condition's name as written above ("not_found", "invalid_argument", ...).
TDC_API const char* conditionName(Condition condition) noexcept;

// An error of the instrument layer: a condition and a text for people.
class TDC_API Error : public std::runtime_error {
 public:
  // An error of `condition`, with `text` for people (what()).
  Error(Condition condition, const std::string& text);
  // What kind of failure it is.
  Condition condition() const noexcept { return condition_; }

 private:
  Condition condition_;
};

// A failure as the front ends report it.
struct Classified {
  Condition condition = Condition::device;  // what kind of failure
  std::string message;                      // the text for people
};
// Classifies anything the library (or the device link, the standard library) throws. Never
// throws; a null pointer classifies as a device error with the text "unknown error".
TDC_API Classified classify(std::exception_ptr error) noexcept;

// How to open an instrument.
struct OpenOptions {
  // Time-out of each transfer; more than 0.
  std::chrono::milliseconds timeout{1000};
  // CURVE client key folder for tcp:// addresses of a server that has keys.
  std::string keys;
  // For a virtual instrument: simulated seconds per real second (its description's otherwise).
  std::optional<double> timeScale;
  // Read the module tree at open (else call Instrument::loadModules).
  bool loadModules = true;
  // Told once when the link reports the instrument gone, on the link's delivery thread.
  std::function<void()> onDisconnect;
  // What a program reached itself at an address with a scheme, for a library built against a
  // link without address schemes (Instrument::resolvesSchemes() false): the device is opened
  // as the address's, and `keepAlive` (a provider, a virtual instrument) is held while it is
  // open. Unused for a serial number.
  struct Reached {
    TDCBackend::DeviceDescription device;  // what the link opens it by
    std::shared_ptr<void> keepAlive;       // held until the instrument is closed
  };
  // See Reached.
  std::optional<Reached> reached;
};

// One node of the module tree, loaded or not, in the backend's list order.
struct ModuleEntry {
  std::size_t position = 0;                                // in TDCBackend::getModules()
  int depth = 0;                                           // 0 for top-level modules
  std::shared_ptr<TDCSoftwareModule::Node> node;           // the firmware's description of it
  TDCSoftwareModule* module = nullptr;                     // null when loading failed
  std::optional<std::string> name;                         // the module's name, when it has one
  std::optional<TDCBackend::ModuleFailureReason> failure;  // set when loading failed
  std::string failureMessage;  // why it failed to load (a missing channel explained)
};

// "unknown type", "unsupported version", "not present" or "error".
TDC_API const char* failureReasonName(TDCBackend::ModuleFailureReason reason) noexcept;

namespace detail {
struct InstrumentState;
}

// A module of an open instrument that refuses (tdc::Error) once the instrument was closed or
// went away, instead of reaching a destroyed module. Copies share the instrument.
class TDC_API ModuleHandle {
 public:
  // The instrument held open while a module is used: close() waits for it to end.
  class TDC_API Lease {
   public:
    // Takes over the other lease (which then holds nothing).
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    // The module, valid while the lease lives.
    TDCSoftwareModule* module() const { return module_; }

   private:
    friend class ModuleHandle;
    Lease(std::shared_ptr<detail::InstrumentState> state, TDCSoftwareModule* module);
    std::shared_ptr<detail::InstrumentState> state_;
    TDCSoftwareModule* module_;
  };

  // A handle of `module` at `position` of the instrument whose state is `state` (made by
  // Instrument).
  ModuleHandle(std::shared_ptr<detail::InstrumentState> state, TDCSoftwareModule* module,
               std::size_t position);
  // Throws Error: state ("the instrument is closed") or disconnected ("the instrument was
  // disconnected").
  Lease lease() const;
  // A lease that is given also once the instrument went away, for what still works then
  // (stopping an acquisition, clearing a callback, reading what the library kept). Throws
  // Error(state) ("the instrument is closed") once it is closed.
  Lease leaseWhileOpen() const;
  // True while the instrument is open and connected.
  bool usable() const noexcept;
  // Position in the backend's module list.
  std::size_t position() const { return position_; }
  // The module without a lease: valid only while the instrument is open (the caller's promise).
  TDCSoftwareModule* unchecked() const { return module_; }

 private:
  std::shared_ptr<detail::InstrumentState> state_;
  TDCSoftwareModule* module_;
  std::size_t position_;
};

// A module of class T. `ref->call()` holds the instrument open for the call; a longer use takes
// `auto use = ref.use();` and calls through it.
template <class T>
class ModuleRef : public ModuleHandle {
 public:
  // The module in use: holds the instrument open while it lives.
  class Use {
   public:
    // Uses the module of `lease`.
    explicit Use(Lease lease) : lease_(std::move(lease)) {}
    // The module's members.
    T* operator->() const { return static_cast<T*>(lease_.module()); }
    // The module.
    T& operator*() const { return *static_cast<T*>(lease_.module()); }

   private:
    Lease lease_;
  };

  // As ModuleHandle's.
  using ModuleHandle::ModuleHandle;
  // Holds the instrument open until the Use ends; throws as ModuleHandle::lease.
  Use use() const { return Use(lease()); }
  // For one call: `ref->call()`.
  Use operator->() const { return use(); }
  // See ModuleHandle::unchecked.
  T& get() const { return *static_cast<T*>(unchecked()); }
};

// An open instrument. Move-only; destroying it closes it.
class TDC_API Instrument {
 public:
  // Opens the instrument at `address` (see the top of this file) and, unless the options say
  // otherwise, reads its module tree. Throws Error: invalid_argument (a malformed address, an
  // unknown preset), not_found (no instrument there), unsupported (a scheme not registered),
  // device (it could not be opened or its module tree read), disconnected.
  static Instrument open(const std::string& address, const OpenOptions& options = {});

  // An address that can be opened now, and the device behind it (empty for a virtual
  // instrument that is only installed when opened).
  struct Listing {
    std::string address;                   // what open() takes
    TDCBackend::DeviceDescription device;  // the link's description, when it lists one
  };
  // The instruments the link lists (by serial number, tcp://HOST:PORT/SN for remote ones), then
  // the addresses the registered schemes offer (the virtual instrument's presets).
  static std::vector<Listing> list();
  // The scheme of an address ("sim", "tcp"): the lower-case letters (then digits, '+', '-')
  // before its first ':'; empty for a serial number.
  static std::string schemeOf(const std::string& address);
  // True when this library opens addresses with a scheme itself; false when it was built
  // against a link without address schemes (then a program passes OpenOptions::reached).
  static bool resolvesSchemes() noexcept;

  // Moves the open instrument (the source then holds none).
  Instrument(Instrument&&) noexcept;
  // Closes this instrument, then takes the other's.
  Instrument& operator=(Instrument&&) noexcept;
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;
  ~Instrument();

  // The address it was opened by.
  const std::string& address() const;
  // "sim", "tcp", or empty when opened by serial number.
  const std::string& scheme() const;
  // The serial number of the instrument opened.
  const std::string& serial() const;
  // The link's description of the instrument ("serial_number", "device_class", ...).
  const TDCBackend::DeviceDescription& device() const;

  // Destroys the modules and closes the link; module references refuse from then on. Waits
  // for module calls in progress. Harmless when closed already.
  void close();
  // False once closed.
  bool isOpen() const;
  // True once the link reported the instrument gone (or it is not connected any more).
  bool disconnected() const;
  // Throws Error(state) when closed, Error(disconnected) when the instrument went away.
  void checkUsable() const;

  // Reads the module tree (when opened without). Throws Error: device ("can't read the module
  // tree: ..."), disconnected, state (closed).
  void loadModules();
  // The backend; Error(state) when closed.
  TDCBackend& backend() const;

  // The module tree in list order, loaded or not; Error(state) when closed.
  std::vector<ModuleEntry> modules() const;
  // The modules of a family (a base class whose drivers have these type identifiers), in tree
  // order, loaded or not: a module that failed to load keeps its number and never passes it on
  // to the next one of its kind.
  template <class Base>
  std::vector<ModuleEntry> family(std::initializer_list<unsigned int> typeIDs) const {
    std::vector<ModuleEntry> out;
    for (auto& e : modules()) {
      const bool member = e.module ? dynamic_cast<Base*>(e.module) != nullptr
                                   : e.node && std::find(typeIDs.begin(), typeIDs.end(),
                                                         e.node->typeID) != typeIDs.end();
      if (member) out.push_back(std::move(e));
    }
    return out;
  }
  // The index-th node with this type identifier in tree order, loaded or not; none when there
  // are fewer.
  std::optional<ModuleEntry> entry(unsigned int typeID, unsigned int index) const;
  // The index-th module of class T: the index-th node of its type in the tree. One that failed
  // to load throws Error ("T module #i failed to load: why"), never replaced by the next one of
  // its kind; Error(not_found) when there is none.
  template <class T>
  ModuleRef<T> module(unsigned int index = 0) const {
    if (const auto e = entry(T::TID, index)) {
      if (auto* m = dynamic_cast<T*>(e->module)) return ModuleRef<T>(state_, m, e->position);
      throwNotLoaded(T::NAME, index, *e);
    }
    const auto& list = backend().getModules();
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto* m = dynamic_cast<T*>(list[i].get());
      if (m != nullptr && m->index == index) return ModuleRef<T>(state_, m, i);
    }
    throwMissing(T::NAME, index);
  }
  // The loaded modules of class T (and its subclasses), in list order.
  template <class T>
  std::vector<ModuleRef<T>> modulesOf() const {
    std::vector<ModuleRef<T>> out;
    const auto& list = backend().getModules();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (auto* m = dynamic_cast<T*>(list[i].get())) out.emplace_back(state_, m, i);
    }
    return out;
  }
  // Which TDC channel modules failed to load and why ("the TDC channel at 0x... failed to
  // load: ..."), empty when none did.
  std::string missingChannels() const;

 private:
  explicit Instrument(std::shared_ptr<detail::InstrumentState> state);
  [[noreturn]] static void throwNotLoaded(const char* name, unsigned int index,
                                          const ModuleEntry& entry);
  [[noreturn]] static void throwMissing(const char* name, unsigned int index);

  std::shared_ptr<detail::InstrumentState> state_;
};

}  // namespace tdc
