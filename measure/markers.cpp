/*
 * MarkerCounts counts the tags of chosen channels in windows that marker tags open and close. The
 * constructor checks its arguments and then fills two tables indexed by channel. role_ holds
 * begin, end and counted flags, and slot_ gives a counted channel's column in current_. onTags
 * groups tags that share a time, sorts each group by channel and passes every tag to onTag. onTag
 * first closes a fixed window that has run out, then acts on the tag's roles in the order end,
 * count, begin. closeWindow moves current_ into the deques, and getData copies them under mutex_.
 */
#include "markers.h"

#include "measurements.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tdcmeasure {

MarkerCounts::MarkerCounts(TagStream& stream, std::vector<Channel> channels, Windows windows,
                           std::size_t maxWindows)
    : Measurement(stream), channels_(std::move(channels)), maxWindows_(maxWindows) {
  try {
    if (channels_.empty()) {
      throw std::invalid_argument("Counts between markers need at least one channel");
    }
    if (channels_.size() > 255) throw std::invalid_argument("At most 255 channels");
    if (maxWindows == 0) throw std::invalid_argument("Windows kept must be at least 1");
    if (windows.lengthSeconds != 0) {
      // The fixed length in whole ticks; with a 1 ps unit, 10e-6 s gives 1e7 ticks.
      const double ticks = std::round(windows.lengthSeconds / unitSeconds());
      // The negated comparisons also reject NaN and infinite lengths.
      if (!(windows.lengthSeconds > 0) || !(ticks < 1e18)) {
        throw std::invalid_argument("Window length must be a positive time below 1e18 ticks");
      }
      // A positive length that rounds to 0 ticks still gets one tick.
      length_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ticks));
    }
    for (Channel c : channels_) requireChannels({c});
    requireChannels({windows.begin});
    if (windows.lengthSeconds == 0) requireChannels({windows.end});
    // The windows kept (start, end and a count per channel), the copy getData() returns and
    // the one array of all channels' counts a front end makes of it.
    checkMemory("Counts between markers", 8.0 * static_cast<double>(maxWindows) *
                                              (4.0 + 3.0 * static_cast<double>(channels_.size())));
  } catch (...) {
    // A constructor that throws never runs the destructor, so the detach() the destructor would do
    // happens here before rethrowing.
    detach();
    throw;
  }
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    // A channel listed twice keeps the slot of its first place, so both places report the same
    // count.
    if (!(role_[channels_[i]] & kCounted)) slot_[channels_[i]] = static_cast<std::uint8_t>(i);
    role_[channels_[i]] |= kCounted;
  }
  role_[windows.begin] |= kBegin;
  // Fixed windows close on time alone, so the end channel gets no role.
  if (length_ == 0) role_[windows.end] |= kEnd;
  current_.assign(channels_.size(), 0);
}

MarkerCounts::~MarkerCounts() {
  detach();
}

void MarkerCounts::closeWindow(std::uint64_t at) {
  open_ = false;
  ++closed_;
  starts_.push_back(openedAt_);
  ends_.push_back(at);
  counts_.insert(counts_.end(), current_.begin(), current_.end());
  std::fill(current_.begin(), current_.end(), 0);
  // Only the newest maxWindows_ windows are kept; the oldest start, end and its block of
  // channels_.size() counts go together.
  if (starts_.size() > maxWindows_) {
    starts_.pop_front();
    ends_.pop_front();
    counts_.erase(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(channels_.size()));
  }
}

void MarkerCounts::onTag(const Tag& t) {
  // A fixed window ends when the stream passes its end, whichever channel shows it.
  if (length_ != 0 && open_ && t.timestamp - openedAt_ >= length_) {
    closeWindow(openedAt_ + length_);
  }
  const std::uint8_t role = role_[t.channel];
  if (role == 0) return;
  // End before begin lets one channel close a window and open the next; a tag on an end channel
  // closes the window before it could be counted in it.
  if ((role & kEnd) && open_) closeWindow(t.timestamp);
  if ((role & kCounted) && open_) ++current_[slot_[t.channel]];
  if ((role & kBegin) && !open_) {
    open_ = true;
    openedAt_ = t.timestamp;
  }
}

void MarkerCounts::onTags(std::span<const Tag> tags) {
  for (std::size_t i = 0; i < tags.size();) {
    // Tags of the same time go in channel order, whatever order they arrived in. The stream
    // delivers all the tags of one time together.
    std::size_t j = i + 1;
    while (j < tags.size() && tags[j].timestamp == tags[i].timestamp) ++j;
    // A lone tag needs no copy or sort.
    if (j - i == 1) {
      onTag(tags[i]);
    } else {
      same_.assign(tags.begin() + static_cast<std::ptrdiff_t>(i),
                   tags.begin() + static_cast<std::ptrdiff_t>(j));
      // A stable sort keeps tags of the same channel in arrival order.
      std::stable_sort(same_.begin(), same_.end(),
                       [](const Tag& a, const Tag& b) { return a.channel < b.channel; });
      for (const Tag& t : same_) onTag(t);
    }
    i = j;
  }
}

void MarkerCounts::onClear() {
  // Only closed windows are dropped; an open window and its counts carry on.
  starts_.clear();
  ends_.clear();
  counts_.clear();
  closed_ = 0;
}

void MarkerCounts::onStart() {
  // A window open at stop() is dropped: tags after start() never join it.
  open_ = false;
  std::fill(current_.begin(), current_.end(), 0);
}

MarkerCounts::Data MarkerCounts::getData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Data d;
  d.channels = channels_;
  d.windows = closed_;
  const double unit = unitSeconds();
  d.starts.reserve(starts_.size());
  d.lengths.reserve(starts_.size());
  for (std::size_t w = 0; w < starts_.size(); ++w) {
    d.starts.push_back(static_cast<double>(starts_[w]) * unit);
    d.lengths.push_back(static_cast<double>(ends_[w] - starts_[w]) * unit);
  }
  d.counts.assign(channels_.size(), std::vector<std::uint64_t>(starts_.size()));
  for (std::size_t w = 0; w < starts_.size(); ++w) {
    for (std::size_t c = 0; c < channels_.size(); ++c) {
      // Window w's counts start at w * channels_.size(), in slot order.
      d.counts[c][w] = counts_[w * channels_.size() + slot_[channels_[c]]];
    }
  }
  return d;
}

}  // namespace tdcmeasure
