// Time-tag files written by TTMModule::file_writer: reading binary files back, and the text
// layout shared by the CSV writer and converters.
//
// Binary file: an 80-byte header of ten little-endian 64-bit words
//
//   0 magic 0x69B58C9FF09A8CE2     5 conversion factor (0: TDC LSB units)
//   1 header length in words (10)  6 fine bits
//   2 acquisition start, ms (UTC)  7 channel count
//   3 file index                   8 final flag (1: rewritten when the recording ended)
//   4 TDC period in fs             9 lost events if final, else all ones
//
// then 9-byte records: byte 0 = channel, bit 7 set for a RISING edge; bytes 1..8 = timestamp.
//
// The unit of a timestamp is always (period / 2^fine bits) * (2^64 / conversion factor), or one
// TDC LSB when the factor is 0. A time-tagging module whose LSB is 2^X TDC LSBs (X != 0) has no
// word of its own in the header: its files carry the factor relative to the TDC LSB
// (fileConversionFactor), so that every reader of the header finds the right unit.
//
//   TTMFileReader file("run_000.ttm");
//   std::vector<tdc::TimeTag> batch;
//   while (file.read(batch, 65536) != 0) { ... batch ... }
#pragma once

#include "tdcexport.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "timetag.h"

// A file that is not a time-tag file, or whose header is cut short.
struct TDC_API TTMFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the records of one binary time-tag file in order (see the file comment). Not
// thread-safe: use an object from one thread at a time.
class TDC_API TTMFileReader {
 public:
  // One time tag: channel, edge and timestamp (in header::unitFs() units).
  using measurement = tdc::TimeTag;

  // The file's header, word by word.
  struct header {
    std::uint64_t headerWords = 0;        // 10
    std::int64_t acquisitionStartMs = 0;  // since 1970-01-01 UTC
    std::uint64_t fileIndex = 0;          // 0 for the first file of a recording
    std::uint64_t tdcPeriodFs = 0;        // TDC clock period, femtoseconds
    std::uint64_t conversionFactor = 0;   // 0: timestamps in TDC LSB
    std::uint64_t fineBits = 0;           // TDC LSB = period / 2^fineBits
    std::uint64_t channelCount = 0;       // channels of the TDC
    bool final = false;                   // rewritten when the recording ended cleanly
    // Known only in a final header.
    std::optional<std::uint64_t> lostEvents;

    // Length of a timestamp unit in femtoseconds.
    double unitFs() const;
  };

  // Opens a file and reads its header. Throws TTMFileError when it can't be opened, when the
  // magic number or header length is wrong, or when the header is cut short.
  explicit TTMFileReader(const std::string& path);
  // The same over a seekable stream.
  explicit TTMFileReader(std::unique_ptr<std::istream> in);
  ~TTMFileReader();
  // Takes over the file and the read position.
  TTMFileReader(TTMFileReader&&) noexcept;
  // Closes this file and takes over the other's file and read position.
  TTMFileReader& operator=(TTMFileReader&&) noexcept;

  // The header read when the file was opened.
  const header& get_header() const { return header_; }
  // Complete records in the file, and bytes after the last complete one (a recording that
  // stopped in the middle of a record).
  std::uint64_t record_count() const { return records_; }
  // Bytes of an incomplete last record (0 to 8); they are never read.
  std::uint64_t trailing_bytes() const { return trailing_; }

  // Replaces `out` with the next records, at most `max` (> 0) of them; returns how many.
  // 0 at the end. Throws TTMFileError when the file can't be read any more.
  std::size_t read(std::vector<measurement>& out, std::size_t max);
  // The next record; false at the end.
  bool next(measurement& m);

 private:
  void readHeader();

  std::unique_ptr<std::istream> in_;
  header header_;
  std::uint64_t records_ = 0;
  std::uint64_t trailing_ = 0;
  std::uint64_t consumed_ = 0;  // records read so far
  std::vector<char> chunk_;
  std::vector<measurement> pending_;
  std::size_t pendingPos_ = 0;
};

namespace ttmfile {

// Text layout of a CSV time-tag file.
struct TDC_API csv_header {
  std::int64_t acquisitionStartTicks = 0;  // 100-ns ticks since 1970-01-01 UTC
  std::uint64_t fileIndex = 0;             // 0 for the first file of a recording
  std::uint64_t tdcPeriodFs = 0;           // TDC clock period, femtoseconds
  std::uint64_t fineBits = 0;              // TDC LSB = period / 2^fineBits
  std::uint64_t conversionFactor = 0;      // as in the binary header (0: TDC LSB)
  std::uint64_t channelCount = 0;          // channels of the TDC
};
// The four comment lines, each ending in a newline.
TDC_API std::string csvHeader(const csv_header& h);
// Appends one line "channel,R|F,timestamp\n" to `out`; returns its length.
TDC_API std::size_t appendCsvLine(std::string& out, const tdc::TimeTag& m);

// The conversion factor a file header carries for timestamps that a time-tagging module with
// LSB exponent `lsbExponent` delivered under its conversion factor `moduleFactor` (0: in its own
// LSB of 2^lsbExponent TDC LSBs). The header's factor relates the unit to the TDC LSB:
// moduleFactor / 2^X, or 2^(64 - X) when the module did not convert. X = 0 keeps the module's
// factor as it is.
TDC_API std::uint64_t fileConversionFactor(std::uint64_t moduleFactor, unsigned int lsbExponent);

// The record of a binary file.
TDC_API void encodeRecord(char* out, const tdc::TimeTag& m);
// The time tag of the 9-byte record at `in` (channel from bits 0-6 of byte 0).
TDC_API tdc::TimeTag decodeRecord(const char* in);

// Writes a binary file's records as a CSV file (header from the binary header). Throws
// TTMFileError when the output can't be written.
TDC_API void convertToCsv(TTMFileReader& in, std::ostream& out);

// The widest field for the file index a pattern may have (a 64-bit index has 20 digits).
constexpr unsigned int kMaxIndexWidth = 20;

// Checks the names of a recording of `files` files (1 to 65535) before any is made: with one
// file `path` is the name; with more it is a pattern with exactly one field for the file index,
// "{}" or "{:[[fill]align][sign][#][0][width][type]}" with a width of at most kMaxIndexWidth and
// an integer type (d, x, X, o, b, B), and "{{" / "}}" for braces. Every name it gives must fit
// the file system: each part of the path at most NAME_MAX (255) bytes, the whole at most
// PATH_MAX - 1. Nothing is formatted before the pattern passed, so that no pattern makes a
// huge name. Throws std::invalid_argument "Invalid file name format: ..." naming the limit.
TDC_API void checkFileNames(const std::string& path, std::uint64_t files);
// The name of file `index` (checkFileNames first): `path` itself for a recording of one file.
TDC_API std::string fileName(const std::string& path, std::uint64_t files, std::uint64_t index);
// The first of the recording's names (index 0 to files - 1, checkFileNames first) that is an
// existing file (or a link to one, or a dangling link), or empty when none is: a new recording
// must not replace a file of an earlier one, whichever of its files it would be. Devices and
// pipes don't count.
TDC_API std::string existingFile(const std::string& path, std::uint64_t files);
// The refusal of a recording whose file `name` exists, in every interface's words.
TDC_API std::string existingFileMessage(const std::string& name);
// The warning of a binary file of `fileSize` bytes that ends `trailingBytes` (1 to 8) into a
// record, as a recording cut off while it wrote leaves it: names the file, the offset where the
// partial record starts and the bytes it lacks. Its complete records are read, as those of a
// file without its final header are. Empty when `trailingBytes` is 0.
TDC_API std::string partialRecordWarning(const std::string& path, std::uint64_t fileSize,
                                         std::uint64_t trailingBytes);

}  // namespace ttmfile
