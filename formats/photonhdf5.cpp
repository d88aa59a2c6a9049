#include "photonhdf5.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "h5.h"
#include "tdcbackend.h"

namespace tdcformats {

namespace {

constexpr std::uint32_t kNoNanotime = 0xFFFFFFFFu;

std::string nowText() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return buf;
}

std::string baseName(const std::string& p) {
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

bool isHdf5File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char sig[8] = {};
  return in.read(sig, 8) && std::memcmp(sig, "\x89HDF\r\n\x1a\n", 8) == 0;
}

struct PhotonHdf5Writer::Impl {
  h5::Handle file;
  h5::Handle photonData;
  h5::Appendable timestamps, detectors, nanotimes;
  PhotonHdf5Info info;
  double unitSeconds = 0;
  std::vector<std::int64_t> ts;
  std::vector<std::uint8_t> det;
  std::vector<std::uint32_t> nano;
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(256, 0);
  bool haveSync = false;
  std::uint64_t lastSync = 0;
  std::uint64_t first = 0, last = 0;
  bool closed = false;
};

PhotonHdf5Writer::PhotonHdf5Writer(const std::string& path, PhotonHdf5Info info)
    : d_(std::make_unique<Impl>()), path_(path) {
  Impl& d = *d_;
  d.info = std::move(info);
  d.unitSeconds = d.info.header.unitFs() * 1e-15;
  if (!(d.unitSeconds > 0)) throw h5::Error("the recording has no time unit");
  const hsize_t chunk = std::max<std::uint64_t>(d.info.chunk, 1);
  d.ts.reserve(chunk);
  d.det.reserve(chunk);
  d.file = h5::createFile(path);
  const h5::Handle& f = d.file;
  h5::Handle root = h5::openGroup(f, "/");
  h5::writeAttribute(root, "format_name", "Photon-HDF5");
  h5::writeAttribute(root, "format_version", "0.5");
  h5::writeAttribute(root, "format_title", "HDF5-based format for time-series of photon data.");
  h5::writeAttribute(root, "format_url", "http://photon-hdf5.org/");

  h5::writeString(f, "description",
                  d.info.description.empty()
                      ? "Time tags of a TDC instrument" +
                            (d.info.serial.empty() ? std::string() : " " + d.info.serial)
                      : d.info.description);

  d.photonData = h5::createGroup(f, "photon_data");
  d.timestamps = h5::Appendable(d.photonData, "timestamps", H5T_NATIVE_INT64, H5T_STD_I64LE, chunk,
                                d.info.deflate);
  d.detectors = h5::Appendable(d.photonData, "detectors", H5T_NATIVE_UINT8, H5T_STD_U8LE, chunk,
                               d.info.deflate);
  {
    h5::Handle specs = h5::createGroup(d.photonData, "timestamps_specs");
    h5::writeScalar(specs, "timestamps_unit", d.unitSeconds);
  }
  const bool lifetime = d.info.syncPeriod != 0;
  if (lifetime) {
    d.nano.reserve(chunk);
    d.nanotimes = h5::Appendable(d.photonData, "nanotimes", H5T_NATIVE_UINT32, H5T_STD_U32LE, chunk,
                                 d.info.deflate);
    h5::Handle specs = h5::createGroup(d.photonData, "nanotimes_specs");
    h5::writeScalar(specs, "tcspc_unit", d.unitSeconds);
    h5::writeScalar(specs, "tcspc_num_bins", static_cast<std::int64_t>(d.info.syncPeriod));
    h5::writeScalar(specs, "tcspc_range", static_cast<double>(d.info.syncPeriod) * d.unitSeconds);
    h5::Handle ms = h5::createGroup(d.photonData, "measurement_specs");
    h5::writeString(ms, "measurement_type", "generic");
    h5::writeScalar(ms, "laser_repetition_rate",
                    1.0 / (static_cast<double>(d.info.syncPeriod) * d.unitSeconds));
  }

  {
    h5::Handle setup = h5::createGroup(f, "setup");
    const auto channels = static_cast<std::int64_t>(std::min<std::uint64_t>(
        d.info.header.channelCount == 0 ? 128 : d.info.header.channelCount, 128));
    h5::writeScalar(setup, "num_pixels", 2 * channels);
    h5::writeScalar(setup, "num_spots", std::int64_t{1});
    h5::writeScalar(setup, "num_spectral_ch", std::int64_t{1});
    h5::writeScalar(setup, "num_polarization_ch", std::int64_t{1});
    h5::writeScalar(setup, "num_split_ch", std::int64_t{1});
    h5::writeBool(setup, "modulated_excitation", false);
    h5::writeBool(setup, "lifetime", lifetime);
    h5::writeBoolArray(setup, "excitation_alternated", {false});
  }
  {
    h5::Handle id = h5::createGroup(f, "identity");
    h5::writeString(id, "software", "tdc");
    h5::writeString(id, "software_version", TDCBackend::version());
    h5::writeString(id, "filename", baseName(path));
    h5::writeString(id, "creation_time", nowText());
    h5::writeString(id, "format_name", "Photon-HDF5");
    h5::writeString(id, "format_version", "0.5");
    h5::writeString(id, "format_url", "http://photon-hdf5.org/");
  }
  {
    h5::Handle prov = h5::createGroup(f, "provenance");
    h5::writeString(prov, "software", "tdc");
    h5::writeString(prov, "software_version", TDCBackend::version());
    if (!d.info.sourceFile.empty()) {
      h5::writeString(prov, "filename", baseName(d.info.sourceFile));
      h5::writeString(prov, "filename_full", d.info.sourceFile);
    }
    const std::time_t start = static_cast<std::time_t>(d.info.header.acquisitionStartMs / 1000);
    std::tm utc{};
    gmtime_r(&start, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &utc);
    h5::writeString(prov, "creation_time", buf);
  }
  {
    h5::Handle user = h5::createGroup(f, "user");
    h5::Handle t = h5::createGroup(user, "tdc");
    h5::writeString(t, "instrument_serial", d.info.serial);
    h5::writeScalar(t, "acquisition_start_ms", d.info.header.acquisitionStartMs);
    h5::writeScalar(t, "file_index", d.info.header.fileIndex);
    h5::writeScalar(t, "tdc_period_fs", d.info.header.tdcPeriodFs);
    h5::writeScalar(t, "fine_bits", d.info.header.fineBits);
    h5::writeScalar(t, "conversion_factor", d.info.header.conversionFactor);
    h5::writeScalar(t, "channel_count", d.info.header.channelCount);
    h5::writeString(t, "detectors",
                    "detector = channel for a rising edge, 128 + channel for a falling edge; "
                    "channel 0 is the SYNC input");
  }
}

PhotonHdf5Writer::~PhotonHdf5Writer() {
  if (d_ && !d_->closed) {
    try {
      close();
    } catch (const std::exception&) {
      // Destruction can't report; close() explicitly to know.
    }
  }
}

void PhotonHdf5Writer::write(const Tag* tags, std::size_t n) {
  Impl& d = *d_;
  if (d.closed) return;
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
      if (t.channel == 0 && t.edge != TDCChannel::FALLING) {
        d.haveSync = true;
        d.lastSync = t.timestamp;
      }
      const std::uint64_t dt = t.timestamp - d.lastSync;
      d.nano.push_back(d.haveSync && t.timestamp >= d.lastSync && dt < kNoNanotime
                           ? static_cast<std::uint32_t>(dt)
                           : kNoNanotime);
    }
    if (d.ts.size() == chunk) flush();
  }
}

void PhotonHdf5Writer::flush() {
  Impl& d = *d_;
  d.timestamps.append(d.ts.data(), d.ts.size());
  d.detectors.append(d.det.data(), d.det.size());
  if (d.info.syncPeriod != 0) d.nanotimes.append(d.nano.data(), d.nano.size());
  d.ts.clear();
  d.det.clear();
  d.nano.clear();
}

void PhotonHdf5Writer::close(std::optional<std::uint64_t> lostEvents) {
  Impl& d = *d_;
  if (d.closed) return;
  d.closed = true;
  flush();
  const h5::Handle& f = d.file;
  const double duration = count_ == 0 ? 0.0 : static_cast<double>(d.last - d.first) * d.unitSeconds;
  h5::writeScalar(f, "acquisition_duration", duration);
  {
    h5::Handle det = h5::createGroup(f, "setup/detectors");
    const auto channels = static_cast<std::int64_t>(std::min<std::uint64_t>(
        d.info.header.channelCount == 0 ? 128 : d.info.header.channelCount, 128));
    std::vector<std::int64_t> ids, hw, counts;
    std::vector<std::string> labels, modules;
    const std::string module = "TDC" + (d.info.serial.empty() ? "" : " " + d.info.serial);
    for (int falling = 0; falling < 2; ++falling) {
      for (std::int64_t c = 0; c < channels; ++c) {
        const std::int64_t id = c + (falling ? kFallingDetector : 0);
        ids.push_back(id);
        hw.push_back(c);
        counts.push_back(static_cast<std::int64_t>(d.counts[static_cast<std::size_t>(id)]));
        labels.push_back(c == 0 ? (falling ? "SYNC falling" : "SYNC")
                                : fmt::format("channel {} {}", c, falling ? "falling" : "rising"));
        modules.push_back(module);
      }
    }
    h5::writeArray(det, "id", ids);
    h5::writeArray(det, "id_hardware", hw);
    h5::writeStrings(det, "label", labels);
    h5::writeArray(det, "counts", counts);
    h5::writeStrings(det, "module", modules);
  }
  if (lostEvents) {
    h5::Handle t = h5::openGroup(f, "user/tdc");
    h5::writeScalar(t, "lost_events", *lostEvents);
  }
  d.timestamps = {};
  d.detectors = {};
  d.nanotimes = {};
  d.photonData = {};
  if (!d.file.close()) throw h5::Error("HDF5: can't close " + path_);
}

struct PhotonHdf5Reader::Impl {
  h5::Handle file;
  h5::Handle timestamps, detectors;
  std::vector<std::int64_t> ts;
  std::vector<std::uint16_t> det;
};

PhotonHdf5Reader::PhotonHdf5Reader(const std::string& path) : d_(std::make_unique<Impl>()) {
  Impl& d = *d_;
  d.file = h5::openFile(path);
  h5::Handle root = h5::openGroup(d.file, "/");
  std::string name;
  try {
    name = h5::readAttribute(root, "format_name");
  } catch (const h5::Error&) {
  }
  if (name != "Photon-HDF5") throw h5::Error(path + " is not a Photon-HDF5 file");
  unitSeconds_ = h5::readDouble(d.file, "photon_data/timestamps_specs/timestamps_unit");
  if (!(unitSeconds_ > 0) || !std::isfinite(unitSeconds_)) {
    throw h5::Error(path + ": bad timestamps_unit");
  }
  d.timestamps = h5::openDataset(d.file, "photon_data/timestamps");
  count_ = h5::length(d.timestamps);
  if (h5::exists(d.file, "photon_data/detectors")) {
    d.detectors = h5::openDataset(d.file, "photon_data/detectors");
    if (h5::length(d.detectors) != count_) {
      throw h5::Error(path + ": detectors and timestamps differ in length");
    }
  }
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

PhotonHdf5Reader::~PhotonHdf5Reader() = default;
PhotonHdf5Reader::PhotonHdf5Reader(PhotonHdf5Reader&&) noexcept = default;
PhotonHdf5Reader& PhotonHdf5Reader::operator=(PhotonHdf5Reader&&) noexcept = default;

void PhotonHdf5Reader::read(std::uint64_t first, std::size_t n, std::vector<Tag>& out) {
  Impl& d = *d_;
  out.clear();
  if (first >= count_) return;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, count_ - first));
  d.ts.resize(n);
  h5::readRange(d.timestamps, H5T_NATIVE_INT64, first, n, d.ts.data());
  d.det.assign(n, 0);
  if (d.detectors) h5::readRange(d.detectors, H5T_NATIVE_UINT16, first, n, d.det.data());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t det = d.det[i];
    out.emplace_back(static_cast<std::uint8_t>(det & 0x7F),
                     (det & kFallingDetector) ? TDCChannel::FALLING : TDCChannel::RISING,
                     static_cast<std::uint64_t>(d.ts[i]));
  }
}

std::uint64_t PhotonHdf5Reader::timestampAt(std::uint64_t i) {
  std::int64_t t = 0;
  h5::readRange(d_->timestamps, H5T_NATIVE_INT64, i, 1, &t);
  return static_cast<std::uint64_t>(t);
}

}  // namespace tdcformats
