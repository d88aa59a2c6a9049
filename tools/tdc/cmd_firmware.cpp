// tdc firmware: inspect a bitstream file, write it into the configuration flash.
// tdc flash: read flash into a file, erase a range of it.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>

#include "commands.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "units.h"

namespace tdctool {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError(kUsage, fmt::format("{}: can't open the file", path));
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ToolError(kUsage, fmt::format("{}: read error", path));
  return bytes;
}

std::istringstream streamOf(const Bytes& bytes) {
  return std::istringstream(std::string(bytes.begin(), bytes.end()));
}

// What the updater will find in a file: the header when it is a bitfile, else why it is raw.
struct Inspection {
  std::optional<BitstreamUpdaterModule::BitfileHeader> header;
  std::string rawReason;
};

Inspection inspect(const Bytes& bytes, const std::string& path) {
  auto in = streamOf(bytes);
  Inspection out;
  try {
    out.header = BitstreamUpdaterModule::parseHeader(in);
  } catch (const std::logic_error& e) {
    out.rawReason = e.what();
  } catch (const std::runtime_error& e) {
    throw ToolError(kUsage, fmt::format("{}: {}", path, e.what()));
  }
  return out;
}

std::string localTime(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

std::uint32_t parseAddress(const std::string& text, const std::string& what) {
  if (const auto v = parseUnsigned(text, 0, 0xFFFFFFFFull)) return static_cast<std::uint32_t>(*v);
  throw ToolError(kUsage, fmt::format("{}: '{}' is not an address (e.g. 0x7F0000)", what, text));
}

std::uint64_t parseLength(const std::string& text) {
  try {
    return parseSize(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string("LEN: ") + e.what());
  }
}

BitstreamUpdaterModule& updaterOf(Session& session) {
  const auto updaters = session.modules<BitstreamUpdaterModule>();
  if (updaters.empty()) throw ToolError(kFailure, "the instrument has no Bitstream updater module");
  return *updaters.front();
}

BitstreamUpdaterModule_v4& flashOf(Session& session) {
  auto* v4 = dynamic_cast<BitstreamUpdaterModule_v4*>(&updaterOf(session));
  if (v4 == nullptr) {
    throw ToolError(kFailure, "the instrument's updater (version 3) gives no access to its flash");
  }
  return *v4;
}

// The chip's protected region; none for a chip whose scheme the library does not know.
std::pair<std::uint32_t, std::uint32_t> protectedRegion(BitstreamUpdaterModule_v4& flash) {
  try {
    return flash.getProtectedRegion();
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) == "Operation not supported") return {0, 0};
    throw;
  }
}

std::string rangeText(std::uint64_t first, std::uint64_t end) {
  return fmt::format("0x{:08x}-0x{:08x}", first, end);
}

// --- firmware inspect

void runInspect(const GlobalOptions& options, const std::string& path) {
  const Bytes bytes = readFile(path);
  const Inspection found = inspect(bytes, path);
  if (options.json) {
    nlohmann::json out = {{"file", path}, {"size", bytes.size()}};
    if (found.header) {
      const auto& h = *found.header;
      out["format"] = "bit";
      out["design"] = h.designInfo;
      out["part"] = h.partName;
      out["build_time"] = localTime(h.buildTime);
      out["data_length"] = h.dataLength;
      out["data_offset"] = h.dataStart;
    } else {
      out["format"] = "raw";
      out["reason"] = found.rawReason;
      out["data_length"] = bytes.size();
      out["data_offset"] = 0;
    }
    printJson(out);
    return;
  }
  std::cout << fmt::format("File     {} ({} bytes)\n", path, bytes.size());
  if (!found.header) {
    std::cout << fmt::format("Format   raw (no bitfile header: {})\n", found.rawReason);
    std::cout << fmt::format("Data     {} bytes from offset 0\n", bytes.size());
    return;
  }
  const auto& h = *found.header;
  std::cout << "Format   bitfile\n";
  const auto name = h.designInfo.find("Name");
  std::cout << fmt::format("Design   {}\n", name == h.designInfo.end() ? "-" : name->second);
  for (const auto& [key, value] : h.designInfo) {
    if (key != "Name") std::cout << fmt::format("  {:<14} {}\n", key, value);
  }
  std::cout << fmt::format("Part     {}\n", h.partName.empty() ? "-" : h.partName);
  std::cout << fmt::format("Built    {}\n", localTime(h.buildTime));
  std::cout << fmt::format("Data     {} bytes from offset {}\n", h.dataLength, h.dataStart);
}

// --- firmware write

struct WriteArgs {
  std::string file;
  std::string format = "auto";
  std::string address;
  bool noVerify = false;
};

BitstreamUpdaterModule::fileFormat formatOf(const std::string& text) {
  if (text == "auto") return BitstreamUpdaterModule::AUTO;
  if (text == "bin") return BitstreamUpdaterModule::BIN;
  if (text == "bit") return BitstreamUpdaterModule::BIT;
  throw ToolError(kUsage, fmt::format("--format: '{}' is not auto, bin or bit", text));
}

void runWrite(const GlobalOptions& options, const WriteArgs& args) {
  const Bytes bytes = readFile(args.file);
  const auto format = formatOf(args.format);
  // The configuration data as the updater will see them.
  Inspection found;
  if (format != BitstreamUpdaterModule::BIN) found = inspect(bytes, args.file);
  if (format == BitstreamUpdaterModule::BIT && !found.header) {
    throw ToolError(kUsage, fmt::format("{}: not a bitfile ({})", args.file, found.rawReason));
  }
  std::size_t offset = 0;
  std::size_t length = bytes.size();
  if (found.header) {
    offset = static_cast<std::size_t>(found.header->dataStart);
    length = found.header->dataLength;
  }
  const Bytes data(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
  if (data.empty()) throw ToolError(kUsage, fmt::format("{}: no configuration data", args.file));

  Session session(options);
  BitstreamUpdaterModule& updater = updaterOf(session);
  auto* v4 = dynamic_cast<BitstreamUpdaterModule_v4*>(&updater);
  if (!args.address.empty() && v4 == nullptr) {
    throw ToolError(kUsage, "--address: the updater (version 3) writes the image where it wants");
  }
  const std::uint32_t address =
      args.address.empty() ? (v4 ? v4->imageStart() : 0) : parseAddress(args.address, "--address");
  if (v4 && std::uint64_t{address} + data.size() > v4->memorySize()) {
    throw ToolError(kUsage, fmt::format("the image ({} bytes) does not fit in the flash ({} bytes) "
                                        "from 0x{:08x}",
                                        data.size(), v4->memorySize(), address));
  }

  // Only the data: the header was read above, so the updater's own detection agrees.
  const bool tty = isatty(STDERR_FILENO) != 0 && !options.json;
  const auto start = std::chrono::steady_clock::now();
  auto job = std::async(std::launch::async, [&] {
    auto in = streamOf(data);
    return v4 ? v4->write(in, BitstreamUpdaterModule::BIN, address)
              : updater.write(in, BitstreamUpdaterModule::BIN);
  });
  int shownStep = -1;
  const auto show = [&](bool last) {
    const std::uint64_t done = std::min<std::uint64_t>(updater.progress(), data.size());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int percent = static_cast<int>(100 * done / data.size());
    const std::string rate =
        formatSize(elapsed > 0 ? static_cast<std::uint64_t>(done / elapsed) : 0);
    if (tty) {
      const int filled = percent * 30 / 100;
      std::cerr << fmt::format("\r[{:<30}] {:>3}% {:>10} of {} {:>10}/s", std::string(filled, '#'),
                               percent, formatSize(done), formatSize(data.size()), rate)
                << (last ? "\n" : "") << std::flush;
    } else if (!options.json && (percent / 25 > shownStep || last) && percent / 25 != shownStep) {
      shownStep = percent / 25;
      std::cerr << fmt::format("written {:>3}% {} of {} ({}/s)\n", percent, formatSize(done),
                               formatSize(data.size()), rate);
    }
  };
  while (job.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) show(false);
  bool failed = false;
  try {
    failed = job.get();
  } catch (const std::exception& e) {
    throw ToolError(kFailure, fmt::format("writing the image failed: {}", e.what()));
  }
  show(true);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    throw ToolError(kFailure, fmt::format("writing the image failed after {} of {} bytes",
                                          std::min<std::uint64_t>(updater.progress(), data.size()),
                                          data.size()));
  }

  // Read back what the flash holds now.
  std::optional<bool> verified;
  std::size_t firstMismatch = 0;
  if (v4 && !args.noVerify) {
    const Bytes back = v4->read(address, data.size());
    const auto diff = std::mismatch(back.begin(), back.end(), data.begin());
    verified = diff.first == back.end();
    firstMismatch = static_cast<std::size_t>(diff.first - back.begin());
  }
  const std::string design = found.header && found.header->designInfo.count("Name")
                                 ? found.header->designInfo.at("Name")
                                 : std::string();
  if (options.json) {
    printJson({{"file", args.file},
               {"format", found.header ? "bit" : "raw"},
               {"design", design},
               {"bytes", data.size()},
               {"address", hex32(address)},
               {"seconds", seconds},
               {"bytes_per_second", seconds > 0 ? data.size() / seconds : 0.0},
               {"verified", verified ? nlohmann::json(*verified) : nlohmann::json(nullptr)}});
  } else {
    std::cout << fmt::format(
        "Wrote {} ({} bytes{}) to flash at 0x{:08x} in {} ({}/s)\n", args.file, data.size(),
        design.empty() ? std::string(", raw") : ", design " + design, address,
        formatDuration(seconds),
        formatSize(static_cast<std::uint64_t>(data.size() / std::max(seconds, 1e-9))));
    if (!verified) {
      std::cout << (v4 ? "Read-back skipped (--no-verify)\n"
                       : "Read-back not possible: the version 3 updater can't read its flash\n");
    } else if (*verified) {
      std::cout << fmt::format("Read back {} bytes: verified\n", data.size());
    }
  }
  if (verified && !*verified) {
    throw ToolError(kFailure,
                    fmt::format("read-back differs from the file at flash address 0x{:08x}",
                                address + firstMismatch));
  }
}

// --- flash read / erase

void runRead(const GlobalOptions& options, const std::string& addressText,
             const std::string& lengthText, const std::string& out, bool overwrite) {
  const std::uint32_t address = parseAddress(addressText, "ADDR");
  const std::uint64_t length = parseLength(lengthText);
  std::error_code ec;
  if (std::filesystem::exists(out, ec) && !overwrite) {
    throw ToolError(kUsage, fmt::format("{} exists; pass --overwrite to replace it", out));
  }
  Session session(options);
  auto& flash = flashOf(session);
  if (std::uint64_t{address} + length > flash.memorySize()) {
    throw ToolError(kUsage, fmt::format("{} is outside the flash ({} bytes)",
                                        rangeText(address, std::uint64_t{address} + length),
                                        flash.memorySize()));
  }
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t written = flash.dump(out, address, length, overwrite);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (options.json) {
    printJson(
        {{"address", hex32(address)}, {"bytes", written}, {"file", out}, {"seconds", seconds}});
    return;
  }
  std::cout << fmt::format("Read {} ({} bytes) from flash at 0x{:08x} into {} in {}\n",
                           formatSize(written), written, address, out, formatDuration(seconds));
}

void runErase(const GlobalOptions& options, const std::string& addressText,
              const std::string& lengthText, bool yes, bool unlocked) {
  const std::uint32_t address = parseAddress(addressText, "ADDR");
  const std::uint64_t length = parseLength(lengthText);
  Session session(options);
  auto& flash = flashOf(session);
  const std::uint64_t end = std::uint64_t{address} + length;
  if (end > flash.memorySize()) {
    throw ToolError(kUsage, fmt::format("{} is outside the flash ({} bytes)",
                                        rangeText(address, end), flash.memorySize()));
  }
  const auto region = protectedRegion(flash);
  const bool touchesProtected = length > 0 && address < region.second && region.first < end;
  if (touchesProtected && !yes) {
    throw ToolError(kUsage,
                    fmt::format("{} overlaps the protected region {}; pass --yes to erase it",
                                rangeText(address, end), rangeText(region.first, region.second)));
  }
  if (touchesProtected && !unlocked) {
    throw ToolError(
        kFailure, fmt::format("{} is protected by the flash chip; --unlocked lifts the protection "
                              "for this erase",
                              rangeText(region.first, region.second)));
  }
  std::error_code ec;
  if (touchesProtected) {
    flash.unlocked = true;
    flash.setProtectedRegion(0, 0);
    ec = flash.rangeErase(address, static_cast<std::uint32_t>(end));
    // Put the protection back whatever the erase did.
    flash.setProtectedRegion(region.first, region.second);
    flash.unlocked = false;
  } else {
    ec = flash.rangeErase(address, static_cast<std::uint32_t>(end));
  }
  if (ec)
    throw ToolError(kFailure,
                    fmt::format("erasing {} failed: {}", rangeText(address, end), ec.message()));
  if (options.json) {
    printJson(
        {{"address", hex32(address)}, {"bytes", length}, {"protection_lifted", touchesProtected}});
    return;
  }
  std::cout << fmt::format(
      "Erased {} ({} bytes) at 0x{:08x}{}\n", formatSize(length), length, address,
      touchesProtected ? " (protection lifted for the erase and restored)" : "");
}

}  // namespace

void addFirmwareCommand(CLI::App& app, GlobalOptions& options) {
  auto* cmd = app.add_subcommand("firmware", "Inspect a bitstream file or write it to the flash");
  cmd->require_subcommand(1);

  static std::string inspectFile;
  auto* inspectCmd = cmd->add_subcommand("inspect", "Show a bitstream file's header");
  inspectCmd->add_option("FILE", inspectFile, "Bitstream file (.bit or raw)")->required();
  inspectCmd->callback([&options] { runInspect(options, inspectFile); });

  static WriteArgs args;
  auto* write = cmd->add_subcommand("write", "Write a bitstream file into the configuration flash");
  write->add_option("FILE", args.file, "Bitstream file (.bit or raw)")->required();
  write->add_option("--format", args.format, "auto, bin or bit")->capture_default_str();
  write->add_option("--address", args.address,
                    "Flash address of the image (default: the updater's image start)");
  write->add_flag("--no-verify", args.noVerify, "Skip reading the image back");
  write->callback([&options] { runWrite(options, args); });
  for (auto* sub : cmd->get_subcommands({})) sub->fallthrough();
}

void addFlashCommand(CLI::App& app, GlobalOptions& options) {
  auto* cmd = app.add_subcommand("flash", "Read or erase the configuration flash");
  cmd->require_subcommand(1);

  static std::string address, length, out;
  static bool overwrite = false, yes = false, unlocked = false;
  auto* read = cmd->add_subcommand("read", "Copy flash bytes into a file");
  read->add_option("ADDR", address, "First address (e.g. 0x7F0000)")->required();
  read->add_option("LEN", length, "Number of bytes (e.g. 64KiB)")->required();
  read->add_option("--out", out, "Output file")->required();
  read->add_flag("--overwrite", overwrite, "Replace an existing file");
  read->callback([&options] { runRead(options, address, length, out, overwrite); });

  auto* erase = cmd->add_subcommand("erase", "Erase a range of the flash");
  erase->add_option("ADDR", address, "First address (e.g. 0x7F0000)")->required();
  erase->add_option("LEN", length, "Number of bytes (e.g. 64KiB)")->required();
  erase->add_flag("--yes", yes, "Confirm an erase that touches the protected region");
  erase->add_flag("--unlocked", unlocked,
                  "Lift the chip's protection for the erase (restored afterwards)");
  erase->callback([&options] { runErase(options, address, length, yes, unlocked); });
  for (auto* sub : cmd->get_subcommands({})) sub->fallthrough();
}

}  // namespace tdctool
