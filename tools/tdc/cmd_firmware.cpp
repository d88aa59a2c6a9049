// tdc firmware: inspect a bitstream file, write it into the configuration flash.
// tdc flash: read flash into a file, erase a range of it.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>

#include "checks.h"
#include "commands.h"
#include "interrupt.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "modules/bitstreamupdater/filewindow.h"
#include "modules/tdcmastermodule.h"
#include "units.h"

namespace tdctool {
namespace {

using Bytes = std::vector<std::uint8_t>;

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

std::string rangeText(std::uint64_t first, std::uint64_t end) {
  return fmt::format("0x{:08x}-0x{:08x}", first, end);
}

// --- firmware inspect

void runInspect(const GlobalOptions& options, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ToolError(kUsage, fmt::format("{}: can't open the file", path));
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0);
  if (size < 0 || !file) throw ToolError(kUsage, fmt::format("{}: read error", path));
  const auto found = BitstreamUpdaterModule::checkFile(file);
  const std::string format = found.header ? "bit" : found.damaged ? "damaged" : "raw";
  if (options.json) {
    nlohmann::json out = {{"file", path}, {"size", size}, {"format", format}};
    if (found.header) {
      const auto& h = *found.header;
      out["design"] = h.designInfo;
      out["part"] = h.partName;
      out["build_time"] = localTime(h.buildTime);
      out["data_length"] = h.dataLength;
      out["data_offset"] = h.dataStart;
    } else {
      out["reason"] = found.reason;
      out["data_length"] = size;
      out["data_offset"] = 0;
    }
    printJson(out);
    return;
  }
  std::cout << fmt::format("File     {} ({} bytes)\n", path, size);
  if (found.damaged) {
    std::cout << fmt::format(
        "Format   damaged bitfile ({}): not written unless --format bin is given\n", found.reason);
    return;
  }
  if (!found.header) {
    std::cout << fmt::format("Format   raw (no bitfile header: {})\n", found.reason);
    std::cout << fmt::format("Data     {} bytes from offset 0\n", size);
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
  bool yes = false;
};

BitstreamUpdaterModule::fileFormat formatOf(const std::string& text) {
  if (text == "auto") return BitstreamUpdaterModule::AUTO;
  if (text == "bin") return BitstreamUpdaterModule::BIN;
  if (text == "bit") return BitstreamUpdaterModule::BIT;
  throw ToolError(kUsage, fmt::format("--format: '{}' is not auto, bin or bit", text));
}

std::string designOf(const BitstreamUpdaterModule::BitfileHeader& h) {
  const auto name = h.designInfo.find("Name");
  return name == h.designInfo.end() || name->second.empty() ? "-" : name->second;
}

// "design tdc_top, part 7a100tfgg484, built 2024-05-31 17:48:37" or what a raw file is.
std::string fileText(const BitstreamUpdaterModule::FileCheck& found, std::uint64_t length) {
  if (!found.header) {
    return fmt::format("raw data, {} bytes, no design name, part or date (no bitfile header: {})",
                       length, found.reason);
  }
  const auto& h = *found.header;
  return fmt::format("design {}, part {}, built {}, {} bytes", designOf(h),
                     h.partName.empty() ? "-" : h.partName, localTime(h.buildTime), length);
}

std::string instrumentText(Session& session) {
  try {
    const auto& master = session.module<TDCMasterModule>();
    const std::string tag = printable(master.getFirmwareTag());
    return fmt::format("firmware {}, built {}", tag.empty() ? "-" : tag, firmwareTimeText(master));
  } catch (const std::exception&) {
    return "firmware unknown (no master module)";
  }
}

// Asks on the terminal; without one the user must have said --yes.
void confirmWrite(const WriteArgs& args, const std::string& file, const std::string& instrument,
                  std::uint32_t address) {
  confirmOrRefuse(
      args.yes,
      fmt::format("writing {} ({}) over the instrument's {}", args.file, file, instrument),
      fmt::format("File        {}: {}\nInstrument  {}\nWrite this image into the configuration "
                  "flash at 0x{:08x}? [y/N] ",
                  args.file, file, instrument, address),
      "the flash");
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void runWrite(const GlobalOptions& options, const WriteArgs& args) {
  const auto format = formatOf(args.format);
  std::ifstream file(args.file, std::ios::binary);
  if (!file) throw ToolError(kUsage, fmt::format("{}: can't open the file", args.file));
  file.seekg(0, std::ios::end);
  const std::streamoff fileSize = file.tellg();
  file.seekg(0);
  if (fileSize < 0 || !file) throw ToolError(kUsage, fmt::format("{}: read error", args.file));

  // What the file holds. A file that starts like a bitfile but whose header can't be read is
  // damaged: writing it raw would put its header and all into the flash.
  BitstreamUpdaterModule::FileCheck found;
  if (format != BitstreamUpdaterModule::BIN) {
    found = BitstreamUpdaterModule::checkFile(file);
    if (format == BitstreamUpdaterModule::BIT && !found.header) {
      throw ToolError(kUsage, fmt::format("{}: not a bitfile ({})", args.file, found.reason));
    }
    if (found.damaged) {
      throw ToolError(kUsage, fmt::format("{}: damaged bitfile header ({}); nothing written. "
                                          "Pass --format bin to write the file raw, header and all",
                                          args.file, found.reason));
    }
  } else {
    found.reason = "--format bin";
  }
  std::uint64_t offset = 0;
  std::uint64_t length = static_cast<std::uint64_t>(fileSize);
  if (found.header) {
    offset = static_cast<std::uint64_t>(found.header->dataStart);
    length = found.header->dataLength;
  }
  if (length == 0) throw ToolError(kUsage, fmt::format("{}: no configuration data", args.file));

  Session session(options);
  BitstreamUpdaterModule& updater = updaterOf(session);
  auto* v4 = dynamic_cast<BitstreamUpdaterModule_v4*>(&updater);
  if (!args.address.empty() && v4 == nullptr) {
    throw ToolError(kUsage, "--address: the updater (version 3) writes the image where it wants");
  }
  const std::uint32_t address =
      args.address.empty() ? (v4 ? v4->imageStart() : 0) : parseAddress(args.address, "--address");
  // Everything is checked before anything is erased.
  if (v4 && std::uint64_t{address} + length > v4->memorySize()) {
    throw ToolError(kUsage, fmt::format("the image ({} bytes) does not fit in the flash ({} bytes) "
                                        "from 0x{:08x}",
                                        length, v4->memorySize(), address));
  }
  if (v4) {
    const std::string refusal = v4->imageRefusal(address, std::uint64_t{address} + length);
    if (!refusal.empty()) {
      throw ToolError(kUsage, lowerFirst(refusal) + "; nothing was erased");
    }
  }
  const std::string instrument = instrumentText(session);
  confirmWrite(args, fileText(found, length), instrument, address);

  const bool tty = isatty(STDERR_FILENO) != 0 && !options.json;
  const auto start = std::chrono::steady_clock::now();
  auto job = std::async(std::launch::async, [&] {
    FileWindow window(file, offset, length);
    std::istream in(&window);
    return v4 ? v4->write(in, BitstreamUpdaterModule::BIN, address)
              : updater.write(in, BitstreamUpdaterModule::BIN);
  });
  int shownStep = -1;
  const auto show = [&](bool last) {
    const std::uint64_t done = std::min<std::uint64_t>(updater.progress(), length);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int percent = static_cast<int>(100 * done / length);
    const std::string rate =
        formatSize(elapsed > 0 ? static_cast<std::uint64_t>(done / elapsed) : 0);
    if (tty) {
      const int filled = percent * 30 / 100;
      std::cerr << fmt::format("\r[{:<30}] {:>3}% {:>10} of {} {:>10}/s", std::string(filled, '#'),
                               percent, formatSize(done), formatSize(length), rate)
                << (last ? "\n" : "") << std::flush;
    } else if (!options.json && (percent / 25 > shownStep || last) && percent / 25 != shownStep) {
      shownStep = percent / 25;
      std::cerr << fmt::format("written {:>3}% {} of {} ({}/s)\n", percent, formatSize(done),
                               formatSize(length), rate);
    }
  };
  while (job.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) show(false);
  // A cut write leaves the flash holding part of the image: say so and how to get out of it.
  // A disconnect keeps its exit code, with the same explanation.
  const auto cut = [&](const std::string& why, bool gone) {
    if (tty) std::cerr << "\n";
    return ToolError(
        gone ? kDisconnected : kFailure,
        fmt::format("writing the image failed after {} of {} bytes ({}): the flash now holds a "
                    "partial image at 0x{:08x} and the instrument will not configure from it. "
                    "{}rite the file again (tdc firmware write {}) before powering it off; if it "
                    "no longer answers, reprogram the flash over JTAG",
                    std::min<std::uint64_t>(updater.progress(), length), length, why, address,
                    gone ? "Reconnect it and w" : "W", args.file));
  };
  bool failed = false;
  try {
    failed = job.get();
  } catch (const xfer_defs::device_disconnected&) {
    throw cut("the instrument disconnected", true);
  } catch (const std::exception& e) {
    if (session.disconnected() || Session::anyDisconnected())
      throw cut("the instrument disconnected", true);
    throw cut(e.what(), false);
  }
  if (failed && (session.disconnected() || Session::anyDisconnected()))
    throw cut("the instrument disconnected", true);
  if (failed) throw cut("the updater reported an error; --log-level error shows it", false);
  show(true);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Read back what the flash holds now, a piece at a time.
  std::optional<bool> verified;
  std::uint64_t firstMismatch = 0;
  if (v4 && !args.noVerify) {
    verified = true;
    FileWindow window(file, offset, length);
    std::istream in(&window);
    Bytes expected(64 * 1024);
    for (std::uint64_t done = 0; done < length && *verified;) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(expected.size(), length - done));
      in.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(n));
      if (static_cast<std::size_t>(in.gcount()) != n) {
        throw ToolError(kFailure, fmt::format("{}: read error while verifying", args.file));
      }
      const Bytes back = v4->read(static_cast<std::uint32_t>(address + done), n);
      const auto diff = std::mismatch(back.begin(), back.end(), expected.begin());
      if (diff.first != back.end()) {
        verified = false;
        firstMismatch = done + static_cast<std::uint64_t>(diff.first - back.begin());
      }
      done += n;
    }
  }
  const std::string design = found.header ? designOf(*found.header) : std::string();
  if (options.json) {
    printJson({{"file", args.file},
               {"format", found.header ? "bit" : "raw"},
               {"design", design},
               {"part", found.header ? found.header->partName : std::string()},
               {"build_time", found.header ? localTime(found.header->buildTime) : std::string()},
               {"bytes", length},
               {"replaced", instrument},
               {"address", hex32(address)},
               {"seconds", seconds},
               {"bytes_per_second", seconds > 0 ? static_cast<double>(length) / seconds : 0.0},
               {"verified", verified ? nlohmann::json(*verified) : nlohmann::json(nullptr)}});
  } else {
    std::cout << fmt::format("Wrote {} ({} bytes{}) to flash at 0x{:08x} in {} ({}/s)\n", args.file,
                             length, design.empty() ? std::string(", raw") : ", design " + design,
                             address, formatDuration(seconds),
                             formatSize(static_cast<std::uint64_t>(static_cast<double>(length) /
                                                                   std::max(seconds, 1e-9))));
    std::cout << fmt::format("File       {}\nReplaced   {}\n", fileText(found, length), instrument);
    if (!verified) {
      std::cout << (v4 ? "Read-back skipped (--no-verify)\n"
                       : "Read-back not possible: the version 3 updater can't read its flash\n");
    } else if (*verified) {
      std::cout << fmt::format("Read back {} bytes: verified\n", length);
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
  const auto region = flash.protectedRegionOrNone();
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
  // Ctrl-C stops between erase units; the protection goes back on every way out of this block
  // (an error, an exception, a disconnect, Ctrl-C), and a failed restore is an error of its own.
  std::error_code ec;
  std::string failure;  // an exception's text
  std::uint64_t erased = 0;
  std::string restoreFailure;
  bool interrupted = false;
  {
    InterruptGuard interrupt;
    std::optional<BitstreamUpdaterModule_v4::ProtectionLift> lift;
    try {
      if (touchesProtected) lift.emplace(flash);
      const std::uint64_t unit = std::max(flash.getBlockSize(), flash.getSectorSize());
      for (std::uint64_t at = address; at < end && !ec;) {
        if (InterruptGuard::interrupted()) {
          interrupted = true;
          break;
        }
        const std::uint64_t next = unit == 0 ? end : std::min(end, (at / unit + 1) * unit);
        ec = flash.rangeErase(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(next));
        if (!ec) erased = next - address;
        at = next;
      }
    } catch (const xfer_defs::device_disconnected&) {
      failure = "the instrument disconnected";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (lift) {
      try {
        lift->restore();
      } catch (const std::exception& e) {
        restoreFailure = e.what();
      }
    }
  }
  const std::string protection = !touchesProtected ? std::string()
                                 : restoreFailure.empty()
                                     ? fmt::format("; the protection {} is back in place",
                                                   rangeText(region.first, region.second))
                                     : "; " + lowerFirst(restoreFailure);
  if (ec || !failure.empty()) {
    throw ToolError(kFailure, fmt::format("erasing {} failed: {}{}", rangeText(address, end),
                                          failure.empty() ? ec.message() : failure, protection));
  }
  if (!restoreFailure.empty()) {
    throw ToolError(kFailure, fmt::format("erased {}{}", rangeText(address, end), protection));
  }
  if (interrupted) {
    throw ToolError(kInterrupted, fmt::format("interrupted: erased {} of {} bytes from 0x{:08x}{}",
                                              erased, length, address, protection));
  }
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
  write->add_flag("--yes", args.yes, "Write without asking (needed without a terminal)");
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
