// Link provider plugins: a provider behind the C table behaves like the provider itself, and
// tables or shared objects that do not fit are refused with a reason instead of being called.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "driver.h"
#include "fakedevice.h"
#include "hwlink.h"
#include "plugins/plugins.h"

namespace {

using hwlink_testing::FakeDevice;
using hwlink_testing::Transfer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Words = std::vector<std::uint32_t>;
using namespace std::chrono_literals;

constexpr auto INCR = xfer_common::BurstType::INCR;

// Installs a fake device and swaps its provider in the registry for the same provider seen
// through the plugin table.
struct PluginFake {
  // The loop keeps the last provider that claims the fake device. It is unregistered so that only
  // its copy behind the plugin table, exported as "fake", can serve the device, and every call in
  // these tests crosses the table.
  PluginFake() {
    device = FakeDevice::install(FakeDevice::d3xx("P1"));
    for (const auto& p : hwlink_driver::providers()) {
      if (p->claims(device->description())) direct = p;
    }
    hwlink_driver::unregisterProvider(direct.get());
    std::string why;
    // adopt returns null and fills why when it refuses a table; the expectation prints that
    // reason.
    auto adopted = hwlink_plugins::adopt(hwlink_plugins::exportProvider(direct, "fake"), why);
    EXPECT_TRUE(adopted) << why;
    registration = hwlink_driver::ProviderRegistration(adopted);
  }
  std::shared_ptr<FakeDevice> device;
  std::shared_ptr<hwlink_driver::DeviceProvider> direct;
  hwlink_driver::ProviderRegistration registration;
};

TEST(LinkPlugins, TransfersAndErrorsCrossTheTable) {
  PluginFake fake;
  hwlink link({}, {});
  // open returns an error code, so false means the link opened.
  ASSERT_FALSE(link.open(fake.device->description(), {}, 0, 1));
  fake.device->setWord(0x1000, 0xF09F94A7);
  // read yields a future of an error code and the words; a false first member is success.
  auto r = link.read(0x1000, 1, INCR, {}).get();
  EXPECT_FALSE(r.first);
  EXPECT_THAT(*r.second, ElementsAre(0xF09F94A7u));
  EXPECT_FALSE(link.write(0x118, std::make_shared<const Words>(Words{0, 5}), INCR, {}).get());
  fake.device->failNext(0x200, make_error_code(xfer_error::slverr));
  EXPECT_EQ(link.read(0x200, 1, INCR, {}).get().first, make_error_code(xfer_error::slverr));
  // The failed read is logged with its error and with count 1, the length asked for, though no
  // words came back.
  Transfer failed = Transfer::read(0x200, {}, make_error_code(xfer_error::slverr));
  failed.count = 1;
  EXPECT_THAT(fake.device->log(), ElementsAre(Transfer::read(0x1000, {0xF09F94A7}),
                                              Transfer::write(0x118, {0, 5}), failed));
}

TEST(LinkPlugins, PushesStreamsAndDisconnectCrossTheTable) {
  PluginFake fake;
  std::promise<qor_connection_status_t> status;
  // The status callback fulfils a promise, so the test can wait for the disconnect as it crosses
  // the table.
  hwlink link({}, [&status](qor_connection_status_t s) { status.set_value(s); });
  ASSERT_FALSE(link.open(fake.device->description(), {}, 0, 1));
  std::promise<Words> pushed;
  std::promise<Words> streamed;
  // The range 0x100 to 0x1ff covers the push at 0x104 below.
  ASSERT_FALSE(link.setRangeCallback(
      0x100, 0x1ff,
      [&](unsigned, std::unique_ptr<hwlink_ext::word_vector> w, xfer_common::BurstType,
          std::error_code, unsigned) { pushed.set_value(*w); },
      {}));
  ASSERT_FALSE(hwlink_ext::setStreamCallback(
      link, 4,
      [&](std::uint8_t, std::unique_ptr<hwlink_ext::word_vector> w) { streamed.set_value(*w); }));
  // Pushed and streamed words arrive through the callbacks, so the futures are waited on rather
  // than checked at once.
  ASSERT_TRUE(fake.device->push(0x104, {1, 2, 3}));
  ASSERT_TRUE(fake.device->stream(4, {7, 8}));
  EXPECT_THAT(pushed.get_future().get(), ElementsAre(1u, 2u, 3u));
  EXPECT_THAT(streamed.get_future().get(), ElementsAre(7u, 8u));

  // After the device disconnects, the link reports itself closed and reads fail with
  // not_connected.
  ASSERT_TRUE(fake.device->disconnect());
  EXPECT_EQ(status.get_future().get(), QOR_DISCONNECTED);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.read(0x1000, 1, INCR, {}).get().first, std::errc::not_connected);
}

// This provider has no devices and its open always fails; it only supplies a well-formed table for
// the refusal cases.
struct NoDevices final : hwlink_driver::DeviceProvider {
  std::vector<hwlink_driver::DeviceDescription> devices() override { return {}; }
  bool claims(const hwlink_driver::DeviceDescription&) override { return false; }
  std::unique_ptr<hwlink_driver::Transport> open(const hwlink_driver::DeviceDescription&,
                                                 const hwlink_driver::Arguments&,
                                                 hwlink_driver::Sink&,
                                                 std::error_code& ec) override {
    ec = make_error_code(hwlinkError::no_such_device);
    return nullptr;
  }
};

TEST(LinkPlugins, TablesThatDoNotFitAreRefused) {
  const tdc_link_plugin* exported =
      hwlink_plugins::exportProvider(std::make_shared<NoDevices>(), "none");
  struct Case {
    const char* what;
    void (*spoil)(tdc_link_plugin&);
    const char* reason;
  };
  const Case cases[] = {
      {"later version", [](tdc_link_plugin& t) { t.interface_version = 2; },
       "interface version 2, this link speaks version 1"},
      {"older, smaller table", [](tdc_link_plugin& t) { t.size = 16; }, "table of 16 bytes"},
      {"missing read", [](tdc_link_plugin& t) { t.read = nullptr; }, "lacks a required function"},
  };
  // Each case spoils a fresh copy of the exported table, so the original stays intact for the
  // final adopt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tdc_link_plugin spoilt = *exported;
    c.spoil(spoilt);
    std::string why;
    EXPECT_FALSE(hwlink_plugins::adopt(&spoilt, why));
    EXPECT_THAT(why, HasSubstr(c.reason));
  }
  std::string why;
  // A null pointer is refused with its own reason.
  EXPECT_FALSE(hwlink_plugins::adopt(nullptr, why));
  EXPECT_THAT(why, HasSubstr("no table"));
  // The intact table is taken (and released with the provider).
  EXPECT_TRUE(hwlink_plugins::adopt(exported, why));
  EXPECT_EQ(why, "none");
}

// The macros name shared objects built with the tests. A load that succeeds must give a provider
// listing exactly one device, and every outcome, success included, carries a message.
TEST(LinkPlugins, SharedObjectsAreLoadedOrRefusedWithTheReason) {
  struct Case {
    const char* path;
    bool loads;
    const char* message;
  };
  const Case cases[] = {
      {TDC_SIM_PLUGIN, true, "virtual instrument"},
      {TDC_WRONG_VERSION_PLUGIN, false, "interface version 2, this link speaks version 1"},
      {TDC_NO_ENTRY_PLUGIN, false, "exports no tdc_link_plugin_entry function"},
      {"/nonexistent/libnothing.so", false, "can't load it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    hwlink_plugins::LoadReport report;
    // load returns null on refusal and fills the report in either case.
    auto provider = hwlink_plugins::load(c.path, report);
    EXPECT_EQ(provider != nullptr, c.loads);
    EXPECT_EQ(report.loaded, c.loads);
    EXPECT_THAT(report.message, HasSubstr(c.message));
    if (provider) {
      const auto devices = provider->devices();
      ASSERT_EQ(devices.size(), 1u);
      EXPECT_EQ(devices[0].at("serial_number"), "VTDC-0001");
    }
  }
}

}  // namespace
