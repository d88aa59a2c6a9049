/*
 * Parses bitstream files for every updater version and builds the shared base. parseHeader checks
 * a fixed prefix. It then reads one-byte keys, each followed by a 2-byte big-endian length and
 * zero-terminated text, until key 'e', whose 4-byte length ends the header. It then checks that
 * the data fits in the file and converts the date and time. checkFile turns parseHeader's
 * exceptions into a report; parseAndSeek positions the stream at the data for write.
 */
#include "modules/bitstreamupdatermodule.h"

#include <array>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "vizerologger.h"

const char* const BitstreamUpdaterModule::NAME = "Bitstream updater";
const unsigned int BitstreamUpdaterModule::TID = 0x42535550;

namespace {

constexpr std::array<unsigned char, 13> kBitfilePrefix = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                                          0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};

// Reads exactly n bytes or throws "Unexpected EOF".
void readExactly(std::istream& in, char* out, std::size_t n) {
  // Throws invalid_argument, a logic_error, which AUTO detection in parseAndSeek catches.
  in.read(out, static_cast<std::streamsize>(n));
  if (static_cast<std::size_t>(in.gcount()) != n) throw std::invalid_argument("Unexpected EOF");
}

std::uint32_t readBigEndian(std::istream& in, std::size_t bytes) {
  std::array<unsigned char, 4> b{};
  readExactly(in, reinterpret_cast<char*>(b.data()), bytes);
  std::uint32_t value = 0;
  // Most significant byte first: bytes 0x01 0x02 give 0x0102 = 258.
  for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | b[i];
  return value;
}

// "design;key=value;key=value" -> {"Name": design, key: value, ...}
std::map<std::string, std::string> splitDesignInfo(const std::string& text) {
  std::map<std::string, std::string> out;
  // Example: "top;ver=2;debug" gives Name "top", ver "2" and debug "". Empty items are skipped,
  // and a repeated key keeps its last value.
  std::size_t pos = text.find(';');
  out["Name"] = text.substr(0, pos);
  while (pos != std::string::npos) {
    const std::size_t next = text.find(';', pos + 1);
    const std::string item =
        text.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    const std::size_t eq = item.find('=');
    if (!item.empty()) {
      if (eq == std::string::npos) {
        out[item] = "";
      } else {
        out[item.substr(0, eq)] = item.substr(eq + 1);
      }
    }
    pos = next;
  }
  return out;
}

// Restores the stream position when parsing ends, however it ends.
class PositionGuard {
 public:
  explicit PositionGuard(std::istream& in) : in_(in), pos_(in.tellg()) {}
  ~PositionGuard() {
    // A failed read leaves failbit set, and seekg does nothing on a failed stream.
    in_.clear();
    in_.seekg(pos_);
  }
  PositionGuard(const PositionGuard&) = delete;
  PositionGuard& operator=(const PositionGuard&) = delete;
  std::streampos position() const { return pos_; }

 private:
  std::istream& in_;
  std::streampos pos_;
};

}  // namespace

BitstreamUpdaterModule::BitstreamUpdaterModule(hwlink& link, unsigned int index,
                                               TDCBackend& backend, TDCSoftwareModule* const parent,
                                               std::shared_ptr<const Node> node, Version supported)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), supported) {
  checkTypeID();
  checkPresence();
}

BitstreamUpdaterModule::BitfileHeader BitstreamUpdaterModule::parseHeader(std::istream& in) {
  // The guard restores the position on return and on throw, so dataStart stays valid for callers
  // that seek to it.
  PositionGuard guard(in);
  std::array<unsigned char, kBitfilePrefix.size()> prefix{};
  in.read(reinterpret_cast<char*>(prefix.data()), prefix.size());
  if (static_cast<std::size_t>(in.gcount()) != prefix.size() || prefix != kBitfilePrefix) {
    throw std::invalid_argument("Invalid bitfile header");
  }
  BitfileHeader header;
  std::string date, time;
  for (;;) {
    char key = 0;
    readExactly(in, &key, 1);
    if (key == 'e') {
      header.dataLength = readBigEndian(in, 4);
      header.dataStart = static_cast<std::streamoff>(in.tellg());
      break;
    }
    const std::uint32_t length = readBigEndian(in, 2);
    // A text field holds at least its terminator.
    if (length == 0) throw std::invalid_argument("Empty bitfile field");
    std::vector<char> text(length);
    readExactly(in, text.data(), length);
    // The value ends at the first zero byte, so an embedded zero truncates it.
    if (text.back() != '\0') throw std::invalid_argument("Invalid bitfile field terminator");
    std::string value(text.data());  // up to the first zero byte
    switch (key) {
      case 'a':
        header.designInfo = splitDesignInfo(value);
        break;
      case 'b':
        header.partName = value;
        break;
      case 'c':
        date = value;
        break;
      case 'd':
        time = value;
        break;
      default:
        throw std::invalid_argument("Unknown bitfile field");
    }
  }
  // The configuration data must be in the file: a truncated bitstream is not written.
  if (header.dataStart >= 0) {
    // A stream whose end can't be measured gives -1, and the check is skipped. Example: dataStart
    // 100 in a 1100-byte file allows at most 1000 data bytes.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end >= 0 && end - header.dataStart < static_cast<std::streamoff>(header.dataLength)) {
      throw std::invalid_argument("Bitfile data length exceeds the file");
    }
  }
  std::tm tm{};
  // Lets mktime choose daylight saving time, reading the fields as local time.
  tm.tm_isdst = -1;
  std::istringstream when(date + " " + time);
  // A missing or malformed date or time field fails the parse.
  when >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
  if (when.fail()) throw std::runtime_error("Error while parsing datetime of bitfile");
  const std::time_t t = std::mktime(&tm);
  // The system clock counts in nanoseconds: years past 2262 (or before 1677) don't fit.
  using std::chrono::seconds;
  using std::chrono::system_clock;
  constexpr auto kLimit =
      std::chrono::duration_cast<seconds>(system_clock::duration::max()).count();
  if (t == static_cast<std::time_t>(-1) || t >= kLimit || t <= -kLimit) {
    throw std::runtime_error("Error while parsing datetime of bitfile");
  }
  header.buildTime = std::chrono::system_clock::from_time_t(t);
  return header;
}

BitstreamUpdaterModule::FileCheck BitstreamUpdaterModule::checkFile(std::istream& in) {
  FileCheck out;
  bool prefixed = false;
  {
    // The prefix is checked under its own guard, so the report can tell a damaged bitfile from raw
    // data.
    PositionGuard guard(in);
    std::array<unsigned char, kBitfilePrefix.size()> prefix{};
    in.read(reinterpret_cast<char*>(prefix.data()), prefix.size());
    prefixed = static_cast<std::size_t>(in.gcount()) == prefix.size() && prefix == kBitfilePrefix;
  }
  try {
    out.header = parseHeader(in);
  } catch (const std::exception& e) {
    out.reason = e.what();
    // Without the prefix the file counts as raw data; an empty stream is therefore not damaged.
    out.damaged = prefixed;
  }
  return out;
}

BitstreamUpdaterModule::fileFormat BitstreamUpdaterModule::parseAndSeek(std::istream& in,
                                                                        fileFormat format) {
  switch (format) {
    case BIN:
      // The stream is left at its current position.
      return BIN;
    case BIT: {
      const BitfileHeader header = parseHeader(in);
      in.clear();
      in.seekg(header.dataStart);
      return BIT;
    }
    case AUTO: {
      const std::streampos start = in.tellg();
      BitfileHeader header;
      try {
        header = parseHeader(in);
      } catch (const std::logic_error& e) {
        VZ_LOG_WARN(
            "Autodetected BIN format. BIN format is unsafe and AUTO to BIN detection may be "
            "deprecated in future.");
        VZ_LOG_WARN("The file is written raw from its first byte: no bitfile header ({:s})",
                    e.what());
        in.clear();
        in.seekg(start);
        return BIN;
      }
      in.clear();
      in.seekg(header.dataStart);
      return BIT;
    }
  }
  // Reached only for a value outside the three enumerators.
  throw std::runtime_error("Unknown format");
}
