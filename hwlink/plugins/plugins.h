// Link provider plugins on the C++ side: loading shared objects that export the C table of
// tdc_link_plugin.h, and the two adapters between that table and hwlink_driver::DeviceProvider.
//
// The link loads the plugins named in TDC_LINK_PLUGINS (paths separated by ':') and every
// shared object in the plugin folder (TDC_LINK_PLUGIN_DIR, else the installation's
// <libdir>/tdc/plugins) the first time it lists or opens devices. A plugin that cannot be
// loaded, exports no entry, or speaks another interface version is refused with one line on
// standard error ("hwlink: plugin refused: ...") and in loadReports().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "tdc_link_plugin.h"

namespace hwlink_plugins {

struct LoadReport {
  std::string path;
  bool loaded = false;
  std::string message;  // why it was refused, or the plugin's name
};

// Loads one shared object and wraps its table. Null (with the reason in `report`) when refused.
std::shared_ptr<hwlink_driver::DeviceProvider> load(const std::string& path, LoadReport& report);

// A provider over a plugin table (checked like a loaded one). Null with the reason when the
// table is refused. `keepAlive` lives as long as the provider.
std::shared_ptr<hwlink_driver::DeviceProvider> adopt(const tdc_link_plugin* table, std::string& why,
                                                     std::shared_ptr<void> keepAlive = {});

// The C table of a C++ provider: how a provider written against driver.h becomes a plugin.
// The table owns the provider until its release function is called.
const tdc_link_plugin* exportProvider(std::shared_ptr<hwlink_driver::DeviceProvider> provider,
                                      const char* name);

// Loads and registers the configured plugins, once per process (later calls do nothing).
void loadConfigured();
// What loadConfigured did, one report per plugin it tried.
std::vector<LoadReport> loadReports();

// Error codes across the C interface.
int toResult(const std::error_code& ec);
std::error_code fromResult(int result);

}  // namespace hwlink_plugins
