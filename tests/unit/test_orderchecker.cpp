// Order checker: the pushed count reaches the log and the callback, malformed pushes are
// dropped, the filter register, and callbacks that re-enter or outlive a close.
#include <gtest/gtest.h>

#include <future>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "modules/orderchecker.h"

using namespace tdc_test;
using Words = std::vector<std::uint32_t>;

namespace {

// Base address of the checker; the tree node in load() places the module here with a 0x200-byte
// span, and the decode error texts report this address.
constexpr std::uint32_t kChecker = 0xA000;
// 0xA100 is both where the device pushes counts (deliver) and the register that errorCount() reads
// back (FilterAndCountRegisters).
constexpr std::uint32_t kCount = kChecker + 0x100;

class Checker : public FakeBackendTest {
 protected:
  // The log is cleared after loading so that later writesTo() checks see only the writes the test
  // itself causes.
  OrderChecker& load() {
    loadTree({TreeNode(OrderChecker::TID, versionWord(2, 0, 0), kChecker, 0x200, {})});
    dev->clearLog();
    return module<OrderChecker>(1);
  }
  // waitDelivered makes sure the callback has run before the caller reads what it saw; ASSERT
  // inside a void helper ends only this helper, not the test.
  void deliver(const Words& words) {
    ASSERT_TRUE(dev->push(kCount, words));
    ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
  }
};

TEST_F(Checker, PushedCountIsLoggedAndPassedOn) {
  auto& c = load();
  Words seen;
  c.setCallback([&](std::uint32_t n) { seen.push_back(n); });
  LogCapture log;
  deliver({5});
  EXPECT_EQ(seen, Words{5});
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"Discarded 5 non ordered timestamps"});
}

TEST_F(Checker, PushOfAnotherLengthIsDropped) {
  auto& c = load();
  Words seen;
  c.setCallback([&](std::uint32_t n) { seen.push_back(n); });
  LogCapture log;
  // Each push whose length is not exactly one word is dropped with its own error, and the callback
  // is never called; an empty push counts too.
  deliver({1, 2});
  deliver({});
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(log.errors(),
            (std::vector<std::string>{
                "Discarding data sent from module. Data len mismatch (received 2 words, expected "
                "1) @ 0x0000a000",
                "Discarding data sent from module. Data len mismatch (received 0 words, expected "
                "1) @ 0x0000a000"}));
}

TEST_F(Checker, FilterAndCountRegisters) {
  auto& c = load();
  c.enableFilter();
  EXPECT_TRUE(c.filterEnabled());
  c.disableFilter();
  EXPECT_FALSE(c.filterEnabled());
  // enableFilter then disableFilter leave two writes, 1 then 0, in the register at 0x104.
  EXPECT_EQ(dev->writesTo(kChecker + 0x104), (Words{1, 0}));
  // setWord changes the register without a push, so the callback is not involved and errorCount
  // reads the register directly.
  dev->setWord(kCount, 17);
  EXPECT_EQ(c.errorCount(), 17u);
}

TEST_F(Checker, CallbackMayReplaceItself) {
  auto& c = load();
  Words seen;
  // Replacing the callback from inside itself must not deadlock; the first push reaches the old
  // callback (1), the second the new one (100 + 2 = 102).
  c.setCallback([&](std::uint32_t n) {
    seen.push_back(n);
    c.setCallback([&](std::uint32_t m) { seen.push_back(100 + m); });
  });
  deliver({1});
  deliver({2});
  EXPECT_EQ(seen, (Words{1, 102}));
}

// The callback blocks until released, so close starts while a callback is still running; it must
// wait for that callback and return within 10 s once it is released.
TEST_F(Checker, CloseWaitsForARunningCallbackWithoutDeadlock) {
  auto& c = load();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  c.setCallback([&, released](std::uint32_t) {
    entered.set_value();
    released.wait();
  });
  // There is no waitDelivered here, because delivery cannot finish until the callback is released.
  ASSERT_TRUE(dev->push(kCount, {3}));
  entered.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { backend->close(); });
  release.set_value();
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
