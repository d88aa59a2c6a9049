// Time-tag recordings as Photon-HDF5 (version 0.5), the HDF5 layout that photon-counting
// analysis tools read.
//
// Layout written (every node with the attribute TITLE, its field's description in the format's
// definition; scalars and strings readable by PyTables as numbers and byte strings):
//   /  attributes format_name "Photon-HDF5", format_version "0.5", format_title, format_url
//   /description, /acquisition_duration (s, from the first to the last tag)
//   /photon_data/timestamps (int64), /photon_data/detectors (uint8),
//   /photon_data/timestamps_specs/timestamps_unit (s)
//   /photon_data/nanotimes (uint32, time since the last SYNC tag; 2^32 - 1 before the first one
//   or when it is further away) with /photon_data/nanotimes_specs (tcspc_unit, tcspc_num_bins,
//   tcspc_range) and /photon_data/measurement_specs (measurement_type "generic",
//   laser_repetition_rate), when a SYNC period is given: the SYNC is taken for a pulsed source
//   (/setup/excitation_cw [false], /setup/laser_repetition_rates)
//   /setup (num_pixels, num_spots, num_spectral_ch, num_polarization_ch, num_split_ch,
//   modulated_excitation, lifetime, excitation_alternated, detectors/{id, id_hardware, label,
//   counts, module})
//   /identity: this software and the instrument's serial number, the file's name and full path
//   /provenance: the source file converted (name, full path, times), or the acquisition
//   /user/tdc: the timing of the native header, so that a file converts back exactly
//
// Detector numbers: a tag of channel c is detector c for a RISING edge and 128 + c for a FALLING
// edge; channel 0 is the SYNC input, so detector 0 marks the SYNC (excitation) pulses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/ttmfile.h"
#include "timetag.h"

namespace tdcformats {

using Tag = tdc::TimeTag;

inline constexpr std::uint8_t kFallingDetector = 128;
inline std::uint8_t detectorOf(const Tag& t) {
  return static_cast<std::uint8_t>((t.channel & 0x7F) |
                                   (t.edge == Tag::FALLING ? kFallingDetector : 0));
}

struct PhotonHdf5Info {
  // Timing of the tags (unitFs() is the timestamp unit) and the native header's values.
  TTMFileReader::header header;
  std::string serial;              // the instrument's serial number, when known
  std::string description;         // /description
  std::string sourceFile;          // /provenance/filename: the recording converted, if any
  std::uint64_t syncPeriod = 0;    // in timestamp units; nonzero: nanotimes are written
  int deflate = -1;                // 0..9 compresses the photon data; < 0 stores it plain
  std::uint64_t chunk = 1u << 16;  // tags per chunk
};

class PhotonHdf5Writer {
 public:
  // Creates (truncates) the file and writes the metadata known up front. Throws h5::Error.
  PhotonHdf5Writer(const std::string& path, PhotonHdf5Info info);
  ~PhotonHdf5Writer();
  PhotonHdf5Writer(const PhotonHdf5Writer&) = delete;
  PhotonHdf5Writer& operator=(const PhotonHdf5Writer&) = delete;

  void write(const Tag* tags, std::size_t n);
  void write(const std::vector<Tag>& tags) { write(tags.data(), tags.size()); }
  // Writes what is buffered and the closing fields, and closes the file; throws h5::Error on a
  // failure. `lostEvents` goes to /user/tdc when known.
  void close(std::optional<std::uint64_t> lostEvents = std::nullopt);
  std::uint64_t count() const { return count_; }
  const std::string& path() const { return path_; }

 private:
  struct Impl;
  void flush();
  void writeClosingFields(std::optional<std::uint64_t> lostEvents);
  std::unique_ptr<Impl> d_;
  std::string path_;
  std::uint64_t count_ = 0;
};

// Reads the tags of a Photon-HDF5 file (ours or another tool's) with random access by tag index.
// Timestamps of any integer type are read exactly (unsigned ones up to 2^64 - 1; int64 ones keep
// their bits, as this writer stores times of 2^63 units or more); detectors of any integer type
// from 0 to 255 map as above; without a detectors dataset the file's single detector is taken
// from /setup/detectors/id. Anything else (floating-point timestamps, detectors as strings, a
// detector out of range, a negative timestamp of a narrower type) is h5::BadData naming the
// dataset and what was expected.
class PhotonHdf5Reader {
 public:
  explicit PhotonHdf5Reader(const std::string& path);  // throws h5::Error
  ~PhotonHdf5Reader();
  PhotonHdf5Reader(PhotonHdf5Reader&&) noexcept;
  PhotonHdf5Reader& operator=(PhotonHdf5Reader&&) noexcept;

  // Timing as a native header (from /user/tdc, or made up from timestamps_unit).
  const TTMFileReader::header& header() const { return header_; }
  double unitSeconds() const { return unitSeconds_; }
  std::uint64_t count() const { return count_; }
  const std::string& serial() const { return serial_; }
  // Tags [first, first + n) into `out` (replaced).
  void read(std::uint64_t first, std::size_t n, std::vector<Tag>& out);
  std::uint64_t timestampAt(std::uint64_t i);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
  TTMFileReader::header header_;
  double unitSeconds_ = 0;
  std::uint64_t count_ = 0;
  std::string serial_;
};

// True when the file starts with the HDF5 signature.
bool isHdf5File(const std::string& path);

}  // namespace tdcformats
