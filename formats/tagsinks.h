// A recording of time tags as a list of sinks: rotating binary files, CSV files, one
// Photon-HDF5 file, a publisher, or any TagSink of the program's own.
//
//   tdcformats::RecordingPlan plan;
//   plan.binary("run_{:03d}.ttm", {.maxFiles = 10, .maxSize = 100'000'000});
//   plan.hdf5("run.h5", tdcformats::photonHdf5InfoOf(tdc, ttm, unit, true, serial));
//   plan.check();                        // every sink, before anything is written
//   auto recording = plan.start(&ttm);   // creates the first files
//   ttm.enable_view([&](auto v) { recording->write(v); }, ...);
//   ... recording->waitComplete(slice) until the time is up ...
//   ttm.disable(); /* drain */ RecordingResult r = recording->close(ttm.lost_events());
//
// The plan checks every sink up front (good names for every file of a rotation, none of them an
// existing file unless overwrite, a writable folder, a name whose extension agrees with the
// format), so that a refused recording touches no file. The recording feeds every sink from the
// tag stream, stops feeding all of them once one fails (the files keep what they had up to
// then) and closes them in the plan's order, reporting what each one wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "photonhdf5.h"
#include "series.h"
#include "timetag.h"

class TDCModule;
class TTMModule;

namespace tdcformats {

// What a sink is.
enum class SinkKind { Binary, Csv, PhotonHdf5, Publisher, Other };
// "binary", "CSV", "Photon-HDF5", "publisher" or "other".
const char* sinkKindName(SinkKind kind);

// A plan refused before anything was written: which sink (its index in the plan), why, and the
// file or folder concerned.
class RecordingRefused : public std::invalid_argument {
 public:
  enum class Reason {
    BadName,      // the pattern makes no good names, or its extension says another format
    Exists,       // a file the recording would write exists (what() is existingFileMessage)
    NotWritable,  // the file or its folder can't be written (what() is the system's reason)
  };
  RecordingRefused(Reason reason, std::size_t sink, std::string subject, const std::string& what,
                   std::error_code code = {}, bool folder = false)
      : std::invalid_argument(what),
        reason(reason),
        sink(sink),
        subject(std::move(subject)),
        code(code),
        folder(folder) {}
  Reason reason;
  std::size_t sink;
  // The existing file, the file or folder that can't be written, or the pattern.
  std::string subject;
  // The system's reason for NotWritable.
  std::error_code code;
  // NotWritable: the subject is the folder that files of a pattern go to.
  bool folder;
  // NotWritable, Exists: the first file the sink would have created.
  std::string firstFile;
};

// A sink that could not start: "can't create NAME[: reason]".
class SinkFailed : public std::runtime_error {
 public:
  SinkFailed(std::size_t sink, std::string file, std::error_code code, const std::string& reason);
  std::size_t sink;
  std::string file;      // the file that could not be created
  std::error_code code;  // the system's reason, when it gave one
  std::string reason;    // as said after the name
};

// What one sink wrote.
struct SinkResult {
  SinkKind kind = SinkKind::Other;
  std::vector<std::string> files;  // in the order written
  std::uint64_t tags = 0;          // stored (published, for a publisher)
  std::uint64_t unstored = 0;      // came after the files were complete, or after a failure
  std::uint64_t bytes = 0;         // in all the files
  bool failed = false;
  std::error_code code;  // the system's reason for a failure, when known
  std::string error;     // a failure, in words (the system's reason where it gave one)
};

// What a recording wrote, sink by sink in the plan's order, and what the instrument lost.
struct RecordingResult {
  std::vector<SinkResult> sinks;
  std::optional<std::uint64_t> lost;
  bool abandoned = false;  // ended by an error or an interruption: no file claims to be complete
  // The first sink that failed, or null.
  const SinkResult* failure() const;
};

// Where a sink's tags go. The recording calls open() once before the first batch, write() from
// the acquisition's thread (never two at a time), and close() once after the last batch.
class TagSink {
 public:
  virtual ~TagSink() = default;
  virtual SinkKind kind() const { return SinkKind::Other; }
  // Refuses, with RecordingRefused for sink `index`, what would fail or replace a file; writes
  // nothing. `overwrite`: existing files may be replaced.
  virtual void check(std::size_t index, bool overwrite) const;
  // Creates what the sink writes to. `owner` supplies the files' header values; it may be null.
  // Throws SinkFailed.
  virtual void open(std::size_t index, TTMModule* owner, bool overwrite) = 0;
  // Stores a batch. `lostSoFar` is the instrument's lost count as last read. A sink that can no
  // longer store returns false (or throws); the recording then ends.
  virtual bool write(std::span<const tdc::TimeTag> batch, std::uint64_t lostSoFar) = 0;
  // True once the sink stores no more by its own limits (the last file of a rotation is full).
  virtual bool full() const { return false; }
  // Files and bytes so far (from the controlling thread, for progress).
  virtual std::pair<std::uint64_t, std::uint64_t> progress() const { return {0, 0}; }
  // Ends the sink. `lost`: what the instrument lost, when known; `abandoned`: the recording
  // did not end cleanly.
  virtual SinkResult close(std::optional<std::uint64_t> lost, bool abandoned) = 0;
  // Runs when the sink is full (the file limit is reached); set by the recording.
  std::function<void()> onFull;
};

// The rotation of a binary or CSV recording: with maxFiles > 1 the path is a pattern that
// numbers the files (run_{:03d}.ttm).
struct Rotation {
  std::uint16_t maxFiles = 1;
  std::uint64_t maxSize = 0;            // bytes per file; 0: no limit
  std::chrono::seconds maxDuration{0};  // per file; 0: no limit
};

class Recording;

// The sinks of a recording, checked together before any is opened.
class RecordingPlan {
 public:
  // Binary time-tag files (read back with ttmfile.h).
  RecordingPlan& binary(std::string pattern, Rotation rotation = {});
  // CSV files.
  RecordingPlan& csv(std::string pattern, Rotation rotation = {});
  // One Photon-HDF5 file.
  RecordingPlan& hdf5(std::string path, PhotonHdf5Info info);
  // One Photon-HDF5 file whose header is made when the recording starts (the plan may be
  // checked before the instrument is open).
  RecordingPlan& hdf5(std::string path, std::function<PhotonHdf5Info()> info);
  // A sink of the program's own (the publisher of publish/publishsink.h, standard output).
  RecordingPlan& add(std::unique_ptr<TagSink> sink);
  // Files of an earlier recording with the names this one gives its files are replaced instead
  // of refused.
  // The binary and CSV files' headers give `channels` channels instead of the owner's TDC's,
  // and their final header the lost count close() is given: a recording of several
  // instruments' merged stream, whose channels are numbered past one instrument's.
  RecordingPlan& channelCount(std::uint64_t channels);
  RecordingPlan& overwrite(bool replace);

  std::size_t size() const { return sinks_.size(); }
  // Every sink's check in order; throws the first RecordingRefused.
  void check() const;
  // Checks, then opens every sink in order (a sink that fails to open closes those opened
  // before, abandoned, and throws SinkFailed). The plan is empty afterwards.
  std::unique_ptr<Recording> start(TTMModule* owner);

 private:
  std::vector<std::unique_ptr<TagSink>> sinks_;
  bool overwrite_ = false;
};

// A running recording: fed from the tag stream, closed once.
class Recording {
 public:
  explicit Recording(std::vector<std::unique_ptr<TagSink>> sinks);
  ~Recording();  // closes (abandoned) if close() was not called
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Feeds a batch to every sink, from the acquisition's thread. After a sink failed, after a
  // sink's file limit or after close() nothing more is stored (tags that reach a full file sink
  // are counted as unstored there).
  void write(std::span<const tdc::TimeTag> batch);
  void write(const std::vector<tdc::TimeTag>& batch) {
    write(std::span<const tdc::TimeTag>(batch));
  }
  // The instrument's lost count as last read, for the sinks that pass it on with every batch.
  void noteLost(std::uint64_t lost);
  // True once a sink's file limit was reached or a sink failed: the recording is over.
  bool complete() const;
  // Waits up to `slice` for complete(); returns complete().
  bool waitComplete(std::chrono::milliseconds slice);
  // Files and bytes of the first sink that writes files, so far.
  std::pair<std::uint64_t, std::uint64_t> progress() const;
  // The recording did not end cleanly: no file will claim to be complete.
  void abandon();
  // Closes every sink in order (once; later calls return the same result). Call once the
  // acquisition stopped delivering.
  RecordingResult close(std::optional<std::uint64_t> lost);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<TagSink>> sinks_;
  std::atomic<std::uint64_t> lost_{0};
  bool complete_ = false;
  bool failed_ = false;
  std::size_t failedSink_ = 0;
  std::string failure_;
  bool abandoned_ = false;
  std::optional<RecordingResult> result_;
};

// The header of a Photon-HDF5 file of tags from `ttm` in `unit` (TTMModule::HW_LSB or
// femtoseconds): the instrument's timing, and with `nanotimes` (SYNC on channel 0 tagged) the
// SYNC period in the file's unit when the channel has one.
PhotonHdf5Info photonHdf5InfoOf(TDCModule& tdc, TTMModule& ttm, std::uint64_t unit, bool nanotimes,
                                std::string serial);

// Refuses, as RecordingRefused::NotWritable for sink `index`, a file `path` that can't be
// written: a folder, an existing file without write access, a missing or read-only folder.
// With `pattern` only the folder the files go to is checked.
void checkWritable(const std::string& path, bool pattern, std::size_t index = 0);

}  // namespace tdcformats
