// The scriptable fake device and the tree-image builder.
#include "fakedevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "treeimage.h"

namespace {

using hwlink_testing::FakeDevice;
using hwlink_testing::ReadAnswer;
using hwlink_testing::Transfer;
using hwlink_testing::TreeNode;
using hwlink_testing::waitDelivered;
using ::testing::ElementsAre;
using Words = std::vector<std::uint32_t>;

// Burst types passed to the read and write helpers.
constexpr auto INCR = xfer_common::BurstType::INCR;
constexpr auto FIXED = xfer_common::BurstType::FIXED;

// The full test name serves as the fake device's serial, so each test installs a device of its
// own.
std::string testName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

class Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    // install registers the device so hwlink can open it by its description.
    dev = FakeDevice::install(FakeDevice::d3xx(testName()));
    link = std::make_unique<hwlink>(nullptr, nullptr);
    // open returns an error_code, so false means success.
    ASSERT_FALSE(link->open(dev->description(), {}, 0, 1));
  }
  void TearDown() override {
    // The link is released before the device handle.
    link.reset();
    dev.reset();
  }
  std::pair<std::error_code, Words> read(std::uint32_t address, std::uint32_t count,
                                         xfer_common::BurstType burst = INCR) {
    auto [ec, words] = link->read(address, count, burst, {}).get();
    return {ec, words ? *words : Words{}};
  }
  std::error_code write(std::uint32_t address, Words w, xfer_common::BurstType burst = INCR) {
    return link->write(address, std::make_shared<const Words>(std::move(w)), burst, {}).get();
  }

  std::shared_ptr<FakeDevice> dev;
  std::unique_ptr<hwlink> link;
};

// Words never written read as 0, including those around the written ones.
TEST_F(Fake, RegistersBehaveAsMemory) {
  dev->setWords(0x40, {1, 2, 3});
  EXPECT_EQ(dev->word(0x44), 2u);
  EXPECT_EQ(dev->words(0x3C, 5), (Words{0, 1, 2, 3, 0}));
  EXPECT_EQ(read(0x40, 3).second, (Words{1, 2, 3}));
  // clearRegisters returns every word to 0.
  dev->clearRegisters();
  EXPECT_EQ(read(0x40, 1).second, Words{0});
}

TEST_F(Fake, FixedBurstsRepeatOneAddress) {
  dev->setWords(0x40, {7, 8});
  // A FIXED read returns the same word each time.
  EXPECT_EQ(read(0x40, 3, FIXED).second, (Words{7, 7, 7}));
  // A FIXED write stores each word at one address in turn, so only the last, 3, remains, while
  // writesTo keeps all three.
  ASSERT_FALSE(write(0x80, {1, 2, 3}, FIXED));
  EXPECT_EQ(dev->word(0x80), 3u);
  EXPECT_EQ(dev->word(0x84), 0u);
  EXPECT_EQ(dev->writesTo(0x80), (Words{1, 2, 3}));
  EXPECT_EQ(dev->log().back().burst, FIXED);
}

TEST_F(Fake, ScriptedReadsAnswerValuesAndErrors) {
  int n = 0;
  // The handler gets the word's address: 0x10 + 100 + n gives 116, then 117.
  dev->onRead(0x10, [&](std::uint32_t a) -> ReadAnswer { return a + 100 + n++; });
  dev->onRead(0x14, [](std::uint32_t) -> ReadAnswer { return xfer_error::slverr; });
  EXPECT_EQ(read(0x10, 1).second, Words{116});
  EXPECT_EQ(read(0x10, 1).second, Words{117});
  // Reading 0x10 and 0x14 calls 0x10's handler (118, n becomes 3), then 0x14's error fails the
  // whole read.
  EXPECT_EQ(read(0x10, 2).first, xfer_error::slverr) << "one failing word fails the transfer";
  // An empty handler removes the script, so 0x14 reads memory again.
  dev->onRead(0x14, {});
  // 0x10 now answers 16 + 100 + 3 = 119.
  EXPECT_EQ(read(0x10, 2).second, (Words{118 + 1, 0}));
  // Both reads of 0x14 count, the failed one included.
  EXPECT_EQ(dev->readCount(0x14), 2u);
  EXPECT_EQ(dev->reads().back(), Transfer::read(0x10, {119, 0}));
}

TEST_F(Fake, ScriptedReadMayAbandonTheTransfer) {
  // abandoned() makes the future throw device_disconnected instead of returning an error code.
  dev->onRead(0x0, [](std::uint32_t) -> ReadAnswer { return hwlink_driver::abandoned(); });
  EXPECT_THROW(link->read(0x0, 1, INCR, {}).get(), xfer_defs::device_disconnected);
}

TEST_F(Fake, HandlersMayCallBackIntoTheDevice) {
  // A self-clearing command register and a status register that follows it.
  dev->onWrite(0x100, [&](std::uint32_t a, std::uint32_t v) {
    dev->setWord(a, 0);
    dev->setWord(0x104, v * 2);
    return std::error_code{};
  });
  dev->onRead(0x108, [&](std::uint32_t) -> ReadAnswer { return dev->word(0x104) + 1; });
  ASSERT_FALSE(write(0x100, {21}));
  EXPECT_EQ(dev->word(0x100), 0u);
  // 0x104 was set to 21 * 2 = 42; 0x108's handler returns that plus one.
  EXPECT_EQ(read(0x104, 2).second, (Words{42, 43}));
}

TEST_F(Fake, AWriteHandlerErrorStopsTheTransfer) {
  // The handler sits on the second word of the three-word write below.
  dev->onWrite(0x4,
               [](std::uint32_t, std::uint32_t) { return make_error_code(xfer_error::slverr); });
  EXPECT_EQ(write(0x0, {1, 2, 3}), xfer_error::slverr);
  EXPECT_EQ(dev->words(0x0, 3), (Words{1, 2, 0})) << "the word is stored before the handler";
  // The log keeps all three words of the request along with the error.
  EXPECT_EQ(dev->log().back(), Transfer::write(0x0, {1, 2, 3}, xfer_error::slverr));
}

TEST_F(Fake, DeviceWideFailures) {
  // Fails only the next transfer; the read after it succeeds.
  dev->failNextTransfer(xfer_error::timeout);
  EXPECT_EQ(read(0x0, 1).first, xfer_error::timeout);
  EXPECT_FALSE(read(0x0, 1).first);
  // Fails every read and write until clearFailures.
  dev->failEveryTransfer(std::make_error_code(std::errc::not_connected));
  EXPECT_EQ(read(0x0, 1).first, std::errc::not_connected);
  EXPECT_EQ(write(0x0, {1}), std::errc::not_connected);
  dev->clearFailures();
  EXPECT_FALSE(write(0x0, {1}));
}

TEST_F(Fake, LogFiltersAndClear) {
  ASSERT_FALSE(write(0x118, {0}));
  (void)read(0x118, 1);
  ASSERT_FALSE(write(0x114, {9, 5}));
  // The second word of the 0x114 write lands on 0x118, so writesTo lists 0 and then 5.
  EXPECT_EQ(dev->writesTo(0x118), (Words{0, 5}));
  EXPECT_THAT(dev->writes(),
              ElementsAre(Transfer::write(0x118, {0}), Transfer::write(0x114, {9, 5})));
  EXPECT_THAT(dev->reads(), ElementsAre(Transfer::read(0x118, {0})));
  std::ostringstream text;
  text << dev->log().back();
  // Log entries print as kind, address, word count and words in hex.
  EXPECT_EQ(text.str(), "write 0x114 x2 {0x9, 0x5}");
  dev->clearLog();
  EXPECT_TRUE(dev->log().empty());
}

TEST(FakeDeviceLifetime, NothingIsSentWithoutAnOpenLink) {
  auto dev = FakeDevice::install(FakeDevice::d3xx(testName()));
  // Before any link opens the device, each device-side action returns false.
  EXPECT_FALSE(dev->isOpen());
  EXPECT_FALSE(dev->push(0, {1}));
  EXPECT_FALSE(dev->stream(1, {1}));
  EXPECT_FALSE(dev->dropPush(0, 4, {}));
  EXPECT_FALSE(dev->setStatus(QOR_RECONNECTING));
  EXPECT_FALSE(dev->disconnect());
  {
    hwlink link(nullptr, nullptr);
    ASSERT_FALSE(link.open(dev->description(), {}, 0, 1));
    EXPECT_TRUE(dev->isOpen());
    EXPECT_TRUE(dev->push(0, {1}));
  }
  EXPECT_FALSE(dev->isOpen()) << "destroying the link closes the device";
  EXPECT_FALSE(dev->push(0, {1}));
}

TEST(FakeDeviceLifetime, TheDeviceOutlivesItsHandleWhileALinkHoldsIt) {
  auto dev = FakeDevice::install(FakeDevice::d3xx(testName()));
  dev->setWord(0, 5);
  hwlink link(nullptr, nullptr);
  ASSERT_FALSE(link.open(dev->description(), {}, 0, 1));
  const auto description = dev->description();
  // Dropping the test's handle does not end the device: the open link still reads it.
  dev.reset();
  auto [ec, words] = link.read(0, 1, INCR, {}).get();
  ASSERT_FALSE(ec);
  EXPECT_EQ(words->at(0), 5u);
  link.close();
  // After close the device no longer appears among the link's devices.
  EXPECT_TRUE(link.getDevices([&](const auto& d) { return d == description; }).empty());
}

TEST(FakeDeviceInstall, NeedsASerialNumber) {
  // A description without a serial number is refused.
  EXPECT_THROW(FakeDevice::install({{"device_class", "D3XX"}}), std::invalid_argument);
}

TEST(FakeDeviceInstall, OpenFailuresAreCountedPerClass) {
  auto dev = FakeDevice::install(FakeDevice::libftdi(testName()));
  // One failure for opens of class "legacy" and two for opens of any class.
  dev->failOpenFor("legacy", make_error_code(hwlinkError::open_failed), 1);
  dev->failOpen(make_error_code(hwlinkError::protocol_mismatch), 2);
  hwlink link(nullptr, nullptr);
  auto legacy = dev->description();
  legacy["device_class"] = "legacy";
  // The class-specific failure is used first; the general count then covers the second legacy open
  // and the first LibFTDI open.
  EXPECT_EQ(link.open(legacy, {}, 0, 1), hwlinkError::open_failed);
  EXPECT_EQ(link.open(legacy, {}, 0, 1), hwlinkError::protocol_mismatch);
  EXPECT_EQ(link.open(dev->description(), {}, 0, 1), hwlinkError::protocol_mismatch);
  EXPECT_FALSE(link.open(dev->description(), {}, 0, 1));
  std::vector<std::string> classes;
  // opens() records the failed opens as well.
  for (const auto& o : dev->opens()) classes.push_back(o.deviceClass());
  EXPECT_THAT(classes, ElementsAre("legacy", "legacy", "LibFTDI", "LibFTDI"));
  EXPECT_EQ(dev->openCount(), 4u);
}

// --- tree images -----------------------------------------------------------------------------

TEST(TreeImage, ListLayoutWithChildren) {
  const std::vector<TreeNode> nodes = {
      TreeNode(0x12C00000, hwlink_testing::versionWord(2, 1, 3), 0x3000, 0x100, {7},
               {TreeNode(0x12C01000, hwlink_testing::versionWord(1, 0, 0), 0x0C),
                TreeNode(0x12C02000, hwlink_testing::versionWord(1, 0, 0), 0x58, 0, {1, 2})}),
      TreeNode(0xF09F94A7, hwlink_testing::versionWord(3, 0, 0), 0x4000)};
  // Node layout: TID, version, address, size, metadata count, metadata, children, then 0 ending
  // its child list; the list itself ends with 0. versionWord(2, 1, 3) is 0x02001003: major from
  // bit 24, minor from bit 12, patch in the low bits.
  const Words expected = {
      0x12C00000, 0x02001003, 0x3000, 0x100, 1, 7,        // IIC2AXI with one metadata word
      0x12C01000, 0x01000000, 0x0C,   0,     0, 0,        //   child 1, no children
      0x12C02000, 0x01000000, 0x58,   0,     2, 1, 2, 0,  //   child 2, two metadata words
      0,                                                  //   end of IIC2AXI's children
      0xF09F94A7, 0x03000000, 0x4000, 0,     0, 0,        // channel
      0};                                                 // end of the list
  EXPECT_EQ(hwlink_testing::encodeList(nodes), expected);
  // An empty list is just its terminator.
  EXPECT_EQ(hwlink_testing::encodeList({}), Words{0});
}

TEST(TreeImage, WholeImageWithMasterSizeAndPadding) {
  hwlink_testing::MasterInfo master;
  master.metadata = {1700000000, 7, 1};
  const auto tag = hwlink_testing::tagWords("v1.2.3");
  master.metadata.insert(master.metadata.end(), tag.begin(), tag.end());
  // The master comes first with its own empty child list, followed by the given nodes, the list
  // end and one zero word of padding.
  const auto image = hwlink_testing::buildImage({TreeNode(0xF09F94A7, 0x03000000, 0x1000)}, master);
  // Six metadata words: the three plain ones, then the tag's length word and its two packed words.
  const Words expected = {hwlink_testing::kMasterTID,
                          0x03000000,
                          0,
                          0,
                          6,
                          1700000000,
                          7,
                          1,
                          2,
                          0x76312E32,
                          0x2E330000,
                          0,
                          0xF09F94A7,
                          0x03000000,
                          0x1000,
                          0,
                          0,
                          0,
                          0,
                          0};
  Words withSize = expected;
  // The master's size word at index 3 holds the image length in bytes: 20 words give 80.
  withSize[3] = static_cast<std::uint32_t>(expected.size() * 4);
  EXPECT_EQ(image, withSize);

  const auto lone = hwlink_testing::buildImage({});
  // Eleven words, so the size word is 11 * 4 = 44.
  EXPECT_EQ(lone.size(), 11u) << "master with 3 metadata words, child list end, list end, pad";
  EXPECT_EQ(lone[3], 44u);
}

TEST(TreeImage, TagWordsPackBigEndianAndPad) {
  // The first word counts the packed words, not the characters; characters fill each word from its
  // top byte and the last word is zero-filled, so an empty tag is just {0}.
  EXPECT_EQ(hwlink_testing::tagWords(""), Words{0});
  EXPECT_EQ(hwlink_testing::tagWords("ABCD"), (Words{1, 0x41424344}));
  EXPECT_EQ(hwlink_testing::tagWords("ABCDEF"), (Words{2, 0x41424344, 0x45460000}));
}

TEST(TreeImage, FileIsLittleEndianAndLoadsIntoTheDevice) {
  const std::string path = ::testing::TempDir() + "treeimage_test.bin";
  hwlink_testing::writeImageFile(path, {0x4D535452, 0x01020304});
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each word is written least significant byte first.
  EXPECT_EQ(bytes, std::string("\x52\x54\x53\x4D\x04\x03\x02\x01", 8));
  std::remove(path.c_str());

  auto dev = FakeDevice::install(FakeDevice::d3xx(testName()));
  const auto image = hwlink_testing::buildImage({TreeNode(0xF09F94A7, 0x03000000, 0x1000)});
  // loadTree copies the image into device memory starting at address 0.
  dev->loadTree(image);
  EXPECT_EQ(dev->words(0, static_cast<std::uint32_t>(image.size())), image);
  EXPECT_EQ(dev->word(12) / 4, image.size()) << "the master reads its size word first";
}

}  // namespace
