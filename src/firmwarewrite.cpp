/*
 * Turns a bitstream file into a FirmwareImage and writes it into the configuration flash. The
 * image records where its configuration data lies: past the bitfile header, or the whole file when
 * there is no header. writeFirmware checks the address, the fit in the flash and the protected
 * region, then asks the confirm callback. It then runs the write and an optional read-back on a
 * std::async worker, while the calling thread polls progress and passes a stop on through a shared
 * atomic flag. The worker's outcome is copied into a FirmwareWriteResult, which firmwareFailure
 * turns into text. compare serves both the worker's read-back and firstDifference.
 */
#include "firmwarewrite.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <ios>
#include <stdexcept>
#include <vector>

#include "instrument.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "modules/bitstreamupdater/filewindow.h"
#include "modules/tdcmastermodule.h"

namespace tdc {
namespace {

using V4 = BitstreamUpdaterModule_v4;

// Only the first character is lowered, so a message that starts like a sentence can follow a ';'
// in a longer text. The cast through unsigned char keeps std::tolower away from negative char
// values.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Used when the recovery clause begins a sentence of its own, i.e. when the wording does not ask
// for clauses.
std::string upperFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// Both ends are printed as zero-padded 8-digit hex, e.g. (0x10000, 0x20000) gives
// "0x00010000-0x00020000".
std::string rangeText(std::uint64_t first, std::uint64_t end) {
  return fmt::format("0x{:08x}-0x{:08x}", first, end);
}

// Every refused check goes out as Condition::invalid_argument; [[noreturn]] lets callers use it in
// a branch without a return after it.
[[noreturn]] void refuse(const std::string& text) {
  throw Error(Condition::invalid_argument, text);
}

// What the flash holds now: the firmware the master module describes.
std::string instrumentText(const TDCMasterModule* master) {
  // NUL bytes of the tag are dropped and any byte below 0x20 becomes '?', so a zero-padded tag
  // prints cleanly; an empty tag prints as "-". The build time is cut to whole seconds and shown
  // in UTC.
  if (master != nullptr) {
    std::string tag;
    for (char c : master->getFirmwareTag()) {
      if (c != '\0') tag.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        master->getFirmwareTime().time_since_epoch());
    return fmt::format("firmware {}, built {:%Y-%m-%d %H:%M:%S} UTC", tag.empty() ? "-" : tag,
                       fmt::gmtime(static_cast<std::time_t>(seconds.count())));
  }
  return "firmware unknown (no master module)";
}

// Compares the flash from `address` with the image's data a piece at a time; stops (none) once
// `stop` is set.
std::optional<std::optional<std::uint64_t>> compare(V4& flash, const FirmwareImage& image,
                                                    std::uint32_t address,
                                                    const std::atomic<bool>* stop) {
  // The function opens a stream of its own, so it works after the writer's stream has been
  // consumed and also for firstDifference, which has no stream.
  std::ifstream in(image.path, std::ios::binary);
  if (!in) throw Error(Condition::io, image.path + ": can't open the file");
  // Reading goes through a FileWindow over image.offset and image.length, so only configuration
  // data is compared and never a bitfile header.
  FileWindow window(in, image.offset, image.length, stop, 64 * 1024);
  std::istream expected(&window);
  // Each pass compares at most one chunk; the last piece is shorter, e.g. a length of 150000 gives
  // 65536, 65536 and 18928.
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (std::uint64_t done = 0; done < image.length;) {
    // Outer nullopt means stopped; an engaged but empty inner value means all bytes are equal; an
    // inner value is the flash address of the first difference.
    if (stop && *stop) return std::nullopt;
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), image.length - done));
    expected.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n));
    // A short read after the stop flag was set counts as a stop, not as an I/O error.
    if (static_cast<std::size_t>(expected.gcount()) != n) {
      if (stop && *stop) return std::nullopt;
      throw Error(Condition::io, image.path + ": read error while verifying");
    }
    const auto back = flash.read(static_cast<std::uint32_t>(address + done), n);
    const auto diff = std::mismatch(back.begin(), back.end(), chunk.begin());
    // The address is address + done + index, e.g. 0x100000 + 65536 + 3 = 0x110003.
    if (diff.first != back.end()) {
      return std::optional<std::uint64_t>(address + done +
                                          static_cast<std::uint64_t>(diff.first - back.begin()));
    }
    done += n;
  }
  return std::optional<std::uint64_t>();
}

}  // namespace

// A parsed header gives "bit". Without one, the damaged flag picks "damaged" over "raw".
const char* FirmwareImage::format() const {
  return check.header ? "bit" : check.damaged ? "damaged" : "raw";
}

// The design name is the "Name" entry of the header's designInfo map; no header or no entry gives
// an empty string.
std::string FirmwareImage::design() const {
  if (!check.header) return {};
  const auto name = check.header->designInfo.find("Name");
  return name == check.header->designInfo.end() ? std::string() : name->second;
}

// This uses local time, unlike instrumentText, which shows the instrument's build time in UTC.
std::string FirmwareImage::buildTime() const {
  if (!check.header) return {};
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     fmt::localtime(std::chrono::system_clock::to_time_t(check.header->buildTime)));
}

// For raw data the text includes check.reason, the reason no header was found.
std::string FirmwareImage::description() const {
  if (!check.header) {
    return fmt::format("raw data, {} bytes, no design name, part or date (no bitfile header: {})",
                       length, check.reason);
  }
  const std::string name = design();
  return fmt::format("design {}, part {}, built {}, {} bytes", name.empty() ? "-" : name,
                     check.header->partName.empty() ? "-" : check.header->partName, buildTime(),
                     length);
}

// Size is taken by seeking to the end, then the stream is rewound so checkFile reads from the
// first byte. Without a header, offset stays 0 and length is the whole file.
FirmwareImage inspectFirmware(const std::string& path) {
  FirmwareImage out;
  out.path = path;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Error(Condition::invalid_argument, path + ": can't open the file");
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0);
  // tellg gives -1 on failure, so both a negative size and a failed stream count as a read error.
  if (size < 0 || !file) throw Error(Condition::io, path + ": read error");
  out.size = static_cast<std::uint64_t>(size);
  out.check = BitstreamUpdaterModule::checkFile(file);
  out.length = out.size;
  if (out.check.header) {
    out.offset = static_cast<std::uint64_t>(out.check.header->dataStart);
    out.length = out.check.header->dataLength;
  }
  return out;
}

// With BIN the header check is thrown away and the whole file is data. check.reason is then set to
// the option's name, so description() reads e.g. "no bitfile header: format='bin'".
FirmwareImage checkFirmwareFile(const std::string& path, BitstreamUpdaterModule::fileFormat format,
                                const FirmwareWording& wording) {
  FirmwareImage image = inspectFirmware(path);
  if (format == BitstreamUpdaterModule::BIN) {
    image.check = {};
    image.check.reason = wording.formatBin;
    image.offset = 0;
    image.length = image.size;
  } else {
    // AUTO without a header falls through and is taken as raw data, unless the check marked it
    // damaged.
    if (format == BitstreamUpdaterModule::BIT && !image.check.header) {
      refuse(fmt::format("{}: not a bitfile ({})", path, image.check.reason));
    }
    // Written raw, a damaged bitfile would put its header and all into the flash.
    if (image.check.damaged) {
      refuse(
          fmt::format("{}: damaged bitfile header ({}); nothing written. Pass {} to write the "
                      "file raw, header and all",
                      path, image.check.reason, wording.formatBin));
    }
  }
  // Refused for every format, e.g. a zero-byte file or a bitfile whose header gives a data length
  // of 0.
  if (image.length == 0) refuse(path + ": no configuration data");
  return image;
}

FirmwareWriteResult writeFirmware(BitstreamUpdaterModule& updater, const FirmwareImage& image,
                                  const FirmwareWriteOptions& options) {
  const auto& w = options.wording;
  FirmwareWriteResult result;
  result.image = image;
  // inspectFirmware alone does not refuse an empty image, so writeFirmware checks the length
  // again.
  if (image.length == 0) refuse(image.path + ": no configuration data");
  // A null v4 means the updater takes no address, and the fit, protection and read-back steps are
  // all skipped.
  auto* v4 = dynamic_cast<V4*>(&updater);
  if (options.address && v4 == nullptr) {
    refuse(w.address + ": the updater (version 3) writes the image where it wants");
  }
  // The option is 64-bit, so a negative value or one above 32 bits (e.g. 0x100000000) is refused
  // before the narrowing cast.
  if (options.address && (*options.address < 0 || *options.address > 0xFFFFFFFFLL)) {
    refuse(fmt::format("{} {} is not a flash address", w.address, *options.address));
  }
  // The explicit option wins, then the v4 image start. The 0 is only recorded for an updater that
  // places the image itself.
  const std::uint32_t address = options.address ? static_cast<std::uint32_t>(*options.address)
                                : v4            ? v4->imageStart()
                                                : 0;
  result.address = address;
  // The end is computed in 64 bits so it cannot wrap: 0xFFFF0000 + 0x20000 gives 0x100010000,
  // which the fit check then refuses.
  const std::uint64_t end = std::uint64_t{address} + image.length;
  // Everything is checked before anything is erased.
  bool lift = false;
  if (v4) {
    // An image that ends exactly at memorySize() still fits.
    if (end > v4->memorySize()) {
      refuse(fmt::format("the image ({} bytes) does not fit in the flash ({} bytes) from 0x{:08x}",
                         image.length, v4->memorySize(), address));
    }
    // A non-empty text means the range runs into protection; without options.unprotect the refusal
    // is thrown before the confirm callback is called.
    const std::string refusal = v4->imageRefusal(address, end);
    if (!refusal.empty()) {
      if (!options.unprotect) {
        refuse(lowerFirst(refusal) + "; nothing was erased" +
               (w.unprotect.empty() ? std::string()
                                    : ". " + w.unprotect +
                                          " lifts the protection for the write (it is restored "
                                          "afterwards)"));
      }
      result.region = v4->protectedRegionOrNone();
      // The protection is lifted only for a non-empty region; when the region comes back empty,
      // the write goes on without lifting.
      lift = result.region.first < result.region.second;
    }
  }

  FirmwareQuestion q;
  q.path = image.path;
  q.file = image.description();
  q.instrument = instrumentText(options.master);
  q.address = address;
  q.length = image.length;
  if (lift) q.lift = result.region;
  const std::string lifting =
      lift ? fmt::format(" (lifting the protection of {})",
                         rangeText(result.region.first, result.region.second))
           : std::string();
  q.summary = fmt::format("writing {} ({}) over the instrument's {}{}", image.path, q.file,
                          q.instrument, lifting);
  const std::string name = image.design();
  q.request = fmt::format(
      "writing {} ({}, {} bytes) into the configuration flash at 0x{:08x}{} replaces the "
      "instrument's firmware",
      image.path,
      image.check.header ? fmt::format("design '{}'", name.empty() ? "-" : name) : "raw data",
      image.length, address, lifting);
  q.prompt = fmt::format(
      "File        {}: {}\nInstrument  {}\nWrite this image into the configuration flash at "
      "0x{:08x}{}? [y/N] ",
      image.path, q.file, q.instrument, address, lifting);
  // A missing confirm callback is a refusal. A callback that throws refuses too, and its exception
  // leaves writeFirmware before the flash is touched.
  if (!options.confirm) refuse(q.request + ": not confirmed");
  options.confirm(q);

  // The write and the read-back run on a worker; this thread reports progress and passes a stop
  // on. The protection goes back on every way out of the worker.
  std::atomic<bool> stop{false};
  // The file is opened on this thread before the worker exists, so an unreadable file throws with
  // nothing touched; the worker reads `in` by reference.
  std::ifstream in(image.path, std::ios::binary);
  if (!in) throw Error(Condition::io, image.path + ": can't open the file");
  // Once before the start, so that a display shows the write from its first byte; a stop here
  // touches nothing.
  if (options.progress && !options.progress(0, image.length)) {
    result.stopped = true;
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  // The worker captures everything by reference; this works because job.get() is reached on every
  // path out of the polling loop, including a throwing callback.
  auto job = std::async(std::launch::async, [&] {
    FirmwareWriteResult o;
    try {
      std::optional<V4::ProtectionLift> lifted;
      try {
        // Constructing the lift lifts the protection. restore() is called explicitly after the
        // inner try, so both a normal end and a thrown write reach it and its error can be kept.
        if (lift) lifted.emplace(*v4);
        o.protectionLifted = lifted.has_value();
        // started is set only after the lift succeeded; a failed lift leaves it false, and
        // firmwareFailure says nothing was erased.
        o.started = true;
        FileWindow window(in, image.offset, image.length, &stop, 16 * 1024);
        std::istream data(&window);
        // BIN is passed because the window already skips any header. Only the v4 updater is given
        // the address.
        o.failed = v4 ? v4->write(data, BitstreamUpdaterModule::BIN, address)
                      : updater.write(data, BitstreamUpdaterModule::BIN);
        o.complete = !o.failed && !stop;
        // seconds is taken before the read-back, so it measures the write alone.
        o.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (o.complete && v4 && options.verify) {
          // A stop during the read-back leaves verified unset. Otherwise verified is true when
          // nothing differs, and mismatch holds the first differing address or 0.
          if (const auto differs = compare(*v4, image, address, &stop)) {
            o.verified = !differs->has_value();
            o.mismatch = differs->value_or(0);
          }
        }
      } catch (const xfer_defs::device_disconnected&) {
        o.disconnected = true;
        o.error = "the instrument disconnected";
      } catch (const std::exception& e) {
        o.error = e.what();
      }
      if (lifted) {
        try {
          lifted->restore();
        } catch (const std::exception& e) {
          o.restoreError = e.what();
        }
      }
    } catch (const std::exception& e) {
      o.restoreError = e.what();
    }
    return o;
  });

  std::exception_ptr callbackError;
  // The updater's counter is clamped to the image length so progress never reports more than
  // total.
  const auto done = [&] { return std::min<std::uint64_t>(updater.progress(), image.length); };
  // The loop polls every options.interval; without a progress callback it only waits for the
  // worker.
  while (job.wait_for(options.interval) != std::future_status::ready) {
    if (!options.progress) continue;
    try {
      if (!options.progress(done(), image.length)) break;
    } catch (...) {
      // The callback's exception is held until the worker has finished and the protection is
      // restored.
      callbackError = std::current_exception();
      break;
    }
  }
  // Only a worker still running when the loop was left counts as stopped; the flag then makes the
  // write and the compare give up.
  const bool stopping = job.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  if (stopping) stop = true;
  FirmwareWriteResult o = job.get();
  result.started = o.started;
  // A complete write counts the full length; otherwise the updater's clamped counter is used.
  result.written = o.complete ? image.length : done();
  result.seconds = o.seconds;
  result.complete = o.complete;
  // An updater failure reported while stopping is counted as the stop, not as a failure.
  result.failed = o.failed && !stopping;
  result.stopped = stopping;
  // A stop hides the worker's error text unless the instrument disconnected.
  result.error = stopping && !o.disconnected ? std::string() : o.error;
  result.disconnected = o.disconnected;
  result.verified = o.verified;
  result.mismatch = o.mismatch;
  result.protectionLifted = o.protectionLifted;
  result.restoreError = o.restoreError;
  // options.disconnected is asked only about a started, incomplete write not already explained by
  // a stop or a disconnect.
  if (result.started && !result.complete && !result.stopped && !result.disconnected &&
      options.disconnected && options.disconnected()) {
    result.disconnected = true;
    result.error = "the instrument disconnected";
  }
  // The saved exception goes out in place of the result, after the protection was put back.
  if (callbackError) std::rethrow_exception(callbackError);
  // The closing (total, total) call is made only for a result that is ok().
  if (result.ok() && options.progress) options.progress(image.length, image.length);
  return result;
}

std::optional<std::uint64_t> firstDifference(BitstreamUpdaterModule_v4& flash,
                                             const FirmwareImage& image, std::uint32_t address) {
  // With no stop flag, compare never takes its stop path, so the outer optional is always engaged.
  return *compare(flash, image, address, nullptr);
}

std::string firmwareFailure(const FirmwareWriteResult& r, const FirmwareWording& w) {
  if (r.ok()) return {};
  const auto& path = r.image.path;
  // Cases are tried in order: stopped before start, failed before start, cut write, read-back
  // difference, read-back error, restore error, and last a stop during read-back.
  if (!r.started && r.stopped) {
    return fmt::format("writing {} was stopped before it started; the flash was not touched", path);
  }
  if (!r.started) {  // lifting the protection failed
    return fmt::format("writing {} failed before anything was erased ({}){}", path, r.error,
                       r.restoreError.empty() ? std::string() : "; " + lowerFirst(r.restoreError));
  }
  // The suffix confirms the lifted range is protected again, or gives the restore error in its
  // place.
  const std::string protection = !r.protectionLifted ? std::string()
                                 : r.restoreError.empty()
                                     ? fmt::format("; the protection {} is back in place",
                                                   rangeText(r.region.first, r.region.second))
                                     : "; " + lowerFirst(r.restoreError);
  if (!r.complete) {
    // A cut write leaves part of the image in the flash.
    const std::string why = r.disconnected     ? "the instrument disconnected"
                            : r.stopped        ? "interrupted"
                            : !r.error.empty() ? r.error
                                               : "the updater reported an error; " + w.logHint;
    const std::string subject = w.subject.empty() ? path : w.subject;
    const std::string recovery = fmt::format(
        "{}write the file again{} before powering it off; if it no longer answers, reprogram the "
        "flash over JTAG{}",
        r.disconnected ? "reconnect it and " : "",
        w.rewrite.empty() ? std::string() : " (" + w.rewrite + ")", protection);
    // Clause wording puts everything in one ';'-joined text; sentence wording starts the recovery
    // as a new, capitalised sentence.
    if (w.clauses) {
      return fmt::format(
          "writing {} failed ({}): the flash now holds a partial image at 0x{:08x} ({} of {} "
          "bytes written) and the instrument will not configure from it; {}",
          subject, why, r.address, r.written, r.image.length, recovery);
    }
    return fmt::format(
        "writing {} failed after {} of {} bytes ({}): the flash now holds a partial image at "
        "0x{:08x} and the instrument will not configure from it. {}",
        subject, r.written, r.image.length, why, r.address, upperFirst(recovery));
  }
  // Only an engaged false matches here; an unset verified means no read-back was done.
  if (r.verified == false) {
    return fmt::format("read-back differs from {} at flash address 0x{:08x}{}", path, r.mismatch,
                       protection);
  }
  // The write completed, so an error here came from the read-back.
  if (!r.error.empty()) {
    return fmt::format("wrote {}, but reading it back failed ({}){}", path, r.error, protection);
  }
  if (!r.restoreError.empty()) {
    return fmt::format("wrote {}, but {}", path, lowerFirst(r.restoreError));
  }
  // Stopped while it was read back: the image is whole.
  return fmt::format("wrote {}; reading it back was stopped{}", path, protection);
}

}  // namespace tdc
