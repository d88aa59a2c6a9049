/*
 * Carries out the recording plan: file sinks that write binary or CSV through
 * TTMModule::file_writer, a Photon-HDF5 sink, the plan that checks and opens them, and the running
 * Recording that feeds and closes them. RecordingPlan gathers sinks. check() asks each one in plan
 * order, and the file sinks get their name, existence and folder checks from checkFiles and
 * checkWritable. start() opens the sinks and hands them to a Recording. Recording guards every
 * batch, state change and close with one mutex: a failure or a full rotation sets complete_ and
 * wakes waitComplete(). close() closes each sink once and keeps the result for later calls.
 */
#include "tagsinks.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "h5.h"
#include "modules/tdcchannel.h"
#include "modules/ttmdecoder.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"

namespace tdcformats {

// Other leaves the switch, so any value that no case matches also gets "other".
const char* sinkKindName(SinkKind kind) {
  switch (kind) {
    case SinkKind::Binary:
      return "binary";
    case SinkKind::Csv:
      return "CSV";
    case SinkKind::PhotonHdf5:
      return "Photon-HDF5";
    case SinkKind::Publisher:
      return "publisher";
    case SinkKind::Other:
      break;
  }
  return "other";
}

// The base is built before the members, so `file` goes into the message before it is moved into
// the member; reason is added after ": " only when it is not empty.
SinkFailed::SinkFailed(std::size_t sink, std::string file, std::error_code code,
                       const std::string& reason)
    : std::runtime_error("can't create " + file + (reason.empty() ? "" : ": " + reason)),
      sink(sink),
      file(std::move(file)),
      code(code),
      reason(reason) {}

// The pointer points into `sinks` and stays valid only while this result and its vector are
// unchanged.
const SinkResult* RecordingResult::failure() const {
  for (const auto& s : sinks) {
    if (s.failed) return &s;
  }
  return nullptr;
}

// By default a sink refuses nothing, so a program's own sink passes the plan's check unless it
// overrides this.
void TagSink::check(std::size_t, bool) const {}

// Filesystem errors go into `ec`, so a path that can't be examined counts as neither a folder nor
// an existing file. A path with no parent is checked against ".". For example, an existing
// read-only "data/run.ttm" is refused with access()'s errno and the file as subject. A missing one
// sends the check on to the folder "data".
void checkWritable(const std::string& path, bool pattern, std::size_t index) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(path);
  const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const auto refuse = [&](int error, bool inFolder) {
    throw RecordingRefused(RecordingRefused::Reason::NotWritable, index,
                           inFolder ? folder.string() : path, std::strerror(error),
                           std::error_code(error, std::generic_category()), inFolder);
  };
  if (!pattern) {
    // Tested before exists(), which is also true for a folder.
    if (fs::is_directory(p, ec)) refuse(EISDIR, false);
    if (fs::exists(p, ec)) {
      if (::access(path.c_str(), W_OK) != 0) refuse(errno, false);
      // An existing file with write access passes without its folder being checked.
      return;
    }
  }
  // A plain path whose folder is missing is refused with the path itself as subject; only a
  // pattern names the folder.
  if (!fs::is_directory(folder, ec)) refuse(ENOENT, pattern);
  if (::access(folder.c_str(), W_OK) != 0) refuse(errno, pattern);
}

namespace {

// Why a file could not be written: the system's reason the writer kept, else as far as the file
// system tells.
std::pair<std::error_code, std::string> writeFailureReason(const std::vector<std::string>& names,
                                                           std::error_code why) {
  // A code the writer kept wins. Otherwise a folder with no blocks left for unprivileged users is
  // reported as ENOSPC. The folder is that of the last file named. Failing both, the reason has an
  // empty code.
  if (why) return {why, why.message()};
  if (!names.empty()) {
    struct statvfs fs {};
    const std::filesystem::path folder = std::filesystem::path(names.back()).parent_path();
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 && fs.f_bavail == 0) {
      return {std::error_code(ENOSPC, std::generic_category()), std::strerror(ENOSPC)};
    }
  }
  return {{}, "a write to the file failed"};
}

// The checks every file sink shares: names, the format the extension says, existing files, a
// writable place.
void checkFiles(std::size_t index, const std::string& pattern, FileFormat format,
                std::uint16_t maxFiles, bool overwrite) {
  // Bad numbering and an extension that contradicts the format both come as std::invalid_argument
  // and become BadName, without a firstFile.
  try {
    ttmfile::checkFileNames(pattern, maxFiles);
    recordingFormat(pattern, format);
  } catch (const std::invalid_argument& e) {
    throw RecordingRefused(RecordingRefused::Reason::BadName, index, pattern, e.what());
  }
  // Exists and NotWritable refusals from this block get the sink's first file name attached before
  // they are rethrown.
  try {
    if (!overwrite) {
      const std::string existing = ttmfile::existingFile(pattern, maxFiles);
      if (!existing.empty()) {
        throw RecordingRefused(RecordingRefused::Reason::Exists, index, existing,
                               ttmfile::existingFileMessage(existing));
      }
    }
    // A pattern's folder must be writable; the files themselves are created as they come.
    checkWritable(pattern, pattern.find('{') != std::string::npos, index);
  } catch (RecordingRefused& e) {
    // The name with file index 0, the first one the pattern gives.
    e.firstFile = ttmfile::fileName(pattern, maxFiles, 0);
    throw;
  }
}

// Binary or CSV files, rotating.
class FileSink : public TagSink {
 public:
  FileSink(std::string pattern, FileFormat format, Rotation rotation)
      : pattern_(std::move(pattern)), format_(format), rotation_(rotation) {}

  SinkKind kind() const override {
    return format_ == FileFormat::Csv ? SinkKind::Csv : SinkKind::Binary;
  }
  void check(std::size_t index, bool overwrite) const override {
    checkFiles(index, pattern_, format_, rotation_.maxFiles, overwrite);
  }
  // The writer may be built without throwing yet report a failure. It is then abandoned, so no
  // header claims a complete recording, and dropped, so close() reports nothing, and SinkFailed
  // names its first file.
  void open(std::size_t index, TTMModule* owner, bool overwrite) override {
    try {
      writer_.emplace(
          pattern_,
          format_ == FileFormat::Csv ? TTMModule::file_writer::CSV : TTMModule::file_writer::BINARY,
          false, owner, rotation_.maxFiles, rotation_.maxSize, rotation_.maxDuration, [this] {
            // Set before onFull runs, so full() is already true when the recording is told.
            full_ = true;
            if (onFull) onFull();
          });
    } catch (const std::invalid_argument& e) {
      throw RecordingRefused(RecordingRefused::Reason::BadName, index, pattern_, e.what());
    }
    writer_->keep_existing_files(!overwrite);
    // Only when channelCount() was called on the plan before start().
    if (channels_) writer_->set_channel_count(*channels_);
    if (writer_->has_failed()) {
      const std::string name = writer_->file_name(0);
      const std::error_code why = writer_->failure();
      writer_->abandon();
      writer_.reset();
      throw SinkFailed(index, name, why, why ? why.message() : std::string());
    }
  }
  // Never refuses a batch: a write failure shows up in close() through has_failed(), and the lost
  // count is not used here.
  bool write(std::span<const TTMModule::measurement> batch, std::uint64_t) override {
    writer_->write(batch);
    return true;
  }
  bool full() const override { return full_; }
  // See RecordingPlan::channelCount.
  void mergedChannels(std::uint64_t channels) { channels_ = channels; }
  // {files, bytes}, or {0, 0} before open() and after close().
  std::pair<std::uint64_t, std::uint64_t> progress() const override {
    if (!writer_) return {0, 0};
    return {writer_->get_file_count(), writer_->get_total_size()};
  }
  // Marks the writer abandoned before the counts are read. File names are collected before the
  // writer is reset, since they come from the writer.
  SinkResult close(std::optional<std::uint64_t> lost, bool abandoned) override {
    SinkResult r;
    r.kind = kind();
    if (!writer_) return r;
    if (abandoned) writer_->abandon();
    // A merged recording's owner knows only its own instrument's losses.
    if (channels_ && lost) writer_->set_lost_events(*lost);
    for (std::uint16_t i = 0; i < writer_->get_file_count(); ++i)
      r.files.push_back(writer_->file_name(i));
    r.bytes = writer_->get_total_size();
    r.tags = writer_->get_record_count();
    r.unstored = writer_->get_unstored_count();
    r.failed = writer_->has_failed();
    if (r.failed) std::tie(r.code, r.error) = writeFailureReason(r.files, writer_->failure());
    writer_.reset();  // the final header
    return r;
  }

 private:
  std::string pattern_;
  FileFormat format_;
  Rotation rotation_;
  std::optional<TTMModule::file_writer> writer_;
  std::optional<std::uint64_t> channels_;  // a merged recording's channel count
  bool full_ = false;
};

// One Photon-HDF5 file, written on the acquisition's thread; a failure ends the writing.
class Hdf5Sink : public TagSink {
 public:
  // `info_` is called only in open(), so the header reflects the instrument when the recording
  // starts.
  Hdf5Sink(std::string path, std::function<PhotonHdf5Info()> info)
      : path_(std::move(path)), info_(std::move(info)) {}

  SinkKind kind() const override { return SinkKind::PhotonHdf5; }
  void check(std::size_t index, bool overwrite) const override {
    checkFiles(index, path_, FileFormat::PhotonHdf5, 1, overwrite);
  }
  // Only h5::Error becomes SinkFailed, with no system code; other exceptions leave as they are.
  void open(std::size_t index, TTMModule*, bool) override {
    try {
      writer_ = std::make_unique<PhotonHdf5Writer>(path_, info_());
    } catch (const h5::Error& e) {
      throw SinkFailed(index, path_, {}, e.what());
    }
  }
  // After the first failure every batch is refused at once, and only that first message is kept.
  bool write(std::span<const TTMModule::measurement> batch, std::uint64_t) override {
    if (!error_.empty()) return false;
    try {
      writer_->write(batch.data(), batch.size());
    } catch (const std::exception& e) {
      error_ = e.what();
      return false;
    }
    return true;
  }
  // The tag count is read before close(). A close error is kept only when no write error came
  // first. The size is taken after the writer is reset; if stat() fails it stays 0. `abandoned` is
  // not used.
  SinkResult close(std::optional<std::uint64_t> lost, bool) override {
    SinkResult r;
    r.kind = kind();
    if (!writer_) return r;
    r.files.push_back(path_);
    r.tags = writer_->count();
    try {
      writer_->close(lost);
    } catch (const std::exception& e) {
      if (error_.empty()) error_ = e.what();
    }
    writer_.reset();
    r.failed = !error_.empty();
    r.error = error_;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) r.bytes = static_cast<std::uint64_t>(st.st_size);
    return r;
  }

 private:
  std::string path_;
  std::function<PhotonHdf5Info()> info_;
  std::unique_ptr<PhotonHdf5Writer> writer_;
  std::string error_;
};

}  // namespace

RecordingPlan& RecordingPlan::binary(std::string pattern, Rotation rotation) {
  return add(std::make_unique<FileSink>(std::move(pattern), FileFormat::Binary, rotation));
}

RecordingPlan& RecordingPlan::csv(std::string pattern, Rotation rotation) {
  return add(std::make_unique<FileSink>(std::move(pattern), FileFormat::Csv, rotation));
}

RecordingPlan& RecordingPlan::hdf5(std::string path, PhotonHdf5Info info) {
  // Each call of the header function returns a copy of the fixed header.
  return hdf5(std::move(path), [info = std::move(info)] { return info; });
}

RecordingPlan& RecordingPlan::hdf5(std::string path, std::function<PhotonHdf5Info()> info) {
  // An empty function is refused when the plan is made, before open() would call it.
  if (!info) throw std::invalid_argument("a Photon-HDF5 sink needs its header");
  return add(std::make_unique<Hdf5Sink>(std::move(path), std::move(info)));
}

RecordingPlan& RecordingPlan::add(std::unique_ptr<TagSink> sink) {
  if (!sink) throw std::invalid_argument("a recording's sink is null");
  sinks_.push_back(std::move(sink));
  return *this;
}

// Reaches only the binary and CSV sinks already in the plan; sinks added later keep their owner's
// channel count.
RecordingPlan& RecordingPlan::channelCount(std::uint64_t channels) {
  for (auto& sink : sinks_) {
    if (auto* file = dynamic_cast<FileSink*>(sink.get())) file->mergedChannels(channels);
  }
  return *this;
}

RecordingPlan& RecordingPlan::overwrite(bool replace) {
  overwrite_ = replace;
  return *this;
}

void RecordingPlan::check() const {
  for (std::size_t i = 0; i < sinks_.size(); ++i) sinks_[i]->check(i, overwrite_);
}

// The sinks are moved out first, so the plan is empty afterwards even if an open throws. The sink
// that failed is not closed. Those opened before it are closed, abandoned, and their own errors
// are ignored so that the original exception is the one rethrown.
std::unique_ptr<Recording> RecordingPlan::start(TTMModule* owner) {
  check();
  std::vector<std::unique_ptr<TagSink>> sinks = std::move(sinks_);
  sinks_.clear();
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    try {
      sinks[i]->open(i, owner, overwrite_);
    } catch (...) {
      // What was opened keeps no header that claims a complete recording.
      for (std::size_t j = 0; j < i; ++j) {
        try {
          sinks[j]->close(std::nullopt, true);
        } catch (const std::exception&) {
        }
      }
      throw;
    }
  }
  return std::make_unique<Recording>(std::move(sinks));
}

// Each onFull captures `this`. Recording can be neither copied nor moved, so that pointer stays
// valid as long as the sinks.
Recording::Recording(std::vector<std::unique_ptr<TagSink>> sinks) : sinks_(std::move(sinks)) {
  for (auto& s : sinks_) {
    // Runs inside write(), with the mutex held.
    s->onFull = [this] {
      complete_ = true;
      cv_.notify_all();
    };
  }
}

// If close() was never called, the recording is abandoned and closed with an unknown lost count;
// exceptions from that are swallowed.
Recording::~Recording() {
  try {
    if (!result_) {
      abandon();
      close(std::nullopt);
    }
  } catch (const std::exception&) {
    // Nothing to report to at this point; the files keep a header of an incomplete recording.
  }
}

void Recording::write(std::span<const TTMModule::measurement> batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a sink failed the others keep what they had up to then. A full file sink counts what
  // still comes as not stored, while the others go on until the acquisition stops.
  if (result_ || failed_) return;
  // Read once, so every sink sees the same lost count for this batch.
  const std::uint64_t lost = lost_.load();
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    // The reason recorded for a sink that returns false without throwing.
    std::string why = "the sink stores no more";
    bool ok = false;
    try {
      ok = sinks_[i]->write(batch, lost);
    } catch (const std::exception& e) {
      why = e.what();
    }
    // The first failing sink ends the batch. With sinks 0, 1, 2 and sink 1 failing, sink 0 has
    // stored the batch and sink 2 never receives it.
    if (!ok) {
      failed_ = true;
      failedSink_ = i;
      failure_ = why;
      complete_ = true;
      cv_.notify_all();
      return;
    }
  }
}

// Atomic, so the acquisition can report losses without taking the mutex.
void Recording::noteLost(std::uint64_t lost) {
  lost_ = lost;
}

bool Recording::complete() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return complete_;
}

bool Recording::waitComplete(std::chrono::milliseconds slice) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate handles spurious wakeups; after `slice` the result is complete_ as it stands.
  return cv_.wait_for(lock, slice, [&] { return complete_; });
}

std::pair<std::uint64_t, std::uint64_t> Recording::progress() const {
  // Under the lock: the sizes change while a batch is written.
  std::lock_guard<std::mutex> lock(mutex_);
  if (result_) return {0, 0};
  for (const auto& s : sinks_) {
    // The first sink that is neither a publisher nor Other answers; if that is the Photon-HDF5
    // sink, the result is its default {0, 0}.
    if (s->kind() != SinkKind::Publisher && s->kind() != SinkKind::Other) return s->progress();
  }
  return {0, 0};
}

void Recording::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
}

// A sink whose close throws still gets a failed result of its kind. The failure that stopped
// write() is given to its sink if that sink's own close reported none. complete_ is set, so anyone
// waiting returns.
RecordingResult Recording::close(std::optional<std::uint64_t> lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (result_) return *result_;
  RecordingResult r;
  r.lost = lost;
  r.abandoned = abandoned_;
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    try {
      r.sinks.push_back(sinks_[i]->close(lost, abandoned_));
    } catch (const std::exception& e) {
      SinkResult failed;
      failed.kind = sinks_[i]->kind();
      failed.failed = true;
      failed.error = e.what();
      r.sinks.push_back(std::move(failed));
    }
    if (failed_ && failedSink_ == i && !r.sinks.back().failed) {
      r.sinks.back().failed = true;
      r.sinks.back().error = failure_;
    }
  }
  result_ = r;
  complete_ = true;
  cv_.notify_all();
  return r;
}

PhotonHdf5Info photonHdf5InfoOf(TDCModule& tdc, TTMModule& ttm, std::uint64_t unit, bool nanotimes,
                                std::string serial) {
  PhotonHdf5Info info;
  auto& h = info.header;
  h.headerWords = 10;
  // The time of this call, which for the plan's function form is when the recording starts.
  h.acquisitionStartMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Rounded to whole femtoseconds: a period of 81e-12 s gives 81000.
  h.tdcPeriodFs = static_cast<std::uint64_t>(std::llround(tdc.period * 1e15));
  h.fineBits = tdc.fineBits;
  h.channelCount = tdc.ch_num;
  h.conversionFactor = ttmfile::fileConversionFactor(
      TTMDecoder::conversionFactor(tdc.period, tdc.fineBits, ttm.lsb_exponent(), unit),
      ttm.lsb_exponent());
  info.serial = std::move(serial);
  if (nanotimes) {
    // Nanotimes after each SYNC (channel 0 tagged), in the file's unit.
    try {
      // SYNC period in seconds, from channel 0's period in hardware LSBs.
      const double period = static_cast<double>(tdc.ch(0).getPeriod()) * tdc.LSB_s;
      const double ticks = period / (h.unitFs() * 1e-15);
      // Kept only for 1 to just under 4e9 ticks, rounded to the nearest tick: a 12.5 ns period in
      // a 1 ps unit gives 12500. Outside that range, or when channel 0 throws, syncPeriod stays
      // unset.
      if (ticks >= 1 && ticks < 4e9) info.syncPeriod = static_cast<std::uint64_t>(ticks + 0.5);
    } catch (const std::exception&) {
      // No SYNC period: no nanotimes.
    }
  }
  return info;
}

}  // namespace tdcformats
