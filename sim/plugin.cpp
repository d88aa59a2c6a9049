// The virtual instrument as a link provider plugin (libtdcsim_plugin.so). Load it with
// TDC_LINK_PLUGINS=/path/to/libtdcsim_plugin.so; TDC_SIM_PLUGIN names the instruments it
// offers, comma-separated presets or description files ("current" when unset).
#include <cstdlib>
#include <iostream>
#include <string>

#include "plugins/plugins.h"
#include "provider.h"

extern "C" __attribute__((visibility("default"))) const tdc_link_plugin* tdc_link_plugin_entry(
    uint32_t host_version) {
  if (host_version != TDC_LINK_PLUGIN_INTERFACE_VERSION) return nullptr;
  try {
    auto provider = std::make_shared<tdcsim::SimProvider>();
    const char* env = std::getenv("TDC_SIM_PLUGIN");
    const std::string list = env && *env ? env : "current";
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t end = std::min(list.find(',', start), list.size());
      if (end > start) provider->add(tdcsim::presetOrFile(list.substr(start, end - start)));
      start = end + 1;
    }
    return hwlink_plugins::exportProvider(std::move(provider), "virtual instrument");
  } catch (const std::exception& e) {
    std::cerr << "tdcsim plugin: " << e.what() << std::endl;
    return nullptr;
  }
}
