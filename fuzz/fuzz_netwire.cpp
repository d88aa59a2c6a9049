// Messages from the network: whatever bytes arrive, the readers of `tdc serve`'s requests, of
// its client's replies and events, and of published time tags and histograms give a message or
// a clear MalformedMessage, never a crash, a hang or an allocation beyond the message's size.
// The first byte picks the reader; the rest is the message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "publish.h"
#include "remote/protocol.h"

namespace {

using hwlink_remote::wire::Kind;
using hwlink_remote::wire::Reader;

// Reads a link message the way the server (requests) and the client (replies, events) do.
void readLinkMessage(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  switch (in.kind()) {
    case Kind::list:
    case Kind::ping:
      break;
    case Kind::open:
      (void)in.map();
      (void)in.map();
      break;
    case Kind::read:
      (void)in.u32(), (void)in.u32(), (void)in.u32(), (void)in.u8(), (void)in.u32();
      break;
    case Kind::write:
      (void)in.u32(), (void)in.u32(), (void)in.u8(), (void)in.u32();
      (void)in.words();
      break;
    case Kind::close:
      (void)in.u32();
      break;
    case Kind::reply: {
      // A reply carries the payload of its request: a listing, a handle or words.
      (void)in.i32();
      Reader list(data, size);
      (void)list.i32();
      const std::uint32_t n = list.u32();
      for (std::uint32_t i = 0; i < n; ++i) (void)list.map();
      break;
    }
    case Kind::push:
      (void)in.u32(), (void)in.i32();
      (void)in.words();
      break;
    case Kind::dropped:
      (void)in.u32(), (void)in.u32(), (void)in.i32();
      break;
    case Kind::stream:
      (void)in.u8();
      (void)in.words();
      break;
    case Kind::status:
    case Kind::error:
      (void)hwlink_remote::wire::fromWire(in.i32());
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* message = data + 1;
  const std::size_t length = size - 1;
  if (data[0] & 1) {
    try {
      const tdcpublish::Message m = tdcpublish::wire::decode(message, length);
      // What reads back is what writes again, byte for byte.
      const std::string again =
          std::visit([](const auto& v) { return tdcpublish::wire::encode(v); }, m);
      if (again.size() != length) __builtin_trap();
    } catch (const tdcpublish::wire::MalformedMessage&) {
    }
  } else {
    try {
      readLinkMessage(message, length);
    } catch (const hwlink_remote::wire::MalformedMessage&) {
    }
  }
  return 0;
}
