// A recording as one stream of tags, whatever its files: the native binary format or
// Photon-HDF5, one file or a rotated series, whole or cut by time.
//
//   auto files = tdcformats::expandRecording({"run_{:03d}.ttm"});   // or a glob, or a list
//   tdcformats::Series series(files, {.from = 60.0, .to = 120.0});   // seconds after the first tag
//   std::vector<tdcformats::Tag> batch;
//   while (series.read(batch, 65536) != 0) { ... }
//
// A time cut finds its first file and record without reading what lies before: an index of
// the series (each file's size, tag count, earliest and latest time, how late its records come
// at most, and header) is kept beside the first file as ".NAME.tdcindex". The index is built by
// reading every file once. Before it is used its own checksum, each file's size and time stamp,
// and the records it names (the earliest and latest, a sample spread over each file) are checked;
// an index that does not match is built again, with a warning. Inside a file the first record
// of a cut is found by bisection: a recording holds its records in time order but for a few that
// come late, and the cut allows for the latest of them, so that it is exact either way.
//
// A file missing from the middle of a series (its file index skipped) is an error naming it,
// unless Options::skipMissing asks to read the rest; then warnings() says what is left out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "photonhdf5.h"

namespace tdcformats {

// A recording that can't be read: names the file and the reason.
struct RecordingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A file whose content its format does not allow (a dataset of another type, a detector number
// out of range ...), as opposed to one that could not be read: a bad input, named with what was
// expected.
struct BadRecording : RecordingError {
  using RecordingError::RecordingError;
};
// A series with files missing in its middle (read it with Series::Options::skipMissing).
struct MissingFilesError : RecordingError {
  using RecordingError::RecordingError;
};

// A time cut that can't hold a tag or is not a time: refused before anything is read.
struct BadCut : RecordingError {
  using RecordingError::RecordingError;
};

// Checks a cut [from, to) in seconds after the recording's earliest tag: each bound a finite
// time of 0 s or more, and `to` later than `from` (0 s when not given), so that the cut can
// hold a tag. Throws BadCut naming the bound by the interface's own word for it (`fromName`,
// `toName`: "--from-time", "start" ...), the value given and the limit. Series checks every cut
// with it; an interface calls it first to name its own arguments.
void checkCut(std::optional<double> from, std::optional<double> to,
              std::string_view fromName = "start", std::string_view toName = "stop");

// The formats a recording is written in.
enum class FileFormat { Binary, Csv, PhotonHdf5 };
// "binary", "CSV" or "Photon-HDF5".
const char* formatName(FileFormat format);
// The format a file name's extension stands for, whatever its case: .ttm and .bin binary time
// tags, .csv CSV, .h5 and .hdf5 Photon-HDF5; none for any other extension or none at all.
std::optional<FileFormat> formatOfName(std::string_view path);
// The format to write `path` (a file name or a numbering pattern) in: `given` when given, else
// the one its extension stands for, else `fallback`. A given format that the name's extension
// contradicts is refused with std::invalid_argument naming both, so that no file's name lies
// about what it holds.
FileFormat recordingFormat(std::string_view path, std::optional<FileFormat> given,
                           FileFormat fallback = FileFormat::Binary);

// One file of a recording, either format, with random access by tag index.
class TagFile {
 public:
  // Opens either format by its content. Throws RecordingError.
  static std::unique_ptr<TagFile> open(const std::string& path);
  virtual ~TagFile() = default;
  virtual const TTMFileReader::header& header() const = 0;
  virtual std::uint64_t count() const = 0;
  // Tags [first, first + n) into `out` (replaced); fewer at the end.
  virtual void read(std::uint64_t first, std::size_t n, std::vector<Tag>& out) = 0;
  virtual std::uint64_t timestampAt(std::uint64_t i) = 0;
  virtual bool isHdf5() const = 0;
  virtual std::string serial() const { return {}; }
};

// The files named by each argument: an existing file as it is; a path with a numbering field
// as the writer names its files ("run_{:03d}.ttm": every index the writer can give that exists,
// the pattern checked by ttmfile::checkFileNames first); or a shell pattern ("run_*.ttm",
// sorted). Throws RecordingError when an argument names nothing or is not a good pattern.
std::vector<std::string> expandRecording(const std::vector<std::string>& args);

class Series {
 public:
  struct Options {
    // Seconds after the earliest tag of the recording: the cut [from, to).
    std::optional<double> from;
    std::optional<double> to;
    // Keep the index beside the recording (false: build it in memory only).
    bool writeIndex = true;
    // Read a series with files missing in its middle (else a RecordingError names them).
    bool skipMissing = false;
  };

  // Files missing from the series (with Options::skipMissing).
  struct Gap {
    std::uint64_t firstIndex = 0;      // file index of the first file missing
    std::uint64_t files = 0;           // how many are missing there
    std::vector<std::string> missing;  // their names as far as they can be told (at most 3)
    std::string before, after;         // the files present on either side
    double seconds = 0;                // time between the last tag before and the first after
    double tags = 0;                   // tags left out, estimated from the files on either side
  };

  // Puts the files in file-index order and checks that they belong together. Throws
  // RecordingError naming the file.
  Series(std::vector<std::string> files, Options options);
  explicit Series(std::vector<std::string> files) : Series(std::move(files), Options{}) {}
  ~Series();
  Series(Series&&) noexcept;
  Series& operator=(Series&&) noexcept;

  const TTMFileReader::header& header() const;
  double unitSeconds() const;
  std::string serial() const;
  // All tags of the recording, and the time of its first tag.
  std::uint64_t count() const;
  std::uint64_t origin() const;
  // The time of the latest tag of the recording (its origin() when it holds none).
  std::uint64_t latest() const;
  // The files in playing order.
  std::vector<std::string> names() const;

  // Starts reading again from the beginning of a new cut (seconds after the earliest tag, as in
  // Options); the index stays.
  void cut(std::optional<double> from, std::optional<double> to);
  // The next tags of the cut, at most max (> 0); 0 at the end.
  std::size_t read(std::vector<Tag>& out, std::size_t max);

  // Files opened for their tags (not for building the index), for checking what a cut touched.
  const std::vector<std::string>& filesRead() const;
  // Whether the index was taken from beside the recording rather than rebuilt.
  bool indexReused() const;
  // What the user should hear: files missing (with skipMissing), an index built again because
  // it did not match the files. One line each, without a trailing newline.
  const std::vector<std::string>& warnings() const;
  const std::vector<Gap>& gaps() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace tdcformats
