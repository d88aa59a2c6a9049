// Replaying recorded binary time-tag files into a TagStream: the files of one rotated recording
// play as one, at full speed or paced in tag time against the wall clock.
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

  const TTMFileReader::header& header() const { return files_.front().second.get_header(); }
  // Length of one timestamp tick in seconds.
  double unitSeconds() const;
  // The file names in playing order.
  std::vector<std::string> names() const;
  std::uint64_t recordCount() const;

  struct Options {
    // Pace the tags in real time: a tag is pushed no earlier than its time after the first
    // tag, on the steady clock (times `speed`).
    bool realTime = false;
    double speed = 1.0;
    std::size_t batch = 65536;
    // Stops the replay early when it becomes true (checked between batches and while pacing).
    const std::atomic<bool>* cancel = nullptr;
    // Called after each batch with the records pushed so far.
    std::function<void(std::uint64_t)> progress;
  };
  // Pushes every record into the stream and flushes it; returns the records pushed. Can be
  // called once. TTMFileError when a file can't be read.
  std::uint64_t replay(TagStream& stream, const Options& options);
  std::uint64_t replay(TagStream& stream) { return replay(stream, Options{}); }
  // Records of replay() (read it once it returned) that came after a later record: the stream puts
  // them in their place, or drops them when they are later than its reorder window
  // (TagStream::outOfOrder()). A paced replay never waits for them.
  std::uint64_t reordered() const { return reordered_; }

 private:
  std::vector<std::pair<std::string, TTMFileReader>> files_;
  std::uint64_t newest_ = 0;
  std::uint64_t reordered_ = 0;
};

}  // namespace tdcmeasure
