// Bitfiles for tests: the 13-byte prefix, text fields and the 'e' field with the data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tdc_test {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes& bitfilePrefix() {
  static const Bytes prefix = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                               0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
  return prefix;
}

// One text field: key, 2-byte big-endian length, the text and its terminating zero.
inline Bytes bitfileField(char key, const std::string& text) {
  const std::size_t length = text.size() + 1;
  Bytes out;
  out.reserve(3 + length);
  out.push_back(static_cast<std::uint8_t>(key));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0);
  return out;
}

// The 'e' field: key, 4-byte big-endian length, then the data.
inline Bytes bitfileData(const Bytes& data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  Bytes out;
  out.reserve(5 + data.size());
  out.push_back('e');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  for (std::uint8_t b : data) out.push_back(b);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Data bytes 0, 1, 2, ... (mod 251, so pages differ).
inline Bytes patternData(std::size_t n, std::uint8_t seed = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return out;
}

// A complete bitfile with the usual fields.
inline Bytes makeBitfile(const Bytes& data) {
  return concat({bitfilePrefix(), bitfileField('a', "tdc_top;UserID=0XFFFFFFFF;Version=2024.1"),
                 bitfileField('b', "7a100tfgg484"), bitfileField('c', "2024/05/31"),
                 bitfileField('d', "17:48:37"), bitfileData(data)});
}

// The small bitfile the fuzz target's corpus starts from (1000 data bytes).
inline Bytes sampleBitfile() {
  return makeBitfile(patternData(1000));
}

}  // namespace tdc_test
