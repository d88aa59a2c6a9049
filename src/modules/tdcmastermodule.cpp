/*
 * Builds the master module from a module tree image read from the device, an in-memory buffer or a
 * binary file. Each create overload checks the image size, gathers the 32-bit words and passes
 * them to parseImage. The first node of the resulting top-level list becomes the master's own
 * node. Its metadata supplies the build time, info word, info flag and firmware tag. The parser
 * walks the words with one cursor and an explicit stack of open lists, so nesting is bounded by
 * MaxTreeDepth rather than by the call stack.
 */
#include "modules/tdcmastermodule.h"

#include <fstream>
#include <stdexcept>

#include "vizerologger.h"

const char* const TDCMasterModule::NAME = "Master";
const unsigned int TDCMasterModule::TID = 0x4D535452;

namespace {

// Caps the tag word count taken from metadata word 3, so at most 4 * 255 = 1020 characters are
// reserved.
constexpr unsigned int kMaxTagWords = 255;

// Iterative parser: nesting comes from outside data and must not drive the call stack.
class ImageParser {
 public:
  explicit ImageParser(const std::vector<unsigned int>& words) : w_(words), n_(words.size()) {}

  std::vector<std::shared_ptr<tdc::Node>> parse() {
    std::vector<std::shared_ptr<tdc::Node>> top;
    // Each open list: where its records go. The top-level list is the first.
    std::vector<std::vector<std::shared_ptr<tdc::Node>>*> lists{&top};
    // A leading 0 is an empty top-level list. The constructor then throws
    // incomplete_mastermodule_data, because there is no master record.
    if (at(0) == 0) {
      ++cursor_;
      return top;
    }
    while (!lists.empty()) {
      // A record starts at the cursor.
      const std::size_t p = cursor_;
      // A record needs its header, its metadata, its child list and one more word.
      if (p + 7 >= n_) throw incomplete_mastermodule_data();
      // The count is widened to 64 bits so that p + m + 7 cannot wrap, even for a count near 2^32
      // read from the image.
      const std::uint64_t m = w_[p + 4];
      if (p + m + 7 >= n_) throw incomplete_mastermodule_data();
      auto node = std::make_shared<tdc::Node>(w_[p], w_[p + 1], w_[p + 2], w_[p + 3]);
      node->metadata.assign(w_.begin() + static_cast<std::ptrdiff_t>(p + 5),
                            w_.begin() + static_cast<std::ptrdiff_t>(p + 5 + m));
      lists.back()->push_back(node);
      // The cursor now sits on the child-list word, which is either 0 or the first child's typeID.
      cursor_ = p + 5 + m;
      // The record's child list.
      if (w_[cursor_] != 0) {
        // The top-level list counts as one open list, so at most MaxTreeDepth lists are open at
        // once.
        if (lists.size() >= TDCMasterModule::MaxTreeDepth) {
          throw std::length_error("Module tree image nested deeper than " +
                                  std::to_string(TDCMasterModule::MaxTreeDepth) + " levels");
        }
        // The next pass parses the first child from the same cursor, because the non-zero word is
        // that child's typeID.
        lists.push_back(&node->children);
        continue;
      }
      ++cursor_;  // empty child list
      // Close every list that ends here; a non-zero word starts the next sibling.
      while (true) {
        // An image may not end while any list is still open.
        if (cursor_ >= n_) throw incomplete_mastermodule_data();
        if (w_[cursor_] != 0) break;
        ++cursor_;
        lists.pop_back();
        if (lists.empty()) break;
        // The list just closed was a child list: its record is done; check what follows it.
      }
    }
    return top;
  }

 private:
  // Bounds-checked access, used only for the first word, which is read before any length check.
  unsigned int at(std::size_t i) const {
    if (i >= n_) throw incomplete_mastermodule_data();
    return w_[i];
  }

  const std::vector<unsigned int>& w_;
  const std::size_t n_;
  std::size_t cursor_ = 0;
};

}  // namespace

std::vector<std::shared_ptr<tdc::Node>> TDCMasterModule::parseImage(
    const std::vector<unsigned int>& words) {
  // The parser holds a reference to words, so it must not outlive this call.
  return ImageParser(words).parse();
}

// nodes_.front() is evaluated in the initializer list, so an empty list has to throw there, before
// the base constructor receives a node.
TDCMasterModule::TDCMasterModule(hwlink& link, unsigned int index, TDCBackend& backend,
                                 std::vector<std::shared_ptr<TDCSoftwareModule::Node>> nodes_)
    : TDCSoftwareModule(link, index, backend, nullptr,
                        nodes_.empty() ? throw incomplete_mastermodule_data() : nodes_.front(),
                        Version{3, 0, 0}),
      nodes(std::move(nodes_)) {
  infoFlag = node->getMetadata(2) != 0;
  infoWord = node->getMetadata(1);
  // Metadata word 0 in seconds becomes 100 ns ticks: 1,700,000,000 s gives 17,000,000,000,000,000
  // ticks. The int64 cast keeps the multiplication from wrapping in 32 bits.
  firmwareTime = firmware_time_t(
      firmware_time_t::duration(static_cast<std::int64_t>(node->getMetadata(0)) * 10'000'000));
  firmwareTag = parseFwTAG(*node);
  // Presence and type are checked only after the metadata is read, so a missing metadata word
  // throws before them.
  checkPresence();
  checkTypeID();
}

std::string TDCMasterModule::parseFwTAG(const Node& node) {
  // Up to three metadata words means no count word, so there is no tag.
  if (node.metadata.size() <= 3) return {};
  const unsigned int count = node.metadata[3];
  if (count == 0) return {};
  std::string tag;
  // Both the length cap and any std::out_of_range raised while reading words 4 onward land in the
  // one handler below, which logs and yields an empty tag.
  try {
    if (count > kMaxTagWords) throw std::out_of_range("firmware tag too long");
    tag.reserve(4 * count);
    for (unsigned int i = 0; i < count; ++i) {
      const unsigned int word = node.getMetadata(4 + i);
      for (int shift = 24; shift >= 0; shift -= 8) {
        // Bytes go out most significant first: the word 0x01020304 appends the bytes 0x01, 0x02,
        // 0x03, 0x04, and zero bytes are kept as characters.
        tag.push_back(static_cast<char>((word >> shift) & 0xFFu));
      }
    }
  } catch (const std::out_of_range&) {
    VZ_LOG_ERROR("Error while parsing firmware tag");
    return {};
  }
  return tag;
}

std::unique_ptr<TDCMasterModule> TDCMasterModule::create(hwlink& link, TDCBackend& backend,
                                                         unsigned int address) {
  // Word 3 of the master record is the size word, holding the byte length of the whole image. A
  // size word of 4096 bytes means 1024 words are read.
  const unsigned int size = readWord(link, address + 12) / 4;
  if (size == 0) throw std::invalid_argument("MasterModule size is 0");
  // Comparing in words avoids multiplying size by 4. With the 4 MiB limit, at most 1,048,576 words
  // pass. The log widens the product to 64 bits for the same reason.
  if (size > MaxImageBytes / 4) {
    VZ_LOG_ERROR("Module tree image of {:d} bytes at 0x{:08x} exceeds the {:d} bytes limit",
                 std::uint64_t{size} * 4, address, MaxImageBytes);
    throw std::length_error("MasterModule size exceeds the module tree image limit");
  }
  // The whole image is read in one go from the master's base address, starting with the master's
  // own record.
  auto words = read(link, address, size);
  return create(link, backend, *words);
}

std::unique_ptr<TDCMasterModule> TDCMasterModule::create(hwlink& link, TDCBackend& backend,
                                                         const std::vector<unsigned int>& words) {
  return std::make_unique<TDCMasterModule>(link, 0, backend, parseImage(words));
}

std::unique_ptr<TDCMasterModule> TDCMasterModule::create(hwlink& link, TDCBackend& backend,
                                                         std::string fileName) {
  // Opening at the end lets tellg report the file length without a separate seek.
  std::ifstream file(fileName, std::ios::binary | std::ios::ate);
  if (!file) {
    VZ_LOG_ERROR("Can't open module tree file {:s}", fileName);
    throw std::runtime_error("Can't open module tree file " + fileName);
  }
  const std::streamoff length = file.tellg();
  // tellg returns -1 on failure, which is rejected together with oversized files.
  if (length < 0 || length > static_cast<std::streamoff>(MaxImageBytes)) {
    VZ_LOG_ERROR("Module tree file {:s} exceeds the {:d} bytes limit", fileName, MaxImageBytes);
    throw std::length_error("Module tree file exceeds the module tree image limit");
  }
  std::vector<char> bytes(static_cast<std::size_t>(length));
  file.seekg(0);
  file.read(bytes.data(), length);
  if (!file) throw std::runtime_error("Can't read module tree file " + fileName);
  // Up to three trailing bytes are dropped by the word count below, and the image is still parsed.
  if (bytes.size() % 4 != 0) {
    VZ_LOG_WARN("Binary file truncated (not multiple of 4 bytes)");
  }
  std::vector<unsigned int> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    // Words are read least significant byte first, so the bytes 01 02 03 04 give 0x04030201. The
    // top byte is cast to unsigned before the shift, so it never shifts into an int's sign bit.
    words[i] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned int>(b[3]) << 24;
  }
  if (words.empty()) {
    VZ_LOG_ERROR("Module tree file {:s} holds {:d} bytes, too short for the magic word", fileName,
                 bytes.size());
    // An empty file is reported as a bad magic word with 0 in place of a word read.
    throw BadMagicException(0, 0);
  }
  // Only the first word is checked against TID before the image is parsed.
  if (words[0] != TID) throw BadMagicException(0, words[0]);
  return create(link, backend, words);
}
