// Listing, opening (with the legacy fallback), status relay and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "fakedevice.h"
#include "tdcbackend.h"

using hwlink_testing::FakeDevice;
using namespace std::chrono_literals;

namespace {

// One filter case: `name` becomes the test's name suffix, `device` is the key map given to
// `deviceFilter`, and `accepted` is the expected answer.
struct FilterCase {
  const char* name;
  std::map<std::string, std::string> device;
  bool accepted;
};

class DeviceFilter : public ::testing::TestWithParam<FilterCase> {};

// The cases show whole-string matching: "0x6C68" fails where "0x6c68" passes, "D3X" is no prefix
// match for "D3XX", a D3XX class with the LibFTDI product id fails, extra keys such as
// serial_number are ignored, and a missing key or an empty map is rejected.
TEST_P(DeviceFilter, MatchesWholeStrings) {
  EXPECT_EQ(TDCBackend::deviceFilter(GetParam().device), GetParam().accepted);
}

// The name generator turns each `FilterCase::name` into the test name, so the names must stay
// unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Families, DeviceFilter,
    ::testing::Values(
        FilterCase{"libftdi",
                   {{"device_class", "LibFTDI"}, {"vendor_id", "0x0403"}, {"product_id", "0x6c68"}},
                   true},
        FilterCase{"d3xx",
                   {{"device_class", "D3XX"}, {"vendor_id", "0x0403"}, {"product_id", "0x601f"}},
                   true},
        FilterCase{"fx3",
                   {{"device_class", "fx3"}, {"vendor_id", "0x04b4"}, {"product_id", "0x00f1"}},
                   true},
        FilterCase{"extra_keys",
                   {{"device_class", "fx3"},
                    {"vendor_id", "0x04b4"},
                    {"product_id", "0x00f1"},
                    {"serial_number", "X"}},
                   true},
        FilterCase{"upper_case_hex",
                   {{"device_class", "LibFTDI"}, {"vendor_id", "0x0403"}, {"product_id", "0x6C68"}},
                   false},
        FilterCase{"mixed_family",
                   {{"device_class", "D3XX"}, {"vendor_id", "0x0403"}, {"product_id", "0x6c68"}},
                   false},
        FilterCase{"prefix_only",
                   {{"device_class", "D3X"}, {"vendor_id", "0x0403"}, {"product_id", "0x601f"}},
                   false},
        FilterCase{"missing_product", {{"device_class", "D3XX"}, {"vendor_id", "0x0403"}}, false},
        FilterCase{"empty", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each installed fake device is kept and uninstalled in `TearDown`, so no device carries over into
// a later test.
class Backend : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDevice> install(FakeDevice::Description d) {
    devices.push_back(FakeDevice::install(std::move(d)));
    return devices.back();
  }
  void TearDown() override {
    for (auto& d : devices) d->uninstall();
  }
  std::vector<std::shared_ptr<FakeDevice>> devices;
};

// Only A1 has a known class with vendor and product ids; NOKEYS lacks the ids and "Other" has an
// unknown class, so the default filter lists one device.
TEST_F(Backend, ListsOnlyDevicesOfTheInstrumentFamilies) {
  install(FakeDevice::d3xx("A1"));
  install({{"device_class", "D3XX"}, {"serial_number", "NOKEYS"}});  // lacks vendor and product
  install(
      {{"device_class", "Other"}, {"vendor_id", "1"}, {"product_id", "2"}, {"serial_number", "O"}});
  TDCBackend backend;
  const auto listed = backend.getDevices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("serial_number"), "A1");

  // A filter that accepts everything lists all three installed devices.
  const auto all = backend.getDevices([](std::map<std::string, std::string>) { return true; });
  EXPECT_EQ(all.size(), 3u);
  // A caller's filter that throws on a device rejects that device only.
  const auto checked = backend.getDevices(
      [](std::map<std::string, std::string> d) { return d.at("vendor_id") == "1"; });
  // A1's vendor id is "0x0403", so only device O passes; NOKEYS is dropped by the throw.
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].at("serial_number"), "O");
}

// The first backend is destroyed at the end of the block; the second opens with an empty serial
// and gets S1, the first installed device.
TEST_F(Backend, OpensBySerialNumberOrTheFirstDevice) {
  auto first = install(FakeDevice::d3xx("S1"));
  auto second = install(FakeDevice::d3xx("S2"));
  {
    TDCBackend backend;
    const auto [ec, serial] = backend.open("S2", 500ms);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(serial, "S2");
    EXPECT_TRUE(second->isOpen());
    EXPECT_FALSE(first->isOpen());
    // The timeout passed to `open` is the one set on the link.
    EXPECT_EQ(hwlink_ext::getTimeout(*backend.getHwlinkHandler()), 500ms);
  }
  TDCBackend backend;
  const auto [ec, serial] = backend.open("", 500ms);
  EXPECT_FALSE(ec);
  EXPECT_EQ(serial, "S1");
  EXPECT_TRUE(first->isOpen());
}

// An unknown serial gives `errc::no_such_device` and an empty serial string.
TEST_F(Backend, UnknownSerialNumberIsNoSuchDevice) {
  install(FakeDevice::d3xx("S1"));
  TDCBackend backend;
  const auto [ec, serial] = backend.open("S9", 500ms);
  EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_device));
  EXPECT_EQ(serial, "");
}

// The transfer log holds exactly two reads, each of one word at address 0, so opening does no
// other transfer.
TEST_F(Backend, OpenProbesTwiceAtAddressZero) {
  auto dev = install(FakeDevice::d3xx("S1"));
  dev->setWord(0, 0x4D535452);
  TDCBackend backend;
  EXPECT_FALSE(backend.open(dev->description(), {}, 700ms));
  const auto log = dev->log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& t : log) {
    EXPECT_EQ(t.kind, hwlink_testing::Transfer::Kind::Read);
    EXPECT_EQ(t.address, 0u);
    EXPECT_EQ(t.count, 1u);
  }
  EXPECT_EQ(hwlink_ext::getTimeout(*backend.getHwlinkHandler()), 700ms);
}

// Only the second probe read fails; on this D3XX device `open` still succeeds and the device is
// opened once, with no retry.
TEST_F(Backend, FailedSecondProbeIsIgnoredForOtherDevices) {
  auto dev = install(FakeDevice::d3xx("S1"));
  int reads = 0;
  dev->onRead(0, [&reads](std::uint32_t) -> hwlink_testing::ReadAnswer {
    return ++reads == 2 ? hwlink_testing::ReadAnswer(xfer_error::slverr) : 0u;
  });
  TDCBackend backend;
  EXPECT_FALSE(backend.open(dev->description(), {}, 100ms));
  EXPECT_EQ(dev->openCount(), 1u);
}

// A D3XX device gets no legacy retry: the open error is returned, logged once with the "Unable to
// open hwlink: " prefix, and there is a single open.
TEST_F(Backend, OpenFailureIsReturnedAndLogged) {
  auto dev = install(FakeDevice::d3xx("S1"));
  dev->failOpen(make_error_code(hwlinkError::protocol_mismatch));  // not legacy-capable
  tdc_test::LogCapture log;
  TDCBackend backend;
  EXPECT_EQ(backend.open(dev->description(), {}, 100ms),
            make_error_code(hwlinkError::protocol_mismatch));
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{"Unable to open hwlink: " +
                                     make_error_code(hwlinkError::protocol_mismatch).message()});
  EXPECT_EQ(dev->openCount(), 1u);
}

// The open fails only for class "LibFTDI"; the backend opens again as "legacy" with the same
// serial, logs the two warnings in this order, and ends connected with the caller's timeout.
TEST_F(Backend, LegacyFallbackAfterLinkError5) {
  auto dev = install(FakeDevice::libftdi("L1"));
  dev->failOpenFor("LibFTDI", make_error_code(hwlinkError::protocol_mismatch));
  tdc_test::LogCapture log;
  TDCBackend backend;
  EXPECT_FALSE(backend.open(dev->description(), {}, 100ms));
  const auto opens = dev->opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].deviceClass(), "LibFTDI");
  EXPECT_EQ(opens[1].deviceClass(), "legacy");
  EXPECT_EQ(opens[1].device.at("serial_number"), "L1");
  const std::string msg = make_error_code(hwlinkError::protocol_mismatch).message();
  EXPECT_EQ(log.warnings(),
            (std::vector<std::string>{
                "Hwlink reported \"" + msg + "\", trying legacy link anyway on Tessal",
                "Using legacy/ZAV interface. Use only for recovery mode. Consider upgrading your "
                "firmware."}));
  EXPECT_TRUE(backend.getHwlinkHandler()->isConnected());
  EXPECT_EQ(hwlink_ext::getTimeout(*backend.getHwlinkHandler()), 100ms);
}

TEST_F(Backend, LegacyFallbackAfterFailedSecondProbe) {
  auto dev = install(FakeDevice::libftdi("L1"));
  int reads = 0;
  dev->onRead(0, [&reads](std::uint32_t) -> hwlink_testing::ReadAnswer {
    return ++reads == 2 ? hwlink_testing::ReadAnswer(xfer_error::timeout) : 0u;
  });
  TDCBackend backend;
  EXPECT_FALSE(backend.open(dev->description(), {}, 100ms));
  const auto opens = dev->opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].deviceClass(), "legacy");
  // The counter reaches 4: reads 1 and 2 probe the LibFTDI link, where read 2 times out, and reads
  // 3 and 4 probe the legacy link, where both succeed.
  EXPECT_EQ(reads, 4);  // two probes on each link
}

// The legacy open succeeds but every read at address 0 times out; the probe's error is returned,
// the link is left disconnected, and one error is logged.
TEST_F(Backend, FailedFallbackProbeClosesTheLink) {
  auto dev = install(FakeDevice::libftdi("L1"));
  dev->failOpenFor("LibFTDI", make_error_code(hwlinkError::protocol_mismatch));
  dev->failAlways(0, make_error_code(xfer_error::timeout));
  tdc_test::LogCapture log;
  TDCBackend backend;
  EXPECT_EQ(backend.open(dev->description(), {}, 100ms), make_error_code(xfer_error::timeout));
  EXPECT_FALSE(backend.getHwlinkHandler()->isConnected());
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Can't communicate with device: " +
                                                   make_error_code(xfer_error::timeout).message()});
}

// When both opens fail, the legacy open's error is returned, and it is the only error logged.
TEST_F(Backend, FailedFallbackOpenReturnsItsError) {
  auto dev = install(FakeDevice::libftdi("L1"));
  dev->failOpenFor("LibFTDI", make_error_code(hwlinkError::protocol_mismatch));
  dev->failOpenFor("legacy", make_error_code(hwlinkError::open_failed));
  tdc_test::LogCapture log;
  TDCBackend backend;
  EXPECT_EQ(backend.open(dev->description(), {}, 100ms), make_error_code(hwlinkError::open_failed));
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{"Unable to open hwlink: " +
                                     make_error_code(hwlinkError::open_failed).message()});
}

// Closing before any open and closing twice after one do nothing harmful, and the same backend can
// open the device again.
TEST_F(Backend, CloseIsHarmlessTwiceOrWithoutOpen) {
  auto dev = install(FakeDevice::d3xx("S1"));
  TDCBackend backend;
  backend.close();
  EXPECT_FALSE(backend.open(dev->description(), {}, 100ms));
  backend.close();
  backend.close();
  EXPECT_FALSE(dev->isOpen());
  // The same backend opens again after a close.
  EXPECT_FALSE(backend.open(dev->description(), {}, 100ms));
  EXPECT_TRUE(dev->isOpen());
}

// Statuses seen during the open are cleared first; the raw values 2, 7, 1, 4, 0 must arrive
// converted, in order, as the five statuses below.
TEST_F(Backend, StatusChangesReachTheCallbackConverted) {
  auto dev = install(FakeDevice::d3xx("S1"));
  std::mutex m;
  std::vector<TDCBackend::connection_status_t> seen;
  tdc_test::LogCapture log;
  TDCBackend backend("", [&](TDCBackend::connection_status_t s) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(s);
  });
  ASSERT_FALSE(backend.open(dev->description(), {}, 100ms));
  {
    std::lock_guard<std::mutex> lock(m);
    seen.clear();
  }
  log.clear();
  for (int s : {2, 7, 1, 4, 0}) dev->setStatus(static_cast<qor_connection_status_t>(s));
  // Notifications arrive on the link's own thread, so the checks wait until everything queued has
  // been delivered.
  ASSERT_TRUE(hwlink_testing::waitDelivered(*backend.getHwlinkHandler()));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<TDCBackend::connection_status_t>{
                        TDCBackend::CLOSED, TDCBackend::UNKNOWN, TDCBackend::RECONNECTING,
                        TDCBackend::DISCONNECTED, TDCBackend::CONNECTED}));
  }
  // Status 7 and DISCONNECTED are logged as errors, RECONNECTING as a warning, and the other
  // statuses as neither.
  EXPECT_EQ(log.errors(),
            (std::vector<std::string>{
                "QOR status changed to " +
                    qor_connection_status_str(static_cast<qor_connection_status_t>(7)),
                "QOR status changed to " + qor_connection_status_str(QOR_DISCONNECTED)}));
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"QOR status changed to " +
                                                     qor_connection_status_str(QOR_RECONNECTING)});
}

// A value outside the backend's enum, such as 9, gets the link's text for QOR_UNKNOWN.
TEST_F(Backend, ConnectionStatusTextsComeFromTheLink) {
  EXPECT_EQ(TDCBackend::connection_status_str(TDCBackend::CONNECTED),
            qor_connection_status_str(QOR_CONNECTED));
  EXPECT_EQ(TDCBackend::connection_status_str(static_cast<TDCBackend::connection_status_t>(9)),
            qor_connection_status_str(QOR_UNKNOWN));
}

// An error the device reports after the open is logged with the "HWLINK error: " prefix.
TEST_F(Backend, AsynchronousLinkErrorsAreLogged) {
  auto dev = install(FakeDevice::d3xx("S1"));
  tdc_test::LogCapture log;
  TDCBackend backend;
  ASSERT_FALSE(backend.open(dev->description(), {}, 100ms));
  dev->reportError(make_error_code(xfer_error::slverr));
  ASSERT_TRUE(hwlink_testing::waitDelivered(*backend.getHwlinkHandler()));
  EXPECT_EQ(log.errors(), std::vector<std::string>{"HWLINK error: " +
                                                   make_error_code(xfer_error::slverr).message()});
}

// Both push addresses fall inside 0x100–0x1FF, so the handler runs twice; each throw becomes one
// logged error and the link still serves a read afterwards.
TEST_F(Backend, ThrowingPushHandlerIsReportedAndTheProcessGoesOn) {
  auto dev = install(FakeDevice::d3xx("S1"));
  tdc_test::LogCapture log;
  TDCBackend backend;
  ASSERT_FALSE(backend.open(dev->description(), {}, 100ms));
  auto link = backend.getHwlinkHandler();
  std::atomic<int> calls{0};
  ASSERT_FALSE(link->setRangeCallback(0x100, 0x1FF,
                                      [&calls](unsigned, std::unique_ptr<std::vector<unsigned>>,
                                               xfer_common::BurstType, std::error_code, unsigned) {
                                        ++calls;
                                        throw std::runtime_error("handler failed");
                                      },
                                      {}));
  dev->push(0x100, {1});
  dev->push(0x104, {2});
  ASSERT_TRUE(hwlink_testing::waitDelivered(*link));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.errors().size(), 2u);
  // `rfind(prefix, 0) == 0` tests that each message starts with the prefix.
  for (const auto& e : log.errors()) EXPECT_EQ(e.rfind("HWLINK error: ", 0), 0u) << e;
  // The link still works.
  EXPECT_FALSE(link->read(0, 1, xfer_common::BurstType::INCR, {}).get().first);
}

// The application's `shared_ptr` keeps the link alive after the backend is gone; reopening it and
// raising a status change and an error must not reach the destroyed backend's status callback.
TEST_F(Backend, LinkHeldByTheApplicationOutlivesTheBackend) {
  auto dev = install(FakeDevice::d3xx("S1"));
  std::shared_ptr<hwlink> link;
  std::atomic<int> calls{0};
  {
    TDCBackend backend("tag", [&calls](TDCBackend::connection_status_t) { ++calls; });
    // The tag passed to the constructor is returned as the configuration tag.
    EXPECT_EQ(backend.configurationTag(), std::optional<std::string>("tag"));
    ASSERT_FALSE(backend.open(dev->description(), {}, 100ms));
    link = backend.getHwlinkHandler();
  }
  const int before = calls;
  ASSERT_FALSE(link->open(dev->description(), {}, 0, 1));
  dev->setStatus(QOR_LINK_ERROR);
  dev->reportError(make_error_code(xfer_error::slverr));
  ASSERT_TRUE(hwlink_testing::waitDelivered(*link));
  EXPECT_EQ(calls, before);  // nobody left to call
}

// `buildInfo` must start with "Version v" plus the version and " built by ", and end with " at "
// plus a date and time and exactly one trailing space.
TEST(BackendInfo, VersionAndBuildInfo) {
  EXPECT_EQ(TDCBackend::version(), "1.21.5");
  const std::string info = TDCBackend::buildInfo();
  EXPECT_EQ(info.rfind("Version v1.21.5 built by ", 0), 0u) << info;
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info.back(), ' ');
  EXPECT_NE(info[info.size() - 2], ' ');
  EXPECT_TRUE(std::regex_search(info, std::regex(R"( at \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} $)")))
      << info;
}

class BackendWithModules : public tdc_test::FakeBackendTest {};

// With one module loaded, opening by description or by serial returns `already_connected`, opens
// nothing, and leaves the link connected and the module list unchanged.
TEST_F(BackendWithModules, OpenWhileModulesAreLoadedIsAlreadyConnected) {
  loadTree({});
  ASSERT_EQ(backend->getModules().size(), 1u);
  const auto opensBefore = dev->openCount();
  EXPECT_EQ(backend->open(dev->description(), {}, 100ms),
            std::make_error_code(std::errc::already_connected));
  EXPECT_EQ(backend->open("FAKE-1", 100ms).first,
            std::make_error_code(std::errc::already_connected));
  EXPECT_EQ(dev->openCount(), opensBefore);
  EXPECT_TRUE(link().isConnected());
  EXPECT_EQ(backend->getModules().size(), 1u);
}

}  // namespace
