// The firmware module that writes a new FPGA configuration (bitstream) into the configuration
// flash, and the parser of bitstream files.
//
// A bitstream file is either raw configuration data or a bitfile: a fixed 13-byte prefix, keyed
// header fields (design information, part name, build date and time) and a field 'e' whose
// 4-byte length is followed by the configuration data. `create` picks the class that speaks the
// firmware's version: page windows for version 3, a request protocol over a flash chip for
// version 4.
#pragma once

#include "tdcexport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "modules/tdcsoftwaremodule.h"

class TDC_API BitstreamUpdaterModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "Bitstream updater".
  static const char* const NAME;
  // The firmware module type of every updater version (0x42535550).
  static const unsigned int TID;

  // How write reads its stream: raw configuration data (BIN), a bitfile (BIT), or a bitfile
  // when its header parses and raw data otherwise (AUTO).
  enum fileFormat : std::uint8_t { AUTO = 0, BIN = 1, BIT = 2 };

  // What a bitfile header says. Only dataStart matters to the updaters.
  struct BitfileHeader {
    // Field 'a': the design name under "Name", then its key=value pairs.
    std::map<std::string, std::string> designInfo;
    // Field 'b': the FPGA part the bitstream was built for.
    std::string partName;
    // Fields 'c' and 'd', read as local time.
    std::chrono::system_clock::time_point buildTime;
    // Bytes of configuration data announced by field 'e'.
    std::uint32_t dataLength = 0;
    // Stream position of the first configuration byte.
    std::streamoff dataStart = 0;
  };

  // Checks type identifier and presence.
  BitstreamUpdaterModule(hwlink& link, unsigned int index, TDCBackend& backend,
                         TDCSoftwareModule* const parent, std::shared_ptr<const Node> node,
                         Version supported);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Writes a bitstream file into the flash. True when the update failed.
  virtual bool write(std::istream& in, fileFormat format) = 0;
  // Bytes written so far by the running (or last) write. Safe from any thread.
  virtual std::uint64_t progress() = 0;

  // The class for the node's version: 3 -> v3; 4 -> the flash chip that metadata string 6
  // names (generic v4 otherwise). Throws VersionException for any other major number.
  static std::unique_ptr<BitstreamUpdaterModule> create(hwlink& link, unsigned int index,
                                                        TDCBackend& backend,
                                                        TDCSoftwareModule* const parent,
                                                        std::shared_ptr<const Node> node);

  // Parses a bitfile header starting at the stream's position and leaves the position where
  // it was. std::invalid_argument for a malformed header (every read is bounded by the field
  // lengths and the stream's end), std::runtime_error for an unreadable date.
  static BitfileHeader parseHeader(std::istream& in);

  // What a file holds, for a caller that wants to refuse a damaged one before writing it.
  struct FileCheck {
    std::optional<BitfileHeader> header;  // a readable bitfile header
    // Why the file is not read as a bitfile (empty when it is).
    std::string reason;
    // The file starts like a bitfile but its header can't be read (truncated, a data length
    // past the end of the file, a bad field): it is neither a usable bitfile nor raw data.
    bool damaged = false;
  };
  // Leaves the stream's position where it was.
  static FileCheck checkFile(std::istream& in);

 protected:
  // Positions the stream at the configuration data and answers the format found (BIN or BIT).
  // AUTO takes a stream whose header can't be parsed as raw data, after a warning.
  static fileFormat parseAndSeek(std::istream& in, fileFormat format);
};
