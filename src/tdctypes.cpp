/*
 * Formats versions and manages a firmware module tree node. The node's destructor frees deep
 * subtrees without recursion, and its metadata accessors bounds-check word reads and unpack
 * strings at four bytes per word.
 */
#include "tdctypes.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "vizerologger.h"

namespace tdc {

std::string Version::str() const {
  return fmt::format("v{}.{}.{}", major, minor, patch);
}

Node::Node(unsigned int typeID, unsigned int versionWord, unsigned int address, unsigned int size)
    : typeID(typeID), version(Version::fromWord(versionWord)), address(address), size(size) {}

// Children are released iteratively: a deep chain of nodes must not recurse once per level.
Node::~Node() {
  std::vector<std::shared_ptr<Node>> pending = std::move(children);
  while (!pending.empty()) {
    std::shared_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    // Only a node this loop holds the last reference to has its children queued; a node still
    // shared elsewhere keeps its subtree for its other owners.
    if (n && n.use_count() == 1) {
      for (auto& c : n->children) pending.push_back(std::move(c));
      n->children.clear();
    }
  }
}

unsigned int Node::getMetadata(unsigned long index) const {
  if (index >= metadata.size()) {
    VZ_LOG_ERROR(
        "Not enough metadata for module at 0x{:08x}, failed access to metadata with index {:d}",
        address, index);
    throw std::out_of_range("invalid vector subscript");
  }
  return metadata[index];
}

std::string Node::getMetadataString(unsigned long offset, unsigned long length) const {
  std::string text;
  try {
    // A bogus length from a caller must not reserve more than the metadata can fill.
    text.reserve(std::min<unsigned long>(length, (metadata.size() + 1) * 4));
    for (unsigned long i = 0; i < length; ++i) {
      const unsigned int word = getMetadata(offset + i / 4);
      // Bytes come most significant first: for i = 0..3 the shifts are 24, 16, 8 and 0, and
      // character 4 starts word offset + 1.
      text.push_back(static_cast<char>((word >> (8 * (3 - i % 4))) & 0xFFu));
    }
  } catch (const std::out_of_range&) {
    // getMetadata has already logged the failing index; this second entry logs the start offset
    // before the same exception type is thrown again.
    VZ_LOG_ERROR(
        "Not enough metadata for module at 0x{:08x}, failed access to metadata with index {:d}",
        address, offset);
    throw std::out_of_range("invalid vector subscript");
  }
  return text;
}

}  // namespace tdc
