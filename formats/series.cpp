#include "series.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "h5.h"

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

class Hdf5TagFile final : public TagFile {
 public:
  explicit Hdf5TagFile(const std::string& path) try : reader_(path), path_(path) {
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

// What the index keeps of one file.
struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::uint64_t count = 0;
  std::uint64_t first = 0, last = 0;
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

constexpr const char* kIndexMagic = "tdc-recording-index 1";

void saveIndex(const std::string& path, const std::vector<Entry>& entries) {
  const std::string tmp = path + fmt::format(".{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return;  // a read-only place: the index stays in memory
    out << kIndexMagic << '\n' << entries.size() << '\n';
    for (const auto& e : entries) {
      const auto& h = e.header;
      out << e.path << '\n'
          << e.size << ' ' << e.mtimeNs << ' ' << e.count << ' ' << e.first << ' ' << e.last << ' '
          << (e.hdf5 ? 1 : 0) << ' ' << h.headerWords << ' ' << h.acquisitionStartMs << ' '
          << h.fileIndex << ' ' << h.tdcPeriodFs << ' ' << h.conversionFactor << ' ' << h.fineBits
          << ' ' << h.channelCount << '\n';
    }
    if (!out) {
      out.close();
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// The saved index when it describes exactly these files as they are now.
std::optional<std::vector<Entry>> loadIndex(const std::string& path,
                                            const std::vector<std::string>& files) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line != kIndexMagic) return std::nullopt;
  std::size_t n = 0;
  if (!(in >> n) || n != files.size()) return std::nullopt;
  in.ignore(1);
  std::vector<Entry> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    Entry& e = entries[i];
    int hdf5 = 0;
    auto& h = e.header;
    if (!std::getline(in, e.path) || e.path != files[i]) return std::nullopt;
    if (!(in >> e.size >> e.mtimeNs >> e.count >> e.first >> e.last >> hdf5 >> h.headerWords >>
          h.acquisitionStartMs >> h.fileIndex >> h.tdcPeriodFs >> h.conversionFactor >>
          h.fineBits >> h.channelCount)) {
      return std::nullopt;
    }
    in.ignore(1);
    e.hdf5 = hdf5 != 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    if (!statFile(e.path, size, mtime) || size != e.size || mtime != e.mtimeNs) return std::nullopt;
  }
  return entries;
}

}  // namespace

std::unique_ptr<TagFile> TagFile::open(const std::string& path) {
  if (!fileExists(path)) {
    throw RecordingError(path + ": " + (errno ? std::strerror(errno) : "not a regular file"));
  }
  if (isHdf5File(path)) return std::make_unique<Hdf5TagFile>(path);
  return std::make_unique<BinaryTagFile>(path);
}

std::vector<std::string> expandRecording(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const auto& a : args) {
    if (fileExists(a)) {
      files.push_back(a);
      continue;
    }
    if (a.find('{') != std::string::npos) {
      std::size_t before = files.size();
      try {
        for (std::uint64_t i = 0;; ++i) {
          const std::string name = fmt::format(fmt::runtime(a), i);
          if (name == a || !fileExists(name)) break;
          files.push_back(name);
        }
      } catch (const fmt::format_error& e) {
        throw RecordingError(a + ": not a file name pattern (" + e.what() + ")");
      }
      if (files.size() == before) throw RecordingError(a + ": no file of this pattern (index 0)");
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
  // Reading position.
  std::size_t file = 0;
  std::uint64_t record = 0;
  bool started = false, done = false;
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
  if (auto saved = loadIndex(idx, files)) {
    d.entries = std::move(*saved);
    d.indexReused = true;
  } else {
    for (const auto& f : files) {
      Entry e;
      e.path = f;
      auto tf = TagFile::open(f);
      if (!statFile(f, e.size, e.mtimeNs)) throw RecordingError(f + ": " + std::strerror(errno));
      e.header = tf->header();
      e.count = tf->count();
      e.hdf5 = tf->isHdf5();
      if (d.serial.empty()) d.serial = tf->serial();
      if (e.count != 0) {
        e.first = tf->timestampAt(0);
        e.last = tf->timestampAt(e.count - 1);
      }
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
  if (!(unitSeconds() > 0)) throw RecordingError(files.front() + ": no time unit in the header");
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
  if (options.from) {
    const std::uint64_t k = tick(*options.from);
    d.lo = k > ~std::uint64_t{0} - o ? ~std::uint64_t{0} : o + k;
  }
  if (options.to) {
    const std::uint64_t k = tick(*options.to);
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
  for (const auto& e : d_->entries) {
    if (e.count != 0) return e.first;
  }
  return 0;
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
  if (!d.started) {
    d.started = true;
    // The first file that can hold a tag at or after lo, and in it the first such tag.
    d.file = 0;
    while (d.file < d.entries.size() &&
           (d.entries[d.file].count == 0 || d.entries[d.file].last < d.lo)) {
      ++d.file;
    }
    if (d.file < d.entries.size() && d.lo > d.entries[d.file].first) {
      TagFile& f = d.current();
      std::uint64_t a = 0, b = d.entries[d.file].count;
      while (a < b) {
        const std::uint64_t m = a + (b - a) / 2;
        if (f.timestampAt(m) < d.lo) {
          a = m + 1;
        } else {
          b = m;
        }
      }
      d.record = a;
    }
  }
  while (out.empty() && !d.done) {
    if (d.file >= d.entries.size() || d.entries[d.file].first >= d.hi) {
      d.done = true;
      break;
    }
    const Entry& e = d.entries[d.file];
    if (d.record >= e.count) {
      ++d.file;
      d.record = 0;
      d.open.reset();
      continue;
    }
    TagFile& f = d.current();
    f.read(d.record, max, d.buf);
    if (d.buf.empty()) throw RecordingError(e.path + ": the file became shorter");
    d.record += d.buf.size();
    for (const Tag& t : d.buf) {
      if (t.timestamp >= d.hi) {
        d.done = true;
        break;
      }
      if (t.timestamp >= d.lo) out.push_back(t);
    }
  }
  return out.size();
}

}  // namespace tdcformats
