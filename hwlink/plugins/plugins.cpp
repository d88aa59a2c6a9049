/*
 * Connects plugin tables of the C interface with the C++ driver interfaces in both directions, and
 * loads plugins from disk. Going in, load opens a shared object and calls its entry function, and
 * adopt checks the table and wraps it in a PluginProvider. That provider's open gives the plugin a
 * SinkBridge, which turns C sink calls into driver Sink calls, and returns a PluginTransport that
 * forwards read, write and close. Going out, exportProvider builds a table whose C functions call
 * a C++ provider; guarded turns exceptions into a result code. toResult and fromResult translate
 * errors, and loadConfigured runs the whole loading step once per process.
 */
#include "plugins.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <utility>

#ifndef TDC_LINK_PLUGIN_DEFAULT_DIR
// An empty default makes loadConfigured skip the folder scan unless TDC_LINK_PLUGIN_DIR is set.
#define TDC_LINK_PLUGIN_DEFAULT_DIR ""
#endif

namespace hwlink_plugins {
namespace {

using hwlink_driver::DeviceDescription;

// Key/value pointers of a map, valid as long as the map.
struct CMap {
  // The pointers lead into the strings of `m`, so `m` must outlive this CMap and stay unchanged
  // while the map is in use.
  explicit CMap(const std::map<std::string, std::string>& m) {
    for (const auto& [k, v] : m) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    // data() is taken only after both vectors are complete, so no later push_back can move them; a
    // copied CMap would still point at the source's vectors.
    map.keys = keys.data();
    map.values = values.data();
    map.count = keys.size();
  }
  std::vector<const char*> keys;
  std::vector<const char*> values;
  tdc_link_map map{};
};

// A null map gives an empty result, and pairs with a null key or value are skipped. With duplicate
// keys the later value wins, because operator[] overwrites.
std::map<std::string, std::string> toMap(const tdc_link_map* m) {
  std::map<std::string, std::string> out;
  if (!m) return out;
  for (std::size_t i = 0; i < m->count; ++i) {
    if (m->keys[i] && m->values[i]) out[m->keys[i]] = m->values[i];
  }
  return out;
}

// ---- plugin table -> DeviceProvider ---------------------------------------------------------

struct SinkBridge {
  // `this` becomes the table's context, and each capture-less lambda casts it back. The
  // PluginTransport owns the bridge, so the context lives as long as the plugin may call the sink.
  // Words are copied into a vector during the call, and a null pointer gives an empty vector
  // whatever `count` says.
  explicit SinkBridge(hwlink_driver::Sink& s) : sink(s) {
    table.context = this;
    table.push = [](void* c, uint32_t address, const uint32_t* words, size_t count, int result) {
      static_cast<SinkBridge*>(c)->sink.push(
          address, std::vector<std::uint32_t>(words, words + (words ? count : 0)),
          fromResult(result));
    };
    table.push_dropped = [](void* c, uint32_t first, uint32_t last, int result) {
      static_cast<SinkBridge*>(c)->sink.pushDropped(first, last, fromResult(result));
    };
    table.stream = [](void* c, uint8_t id, const uint32_t* words, size_t count) {
      static_cast<SinkBridge*>(c)->sink.stream(
          id, std::vector<std::uint32_t>(words, words + (words ? count : 0)));
    };
    // Values outside 0..6 become 3, for example 9 becomes 3.
    table.status = [](void* c, int s) {
      static_cast<SinkBridge*>(c)->sink.status(
          static_cast<qor_connection_status_t>(s >= 0 && s <= 6 ? s : 3));
    };
    table.error = [](void* c, int result) {
      static_cast<SinkBridge*>(c)->sink.error(fromResult(result));
    };
    table.disconnected = [](void* c) { static_cast<SinkBridge*>(c)->sink.disconnected(); };
  }
  hwlink_driver::Sink& sink;
  tdc_link_sink table{};
};

// The provider and every transport it opened share this object, so release runs only after the
// last of them is gone. keepAlive is destroyed after the destructor body, so it outlives the
// release call.
struct Plugin {
  const tdc_link_plugin* table = nullptr;
  std::shared_ptr<void> keepAlive;
  ~Plugin() {
    if (table && table->release) table->release(table->context);
  }
};

// Negative values become 0 and large ones saturate, for example 5,000,000,000 ms becomes
// 4294967295.
std::uint32_t timeoutMs(std::chrono::milliseconds t) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t.count(), 0, UINT32_MAX));
}

class PluginTransport final : public hwlink_driver::Transport {
 public:
  PluginTransport(std::shared_ptr<Plugin> plugin, void* handle, std::unique_ptr<SinkBridge> sink)
      : plugin_(std::move(plugin)), handle_(handle), sink_(std::move(sink)) {}
  ~PluginTransport() override { close(); }

  std::error_code read(std::uint32_t address, std::uint32_t count, xfer_common::BurstType burst,
                       std::vector<std::uint32_t>& out,
                       std::chrono::milliseconds timeout) override {
    // Zero-filled to `count` so the plugin has room, then trimmed to the number it reports, capped
    // at `count`: with count 8 and got 5, five words remain, and a got of 12 still leaves 8.
    out.assign(count, 0);
    std::size_t got = 0;
    const int r = plugin_->table->read(handle_, address, count, static_cast<std::uint8_t>(burst),
                                       out.data(), &got, timeoutMs(timeout));
    out.resize(std::min<std::size_t>(got, count));
    return fromResult(r);
  }
  std::error_code write(std::uint32_t address, const std::vector<std::uint32_t>& words,
                        xfer_common::BurstType burst, std::chrono::milliseconds timeout) override {
    return fromResult(plugin_->table->write(handle_, address, words.data(), words.size(),
                                            static_cast<std::uint8_t>(burst), timeoutMs(timeout)));
  }
  // The mutex makes an explicit close and the one in the destructor close the handle only once;
  // handle_ is null afterwards.
  void close() override {
    std::lock_guard lock(closeMutex_);
    if (!handle_) return;
    plugin_->table->close(handle_);
    handle_ = nullptr;
  }

 private:
  // The destructor's close runs before any member is destroyed, so the table is still alive when
  // the handle closes.
  const std::shared_ptr<Plugin> plugin_;
  std::mutex closeMutex_;
  void* handle_;
  const std::unique_ptr<SinkBridge> sink_;
};

class PluginProvider final : public hwlink_driver::DeviceProvider {
 public:
  explicit PluginProvider(std::shared_ptr<Plugin> plugin) : plugin_(std::move(plugin)) {}

  // The plugin hands each description to the capture-less callback, which copies it into the list
  // reached through the void pointer. The result of enumerate is ignored.
  std::vector<DeviceDescription> devices() override {
    std::vector<DeviceDescription> list;
    plugin_->table->enumerate(
        plugin_->table->context,
        [](void* out, const tdc_link_map* device) {
          static_cast<std::vector<DeviceDescription>*>(out)->push_back(toMap(device));
        },
        &list);
    return list;
  }
  bool claims(const DeviceDescription& device) override {
    CMap d(device);
    return plugin_->table->claims(plugin_->table->context, &d.map) != 0;
  }
  std::unique_ptr<hwlink_driver::Transport> open(const DeviceDescription& device,
                                                 const hwlink_driver::Arguments& arguments,
                                                 hwlink_driver::Sink& sink,
                                                 std::error_code& ec) override {
    CMap d(device);
    CMap a(arguments);
    // The bridge exists before open so the sink table handed to the plugin is already valid; on
    // failure it is destroyed when this function returns.
    auto bridge = std::make_unique<SinkBridge>(sink);
    void* handle = nullptr;
    const int r =
        plugin_->table->open(plugin_->table->context, &d.map, &a.map, &bridge->table, &handle);
    // Either a non-OK result or an OK result without a handle fails. A handle the plugin stored
    // anyway is closed so the plugin can free it, and an OK result without a handle reports
    // open_failed.
    if (r != TDC_LINK_OK || !handle) {
      if (handle) plugin_->table->close(handle);
      ec = r != TDC_LINK_OK ? fromResult(r) : make_error_code(hwlinkError::open_failed);
      return nullptr;
    }
    return std::make_unique<PluginTransport>(plugin_, handle, std::move(bridge));
  }

 private:
  const std::shared_ptr<Plugin> plugin_;
};

// ---- DeviceProvider -> plugin table ---------------------------------------------------------

struct Exported {
  std::shared_ptr<hwlink_driver::DeviceProvider> provider;
  std::string name;
  tdc_link_plugin table{};
};

// Keeps its own copy of the link's sink table; each call converts the error code with toResult.
class CSink final : public hwlink_driver::Sink {
 public:
  explicit CSink(const tdc_link_sink& s) : s_(s) {}
  void push(std::uint32_t address, std::vector<std::uint32_t> words, std::error_code ec) override {
    s_.push(s_.context, address, words.data(), words.size(), toResult(ec));
  }
  void pushDropped(std::uint32_t first, std::uint32_t last, std::error_code ec) override {
    s_.push_dropped(s_.context, first, last, toResult(ec));
  }
  void stream(std::uint8_t id, std::vector<std::uint32_t> words) override {
    s_.stream(s_.context, id, words.data(), words.size());
  }
  void status(qor_connection_status_t s) override { s_.status(s_.context, s); }
  void error(std::error_code ec) override { s_.error(s_.context, toResult(ec)); }
  void disconnected() override { s_.disconnected(s_.context); }

 private:
  const tdc_link_sink s_;
};

// The C side's transport handle. Members are destroyed in reverse order, so the transport, which
// may call the sink, goes before the sink.
struct ExportedTransport {
  std::unique_ptr<CSink> sink;
  std::unique_ptr<hwlink_driver::Transport> transport;
};

// Exceptions cannot pass through the C callers, so any exception becomes TDC_LINK_FAILED.
template <typename F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return TDC_LINK_FAILED;
  }
}

// ---- loading --------------------------------------------------------------------------------

std::mutex gReportMutex;
// Guarded by gReportMutex; only loadConfigured appends to it.
std::vector<LoadReport> gReports;

void refuse(LoadReport& report, std::string why) {
  report.loaded = false;
  report.message = std::move(why);
  std::cerr << "hwlink: plugin refused: " << report.path << ": " << report.message << std::endl;
}

}  // namespace

// Bus responses keep their value. Link errors 1..6 move up by 15, for example value 3 becomes 18
// and any other value becomes TDC_LINK_FAILED. The remaining cases compare by equivalence, so
// generic error codes also match.
int toResult(const std::error_code& ec) {
  if (!ec) return TDC_LINK_OK;
  if (ec.category() == xfer_error_category()) return ec.value();
  if (ec.category() == hwlink_error_category()) {
    return ec.value() >= 1 && ec.value() <= 6 ? 15 + ec.value() : TDC_LINK_FAILED;
  }
  if (ec == hwlink_driver::abandoned()) return TDC_LINK_ABANDONED;
  if (ec == std::errc::not_connected) return TDC_LINK_NOT_CONNECTED;
  if (ec == std::errc::timed_out) return TDC_LINK_TIMEOUT;
  return TDC_LINK_FAILED;
}

// Values outside the listed ranges, including TDC_LINK_FAILED (34) and -1, become open_failed.
// TDC_LINK_TIMEOUT (1) comes back as the first bus response, not as std::errc::timed_out.
std::error_code fromResult(int result) {
  if (result == TDC_LINK_OK) return {};
  if (result >= 1 && result <= 5) return make_error_code(static_cast<xfer_error>(result));
  if (result >= 16 && result <= 21) return make_error_code(static_cast<hwlinkError>(result - 15));
  if (result == TDC_LINK_NOT_CONNECTED) return std::make_error_code(std::errc::not_connected);
  if (result == TDC_LINK_ABANDONED) return hwlink_driver::abandoned();
  return make_error_code(hwlinkError::open_failed);
}

// The checks run in order, and the first failure sets `why`. On success `why` receives the table's
// name, which load reports as the message.
std::shared_ptr<hwlink_driver::DeviceProvider> adopt(const tdc_link_plugin* table, std::string& why,
                                                     std::shared_ptr<void> keepAlive) {
  if (!table) {
    why = "the entry function returned no table";
    return nullptr;
  }
  if (table->interface_version != TDC_LINK_PLUGIN_INTERFACE_VERSION) {
    why = "interface version " + std::to_string(table->interface_version) +
          ", this link speaks version " + std::to_string(TDC_LINK_PLUGIN_INTERFACE_VERSION);
    return nullptr;
  }
  // A larger table is accepted; only the fields this header declares are read.
  if (table->size < sizeof(tdc_link_plugin)) {
    why = "table of " + std::to_string(table->size) + " bytes, expected " +
          std::to_string(sizeof(tdc_link_plugin));
    return nullptr;
  }
  if (!table->enumerate || !table->claims || !table->open || !table->read || !table->write ||
      !table->close) {
    why = "the table lacks a required function";
    return nullptr;
  }
  auto plugin = std::make_shared<Plugin>();
  plugin->table = table;
  plugin->keepAlive = std::move(keepAlive);
  why = table->name ? table->name : "unnamed plugin";
  return std::make_shared<PluginProvider>(std::move(plugin));
}

// RTLD_NOW resolves every symbol here, so a missing symbol refuses the plugin at load rather than
// at its first call; RTLD_LOCAL keeps its symbols out of global lookup.
std::shared_ptr<hwlink_driver::DeviceProvider> load(const std::string& path, LoadReport& report) {
  report.path = path;
  // The shared object stays loaded for the life of the process: its code may run until exit.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    refuse(report, std::string("can't load it: ") + (e ? e : "unknown error"));
    return nullptr;
  }
  auto entry = reinterpret_cast<tdc_link_plugin_entry_fn>(dlsym(handle, TDC_LINK_PLUGIN_ENTRY));
  if (!entry) {
    refuse(report, std::string("it exports no ") + TDC_LINK_PLUGIN_ENTRY + " function");
    return nullptr;
  }
  std::string why;
  // The entry may return null when it cannot serve this version, and adopt then refuses it.
  auto provider = adopt(entry(TDC_LINK_PLUGIN_INTERFACE_VERSION), why);
  if (!provider) {
    refuse(report, why);
    return nullptr;
  }
  report.loaded = true;
  report.message = why;
  return provider;
}

// The Exported block is allocated here and freed only by release. t.name points into e->name, so
// the name lives as long as the table.
const tdc_link_plugin* exportProvider(std::shared_ptr<hwlink_driver::DeviceProvider> provider,
                                      const char* name) {
  auto* e = new Exported;
  e->provider = std::move(provider);
  e->name = name ? name : "";
  tdc_link_plugin& t = e->table;
  t.interface_version = TDC_LINK_PLUGIN_INTERFACE_VERSION;
  t.size = sizeof(tdc_link_plugin);
  t.name = e->name.c_str();
  t.context = e;
  // Each CMap lives only during its add call, so the plugin's callback must copy the description,
  // as the C header requires.
  t.enumerate = [](void* c, tdc_link_add_device add, void* list) {
    return guarded([&] {
      for (const auto& d : static_cast<Exported*>(c)->provider->devices()) {
        CMap m(d);
        add(list, &m.map);
      }
      return static_cast<int>(TDC_LINK_OK);
    });
  };
  t.claims = [](void* c, const tdc_link_map* device) {
    return guarded(
        [&] { return static_cast<Exported*>(c)->provider->claims(toMap(device)) ? 1 : 0; });
  };
  t.open = [](void* c, const tdc_link_map* device, const tdc_link_map* arguments,
              const tdc_link_sink* sink, void** transport) {
    return guarded([&] {
      // On success the ExportedTransport is handed to the C side as the handle; on any other
      // return the unique_ptr frees it. A failed open without an error code reports
      // TDC_LINK_OPEN_FAILED.
      if (!sink || !transport) return static_cast<int>(TDC_LINK_BAD_ARGUMENT);
      auto t = std::make_unique<ExportedTransport>();
      t->sink = std::make_unique<CSink>(*sink);
      std::error_code ec;
      t->transport =
          static_cast<Exported*>(c)->provider->open(toMap(device), toMap(arguments), *t->sink, ec);
      if (!t->transport) return ec ? toResult(ec) : static_cast<int>(TDC_LINK_OPEN_FAILED);
      *transport = t.release();
      return static_cast<int>(TDC_LINK_OK);
    });
  };
  t.read = [](void* h, uint32_t address, uint32_t count, uint8_t burst, uint32_t* words,
              size_t* got, uint32_t timeout) {
    return guarded([&] {
      std::vector<std::uint32_t> out;
      const auto ec = static_cast<ExportedTransport*>(h)->transport->read(
          address, count, static_cast<xfer_common::BurstType>(burst), out,
          std::chrono::milliseconds(timeout));
      // At most `count` words are copied into the caller's buffer, and `got` is optional.
      const std::size_t n = std::min<std::size_t>(out.size(), count);
      std::copy_n(out.begin(), n, words);
      if (got) *got = n;
      return toResult(ec);
    });
  };
  t.write = [](void* h, uint32_t address, const uint32_t* words, size_t count, uint8_t burst,
               uint32_t timeout) {
    return guarded([&] {
      return toResult(static_cast<ExportedTransport*>(h)->transport->write(
          address, std::vector<std::uint32_t>(words, words + count),
          static_cast<xfer_common::BurstType>(burst), std::chrono::milliseconds(timeout)));
    });
  };
  // Taking ownership first deletes the ExportedTransport on every path, even when close throws.
  t.close = [](void* h) {
    std::unique_ptr<ExportedTransport> t(static_cast<ExportedTransport*>(h));
    try {
      t->transport->close();
      t->transport.reset();
    } catch (...) {
      // Closing must not throw across the C interface.
    }
  };
  t.release = [](void* c) { delete static_cast<Exported*>(c); };
  return &e->table;
}

void loadConfigured() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::string> paths;
    if (const char* list = std::getenv("TDC_LINK_PLUGINS")) {
      std::string s(list);
      std::size_t start = 0;
      // Empty segments are skipped. For "a.so::b.so" (10 chars) the loop yields "a.so" (0..4),
      // skips 5..5, yields "b.so" (6..10) and stops at start 11; a trailing ':' adds nothing.
      while (start <= s.size()) {
        const std::size_t end = std::min(s.find(':', start), s.size());
        if (end > start) paths.push_back(s.substr(start, end - start));
        start = end + 1;
      }
    }
    const char* dirEnv = std::getenv("TDC_LINK_PLUGIN_DIR");
    const std::filesystem::path dir = dirEnv ? dirEnv : TDC_LINK_PLUGIN_DEFAULT_DIR;
    std::error_code ec;
    // The error_code overloads report failures in `ec` instead of throwing. The scan is not
    // recursive, and only the exact extension ".so" counts, so "x.so.1" is skipped.
    if (!dir.empty() && std::filesystem::is_directory(dir, ec)) {
      std::vector<std::string> found;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".so") found.push_back(entry.path().string());
      }
      std::sort(found.begin(), found.end());
      paths.insert(paths.end(), found.begin(), found.end());
    }
    for (const auto& path : paths) {
      LoadReport report;
      // Each path gets a report whether it was accepted or refused.
      if (auto provider = load(path, report)) hwlink_driver::registerProvider(std::move(provider));
      std::lock_guard lock(gReportMutex);
      gReports.push_back(std::move(report));
    }
  });
}

// Returns a copy taken under the lock, safe to read while loading continues.
std::vector<LoadReport> loadReports() {
  std::lock_guard lock(gReportMutex);
  return gReports;
}

}  // namespace hwlink_plugins
