/*
 * Plays one recording into a TagStream, either from a set of time-tag files or from a Source with
 * its own read function; every method picks between the two by whether source_.read is set. The
 * file constructor opens each file, orders the files by their header's file index and rejects
 * files whose timing differs from the first one's or whose index repeats. replay() pulls batches
 * through next(), which drains the files one after another with playing_ as its cursor. For each
 * batch it tracks the newest timestamp for pacing and counts reordered tags, and at the end it
 * adds the lost-tag count and flushes the stream. The cursor, newest_ and reordered_ are never
 * reset.
 */
#include "recording.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace tdcmeasure {

Recording::Recording(std::vector<std::string> files) {
  // An empty list is rejected here because front() is used below.
  if (files.empty()) throw TTMFileError("No time-tag file given");
  for (auto& f : files) {
    try {
      TTMFileReader reader(f);
      files_.emplace_back(std::move(f), std::move(reader));
    } catch (const TTMFileError& e) {
      // The opening error gets the file's name. The reader is built before f is moved, so the name
      // is still whole when the reader throws.
      throw TTMFileError(f + ": " + e.what());
    }
  }
  // After sorting, files with equal indices sit next to each other, so comparing each file with
  // the one before it finds every repeat.
  std::stable_sort(files_.begin(), files_.end(), [](const auto& x, const auto& y) {
    return x.second.get_header().fileIndex < y.second.get_header().fileIndex;
  });
  const auto& h0 = files_.front().second.get_header();
  for (std::size_t i = 1; i < files_.size(); ++i) {
    const auto& h = files_[i].second.get_header();
    // Each file is compared with the first one in index order.
    if (h.acquisitionStartMs != h0.acquisitionStartMs || h.tdcPeriodFs != h0.tdcPeriodFs ||
        h.fineBits != h0.fineBits || h.conversionFactor != h0.conversionFactor ||
        h.channelCount != h0.channelCount) {
      throw TTMFileError(files_[i].first + " is not part of the recording of " +
                         files_.front().first + " (another acquisition or timing)");
    }
    if (h.fileIndex == files_[i - 1].second.get_header().fileIndex) {
      throw TTMFileError(files_[i - 1].first + " and " + files_[i].first +
                         " are the same file of the recording");
    }
  }
  // This check runs after sorting, because unitSeconds() reads the front file's header. Written as
  // !(x > 0), it also rejects NaN.
  if (!(unitSeconds() > 0)) throw TTMFileError(files_.front().first + ": no time unit in header");
}

Recording::Recording(Source source) : source_(std::move(source)) {
  if (!source_.read) throw std::invalid_argument("a recording source needs a read function");
  // A NaN unit fails the > 0 test, and an infinite one fails isfinite.
  if (!(source_.unitSeconds > 0) || !std::isfinite(source_.unitSeconds)) {
    throw std::invalid_argument("a recording source needs a positive time unit");
  }
}

double Recording::unitSeconds() const {
  if (source_.read) return source_.unitSeconds;
  return header().unitFs() * 1e-15;
}

std::vector<std::string> Recording::names() const {
  if (source_.read) return source_.names;
  std::vector<std::string> n;
  for (const auto& f : files_) n.push_back(f.first);
  return n;
}

std::uint64_t Recording::recordCount() const {
  if (source_.read) return source_.records;
  std::uint64_t n = 0;
  for (const auto& f : files_) n += f.second.record_count();
  return n;
}

std::uint64_t Recording::replay(TagStream& stream, const Options& options) {
  using clock = std::chrono::steady_clock;
  const auto cancelled = [&] { return options.cancel != nullptr && options.cancel->load(); };
  // A speed of 0 or less counts as 1. For example, 1e-12 s ticks at speed 2 give 5e-13 s of wall
  // clock per tick.
  const double secondsPerTick = unitSeconds() / (options.speed > 0 ? options.speed : 1.0);
  const auto begin = clock::now();
  bool first = true;
  std::uint64_t origin = 0, pushed = 0;
  std::vector<Tag> batch;
  for (;;) {
    if (cancelled()) break;
    const std::size_t n = next(batch, std::max<std::size_t>(options.batch, 1));
    if (n == 0) break;
    // Pacing follows the newest time so far, never a tag that came after a later one: a
    // record out of order (the recording's first ones included) is pushed without waiting.
    std::uint64_t newest = first ? batch.front().timestamp : newest_;
    for (const Tag& t : batch) {
      if (t.timestamp < newest) {
        ++reordered_;
      } else {
        newest = t.timestamp;
      }
    }
    if (first) {
      first = false;
      // The origin is the smallest timestamp of the first batch, and newest is at least that
      // value, so newest - origin cannot wrap. For example, with 500, 300, 700: 300 is counted as
      // reordered, newest becomes 700, origin is 300, and the wait is 400 ticks.
      origin = std::min_element(batch.begin(), batch.end(), [](const Tag& x, const Tag& y) {
                 return x.timestamp < y.timestamp;
               })->timestamp;
    }
    newest_ = newest;
    if (options.realTime) {
      // Wait until the wall clock reaches the newest tag of the batch, a little at a time so
      // that a cancel is seen.
      const double due = static_cast<double>(newest - origin) * secondsPerTick;
      const auto at = begin + std::chrono::duration_cast<clock::duration>(
                                  std::chrono::duration<double>(std::min(due, 1e9)));
      while (clock::now() < at && !cancelled()) {
        std::this_thread::sleep_until(std::min(at, clock::now() + std::chrono::milliseconds(50)));
      }
    }
    stream.push(batch);
    pushed += n;
    if (options.progress) options.progress(pushed);
  }
  // The instrument's count of lost tags, in the last file's final header.
  if (!cancelled()) {
    if (source_.read) {
      if (source_.lostEvents) stream.addLost(*source_.lostEvents);
    } else if (!files_.empty()) {
      const auto& last = files_.back().second.get_header();
      if (last.final && last.lostEvents) stream.addLost(*last.lostEvents);
    }
  }
  // The stream is flushed on cancel as well.
  stream.flush();
  return pushed;
}

std::size_t Recording::next(std::vector<Tag>& batch, std::size_t max) {
  if (source_.read) {
    const std::size_t n = source_.read(batch, max);
    // A source that reports fewer tags than it left in the vector is cut down to its count. The
    // size, not n, is returned.
    batch.resize(std::min(batch.size(), n));
    return batch.size();
  }
  // playing_ moves past a file only when its reader gives 0, so the next call resumes in the same
  // file.
  for (; playing_ < files_.size(); ++playing_) {
    auto& [name, reader] = files_[playing_];
    try {
      if (reader.read(batch, max) != 0) return batch.size();
    } catch (const TTMFileError& e) {
      throw TTMFileError(name + ": " + e.what());
    }
  }
  batch.clear();
  return 0;
}

}  // namespace tdcmeasure
