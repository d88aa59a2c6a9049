/*
 * Reads binary time-tag files back and writes the pieces of their text and file-name handling. A
 * TTMFileReader first validates the header in readHeader, then hands out fixed-size records
 * through read, in chunks, or next, one at a time. Both share one stream position and the pending_
 * buffer that next fills. The ttmfile functions encode and decode single records and turn a
 * reader's header and records into CSV text. They also check a multi-file name pattern before any
 * name is formatted from it, which fileName and existingFile rely on.
 */
#include "modules/ttmfile.h"

#include "modules/ttmmodule.h"

#include <fmt/chrono.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <sys/stat.h>

namespace {

// Smallest header length, in 64-bit words, that readHeader accepts; longer headers are skipped
// past.
constexpr std::size_t kHeaderWords = 10;
constexpr std::size_t kHeaderBytes = TTMModule::file_writer::HEADER_BYTES;
constexpr std::size_t kRecordBytes = TTMModule::file_writer::RECORD_BYTES;
// Upper bound on records taken from the stream per read call, which keeps chunk_ at most 65536
// records long.
constexpr std::size_t kChunkRecords = 65536;

// Reads 8 bytes as a little-endian value on any host; big-endian hosts build it from the last byte
// down, so bytes 01 00 00 00 00 00 00 00 give 1 either way.
std::uint64_t loadLE64(const char* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  }
  return v;
}

// Inverse of loadLE64: the least significant byte goes first.
void storeLE64(char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

}  // namespace

// Example: tdcPeriodFs 4000 and fineBits 2 give an lsb of 1000 fs; a conversionFactor of 2^63 then
// doubles it to 2000 fs. fineBits is clamped to 4096 so the cast to int stays in range; such
// exponents make the divisor infinite and the lsb 0.
double TTMFileReader::header::unitFs() const {
  const double lsb = static_cast<double>(tdcPeriodFs) /
                     std::ldexp(1.0, static_cast<int>(std::min<std::uint64_t>(fineBits, 4096)));
  if (conversionFactor == 0) return lsb;
  return lsb * (18446744073709551616.0 / static_cast<double>(conversionFactor));
}

TTMFileReader::TTMFileReader(const std::string& path) {
  // Cleared so that a value left from an earlier call is not reported as the reason for this open.
  errno = 0;
  auto file = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
  if (!file->is_open()) {
    // The stream keeps no reason; the failed open(2) left it in errno.
    const int why = errno;
    throw TTMFileError("Cannot open time-tag file " + path + ": " +
                       (why != 0 ? std::strerror(why) : "can't be opened"));
  }
  in_ = std::move(file);
  readHeader();
}

TTMFileReader::TTMFileReader(std::unique_ptr<std::istream> in) : in_(std::move(in)) {
  if (!in_) throw TTMFileError("No time-tag stream to read");
  readHeader();
}

TTMFileReader::~TTMFileReader() = default;
TTMFileReader::TTMFileReader(TTMFileReader&&) noexcept = default;
TTMFileReader& TTMFileReader::operator=(TTMFileReader&&) noexcept = default;

// The size is taken by seeking to the end and back, so the stream must be seekable. The first two
// words are read before the rest, so the magic and length are known good before more bytes are
// trusted.
void TTMFileReader::readHeader() {
  std::istream& in = *in_;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) throw TTMFileError("Cannot read time-tag file: not seekable");
  const auto fileSize = static_cast<std::uint64_t>(size);

  char raw[kHeaderBytes];
  if (fileSize < 16 || !in.read(raw, 16)) throw TTMFileError("Truncated time-tag file header");
  if (loadLE64(raw) != TTMModule::file_writer::MAGIC) {
    throw TTMFileError("Not a time-tag file (bad magic number)");
  }
  header_.headerWords = loadLE64(raw + 8);
  // Keeping headerWords at most fileSize / 8 means headerWords * 8 cannot overflow and never
  // exceeds fileSize, so the subtraction below cannot wrap.
  if (header_.headerWords < kHeaderWords || header_.headerWords > fileSize / 8) {
    if (header_.headerWords < kHeaderWords) {
      throw TTMFileError(
          fmt::format("Unsupported time-tag file header length ({:d} words)", header_.headerWords));
    }
    throw TTMFileError("Truncated time-tag file header");
  }
  if (!in.read(raw + 16, kHeaderBytes - 16)) throw TTMFileError("Truncated time-tag file header");
  header_.acquisitionStartMs = static_cast<std::int64_t>(loadLE64(raw + 16));
  header_.fileIndex = loadLE64(raw + 24);
  header_.tdcPeriodFs = loadLE64(raw + 32);
  header_.conversionFactor = loadLE64(raw + 40);
  header_.fineBits = loadLE64(raw + 48);
  header_.channelCount = loadLE64(raw + 56);
  // Only an exact 1 marks a final header; otherwise lostEvents stays empty and word 9 is ignored.
  header_.final = loadLE64(raw + 64) == 1;
  if (header_.final) header_.lostEvents = loadLE64(raw + 72);

  // A longer header (a later revision of the format) is skipped.
  const std::uint64_t headerBytes = header_.headerWords * 8;
  // With exactly kHeaderBytes the stream already sits at the first record, so only longer headers
  // need the seek.
  if (headerBytes > kHeaderBytes) in.seekg(static_cast<std::streamoff>(headerBytes));
  if (!in) throw TTMFileError("Truncated time-tag file header");
  // With 9-byte records and an 80-byte header, a 100-byte file leaves 20 bytes: 2 records and 2
  // trailing bytes, which are never read.
  records_ = (fileSize - headerBytes) / kRecordBytes;
  trailing_ = (fileSize - headerBytes) % kRecordBytes;
}

// Pending records from next() are drained first, then at most one chunk is read. A call can
// therefore return fewer than max while records remain; only 0 means the end. max must be above 0,
// since 0 also returns 0.
std::size_t TTMFileReader::read(std::vector<measurement>& out, std::size_t max) {
  out.clear();
  // Records that next() has not handed out yet come first.
  while (pendingPos_ < pending_.size() && out.size() < max) {
    out.push_back(pending_[pendingPos_++]);
  }
  // The pending records alone filled the request, so the stream is not touched.
  if (out.size() == max) return out.size();
  // consumed_ never passes records_, because each call takes at most the records left.
  const std::uint64_t left = records_ - consumed_;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>({left, max - out.size(), kChunkRecords}));
  if (n == 0) return out.size();
  chunk_.resize(n * kRecordBytes);
  if (!in_->read(chunk_.data(), static_cast<std::streamsize>(chunk_.size()))) {
    throw TTMFileError("Error while reading time-tag records");
  }
  consumed_ += n;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(ttmfile::decodeRecord(&chunk_[i * kRecordBytes]));
  return out.size();
}

// Fills pending_ with a batch of up to kChunkRecords through read and hands them out one at a
// time. Since read drains pending_ first, calls to read and next can be mixed without losing or
// repeating records.
bool TTMFileReader::next(measurement& m) {
  if (pendingPos_ == pending_.size()) {
    std::vector<measurement> batch;
    if (read(batch, kChunkRecords) == 0) return false;
    pending_ = std::move(batch);
    pendingPos_ = 0;
  }
  m = pending_[pendingPos_++];
  return true;
}

namespace ttmfile {

// Example: module factor 0 with exponent 3 gives 2^61, so the unit is lsb * 2^64 / 2^61 = 8 TDC
// LSBs, the module's own LSB. Factor 2^40 with exponent 4 gives 2^36.
std::uint64_t fileConversionFactor(std::uint64_t moduleFactor, unsigned int lsbExponent) {
  if (lsbExponent == 0) return moduleFactor;
  // A unit of 2^64 TDC LSBs or more can't be told with a 64-bit factor; no module has one.
  if (lsbExponent >= 64) return 1;
  if (moduleFactor == 0) return std::uint64_t{1} << (64 - lsbExponent);
  // Held at 1 or more, because a result of 0 would be read as TDC LSB units.
  return std::max<std::uint64_t>(moduleFactor >> lsbExponent, 1);
}

void encodeRecord(char* out, const TTMModule::measurement& m) {
  // Channel in the low 7 bits, bit 7 set for RISING; the 8 timestamp bytes follow little-endian.
  out[0] = static_cast<char>(m.channel | (m.edge == tdc::TimeTag::RISING ? 0x80 : 0x00));
  storeLE64(out + 1, m.timestamp);
}

// Bit 7 clear decodes as FALLING; bits 0-6 are the channel.
TTMModule::measurement decodeRecord(const char* in) {
  const auto b = static_cast<unsigned char>(in[0]);
  return TTMModule::measurement(static_cast<std::uint8_t>(b & 0x7F),
                                (b & 0x80) ? tdc::TimeTag::RISING : tdc::TimeTag::FALLING,
                                loadLE64(in + 1));
}

std::string csvHeader(const csv_header& h) {
  std::string s;
  // 100-ns ticks divided by 10^7 give whole seconds; the fraction is dropped. The time is shown in
  // the local time zone from localtime_r.
  const std::time_t seconds = static_cast<std::time_t>(h.acquisitionStartTicks / 10000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  s += fmt::format("# Acquistion time: {:%F %T %Z}\n", local);
  s += fmt::format("# File index: {:d}\n", h.fileIndex);
  // The same unit formula as header::unitFs. The ostringstream prints with its default six
  // significant digits, so 1000 fs shows as "1000".
  const double lsb = static_cast<double>(h.tdcPeriodFs) /
                     std::ldexp(1.0, static_cast<int>(std::min<std::uint64_t>(h.fineBits, 4096)));
  std::ostringstream value;
  if (h.conversionFactor != 0) {
    value << lsb * (18446744073709551616.0 / static_cast<double>(h.conversionFactor));
    s += fmt::format("# LSB: ({:d} / 2^{:d}) * (2^64 / {:d}) fs ~= {:s} fs\n", h.tdcPeriodFs,
                     h.fineBits, h.conversionFactor, value.str());
  } else {
    value << lsb;
    s += fmt::format("# LSB: ({:d} / 2^{:d}) fs ~= {:s} fs\n", h.tdcPeriodFs, h.fineBits,
                     value.str());
  }
  s += fmt::format("# Total number of channels: {:d}\n", h.channelCount);
  return s;
}

// Example: channel 5, RISING, timestamp 42 appends "5,R,42\n" and returns 7. Any edge other than
// FALLING prints R. format_to_n writes at most 32 bytes, and r.size is the full length, which the
// 27-character maximum keeps within the buffer.
std::size_t appendCsvLine(std::string& out, const TTMModule::measurement& m) {
  // The longest line is 3 + 1 + 1 + 1 + 20 + 1 = 27 characters.
  char line[32];
  const auto r = fmt::format_to_n(line, sizeof line, FMT_COMPILE("{:d},{:c},{:d}\n"),
                                  static_cast<unsigned int>(m.channel),
                                  m.edge == tdc::TimeTag::FALLING ? 'F' : 'R', m.timestamp);
  out.append(line, r.size);
  return r.size;
}

void convertToCsv(TTMFileReader& in, std::ostream& out) {
  const auto& h = in.get_header();
  csv_header ch;
  // Milliseconds times 10000 give 100-ns ticks; a product that overflows int64 is replaced by 0,
  // the epoch.
  if (__builtin_mul_overflow(h.acquisitionStartMs, std::int64_t{10000},
                             &ch.acquisitionStartTicks)) {
    ch.acquisitionStartTicks = 0;  // not a time this file can have been written at
  }
  ch.fileIndex = h.fileIndex;
  ch.tdcPeriodFs = h.tdcPeriodFs;
  ch.fineBits = h.fineBits;
  ch.conversionFactor = h.conversionFactor;
  ch.channelCount = h.channelCount;
  out << csvHeader(ch);
  std::vector<TTMModule::measurement> batch;
  std::string text;
  // Each batch is formatted into one string and written with a single write; the stream state is
  // checked after every batch.
  while (in.read(batch, kChunkRecords) != 0) {
    text.clear();
    for (const auto& m : batch) appendCsvLine(text, m);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw TTMFileError("Error while writing the CSV file");
  }
}

namespace {

// The file system's limits on Linux: a part of a path, and a whole path with its NUL.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kPathMax = 4096;

[[noreturn]] void badPattern(const std::string& why) {
  throw std::invalid_argument("Invalid file name format: " + why);
}

// The text shown of a pattern in a message: long ones cut.
std::string shown(std::string_view text) {
  // Texts over 60 characters keep their first 60 and gain "...".
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "...";
}

// Checks one replacement field, `field` being what lies between its braces.
void checkField(std::string_view field) {
  // The field with its braces restored, for messages; "{{" and "}}" in the format string are
  // literal braces.
  const std::string whole = fmt::format("{{{}}}", shown(field));
  const auto colon = field.find(':');
  const std::string_view id = field.substr(0, colon);
  // Only an empty id or "0" is accepted; both refer to the single index argument, so "{1}" or
  // "{name}" is refused.
  if (!id.empty() && id != "0") {
    badPattern("the field " + whole + " must number the files ({} or {:03d}), not name '" +
               shown(id) + "'");
  }
  if (colon == std::string_view::npos) return;
  std::string_view layout = field.substr(colon + 1);
  std::size_t i = 0;
  const auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^'; };
  // A fill character comes first only when the second character is an alignment, as in ":*>5d".
  // The fill must be printable ASCII other than '/', so it cannot add a path separator or control
  // byte.
  if (layout.size() >= 2 && isAlign(layout[1])) {
    const char fill = layout[0];
    if (fill == '/' || static_cast<unsigned char>(fill) < 0x20 ||
        static_cast<unsigned char>(fill) > 0x7E) {
      badPattern("the field " + whole + " fills with a character a file name can't hold");
    }
    i = 2;
  } else if (!layout.empty() && isAlign(layout[0])) {
    i = 1;
  }
  // Sign, '#' and '0' are each taken at most once, in the order fmt expects them.
  if (i < layout.size() && (layout[i] == '+' || layout[i] == '-' || layout[i] == ' ')) ++i;
  if (i < layout.size() && layout[i] == '#') ++i;
  if (i < layout.size() && layout[i] == '0') ++i;
  std::uint64_t width = 0;
  const std::size_t digits = i;
  while (i < layout.size() && layout[i] >= '0' && layout[i] <= '9') {
    // Width saturates at 2^30, so a long run of digits cannot overflow; such a width is reported
    // as "too many".
    width = std::min<std::uint64_t>(width * 10 + static_cast<unsigned>(layout[i] - '0'), 1u << 30);
    ++i;
  }
  // i > digits means a width was given; a bare "{:d}" has none and passes.
  if (i > digits && width > kMaxIndexWidth) {
    badPattern(fmt::format("the field {} is {} characters wide; at most {}", whole,
                           width >= (1u << 30) ? std::string("too many") : std::to_string(width),
                           kMaxIndexWidth));
  }
  // At most one integer type letter; anything left over, such as a precision ".3" or a type 's',
  // fails the check below.
  if (i < layout.size() && std::string_view("dxXobB").find(layout[i]) != std::string_view::npos)
    ++i;
  if (i != layout.size()) {
    badPattern("the field " + whole +
               " is not a file number: use {}, {:03d} or another integer format of at most " +
               std::to_string(kMaxIndexWidth) + " characters");
  }
}

// Each part of the path at most kNameMax bytes, the whole less than kPathMax.
void checkLength(const std::string& name, const char* what) {
  // The whole name must leave room for its NUL within kPathMax, so 4096 bytes or more is refused.
  if (name.size() >= kPathMax) {
    badPattern(fmt::format("{} is {} bytes long; the file system takes at most {}", what,
                           name.size(), kPathMax - 1));
  }
  // Splits on '/' and measures each part; empty parts from a leading or doubled slash have length
  // 0 and pass.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (end - start > kNameMax) {
      badPattern(fmt::format("{} has a part of {} bytes ('{}'); the file system takes at most {}",
                             what, end - start,
                             shown(std::string_view(name).substr(start, end - start)), kNameMax));
    }
    if (end == name.size()) break;
    start = end + 1;
  }
}

}  // namespace

// The order matters: the count, NUL and the pattern's length are checked first; brace syntax and
// the fields come next. Only then is the pattern formatted, at indexes 0 and files - 1, because
// fmt could otherwise be asked for a huge width.
void checkFileNames(const std::string& path, std::uint64_t files) {
  if (files == 0 || files > 65535) {
    throw std::invalid_argument(
        fmt::format("Invalid file count {}: a recording has 1 to 65535 files", files));
  }
  if (path.empty()) badPattern("no file name");
  if (path.find('\0') != std::string::npos) badPattern("a file name can't hold a NUL byte");
  // Before anything is formatted: the pattern itself, whose literal text is part of every name.
  checkLength(path, "the pattern");
  // A single file's name is used verbatim by fileName, so its braces are never parsed.
  if (files == 1) return;
  std::size_t fields = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '}') {
      if (i + 1 < path.size() && path[i + 1] == '}') {
        ++i;
        continue;
      }
      badPattern("a '}' without its '{' (write '}}' for a brace)");
    }
    if (c != '{') continue;
    if (i + 1 < path.size() && path[i + 1] == '{') {
      ++i;
      continue;
    }
    // The first '}' ends the field; a '{' before it means a nested field such as "{:{}d}", refused
    // next.
    const std::size_t close = path.find('}', i + 1);
    if (close == std::string::npos) badPattern("a '{' without its '}' (write '{{' for a brace)");
    const std::string_view field(path.data() + i + 1, close - i - 1);
    if (field.find('{') != std::string_view::npos) {
      badPattern("the field {" + shown(field) + "} has a field inside; give the width as a number");
    }
    checkField(field);
    ++fields;
    i = close;
  }
  if (fields == 0) {
    badPattern(
        "the path must contain a field for the file index, e.g. "
        "run_{:03d}.ttm");
  }
  if (fields > 1) badPattern("the path has more than one field; give one for the file index");
  // The widths are bounded now: every name is at most a few characters longer than the pattern.
  try {
    // fmt::runtime is needed because the pattern is only known at run time. Any format_error
    // becomes the same invalid_argument as the other refusals.
    checkLength(fmt::format(fmt::runtime(path), std::uint64_t{0}), "a file name");
    checkLength(fmt::format(fmt::runtime(path), files - 1), "a file name");
  } catch (const fmt::format_error& e) {
    badPattern(e.what());
  }
}

// Kept in step with checkFileNames: one file means no formatting at all.
std::string fileName(const std::string& path, std::uint64_t files, std::uint64_t index) {
  if (files == 1) return path;
  return fmt::format(fmt::runtime(path), index);
}

// Every index is checked in order and the first match is returned. lstat is used so that a link is
// found as itself; a name that cannot be lstat'ed, such as a missing one, is passed over.
std::string existingFile(const std::string& path, std::uint64_t files) {
  checkFileNames(path, files);
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::string name = fileName(path, files, i);
    // A file, or a link to one or to nothing (writing through it would create a file
    // elsewhere). Devices and pipes (/dev/null, a FIFO read by another program) hold no
    // recording, and a folder is refused by the writer itself.
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) return name;
    // A link counts when its target cannot be stat'ed (dangling) or is a regular file; links to
    // folders or devices are passed over.
    if (S_ISLNK(st.st_mode) && (::stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode))) return name;
  }
  return {};
}

std::string partialRecordWarning(const std::string& path, std::uint64_t fileSize,
                                 std::uint64_t trailingBytes) {
  // Example: a 100-byte file with 2 trailing bytes names offset 98 and 7 of 9 bytes missing. Zero,
  // or more trailing bytes than the file holds, gives an empty string.
  if (trailingBytes == 0 || trailingBytes > fileSize) return {};
  return fmt::format(
      "{} ends inside a record: the {} bytes from offset {} lack {} of a record's {} bytes; the "
      "complete records before them are read",
      path, trailingBytes, fileSize - trailingBytes, kRecordBytes - trailingBytes, kRecordBytes);
}

std::string existingFileMessage(const std::string& name) {
  return name +
         " exists: a recording never replaces an earlier file; choose another name or folder";
}

}  // namespace ttmfile
