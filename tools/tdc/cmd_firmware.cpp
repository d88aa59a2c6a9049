// tdc firmware: inspect a bitstream file, write it into the configuration flash.
// tdc flash: read flash into a file, erase a range of it.
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "checks.h"
#include "commands.h"
#include "firmwarewrite.h"
#include "interrupt.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "modules/bitstreamupdater/filewindow.h"
#include "modules/tdcmastermodule.h"
#include "units.h"

namespace tdctool {
namespace {

// Only the first character is lowered, so that a restore failure's own message can follow "; " in
// the middle of the erase report. Empty text is returned unchanged, and the cast to unsigned char
// keeps std::tolower defined for bytes above 0x7F.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// parseUnsigned is bounded to 0..0xFFFFFFFF, so any value wider than 32 bits is refused as a usage
// error. `what` names the argument in that error message, for example "ADDR" or "--address".
std::uint32_t parseAddress(const std::string& text, const std::string& what) {
  if (const auto v = parseUnsigned(text, 0, 0xFFFFFFFFull)) return static_cast<std::uint32_t>(*v);
  throw ToolError(kUsage, fmt::format("{}: '{}' is not an address (e.g. 0x7F0000)", what, text));
}

// Only std::invalid_argument from parseSize becomes a usage error, prefixed "LEN: ". Any other
// exception passes through unchanged.
std::uint64_t parseLength(const std::string& text) {
  try {
    return parseSize(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string("LEN: ") + e.what());
  }
}

// Takes the first updater module the session reports and throws kFailure when there is none. The
// returned reference belongs to the session, so it is only valid while that session lives.
BitstreamUpdaterModule& updaterOf(Session& session) {
  const auto updaters = session.modules<BitstreamUpdaterModule>();
  if (updaters.empty()) throw ToolError(kFailure, "the instrument has no Bitstream updater module");
  return *updaters.front();
}

// Flash reads, erases and protection need the version 4 updater. A version 3 updater is reported
// as kFailure, not as a usage error, because the instrument rather than the arguments decides it.
BitstreamUpdaterModule_v4& flashOf(Session& session) {
  auto* v4 = dynamic_cast<BitstreamUpdaterModule_v4*>(&updaterOf(session));
  if (v4 == nullptr) {
    throw ToolError(kFailure, "the instrument's updater (version 3) gives no access to its flash");
  }
  return *v4;
}

// Both ends are printed as given, and callers pass the exclusive end address+length. For example,
// 0x7F0000 with a length of 64KiB prints "0x007f0000-0x00800000".
std::string rangeText(std::uint64_t first, std::uint64_t end) {
  return fmt::format("0x{:08x}-0x{:08x}", first, end);
}

// The service's refusals of a file or a target are usage errors of the tool.
template <typename Body>
auto refusalsAsUsage(Body&& body) {
  // Returns whatever the body returns. A tdc::Error with condition invalid_argument or io becomes
  // kUsage with the same text. Any other condition, and any non-tdc exception, is rethrown
  // unchanged.
  try {
    return body();
  } catch (const tdc::Error& e) {
    if (e.condition() == tdc::Condition::invalid_argument || e.condition() == tdc::Condition::io)
      throw ToolError(kUsage, e.what());
    throw;
  }
}

// --- firmware inspect

void runInspect(const GlobalOptions& options, const std::string& path) {
  // Running the inspection through refusalsAsUsage makes a missing or refused file exit as a usage
  // error.
  const auto image = refusalsAsUsage([&] { return tdc::inspectFirmware(path); });
  // JSON output carries the header fields only when a header was parsed, and otherwise the reason.
  // data_length and data_offset are always present.
  if (options.json) {
    nlohmann::json out = {{"file", path}, {"size", image.size}, {"format", image.format()}};
    if (image.check.header) {
      const auto& h = *image.check.header;
      out["design"] = h.designInfo;
      out["part"] = h.partName;
      out["build_time"] = image.buildTime();
    } else {
      out["reason"] = image.check.reason;
    }
    out["data_length"] = image.length;
    out["data_offset"] = image.offset;
    printJson(out);
    return;
  }
  std::cout << fmt::format("File     {} ({} bytes)\n", path, image.size);
  // The damaged case is tested before the header case, so a damaged bitfile prints only its reason
  // and no Data line.
  if (image.check.damaged) {
    std::cout << fmt::format(
        "Format   damaged bitfile ({}): not written unless --format bin is given\n",
        image.check.reason);
    return;
  }
  // Without a header the whole file is the data: it starts at offset 0 and spans the full file
  // size.
  if (!image.check.header) {
    std::cout << fmt::format("Format   raw (no bitfile header: {})\n", image.check.reason);
    std::cout << fmt::format("Data     {} bytes from offset 0\n", image.size);
    return;
  }
  const auto& h = *image.check.header;
  std::cout << "Format   bitfile\n";
  const std::string design = image.design();
  std::cout << fmt::format("Design   {}\n", design.empty() ? "-" : design);
  for (const auto& [key, value] : h.designInfo) {
    if (key != "Name") std::cout << fmt::format("  {:<14} {}\n", key, value);
  }
  std::cout << fmt::format("Part     {}\n", h.partName.empty() ? "-" : h.partName);
  std::cout << fmt::format("Built    {}\n", image.buildTime());
  std::cout << fmt::format("Data     {} bytes from offset {}\n", image.length, image.offset);
}

// --- firmware write

struct WriteArgs {
  // The fields are bound to CLI11 options in addFirmwareCommand. address stays text so that empty
  // means "not given", in which case the write keeps its default image address.
  std::string file;
  std::string format = "auto";
  std::string address;
  bool noVerify = false;
  bool yes = false;
};

// The --format text is checked before any file is read. Anything other than auto, bin or bit is a
// usage error.
BitstreamUpdaterModule::fileFormat formatOf(const std::string& text) {
  if (text == "auto") return BitstreamUpdaterModule::AUTO;
  if (text == "bin") return BitstreamUpdaterModule::BIN;
  if (text == "bit") return BitstreamUpdaterModule::BIT;
  throw ToolError(kUsage, fmt::format("--format: '{}' is not auto, bin or bit", text));
}

// The tool's names in the service's texts.
tdc::FirmwareWording toolWording(const std::string& file) {
  // Fills in the option names and the rewrite command that the service inserts into its messages.
  // This makes texts from checkFirmwareFile and firmwareFailure point at this tool's own options.
  tdc::FirmwareWording w;
  w.formatBin = "--format bin";
  w.address = "--address";
  w.unprotect.clear();  // the protected region is kept out of reach of a write
  w.subject = "the image";
  w.logHint = "--log-level error shows it";
  w.rewrite = "tdc firmware write " + file;
  return w;
}

// The format and the file are checked before the Session opens, so a bad file fails without
// touching the instrument. Only after that are the updater, options and callbacks gathered and
// handed to writeFirmware.
void runWrite(const GlobalOptions& options, const WriteArgs& args) {
  const auto format = formatOf(args.format);
  const tdc::FirmwareWording wording = toolWording(args.file);
  // What the file holds, checked before the instrument is opened.
  const auto image =
      refusalsAsUsage([&] { return tdc::checkFirmwareFile(args.file, format, wording); });

  Session session(options);
  BitstreamUpdaterModule& updater = updaterOf(session);
  tdc::FirmwareWriteOptions write;
  // write.address is set only when --address was given; otherwise it keeps the default from
  // FirmwareWriteOptions.
  if (!args.address.empty()) write.address = parseAddress(args.address, "--address");
  write.verify = !args.noVerify;
  write.wording = wording;
  // The master module lookup throws when the instrument has none. That case is passed on as
  // nullptr instead of ending the command.
  try {
    write.master = &session.module<TDCMasterModule>();
  } catch (const std::exception&) {
    write.master = nullptr;  // the question says the firmware is unknown
  }
  std::string instrument;
  // Records the question's instrument description for the "Replaced" line and the JSON "replaced"
  // field. The asking itself is left to confirmOrRefuse, with --yes passed through.
  write.confirm = [&](const tdc::FirmwareQuestion& q) {
    instrument = q.instrument;
    confirmOrRefuse(args.yes, q.summary, q.prompt, "the flash");
  };
  // The write counts as disconnected when this session or any session reports a disconnect.
  write.disconnected = [&] { return session.disconnected() || Session::anyDisconnected(); };

  // Ctrl-C stops the write between pieces of the image once it started.
  std::optional<InterruptGuard> interrupt;
  // The redrawn bar is drawn only when stderr is a terminal and JSON output is off.
  const bool tty = isatty(STDERR_FILENO) != 0 && !options.json;
  auto start = std::chrono::steady_clock::now();
  int shownStep = -1;
  bool shown = false;
  // The first call arms the Ctrl-C guard, restarts the clock and prints nothing, so the timing
  // excludes the preparation before it. Each later call prints progress and returns false once
  // Ctrl-C was pressed, which asks the write to stop.
  write.progress = [&](std::uint64_t done, std::uint64_t length) {
    if (!interrupt) {  // the call before the start
      interrupt.emplace();
      start = std::chrono::steady_clock::now();
      return true;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, 3 MiB done of 12 MiB gives 25. The bar below then gets 25*30/100 = 7 '#'
    // characters out of 30.
    const int percent = static_cast<int>(100 * done / length);
    const std::string rate = formatSize(
        elapsed > 0 ? static_cast<std::uint64_t>(static_cast<double>(done) / elapsed) : 0);
    if (tty) {
      const int filled = percent * 30 / 100;
      std::cerr << fmt::format("\r[{:<30}] {:>3}% {:>10} of {} {:>10}/s", std::string(filled, '#'),
                               percent, formatSize(done), formatSize(length), rate)
                << std::flush;
      shown = true;
    } else if (!options.json && percent / 25 != shownStep) {
      shownStep = percent / 25;
      std::cerr << fmt::format("written {:>3}% {} of {} ({}/s)\n", percent, formatSize(done),
                               formatSize(length), rate);
    }
    return !InterruptGuard::interrupted();
  };
  const auto result = refusalsAsUsage([&] { return tdc::writeFirmware(updater, image, write); });
  // The bar ends in '\r' with no newline, so one newline is added before any following text.
  if (shown) std::cerr << "\n";
  // A cut write leaves the flash holding part of the image: the text says so and how to get out
  // of it. A disconnect keeps its exit code, with the same explanation.
  if (!result.complete) {
    // The exit code is chosen in this order: a disconnect wins over a stop, and a stop wins over a
    // plain failure.
    throw ToolError(result.disconnected ? kDisconnected
                    : result.stopped    ? kInterrupted
                                        : kFailure,
                    tdc::firmwareFailure(result, wording));
  }

  // design is empty only for a raw image, and "-" for a bitfile without a design. The text report
  // relies on empty to print ", raw".
  const std::string design = image.check.header
                                 ? (image.design().empty() ? std::string("-") : image.design())
                                 : std::string();
  const double seconds = result.seconds;
  if (options.json) {
    printJson(
        {{"file", args.file},
         {"format", image.check.header ? "bit" : "raw"},
         {"design", design},
         {"part", image.check.header ? image.check.header->partName : std::string()},
         {"build_time", image.buildTime()},
         {"bytes", image.length},
         {"replaced", instrument},
         {"address", hex32(result.address)},
         {"seconds", seconds},
         {"bytes_per_second", seconds > 0 ? static_cast<double>(image.length) / seconds : 0.0},
         {"verified",
          result.verified ? nlohmann::json(*result.verified) : nlohmann::json(nullptr)}});
  } else {
    // The rate divides by at least 1e-9 s to avoid dividing by zero, while the JSON above reports
    // 0 for a zero duration.
    std::cout << fmt::format("Wrote {} ({} bytes{}) to flash at 0x{:08x} in {} ({}/s)\n", args.file,
                             image.length,
                             design.empty() ? std::string(", raw") : ", design " + design,
                             result.address, formatDuration(seconds),
                             formatSize(static_cast<std::uint64_t>(
                                 static_cast<double>(image.length) / std::max(seconds, 1e-9))));
    std::cout << fmt::format("File       {}\nReplaced   {}\n", image.description(), instrument);
    // An absent verification result means either --no-verify on a version 4 updater or a version 3
    // updater that cannot read back; the dynamic_cast tells the two apart. A false result prints
    // nothing here and fails below.
    if (!result.verified) {
      std::cout << (dynamic_cast<BitstreamUpdaterModule_v4*>(&updater)
                        ? "Read-back skipped (--no-verify)\n"
                        : "Read-back not possible: the version 3 updater can't read its flash\n");
    } else if (*result.verified) {
      std::cout << fmt::format("Read back {} bytes: verified\n", image.length);
    }
  }
  // A complete write can still have result.ok() false. The report above is printed first, then the
  // same choice of exit code as for a cut write applies.
  if (!result.ok()) {
    throw ToolError(result.disconnected ? kDisconnected
                    : result.stopped    ? kInterrupted
                                        : kFailure,
                    tdc::firmwareFailure(result, wording));
  }
}

// --- flash read / erase

void runRead(const GlobalOptions& options, const std::string& addressText,
             const std::string& lengthText, const std::string& out, bool overwrite) {
  // The arguments are parsed and the output file checked before the Session opens. An error from
  // exists() leaves it false, so the file counts as absent.
  const std::uint32_t address = parseAddress(addressText, "ADDR");
  const std::uint64_t length = parseLength(lengthText);
  std::error_code ec;
  if (std::filesystem::exists(out, ec) && !overwrite) {
    throw ToolError(kUsage, fmt::format("{} exists; pass --overwrite to replace it", out));
  }
  Session session(options);
  auto& flash = flashOf(session);
  // The sum is taken in 64 bits so that it cannot wrap. For example, 0xFFFFFFFF plus 2 gives
  // 0x100000001, which is refused rather than wrapping to 1.
  if (std::uint64_t{address} + length > flash.memorySize()) {
    throw ToolError(kUsage, fmt::format("{} is outside the flash ({} bytes)",
                                        rangeText(address, std::uint64_t{address} + length),
                                        flash.memorySize()));
  }
  const auto start = std::chrono::steady_clock::now();
  // The report uses the byte count that dump returns, not the requested length.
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
  // end is exclusive and held in 64 bits, like the check in runRead.
  const std::uint64_t end = std::uint64_t{address} + length;
  if (end > flash.memorySize()) {
    throw ToolError(kUsage, fmt::format("{} is outside the flash ({} bytes)",
                                        rangeText(address, end), flash.memorySize()));
  }
  const auto region = flash.protectedRegionOrNone();
  // This is a half-open overlap test of [address,end) against the region, and a zero length never
  // touches it. For example, a region 0x7F0000-0x800000 and an erase of 128KiB from 0x7E0000
  // overlap.
  const bool touchesProtected = length > 0 && address < region.second && region.first < end;
  // There are two gates. --yes alone gets past the first but still fails here with kFailure unless
  // --unlocked is also given.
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
    // The guard and the lift live only in this block. The lift is created only when the protected
    // region is touched, and its restore is called explicitly so that a failure can be captured as
    // text.
    InterruptGuard interrupt;
    std::optional<BitstreamUpdaterModule_v4::ProtectionLift> lift;
    try {
      if (touchesProtected) lift.emplace(flash);
      // Each rangeErase call reaches at most the next multiple of the larger of block and sector
      // size, so Ctrl-C is checked between units. With a unit of 0x10000 and a range of
      // 0x7E8000-0x800000, this gives 0x7E8000-0x7F0000, then 0x7F0000-0x800000. A unit of 0
      // erases the whole range in one call.
      const std::uint64_t unit = std::max(flash.getBlockSize(), flash.getSectorSize());
      for (std::uint64_t at = address; at < end && !ec;) {
        if (InterruptGuard::interrupted()) {
          interrupted = true;
          break;
        }
        const std::uint64_t next = unit == 0 ? end : std::min(end, (at / unit + 1) * unit);
        ec = flash.rangeErase(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(next));
        // erased runs from address to the end of the last piece that succeeded. An error ends the
        // loop through its !ec condition.
        if (!ec) erased = next - address;
        at = next;
      }
    } catch (const xfer_defs::device_disconnected&) {
      // A disconnect gets fixed text; any other exception keeps its own message.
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
  // The suffix is empty when no protection was lifted. Otherwise it confirms the restore, or
  // carries the restore failure's text starting in lower case.
  const std::string protection = !touchesProtected ? std::string()
                                 : restoreFailure.empty()
                                     ? fmt::format("; the protection {} is back in place",
                                                   rangeText(region.first, region.second))
                                     : "; " + lowerFirst(restoreFailure);
  // Reporting follows a fixed order: an erase failure first, then a restore failure, then an
  // interrupt. Success is reported only when none of these happened.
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

// The bound variables are static because CLI11 keeps references to them and runs the callbacks
// after this function returns. The callbacks also hold `options` by reference, so it must outlive
// the app.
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
  // fallthrough lets an option that a subcommand doesn't know be matched by its parent command.
  for (auto* sub : cmd->get_subcommands({})) sub->fallthrough();
}

void addFlashCommand(CLI::App& app, GlobalOptions& options) {
  auto* cmd = app.add_subcommand("flash", "Read or erase the configuration flash");
  cmd->require_subcommand(1);

  // read and erase share these static variables. This works because require_subcommand(1) lets
  // exactly one of them run.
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
