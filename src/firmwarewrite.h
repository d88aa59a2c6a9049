// Writing a bitstream file into the configuration flash, the way every program should: the file
// and the target checked before anything is erased, a confirmation asked with one question, the
// write and its read-back on a worker thread while the caller shows progress, the chip's
// protection lifted only when asked and put back on every way out (an error, a disconnect, a
// stop), and one outcome that says what the flash holds now.
//
//   auto image = tdc::checkFirmwareFile("top.bit", BitstreamUpdaterModule::AUTO, wording);
//   tdc::FirmwareWriteOptions o;
//   o.confirm = [](const tdc::FirmwareQuestion& q) { ... throw to refuse ... };
//   o.progress = [](std::uint64_t done, std::uint64_t total) { ...; return true; };
//   const auto result = tdc::writeFirmware(updater, image, o);
//   if (const auto why = tdc::firmwareFailure(result, wording); !why.empty()) ...
#pragma once

#include "tdcexport.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "modules/bitstreamupdatermodule.h"

class BitstreamUpdaterModule_v4;
class TDCMasterModule;

namespace tdc {

// How a front end names its options and its tools in the texts of a firmware write: the texts are
// the library's, the names of the knobs the user turns are the front end's.
struct FirmwareWording {
  // The option that writes a file raw ("--format bin", "format='bin'").
  std::string formatBin = "format='bin'";
  // The option that places the image ("--address", "address").
  std::string address = "address";
  // The option that lifts the chip's protection for the write ("unprotect=True"); empty when the
  // front end has none (the refusal then offers nothing).
  std::string unprotect = "unprotect=True";
  // How a failed write is named at the start of its text; empty: "writing PATH".
  std::string subject;
  // Where the updater's own error is to be seen ("the log says which").
  std::string logHint = "the log says which";
  // The command that writes the file again, said in the recovery text; empty: none.
  std::string rewrite;
  // Texts as clauses after ';' (the C interface) instead of sentences.
  bool clauses = false;
};

// What a bitstream file holds: a bitfile (its header and configuration data), raw configuration
// data, or a damaged bitfile (starts like one, but its header can't be read).
struct TDC_API FirmwareImage {
  std::string path;                         // the file
  std::uint64_t size = 0;                   // bytes of the file
  BitstreamUpdaterModule::FileCheck check;  // the header, or why there is none
  std::uint64_t offset = 0;                 // first byte of configuration data
  std::uint64_t length = 0;                 // bytes of configuration data

  // "bit", "raw" or "damaged".
  const char* format() const;
  // The design name of a bitfile; empty when there is none.
  std::string design() const;
  // When a bitfile was built, local time ("2024-05-31 17:48:37"); empty for raw data.
  std::string buildTime() const;
  // "design tdc_top, part 7a100tfgg484, built 2024-05-31 17:48:37, 1000 bytes", or what raw
  // data is.
  std::string description() const;
};

// Reads what the file holds; touches no instrument. Throws Error: invalid_argument ("PATH: can't
// open the file"), io ("PATH: read error").
TDC_API FirmwareImage inspectFirmware(const std::string& path);

// inspectFirmware and the file's checks for a write in `format`: a file that is no bitfile when
// BIT is asked for, a damaged bitfile (unless BIN), no configuration data. BIN takes the whole
// file as data. Throws Error (invalid_argument, io) with the wording's option names.
TDC_API FirmwareImage checkFirmwareFile(const std::string& path,
                                        BitstreamUpdaterModule::fileFormat format,
                                        const FirmwareWording& wording = {});

// What the caller is asked before the flash is touched.
struct FirmwareQuestion {
  std::string path;           // the file
  std::string file;           // FirmwareImage::description()
  std::string instrument;     // what it replaces: "firmware TAG, built TIME"
  std::uint32_t address = 0;  // where the image goes
  std::uint64_t length = 0;   // configuration bytes
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lift;  // protection lifted for it
  // "writing PATH (FILE) over the instrument's INSTRUMENT"
  std::string summary;
  // "writing PATH (design 'NAME', N bytes) into the configuration flash at 0xADDR replaces the
  // instrument's firmware"
  std::string request;
  // The lines to show before a yes/no answer, ending in "? [y/N] ".
  std::string prompt;
};

// How to write.
struct FirmwareWriteOptions {
  // Flash address of the image (version 4 updaters; default the updater's image start).
  std::optional<std::int64_t> address;
  // Lift the chip's protection when the image runs into the protected region (put back after).
  bool unprotect = false;
  // Read the image back and compare (version 4 updaters).
  bool verify = true;
  // Asked once every check passed, before anything is erased; throws to refuse. Without one the
  // write is refused (Error invalid_argument).
  std::function<void(const FirmwareQuestion&)> confirm;
  // Called on the calling thread with (0, total) before anything is touched, about every
  // `interval` while the image is written, and with (total, total) after a write that went
  // through. False stops the write; an exception stops it too and is thrown again once the
  // protection is back.
  std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
  // How often progress is called while the image is written.
  std::chrono::milliseconds interval{100};
  // The master module of the instrument, whose firmware the question names (none: "unknown").
  const TDCMasterModule* master = nullptr;
  // Asked after a failure: did the instrument go away (beside a disconnect the link threw)?
  std::function<bool()> disconnected;
  // The front end's option names in the refusals.
  FirmwareWording wording;
};

// How a write went. Errors before the write started are thrown; everything after is said here.
struct FirmwareWriteResult {
  FirmwareImage image;        // what was written
  std::uint32_t address = 0;  // where in the flash
  bool started = false;       // the write began: the flash may have been touched
  std::uint64_t written = 0;  // configuration bytes programmed
  double seconds = 0;         // the write, without the read-back
  bool complete = false;      // the whole image was programmed
  bool failed = false;        // the updater reported an error (its log says which)
  std::string error;          // an exception of the write
  bool disconnected = false;  // the instrument went away
  bool stopped = false;       // the progress callback stopped it
  // Read back and compared: true, false (see mismatch), none when not read back.
  std::optional<bool> verified;
  std::uint64_t mismatch = 0;     // flash address of the first byte that differs
  bool protectionLifted = false;  // the chip's protection was lifted for the write
  std::pair<std::uint32_t, std::uint32_t> region{0, 0};  // the protection lifted
  std::string restoreError;                              // the protection could not be put back

  // Written, read back when asked and equal, protection back in place.
  bool ok() const {
    return started && complete && !stopped && error.empty() && !disconnected &&
           restoreError.empty() && verified.value_or(true);
  }
};

// Writes the image with the updater: checks the address (only a version 4 updater takes one;
// within 32 bits), the fit in the flash and the protected region (refused unless
// options.unprotect), then asks options.confirm, then writes, reads back, puts the protection
// back. Throws Error(invalid_argument) for a refused check and whatever options.confirm throws;
// nothing is erased then.
TDC_API FirmwareWriteResult writeFirmware(BitstreamUpdaterModule& updater,
                                          const FirmwareImage& image,
                                          const FirmwareWriteOptions& options);

// Reads the image's place in the flash back and compares it with the file's data, a piece at a
// time: the flash address of the first byte that differs, none when all are equal. Throws
// Error(io) when the file can't be read, what the flash read throws.
TDC_API std::optional<std::uint64_t> firstDifference(BitstreamUpdaterModule_v4& flash,
                                                     const FirmwareImage& image,
                                                     std::uint32_t address);

// What went wrong in words, including what the flash holds now and how to get out of it; empty
// when result.ok().
TDC_API std::string firmwareFailure(const FirmwareWriteResult& result,
                                    const FirmwareWording& wording = {});

}  // namespace tdc
