/*
 * Flattens TreeNode trees into the word form of a module tree image and writes such images to
 * disk. appendList recurses depth-first, so each record's child list follows its metadata.
 * buildImage puts the master record first and patches its size last. tagWords packs text into
 * metadata words, and writeImageFile stores the words least significant byte first.
 */
#include "treeimage.h"

#include <fstream>
#include <stdexcept>

namespace hwlink_testing {
namespace {

// A node without children still emits a lone 0 as its empty child list; an empty input yields just
// {0}.
void appendList(const std::vector<TreeNode>& nodes, std::vector<std::uint32_t>& out) {
  for (const auto& node : nodes) {
    out.push_back(node.typeID);
    out.push_back(node.version);
    out.push_back(node.address);
    out.push_back(node.size);
    out.push_back(static_cast<std::uint32_t>(node.metadata.size()));
    out.insert(out.end(), node.metadata.begin(), node.metadata.end());
    appendList(node.children, out);
  }
  out.push_back(0);
}

}  // namespace

std::vector<std::uint32_t> encodeList(const std::vector<TreeNode>& nodes) {
  std::vector<std::uint32_t> out;
  appendList(nodes, out);
  return out;
}

std::vector<std::uint32_t> buildImage(const std::vector<TreeNode>& modules,
                                      const MasterInfo& master) {
  std::vector<TreeNode> top;
  top.reserve(modules.size() + 1);
  // The master's size starts as 0 and is patched once the full length is known.
  top.emplace_back(kMasterTID, master.version, master.address, 0, master.metadata);
  top.insert(top.end(), modules.begin(), modules.end());
  std::vector<std::uint32_t> words = encodeList(top);
  // The firmware's image carries one word past the end of the top-level list; the master
  // module's parser insists on it and rejects an image that ends exactly with the list.
  words.push_back(0);
  // Index 3 is the master's size word (type, version, address, size). With no modules and the
  // default metadata the words are 8 record + 1 child end + 1 list end + 1 padding = 11, giving
  // 44.
  words[3] = static_cast<std::uint32_t>(words.size() * 4);
  return words;
}

std::vector<std::uint32_t> tagWords(const std::string& tag) {
  // Rounds up to whole words: a 5-byte tag needs 2 words, the last byte in the top byte of the
  // second; an empty tag gives {0}.
  const std::size_t count = (tag.size() + 3) / 4;
  std::vector<std::uint32_t> words(count + 1, 0);
  words[0] = static_cast<std::uint32_t>(count);
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(tag[i]));
    words[1 + i / 4] |= byte << (8 * (3 - i % 4));
  }
  return words;
}

void writeImageFile(const std::string& path, const std::vector<std::uint32_t>& words) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("Cannot open " + path + " for writing");
  for (auto w : words) {
    // Splits by shifts, so the file order does not depend on the host's byte order.
    const char bytes[4] = {static_cast<char>(w & 0xFF), static_cast<char>((w >> 8) & 0xFF),
                           static_cast<char>((w >> 16) & 0xFF),
                           static_cast<char>((w >> 24) & 0xFF)};
    file.write(bytes, 4);
  }
  // Flushing before the check makes a buffered write failure throw here too.
  file.flush();
  if (!file) throw std::runtime_error("Cannot write " + path);
}

}  // namespace hwlink_testing
