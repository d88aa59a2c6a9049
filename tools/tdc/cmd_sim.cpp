// tdc sim: the virtual instrument's built-in descriptions. `presets` (or `list`) lists them,
// instruments and groups of instruments, `show NAME` prints one as the JSON that --sim FILE.json
// (or the address sim:FILE.json) takes, to be copied and edited.
#include <fmt/format.h>

#include <iostream>

#include "commands.h"
#include "simgroup.h"

namespace tdctool {
namespace {

std::string presetList() {
  std::string names;
  for (const auto& n : tdcsim::presetNames()) names += (names.empty() ? "" : ", ") + n;
  for (const auto& n : tdcsim::groupPresetNames()) names += ", " + n;
  return names;
}

}  // namespace

void addSimCommand(CLI::App& app, GlobalOptions& options) {
  auto* cmd = app.add_subcommand("sim", "The virtual instrument's built-in descriptions");
  cmd->require_subcommand(1);
  auto* presets = cmd->add_subcommand(
      "presets", "List the presets, one line each: instruments, then groups of instruments");
  presets->alias("list");
  presets->callback([&options] {
    if (options.json) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& n : tdcsim::presetNames())
        out.push_back({{"name", n}, {"summary", tdcsim::presetSummary(n)}});
      for (const auto& n : tdcsim::groupPresetNames()) {
        const auto group = tdcsim::groupPreset(n);
        nlohmann::json members = nlohmann::json::array();
        for (std::size_t i = 0; i < group.instruments.size(); ++i)
          members.push_back(fmt::format("sim:{}/{}", n, i));
        out.push_back({{"name", n},
                       {"summary", tdcsim::groupPresetSummary(n)},
                       {"group", true},
                       {"members", members}});
      }
      printJson(out);
      return;
    }
    for (const auto& n : tdcsim::presetNames())
      std::cout << fmt::format("{:<14} {}\n", n, tdcsim::presetSummary(n));
    for (const auto& n : tdcsim::groupPresetNames())
      std::cout << fmt::format("{:<14} {}\n", n, tdcsim::groupPresetSummary(n));
  });
  auto name = std::make_shared<std::string>();
  auto* show = cmd->add_subcommand(
      "show", "Print a preset as JSON (tdc sim show lifetime > my.json; tdc --sim my.json ...)");
  show->add_option("NAME", *name, "Preset name")->required();
  show->callback([name] {
    const auto names = tdcsim::presetNames();
    const auto groups = tdcsim::groupPresetNames();
    const bool group = std::find(groups.begin(), groups.end(), *name) != groups.end();
    if (!group && std::find(names.begin(), names.end(), *name) == names.end()) {
      throw ToolError(kUsage, fmt::format("unknown preset '{}'; presets: {}", *name, presetList()));
    }
    // A group: every instrument with its clock, the reference and the links.
    std::string text = group ? tdcsim::groupPresetJson(*name) : tdcsim::presetJson(*name);
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::cout << text;
  });
}

}  // namespace tdctool
