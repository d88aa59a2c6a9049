// I2C memory: page-split writes, block-split reads, and the ranges that are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "../support/fakebackend.h"
#include "../support/i2cfake.h"
#include "modules/iic/iicmemory.h"
#include "modules/iicmodule.h"

using namespace tdc_test;

namespace {

// Checks how IICMemory turns a byte range into I2C transfers through a fake bridge at kBridge.
// Writes are cut at page ends and at every 256-byte block, and the block number is added to the
// chip address kChip; reads are cut only at blocks. Each test loads one memory with four metadata
// words, clears the log, and compares the logged transfers, as (device, register, byte count)
// tuples, with the expected split. Ranges past the memory's end, ranges that wrap 32 bits and
// ranges needing devices above 7 bits are refused before any transfer, and bad metadata fails the
// load.
constexpr std::uint32_t kBridge = 0x40000;
constexpr std::uint16_t kChip = 0x50;

class IicMemoryTest : public FakeBackendTest {
 protected:
  // Metadata: ID, size, page size, write cycle time (ms).
  void loadMemory(std::vector<std::uint32_t> metadata, std::uint16_t address = kChip) {
    // Collects each load failure message for UnusableMetadataIsRefused; it is registered before
    // the tree is loaded, since the failure is reported by the load.
    backend->setModuleLoadFailureCB([this](unsigned int, std::optional<std::string>,
                                           TDCBackend::ModuleFailureReason,
                                           std::string message) { failures.push_back(message); });
    loadBridgeTree(
        *dev, *backend, kBridge,
        {TreeNode(IICMemory::TID, versionWord(1, 0, 0), address, 0, std::move(metadata))});
    // Cleared so the log holds only the transfers the test itself causes.
    dev->clearLog();
  }
  IICMemory& memory() { return module<IICMemory>(2); }
  // Gives n bytes counting up from first, wrapping past 255 because they are uint8_t; bytes(10) is
  // 0..9, so each byte's value is its offset in the write.
  static std::shared_ptr<const IICMemory::bytes_t> bytes(std::size_t n, std::uint8_t first = 0) {
    auto data = std::make_shared<IICMemory::bytes_t>(n);
    std::iota(data->begin(), data->end(), first);
    return data;
  }
  // (device, register, byte count) of each write.
  std::vector<std::tuple<int, int, std::size_t>> chunks(I2cOp::Kind kind = I2cOp::Write) {
    std::vector<std::tuple<int, int, std::size_t>> out;
    for (const auto& op : i2cOps(*dev, kBridge)) {
      if (op.kind == kind) out.emplace_back(op.device, op.reg, op.bytes.size());
    }
    return out;
  }

  std::vector<std::string> failures;
};

using Chunks = std::vector<std::tuple<int, int, std::size_t>>;

TEST_F(IicMemoryTest, WritesSplitAtPageBoundariesAndExtendTheDeviceAddress) {
  // A 2048-byte memory with 16-byte pages spans eight 256-byte blocks, on devices 0x50 to 0x57.
  loadMemory({0x24C16, 2048, 16, 1});
  const struct {
    std::uint32_t address;
    std::size_t length;
    Chunks expected;
  } cases[] = {
      {0x1FC, 10, {{0x51, 0xFC, 4}, {0x52, 0x00, 6}}},  // across a page and a block
      {0x000, 40, {{0x50, 0x00, 16}, {0x50, 0x10, 16}, {0x50, 0x20, 8}}},
      {0x013, 13, {{0x50, 0x13, 13}}},  // ends at the page end
      {0x7FF, 1, {{0x57, 0xFF, 1}}},    // the last byte
      {0x7F8, 8, {{0x57, 0xF8, 8}}},    // up to the end of the memory
      {0x100, 0, {}},
  };
  // In the first case, 0x1FC is in block 1 at register 0xFC, so on device 0x51; its page ends at
  // 0x200, leaving room for 4 bytes, and the other 6 go to block 2, register 0x00, device 0x52. A
  // zero length sends nothing and still succeeds.
  for (const auto& c : cases) {
    dev->clearLog();
    EXPECT_FALSE(memory().write(c.address, bytes(c.length))) << c.address;
    EXPECT_EQ(chunks(), c.expected) << c.address;
  }
  // The bytes land where they belong.
  EXPECT_EQ(dev->word(i2cWord(kBridge, 0x51, 0xFC)), 0u);
  // Byte 9 of the first case lands at 0x1FC + 9 = 0x205, which is device 0x52, register 0x05; no
  // later case writes to 0x51 or 0x52.
  EXPECT_EQ(dev->word(i2cWord(kBridge, 0x52, 0x05)), 9u);
}

TEST_F(IicMemoryTest, PagesLargerThanADeviceBlockStillSplitAtTheBlock) {
  // A 512-byte page is larger than the 256 bytes one device address reaches, so 0x20 bytes from
  // 0x0F0 still split at 0x100: 0x10 bytes go to 0x50 and 0x10 to 0x51.
  loadMemory({0x1, 4096, 512, 0});
  EXPECT_FALSE(memory().write(0x0F0, bytes(0x20)));
  EXPECT_EQ(chunks(), (Chunks{{0x50, 0xF0, 0x10}, {0x51, 0x00, 0x10}}));
}

TEST_F(IicMemoryTest, ReadsAreOneTransferPerDeviceBlock) {
  loadMemory({0x24C16, 2048, 16, 1});
  for (std::uint32_t i = 0; i < 300; ++i)
    dev->setWord(i2cWord(kBridge, static_cast<std::uint16_t>(kChip + ((0xF0 + i) >> 8)),
                         static_cast<std::uint8_t>(0xF0 + i)),
                 i & 0xFF);
  const auto [ec, data] = memory().read(0xF0, 300);
  EXPECT_FALSE(ec);
  // Reads ignore the 16-byte page: 16 bytes to the end of block 0, all 256 of block 1, then the
  // remaining 300 - 272 = 28 from block 2.
  EXPECT_EQ(chunks(I2cOp::Read), (Chunks{{0x50, 0xF0, 16}, {0x51, 0x00, 256}, {0x52, 0x00, 28}}));
  ASSERT_EQ(data.size(), 300u);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[299], 299 & 0xFF);
}

TEST_F(IicMemoryTest, RangesOutsideTheMemoryAreRefusedWithoutATransfer) {
  loadMemory({0x24C16, 2048, 16, 1});
  // A start past the end, an end one byte over (2040 + 9 = 2049), and two ranges whose end wraps
  // past 2^32.
  const std::pair<std::uint32_t, std::size_t> cases[] = {
      {2048, 1}, {2040, 9}, {0xFFFFFFFF, 2}, {0xFFFFFF00, 0x100}};
  for (const auto& [address, length] : cases) {
    EXPECT_EQ(memory().write(address, bytes(length)), std::errc::bad_address) << address;
    EXPECT_EQ(memory().read(address, static_cast<std::uint32_t>(length)).first,
              std::errc::bad_address)
        << address;
  }
  EXPECT_EQ(memory().write(0, nullptr), std::errc::invalid_argument);
  EXPECT_TRUE(dev->log().empty());
}

TEST_F(IicMemoryTest, AddressesBeyondSevenBitDevicesAreRefused) {
  loadMemory({0x1, 1024, 16, 0}, 0x7E);  // would need devices 0x7E ... 0x81
  EXPECT_FALSE(memory().write(0x1F0, bytes(16)));
  // One more byte crosses into block 2, which would be device 0x80. The whole write is refused, so
  // the 16 bytes before 0x200 aren't sent either.
  EXPECT_EQ(memory().write(0x1F0, bytes(17)), std::errc::bad_address);
  EXPECT_EQ(memory().read(0x200, 1).first, std::errc::bad_address);
  EXPECT_EQ(chunks(), (Chunks{{0x7F, 0xF0, 16}}));
}

TEST_F(IicMemoryTest, TheFirstFailingPageEndsTheWrite) {
  loadMemory({0x24C16, 2048, 16, 1});
  // Fails the second page (device 0x50, register 0x10), so the third page at 0x20 must not be
  // attempted.
  dev->failNext(i2cWord(kBridge, kChip, 0x10), make_error_code(xfer_error::decerr));
  EXPECT_EQ(memory().write(0x00, bytes(48)), make_error_code(xfer_error::decerr));
  EXPECT_EQ(chunks(), (Chunks{{0x50, 0x00, 16}, {0x50, 0x10, 16}}));
}

// Three words are too few, and page sizes of 0 and 24 are refused as not powers of two.
TEST_F(IicMemoryTest, UnusableMetadataIsRefused) {
  const struct {
    std::vector<std::uint32_t> metadata;
    std::string message;
  } cases[] = {
      {{0x24C16, 2048, 16}, "Missing required metadata"},
      {{0x24C16, 2048, 0, 5}, "IIC memory page size must be a power of two"},
      {{0x24C16, 2048, 24, 5}, "IIC memory page size must be a power of two"},
  };
  for (const auto& c : cases) {
    failures.clear();
    backend = std::make_unique<TDCBackend>();
    ASSERT_FALSE(backend->open(dev->description(), {}, std::chrono::milliseconds(1000)));
    loadMemory(c.metadata);
    EXPECT_THAT(failures, ::testing::ElementsAre(::testing::HasSubstr(c.message)));
  }
}

TEST_F(IicMemoryTest, TheMetadataIsPublished) {
  loadMemory({0x24C16, 2048, 16, 5});
  EXPECT_EQ(memory().memoryID(), 0x24C16u);
  EXPECT_EQ(memory().size(), 2048u);
  EXPECT_EQ(memory().pageSize(), 16u);
  EXPECT_EQ(memory().writeCycleTime(), std::chrono::milliseconds(5));
}

}  // namespace
