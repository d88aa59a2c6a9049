// Value types shared by every module: the firmware version record and the node of the firmware
// module tree. Both are published as TDCSoftwareModule::Version and TDCSoftwareModule::Node.
#pragma once

#include "tdcexport.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tdc {

// Whole LSB in `seconds`, truncated toward zero. A quotient within rounding error of a whole
// number is that number: 1 s / 3.90625 ps evaluates to 255999999999.99997 in binary floating
// point and is 256000000000 LSB, not one less. The window is a few ulps of the quotient but
// never more than 1/1024 LSB, so that a true fraction is truncated at any magnitude (near
// 2^48 LSB, 8 ulps are half an LSB).
inline double lsbCount(double seconds, double lsb) {
  const double q = seconds / lsb;
  const double nearest = std::round(q);
  const double window = std::fmin(8 * 2.220446049250313e-16 * std::fabs(nearest), 1.0 / 1024);
  if (std::fabs(q - nearest) <= window) return nearest;
  return std::trunc(q);
}

struct TDC_API Version {
  std::uint8_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;

  // Splits a firmware version word: major = bits 31..24, minor = 23..12, patch = 11..0.
  static constexpr Version fromWord(std::uint32_t word) {
    return Version{static_cast<std::uint8_t>(word >> 24),
                   static_cast<std::uint16_t>((word >> 12) & 0xFFFu),
                   static_cast<std::uint16_t>(word & 0xFFFu)};
  }

  // "v3.3.12"
  std::string str() const;
};

constexpr bool operator==(const Version& a, const Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}
constexpr bool operator!=(const Version& a, const Version& b) {
  return !(a == b);
}
constexpr bool operator<(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}
constexpr bool operator>(const Version& a, const Version& b) {
  return b < a;
}
constexpr bool operator<=(const Version& a, const Version& b) {
  return !(b < a);
}
constexpr bool operator>=(const Version& a, const Version& b) {
  return !(a < b);
}

// One node of the module tree that the firmware publishes.
struct TDC_API Node {
  // Null value of a module reference held in metadata.
  static constexpr unsigned int NULLALIAS = 0xFFFFFFFF;

  unsigned int typeID = 0;
  Version version;
  unsigned int address = 0;
  unsigned int size = 0;
  std::vector<unsigned int> metadata;
  std::vector<std::shared_ptr<Node>> children;

  Node(unsigned int typeID, unsigned int versionWord, unsigned int address, unsigned int size);
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  // metadata[index]; logs and throws std::out_of_range("invalid vector subscript") when absent.
  unsigned int getMetadata(unsigned long index) const;
  // `length` characters packed four to a word, most significant byte first, starting at word
  // `offset`. Zero bytes are kept.
  std::string getMetadataString(unsigned long offset, unsigned long length) const;
};

}  // namespace tdc
