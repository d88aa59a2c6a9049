// The format of published messages (see publish.h).
#include <bit>
#include <cmath>
#include <cstring>

#include "publish.h"

namespace tdcpublish::wire {
namespace {

// Bytes of one tag on the wire: a channel byte, an edge byte and an eight-byte timestamp, so n
// tags take exactly 10·n bytes after the count.
constexpr std::size_t kTagBytes = 10;  // u8 channel, u8 edge, u64 timestamp

// Builds one message in a string; the constructor writes the two header bytes (kind, then
// kVersion), so each encoder only appends its body.
class Out {
 public:
  Out(Kind kind, std::size_t reserve) {
    bytes_.reserve(reserve);
    u8(static_cast<std::uint8_t>(kind));
    u8(kVersion);
  }
  // Each writer returns *this so a message body can be written as one chain in wire order.
  Out& u8(std::uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  Out& u16(std::uint16_t v) { return le(v, 2); }
  Out& u32(std::uint32_t v) { return le(v, 4); }
  Out& u64(std::uint64_t v) { return le(v, 8); }
  // A double travels as its raw IEEE-754 bits through the same little-endian path as the integers,
  // and decode's bit_cast back gives the identical value.
  Out& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
  // Moves the bytes out, so an Out is taken once, after its last field.
  std::string take() { return std::move(bytes_); }

 private:
  // Appends the low n bytes of v, least significant first: u16(0x1234) appends 0x34, then 0x12.
  Out& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string bytes_;
};

// Reads a message front to back; each read shrinks left_, and a read past the end throws
// MalformedMessage instead of touching memory beyond size.
class In {
 public:
  In(const void* data, std::size_t size)
      : p_(static_cast<const unsigned char*>(data)), left_(size) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64() { return le(8); }
  double f64() { return std::bit_cast<double>(u64()); }
  std::size_t left() const { return left_; }
  // A count of items of `itemBytes` each that must fill the rest of the message exactly.
  std::uint32_t count(std::size_t itemBytes) {
    const std::uint32_t n = u32();
    // The cap comes first; with n at most 2^24 and items of at most 10 bytes, the product below
    // cannot overflow.
    if (n > kMaxItems) throw MalformedMessage("more than " + std::to_string(kMaxItems) + " items");
    // Three tags need exactly 30 bytes left; 29 or 31 are refused, so tag and histogram messages
    // need no separate check for trailing bytes.
    if (left_ != std::size_t{n} * itemBytes) {
      throw MalformedMessage("the item count does not match the message size");
    }
    return n;
  }
  void end() const {
    if (left_ != 0) throw MalformedMessage("trailing bytes");
  }

 private:
  std::uint64_t le(int n) {
    // The length is checked before any byte is read, so a truncated frame fails with "cut short";
    // the value is then assembled least significant byte first.
    if (left_ < static_cast<std::size_t>(n)) throw MalformedMessage("cut short");
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{p_[i]} << (8 * i);
    p_ += n;
    left_ -= static_cast<std::size_t>(n);
    return v;
  }
  const unsigned char* p_;
  std::size_t left_;
};

}  // namespace

// Writes the body in the order decode() reads it. The count is cast to u32, so callers keep a
// batch to at most kMaxItems tags.
std::string encodeTags(std::uint64_t sequence, std::uint64_t tagsBefore, std::uint64_t lost,
                       double unitPs, std::uint16_t channelCount,
                       std::span<const TTMMeasurement> tags) {
  Out out(Kind::tags, 48 + kTagBytes * tags.size());
  out.u64(sequence).u64(tagsBefore).u64(lost).f64(unitPs).u16(channelCount);
  out.u32(static_cast<std::uint32_t>(tags.size()));
  for (const auto& t : tags)
    out.u8(t.channel).u8(static_cast<std::uint8_t>(t.edge)).u64(t.timestamp);
  return out.take();
}

std::string encode(const TagBatch& b) {
  return encodeTags(b.sequence, b.tagsBefore, b.lost, b.unitPs, b.channelCount, b.tags);
}

std::string encode(const Histogram& h) {
  Out out(Kind::histogram, 40 + 8 * h.bins.size());
  // Packs the booleans into one byte: running is bit 0 (1), overflow bit 1 (2), windowsLost bit 2
  // (4), so running with overflow gives 3.
  const std::uint8_t flags = static_cast<std::uint8_t>((h.running ? 1 : 0) | (h.overflow ? 2 : 0) |
                                                       (h.windowsLost ? 4 : 0));
  out.u64(h.sequence).f64(h.binWidthS).f64(h.leftS).u32(h.window).u8(flags);
  out.u32(static_cast<std::uint32_t>(h.bins.size()));
  for (std::uint64_t b : h.bins) out.u64(b);
  return out.take();
}

std::string encode(const End& e) {
  // An end message is always 34 bytes: the two header bytes and four u64 totals.
  Out out(Kind::end, 34);
  out.u64(e.tagMessages).u64(e.tags).u64(e.lost).u64(e.histogramMessages);
  return out.take();
}

std::string encodeHeartbeat() {
  return Out(Kind::heartbeat, 2).take();
}

// Looks only at the length and the first byte, so a raw frame can be tested before decode() is
// called.
bool isHeartbeat(const void* data, std::size_t size) {
  return size == 2 &&
         static_cast<const unsigned char*>(data)[0] == static_cast<unsigned char>(Kind::heartbeat);
}

Message decode(const void* data, std::size_t size) {
  In in(data, size);
  const std::uint8_t kind = in.u8();
  const std::uint8_t version = in.u8();
  // The version is checked before the kind, so a frame of another version is refused whatever kind
  // it claims.
  if (version != kVersion) {
    throw MalformedMessage("version " + std::to_string(version) + " (this reader knows " +
                           std::to_string(kVersion) + ")");
  }
  switch (static_cast<Kind>(kind)) {
    case Kind::tags: {
      TagBatch b;
      b.sequence = in.u64();
      b.tagsBefore = in.u64();
      b.lost = in.u64();
      b.unitPs = in.f64();
      b.channelCount = in.u16();
      // The negated comparison also refuses NaN, because NaN fails every comparison.
      if (!(b.unitPs > 0) || !std::isfinite(b.unitPs)) throw MalformedMessage("bad time unit");
      // A channel is sent as one byte, so 256 is the largest count whose channels 0..255 all fit.
      if (b.channelCount == 0 || b.channelCount > 256) throw MalformedMessage("bad channel count");
      const std::uint32_t n = in.count(kTagBytes);
      b.tags.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t channel = in.u8();
        const std::uint8_t edge = in.u8();
        const std::uint64_t timestamp = in.u64();
        // Each tag is checked as it is read, so one bad tag discards the whole batch.
        if (channel >= b.channelCount) throw MalformedMessage("a tag on a channel out of range");
        if (edge != tdc::TimeTag::RISING && edge != tdc::TimeTag::FALLING) {
          throw MalformedMessage("a tag with an edge other than rising or falling");
        }
        b.tags.emplace_back(channel, static_cast<tdc::TimeTag::Edge>(edge), timestamp);
      }
      return b;
    }
    case Kind::histogram: {
      Histogram h;
      h.sequence = in.u64();
      h.binWidthS = in.f64();
      h.leftS = in.f64();
      h.window = in.u32();
      const std::uint8_t flags = in.u8();
      // Only bits 0 to 2 are defined; any higher bit makes the byte exceed 7.
      if (flags > 7) throw MalformedMessage("unknown histogram flags");
      if (!(h.binWidthS > 0) || !std::isfinite(h.binWidthS) || !std::isfinite(h.leftS)) {
        throw MalformedMessage("bad bin width or window");
      }
      h.running = flags & 1;
      h.overflow = flags & 2;
      h.windowsLost = flags & 4;
      const std::uint32_t n = in.count(8);
      h.bins.resize(n);
      for (auto& b : h.bins) b = in.u64();
      return h;
    }
    case Kind::end: {
      End e;
      e.tagMessages = in.u64();
      e.tags = in.u64();
      e.lost = in.u64();
      e.histogramMessages = in.u64();
      // An end message has no item count, so this is its only check against trailing bytes.
      in.end();
      return e;
    }
    case Kind::heartbeat:
      break;  // carries nothing for the caller: Subscriber::next() takes it
  }
  throw MalformedMessage("unknown kind " + std::to_string(kind));
}

}  // namespace tdcpublish::wire
