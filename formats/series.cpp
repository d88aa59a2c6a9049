#include "series.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "h5.h"
#include "modules/ttmmodule.h"

namespace tdcformats {

namespace {

constexpr std::size_t kRecordBytes = TTMModule::file_writer::RECORD_BYTES;

bool fileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A native binary file read with pread: any record at any time.
class BinaryTagFile final : public TagFile {
 public:
  explicit BinaryTagFile(const std::string& path) : path_(path) {
    try {
      TTMFileReader reader(path);
      header_ = reader.get_header();
      count_ = reader.record_count();
    } catch (const TTMFileError& e) {
      throw RecordingError(path + ": " + e.what());
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw RecordingError(path + ": " + std::strerror(errno));
    dataStart_ = static_cast<off_t>(header_.headerWords * 8);
  }
  ~BinaryTagFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  BinaryTagFile(const BinaryTagFile&) = delete;
  BinaryTagFile& operator=(const BinaryTagFile&) = delete;

  const TTMFileReader::header& header() const override { return header_; }
  std::uint64_t count() const override { return count_; }
  bool isHdf5() const override { return false; }

  void read(std::uint64_t first, std::size_t n, std::vector<Tag>& out) override {
    out.clear();
    if (first >= count_) return;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, count_ - first));
    buf_.resize(n * kRecordBytes);
    readAt(buf_.data(), buf_.size(), dataStart_ + static_cast<off_t>(first * kRecordBytes));
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(ttmfile::decodeRecord(&buf_[i * kRecordBytes]));
  }
  std::uint64_t timestampAt(std::uint64_t i) override {
    char rec[kRecordBytes];
    readAt(rec, sizeof rec, dataStart_ + static_cast<off_t>(i * kRecordBytes));
    return ttmfile::decodeRecord(rec).timestamp;
  }

 private:
  void readAt(char* p, std::size_t size, off_t at) {
    while (size != 0) {
      const ssize_t n = ::pread(fd_, p, size, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw RecordingError(path_ + ": " +
                             (n < 0 ? std::strerror(errno) : "the file became shorter"));
      }
      p += n;
      size -= static_cast<std::size_t>(n);
      at += n;
    }
  }

  std::string path_;
  TTMFileReader::header header_;
  std::uint64_t count_ = 0;
  int fd_ = -1;
  off_t dataStart_ = 0;
  std::vector<char> buf_;
};

// The time unit of a Photon-HDF5 file, checked before any time is computed with it: a unit that
// is not a positive number of sensible size, or that disagrees with the timing the file keeps
// in /user/tdc, would make every time of a cut wrong (a negative one made the tick search run
// for ever).
void checkTimestampsUnit(const std::string& path, double unitSeconds,
                         const TTMFileReader::header& h) {
  constexpr double kFinest = 1e-18, kCoarsest = 1.0;
  if (!std::isfinite(unitSeconds) || !(unitSeconds >= kFinest && unitSeconds <= kCoarsest)) {
    throw RecordingError(fmt::format(
        "{}: photon_data/timestamps_specs/timestamps_unit is {} s; a time unit is a number "
        "from {} s to {} s",
        path, unitSeconds, kFinest, kCoarsest));
  }
  const double fromHeader = h.unitFs() * 1e-15;
  if (!(std::fabs(fromHeader - unitSeconds) <= 1e-3 * unitSeconds)) {
    throw RecordingError(fmt::format(
        "{}: photon_data/timestamps_specs/timestamps_unit ({} s) does not match the timing in "
        "/user/tdc ({} s)",
        path, unitSeconds, fromHeader));
  }
}

class Hdf5TagFile final : public TagFile {
 public:
  explicit Hdf5TagFile(const std::string& path) try : reader_(path), path_(path) {
    checkTimestampsUnit(path, reader_.unitSeconds(), reader_.header());
  } catch (const h5::BadData& e) {
    throw BadRecording(path + ": " + e.what());
  } catch (const h5::Error& e) {
    throw RecordingError(path + ": " + e.what());
  }
  const TTMFileReader::header& header() const override { return reader_.header(); }
  std::uint64_t count() const override { return reader_.count(); }
  bool isHdf5() const override { return true; }
  std::string serial() const override { return reader_.serial(); }
  void read(std::uint64_t first, std::size_t n, std::vector<Tag>& out) override {
    try {
      reader_.read(first, n, out);
    } catch (const h5::BadData& e) {
      throw BadRecording(path_ + ": " + e.what());
    } catch (const h5::Error& e) {
      throw RecordingError(path_ + ": " + e.what());
    }
  }
  std::uint64_t timestampAt(std::uint64_t i) override {
    try {
      return reader_.timestampAt(i);
    } catch (const h5::BadData& e) {
      throw BadRecording(path_ + ": " + e.what());
    } catch (const h5::Error& e) {
      throw RecordingError(path_ + ": " + e.what());
    }
  }

 private:
  PhotonHdf5Reader reader_;
  std::string path_;
};

// What the index keeps of one file. The records of a file are in time order but for a few that
// came late (at most `late` ticks before a record ahead of them): a cut bisects on that, and
// reads on until a record is `late` past its end.
struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::uint64_t count = 0;
  std::uint64_t first = 0, last = 0;      // the earliest and latest time
  std::uint64_t firstAt = 0, lastAt = 0;  // the records that hold them
  std::uint64_t late = 0;                 // how far a record lies before one ahead of it
  std::uint64_t sample = 0;               // checksum of records spread over the file
  bool hdf5 = false;
  TTMFileReader::header header;
};

bool statFile(const std::string& p, std::uint64_t& size, std::int64_t& mtimeNs) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

std::string indexPath(const std::string& first) {
  const auto slash = first.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : first.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
  return dir + "." + base + ".tdcindex";
}

constexpr const char* kIndexMagic = "tdc-recording-index 2";

// FNV-1a, 64 bits.
std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}
constexpr std::uint64_t kFnvStart = 0xCBF29CE484222325ull;

// A checksum of 33 records spread evenly over the file (the first and the last among them):
// what the index says of a file is checked against it before the index is used.
std::uint64_t sampleOf(TagFile& f, std::uint64_t count) {
  constexpr std::uint64_t kSamples = 33;
  std::uint64_t h = kFnvStart;
  h = fnv(h, &count, sizeof count);
  if (count == 0) return h;
  std::vector<Tag> one;
  for (std::uint64_t k = 0; k < kSamples; ++k) {
    const std::uint64_t at = count == 1 ? 0
                                        : (count - 1) / (kSamples - 1) * k +
                                              (count - 1) % (kSamples - 1) * k / (kSamples - 1);
    f.read(at, 1, one);
    if (one.size() != 1) throw RecordingError("the file became shorter");
    const std::uint64_t t = one[0].timestamp;
    const unsigned char c[2] = {one[0].channel, static_cast<unsigned char>(one[0].edge)};
    h = fnv(h, &at, sizeof at);
    h = fnv(h, &t, sizeof t);
    h = fnv(h, c, 2);
  }
  return h;
}

// Reads a whole file once: its earliest and latest times, where they are, and how late its
// records come at most.
void scanFile(TagFile& f, Entry& e) {
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<Tag> buf;
  std::uint64_t newest = 0;
  for (std::uint64_t at = 0; at < e.count;) {
    f.read(at, kChunk, buf);
    if (buf.empty()) throw RecordingError(e.path + ": the file became shorter");
    for (std::size_t i = 0; i < buf.size(); ++i) {
      const std::uint64_t t = buf[i].timestamp;
      if (at + i == 0) {
        e.first = e.last = newest = t;
        e.firstAt = e.lastAt = 0;
        continue;
      }
      if (t < e.first) {
        e.first = t;
        e.firstAt = at + i;
      }
      if (t > e.last) {
        e.last = t;
        e.lastAt = at + i;
      }
      if (t < newest) {
        e.late = std::max(e.late, newest - t);
      } else {
        newest = t;
      }
    }
    at += buf.size();
  }
  e.sample = sampleOf(f, e.count);
}

std::string entryLine(const Entry& e) {
  const auto& h = e.header;
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}", e.size, e.mtimeNs,
                     e.count, e.first, e.last, e.firstAt, e.lastAt, e.late, e.sample,
                     e.hdf5 ? 1 : 0, h.headerWords, h.acquisitionStartMs, h.fileIndex,
                     h.tdcPeriodFs, h.conversionFactor, h.fineBits, h.channelCount);
}

void saveIndex(const std::string& path, const std::vector<Entry>& entries) {
  const std::string tmp = path + fmt::format(".{}", ::getpid());
  std::string text = fmt::format("{}\n{}\n", kIndexMagic, entries.size());
  for (const auto& e : entries) text += e.path + '\n' + entryLine(e) + '\n';
  text += fmt::format("checksum {:016x}\n", fnv(kFnvStart, text.data(), text.size()));
  {
    std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
    if (!out) return;  // a read-only place: the index stays in memory
    out << text;
    if (!out) {
      out.close();
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// The saved index when it describes exactly these files as they are now: its own checksum
// holds, each file has the size and time stamp it had, and the records at the places the index
// names (the earliest and latest times, a sample spread over the file) are what it says.
// nullopt when there is no index for these files; `mismatch` says why one was not used.
std::optional<std::vector<Entry>> loadIndex(const std::string& path,
                                            const std::vector<std::string>& files,
                                            std::string& mismatch) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::size_t kMaxIndexBytes = std::size_t{1} << 26;
  std::string text;
  {
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  if (text.size() > kMaxIndexBytes) {
    mismatch = "it is too large";
    return std::nullopt;
  }
  const auto sumAt = text.rfind("checksum ");
  if (text.rfind(kIndexMagic, 0) != 0) return std::nullopt;  // an older index: built anew
  if (sumAt == std::string::npos) {
    mismatch = "it has no checksum";
    return std::nullopt;
  }
  if (text.substr(sumAt) != fmt::format("checksum {:016x}\n", fnv(kFnvStart, text.data(), sumAt))) {
    mismatch = "it was changed after it was written";
    return std::nullopt;
  }
  std::istringstream lines(text.substr(0, sumAt));
  std::string line;
  std::getline(lines, line);
  std::size_t n = 0;
  if (!(lines >> n) || n != files.size()) return std::nullopt;
  lines.ignore(1);
  std::vector<Entry> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    Entry& e = entries[i];
    int hdf5 = 0;
    auto& h = e.header;
    if (!std::getline(lines, e.path) || e.path != files[i]) return std::nullopt;
    if (!(lines >> e.size >> e.mtimeNs >> e.count >> e.first >> e.last >> e.firstAt >> e.lastAt >>
          e.late >> e.sample >> hdf5 >> h.headerWords >> h.acquisitionStartMs >> h.fileIndex >>
          h.tdcPeriodFs >> h.conversionFactor >> h.fineBits >> h.channelCount)) {
      mismatch = "it can't be read";
      return std::nullopt;
    }
    lines.ignore(1);
    e.hdf5 = hdf5 != 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    if (!statFile(e.path, size, mtime) || size != e.size || mtime != e.mtimeNs) return std::nullopt;
  }
  // The files against what the index says of them.
  for (Entry& e : entries) {
    try {
      auto f = TagFile::open(e.path);
      const auto& h = f->header();
      // What a final header says is not kept in the index: taken from the file itself.
      e.header.final = h.final;
      e.header.lostEvents = h.lostEvents;
      const auto& k = e.header;
      bool same = f->isHdf5() == e.hdf5 && f->count() == e.count &&
                  h.acquisitionStartMs == k.acquisitionStartMs && h.fileIndex == k.fileIndex &&
                  h.tdcPeriodFs == k.tdcPeriodFs && h.conversionFactor == k.conversionFactor &&
                  h.fineBits == k.fineBits && h.channelCount == k.channelCount;
      if (same && e.count != 0) {
        same = e.firstAt < e.count && e.lastAt < e.count && e.first <= e.last &&
               f->timestampAt(e.firstAt) == e.first && f->timestampAt(e.lastAt) == e.last &&
               sampleOf(*f, e.count) == e.sample;
      }
      if (!same) {
        mismatch = "it does not match " + e.path;
        return std::nullopt;
      }
    } catch (const RecordingError&) {
      return std::nullopt;  // the file is read again, and refused, when the index is built
    }
  }
  return entries;
}

// The name of file `index` of the recording, guessed from a neighbour's name, whose file index
// `known` is its last run of digits (run_001.ttm, 1 -> 2: run_002.ttm); empty when it isn't.
std::string neighbourName(const std::string& path, std::uint64_t known, std::uint64_t index) {
  const auto slash = path.find_last_of('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::size_t end = path.size();
  while (end > base) {
    while (end > base && !std::isdigit(static_cast<unsigned char>(path[end - 1]))) --end;
    std::size_t begin = end;
    while (begin > base && std::isdigit(static_cast<unsigned char>(path[begin - 1]))) --begin;
    if (begin == end) break;
    const std::string digits = path.substr(begin, end - begin);
    if (digits.size() <= 19 && std::stoull(digits) == known) {
      return path.substr(0, begin) + fmt::format("{:0{}}", index, digits.size()) + path.substr(end);
    }
    end = begin;
  }
  return {};
}

}  // namespace

std::unique_ptr<TagFile> TagFile::open(const std::string& path) {
  if (!fileExists(path)) {
    throw RecordingError(path + ": " + (errno ? std::strerror(errno) : "not a regular file"));
  }
  if (isHdf5File(path)) return std::make_unique<Hdf5TagFile>(path);
  return std::make_unique<BinaryTagFile>(path);
}

void checkCut(std::optional<double> from, std::optional<double> to, std::string_view fromName,
              std::string_view toName) {
  const auto bound = [](std::optional<double> t, std::string_view name) {
    if (!t) return;
    if (!std::isfinite(*t)) {
      throw BadCut(fmt::format(
          "{}: {} is not a time; a cut's bounds are 0 s or more after the recording's first tag",
          name, *t));
    }
    if (*t < 0) {
      throw BadCut(fmt::format(
          "{}: {} s is before the recording's first tag; a cut's bounds are 0 s or more", name,
          *t));
    }
  };
  bound(from, fromName);
  bound(to, toName);
  if (to && !(*to > from.value_or(0.0))) {
    throw BadCut(fmt::format("{}: must be later than {}{}: [{} s, {} s) is an empty cut", toName,
                             fromName, from ? "" : " (0 s when not given)", from.value_or(0.0),
                             *to));
  }
}

const char* formatName(FileFormat format) {
  switch (format) {
    case FileFormat::Binary:
      return "binary";
    case FileFormat::Csv:
      return "CSV";
    case FileFormat::PhotonHdf5:
      return "Photon-HDF5";
  }
  return "unknown";
}

namespace {

// The extension of the last part of `path` in lower case, with its dot; empty without one.
std::string extensionOf(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::optional<FileFormat> formatOfName(std::string_view path) {
  const std::string ext = extensionOf(path);
  if (ext == ".ttm" || ext == ".bin") return FileFormat::Binary;
  if (ext == ".csv") return FileFormat::Csv;
  if (ext == ".h5" || ext == ".hdf5") return FileFormat::PhotonHdf5;
  return std::nullopt;
}

FileFormat recordingFormat(std::string_view path, std::optional<FileFormat> given,
                           FileFormat fallback) {
  const auto named = formatOfName(path);
  if (!given) return named.value_or(fallback);
  if (named && *named != *given) {
    static constexpr std::string_view kExtensions[] = {".ttm or .bin", ".csv", ".h5 or .hdf5"};
    throw std::invalid_argument(
        fmt::format("{}: its extension {} is for {} files, not {}: name a {} file {}, or write {}",
                    path.substr(0, 300), extensionOf(path), formatName(*named), formatName(*given),
                    formatName(*given), kExtensions[static_cast<int>(*given)], formatName(*named)));
  }
  return *given;
}

std::vector<std::string> expandRecording(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const auto& a : args) {
    if (fileExists(a)) {
      files.push_back(a);
      continue;
    }
    if (a.find('{') != std::string::npos) {
      // Every index the writer can give (a missing file in the middle does not end the
      // series: the series says it is missing). The pattern is checked before any name is
      // made from it.
      constexpr std::uint64_t kWriterFiles = 65535;
      try {
        ttmfile::checkFileNames(a, kWriterFiles);
      } catch (const std::invalid_argument& e) {
        throw RecordingError(a + ": not a file name pattern (" + e.what() + ")");
      }
      const std::size_t before = files.size();
      for (std::uint64_t i = 0; i < kWriterFiles; ++i) {
        std::string name = ttmfile::fileName(a, kWriterFiles, i);
        if (fileExists(name)) files.push_back(std::move(name));
      }
      if (files.size() == before) throw RecordingError(a + ": no file of this pattern");
      continue;
    }
    if (a.find_first_of("*?[") != std::string::npos) {
      glob_t g{};
      const int r = ::glob(a.c_str(), 0, nullptr, &g);
      if (r == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
      }
      globfree(&g);
      if (r != 0) throw RecordingError(a + ": no file matches");
      continue;
    }
    throw RecordingError(a + ": " + std::strerror(ENOENT));
  }
  if (files.empty()) throw RecordingError("no recording given");
  return files;
}

struct Series::Impl {
  Options options;
  std::vector<Entry> entries;
  bool indexReused = false;
  std::vector<std::string> filesRead;
  std::string serial;
  std::vector<std::string> warnings;
  std::vector<Gap> gaps;
  // Reading position.
  std::size_t file = 0;
  std::uint64_t record = 0;
  bool positioned = false, done = false;
  std::uint64_t lo = 0, hi = ~std::uint64_t{0};
  std::unique_ptr<TagFile> open;
  std::vector<Tag> buf;

  TagFile& current() {
    if (!open) {
      open = TagFile::open(entries[file].path);
      filesRead.push_back(entries[file].path);
      if (serial.empty()) serial = open->serial();
    }
    return *open;
  }
};

Series::Series(std::vector<std::string> files, Options options) : d_(std::make_unique<Impl>()) {
  if (files.empty()) throw RecordingError("no recording given");
  Impl& d = *d_;
  d.options = options;
  const std::string idx = indexPath(files.front());
  std::string mismatch;
  if (auto saved = loadIndex(idx, files, mismatch)) {
    d.entries = std::move(*saved);
    d.indexReused = true;
  } else {
    if (!mismatch.empty()) {
      d.warnings.push_back(
          fmt::format("the index {} was not used ({}): built again from the files", idx, mismatch));
    }
    for (const auto& f : files) {
      Entry e;
      e.path = f;
      auto tf = TagFile::open(f);
      if (!statFile(f, e.size, e.mtimeNs)) throw RecordingError(f + ": " + std::strerror(errno));
      e.header = tf->header();
      e.count = tf->count();
      e.hdf5 = tf->isHdf5();
      if (d.serial.empty()) d.serial = tf->serial();
      scanFile(*tf, e);
      d.entries.push_back(std::move(e));
    }
    if (options.writeIndex && d.entries.size() > 1) saveIndex(idx, d.entries);
  }
  std::stable_sort(d.entries.begin(), d.entries.end(), [](const Entry& x, const Entry& y) {
    return x.header.fileIndex < y.header.fileIndex;
  });
  const auto& h0 = d.entries.front().header;
  for (std::size_t i = 1; i < d.entries.size(); ++i) {
    const auto& h = d.entries[i].header;
    if (h.acquisitionStartMs != h0.acquisitionStartMs || h.tdcPeriodFs != h0.tdcPeriodFs ||
        h.fineBits != h0.fineBits || h.conversionFactor != h0.conversionFactor ||
        h.channelCount != h0.channelCount) {
      throw RecordingError(d.entries[i].path + " is not part of the recording of " +
                           d.entries.front().path + " (another acquisition or timing)");
    }
    if (h.fileIndex == d.entries[i - 1].header.fileIndex) {
      throw RecordingError(d.entries[i - 1].path + " and " + d.entries[i].path +
                           " are the same file of the recording");
    }
  }
  {
    const double u = unitSeconds();
    if (!(u >= 1e-18 && u <= 1.0)) {
      throw RecordingError(fmt::format(
          "{}: the header's time unit is {} s (TDC period {} fs, {} fine bits, conversion factor "
          "{}); a time unit is from 1e-18 s to 1 s",
          d.entries.front().path, u, h0.tdcPeriodFs, h0.fineBits, h0.conversionFactor));
    }
  }
  // Files missing before the first one given (a series of several files that does not start at
  // the recording's first file): the same error, or warning, without the time they held.
  if (d.entries.size() > 1 && d.entries.front().header.fileIndex != 0) {
    const Entry& next = d.entries.front();
    Gap g;
    g.firstIndex = 0;
    g.files = next.header.fileIndex;
    g.after = next.path;
    for (std::uint64_t k = 0; k < g.files && k < 3; ++k) {
      std::string n = neighbourName(next.path, next.header.fileIndex, k);
      g.missing.push_back(n.empty() ? fmt::format("file {} of the recording", k) : n);
    }
    std::string names = g.missing.front();
    for (std::size_t k = 1; k < g.missing.size(); ++k) names += ", " + g.missing[k];
    if (g.files > g.missing.size())
      names += fmt::format(" and {} more", g.files - g.missing.size());
    const std::string what =
        fmt::format("{} {} missing from the start of the recording (before {})", names,
                    g.files == 1 ? "is" : "are", g.after);
    if (!options.skipMissing) throw MissingFilesError(what + ": the recording is incomplete");
    d.warnings.push_back(what + ": the tags of its first files are left out");
    d.gaps.push_back(std::move(g));
  }
  // A binary file that ends inside a record (a recording cut off while it wrote): its complete
  // records are read and the partial one is said, as a missing final header is.
  for (const Entry& e : d.entries) {
    const std::uint64_t headerBytes = e.header.headerWords * 8;
    if (e.hdf5 || e.size < headerBytes) continue;
    const std::string w =
        ttmfile::partialRecordWarning(e.path, e.size, (e.size - headerBytes) % kRecordBytes);
    if (!w.empty()) d.warnings.push_back(w);
  }
  // A binary recording that ended cleanly rewrote the header of its last file only: a series whose
  // last file lacks it ended without its final header, or lost its last files.
  if (d.entries.size() > 1 && !d.entries.back().hdf5 && !d.entries.back().header.final) {
    d.warnings.push_back(fmt::format(
        "{} has no final header: the recording did not end cleanly, or files after it are missing",
        d.entries.back().path));
  }
  // Files missing between the files given: an error naming them, or with skipMissing a warning
  // of what the recording lacks there.
  for (std::size_t i = 1; i < d.entries.size(); ++i) {
    const Entry& prev = d.entries[i - 1];
    const Entry& next = d.entries[i];
    const std::uint64_t a = prev.header.fileIndex + 1, b = next.header.fileIndex;
    if (a == b) continue;
    Gap g;
    g.firstIndex = a;
    g.files = b - a;
    g.before = prev.path;
    g.after = next.path;
    for (std::uint64_t k = a; k < b && k < a + 3; ++k) {
      std::string n = neighbourName(prev.path, prev.header.fileIndex, k);
      g.missing.push_back(n.empty() ? fmt::format("file {} of the recording", k) : n);
    }
    if (prev.count != 0 && next.count != 0 && next.first > prev.last) {
      const std::uint64_t gapTicks = next.first - prev.last;
      g.seconds = static_cast<double>(gapTicks) * unitSeconds();
      const double spanTicks =
          static_cast<double>(prev.last - prev.first) + static_cast<double>(next.last - next.first);
      if (spanTicks > 0) {
        g.tags = static_cast<double>(prev.count + next.count) / spanTicks *
                 static_cast<double>(gapTicks);
      }
    }
    std::string names = g.missing.front();
    for (std::size_t k = 1; k < g.missing.size(); ++k) names += ", " + g.missing[k];
    if (g.files > g.missing.size())
      names += fmt::format(" and {} more", g.files - g.missing.size());
    const std::string what = fmt::format("{} {} missing from the recording (between {} and {})",
                                         names, g.files == 1 ? "is" : "are", g.before, g.after);
    if (!options.skipMissing) {
      throw MissingFilesError(what + ": the recording is incomplete");
    }
    d.warnings.push_back(fmt::format("{}: {} s and about {:.0f} tags of the recording are left out",
                                     what, fmt::format("{:.6g}", g.seconds), g.tags));
    d.gaps.push_back(std::move(g));
  }
  cut(options.from, options.to);
}

void Series::cut(std::optional<double> from, std::optional<double> to) {
  checkCut(from, to);
  Impl& d = *d_;
  d.options.from = from;
  d.options.to = to;
  d.file = 0;
  d.record = 0;
  d.positioned = false;
  d.done = false;
  d.open.reset();
  d.filesRead.clear();
  d.lo = 0;
  d.hi = ~std::uint64_t{0};
  // The cut in ticks: the first tick k with k * unit >= t.
  const double unit = unitSeconds();
  const auto tick = [&](double t) -> std::uint64_t {
    if (!(t > 0)) return 0;
    const double k = std::ceil(t / unit);
    if (k >= 1.8e19) return ~std::uint64_t{0};
    auto n = static_cast<std::uint64_t>(k);
    while (n > 0 && static_cast<double>(n - 1) * unit >= t) --n;
    while (static_cast<double>(n) * unit < t) ++n;
    return n;
  };
  const std::uint64_t o = origin();
  if (from) {
    const std::uint64_t k = tick(*from);
    d.lo = k > ~std::uint64_t{0} - o ? ~std::uint64_t{0} : o + k;
  }
  if (to) {
    const std::uint64_t k = tick(*to);
    d.hi = k > ~std::uint64_t{0} - o ? ~std::uint64_t{0} : o + k;
  }
}

Series::~Series() = default;
Series::Series(Series&&) noexcept = default;
Series& Series::operator=(Series&&) noexcept = default;

const TTMFileReader::header& Series::header() const {
  return d_->entries.front().header;
}
double Series::unitSeconds() const {
  return header().unitFs() * 1e-15;
}
std::string Series::serial() const {
  return d_->serial;
}
std::uint64_t Series::count() const {
  std::uint64_t n = 0;
  for (const auto& e : d_->entries) n += e.count;
  return n;
}
std::uint64_t Series::origin() const {
  std::optional<std::uint64_t> o;
  for (const auto& e : d_->entries) {
    if (e.count != 0) o = std::min(o.value_or(e.first), e.first);
  }
  return o.value_or(0);
}
std::uint64_t Series::latest() const {
  std::optional<std::uint64_t> l;
  for (const auto& e : d_->entries) {
    if (e.count != 0) l = std::max(l.value_or(e.last), e.last);
  }
  return l.value_or(origin());
}
std::vector<std::string> Series::names() const {
  std::vector<std::string> n;
  for (const auto& e : d_->entries) n.push_back(e.path);
  return n;
}
const std::vector<std::string>& Series::filesRead() const {
  return d_->filesRead;
}
bool Series::indexReused() const {
  return d_->indexReused;
}

std::size_t Series::read(std::vector<Tag>& out, std::size_t max) {
  Impl& d = *d_;
  out.clear();
  if (max == 0) max = 1;
  // An end of ~0 is no end (a time can't be later): the latest time a file can hold is kept.
  const auto beforeEnd = [&](std::uint64_t t) { return t < d.hi || d.hi == ~std::uint64_t{0}; };
  const auto overlaps = [&](const Entry& e) {
    return e.count != 0 && e.last >= d.lo && beforeEnd(e.first);
  };
  while (out.empty() && !d.done) {
    if (!d.positioned) {
      // The next file that holds times of the cut, and in it the first record that can: every
      // record before it is earlier than the cut, as no record comes more than `late` ticks
      // after a later one.
      while (d.file < d.entries.size() && !overlaps(d.entries[d.file])) ++d.file;
      if (d.file >= d.entries.size()) {
        d.done = true;
        break;
      }
      const Entry& e = d.entries[d.file];
      d.record = 0;
      if (d.lo > e.first) {
        const std::uint64_t before = d.lo - e.first > e.late ? d.lo - e.late : e.first;
        TagFile& f = d.current();
        std::uint64_t a = 0, b = e.count;
        while (a < b) {
          const std::uint64_t m = a + (b - a) / 2;
          if (f.timestampAt(m) < before) {
            a = m + 1;
          } else {
            b = m;
          }
        }
        d.record = a;
      }
      d.positioned = true;
    }
    const Entry& e = d.entries[d.file];
    // Past the end of the cut by more than a record can be late: nothing later belongs to it.
    const std::uint64_t stop =
        d.hi > ~std::uint64_t{0} - e.late ? ~std::uint64_t{0} : d.hi + e.late;
    bool fileDone = d.record >= e.count;
    if (!fileDone) {
      TagFile& f = d.current();
      f.read(d.record, max, d.buf);
      if (d.buf.empty()) throw RecordingError(e.path + ": the file became shorter");
      d.record += d.buf.size();
      for (const Tag& t : d.buf) {
        if (t.timestamp >= stop && stop != ~std::uint64_t{0}) {
          fileDone = true;
          break;
        }
        if (t.timestamp >= d.lo && beforeEnd(t.timestamp)) out.push_back(t);
      }
      if (d.record >= e.count) fileDone = true;
    }
    if (fileDone) {
      ++d.file;
      d.positioned = false;
      d.open.reset();
    }
  }
  return out.size();
}

const std::vector<std::string>& Series::warnings() const {
  return d_->warnings;
}
const std::vector<Series::Gap>& Series::gaps() const {
  return d_->gaps;
}

}  // namespace tdcformats
