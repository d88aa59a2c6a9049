// The instrument facade on a fake device: opening by serial number, module lookup with load
// errors, references after close and after a disconnect, and the classification of errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "../support/classified.h"
#include "driver.h"
#include "fakedevice.h"
#include "instrument.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/tdchistsynchronizermodule.h"
#include "modules/ttmfile.h"
#include "treeimage.h"

namespace {

using hwlink_testing::TreeNode;
using hwlink_testing::versionWord;
using tdc::Condition;
using ::testing::HasSubstr;
using Sync = TDCHistSynchronizerModule;

// Tests tdc::classify, which maps any exception_ptr to one Condition and a message, and the
// tdc::Instrument facade over a FakeDevice installed with serial number FAKE-1. The tree holds an
// unknown module, a synchronizer whose version 2.0.0 can't be loaded, and below it a loadable one.
// The tests follow opening by serial number or first device, and module lookup that keeps failed
// modules at their index. They also follow ModuleRef, which refuses use with state once the
// instrument is closed or destroyed and with disconnected after a disconnect, and close(), which
// waits for a use in progress.
constexpr unsigned int SYNC = 0xF09F94AB;
// Version 1.0.0, the synchronizer version the library drives.
const unsigned int V1 = versionWord(1, 0, 0);

// Wraps any thrown value, exception or not, in an exception_ptr so every case fits one vector.
template <class E>
std::exception_ptr thrown(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(Classify, EveryKindOfFailureHasOneCondition) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    Condition condition;
    std::string message;
  };
  const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::vector<Case> cases = {
      {"facade error", thrown(tdc::Error(Condition::state, "busy")), Condition::state, "busy"},
      {"link gone", thrown(xfer_defs::device_disconnected()), Condition::disconnected,
       "the instrument was disconnected"},
      {"transfer to a gone device", thrown(CommunicationException(0x10, 0)),
       Condition::disconnected, CommunicationException(0x10, 0).what()},
      {"bus error", thrown(CommunicationException(0x10, 1, make_error_code(xfer_error(3)))),
       Condition::device, CommunicationException(0x10, 1, make_error_code(xfer_error(3))).what()},
      {"nothing at an address",
       thrown(hwlink_driver::AddressError(std::make_error_code(std::errc::no_such_device),
                                          "no instrument at tcp://h:1")),
       Condition::not_found, "no instrument at tcp://h:1"},
      {"malformed address",
       thrown(hwlink_driver::AddressError(std::make_error_code(std::errc::invalid_argument),
                                          "unknown preset 'x'")),
       Condition::invalid_argument, "unknown preset 'x'"},
      {"start not confirmed", thrown(TDCHistogrammerModule::SOA_timeout()), Condition::timeout,
       "Timeout waiting for start of acquisition"},
      {"grouped histogram", thrown(TDCHistogrammerModule::group_error()), Condition::state,
       "Not permitted: histogram is part of group"},
      {"time-tag file", thrown(TTMFileError("tags.ttm: truncated")), Condition::io,
       "tags.ttm: truncated"},
      {"firmware too new", thrown(VersionException(0x2000, tdc::Version{2, 0, 0})),
       Condition::unsupported, VersionException(0x2000, tdc::Version{2, 0, 0}).what()},
      {"read-only property", thrown(readOnlyException()), Condition::invalid_argument,
       "Can't write a read only property"},
      {"abandoned transfer", thrown(std::future_error(std::future_errc::broken_promise)),
       Condition::disconnected, "the instrument was disconnected"},
      {"file system", thrown(std::filesystem::filesystem_error("open", "/x", enoent)),
       Condition::io, std::filesystem::filesystem_error("open", "/x", enoent).what()},
      {"time-out code", thrown(std::system_error(std::make_error_code(std::errc::timed_out))),
       Condition::timeout, std::system_error(std::make_error_code(std::errc::timed_out)).what()},
      {"system call", thrown(std::system_error(enoent, "fopen")), Condition::io,
       std::system_error(enoent, "fopen").what()},
      {"bad value", thrown(std::invalid_argument("rate < 0")), Condition::invalid_argument,
       "rate < 0"},
      {"index past the end", thrown(std::out_of_range("#9")), Condition::not_found, "#9"},
      {"wrong moment", thrown(std::logic_error("running")), Condition::state, "running"},
      {"anything else", thrown(std::runtime_error("odd")), Condition::device, "odd"},
      {"not an exception", thrown(42), Condition::device, "unknown error"},
      {"nothing", nullptr, Condition::device, "unknown error"},
  };
  // Derived types get their own condition, not their base's: filesystem_error, a system_error, is
  // io; a timed_out system_error is timeout; invalid_argument and out_of_range, both logic_errors,
  // aren't state. A CommunicationException is disconnected in the two-argument form and device
  // with an error code.
  for (const auto& c : cases) {
    const auto got = tdc::classify(c.error);
    EXPECT_EQ(got.condition, c.condition)
        << c.what << ": got " << tdc::conditionName(got.condition);
    EXPECT_EQ(got.message, c.message) << c.what;
  }
}

TEST(Classify, ConditionsHaveTheirNames) {
  const std::vector<std::pair<Condition, std::string>> names = {
      {Condition::not_found, "not_found"},
      {Condition::state, "state"},
      {Condition::device, "device"},
      {Condition::timeout, "timeout"},
      {Condition::io, "io"},
      {Condition::invalid_argument, "invalid_argument"},
      {Condition::disconnected, "disconnected"},
      {Condition::unsupported, "unsupported"}};
  // Each condition's text is its enumerator's name.
  for (const auto& [condition, name] : names) EXPECT_EQ(tdc::conditionName(condition), name);
}

class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = hwlink_testing::FakeDevice::install(hwlink_testing::FakeDevice::d3xx("FAKE-1"));
    // An unknown module, a synchronizer of a firmware version this library does not drive, and
    // below it one it does.
    const std::vector<TreeNode> nodes = {TreeNode(0xDEADBEEF, V1, 0x1000),
                                         TreeNode(SYNC, versionWord(2, 0, 0), 0x2000, 0x400, {},
                                                  {TreeNode(SYNC, V1, 0x3000, 0x400)})};
    dev->loadTree(hwlink_testing::buildImage(nodes, {}));
    // Each module's first word holds the type ID of its tree node.
    dev->setWord(0x1000, 0xDEADBEEF);
    dev->setWord(0x2000, SYNC);
    dev->setWord(0x3000, SYNC);
  }
  void TearDown() override { dev->uninstall(); }

  std::shared_ptr<hwlink_testing::FakeDevice> dev;
};

TEST_F(Facade, OpensBySerialNumberOrTheFirstInstrument) {
  // An empty address opens the first instrument found; with one fake installed, both addresses
  // give FAKE-1 and no scheme.
  for (const std::string address : {"FAKE-1", ""}) {
    auto inst = tdc::Instrument::open(address);
    EXPECT_EQ(inst.serial(), "FAKE-1") << address;
    EXPECT_EQ(inst.scheme(), "") << address;
    EXPECT_EQ(inst.device().at("serial_number"), "FAKE-1");
    EXPECT_TRUE(inst.isOpen());
    // Four rows for three tree nodes; the nodes are rows 1 to 3, as a later test shows.
    EXPECT_EQ(inst.modules().size(), 4u);
  }
}

TEST_F(Facade, RefusesWhatItCannotOpen) {
  struct Case {
    std::string address;
    tdc::OpenOptions options;
    Condition condition;
    std::string message;
  };
  tdc::OpenOptions noTime;
  noTime.timeout = std::chrono::milliseconds(0);
  tdc::OpenOptions scaled;
  scaled.timeScale = 2.0;
  const std::vector<Case> cases = {
      {"NOPE", {}, Condition::not_found, "no instrument with serial number 'NOPE'"},
      {"nosuchscheme:x",
       {},
       Condition::unsupported,
       "can't open 'nosuchscheme:x': this program has no address scheme 'nosuchscheme'"},
      {"FAKE-1", noTime, Condition::invalid_argument, "the time-out must be more than 0 s"},
      {"FAKE-1", scaled, Condition::invalid_argument,
       "a time scale applies to a virtual instrument (sim:...) only"},
  };
  for (const auto& c : cases) {
    // failureOf gives the condition and message of what the call throws; messages are matched by
    // substring.
    const auto got = failureOf([&] { tdc::Instrument::open(c.address, c.options); });
    EXPECT_EQ(got.condition, c.condition) << c.address;
    EXPECT_THAT(got.message, HasSubstr(c.message)) << c.address;
  }
  // With no device installed, an empty address and a serial number both give not_found, the latter
  // prefixed with the serial it asked for.
  dev->uninstall();
  const auto none = failureOf([] { tdc::Instrument::open(""); });
  EXPECT_EQ(none.condition, Condition::not_found);
  EXPECT_EQ(none.message, "no instrument attached");
  const auto named = failureOf([] { tdc::Instrument::open("FAKE-1"); });
  EXPECT_EQ(named.condition, Condition::not_found);
  EXPECT_EQ(named.message, "no instrument with serial number 'FAKE-1': no instrument attached");
}

TEST_F(Facade, AFailedModuleIsReportedWithItsLoadErrorNotReplaced) {
  auto inst = tdc::Instrument::open("FAKE-1");
  // Index 0 is the v2.0.0 synchronizer that failed to load. Asking for it reports its load error
  // as unsupported, rather than handing back the next synchronizer.
  const auto failed = failureOf([&] { inst.module<Sync>(0); });
  EXPECT_EQ(failed.condition, Condition::unsupported);
  EXPECT_EQ(failed.message,
            "TDC Histogram Synchronizer module #0 failed to load: Unsupported version for module "
            "at address 0x2000; got v2.0.0");
  // The second synchronizer is #1, loaded, and stays #1.
  auto second = inst.module<Sync>(1);
  EXPECT_EQ(second->address, 0x3000u);
  // An index past the last synchronizer is not_found.
  const auto missing = failureOf([&] { inst.module<Sync>(2); });
  EXPECT_EQ(missing.condition, Condition::not_found);
  EXPECT_EQ(missing.message, "the instrument has no TDC Histogram Synchronizer module #2");

  // The tree lists every node with why it failed, and a family keeps the failed member.
  const auto rows = inst.modules();
  // rows[1] is the unknown module, and rows[2] and rows[3] are the parent and child synchronizers,
  // at depths 0 and 1.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].failure, TDCBackend::UNKNOWN_TYPE);
  EXPECT_EQ(rows[2].depth, 0);
  EXPECT_EQ(rows[3].depth, 1);
  // family lists both synchronizer nodes, the failed one with a null module but with its node,
  // while modulesOf counts only the loaded one.
  const auto family = inst.family<Sync>({SYNC});
  ASSERT_EQ(family.size(), 2u);
  EXPECT_EQ(family[0].module, nullptr);
  EXPECT_EQ(family[0].node->address, 0x2000u);
  EXPECT_EQ(family[1].module, &second.get());
  EXPECT_EQ(inst.modulesOf<Sync>().size(), 1u);
}

TEST_F(Facade, ReferencesRefuseAfterCloseAndAfterTheInstrumentIsGone) {
  // The reference outlives the instrument that made it.
  std::optional<tdc::ModuleRef<Sync>> ref;
  {
    auto inst = tdc::Instrument::open("FAKE-1");
    ref = inst.module<Sync>(1);
    EXPECT_TRUE(ref->usable());
    inst.close();
    EXPECT_FALSE(inst.isOpen());
    // After close(), reaching the module through the reference fails with state.
    const auto closed = failureOf([&] { (void)(*ref)->address; });
    EXPECT_EQ(closed.condition, Condition::state);
    EXPECT_EQ(closed.message, "the instrument is closed");
    EXPECT_EQ(failureOf([&] { inst.modules(); }).condition, Condition::state);
    inst.close();  // harmless a second time
  }
  // The instrument object itself is gone: still a clear refusal, never a destroyed module.
  const auto gone = failureOf([&] { ref->use(); });
  // With the instrument destroyed, use() still reports state, and usable() turns false.
  EXPECT_EQ(gone.condition, Condition::state);
  EXPECT_FALSE(ref->usable());
}

TEST_F(Facade, ReferencesRefuseAfterADisconnect) {
  std::promise<void> told;
  tdc::OpenOptions options;
  // Called when the disconnect is noticed; the promise lets the test wait for it.
  options.onDisconnect = [&told] { told.set_value(); };
  auto inst = tdc::Instrument::open("FAKE-1", options);
  auto ref = inst.module<Sync>(1);
  EXPECT_EQ(ref->address, 0x3000u);
  ASSERT_TRUE(dev->disconnect());
  // The notice may come on another thread, so the test waits up to 10 s for it.
  ASSERT_EQ(told.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(inst.disconnected());
  const auto refused = failureOf([&] { (void)ref->address; });
  EXPECT_EQ(refused.condition, Condition::disconnected);
  EXPECT_EQ(refused.message, "the instrument was disconnected");
  EXPECT_EQ(failureOf([&] { inst.checkUsable(); }).condition, Condition::disconnected);
  // What still works without the instrument (stopping, clearing a callback) gets its lease
  // until the instrument is closed.
  EXPECT_EQ(ref.leaseWhileOpen().module(), &ref.get());
  // Closing turns the refusals from disconnected into state and ends the lease.
  inst.close();
  EXPECT_EQ(failureOf([&] { (void)ref->address; }).condition, Condition::state);
  const auto closed = failureOf([&] { ref.leaseWhileOpen(); });
  EXPECT_EQ(closed.condition, Condition::state);
  EXPECT_EQ(closed.message, "the instrument is closed");
}

TEST_F(Facade, CloseWaitsForACallInProgress) {
  auto inst = tdc::Instrument::open("FAKE-1");
  auto ref = inst.module<Sync>(1);
  std::promise<void> closing;
  std::future<void> closed;
  {
    // use() holds a lease on the module for as long as this block lasts.
    auto use = ref.use();
    closed = std::async(std::launch::async, [&] {
      closing.set_value();
      inst.close();
    });
    closing.get_future().wait();
    // Once close() has begun (new uses are refused), it waits for this one.
    while (inst.isOpen()) std::this_thread::yield();
    // isOpen() turning false means close() has begun: a new use is refused, yet close() doesn't
    // finish while the lease above is held.
    EXPECT_EQ(failureOf([&] { ref.use(); }).condition, Condition::state);
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(use->address, 0x3000u);
  }
  // Leaving the block dropped the lease, so close() can now return.
  closed.wait();
  EXPECT_FALSE(inst.isOpen());
}

}  // namespace
