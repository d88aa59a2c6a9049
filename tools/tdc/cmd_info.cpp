// tdc info: library version, the firmware's identity and the module tree.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <iostream>

#include "commands.h"
#include "modules/orderchecker.h"
#include "modules/tdcmastermodule.h"

namespace tdctool {

// Drops every NUL byte and turns each other byte below 0x20 into '?', so a zero-padded tag prints
// as its text and no control byte reaches the terminal or a JSON string. The unsigned cast keeps
// bytes of 0x80 and above as they are instead of comparing them as negative. Example: "fw2\0\0"
// gives "fw2" and "a\nb" gives "a?b".
std::string printable(const std::string& tag) {
  std::string out;
  for (char c : tag) {
    if (c == '\0') continue;
    out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  }
  return out;
}

// Truncates the firmware's time point to whole seconds since the epoch and formats that as
// calendar time in UTC through fmt::gmtime. Both the JSON and the text output use this one string,
// so they agree.
std::string firmwareTimeText(const TDCMasterModule& master) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(master.getFirmwareTime().time_since_epoch());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(t));
}

namespace {

// Out-of-order timestamps counted by each order checker, and whether they are filtered.
nlohmann::json orderCheckers(Session& session) {
  nlohmann::json out = nlohmann::json::array();
  // One object per OrderChecker the session has loaded. With none, the array is empty and the text
  // output prints no order-checker line.
  for (OrderChecker* c : session.modules<OrderChecker>()) {
    out.push_back(
        {{"index", c->index}, {"out_of_order", c->errorCount()}, {"filter", c->filterEnabled()}});
  }
  return out;
}

}  // namespace

// The callback captures `options` by reference, so the GlobalOptions object must live until the
// parsed command runs. The Session is opened inside the callback, only when `info` is chosen.
void addInfoCommand(CLI::App& app, GlobalOptions& options) {
  auto* cmd = app.add_subcommand("info", "Show the library, the firmware and its module tree");
  cmd->callback([&options] {
    Session session(options);
    const auto& master = session.module<TDCMasterModule>();
    // One row per node of the module tree, whether or not a module object was made for it.
    // r.module is null for rows that failed or whose type has no class.
    const auto rows = session.moduleRows();
    // Modules of types this version has no class for are not failures: the firmware has more
    // modules than the library drives yet. They get a compact note; real load errors stay.
    const auto notDriven = [](const ModuleRow& r) {
      return !r.module && r.failure == TDCBackend::UNKNOWN_TYPE;
    };
    // Every row falls into exactly one of loaded, failed or not driven. The loaded count is
    // derived rather than counted: 12 rows with 1 failed and 2 not driven report 9 loaded, in JSON
    // and in text alike.
    std::size_t failed = 0;
    std::size_t unknown = 0;
    for (const auto& r : rows) {
      if (notDriven(r)) {
        ++unknown;
      } else if (!r.module) {
        ++failed;
      }
    }

    // The JSON branch returns before any text is printed, so stdout holds only the one JSON
    // document.
    if (options.json) {
      nlohmann::json modules = nlohmann::json::array();
      for (const auto& r : rows) {
        // The version string loses its first character here, while the text table prints it whole.
        // A row without a name gets a JSON null instead of the "Unknown" the table shows.
        nlohmann::json m = {
            {"position", r.position},
            {"depth", r.depth},
            {"name", r.name ? nlohmann::json(*r.name) : nlohmann::json(nullptr)},
            {"type_id", hex32(r.node->typeID)},
            {"version", r.node->version.str().substr(1)},
            {"address", hex32(r.node->address)},
            {"loaded", r.module != nullptr},
        };
        // At most one of index, not_driven and failure is added. A failed row whose failure reason
        // is empty gets none of them and shows only "loaded": false.
        if (r.module) {
          m["index"] = r.module->index;
        } else if (notDriven(r)) {
          m["not_driven"] = true;
        } else if (r.failure) {
          m["failure"] = {{"reason", failureReasonName(*r.failure)}, {"message", r.failureMessage}};
        }
        modules.push_back(m);
      }
      // "virtual" is true when the session reports an instrument object, the same test that adds
      // "(virtual)" in the text. "loaded" repeats the derived count from above.
      printJson({{"library",
                  {{"version", TDCBackend::version()}, {"build_info", TDCBackend::buildInfo()}}},
                 {"device", session.device()},
                 {"virtual", session.instrument() != nullptr},
                 {"firmware",
                  {{"tag", printable(master.getFirmwareTag())},
                   {"time", firmwareTimeText(master)},
                   {"info_word", hex32(master.getInfoWord())},
                   {"info_flag", master.getInfoFlag()}}},
                 {"modules", modules},
                 {"order_checkers", orderCheckers(session)},
                 {"loaded", rows.size() - failed - unknown},
                 {"failed", failed},
                 {"not_driven", unknown}});
      return;
    }

    std::cout << fmt::format("Library     {}\n", TDCBackend::buildInfo());
    std::cout << fmt::format("Instrument  {}{}\n", session.serial(),
                             session.instrument() ? " (virtual)" : "");
    // An empty tag prints as "-" so the column never reads blank. The text adds "(flag set)" only
    // when the info flag is true, while the JSON always carries the flag.
    std::cout << fmt::format(
        "Firmware    tag {}, built {}, info word {}{}\n",
        master.getFirmwareTag().empty() ? "-" : printable(master.getFirmwareTag()),
        firmwareTimeText(master), hex32(master.getInfoWord()),
        master.getInfoFlag() ? " (flag set)" : "");
    std::cout << fmt::format(
        "Modules     {} loaded, {} failed{}\n\n", rows.size() - failed - unknown, failed,
        unknown ? fmt::format(", {} not driven by this version", unknown) : std::string());
    // The header and each row use the same field widths. A depth-indented name longer than 34
    // characters pushes the later columns right rather than being cut.
    std::cout << fmt::format("{:>3}  {:<34} {:<10}  {:<9} {:<10}  {}\n", "#", "MODULE", "TYPE ID",
                             "VERSION", "ADDRESS", "INDEX");
    // Not-driven rows are not table rows. Each one is added to this single note as its type ID and
    // address, joined by ", ".
    std::string notes;
    for (const auto& r : rows) {
      if (notDriven(r)) {
        notes += fmt::format("{}{} at {}", notes.empty() ? "" : ", ", hex32(r.node->typeID),
                             hex32(r.node->address));
        continue;
      }
      // Two spaces of indent per level of depth show the tree: depth 2 gives four spaces. The
      // indent counts toward the 34-character column.
      const std::string label =
          std::string(static_cast<std::size_t>(2 * r.depth), ' ') + (r.name ? *r.name : "Unknown");
      // A loaded row shows the module's index. A failed one shows its reason and message, using
      // GENERIC_ERROR's name when no reason was recorded.
      std::cout << fmt::format(
          "{:>3}  {:<34} {:<10}  {:<9} {:<10}  {}\n", r.position, label, hex32(r.node->typeID),
          r.node->version.str(), hex32(r.node->address),
          r.module ? std::to_string(r.module->index)
                   : fmt::format("FAILED: {} ({})",
                                 failureReasonName(r.failure.value_or(TDCBackend::GENERIC_ERROR)),
                                 r.failureMessage));
    }
    if (unknown > 0) {
      std::cout << fmt::format("\n{} module{} not driven by this version: {}\n", unknown,
                               unknown == 1 ? "" : "s", notes);
    }
    // Reads back the same objects the --json output carries, so both forms print the same counts
    // and flags.
    for (const auto& c : orderCheckers(session)) {
      std::cout << fmt::format("\nOrder checker #{}: {} out-of-order timestamps, filter {}\n",
                               c["index"].get<unsigned int>(),
                               c["out_of_order"].get<unsigned int>(),
                               c["filter"].get<bool>() ? "on" : "off");
    }
  });
}

}  // namespace tdctool
