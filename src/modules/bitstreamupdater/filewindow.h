// A part of a firmware file as an input stream of its own, for the flash updater's write.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <istream>
#include <streambuf>
#include <vector>

// The configuration data inside a file, [offset, offset + length), as a stream buffer that reads
// the file a piece at a time: an image is never held in memory whole. A file that ends early
// (changed since it was checked) throws std::ios_base::failure, which the stream turns into a
// bad state, never a short success. Once `abort` (when given) is set, the next piece fails the
// same way, so the updater stops as on a file that went bad. Seekable within the window.
class FileWindow : public std::streambuf {
 public:
  // `file` must outlive the window; `piece` is the bytes read at a time.
  FileWindow(std::istream& file, std::uint64_t offset, std::uint64_t length,
             const std::atomic<bool>* abort = nullptr, std::size_t piece = 64 * 1024)
      : file_(file), offset_(offset), length_(length), abort_(abort), buffer_(piece) {}

 protected:
  // Reads the next piece of the window.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (abort_ && *abort_) throw std::ios_base::failure("the write was aborted");
    if (pos_ >= length_) return traits_type::eof();
    const auto n =
        static_cast<std::streamsize>(std::min<std::uint64_t>(buffer_.size(), length_ - pos_));
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset_ + pos_));
    file_.read(buffer_.data(), n);
    if (file_.gcount() != n) throw std::ios_base::failure("the file ended before its data did");
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    pos_ += static_cast<std::uint64_t>(n);
    return traits_type::to_int_type(buffer_[0]);
  }
  // Positions relative to the window's start, the current position or its end.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const auto here = static_cast<off_type>(pos_) - static_cast<off_type>(egptr() - gptr());
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? here
                                                      : static_cast<off_type>(length_);
    return seekpos(pos_type(base + off), std::ios_base::in);
  }
  // Positions within the window; outside it the seek fails.
  pos_type seekpos(pos_type p, std::ios_base::openmode) override {
    const auto at = static_cast<off_type>(p);
    if (at < 0 || static_cast<std::uint64_t>(at) > length_) return pos_type(off_type(-1));
    pos_ = static_cast<std::uint64_t>(at);
    setg(nullptr, nullptr, nullptr);
    return p;
  }

 private:
  std::istream& file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  const std::atomic<bool>* abort_;
  std::uint64_t pos_ = 0;
  std::vector<char> buffer_;
};
