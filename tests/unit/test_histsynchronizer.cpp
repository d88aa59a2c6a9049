// Start-enable bits of the histogrammers.
#include <gtest/gtest.h>

#include "../support/fakebackend.h"
#include "modules/tdchistsynchronizermodule.h"

using namespace tdc_test;

namespace {

// Base address at which the synchronizer is loaded; every register address below is an offset from
// it.
constexpr unsigned int kBase = 0x2000;

class HistSynchronizer : public FakeBackendTest {
 protected:
  // Loads a tree holding just the synchronizer, with a 0x400-byte window at kBase, and returns it
  // as module 1.
  TDCHistSynchronizerModule& load() {
    loadTree({TreeNode(TDCHistSynchronizerModule::TID, versionWord(1, 0, 0), kBase, 0x400)});
    return module<TDCHistSynchronizerModule>(1);
  }
  std::vector<hwlink_testing::Transfer> writes() { return dev->writes(); }
};

// Construction writes one word of ones at 0x204, 0x208, 0x20C and 0x210 (bits 0 to 127 set), then
// writes the control word at 0x200.
TEST_F(HistSynchronizer, ConstructionReleasesEveryHistogrammer) {
  load();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto& t : writes()) seen.emplace_back(t.address, t.words.at(0));
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kBase + 0x204, ~0u},
                                                                        {kBase + 0x208, ~0u},
                                                                        {kBase + 0x20C, ~0u},
                                                                        {kBase + 0x210, ~0u},
                                                                        {kBase + 0x200, 0x69420}}));
}

TEST_F(HistSynchronizer, SetBitChangesOneBitOfItsWord) {
  auto& sync = load();
  dev->clearLog();
  // Bit 33 is in word 33 / 32 = 1, at 0x204 + 4 * 1 = 0x208, and is bit 33 % 32 = 1 there, so
  // clearing it leaves 0xFFFFFFFD.
  sync.setBit(33, false);
  EXPECT_EQ(dev->word(kBase + 0x208), 0xFFFFFFFDu);
  EXPECT_EQ(dev->word(kBase + 0x204), 0xFFFFFFFFu);
  // Bit 159 is word 4 at 0x214, bit 31; construction never set that word, so only the top bit is
  // on.
  sync.setBit(159, true);
  EXPECT_EQ(dev->writesTo(kBase + 0x214), std::vector<std::uint32_t>{0x80000000u});
  sync.setBit(33, true);
  EXPECT_EQ(dev->word(kBase + 0x208), 0xFFFFFFFFu);
  EXPECT_TRUE(dev->writesTo(kBase + 0x200).empty());  // staged until apply
  sync.apply();
  EXPECT_EQ(dev->writesTo(kBase + 0x200), std::vector<std::uint32_t>{431136});
}

TEST_F(HistSynchronizer, InvalidBitsAreRefusedBeforeAnyWrite) {
  auto& sync = load();
  dev->clearLog();
  try {
    // 159 is accepted above, so 160 is the first out-of-range number.
    sync.setBit(160, true);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid bit number");
  }
  // A list holding one bad number is refused whole, before its valid bit 2 is written.
  EXPECT_THROW(sync.setBit(std::vector<unsigned int>{2, 200}, true), std::invalid_argument);
  EXPECT_TRUE(writes().empty());
}

TEST_F(HistSynchronizer, ListFormWritesEachWordOnce) {
  auto& sync = load();
  dev->clearLog();
  // Bits 0 and 1 clear to 0xFFFFFFFC in word 0, bit 40 is word 1 bit 8, and bit 100 is word 3 bit
  // 4. Word 2 at 0x20C is still rewritten unchanged, so each of the four words is written once, in
  // order.
  sync.setBit(std::vector<unsigned int>{0, 1, 40, 100}, false);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto& t : writes()) seen.emplace_back(t.address, t.words.at(0));
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kBase + 0x204, 0xFFFFFFFCu},
                                                                  {kBase + 0x208, 0xFFFFFEFFu},
                                                                  {kBase + 0x20C, 0xFFFFFFFFu},
                                                                  {kBase + 0x210, 0xFFFFFFEFu}}));
}

}  // namespace
