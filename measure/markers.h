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
// comes after the opening marker and before the closing one; tags at the very time of a marker
// are taken in channel order, whatever order they arrived in (a tag on a lower channel than the
// marker comes before it). A fixed window closes once the stream passes its end, on a tag of
// any channel; the last one stays open until a tag at or after its end arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "tagstream.h"

namespace tdcmeasure {

// Counts on chosen channels in windows opened by a marker and closed by another marker or after
// a fixed length: one value per channel and window, with the window's start and length.
class MarkerCounts final : public Measurement {
 public:
  // Where the windows are: between() or after().
  struct Windows {
    Channel begin = 0;         // the marker that opens a window
    Channel end = 0;           // the marker that closes it
    double lengthSeconds = 0;  // positive: fixed windows after `begin`, `end` unused
  };
  // Windows from a `begin` marker to the next `end` marker (the same channel: back to back).
  static Windows between(Channel begin, Channel end) { return {begin, end, 0}; }
  // Windows of a fixed length after each `begin` marker.
  static Windows after(Channel begin, double lengthSeconds) {
    return {begin, begin, lengthSeconds};
  }

  // The closed windows kept, oldest first.
  struct Data {
    std::vector<Channel> channels;  // the channels counted, in the order given
    std::vector<double> starts;     // seconds: tag time of each window's opening marker
    std::vector<double> lengths;    // seconds
    std::vector<std::vector<std::uint64_t>> counts;  // [channel][window], oldest window first
    std::uint64_t windows = 0;  // windows closed since start or clear; the newest are kept
  };
  // channels: at least one. A fixed length is rounded to whole ticks (at least one).
  // maxWindows (>= 1): how many of the newest closed windows are kept.
  // std::invalid_argument otherwise.
  MarkerCounts(TagStream& stream, std::vector<Channel> channels, Windows windows,
               std::size_t maxWindows = 1'000'000);
  ~MarkerCounts() override;
  // The data accumulated so far, from any thread.
  Data getData() const;
  // Length of the fixed windows in seconds, as rounded (0 for windows between markers).
  double windowLength() const { return static_cast<double>(length_) * unitSeconds(); }

 private:
  void onTags(std::span<const Tag> tags) override;
  void onClear() override;
  void onStart() override;
  void closeWindow(std::uint64_t at);
  void onTag(const Tag& t);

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
  std::vector<Tag> same_;  // tags of one time, put in channel order
};

}  // namespace tdcmeasure
