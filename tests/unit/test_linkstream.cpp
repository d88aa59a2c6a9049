// The library's stream handler seam: the same guarantees on a link with or without the
// stand-in's extensions.
#include "modules/linkstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakedevice.h"
#include "hwlink.h"

namespace {

using hwlink_testing::FakeDevice;
using hwlink_testing::waitDelivered;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class LinkStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dev = FakeDevice::install(FakeDevice::d3xx(std::string("LinkStream.") + info->name()));
    link = std::make_unique<hwlink>(nullptr, nullptr);
    ASSERT_FALSE(link->open(dev->description(), {}, 0, 1));
  }
  void TearDown() override {
    link.reset();
    dev.reset();
  }
  std::shared_ptr<FakeDevice> dev;
  std::unique_ptr<hwlink> link;
};

TEST_F(LinkStreamTest, BlocksReachTheHandlerUntilDetachAndAttachReplaces) {
  std::vector<unsigned> seen;
  LinkStream stream;
  ASSERT_FALSE(stream.attach(
      *link, 5, [&](std::unique_ptr<std::vector<unsigned>> w) { seen.push_back(w->front()); }));
  dev->stream(5, {1});
  ASSERT_TRUE(waitDelivered(*link));
  ASSERT_FALSE(stream.attach(*link, 5, [&](std::unique_ptr<std::vector<unsigned>> w) {
    seen.push_back(w->front() + 100);
  }));
  dev->stream(5, {2});
  ASSERT_TRUE(waitDelivered(*link));
  stream.detach();
  dev->stream(5, {3});
  ASSERT_TRUE(waitDelivered(*link));
  stream.detach();  // harmless twice
  EXPECT_THAT(seen, ElementsAre(1u, 102u));
}

// detach() waits for a call in progress on the link's thread: the module may free what the
// handler uses as soon as it returns.
TEST_F(LinkStreamTest, DetachWaitsForTheCallInProgress) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> inHandler{false};
  LinkStream stream;
  ASSERT_FALSE(stream.attach(*link, 6, [&](std::unique_ptr<std::vector<unsigned>>) {
    inHandler = true;
    entered.set_value();
    released.wait();
    inHandler = false;
  }));
  dev->stream(6, {1});
  entered.get_future().wait();
  auto detached = std::async(std::launch::async, [&] { stream.detach(); });
  EXPECT_EQ(detached.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  detached.get();
  EXPECT_FALSE(inHandler.load());
}

// A handler that ends its own stream from the link's thread does not wait for itself.
TEST_F(LinkStreamTest, DetachFromTheHandlerItselfReturns) {
  LinkStream stream;
  std::promise<void> done;
  ASSERT_FALSE(stream.attach(*link, 7, [&](std::unique_ptr<std::vector<unsigned>>) {
    stream.detach();
    done.set_value();
  }));
  dev->stream(7, {1});
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
