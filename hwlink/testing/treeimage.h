// Builder of firmware module tree images, for tests, examples and the virtual instrument.
//
// An image is one list of node records. A record is typeID, version word, byte address, size,
// metadata count, the metadata words, then the record's child list; every list ends with a 0
// word. The first top-level record describes the master module; its size is the byte length of
// the whole image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwlink_testing {

// One module record of a tree image, with the records of its sub-modules.
struct TreeNode {
  std::uint32_t typeID = 0;             // the module's type identifier
  std::uint32_t version = 0;            // major << 24 | minor << 12 | patch (versionWord)
  std::uint32_t address = 0;            // base byte address of the module's registers
  std::uint32_t size = 0;               // byte length of the module's register space
  std::vector<std::uint32_t> metadata;  // the module's metadata words, as its loader reads them
  std::vector<TreeNode> children;       // sub-modules (e.g. the channels of a TDC)

  // An empty record (type 0 at address 0).
  TreeNode() = default;
  // All fields in record order: type, version word, address, size, metadata, children.
  TreeNode(std::uint32_t tid, std::uint32_t versionWord, std::uint32_t addr, std::uint32_t sz = 0,
           std::vector<std::uint32_t> meta = {}, std::vector<TreeNode> kids = {})
      : typeID(tid),
        version(versionWord),
        address(addr),
        size(sz),
        metadata(std::move(meta)),
        children(std::move(kids)) {}
};

// The version word of a record: major (8 bits) << 24 | minor (12 bits) << 12 | patch (12 bits);
// higher bits of each part are dropped.
constexpr std::uint32_t versionWord(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  return (major & 0xFFu) << 24 | (minor & 0xFFFu) << 12 | (patch & 0xFFFu);
}

// The master module's type identifier ("MSTR").
constexpr std::uint32_t kMasterTID = 0x4D535452;

// Words of one list of records (each followed by its child list) and the closing 0.
std::vector<std::uint32_t> encodeList(const std::vector<TreeNode>& nodes);

// The master module's record of an image (see buildImage).
struct MasterInfo {
  std::uint32_t address = 0;                     // base byte address of the master module
  std::uint32_t version = versionWord(3, 0, 0);  // its version word
  // firmware time (s), info word, info flag, then optional tag: word count and tag words
  std::vector<std::uint32_t> metadata = {0, 0, 0};
};
// A whole image: a master record (version 3.0.0 unless given, at `master.address`, with
// `master.metadata`) followed by `modules` in one top-level list, then one padding word 0 (the
// firmware's image extends past the list, and the master module's parser rejects an image that ends
// exactly with it). The master's size word is set to the image's byte length, padding included.
std::vector<std::uint32_t> buildImage(const std::vector<TreeNode>& modules,
                                      const MasterInfo& master = {});

// Metadata words carrying a firmware tag: count, then the text packed 4 bytes per word,
// most significant byte first, zero-padded.
std::vector<std::uint32_t> tagWords(const std::string& tag);

// Writes words to a file, least significant byte first (the on-disk form of a tree image).
void writeImageFile(const std::string& path, const std::vector<std::uint32_t>& words);

}  // namespace hwlink_testing
