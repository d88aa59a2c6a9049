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

// A firmware module's version. Modules drive only the major version they were written for;
// minor and patch versions enable features (compare with the operators below).
struct TDC_API Version {
  std::uint8_t major = 0;   // 8 bits
  std::uint16_t minor = 0;  // 12 bits
  std::uint16_t patch = 0;  // 12 bits

  // Splits a firmware version word: major = bits 31..24, minor = 23..12, patch = 11..0.
  static constexpr Version fromWord(std::uint32_t word) {
    return Version{static_cast<std::uint8_t>(word >> 24),
                   static_cast<std::uint16_t>((word >> 12) & 0xFFFu),
                   static_cast<std::uint16_t>(word & 0xFFFu)};
  }

  // "v3.3.12"
  std::string str() const;
};

// Same major, minor and patch.
constexpr bool operator==(const Version& a, const Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}
// Not the same version.
constexpr bool operator!=(const Version& a, const Version& b) {
  return !(a == b);
}
// Older: compared by major, then minor, then patch.
constexpr bool operator<(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}
// Newer (see operator<).
constexpr bool operator>(const Version& a, const Version& b) {
  return b < a;
}
// Older or the same.
constexpr bool operator<=(const Version& a, const Version& b) {
  return !(b < a);
}
// Newer or the same: `version >= Version{11, 1, 1}` tests for a feature.
constexpr bool operator>=(const Version& a, const Version& b) {
  return !(a < b);
}

// One node of the module tree that the firmware publishes.
struct TDC_API Node {
  // Null value of a module reference held in metadata.
  static constexpr unsigned int NULLALIAS = 0xFFFFFFFF;

  unsigned int typeID = 0;             // firmware module type (a class's TID), never 0
  Version version;                     // the module's firmware version
  unsigned int address = 0;            // byte address of the module's registers
  unsigned int size = 0;               // root: bytes of the tree image; others: kept as published
  std::vector<unsigned int> metadata;  // the module's parameters; references are module handles
  std::vector<std::shared_ptr<Node>> children;  // modules below this one (e.g. I2C chips)

  // A node without metadata or children; `versionWord` is split by Version::fromWord.
  Node(unsigned int typeID, unsigned int versionWord, unsigned int address, unsigned int size);
  // Copies the node; the children are shared, not copied.
  Node(const Node&) = default;
  // Moves the node with its metadata and children.
  Node(Node&&) noexcept = default;
  // Copies the node; the children are shared, not copied.
  Node& operator=(const Node&) = default;
  // Moves the node with its metadata and children.
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  // metadata[index]; logs and throws std::out_of_range("invalid vector subscript") when absent.
  unsigned int getMetadata(unsigned long index) const;
  // `length` characters packed four to a word, most significant byte first, starting at word
  // `offset`. Zero bytes are kept.
  std::string getMetadataString(unsigned long offset, unsigned long length) const;
};

}  // namespace tdc
