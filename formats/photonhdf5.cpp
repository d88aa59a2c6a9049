/*
 * Converts time tags to and from Photon-HDF5 0.5 files. The writer's constructor creates the file
 * with every field known at the start. write() then buffers timestamps, detector numbers and, when
 * a sync period is set, nanotimes, appending them to growable datasets each time the buffers fill.
 * close() flushes, writes the fields known only at the end (duration, detector table, lost events)
 * and releases every identifier. The reader checks the format name, the timestamp unit and the
 * photon arrays, builds a native header from /user/tdc or from the unit alone, and then serves
 * tags by index range.
 */
#include "photonhdf5.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "h5.h"
#include "tdcbackend.h"

namespace tdcformats {

namespace {

// Nanotime stored for a photon that has none: before the first SYNC pulse, earlier than the last
// pulse, or too far after it to fit below this value.
constexpr std::uint32_t kNoNanotime = 0xFFFFFFFFu;

// The description of each field, as Photon-HDF5 0.5 defines it: every node written carries its
// field's description in the attribute TITLE, which the format's validator compares word for
// word (and by which PyTables shows the node).
struct Field {
  const char* path;
  const char* description;
};
// Looked up by exact absolute path, leading slash included; the order of entries does not matter.
constexpr Field kFields[] = {
    {"/",
     "A file format for photon-counting detector based single-molecule spectroscopy "
     "experiments."},
    {"/acquisition_duration", "Measurement duration in seconds."},
    {"/description", "A user-defined comment describing the data file."},
    {"/photon_data", "Group containing arrays of photon-data."},
    {"/photon_data/timestamps",
     "Array of photon timestamps. Units specified in timestamps_units (defined in "
     "timestamps_specs/)."},
    {"/photon_data/detectors", "Array of pixel IDs for each timestamp."},
    {"/photon_data/nanotimes",
     "TCSPC photon arrival time (nanotimes). Units and other specifications are in "
     "nanotimes_specs group."},
    {"/photon_data/timestamps_specs", "Specifications for timestamps."},
    {"/photon_data/timestamps_specs/timestamps_unit",
     "Value of 1-unit timestamp-increment in seconds."},
    {"/photon_data/nanotimes_specs", "Group for nanotime-specific data."},
    {"/photon_data/nanotimes_specs/tcspc_unit",
     "Value of 1-unit nanotime-increment in seconds (TCSPC bin size)."},
    {"/photon_data/nanotimes_specs/tcspc_num_bins", "Number of TCSPC bins."},
    {"/photon_data/nanotimes_specs/tcspc_range", "TCSPC full-scale range in seconds."},
    {"/photon_data/measurement_specs",
     "Metadata necessary for interpretation of the particular type of measurement."},
    {"/photon_data/measurement_specs/measurement_type",
     "Name of the measurement the data represents."},
    {"/photon_data/measurement_specs/laser_repetition_rate",
     "Repetition rate of the pulsed excitation laser (in Hertz)."},
    {"/photon_data/measurement_specs/detectors_specs",
     "Mapping between the pixel IDs and the detection channels."},
    {"/setup", "Information about the experimental setup."},
    {"/setup/num_pixels", "Total number of detector pixels."},
    {"/setup/num_spots", "Number of excitation (or detection) \"spots\" in the sample."},
    {"/setup/num_spectral_ch", "Number of distinct spectral bands which are acquired."},
    {"/setup/num_polarization_ch", "Number of distinct polarization states which are acquired."},
    {"/setup/num_split_ch",
     "Number of distinct detection channels detecting the same spectral band and polarization. "
     "This value is > 1 when using a non-polarizing beam splitter."},
    {"/setup/modulated_excitation",
     "True (i.e. 1) if there is any form of excitation modulation of excitation wavelength (as "
     "in us-ALEX or PAX) or polarization. This field is also True for pulse-interleaved "
     "excitation (PIE) or ns-ALEX measurements."},
    {"/setup/excitation_alternated",
     "New in version 0.5. Indicates whether each excitation source is alternated (True, or 1) "
     "or not alternated (False, or 0)."},
    {"/setup/lifetime",
     "True (i.e. 1) if the measurement includes a nanotimes array of photon arrival times with "
     "respect to a laser pulse (as in TCSPC measurements)."},
    {"/setup/excitation_cw",
     "For each excitation source, this field indicates whether excitation is continuous wave "
     "(CW), True (i.e. 1), or pulsed, False (i.e. 0)."},
    {"/setup/laser_repetition_rates",
     "Repetition rates in Hz for each laser. CW lasers have a value of 0."},
    {"/setup/detectors",
     "Metadata relative to each detector's pixel. Each field is an array with size equal to the "
     "number of the detectors."},
    {"/setup/detectors/id", "Detector IDs as they appear on /photon_data/detectors."},
    {"/setup/detectors/id_hardware",
     "Original IDs assigned by the acquisition hardware to each detector."},
    {"/setup/detectors/label", "Labels (strings) describing each detector."},
    {"/setup/detectors/counts", "Total number of counts detected by each detector."},
    {"/setup/detectors/module", "The module's name each pixel belongs to."},
    {"/identity", "Information about the Photon-HDF5 data file."},
    {"/identity/filename",
     "Original file name of the current Photon-HDF5 file (i.e. file name at creation time)."},
    {"/identity/filename_full",
     "Original file name (with full path) of the current Photon-HDF5 file (i.e. full file name "
     "at creation time)."},
    {"/identity/creation_time", "Creation time of the current Photon-HDF5 file."},
    {"/identity/software", "Name of the software used to create the current Photon-HDF5 file."},
    {"/identity/software_version",
     "Version of the software used to create current the Photon-HDF5 file."},
    {"/identity/format_name", "Name of the file format."},
    {"/identity/format_version", "Version for the Photon-HDF5 format."},
    {"/identity/format_url", "Official URL for the Photon-HDF5 format."},
    {"/provenance", "Information about the original data file."},
    {"/provenance/filename",
     "File name of the original data file before conversion to Photon-HDF5."},
    {"/provenance/filename_full",
     "File name (with full path) of the original data file before conversion to Photon-HDF5."},
    {"/provenance/creation_time", "Creation time of the original data file."},
    {"/provenance/modification_time", "Time of last modification of the original data file."},
    {"/provenance/software", "Software used to save the original data file."},
    {"/provenance/software_version",
     "Version of the software used to save the original data file."},
    // The fields of this software, under /user (free in the format, described all the same).
    {"/user", "Fields of the software that wrote the file, outside the Photon-HDF5 definition."},
    {"/user/tdc", "The native time-tag file header, so that the file converts back exactly."},
    {"/user/tdc/instrument_serial", "Serial number of the TDC instrument."},
    {"/user/tdc/acquisition_start_ms", "Start of the acquisition, ms since 1970-01-01 UTC."},
    {"/user/tdc/file_index", "Index of the native file in its rotated recording."},
    {"/user/tdc/tdc_period_fs", "TDC clock period in femtoseconds."},
    {"/user/tdc/fine_bits", "Fine-time bits: the TDC LSB is the period / 2^fine_bits."},
    {"/user/tdc/conversion_factor",
     "Conversion factor of the native header (0: timestamps in TDC LSB)."},
    {"/user/tdc/channel_count", "Channels of the TDC."},
    {"/user/tdc/detectors", "How detector numbers map to the instrument's inputs."},
    {"/user/tdc/lost_events", "Tags the instrument lost during the acquisition."},
};

// Linear search, as the table is small and each path is looked up once. A missing path throws
// std::logic_error, which is not an h5::Error, so close() does not collect it as a library
// failure.
const char* descriptionOf(std::string_view path) {
  for (const auto& f : kFields) {
    if (path == f.path) return f.description;
  }
  // Every node this writer makes is in the table.
  throw std::logic_error("Photon-HDF5: no description for " + std::string(path));
}

// Sets TITLE of `node`, at `path` from the root, to its field's description.
void describe(const h5::Handle& node, std::string_view path) {
  h5::writeAttribute(node, "TITLE", descriptionOf(path));
}

// Local time as the format writes its times: "YYYY-MM-DD HH:MM:SS".
std::string timeText(std::time_t t) {
  // localtime_r is the POSIX reentrant form, so several writers on different threads do not share
  // the static result of std::localtime.
  std::tm local{};
  localtime_r(&t, &local);
  // 32 bytes hold the 19 characters of the pattern and its terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// The name at creation time for identity/filename_full: an absolute, textually normalised path,
// e.g. "/data/./runs/../x.h5" becomes "/data/x.h5". When the absolute path can't be made, the path
// is kept as given.
std::string fullPath(const std::string& p) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

// Splits on '/' only: "runs/a.h5" gives "a.h5", a name without a slash is returned whole, and a
// path ending in '/' gives "".
std::string baseName(const std::string& p) {
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Compares the first 8 bytes with the HDF5 format signature; a file shorter than 8 bytes or one
// that cannot be opened fails the read and gives false.
bool isHdf5File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char sig[8] = {};
  return in.read(sig, 8) && std::memcmp(sig, "\x89HDF\r\n\x1a\n", 8) == 0;
}

// State of one writer. ts, det and nano grow in step, one entry per tag, and are emptied together
// by flush().
struct PhotonHdf5Writer::Impl {
  h5::Handle file;
  h5::Handle photonData;
  h5::Appendable timestamps, detectors, nanotimes;
  PhotonHdf5Info info;
  double unitSeconds = 0;
  std::vector<std::int64_t> ts;
  std::vector<std::uint8_t> det;
  std::vector<std::uint32_t> nano;
  // Tags counted per detector number; 256 entries cover every uint8 that detectorOf can return, so
  // the index never runs out.
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(256, 0);
  // The last SYNC rising edge seen, from which nanotimes count; haveSync stays false until the
  // first one.
  bool haveSync = false;
  std::uint64_t lastSync = 0;
  // Timestamps of the first and last tag written, in arrival order, for acquisition_duration.
  std::uint64_t first = 0, last = 0;
  // Set at the start of close(), so a second close(), a later write() or the destructor does
  // nothing.
  bool closed = false;
};

namespace {

// Nodes made under the file's root by their path, each with its field's description.
struct Tree {
  // Refers to the file handle, so a Tree must not outlive it. Paths are passed relative to the
  // file to the h5 calls and made absolute by rooted() for the description lookup. Each dataset
  // handle returned is a temporary, closed at the end of its statement once TITLE is set.
  const h5::Handle& f;
  static std::string rooted(const char* p) { return std::string("/") + p; }
  h5::Handle group(const char* p) const {
    h5::Handle g = h5::createGroup(f, p);
    describe(g, rooted(p));
    return g;
  }
  // T selects the writeScalar overload (double, int64 or uint64), and so the stored type: a value
  // of another type must convert to one of them.
  template <typename T>
  void scalar(const char* p, T v) const {
    describe(h5::writeScalar(f, p, v), rooted(p));
  }
  void boolean(const char* p, bool v) const { describe(h5::writeBool(f, p, v), rooted(p)); }
  void text(const char* p, const std::string& v) const {
    describe(h5::writeString(f, p, v), rooted(p));
  }
  void texts(const char* p, const std::vector<std::string>& v) const {
    describe(h5::writeStrings(f, p, v), rooted(p));
  }
  template <typename T>
  void array(const char* p, const std::vector<T>& v) const {
    describe(h5::writeArray(f, p, v), rooted(p));
  }
  void booleans(const char* p, const std::vector<bool>& v) const {
    describe(h5::writeBoolArray(f, p, v), rooted(p));
  }
};

// "tdc", with the instrument that took the tags when it is known.
std::string softwareName(const std::string& serial) {
  // With serial "A12" this gives "tdc (instrument A12)"; the same name goes to identity/software
  // and provenance/software.
  return serial.empty() ? std::string("tdc") : "tdc (instrument " + serial + ")";
}

}  // namespace

// Every field known before the first tag is written here, so an error in it leaves no half-made
// writer but a file already created at `path`.
PhotonHdf5Writer::PhotonHdf5Writer(const std::string& path, PhotonHdf5Info info)
    : d_(std::make_unique<Impl>()), path_(path) {
  Impl& d = *d_;
  d.info = std::move(info);
  // Femtoseconds to seconds: a unit of 4000 fs gives 4e-12 s.
  d.unitSeconds = d.info.header.unitFs() * 1e-15;
  // The negated comparison also rejects NaN; this throws before any file is created.
  if (!(d.unitSeconds > 0)) throw h5::Error("the recording has no time unit");
  // A chunk setting of 0 would give empty buffers that write() never flushes, and an invalid HDF5
  // chunk, so at least 1 is used.
  const hsize_t chunk = std::max<std::uint64_t>(d.info.chunk, 1);
  // The capacity reserved here is the flush threshold write() reads back, so ts must not be
  // reserved or shrunk elsewhere.
  d.ts.reserve(chunk);
  d.det.reserve(chunk);
  d.file = h5::createFile(path);
  const h5::Handle& f = d.file;
  const Tree t{f};
  {
    // Scoped so the root group is closed as soon as its attributes are set.
    h5::Handle root = h5::openGroup(f, "/");
    describe(root, "/");
    h5::writeAttribute(root, "format_name", "Photon-HDF5");
    h5::writeAttribute(root, "format_version", "0.5");
    h5::writeAttribute(root, "format_title", "HDF5-based format for time-series of photon data.");
    h5::writeAttribute(root, "format_url", "http://photon-hdf5.org/");
  }

  // The caller's text when given, otherwise a sentence naming the instrument, or saying its serial
  // is unknown.
  t.text("description", !d.info.description.empty() ? d.info.description
                        : d.info.serial.empty()
                            ? std::string("Time tags of a TDC instrument (serial number unknown)")
                            : "Time tags of the TDC instrument " + d.info.serial);

  // syncPeriod is in timestamp units: 12500 units of 4e-12 s give 5e-8 s, so laser_repetition_rate
  // below is 2e7 Hz.
  const bool lifetime = d.info.syncPeriod != 0;
  const double syncPeriodSeconds = static_cast<double>(d.info.syncPeriod) * d.unitSeconds;
  // Kept open in Impl until close(): the appendable datasets below live in this group.
  d.photonData = t.group("photon_data");
  // Memory types are native, file types fixed little-endian, so the file reads the same on any
  // machine.
  d.timestamps = h5::Appendable(d.photonData, "timestamps", H5T_NATIVE_INT64, H5T_STD_I64LE, chunk,
                                d.info.deflate);
  // Growing datasets are described through their handle, as Tree only covers nodes written whole.
  describe(d.timestamps.dataset(), "/photon_data/timestamps");
  d.detectors = h5::Appendable(d.photonData, "detectors", H5T_NATIVE_UINT8, H5T_STD_U8LE, chunk,
                               d.info.deflate);
  describe(d.detectors.dataset(), "/photon_data/detectors");
  // The returned group handle is dropped at once, since later nodes are created by their full path
  // from the file.
  t.group("photon_data/timestamps_specs");
  t.scalar("photon_data/timestamps_specs/timestamps_unit", d.unitSeconds);
  if (lifetime) {
    // The SYNC input is taken for a pulsed excitation source: nanotimes count from its pulses.
    d.nano.reserve(chunk);
    d.nanotimes = h5::Appendable(d.photonData, "nanotimes", H5T_NATIVE_UINT32, H5T_STD_U32LE, chunk,
                                 d.info.deflate);
    describe(d.nanotimes.dataset(), "/photon_data/nanotimes");
    t.group("photon_data/nanotimes_specs");
    // Nanotimes are differences of timestamps, so one TCSPC bin is one timestamp unit and the
    // number of bins is the sync period in those units.
    t.scalar("photon_data/nanotimes_specs/tcspc_unit", d.unitSeconds);
    // Cast to int64 for the signed overload of writeScalar.
    t.scalar("photon_data/nanotimes_specs/tcspc_num_bins",
             static_cast<std::int64_t>(d.info.syncPeriod));
    t.scalar("photon_data/nanotimes_specs/tcspc_range", syncPeriodSeconds);
    t.group("photon_data/measurement_specs");
    t.text("photon_data/measurement_specs/measurement_type", "generic");
    t.scalar("photon_data/measurement_specs/laser_repetition_rate", 1.0 / syncPeriodSeconds);
    // One spectral band, one polarization, no split: no detector sets to name.
    t.group("photon_data/measurement_specs/detectors_specs");
  }

  {
    // num_pixels and /setup/detectors follow at the end, with the detectors the tags held.
    t.group("setup");
    t.scalar("setup/num_spots", std::int64_t{1});
    t.scalar("setup/num_spectral_ch", std::int64_t{1});
    t.scalar("setup/num_polarization_ch", std::int64_t{1});
    t.scalar("setup/num_split_ch", std::int64_t{1});
    t.boolean("setup/modulated_excitation", false);
    t.boolean("setup/lifetime", lifetime);
    // One-element arrays: a single excitation source, never alternated.
    t.booleans("setup/excitation_alternated", {false});
    // The pulsed-source fields are written only when nanotimes exist.
    if (lifetime) {
      t.booleans("setup/excitation_cw", {false});
      t.array("setup/laser_repetition_rates", std::vector<double>{1.0 / syncPeriodSeconds});
    }
  }
  const std::string software = softwareName(d.info.serial);
  {
    t.group("identity");
    t.text("identity/software", software);
    t.text("identity/software_version", TDCBackend::version());
    t.text("identity/filename", baseName(path));
    t.text("identity/filename_full", fullPath(path));
    // Local time without a zone, as timeText formats it.
    t.text("identity/creation_time", timeText(std::time(nullptr)));
    t.text("identity/format_name", "Photon-HDF5");
    t.text("identity/format_version", "0.5");
    t.text("identity/format_url", "http://photon-hdf5.org/");
  }
  {
    // The recording converted, or the acquisition itself when the tags were written as they came.
    t.group("provenance");
    t.text("provenance/software", software);
    // Milliseconds to whole seconds; integer division drops the remainder.
    const auto start = static_cast<std::time_t>(d.info.header.acquisitionStartMs / 1000);
    t.text("provenance/creation_time", timeText(start));
    // With a source file the tags come from a conversion, and its name and modification time are
    // recorded; without one they were written as the instrument gave them.
    if (!d.info.sourceFile.empty()) {
      t.text("provenance/filename", baseName(d.info.sourceFile));
      t.text("provenance/filename_full", fullPath(d.info.sourceFile));
      struct stat st {};
      // When the source file can't be stat'ed, modification_time is left out. st_mtim is the POSIX
      // nanosecond timestamp, of which only the seconds are used.
      if (::stat(d.info.sourceFile.c_str(), &st) == 0) {
        t.text("provenance/modification_time", timeText(st.st_mtim.tv_sec));
      }
    } else {
      t.text("provenance/software_version", TDCBackend::version());
    }
  }
  {
    t.group("user");
    t.group("user/tdc");
    // The native header fields, read back by PhotonHdf5Reader from the same paths so that a
    // converted file restores the original header.
    t.text("user/tdc/instrument_serial", d.info.serial);
    t.scalar("user/tdc/acquisition_start_ms", d.info.header.acquisitionStartMs);
    t.scalar("user/tdc/file_index", d.info.header.fileIndex);
    t.scalar("user/tdc/tdc_period_fs", d.info.header.tdcPeriodFs);
    t.scalar("user/tdc/fine_bits", d.info.header.fineBits);
    t.scalar("user/tdc/conversion_factor", d.info.header.conversionFactor);
    t.scalar("user/tdc/channel_count", d.info.header.channelCount);
    t.text("user/tdc/detectors",
           "detector = channel for a rising edge, 128 + channel for a falling edge; "
           "channel 0 is the SYNC input");
  }
}

// Errors of the closing are swallowed here; only an explicit close() reports them.
PhotonHdf5Writer::~PhotonHdf5Writer() {
  if (d_ && !d_->closed) {
    try {
      close();
    } catch (const std::exception&) {
      // Destruction can't report; close() explicitly to know.
    }
  }
}

// Tags given after close() are dropped. count_ counts every tag ever written, so first is set only
// by the very first one.
void PhotonHdf5Writer::write(const Tag* tags, std::size_t n) {
  Impl& d = *d_;
  if (d.closed) return;
  // The reserved capacity, at least the chunk size, serves as the flush threshold.
  const std::size_t chunk = d.ts.capacity();
  const bool lifetime = d.info.syncPeriod != 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Tag& t = tags[i];
    if (count_ == 0) d.first = t.timestamp;
    d.last = t.timestamp;
    ++count_;
    // Times of 2^63 units or more (a year of 4-ps units) keep their bits.
    d.ts.push_back(static_cast<std::int64_t>(t.timestamp));
    const std::uint8_t det = detectorOf(t);
    d.det.push_back(det);
    ++d.counts[det];
    if (lifetime) {
      // A SYNC pulse is any edge on channel 0 other than a falling one. It updates lastSync before
      // its own nanotime is computed, so the pulse itself gets 0.
      if (t.channel == 0 && t.edge != Tag::FALLING) {
        d.haveSync = true;
        d.lastSync = t.timestamp;
      }
      // Unsigned difference: a tag earlier than the last pulse wraps to a huge value, hence the
      // explicit comparison below. With the pulse at 1000 and the tag at 1250 the nanotime is 250.
      const std::uint64_t dt = t.timestamp - d.lastSync;
      d.nano.push_back(d.haveSync && t.timestamp >= d.lastSync && dt < kNoNanotime
                           ? static_cast<std::uint32_t>(dt)
                           : kNoNanotime);
    }
    // The three buffers grow together, so checking ts alone is enough.
    if (d.ts.size() == chunk) flush();
  }
}

// Appends whatever is buffered, which may be less than a chunk at close. Nanotimes are appended
// only when their dataset was made. clear() keeps the capacity, so the flush threshold stays the
// same.
void PhotonHdf5Writer::flush() {
  Impl& d = *d_;
  d.timestamps.append(d.ts.data(), d.ts.size());
  d.detectors.append(d.det.data(), d.det.size());
  if (d.info.syncPeriod != 0) d.nanotimes.append(d.nano.data(), d.nano.size());
  d.ts.clear();
  d.det.clear();
  d.nano.clear();
}

// Each step runs even when an earlier one failed, and only the first h5::Error message is kept.
// The order matters: the buffered data and end fields must be written before the datasets close,
// and the datasets and group before the file.
void PhotonHdf5Writer::close(std::optional<std::uint64_t> lostEvents) {
  Impl& d = *d_;
  if (d.closed) return;
  // Set before anything can throw, so a failed close is not retried by the destructor.
  d.closed = true;
  // The file is closed whatever fails (a full disk): every identifier is released here, so that
  // the library has nothing left to close at the program's exit.
  std::string failure;
  const auto attempt = [&failure](const auto& step) {
    try {
      step();
    } catch (const h5::Error& e) {
      if (failure.empty()) failure = e.what();
    }
  };
  attempt([&] {
    flush();
    writeClosingFields(lostEvents);
  });
  attempt([&] { d.timestamps.close(); });
  attempt([&] { d.detectors.close(); });
  attempt([&] { d.nanotimes.close(); });
  // Assigning an empty handle closes the group through the old handle's cleanup.
  d.photonData = {};
  attempt([&] { h5::closeChecked(d.file, "close " + path_); });
  // The message of the first failure is rethrown as a plain h5::Error, even when it was a BadData.
  if (!failure.empty()) throw h5::Error(failure);
}

// Fields that depend on all the tags: the time span, the detector table with its counts and, when
// the caller knows them, the lost events.
void PhotonHdf5Writer::writeClosingFields(std::optional<std::uint64_t> lostEvents) {
  Impl& d = *d_;
  const Tree t{d.file};
  // The span between the first and last tag as written, not the extremes: with first 1000, last
  // 1000001000 and 4e-12 s units it is 0.004 s. No tags give 0.
  const double duration = count_ == 0 ? 0.0 : static_cast<double>(d.last - d.first) * d.unitSeconds;
  t.scalar("acquisition_duration", duration);
  {
    t.group("setup/detectors");
    // A channel count of 0 is taken as 128, and larger counts are capped at 128, the channels one
    // edge can number.
    const auto channels = static_cast<std::int64_t>(std::min<std::uint64_t>(
        d.info.header.channelCount == 0 ? 128 : d.info.header.channelCount, 128));
    std::vector<std::int64_t> ids, hw, counts;
    std::vector<std::string> labels, modules;
    // "TDC", followed by the serial when there is one.
    const std::string module = "TDC" + (d.info.serial.empty() ? "" : " " + d.info.serial);
    // Every detector of the instrument's inputs, and any other one the tags hold: each detector
    // number in the photon data is listed with its count.
    for (int falling = 0; falling < 2; ++falling) {
      // The instrument's channels below `channels` are listed for both edges even with no tags;
      // higher ones only when tags hold them. With 4 channels and one falling tag on channel 10
      // the table has 9 detectors: 0–3 of each edge and channel 10 falling.
      for (std::int64_t c = 0; c < 128; ++c) {
        const std::int64_t id = c + (falling ? kFallingDetector : 0);
        const std::uint64_t n = d.counts[static_cast<std::size_t>(id)];
        if (c >= channels && n == 0) continue;
        ids.push_back(id);
        hw.push_back(c);
        counts.push_back(static_cast<std::int64_t>(n));
        // Channel 0 is labelled as the SYNC input, the others by number and edge.
        labels.push_back(c == 0 ? (falling ? "SYNC falling" : "SYNC")
                                : fmt::format("channel {} {}", c, falling ? "falling" : "rising"));
        modules.push_back(module);
      }
    }
    // num_pixels is the number of detectors listed, not the number of channels.
    t.scalar("setup/num_pixels", static_cast<std::int64_t>(ids.size()));
    t.array("setup/detectors/id", ids);
    t.array("setup/detectors/id_hardware", hw);
    t.texts("setup/detectors/label", labels);
    t.array("setup/detectors/counts", counts);
    t.texts("setup/detectors/module", modules);
  }
  // Written only when given; the reader treats its presence as a closed recording.
  if (lostEvents) t.scalar("user/tdc/lost_events", *lostEvents);
}

// State of one open reader. sts, uts and det are buffers reused across read() calls so reads of
// the same size do not allocate again.
struct PhotonHdf5Reader::Impl {
  std::string path;
  h5::Handle file;
  h5::Handle timestamps, detectors;
  // Timestamps of a signed type are read as int64: in this writer's files (with /user/tdc) a value
  // of 2^63 units or more, stored with its bits kept, reads back as written; in other tools' files
  // and in narrower signed types a negative value is refused. Unsigned ones are read as they are.
  bool signedTimes = true;
  // True when a negative stored timestamp cannot be a bit-kept value from this writer and must be
  // refused.
  bool refuseNegative = false;
  // Without a detectors dataset: the file's one detector.
  std::uint8_t onlyDetector = 0;
  std::vector<std::int64_t> sts;
  std::vector<std::uint64_t> uts;
  std::vector<std::int64_t> det;

  // Every content error goes through here, as h5::BadData.
  [[noreturn]] void bad(const std::string& what) const { throw h5::BadData(what); }
};

namespace {

// The integer type of a photon-data array, refused with the type expected otherwise.
h5::Handle integerType(const h5::Handle& set, const char* name, const char* expected) {
  h5::Handle type = h5::datasetType(set);
  if (H5Tget_class(type.get()) != H5T_INTEGER) {
    throw h5::BadData(
        fmt::format("{} holds {}; expected {}", name, h5::describeType(type.get()), expected));
  }
  return type;
}

constexpr const char* kTimestampsExpected = "integers (timestamps in units of timestamps_unit)";
constexpr const char* kDetectorsExpected = "integer detector numbers from 0 to 255";

}  // namespace

// Checks are made in order and the first failure throws: format name, timestamp unit, timestamps,
// detectors, then the header fields.
PhotonHdf5Reader::PhotonHdf5Reader(const std::string& path) : d_(std::make_unique<Impl>()) {
  Impl& d = *d_;
  d.path = path;
  d.file = h5::openFile(path);
  h5::Handle root = h5::openGroup(d.file, "/");
  std::string name;
  // A missing or unreadable format_name is treated like a wrong one: the file is not Photon-HDF5
  // (an h5::Error, not BadData).
  try {
    name = h5::readAttribute(root, "format_name");
  } catch (const h5::Error&) {
  }
  if (name != "Photon-HDF5") throw h5::Error(path + " is not a Photon-HDF5 file");
  if (!h5::exists(d.file, "photon_data/timestamps_specs/timestamps_unit")) {
    d.bad(
        "no photon_data/timestamps_specs/timestamps_unit: the length of a timestamp unit in "
        "seconds");
  }
  unitSeconds_ = h5::readDouble(d.file, "photon_data/timestamps_specs/timestamps_unit");
  // The negation also rejects NaN; isfinite rejects infinity.
  if (!(unitSeconds_ > 0) || !std::isfinite(unitSeconds_)) {
    d.bad(
        fmt::format("photon_data/timestamps_specs/timestamps_unit is {}; expected a positive "
                    "number of seconds",
                    unitSeconds_));
  }
  if (!h5::exists(d.file, "photon_data/timestamps")) d.bad("no photon_data/timestamps");
  d.timestamps = h5::openDataset(d.file, "photon_data/timestamps");
  {
    const h5::Handle type =
        integerType(d.timestamps, "photon_data/timestamps", kTimestampsExpected);
    d.signedTimes = H5Tget_sign(type.get()) != H5T_SGN_NONE;
    // Only 8-byte signed timestamps in a file with /user/tdc may hold the writer's bit-kept
    // values. In a narrower signed type, or in another tool's file, a negative value is a real
    // negative and is refused.
    d.refuseNegative = d.signedTimes && (H5Tget_size(type.get()) < 8 ||
                                         !h5::exists(d.file, "user/tdc/tdc_period_fs"));
    // Wider types can't be read as 64-bit integers without loss.
    if (H5Tget_size(type.get()) > 8) {
      d.bad(fmt::format("photon_data/timestamps holds {}; expected integers of at most 64 bits",
                        h5::describeType(type.get())));
    }
  }
  // length() throws unless the dataset has one dimension.
  count_ = h5::length(d.timestamps, "photon_data/timestamps");
  if (h5::exists(d.file, "photon_data/detectors")) {
    d.detectors = h5::openDataset(d.file, "photon_data/detectors");
    // Only the integer class is checked here; the 0–255 range of each value is checked as it is
    // read.
    integerType(d.detectors, "photon_data/detectors", kDetectorsExpected);
    if (h5::length(d.detectors, "photon_data/detectors") != count_) {
      d.bad("photon_data/detectors and photon_data/timestamps differ in length");
    }
  } else {
    // The format leaves the detectors out when there is one: /setup/detectors/id names it.
    std::vector<std::int64_t> ids;
    if (h5::exists(d.file, "setup/detectors/id")) {
      h5::Handle set = h5::openDataset(d.file, "setup/detectors/id");
      integerType(set, "setup/detectors/id", kDetectorsExpected);
      const hsize_t n = h5::length(set, "setup/detectors/id");
      // Any other number of ids leaves ids empty and is refused below.
      if (n == 1) {
        ids.resize(1);
        h5::readRange(set, H5T_NATIVE_INT64, 0, 1, ids.data());
      }
    }
    if (ids.size() != 1) {
      d.bad(
          "no photon_data/detectors, and no single detector in setup/detectors/id: the "
          "detector of each timestamp is unknown");
    }
    if (ids[0] < 0 || ids[0] > 255) {
      d.bad(fmt::format("setup/detectors/id is {}; expected a detector number from 0 to 255",
                        ids[0]));
    }
    d.onlyDetector = static_cast<std::uint8_t>(ids[0]);
  }
  // A file from this writer: the header comes back from the fields it saved. Presence of
  // lost_events marks the header final.
  if (h5::exists(d.file, "user/tdc/tdc_period_fs")) {
    header_.tdcPeriodFs = h5::readUInt64(d.file, "user/tdc/tdc_period_fs");
    header_.fineBits = h5::readUInt64(d.file, "user/tdc/fine_bits");
    header_.conversionFactor = h5::readUInt64(d.file, "user/tdc/conversion_factor");
    header_.channelCount = h5::readUInt64(d.file, "user/tdc/channel_count");
    header_.fileIndex = h5::readUInt64(d.file, "user/tdc/file_index");
    header_.acquisitionStartMs =
        static_cast<std::int64_t>(h5::readUInt64(d.file, "user/tdc/acquisition_start_ms"));
    serial_ = h5::readString(d.file, "user/tdc/instrument_serial");
    if (h5::exists(d.file, "user/tdc/lost_events")) {
      header_.final = true;
      header_.lostEvents = h5::readUInt64(d.file, "user/tdc/lost_events");
    }
  } else {
    // Another tool's file: the unit in 2^-20 fs steps.
    header_.fineBits = 20;
    header_.tdcPeriodFs = static_cast<std::uint64_t>(std::llround(unitSeconds_ * 1e15 * 1048576.0));
    header_.channelCount = 128;
  }
  header_.headerWords = 10;
}

// Defined here, where Impl is complete, as the unique_ptr's deleter needs its full type.
PhotonHdf5Reader::~PhotonHdf5Reader() = default;
PhotonHdf5Reader::PhotonHdf5Reader(PhotonHdf5Reader&&) noexcept = default;
PhotonHdf5Reader& PhotonHdf5Reader::operator=(PhotonHdf5Reader&&) noexcept = default;

// Tags [first, first + n), clamped to the file: with 100 tags, first 90 and n 50, ten are read. A
// BadData thrown midway leaves `out` holding the tags before the bad one.
void PhotonHdf5Reader::read(std::uint64_t first, std::size_t n, std::vector<Tag>& out) {
  Impl& d = *d_;
  out.clear();
  if (first >= count_) return;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, count_ - first));
  d.uts.resize(n);
  if (d.signedTimes) {
    d.sts.resize(n);
    h5::readRange(d.timestamps, H5T_NATIVE_INT64, first, n, d.sts.data());
    for (std::size_t i = 0; i < n; ++i) {
      if (d.refuseNegative && d.sts[i] < 0) {
        d.bad(fmt::format("photon_data/timestamps: timestamp {} of photon {} is negative", d.sts[i],
                          first + i));
      }
      // Reverses the writer's cast: a negative int64 allowed here becomes the value at or above
      // 2^63 that was written.
      d.uts[i] = static_cast<std::uint64_t>(d.sts[i]);
    }
  } else {
    // Unsigned stored types convert directly to uint64.
    h5::readRange(d.timestamps, H5T_NATIVE_UINT64, first, n, d.uts.data());
  }
  // Filled with the only detector first, then overwritten when the file has a detectors dataset.
  d.det.assign(n, d.onlyDetector);
  // Read as int64 so any integer width converts, and values out of 0–255 stay visible for the
  // check below.
  if (d.detectors) h5::readRange(d.detectors, H5T_NATIVE_INT64, first, n, d.det.data());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t det = d.det[i];
    if (det < 0 || det > 255) {
      d.bad(
          fmt::format("photon_data/detectors: detector {} of photon {} is not a detector number "
                      "from 0 to 255",
                      det, first + i));
    }
    // The channel is the low 7 bits, the edge the falling-detector bit, the inverse of the
    // writer's detector numbers.
    out.emplace_back(static_cast<std::uint8_t>(det & 0x7F),
                     (det & kFallingDetector) ? Tag::FALLING : Tag::RISING, d.uts[i]);
  }
}

// One timestamp, with the same sign rules as read(); no check against count_ is made before the
// read.
std::uint64_t PhotonHdf5Reader::timestampAt(std::uint64_t i) {
  Impl& d = *d_;
  if (!d.signedTimes) {
    std::uint64_t t = 0;
    h5::readRange(d.timestamps, H5T_NATIVE_UINT64, i, 1, &t);
    return t;
  }
  std::int64_t t = 0;
  h5::readRange(d.timestamps, H5T_NATIVE_INT64, i, 1, &t);
  if (d.refuseNegative && t < 0) {
    d.bad(fmt::format("photon_data/timestamps: timestamp {} of photon {} is negative", t, i));
  }
  return static_cast<std::uint64_t>(t);
}

}  // namespace tdcformats
