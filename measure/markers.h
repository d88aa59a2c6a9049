// Counts between markers: the tags of chosen channels in windows that marker tags open and
// close, one value per window and channel, with the window's start time and length.
//
//   tdcmeasure::MarkerCounts m(stream, {1, 2}, MarkerCounts::between(3, 4));  // 3 opens, 4 closes
//   tdcmeasure::MarkerCounts g(stream, {1}, MarkerCounts::after(3, 10e-6));    // 10 us after 3
//
// A window opens at a begin marker while none is open (a begin marker in an open window is
// ignored) and closes at the next end marker, or `length` after its begin marker (the end not
// included). With the same channel for begin and end, each marker closes the open window and
// opens the next, so the windows follow each other without a gap. A tag is in a window when it
// comes after the opening marker in the stream and before the closing one (tags at the very
// time of a marker: by their order in the stream, which is channel order for equal times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "tagstream.h"

namespace tdcmeasure {

class MarkerCounts final : public Measurement {
 public:
  struct Windows {
    Channel begin = 0, end = 0;
    double lengthSeconds = 0;  // > 0: fixed windows after `begin`, `end` unused
  };
  static Windows between(Channel begin, Channel end) { return {begin, end, 0}; }
  static Windows after(Channel begin, double lengthSeconds) {
    return {begin, begin, lengthSeconds};
  }

  struct Data {
    std::vector<Channel> channels;
    std::vector<double> starts;   // seconds: tag time of each window's opening marker
    std::vector<double> lengths;  // seconds
    std::vector<std::vector<std::uint64_t>> counts;  // [channel][window], oldest window first
    std::uint64_t windows = 0;  // windows closed since start or clear; the newest are kept
  };
  // channels: at least one. A fixed length is rounded to whole ticks (at least one).
  // maxWindows (>= 1): how many of the newest closed windows are kept.
  // std::invalid_argument otherwise.
  MarkerCounts(TagStream& stream, std::vector<Channel> channels, Windows windows,
               std::size_t maxWindows = 1'000'000);
  ~MarkerCounts() override;
  Data getData() const;
  // Length of the fixed windows in seconds, as rounded (0 for windows between markers).
  double windowLength() const { return static_cast<double>(length_) * unitSeconds(); }

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;
  void closeWindow(std::uint64_t at);

  enum : std::uint8_t { kBegin = 1, kEnd = 2, kCounted = 4 };
  std::vector<Channel> channels_;
  std::uint8_t role_[256] = {};
  std::uint8_t slot_[256] = {};
  std::uint64_t length_ = 0;  // ticks; 0: windows between markers
  std::size_t maxWindows_;
  bool open_ = false;
  std::uint64_t openedAt_ = 0;
  std::vector<std::uint64_t> current_;                // counts of the open window
  std::deque<std::uint64_t> starts_, ends_, counts_;  // counts_: channels_.size() per window
  std::uint64_t closed_ = 0;
};

}  // namespace tdcmeasure
