// tdc sim: the virtual instrument's built-in descriptions. `presets` lists them, `show NAME`
// prints one as the JSON that --sim FILE.json takes, to be copied and edited.
#include <fmt/format.h>

#include <iostream>

#include "commands.h"

namespace tdctool {
namespace {

std::string presetList() {
  std::string names;
  for (const auto& n : tdcsim::presetNames()) names += (names.empty() ? "" : ", ") + n;
  return names;
}

}  // namespace

void addSimCommand(CLI::App& app, GlobalOptions& options) {
  auto* cmd = app.add_subcommand("sim", "The virtual instrument's built-in descriptions");
  cmd->require_subcommand(1);
  auto* presets = cmd->add_subcommand("presets", "List the presets, one line each");
  presets->callback([&options] {
    if (options.json) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& n : tdcsim::presetNames())
        out.push_back({{"name", n}, {"summary", tdcsim::presetSummary(n)}});
      printJson(out);
      return;
    }
    for (const auto& n : tdcsim::presetNames())
      std::cout << fmt::format("{:<14} {}\n", n, tdcsim::presetSummary(n));
  });
  auto name = std::make_shared<std::string>();
  auto* show = cmd->add_subcommand(
      "show", "Print a preset as JSON (tdc sim show lifetime > my.json; tdc --sim my.json ...)");
  show->add_option("NAME", *name, "Preset name")->required();
  show->callback([name] {
    const auto names = tdcsim::presetNames();
    if (std::find(names.begin(), names.end(), *name) == names.end()) {
      throw ToolError(kUsage, fmt::format("unknown preset '{}'; presets: {}", *name, presetList()));
    }
    std::string text = tdcsim::presetJson(*name);
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::cout << text;
  });
}

}  // namespace tdctool
