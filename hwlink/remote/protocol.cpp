/*
 * Encodes and decodes the messages described in protocol.h. Writer builds one frame in a string: a
 * kind byte and a little-endian id, then each field the caller appends. Reader walks the same
 * bytes with a cursor, and every accessor goes through take, which throws MalformedMessage instead
 * of reading past the end. Fields carry no tags, so a reader must call its accessors in exactly
 * the order the writer used. toWire and fromWire map the four remote errors to codes 64 to 67 and
 * hand every other code to the plugin result conversion.
 */
#include "protocol.h"

#include <bit>
#include <cstring>

#include "plugins/plugins.h"
#include "remote.h"

namespace hwlink_remote::wire {
namespace {

// Both toWire and fromWire use these four constants, so changing one value changes the wire code
// in both directions.
constexpr int kControlledElsewhere = 64;
constexpr int kAuthRefused = 65;
constexpr int kServerLost = 66;
constexpr int kClientBacklog = 67;

// Always writes little-endian, whatever the host order: 0x01020304 becomes the bytes 04 03 02 01.
void putU32(std::string& b, std::uint32_t v) {
  const char c[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                     static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
  b.append(c, 4);
}

// Reverses putU32; the caller must have checked that four bytes are there, which take does.
std::uint32_t getU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// Every frame starts with a five-byte header: one kind byte and four id bytes.
Writer::Writer(Kind kind, std::uint32_t id) {
  bytes_.push_back(static_cast<char>(kind));
  putU32(bytes_, id);
}

Writer& Writer::u8(std::uint8_t v) {
  bytes_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::u32(std::uint32_t v) {
  putU32(bytes_, v);
  return *this;
}

// The length prefix is the size cast to 32 bits, then the raw bytes: "abc" becomes 03 00 00 00 61
// 62 63.
Writer& Writer::str(const std::string& s) {
  putU32(bytes_, static_cast<std::uint32_t>(s.size()));
  bytes_.append(s);
  return *this;
}

// Writes a count, then grows the buffer once and fills the 4n bytes in place: two words add 4 + 8
// bytes.
Writer& Writer::words(const std::uint32_t* w, std::size_t n) {
  putU32(bytes_, static_cast<std::uint32_t>(n));
  const std::size_t at = bytes_.size();
  bytes_.resize(at + 4 * n);
  char* out = bytes_.data() + at;
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out, w, 4 * n);  // the wire order is the host's: one copy
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t v = w[i];
      out[4 * i] = static_cast<char>(v & 0xff);
      out[4 * i + 1] = static_cast<char>((v >> 8) & 0xff);
      out[4 * i + 2] = static_cast<char>((v >> 16) & 0xff);
      out[4 * i + 3] = static_cast<char>((v >> 24) & 0xff);
    }
  }
  return *this;
}

// Pairs go out in std::map's sorted key order, each as two length-prefixed strings.
Writer& Writer::map(const std::map<std::string, std::string>& m) {
  putU32(bytes_, static_cast<std::uint32_t>(m.size()));
  for (const auto& [k, v] : m) str(k).str(v);
  return *this;
}

// The header is read here, so a frame shorter than five bytes throws from the constructor; the
// kind byte is cast without being checked against the enum.
Reader::Reader(const void* data, std::size_t size)
    : p_(static_cast<const unsigned char*>(data)), left_(size) {
  kind_ = static_cast<Kind>(*take(1));
  id_ = getU32(take(4));
}

// Comparing n with the bytes left, rather than moving the pointer first, keeps a huge length from
// stepping the cursor outside the buffer.
const unsigned char* Reader::take(std::size_t n) {
  if (n > left_) throw MalformedMessage();
  const unsigned char* at = p_;
  p_ += n;
  left_ -= n;
  return at;
}

std::uint8_t Reader::u8() {
  return *take(1);
}

std::uint32_t Reader::u32() {
  return getU32(take(4));
}

// The length comes from the frame, and take rejects it before any string is allocated.
std::string Reader::str() {
  const std::uint32_t n = u32();
  const unsigned char* p = take(n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<std::uint32_t> Reader::words() {
  const std::uint32_t n = u32();
  // The count is checked against the bytes left before the vector is sized, so a count of
  // 0xFFFFFFFF in a short frame throws instead of allocating.
  if (n > left_ / 4) throw MalformedMessage();
  const unsigned char* p = take(4 * static_cast<std::size_t>(n));
  std::vector<std::uint32_t> w(n);
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(w.data(), p, 4 * static_cast<std::size_t>(n));
  } else {
    for (std::size_t i = 0; i < n; ++i) w[i] = getU32(p + 4 * i);
  }
  return w;
}

// If a key appears twice, the later value replaces the earlier one.
std::map<std::string, std::string> Reader::map() {
  const std::uint32_t n = u32();
  std::map<std::string, std::string> m;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The key is read into a local first because in m[str()] = str() C++17 evaluates the right
    // side first, which would swap key and value.
    std::string k = str();
    m[std::move(k)] = str();
  }
  return m;
}

// Uses error_code equality (category and value), so only codes of remote_category() become 64 to
// 67.
int toWire(const std::error_code& ec) {
  if (ec == make_error_code(error::controlled_elsewhere)) return kControlledElsewhere;
  if (ec == make_error_code(error::authentication_refused)) return kAuthRefused;
  if (ec == make_error_code(error::server_lost)) return kServerLost;
  if (ec == make_error_code(error::client_backlog)) return kClientBacklog;
  return hwlink_plugins::toResult(ec);
}

// Any code other than 64 to 67 is handed to the plugin conversion.
std::error_code fromWire(int result) {
  switch (result) {
    case kControlledElsewhere:
      return make_error_code(error::controlled_elsewhere);
    case kAuthRefused:
      return make_error_code(error::authentication_refused);
    case kServerLost:
      return make_error_code(error::server_lost);
    case kClientBacklog:
      return make_error_code(error::client_backlog);
    default:
      return hwlink_plugins::fromResult(result);
  }
}

}  // namespace hwlink_remote::wire
