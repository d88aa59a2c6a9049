// Wire format between a remote client and `tdc serve`: one ZeroMQ frame per message,
// [u8 kind][u32 id][payload], integers little-endian, strings and word lists with a u32 length.
// The server speaks to each client through a ROUTER socket; the client's DEALER sees requests
// answered by a reply with the request's id, and events that carry the session handle as id.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace hwlink_remote::wire {

enum class Kind : std::uint8_t {
  // client -> server
  list = 1,   // -> reply: u32 count, maps
  open = 2,   // map device, map arguments -> reply: u32 session handle
  read = 3,   // u32 session, u32 address, u32 count, u8 burst, u32 timeout ms -> reply: words
  write = 4,  // u32 session, u32 address, u8 burst, u32 timeout ms, words -> reply
  close = 5,  // u32 session -> reply
  ping = 6,   // -> reply
  // server -> client
  reply = 64,         // i32 result, payload of the request
  push = 80,          // id = session; u32 address, i32 result, words
  dropped = 81,       // id = session; u32 first, u32 last, i32 result
  stream = 82,        // id = session; u8 stream id, words
  status = 83,        // id = session; i32 status
  error = 84,         // id = session; i32 result
  disconnected = 85,  // id = session
};

struct MalformedMessage : std::runtime_error {
  MalformedMessage() : std::runtime_error("malformed message") {}
};

class Writer {
 public:
  Writer(Kind kind, std::uint32_t id);
  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  Writer& str(const std::string& s);
  Writer& words(const std::uint32_t* w, std::size_t n);
  Writer& words(const std::vector<std::uint32_t>& w) { return words(w.data(), w.size()); }
  Writer& map(const std::map<std::string, std::string>& m);
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Reads a message; every accessor throws MalformedMessage past the end.
class Reader {
 public:
  Reader(const void* data, std::size_t size);
  Kind kind() const { return kind_; }
  std::uint32_t id() const { return id_; }
  std::uint8_t u8();
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::string str();
  std::vector<std::uint32_t> words();
  std::map<std::string, std::string> map();

 private:
  const unsigned char* take(std::size_t n);
  const unsigned char* p_;
  std::size_t left_;
  Kind kind_;
  std::uint32_t id_;
};

// Result codes on the wire are those of the plugin interface, plus the remote ones below.
int toWire(const std::error_code& ec);
std::error_code fromWire(int result);

}  // namespace hwlink_remote::wire
