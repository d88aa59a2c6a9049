// TTMModule::file_writer: rotating binary and CSV time-tag files.
//
// The caller's thread encodes each batch straight into a buffer of a small pool; full buffers go
// to the writer's own thread, which write(2)s them in order. The caller decides rotation and
// keeps the sizes; it opens files itself (so that a file that can't be created is known at
// once) and rewrites the final header itself after the writing thread has caught up.
//
// A long binary recording on a local disk goes past the page cache once it is larger than
// kDirectAfterBytes: full buffers are written with O_DIRECT. At full rate the kernel's copy into
// the page cache, and its write-back and reclaim once the cache is full of the recording, cost
// more than a processor core of their own; a direct write costs the disk's time only. Short
// recordings stay in the page cache, where a program that reads them next finds them.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "vizerologger.h"

namespace {

// One hand-over to the writing thread, and how many of them may exist: the memory the writer
// takes whatever the rate. A buffer stays in the second-level cache between the encoding and
// the kernel's copy (1 MiB buffers measured slower to encode into).
constexpr std::size_t kBufferBytes = std::size_t{256} << 10;
constexpr std::size_t kPoolBuffers = 6;
// Buffers start on a page boundary.
constexpr std::size_t kBufferAlign = 4096;
// A CSV batch that leaves at least this much in the buffer hands it over; smaller batches
// gather. Binary buffers go when full, so that each is one aligned write.
constexpr std::size_t kSubmitBytes = std::size_t{64} << 10;
constexpr std::size_t kRecordBytes = TTMModule::file_writer::RECORD_BYTES;
// Bytes of a binary recording written through the page cache before whole buffers go direct.
constexpr std::uint64_t kDirectAfterBytes = std::uint64_t{64} << 20;

// Local disk file systems whose direct writes are known to work as they should (network and
// fuse file systems may take O_DIRECT and make every write a slow synchronous one; tmpfs
// refuses it).
bool takesDirectWrites(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

void storeLE64(char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

// Writes all of [data, data + size) at the file position; false on an error.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool pwriteAll(int fd, const char* data, std::size_t size, off_t offset) {
  while (size != 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

// An open file; the last owner (the writer or a buffer on its way to the file) closes it.
// Buffers of a seekable file carry their offset and may be written by either thread in any
// order; a file that can't seek (a pipe) is written by the writing thread alone, in order.
struct TTMModule::file_writer::File {
  File(int fd, std::string name)
      : fd(fd), name(std::move(name)), sequential(::lseek(fd, 0, SEEK_CUR) < 0) {}
  ~File() {
    if (directFd >= 0) ::close(directFd);
    ::close(fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens the file a second time for direct writes, once, on the caller's thread before the
  // first buffer that may use it is handed over. Where that fails, the file is written through
  // the page cache alone.
  void openDirect() {
    if (directTried) return;
    directTried = true;
    if (sequential || !takesDirectWrites(fd)) return;
    const int d = ::open(name.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (d < 0) return;
    // The name must still lead to the file opened first.
    struct stat a = {};
    struct stat b = {};
    if (::fstat(fd, &a) != 0 || ::fstat(d, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
      ::close(d);
      return;
    }
    directFd = d;
  }

  const int fd;
  const std::string name;
  const bool sequential;
  int directFd = -1;                       // set before any buffer that may use it is handed over
  bool directTried = false;                // the caller's
  std::atomic<bool> directRefused{false};  // the file system refused a direct write
  off_t end = 0;                           // the caller's: where the next buffer goes
  std::atomic<bool> bad{false};            // a write failed: the rest of the file's data are lost
};

class TTMModule::file_writer::Output {
 public:
  struct AlignedDelete {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{kBufferAlign}); }
  };
  struct Buffer {
    std::unique_ptr<char[], AlignedDelete> data;
    std::size_t size = 0;
    std::uint64_t records = 0;
  };

  Output() : thread_([this] { run(); }) {}
  ~Output() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    jobCv_.notify_all();
    thread_.join();
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The buffer being filled, with at least `bytes` free (bytes <= kBufferBytes). When every
  // buffer of the pool is on its way to the file, the caller writes the oldest one itself
  // rather than wait for the writing thread (which may not get a processor soon on a busy
  // machine).
  Buffer& room(const std::shared_ptr<File>& file, std::size_t bytes) {
    if (current_.data && kBufferBytes - current_.size < bytes) submit(file);
    while (!current_.data) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!pool_.empty()) {
        current_ = std::move(pool_.back());
        pool_.pop_back();
      } else if (allocated_ < kPoolBuffers) {
        ++allocated_;
        current_.data.reset(new (std::align_val_t{kBufferAlign}) char[kBufferBytes]);
      } else if (!jobs_.empty() && !jobs_.front().file->sequential) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        perform(job);
        current_ = std::move(job.buffer);
      } else {
        freeCv_.wait(lock);
        continue;
      }
      current_.size = 0;
      current_.records = 0;
    }
    return current_;
  }
  void append(const std::shared_ptr<File>& file, const char* data, std::size_t size,
              std::uint64_t records) {
    while (size != 0) {
      Buffer& b = room(file, 1);
      const std::size_t n = std::min(size, kBufferBytes - b.size);
      std::memcpy(b.data.get() + b.size, data, n);
      b.size += n;
      data += n;
      size -= n;
      // A record cut by the end of a buffer counts with the buffer that completes it.
      if (size == 0) b.records += records;
    }
  }
  std::size_t pending() const { return current_.data ? current_.size : 0; }

  // Binary buffers past the first kDirectAfterBytes of the recording may be written direct.
  void allowDirect() { directAllowed_ = true; }

  // Hands the buffer being filled to the writing thread.
  void submit(const std::shared_ptr<File>& file) {
    if (!current_.data || current_.size == 0) return;
    const off_t offset = file->end;
    file->end += static_cast<off_t>(current_.size);
    submitted_ += current_.size;
    // Only whole buffers at offsets that are multiples of their size, from the page-aligned
    // pool, meet the alignment a direct write needs.
    const bool direct = directAllowed_ && submitted_ > kDirectAfterBytes &&
                        current_.size == kBufferBytes && offset % kBufferBytes == 0;
    if (direct) file->openDirect();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(Job{file, std::move(current_), offset, direct});
    }
    current_ = Buffer{};
    jobCv_.notify_one();
  }
  // Waits until everything handed over so far has been written, writing what it can itself.
  void drain(const std::shared_ptr<File>& file) {
    if (file) submit(file);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!jobs_.empty() && !jobs_.front().file->sequential) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        perform(job);
        lock.lock();
        pool_.push_back(std::move(job.buffer));
        continue;
      }
      if (jobs_.empty() && !busy_) return;
      idleCv_.wait(lock);
    }
  }

  // A failure of `file` (errno tells why): logged and kept once for the writer.
  void fail(File& file, const char* what) {
    const int why = errno != 0 ? errno : EIO;
    file.bad = true;
    if (!failed.exchange(true)) {
      error = why;
      VZ_LOG_ERROR("Cannot {:s} time-tag file {:s}: {:s}; data are lost", what, file.name,
                   std::strerror(why));
    }
  }

  std::atomic<bool> failed{false};
  std::atomic<int> error{0};  // errno of the first failure
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> unstored{0};

 private:
  struct Job {
    std::shared_ptr<File> file;
    Buffer buffer;
    off_t offset = 0;
    bool direct = false;  // may go past the page cache
  };

  // Writes a job's buffer and lets go of its file (closing it when it was the last owner).
  void perform(Job& job) {
    File& f = *job.file;
    const char* data = job.buffer.data.get();
    const std::size_t size = job.buffer.size;
    bool ok = false;
    if (!f.bad && f.sequential) {
      ok = writeAll(f.fd, data, size);
    } else if (!f.bad) {
      if (job.direct && f.directFd >= 0 && !f.directRefused) {
        ok = pwriteAll(f.directFd, data, size, job.offset);
        // A file system that turns the alignment down after all: the page cache takes it.
        if (!ok && errno == EINVAL) f.directRefused = true;
      }
      if (!ok) ok = pwriteAll(f.fd, data, size, job.offset);
    }
    if (ok) {
      records += job.buffer.records;
    } else {
      if (!f.bad) fail(f, "write to");
      unstored += job.buffer.records;
    }
    job.file.reset();
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        jobCv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
      }
      perform(job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pool_.push_back(std::move(job.buffer));
        busy_ = false;
      }
      freeCv_.notify_one();
      idleCv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable jobCv_;
  std::condition_variable freeCv_;
  std::condition_variable idleCv_;
  std::deque<Job> jobs_;
  std::vector<Buffer> pool_;
  std::size_t allocated_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  Buffer current_;               // the caller's
  std::uint64_t submitted_ = 0;  // the caller's: bytes handed over, all files
  bool directAllowed_ = false;   // the caller's
  std::thread thread_;
};

TTMModule::file_writer::file_writer(std::string path, file_format format, bool append,
                                    TTMModule* owner, std::uint16_t maxFiles,
                                    std::uint64_t maxFileSize, std::chrono::seconds maxDuration,
                                    std::function<void()> completion)
    : path(std::move(path)),
      format(format),
      maxFiles(maxFiles),
      maxFileSize(maxFileSize),
      maxDuration(maxDuration),
      owner(owner),
      completion(std::move(completion)) {
  if (maxFiles == 0) throw std::invalid_argument("File count cannot be less than one");
  if (append) throw std::invalid_argument("Append mode is no longer supported");
  // Every file needs a name of its own, or each rotation would overwrite the last file; and no
  // pattern may make names the file system can't take.
  ttmfile::checkFileNames(this->path, maxFiles);
  acquisitionStart =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  finalFlag = false;
  headerWritten = false;
  if (owner) {
    tdcPeriodFs = static_cast<std::uint64_t>(owner->tdc->period * 1e15);
    fineBits = owner->tdc->fineBits;
    channelCount = owner->tdc->ch_num;
  }
  io = std::make_unique<Output>();
  if (format == BINARY) io->allowDirect();
  file_cycle();
}

TTMModule::file_writer::~file_writer() {
  if (!file) return;
  io->drain(file);
  // Only a recording that ended cleanly gets the final header; any other keeps (or gets) the
  // header of a recording in progress, so that no reader takes it for complete.
  bool final = false;
  if (!abandoned && !io->failed) {
    try {
      write_last_header();
      final = finalFlag;
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("Can't write the final header of {:s}: {:s}", file->name, e.what());
    }
  }
  if (!final && (format == BINARY || !headerWritten)) {
    if (!headerWritten) conversionFactor = headerConversionFactor();
    finalFlag = false;
    rewriteHeader();
  }
  file.reset();
}

std::string TTMModule::file_writer::file_name(std::uint64_t i) const {
  return ttmfile::fileName(path, maxFiles, i);
}

std::uint64_t TTMModule::file_writer::get_record_count() const {
  io->drain(file);
  return io->records;
}

std::uint64_t TTMModule::file_writer::get_unstored_count() const {
  io->drain(file);
  return io->unstored;
}

bool TTMModule::file_writer::has_failed() const {
  io->drain(file);
  return io->failed;
}

std::error_code TTMModule::file_writer::failure() const {
  io->drain(file);
  return io->failed ? std::error_code(io->error, std::generic_category()) : std::error_code();
}

void TTMModule::file_writer::write(std::span<const measurement> batch) {
  if (!file) {
    io->unstored += batch.size();
    return;
  }
  if (!headerWritten) {
    conversionFactor = headerConversionFactor();
    std::string header;
    headerBytes(header);
    io->append(file, header.data(), header.size(), 0);
    headerWritten = true;
  }
  std::uint64_t bytes = 0;
  if (format == CSV) {
    std::string text;
    text.reserve(batch.size() * 16);
    for (const auto& m : batch) bytes += ttmfile::appendCsvLine(text, m);
    io->append(file, text.data(), text.size(), batch.size());
  } else {
    // Encoded straight into the buffers that go to the file.
    const measurement* m = batch.data();
    std::size_t left = batch.size();
    while (left != 0) {
      Output::Buffer& b = io->room(file, 1);
      const std::size_t n = std::min(left, (kBufferBytes - b.size) / kRecordBytes);
      char* p = b.data.get() + b.size;
      for (std::size_t i = 0; i < n; ++i, p += kRecordBytes) {
        p[0] = static_cast<char>(m[i].channel | (m[i].edge == TDCChannel::RISING ? 0x80 : 0x00));
        storeLE64(p + 1, m[i].timestamp);
      }
      b.size += n * kRecordBytes;
      b.records += n;
      m += n;
      left -= n;
      if (left != 0 && b.size < kBufferBytes) {
        // Buffers are filled to the last byte, so that every full one is written at an offset
        // that is a multiple of its size: the record cut by the end goes on in the next buffer
        // and counts with it.
        char record[kRecordBytes];
        ttmfile::encodeRecord(record, *m);
        const std::size_t head = kBufferBytes - b.size;
        std::memcpy(b.data.get() + b.size, record, head);
        b.size += head;
        Output::Buffer& next = io->room(file, kRecordBytes);
        std::memcpy(next.data.get() + next.size, record + head, kRecordBytes - head);
        next.size += kRecordBytes - head;
        next.records += 1;
        ++m;
        --left;
      }
    }
    bytes = batch.size() * kRecordBytes;
  }
  currentFileSize += bytes;
  totalSize += bytes;
  if (format != BINARY && io->pending() >= kSubmitBytes) io->submit(file);

  if (maxFileSize != 0 && currentFileSize >= maxFileSize) {
    file_cycle();
  } else if (maxDuration.count() != 0 &&
             std::chrono::steady_clock::now() - fileOpenedAt > maxDuration) {
    file_cycle();
  }
}

void TTMModule::file_writer::file_cycle() {
  if (file) {
    if (fileCount >= maxFiles) {
      // The end of the recording: the files are complete before anyone hears of it.
      io->drain(file);
      write_last_header();
      file.reset();
    } else {
      // Closed by the last buffer on its way to it.
      io->submit(file);
      file.reset();
    }
  }
  if (fileCount >= maxFiles) {
    if (completion) completion();
    return;
  }
  currentFileSize = 0;
  fileOpenedAt = std::chrono::steady_clock::now();
  std::string name = file_name(fileCount);
  const int fd = ::open(name.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | (keepExisting ? O_EXCL : O_TRUNC), 0666);
  if (fd < 0) {
    if (!io->failed.exchange(true)) io->error = errno;
    VZ_LOG_ERROR("Cannot open time-tag file {:s}: {:s}", name, std::strerror(errno));
  } else {
    file = std::make_shared<File>(fd, std::move(name));
  }
  headerWritten = false;
  fileIndex = fileCount;
  ++fileCount;
}

void TTMModule::file_writer::write_last_header() {
  if (format != BINARY) return;
  // The writing thread has caught up (the caller drained it).
  if (file->bad || file->sequential) {
    VZ_LOG_WARN("Cannot seek to beginning of file, header will miss some informations");
    return;
  }
  const std::uint64_t lost = lostOverride ? *lostOverride
                             : owner      ? owner->lost_events()
                                          : ~std::uint64_t{0};
  finalFlag = true;
  lostEvents = lost;
  if (!rewriteHeader()) finalFlag = false;
}

bool TTMModule::file_writer::rewriteHeader() {
  std::string header;
  headerBytes(header);
  if (!file->bad && pwriteAll(file->fd, header.data(), header.size(), 0)) return true;
  if (!file->bad) io->fail(*file, "write the header of");
  return false;
}

std::uint64_t TTMModule::file_writer::headerConversionFactor() const {
  if (!owner) return 0;
  return ttmfile::fileConversionFactor(owner->get_conversion_factor(), owner->lsb_exponent());
}

void TTMModule::file_writer::headerBytes(std::string& out) const {
  if (format == CSV) {
    ttmfile::csv_header h;
    h.acquisitionStartTicks = acquisitionStart;
    h.fileIndex = fileIndex;
    h.tdcPeriodFs = tdcPeriodFs;
    h.fineBits = fineBits;
    h.conversionFactor = conversionFactor;
    h.channelCount = channelCount;
    out = ttmfile::csvHeader(h);
    return;
  }
  const std::uint64_t words[10] = {MAGIC,
                                   10,
                                   static_cast<std::uint64_t>(acquisitionStart / 10000),
                                   fileIndex,
                                   tdcPeriodFs,
                                   conversionFactor,
                                   fineBits,
                                   channelCount,
                                   finalFlag ? 1u : 0u,
                                   finalFlag ? lostEvents : ~std::uint64_t{0}};
  out.resize(HEADER_BYTES);
  for (std::size_t i = 0; i < 10; ++i) storeLE64(out.data() + 8 * i, words[i]);
}
