// Replaying recorded binary time-tag files into a TagStream: the files of one rotated recording
// play as one, at full speed or paced in tag time against the wall clock. Recordings of other
// formats (Photon-HDF5 through tdcformats::Series) play the same way through a Source.
//
//   tdcmeasure::Recording rec({"run_000.ttm", "run_001.ttm"});
//   tdcmeasure::TagStream stream(rec.unitSeconds());
//   tdcmeasure::CountRate rate(stream, {1, 2});
//   rate.start();
//   rec.replay(stream);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/ttmfile.h"
#include "tagstream.h"

namespace tdcmeasure {

class Recording {
 public:
  // Opens the files, puts them in file-index order and checks that they belong together (same
  // acquisition start and timing, no index twice). Throws TTMFileError naming the file.
  explicit Recording(std::vector<std::string> files);

  // A recording that another reader opened and checked: its timing and a function that gives its
  // next tags in recording order (at most `max`, into the vector it replaces; 0 at the end).
  struct Source {
    // The first file's header: acquisition start, TDC period, conversion factor, channels.
    TTMFileReader::header header;
    // Length of one timestamp tick in seconds.
    double unitSeconds = 0;
    // The file names in playing order.
    std::vector<std::string> names;
    // Records of all the files together.
    std::uint64_t records = 0;
    // Gives the next tags in recording order, at most `max`; 0 at the end.
    std::function<std::size_t(std::vector<Tag>& out, std::size_t max)> read;
    // The instrument's count of lost tags over the whole recording, when the source knows it
    // (a binary recording's last final header).
    std::optional<std::uint64_t> lostEvents;
  };
  // Throws std::invalid_argument without a time unit or a read function.
  explicit Recording(Source source);

  // The header of the first file: acquisition start, TDC period, conversion factor, channels.
  const TTMFileReader::header& header() const {
    return source_.read ? source_.header : files_.front().second.get_header();
  }
  // Length of one timestamp tick in seconds.
  double unitSeconds() const;
  // The file names in playing order.
  std::vector<std::string> names() const;
  // Records of all the files together (each tag is one record).
  std::uint64_t recordCount() const;

  // How replay() plays the files.
  struct Options {
    // Pace the tags in real time: a tag is pushed no earlier than its time after the first
    // tag, on the steady clock (times `speed`).
    bool realTime = false;
    // With realTime, how much faster than real time to play (2 plays twice as fast); 0 or
    // less counts as 1.
    double speed = 1.0;
    // Records read and pushed into the stream at a time (0 counts as 1).
    std::size_t batch = 65536;
    // Stops the replay early when it becomes true (checked between batches and while pacing).
    const std::atomic<bool>* cancel = nullptr;
    // Called after each batch with the records pushed so far.
    std::function<void(std::uint64_t)> progress;
  };
  // Pushes every record into the stream and flushes it; returns the records pushed. Can be
  // called once. TTMFileError when a file can't be read.
  std::uint64_t replay(TagStream& stream, const Options& options);
  // The same at full speed, with the default options.
  std::uint64_t replay(TagStream& stream) { return replay(stream, Options{}); }
  // Records of replay() (read it once it returned) that came after a later record: the stream puts
  // them in their place, or drops them when they are later than its reorder window
  // (TagStream::outOfOrder()). A paced replay never waits for them.
  std::uint64_t reordered() const { return reordered_; }

 private:
  // The next batch of tags, from the files or the source; 0 at the end.
  std::size_t next(std::vector<Tag>& batch, std::size_t max);

  std::vector<std::pair<std::string, TTMFileReader>> files_;
  std::size_t playing_ = 0;
  Source source_;
  std::uint64_t newest_ = 0;
  std::uint64_t reordered_ = 0;
};

}  // namespace tdcmeasure
