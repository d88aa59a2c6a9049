// The bitstream updater family on the fake device: class choice, the version 3 page writer, the
// version 4 request protocol, erase planning and the flash chips' block protection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/bitfile.h"
#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "modules/bitstreamupdater/spimemory.h"

using namespace tdc_test;
using namespace std::chrono_literals;
using V4 = BitstreamUpdaterModule_v4;
using Words = std::vector<std::uint32_t>;

namespace {

// Base address of the updater module in the fake device. Every register, request and buffer
// address in these tests is an offset from it.
constexpr std::uint32_t kBase = 0x2A000;
constexpr std::uint32_t kTID = 0x42535550;

// Metadata of a version 4 updater: memory, page, sector, block size, image start, spare, then
// the chip's name in four words.
Words v4Metadata(std::uint32_t memory, std::uint32_t page, std::uint32_t sector,
                 std::uint32_t block, const std::string& part = "") {
  // Six words of geometry and layout, with image start and spare left at 0. An empty part name
  // adds nothing, which leads to the generic class and the "Failed decoding memory part" warning.
  Words meta = {memory, page, sector, block, 0, 0};
  if (!part.empty()) {
    const auto tag = hwlink_testing::tagWords(part);
    // All words of `tagWords(part)` except its first are appended after the six geometry words.
    meta.insert(meta.end(), tag.begin() + 1, tag.end());
  }
  return meta;
}

std::istringstream streamOf(const Bytes& bytes) {
  return std::istringstream(std::string(bytes.begin(), bytes.end()));
}

// Fixture that loads one updater node into the fake device and scripts the firmware's status
// replies.
class Updater : public FakeBackendTest {
 protected:
  template <class Module = BitstreamUpdaterModule>
  Module& load(std::uint32_t major, Words metadata) {
    // One node at `kBase`, 0x2000 long, carrying the given major version and metadata. The device
    // log is cleared after loading, so later checks see only the writes the test itself causes.
    loadTree({TreeNode(kTID, versionWord(major, 0, 0), kBase, 0x2000, std::move(metadata))});
    dev->clearLog();
    return module<Module>(1);
  }
  // The default geometry is 8 MiB of memory, 256-byte pages, 4 KiB sectors and 64 KiB blocks. The
  // 2 s timeout leaves room for the fake to answer.
  V4& loadV4(const std::string& part = "", std::uint32_t memory = 8u << 20) {
    auto& v4 = load<V4>(4, v4Metadata(memory, 256, 4096, 65536, part));
    v4.requestTimeout = 2000ms;
    return v4;
  }
  // The firmware answers every request with `status`.
  void answerRequests(std::uint32_t status = 0) {
    // Installs the same reply on all six request registers, so any request the updater makes is
    // answered.
    for (std::uint32_t reg : {V4::V4_REQ_PROGRAM, V4::V4_REQ_READ, V4::V4_REQ_SECTOR_ERASE,
                              V4::V4_REQ_BLOCK_ERASE, V4::V4_REQ_REG_READ, V4::V4_REQ_REG_WRITE}) {
      answer(reg, status);
    }
  }
  void answer(std::uint32_t reg, std::uint32_t status) {
    // Each write to the request register makes the fake push `status` to `V4_STATUS`, standing in
    // for the firmware's reply. Returning an empty `error_code` lets the request write itself
    // succeed.
    dev->onWrite(kBase + reg, [this, status](std::uint32_t, std::uint32_t) {
      dev->push(kBase + V4::V4_STATUS, {status});
      return std::error_code{};
    });
  }
  // The words written to one request register, in order; for the page requests in these tests
  // these are the flash addresses.
  Words requests(std::uint32_t reg) { return dev->writesTo(kBase + reg); }
  // A fresh device and backend, for tables of cases that load one module each.
  void restart() {
    // Drops the backend and uninstalls the device before `SetUp` builds both again, so each case
    // in a table starts from an empty log and fresh hooks.
    backend.reset();
    dev->uninstall();
    SetUp();
  }
};

// --- class choice

TEST_F(Updater, CreatePicksTheClassForVersionAndFlashPart) {
  struct Case {
    std::uint32_t major;
    Words metadata;
    const char* cls;
  };
  // The class follows the major version and, for version 4, the part name in the metadata. The 256
  // and 128 Mbit S-parts share one class, and an unrecognised name gives the generic v4 class.
  const Case cases[] = {
      {3, {}, typeid(BitstreamUpdaterModule_v3).name()},
      {4, v4Metadata(8u << 20, 256, 4096, 65536, "S25FL064L%%%%%%%"),
       typeid(SPIMemory::S25FL064L).name()},
      {4, v4Metadata(32u << 20, 256, 0, 262144, "S25FL256Sxxxxxx0"),
       typeid(SPIMemory::S25FLxxxSxxxxxx0).name()},
      {4, v4Metadata(16u << 20, 256, 0, 65536, "S25FL128Sxxxxxx0"),
       typeid(SPIMemory::S25FLxxxSxxxxxx0).name()},
      {4, v4Metadata(8u << 20, 256, 4096, 65536, "MX25L6433F%%%%%%"), typeid(V4).name()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    restart();
    auto& updater = load(c.major, c.metadata);
    // `typeid` on the reference gives the dynamic type, so the names show which subclass `create`
    // built.
    EXPECT_STREQ(typeid(updater).name(), c.cls);
    EXPECT_STREQ(updater.name(), "Bitstream updater");
  }
}

// Without a part name, exactly one warning is logged. The generic class has no protection
// decoding, so `getProtectedRegion` throws `runtime_error`.
TEST_F(Updater, GenericUpdaterWithoutPartNameWarnsOnce) {
  LogCapture log;
  auto& updater = load(4, v4Metadata(8u << 20, 256, 4096, 65536));
  EXPECT_STREQ(typeid(updater).name(), typeid(V4).name());
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"Failed decoding memory part, using generic"});
  EXPECT_THROW(dynamic_cast<V4&>(updater).getProtectedRegion(), std::runtime_error);
}

TEST_F(Updater, UnknownMajorVersionIsRefused) {
  // A node with major version 5 and no metadata. `create` must throw `VersionException`, carrying
  // the base address and the major version it found.
  auto node = std::make_shared<tdc::Node>(kTID, versionWord(5, 0, 0), kBase, 0x2000);
  dev->setWord(kBase, kTID);
  try {
    BitstreamUpdaterModule::create(link(), 0, *backend, nullptr, node);
    FAIL();
  } catch (const VersionException& e) {
    EXPECT_EQ(e.address, kBase);
    EXPECT_EQ(e.got.major, 5);
  }
}

TEST_F(Updater, BadGeometryIsRefusedAtConstruction) {
  struct Case {
    Words metadata;
    const char* message;
  };
  // Each geometry must be refused by `create` with its message. 254 is not a multiple of 4, while
  // sector 4064 and block 65024 are multiples of 254, so that case trips only the multiple-of-4
  // rule.
  const Case cases[] = {
      {{1u << 20, 0, 4096, 65536, 0, 0}, "Page size can't be zero"},
      {{1u << 20, 254, 4064, 65024, 0, 0}, "Page size should be multiple of 4"},
      {{1u << 20, 256, 1000, 65536, 0, 0}, "Sector size is not multiple of page size"},
      {{1u << 20, 256, 4096, 1000, 0, 0}, "Block size is not multiple of page size"},
      {{1000000, 256, 4096, 65536, 0, 0}, "Block size is not multiple of page size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto node = std::make_shared<tdc::Node>(kTID, versionWord(4, 0, 0), kBase, 0x2000);
    // The metadata is set directly on the node, without `loadTree`, so each case builds exactly
    // one module through `create`.
    node->metadata = c.metadata;
    dev->setWord(kBase, kTID);
    try {
      BitstreamUpdaterModule::create(link(), 0, *backend, nullptr, node);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// --- version 3

class UpdaterV3 : public Updater {
 protected:
  BitstreamUpdaterModule_v3& loadV3() {
    auto& v3 = load<BitstreamUpdaterModule_v3>(3, {});
    // Sets all three delays of the page writer to zero so that the test does not sleep.
    v3.timing = {0us, 0us, 0us};
    return v3;
  }
  // (register, first word) of every write.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writeSequence() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& t : dev->writes()) out.emplace_back(t.address - kBase, t.words.at(0));
    return out;
  }
};

TEST_F(UpdaterV3, ImageIsWrittenInPagesWithTheFinalFlagAroundIt) {
  auto& v3 = loadV3();
  // 1000 bytes fill three 256-byte pages and 232 bytes of a fourth. Progress therefore counts 4 ×
  // 256 = 1024, and the blank page is not counted.
  const Bytes data = patternData(1000);
  auto in = streamOf(data);
  EXPECT_FALSE(v3.write(in, BitstreamUpdaterModule::BIN));
  EXPECT_EQ(v3.progress(), 1024u);
  // Word `i` of the image, packed little-endian. With 64 words per page, `page(64)` is the first
  // word of the second page.
  const auto page = [&](std::size_t i) {
    return std::uint32_t{data[4 * i]} | std::uint32_t{data[4 * i + 1]} << 8 |
           std::uint32_t{data[4 * i + 2]} << 16 | std::uint32_t{data[4 * i + 3]} << 24;
  };
  // The flag at 0x08 is set around the blank page, cleared for the first pages, and set again only
  // for the last page.
  EXPECT_EQ(writeSequence(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                 {0x08, 1},
                                 {0x100, 0xFFFFFFFF},  // blank page: a new image
                                 {0x08, 0},
                                 {0x100, page(0)},
                                 {0x100, page(64)},
                                 {0x100, page(128)},
                                 {0x08, 1},
                                 {0x100, page(192)},
                                 {0x08, 0}}));
  // The last page: 232 data bytes, then 0xFF.
  const auto last = dev->writes()[7].words;
  ASSERT_EQ(last.size(), 64u);
  EXPECT_EQ(last[57], page(249));
  EXPECT_EQ(last[58], 0xFFFFFFFFu);
  EXPECT_EQ(last[63], 0xFFFFFFFFu);
}

// With AUTO on a bitfile, the fourth write (flag, blank page, flag, first page) must begin with
// the payload's first four bytes. This shows that the header was skipped.
TEST_F(UpdaterV3, BitfileDataStartAfterTheLength) {
  auto& v3 = loadV3();
  const Bytes data = patternData(256, 7);
  auto in = streamOf(makeBitfile(data));
  EXPECT_FALSE(v3.write(in, BitstreamUpdaterModule::AUTO));
  EXPECT_EQ(dev->writes()[3].words.at(0),
            std::uint32_t{data[0]} | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24);
}

// Two slave errors both land on the blank page, which is sent three times. The 256-byte image
// still gets a padding page after its single data page, giving five page writes.
TEST_F(UpdaterV3, SlaveErrorsMakeThePageRetry) {
  auto& v3 = loadV3();
  dev->failNext(kBase + 0x100, make_error_code(xfer_error::slverr));  // the blank page
  dev->failNext(kBase + 0x100, make_error_code(xfer_error::slverr));
  auto in = streamOf(patternData(256));
  EXPECT_FALSE(v3.write(in, BitstreamUpdaterModule::BIN));
  // Blank page three times, then the data page and the padding page once each.
  EXPECT_EQ(dev->writesTo(kBase + 0x100).size(), 5u);
}

TEST_F(UpdaterV3, FailedPagesFailTheWrite) {
  struct Case {
    const char* what;
    std::error_code error;
    bool always;
    const char* log;
  };
  // A slave error on every attempt makes the writer give up after 100 with the listed log line,
  // while one decode error fails the write at once. `rfind(prefix, 0) == 0` checks that the first
  // error starts with the text.
  const Case cases[] = {
      {"slave error on every attempt", make_error_code(xfer_error::slverr), true,
       "While writing pages I've received 100 SLVERRs. Giveup."},
      {"decode error", make_error_code(xfer_error::decerr), false, "Writing page returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    auto& v3 = loadV3();
    if (c.always) {
      dev->failAlways(kBase + 0x100, c.error);
    } else {
      dev->failNext(kBase + 0x100, c.error);
    }
    LogCapture log;
    auto in = streamOf(patternData(300));
    // `write` returns true when it fails, so `EXPECT_TRUE` asserts that the write failed.
    EXPECT_TRUE(v3.write(in, BitstreamUpdaterModule::BIN));
    const auto errors = log.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind(c.log, 0), 0u) << errors.front();
  }
}

TEST_F(UpdaterV3, FinalFlagFailureFailsTheWrite) {
  auto& v3 = loadV3();
  // A failure writing the flag register at 0x08 also fails the write.
  dev->failNext(kBase + 0x08, make_error_code(xfer_error::slverr));
  LogCapture log;
  auto in = streamOf(patternData(10));
  EXPECT_TRUE(v3.write(in, BitstreamUpdaterModule::BIN));
  EXPECT_EQ(log.errors().front().rfind("Writing finalPage register returned", 0), 0u);
}

// --- version 4: the request protocol

TEST_F(Updater, ProgramWritesThePageBufferThenRequests) {
  // A full, aligned page means no read-back: one 64-word write to the page buffer at 0x1000, then
  // the program request at 0x14 carrying flash address 0x300. `patternData(256, 3)` begins 3, 4,
  // 5, 6, which packs to 0x06050403.
  auto& v4 = loadV4();
  answerRequests();
  const Bytes data = patternData(256, 3);
  EXPECT_FALSE(v4.write(0x300, data, false));
  const auto log = dev->writes();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].address, kBase + 0x1000);
  ASSERT_EQ(log[0].words.size(), 64u);
  EXPECT_EQ(log[0].words[0], 0x06050403u);
  EXPECT_EQ(log[1], hwlink_testing::Transfer::write(kBase + 0x14, {0x300}));
  EXPECT_EQ(v4.progress(), 256u);
}

TEST_F(Updater, ReadRequestsEachPageAndCopiesTheRequestedBytes) {
  auto& v4 = loadV4();
  answerRequests();
  // Each buffer word is 0x03020100 + w. Word 63 is 0x0302013F, whose last two bytes are 0x02 and
  // 0x03.
  for (std::uint32_t w = 0; w < 64; ++w) dev->setWord(kBase + 0x1000 + 4 * w, 0x03020100 + w);
  // Offset 0x1FE is byte 0xFE of page 0x100, in word 63. That page gives 0x02 and 0x03, and page
  // 0x200 supplies bytes 0 and 1 of word 0 (0x00, 0x01). The buffer is read once per page.
  const auto bytes = v4.read(0x1FE, 4);  // the end of one page and the start of the next
  EXPECT_EQ(requests(V4::V4_REQ_READ), (Words{0x100, 0x200}));
  EXPECT_EQ(bytes, (Bytes{0x02, 0x03, 0x00, 0x01}));
  EXPECT_EQ(dev->readCount(kBase + 0x1000), 2u);
}

TEST_F(Updater, UnalignedWriteMergesIntoThePage) {
  auto& v4 = loadV4();
  answerRequests();
  for (std::uint32_t w = 0; w < 64; ++w) dev->setWord(kBase + 0x1000 + 4 * w, 0xAAAAAAAA);
  // Four bytes at 0x402 take bytes 2 to 5 of page 0x400. The page is read first and then
  // programmed: word 0 becomes AA AA 01 02 (0x0201AAAA) and word 1 becomes 03 04 AA AA
  // (0xAAAA0403).
  EXPECT_FALSE(v4.write(0x402, Bytes{1, 2, 3, 4}, false));
  EXPECT_EQ(requests(V4::V4_REQ_READ), Words{0x400});
  EXPECT_EQ(requests(V4::V4_REQ_PROGRAM), Words{0x400});
  EXPECT_EQ(dev->words(kBase + 0x1000, 3), (Words{0x0201AAAA, 0xAAAA0403, 0xAAAAAAAA}));
}

TEST_F(Updater, StatusBitsBecomeErrors) {
  struct Case {
    std::uint32_t status;
    V4::error expected;
    const char* message;
  };
  // Status bits are decoded in priority order. Bit 0 gives busy even with other bits set (0x07).
  // 0x06 gives an erase error over a write error, 0x0A gives a verify error over a write error,
  // and a bit outside the four gives unknown. The message text is compared exactly as the module
  // produces it.
  const Case cases[] = {
      {0x00, V4::error::none, "No errors"},
      {0x01, V4::error::busy, "SPI memory busy"},
      {0x07, V4::error::busy, "SPI memory busy"},
      {0x06, V4::error::spi_erase, "SPI erase error"},
      {0x0A, V4::error::verify, "In-FPGA verify error"},
      {0x02, V4::error::spi_write, "SPI write error"},
      {0x10, V4::error::unknown, "Unkwnon error"},
  };
  auto& v4 = loadV4();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    answer(V4::V4_REQ_SECTOR_ERASE, c.status);
    LogCapture log;
    const std::error_code ec = v4.sectorErase(0x1000);
    if (c.expected == V4::error::none) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(make_error_code(c.expected).message(), c.message);
    } else {
      EXPECT_EQ(ec, make_error_code(c.expected));
      EXPECT_EQ(ec.message(), c.message);
    }
    // Any status with bit 0 set must also log the BUSY error.
    if (c.status & 1) {
      EXPECT_EQ(log.errors().at(0), "Autopush called, but BUSY bit is set");
    }
  }
  // The codes compare equal to generic conditions, so callers can test them against `std::errc`.
  EXPECT_EQ(make_error_code(V4::error::busy), std::errc::device_or_resource_busy);
  EXPECT_EQ(make_error_code(V4::error::spi_erase), std::errc::io_error);
  EXPECT_EQ(make_error_code(V4::error::timeout).message(), "Timeout waiting module response");
  EXPECT_STREQ(V4::category().name(), "Bitstream updater v4");
}

// After a timeout, the status that arrives late must be discarded with one warning. The next
// request must then wait for its own reply, here an erase failure, rather than take the stale one.
TEST_F(Updater, LateStatusAfterATimeOutDoesNotBlockTheNextRequest) {
  auto& v4 = loadV4();
  v4.requestTimeout = 20ms;
  LogCapture log;
  EXPECT_EQ(v4.sectorErase(0x1000), make_error_code(V4::error::timeout));
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Timed out while waiting response"});
  // The firmware answers after all.
  dev->push(kBase + V4::V4_STATUS, {0});
  // Waits until the pushed status has been handled before the next request is made.
  ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
  v4.requestTimeout = 2000ms;
  answer(V4::V4_REQ_SECTOR_ERASE, V4::STATUS_ERASE_FAILED);
  // The next request gets its own answer, not the stale one.
  EXPECT_EQ(v4.sectorErase(0x2000), make_error_code(V4::error::spi_erase));
  answerRequests();
  EXPECT_FALSE(v4.sectorErase(0x3000));
  EXPECT_EQ(log.warnings(), std::vector<std::string>{
                                "Discarding a status that arrived after its request timed out"});
}

// An empty push is logged as an error. A push delivered with a transfer error leaves nothing
// pending either, so the next unanswered request times out.
TEST_F(Updater, BadPushesAreDropped) {
  auto& v4 = loadV4();
  v4.requestTimeout = 20ms;
  LogCapture log;
  dev->push(kBase + V4::V4_STATUS, {});
  dev->push(kBase + V4::V4_STATUS, {0}, make_error_code(xfer_error::slverr));
  ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
  EXPECT_EQ(log.errors().at(0), "Received empty autopush");
  // Nothing is pending: a request without an answer times out.
  EXPECT_EQ(v4.sectorErase(0x1000), make_error_code(V4::error::timeout));
  // Two words: the first one counts.
  dev->onWrite(kBase + V4::V4_REQ_BLOCK_ERASE, [this](std::uint32_t, std::uint32_t) {
    dev->push(kBase + V4::V4_STATUS, {0, 4});
    return std::error_code{};
  });
  log.clear();
  EXPECT_FALSE(v4.blockErase(0x10000));
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Unexpected data len (expected 1)"});
}

TEST_F(Updater, RangesOutsideTheMemoryAreRefused) {
  // A 1 MiB memory. Reading past its end, an address that wraps past 2^32, writing past its end,
  // an erase ending beyond it, an erase with start after end, and a block erase at its size are
  // all refused before any device write.
  auto& v4 = loadV4("", 1u << 20);
  answerRequests();
  EXPECT_THROW(v4.read(0xFFF00, 0x200), std::out_of_range);
  EXPECT_THROW(v4.read(0xFFFFFFFF, 2), std::out_of_range);
  EXPECT_EQ(v4.write(0xFFF00, Bytes(0x200), false), std::errc::invalid_argument);
  EXPECT_EQ(v4.rangeErase(0, 0x110000), std::errc::invalid_argument);
  EXPECT_EQ(v4.rangeErase(0x20000, 0x10000), std::errc::invalid_argument);
  EXPECT_EQ(v4.blockErase(0x100000), std::errc::invalid_argument);
  EXPECT_TRUE(dev->writes().empty());
}

// --- erase planning

TEST_F(Updater, AlignedRangesUseTheLargestUnitThatFits) {
  struct Case {
    std::uint32_t start, end;
    Words blocks, sectors;
  };
  // Each range uses blocks where a whole 64 KiB block fits, otherwise sectors. 0xE000 to 0x10000
  // is smaller than a block, so it takes two sectors, and an empty range makes no request.
  const Case cases[] = {
      {0x10000, 0x30000, {0x10000, 0x20000}, {}},
      {0x1000, 0x2000, {}, {0x1000}},
      {0x0E000, 0x10000, {}, {0xE000, 0xF000}},
      {0x20000, 0x20000, {}, {}},
  };
  auto& v4 = loadV4();
  answerRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    // The log is cleared per case so that `requests` shows only that case's erases.
    dev->clearLog();
    EXPECT_FALSE(v4.rangeErase(c.start, c.end));
    EXPECT_EQ(requests(V4::V4_REQ_BLOCK_ERASE), c.blocks);
    EXPECT_EQ(requests(V4::V4_REQ_SECTOR_ERASE), c.sectors);
  }
}

TEST_F(Updater, UnalignedEraseKeepsHeadAndTail) {
  auto& v4 = loadV4();
  answerRequests();
  // Flash content other than 0xFF, so that head and tail must be written back.
  for (std::uint32_t w = 0; w < 64; ++w) dev->setWord(kBase + 0x1000 + 4 * w, 0x12345678);
  // 0x1100 to 0x1200 lies inside sector 0x1000. The head page 0x1000 and the 14 tail pages 0x1200
  // to 0x1F00 are read, the whole sector is erased once, and the same 15 pages are programmed
  // back.
  EXPECT_FALSE(v4.rangeErase(0x1100, 0x1200));
  Words tailPages;
  for (std::uint32_t a = 0x1200; a < 0x2000; a += 0x100) tailPages.push_back(a);
  Words read = {0x1000};
  read.insert(read.end(), tailPages.begin(), tailPages.end());
  EXPECT_EQ(requests(V4::V4_REQ_READ), read);
  EXPECT_EQ(requests(V4::V4_REQ_SECTOR_ERASE), Words{0x1000});
  Words programmed = {0x1000};
  programmed.insert(programmed.end(), tailPages.begin(), tailPages.end());
  EXPECT_EQ(requests(V4::V4_REQ_PROGRAM), programmed);
  // The erase comes before the first write-back.
  const auto log = dev->writes();
  // Index of the first write to `reg` in the log, used to order the erase against the first
  // program request.
  const auto at = [&](std::uint32_t reg) {
    return std::find_if(log.begin(), log.end(),
                        [&](const auto& t) { return t.address == kBase + reg; }) -
           log.begin();
  };
  EXPECT_LT(at(V4::V4_REQ_SECTOR_ERASE), at(V4::V4_REQ_PROGRAM));
}

TEST_F(Updater, FailedEraseStillWritesHeadAndTailBack) {
  auto& v4 = loadV4();
  answerRequests();
  answer(V4::V4_REQ_SECTOR_ERASE, V4::STATUS_ERASE_FAILED);
  for (std::uint32_t w = 0; w < 64; ++w) dev->setWord(kBase + 0x1000 + 4 * w, 0x12345678);
  // The erase fails, yet the head page 0x1000 and the tail page 0x1F00 (holding 0x1F80 to 0x2000)
  // are still programmed back. The erase error is what `rangeErase` returns.
  EXPECT_EQ(v4.rangeErase(0x1100, 0x1F80), make_error_code(V4::error::spi_erase));
  EXPECT_EQ(requests(V4::V4_REQ_PROGRAM), (Words{0x1000, 0x1F00}));
}

TEST_F(Updater, HeadThatCantBeWrittenBackIsKeptInAFile) {
  auto& v4 = loadV4();
  answerRequests();
  answer(V4::V4_REQ_PROGRAM, V4::STATUS_WRITE_FAILED);
  for (std::uint32_t w = 0; w < 64; ++w) dev->setWord(kBase + 0x1000 + 4 * w, 0x12345678);
  LogCapture log;
  // Programming fails, so the head bytes 0x1000 to 0x1100 are saved to a file and its path is
  // logged. The call returns the write error.
  EXPECT_EQ(v4.rangeErase(0x1100, 0x2000), make_error_code(V4::error::spi_write));
  // The log names the file: one of its own, never a fixed name another process may share.
  const auto errors = log.errors();
  const std::string marker = "its bytes are in ";
  const auto said = std::find_if(errors.begin(), errors.end(), [&](const std::string& e) {
    return e.find(marker) != std::string::npos;
  });
  ASSERT_NE(said, errors.end());
  const std::filesystem::path saved = said->substr(said->find(marker) + marker.size());
  // Only the prefix of the name is fixed: it gives the head's start and end addresses, and the
  // rest of the name varies per file.
  EXPECT_EQ(saved.filename().string().rfind("tdc-flash-0x00001000-0x00001100-", 0), 0u) << saved;
  std::ifstream file(saved, std::ios::binary);
  ASSERT_TRUE(file);
  const Bytes bytes(std::istreambuf_iterator<char>(file), {});
  // 0x100 head bytes of little-endian 0x12345678: the first is 0x78 and the fourth is 0x12.
  ASSERT_EQ(bytes.size(), 0x100u);
  EXPECT_EQ(bytes[0], 0x78);
  EXPECT_EQ(bytes[3], 0x12);
  std::filesystem::remove(saved);
}

TEST_F(Updater, BitstreamNeverErasesBelowTheImageStart) {
  auto& v4 = loadV4();
  answerRequests();
  auto in = streamOf(patternData(0x300));
  // The image spans 0x21100 to 0x21400, inside sector 0x21000. Only that sector is erased and
  // 0x21000 to 0x21100 is written back. Progress counts every programmed page, write-backs
  // included.
  EXPECT_FALSE(v4.write(in, BitstreamUpdaterModule::BIN, 0x21100));
  // Only the sector holding the image: its head and tail are written back.
  EXPECT_EQ(requests(V4::V4_REQ_SECTOR_ERASE), Words{0x21000u});
  EXPECT_TRUE(requests(V4::V4_REQ_BLOCK_ERASE).empty());
  const Words programs = requests(V4::V4_REQ_PROGRAM);
  EXPECT_EQ(programs.front(), 0x21000u);  // the head, put back (fake flash reads 0)
  EXPECT_EQ(v4.progress(), programs.size() * 256u);
}

TEST_F(Updater, DumpRefusesToOverwrite) {
  auto& v4 = loadV4();
  answerRequests();
  const auto path = std::filesystem::temp_directory_path() / "tdc-test-dump.bin";
  {
    std::ofstream f(path);
    f << "keep me";
  }
  // Without the overwrite flag, an existing file makes `dump` throw and leaves the file's content
  // unchanged.
  EXPECT_THROW(v4.dump(path.string(), 0, 16, false), std::runtime_error);
  {
    std::ifstream f(path);
    std::string text;
    std::getline(f, text);
    EXPECT_EQ(text, "keep me");
  }
  // With the flag, the file is replaced with exactly the 300 bytes asked for, and that count is
  // returned.
  EXPECT_EQ(v4.dump(path.string(), 0, 300, true), 300u);
  EXPECT_EQ(std::filesystem::file_size(path), 300u);
  std::filesystem::remove(path);
}

// --- block protection

TEST(FlashProtection, S25FL064LRegions) {
  struct Case {
    bool cmp, sec, tb;
    unsigned bp;
    std::uint32_t first, second;
  };
  constexpr std::uint32_t M = 8u << 20;
  // `region(size, cmp, sec, tb, bp)` gives [first, second). In these cases the unit is 128 KiB
  // doubled per BP step above 1, at the top unless TB is set. BP 6 gives 4 MiB, and BP 7 or CMP
  // alone gives the whole memory. With SEC the unit is 4 KiB and BP stops at 4, so BP 6 gives 4
  // KiB << 3. CMP takes the complement.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0, M},
      {0, 0, 0, 7, 0, M},
      {1, 1, 1, 7, 0, 0},
      {0, 0, 0, 1, 0x7E0000, M},
      {0, 0, 1, 1, 0, 0x20000},
      {0, 0, 0, 6, M - (4u << 20), M},
      {0, 1, 0, 1, M - 0x1000, M},
      {0, 1, 1, 6, 0, 0x8000},  // SEC caps BP at 4: 32 KiB
      {1, 0, 0, 1, 0, 0x7E0000},
      {1, 0, 1, 1, 0x20000, M},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cmp << c.sec << c.tb << c.bp);
    EXPECT_EQ(SPIMemory::S25FL064L::region(M, c.cmp, c.sec, c.tb, c.bp),
              (std::pair{c.first, c.second}));
  }
  // A memory smaller than the unit is protected whole, never "below 0".
  EXPECT_EQ(SPIMemory::S25FL064L::region(0x10000, false, false, false, 3),
            (std::pair{0u, 0x10000u}));
}

TEST(FlashProtection, S25FLxxxSRegions) {
  constexpr std::uint32_t M = 128u << 20;  // M x 64 needs more than 32 bits
  // `region(size, tbprot, bp)` starts at 1/64 of the memory for BP 1 and doubles per step: BP 3
  // from the bottom is M/16, and BP 7 is the whole memory. The last case must return the whole
  // size without overflow.
  EXPECT_EQ(SPIMemory::S25FLxxxSxxxxxx0::region(M, false, 0), (std::pair{0u, 0u}));
  EXPECT_EQ(SPIMemory::S25FLxxxSxxxxxx0::region(M, false, 1), (std::pair{M - M / 64, M}));
  EXPECT_EQ(SPIMemory::S25FLxxxSxxxxxx0::region(M, true, 3), (std::pair{0u, M / 16}));
  EXPECT_EQ(SPIMemory::S25FLxxxSxxxxxx0::region(M, false, 7), (std::pair{0u, M}));
  EXPECT_EQ(SPIMemory::S25FLxxxSxxxxxx0::region(0xFFFFFF00u, true, 7),
            (std::pair{0u, 0xFFFFFF00u}));
}

TEST_F(Updater, ProtectionChangesNeedUnlocking) {
  auto& chip = dynamic_cast<SPIMemory::S25FL064L&>(loadV4("S25FL064L%%%%%%%"));
  answerRequests();
  // BP sits in bits 2 to 4 of `V4_FLASH_REG0`, so 0x04 is BP 1: the top 128 KiB. Reading the
  // region makes two register-read requests with the part's request code.
  dev->setWord(kBase + V4::V4_FLASH_REG0, 0x04);  // BP = 1
  dev->setWord(kBase + V4::V4_FLASH_REG1, 0x00);
  EXPECT_EQ(chip.getProtectedRegion(), (std::pair{0x7E0000u, 0x800000u}));
  EXPECT_EQ(requests(V4::V4_REQ_REG_READ),
            (Words{SPIMemory::S25FL064L::REQUEST_CODE, SPIMemory::S25FL064L::REQUEST_CODE}));
  try {
    // While `unlocked` is false, any change is refused and no register-write request is made.
    chip.setProtectedRegion(0, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Dangerous operations not permitted - If you are sure, unlock memory first");
  }
  EXPECT_TRUE(requests(V4::V4_REQ_REG_WRITE).empty());
  chip.unlocked = true;
  dev->setWord(kBase + V4::V4_FLASH_REG1, 0x40);  // CMP = 1: no protection is BP = 7
  chip.setProtectedRegion(0, 0);
  // With CMP set, BP 7 means no protection, so the written value is 7 << 2 = 0x1C.
  EXPECT_EQ(dev->word(kBase + V4::V4_FLASH_REG0), 0x1Cu);
  EXPECT_EQ(requests(V4::V4_REQ_REG_WRITE), Words{SPIMemory::S25FL064L::REQUEST_CODE});
  dev->setWord(kBase + V4::V4_FLASH_REG1, 0);
  chip.setProtectedRegion(0, 0x40000);  // bottom, BP = 2
  // 256 KiB from the bottom is BP 2 with TB (bit 5): 0x20 | 2 << 2 = 0x28. 192 KiB matches no BP
  // step and is refused.
  EXPECT_EQ(dev->word(kBase + V4::V4_FLASH_REG0), 0x28u);
  EXPECT_THROW(chip.setProtectedRegion(0, 0x30000), std::invalid_argument);
}

TEST_F(Updater, S25FLxxxSProtectionFollowsTbprot) {
  auto& chip = dynamic_cast<SPIMemory::S25FLxxxSxxxxxx0&>(
      load<V4>(4, v4Metadata(32u << 20, 256, 0, 262144, "S25FL256Sxxxxxx0")));
  answerRequests();
  chip.unlocked = true;
  // TBPROT in `V4_FLASH_REG1` fixes protection to the bottom. 1 MiB of 32 MiB is 1/32, which is BP
  // 2. The written value keeps bit 7: 0x80 | 2 << 2 = 0x88.
  dev->setWord(kBase + V4::V4_FLASH_REG0, 0x80);  // other bits stay
  dev->setWord(kBase + V4::V4_FLASH_REG1, 0x20);  // TBPROT: from the bottom
  chip.setProtectedRegion(0, 1u << 20);           // 1/32: BP = 2
  EXPECT_EQ(dev->word(kBase + V4::V4_FLASH_REG0), 0x88u);
  EXPECT_EQ(chip.getProtectedRegion(), (std::pair{0u, 1u << 20}));
  // A top region can't be expressed while TBPROT is set, so it is refused.
  EXPECT_THROW(chip.setProtectedRegion((32u << 20) - (1u << 20), 32u << 20), std::invalid_argument);
  // An empty range clears BP and leaves the other bits: 0x80.
  chip.setProtectedRegion(5, 5);
  EXPECT_EQ(dev->word(kBase + V4::V4_FLASH_REG0), 0x80u);
  // This part's geometry has a sector size of 0, so a sector erase throws `runtime_error`.
  EXPECT_THROW(chip.sectorErase(0), std::runtime_error);  // no sector erase on this part
}

}  // namespace
