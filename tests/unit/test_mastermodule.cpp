// The tree image parser and the master module.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "modules/tdcmastermodule.h"

using namespace tdc_test;
using hwlink_testing::buildImage;
using hwlink_testing::encodeList;

namespace {

// The device probe expects M at the master's address, so fixtures write it there before calling
// create.
constexpr unsigned int M = 0x4D535452;
// Version 3.0.0 is accepted; a master with version 4.0.0 is refused with VersionException.
const unsigned int V3 = versionWord(3, 0, 0);

// The master record without metadata, its empty child list, the end of the top-level list.
const std::vector<unsigned int> kSevenWords = {M, V3, 0, 32, 0, 0, 0};

// The seven words give the parser too few to finish, and it throws incomplete_mastermodule_data
// instead of reading past the end. One more zero word lets it parse. The master keeps its type,
// its size of 32 from the fourth word and no metadata.
TEST(TreeImage, SevenWordsAreRejectedEightParsed) {
  EXPECT_THROW(TDCMasterModule::parseImage(kSevenWords), incomplete_mastermodule_data);
  auto eight = kSevenWords;
  eight.push_back(0);
  const auto nodes = TDCMasterModule::parseImage(eight);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->typeID, M);
  EXPECT_EQ(nodes[0]->size, 32u);
  EXPECT_TRUE(nodes[0]->metadata.empty());
}

// parseImage returns a flat top-level list. The master comes first, built from buildImage's second
// argument, and the top-level records A and E follow it. Nested records stay under their parents
// in device order. The master's size is the whole image in bytes, four per word.
TEST(TreeImage, ParsesNestedRecordsInDeviceOrder) {
  const auto image = buildImage(
      {TreeNode(
           0xA, versionWord(1, 2, 3), 0x100, 0x10, {7, 8},
           {TreeNode(0xB, 0, 0x200, 0, {}, {TreeNode(0xC, 0, 0x300)}), TreeNode(0xD, 0, 0x400)}),
       TreeNode(0xE, 0, 0x500)},
      {0, V3, {1, 2, 3}});
  const auto nodes = TDCMasterModule::parseImage(image);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]->metadata, (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(nodes[0]->size, image.size() * 4);
  const auto& a = *nodes[1];
  EXPECT_EQ(a.typeID, 0xAu);
  EXPECT_EQ(a.version, (tdc::Version{1, 2, 3}));
  EXPECT_EQ(a.metadata, (std::vector<unsigned>{7, 8}));
  ASSERT_EQ(a.children.size(), 2u);
  EXPECT_EQ(a.children[0]->typeID, 0xBu);
  ASSERT_EQ(a.children[0]->children.size(), 1u);
  EXPECT_EQ(a.children[0]->children[0]->address, 0x300u);
  EXPECT_EQ(a.children[1]->typeID, 0xDu);
  EXPECT_EQ(nodes[2]->typeID, 0xEu);
}

// The name becomes the instance's test name through the lambda in the instantiation below.
struct BadImage {
  const char* name;
  std::vector<unsigned int> words;
};

class MalformedImages : public ::testing::TestWithParam<BadImage> {};

// Each malformed image must end in incomplete_mastermodule_data and not in another exception or an
// out-of-bounds read.
TEST_P(MalformedImages, EndInIncompleteData) {
  EXPECT_THROW(TDCMasterModule::parseImage(GetParam().words), incomplete_mastermodule_data);
}

// The image is built valid and then cut at the end. Dropping 2, 3 or 6 words leaves it ending at
// the three places the case names give.
std::vector<unsigned int> truncated(std::size_t drop) {
  auto w = buildImage({TreeNode(0xA, 0, 0x100, 0, {1}, {TreeNode(0xB, 0, 0x200)})});
  w.resize(w.size() - drop);
  return w;
}

// huge_metadata_count checks that a count of 0xFFFFFFFF is refused as incomplete data before
// anything that large is read or allocated.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedImages,
    ::testing::Values(BadImage{"empty", {}}, BadImage{"one_word", {M}},
                      BadImage{"huge_metadata_count", {M, V3, 0, 40, 0xFFFFFFFF, 0, 0, 0, 0, 0}},
                      BadImage{"metadata_past_end", {M, V3, 0, 40, 4, 1, 2, 3, 0, 0}},
                      BadImage{"unterminated_children", {M, V3, 0, 0, 0, 0xA, 0, 0, 0, 0, 0}},
                      BadImage{"no_top_terminator", truncated(2)},
                      BadImage{"no_child_terminator", truncated(3)},
                      BadImage{"inside_child_record", truncated(6)}),
    [](const auto& info) { return std::string(info.param.name); });

// Three zero words parse to an empty list without throwing, so the parser does not require a
// master.
TEST(TreeImage, EmptyTopLevelListHasNoMaster) {
  EXPECT_TRUE(TDCMasterModule::parseImage({0, 0, 0}).empty());
}

// Past TDCBackend::MaxTreeDepth the parser throws std::length_error instead of incomplete data.
TEST(TreeImage, DeepNestingIsRefusedWithoutRecursion) {
  // A chain of a million nested records: the parser must neither recurse nor accept it.
  std::vector<unsigned int> words = {M, V3, 0, 0, 0};
  // Each nested level adds one five-word record header that has no metadata.
  for (int i = 0; i < 1000000; ++i) words.insert(words.end(), {0xA, 0, 0, 0, 0});
  words.resize(words.size() + 1000002, 0);
  EXPECT_THROW(TDCMasterModule::parseImage(words), std::length_error);

  // Up to the limit it parses.
  std::vector<unsigned int> ok = {M, V3, 0, 0, 0};
  // A master plus MaxTreeDepth - 1 nested records is the deepest chain that parses. The levels + 3
  // zero words close every nested child list and the master's list, end the top level, and add the
  // extra zero that the eight-word case also needed.
  const unsigned int levels = TDCBackend::MaxTreeDepth - 1;
  for (unsigned int i = 0; i < levels; ++i) ok.insert(ok.end(), {0xA, 0, 0, 0, 0});
  ok.resize(ok.size() + levels + 3, 0);
  const auto nodes = TDCMasterModule::parseImage(ok);
  ASSERT_EQ(nodes.size(), 1u);
  unsigned int depth = 0;
  // Following the first child down counts one step per nested record, which should equal levels.
  for (auto n = nodes[0]; !n->children.empty(); n = n->children[0]) ++depth;
  EXPECT_EQ(depth, levels);
}

// errorLines is the number of error records parseFwTAG may log for this metadata.
struct TagCase {
  const char* name;
  std::vector<unsigned int> metadata;
  std::string tag;
  std::size_t errorLines;
};

class FirmwareTag : public ::testing::TestWithParam<TagCase> {};

// Whenever errors are logged, the last one is the generic firmware-tag message.
TEST_P(FirmwareTag, Decodes) {
  LogCapture log;
  TDCSoftwareModule::Node node(M, V3, 0, 0);
  node.metadata = GetParam().metadata;
  EXPECT_EQ(TDCMasterModule::parseFwTAG(node), GetParam().tag);
  const auto errors = log.errors();
  EXPECT_EQ(errors.size(), GetParam().errorLines);
  if (!errors.empty()) {
    EXPECT_EQ(errors.back(), "Error while parsing firmware tag");
  }
}

// Word 3 gives how many tag words follow. Two words produce the eight-character expected string,
// trailing NULs included, so each word adds four bytes. Only three words, or a count of 0, give an
// empty tag with no error. A count larger than the words present gives two error lines, and a
// count of 256 gives one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareTag,
    ::testing::Values(TagCase{"two_words",
                              {1700000000, 7, 1, 2, 0x76312E32, 0x2E330000},
                              std::string("v1.2.3\0\0", 8),
                              0},
                      TagCase{"three_metadata_words", {1, 2, 3}, "", 0},
                      TagCase{"count_zero", {1, 2, 3, 0, 0x41414141}, "", 0},
                      TagCase{"words_missing", {1, 2, 3, 2}, "", 2},
                      TagCase{"second_word_missing", {1, 2, 3, 2, 0x41424344}, "", 2},
                      TagCase{"count_beyond_255", {1, 2, 3, 256, 0x41424344}, "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// create takes a link, the backend and either an image, a device address or a file path. Temporary
// files carry the process id so that parallel test processes do not collide.
class MasterModule : public FakeBackendTest {
 protected:
  std::unique_ptr<TDCMasterModule> fromWords(const std::vector<unsigned int>& words) {
    return TDCMasterModule::create(link(), *backend, words);
  }
  std::string tempFile(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            (name + "-" + std::to_string(::getpid()) + ".bin"))
        .string();
  }
  void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
};

// The expected time count is the first metadata word, 1700000000, times 10^7. The info word is the
// second metadata word. With an empty tree the master is the only node.
TEST_F(MasterModule, DecodesTimeInfoAndTag) {
  dev->setWord(0, M);
  const auto master =
      fromWords(buildImage({}, {0, V3, {1700000000, 7, 1, 2, 0x76312E32, 0x2E330000}}));
  EXPECT_EQ(master->getFirmwareTime().time_since_epoch().count(), 17'000'000'000'000'000LL);
  EXPECT_EQ(master->getInfoWord(), 7u);
  EXPECT_TRUE(master->getInfoFlag());
  EXPECT_EQ(master->getFirmwareTag(), std::string("v1.2.3\0\0", 8));
  EXPECT_STREQ(master->name(), "Master");
  EXPECT_EQ(master->typeID(), 0x4D535452u);
  EXPECT_EQ(master->index, 0u);
  EXPECT_EQ(master->getNodes().size(), 1u);
}

// Metadata is read in the order 2, 1, 0, so empty metadata first fails at index 2, and two words
// fail as well. Three words are enough because the firmware tag is optional.
TEST_F(MasterModule, ReadsMetadataWordsTwoOneZero) {
  dev->setWord(0, M);
  LogCapture log;
  EXPECT_THROW(fromWords(buildImage({}, {0, V3, {}})), std::out_of_range);
  // word 2 is the first one read
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Not enough metadata for module at 0x00000000, "
                                                   "failed access to metadata with index 2"});
  EXPECT_THROW(fromWords(buildImage({}, {0, V3, {1, 2}})), std::out_of_range);
  EXPECT_NO_THROW(fromWords(buildImage({}, {0, V3, {1, 2, 0}})));
}

// The last case expects only some std::exception when the first top-level record is not a master.
TEST_F(MasterModule, VersionPresenceAndType) {
  EXPECT_THROW(fromWords(buildImage({}, {0, versionWord(4, 0, 0), {0, 0, 0}})), VersionException);
  dev->setWord(0, 0x12345678);
  EXPECT_THROW(fromWords(buildImage({}, {0, V3, {0, 0, 0}})), not_present);
  // an image whose first top-level record is no master
  dev->setWord(0, M);
  auto image = buildImage({}, {0, V3, {0, 0, 0}});
  image[0] = 0x12345678;
  EXPECT_THROW(fromWords(image), std::exception);
}

// Creating from a device address first reads one word at address 12, the image size, and then
// reads the whole image from address 0.
TEST_F(MasterModule, FromTheDeviceReadsTheSizeWordThenTheImage) {
  const auto image = buildImage({TreeNode(0xA, 0, 0x100)}, {0, V3, {5, 6, 0}});
  dev->loadTree(image);
  dev->clearLog();
  const auto master = TDCMasterModule::create(link(), *backend, 0u);
  EXPECT_EQ(master->getNodes().size(), 2u);
  const auto reads = dev->reads();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].address, 12u);
  EXPECT_EQ(reads[0].count, 1u);
  EXPECT_EQ(reads[1].address, 0u);
  EXPECT_EQ(reads[1].count, image.size());
}

// A size word of 3 bytes is less than one word, so the image has 0 words and is refused by name. A
// size of 0xFFFFFFFF throws length_error after only the size word has been read.
TEST_F(MasterModule, SizeWordLimits) {
  dev->setWord(12, 3);  // less than one word
  try {
    TDCMasterModule::create(link(), *backend, 0u);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MasterModule size is 0");
  }
  dev->setWord(12, 0xFFFFFFFF);
  dev->clearLog();
  EXPECT_THROW(TDCMasterModule::create(link(), *backend, 0u), std::length_error);
  EXPECT_EQ(dev->reads().size(), 1u);  // no attempt to read gigabytes
}

// Each word is written low byte first: 7 words make 28 bytes, plus 2 loose bytes make 30. The
// loose bytes are dropped with a warning, and the remaining seven words are incomplete, as in the
// seven-word parse test.
TEST_F(MasterModule, FileOfThirtyBytesUsesSevenWords) {
  LogCapture log;
  auto image = kSevenWords;
  std::vector<unsigned char> bytes;
  for (auto w : image)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(w >> (8 * i)));
  bytes.push_back(0);
  bytes.push_back(0);  // 30 bytes
  const auto path = tempFile("thirty");
  writeBytes(path, bytes);
  EXPECT_THROW(TDCMasterModule::create(link(), *backend, path), incomplete_mastermodule_data);
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"Binary file truncated (not multiple of 4 bytes)"});
  std::filesystem::remove(path);
}

// Even with an image from a file, create reads exactly one word from the device, at the master
// address the file gives (0x40). Clearing that word makes create throw not_present.
TEST_F(MasterModule, FileStillProbesTheDevice) {
  const auto path = tempFile("probe");
  hwlink_testing::writeImageFile(path, buildImage({}, {0x40, V3, {0, 0, 0}}));
  dev->setWord(0x40, M);
  dev->clearLog();
  const auto master = TDCMasterModule::create(link(), *backend, path);
  EXPECT_EQ(dev->log(),
            (std::vector<hwlink_testing::Transfer>{hwlink_testing::Transfer::read(0x40, {M})}));
  dev->setWord(0x40, 0);
  EXPECT_THROW(TDCMasterModule::create(link(), *backend, path), not_present);
  std::filesystem::remove(path);
}

// Files of 0 to 3 bytes hold no whole word and throw BadMagicException. The bytes 1, 2, 3, 4 read
// as the little-endian word 0x04030201, which the exception reports together with address 0. A
// missing file throws runtime_error.
TEST_F(MasterModule, FileErrors) {
  const auto path = tempFile("bad");
  for (std::size_t n = 0; n < 4; ++n) {
    writeBytes(path, std::vector<unsigned char>(n, 0x52));
    EXPECT_THROW(TDCMasterModule::create(link(), *backend, path), BadMagicException)
        << n << " bytes";
  }
  writeBytes(path, {1, 2, 3, 4, 0, 0, 0, 0});
  try {
    TDCMasterModule::create(link(), *backend, path);
    FAIL();
  } catch (const BadMagicException& e) {
    EXPECT_EQ(e.address, 0u);
    EXPECT_EQ(e.value, 0x04030201u);
  }
  std::filesystem::remove(path);
  EXPECT_THROW(TDCMasterModule::create(link(), *backend, path), std::runtime_error);
}

}  // namespace
