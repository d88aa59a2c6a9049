// A plugin built against a later interface: its table says version 2.
#include "plugins/tdc_link_plugin.h"

extern "C" __attribute__((visibility("default"))) const tdc_link_plugin* tdc_link_plugin_entry(
    uint32_t) {
  static tdc_link_plugin table{};
  table.interface_version = 2;
  table.size = sizeof(tdc_link_plugin);
  table.name = "from the future";
  return &table;
}
