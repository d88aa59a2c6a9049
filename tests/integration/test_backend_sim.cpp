// The backend against the virtual instrument: listing, opening, the legacy fallback, loading
// whole module trees, and what the instrument's faults look like to the library.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../support/logcapture.h"
#include "modules/tdcmastermodule.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 10s;  // upper bound for what must happen; never slept

// One call of the module-load failure callback, as it was reported.
struct Failure {
  unsigned int address;
  std::optional<std::string> name;
  TDCBackend::ModuleFailureReason reason;
  std::string message;
};

// A backend whose status changes and load failures are recorded.
class Recorder {
 public:
  // Each connection status is appended under the mutex, and waiters are woken so that waitStatus
  // can check again.
  Recorder()
      : backend("", [this](TDCBackend::connection_status_t s) {
          std::lock_guard lock(mutex);
          statuses.push_back(s);
          cv.notify_all();
        }) {
    backend.setModuleLoadFailureCB([this](unsigned int address, std::optional<std::string> name,
                                          TDCBackend::ModuleFailureReason reason,
                                          std::string message) {
      // Failures are kept in the order the callback reports them.
      failures.push_back({address, std::move(name), reason, std::move(message)});
    });
  }
  // True once `s` has been recorded at any time, not only as the latest status; false if kWait
  // passes first.
  bool waitStatus(TDCBackend::connection_status_t s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kWait, [&] {
      return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
    });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<TDCBackend::connection_status_t> statuses;
  std::vector<Failure> failures;
  TDCBackend backend;  // last: its link's handlers reach the members above
};

// Address of the first module of `typeID` in the flattened description. When there is none, it
// records a test failure and returns 0.
std::uint32_t addressOfType(const tdcsim::Description& d, std::uint32_t typeID) {
  for (const auto& ref : tdcsim::flatten(d)) {
    if (ref.module->typeID == typeID) return ref.module->address;
  }
  ADD_FAILURE() << "no module of type " << std::hex << typeID;
  return 0;
}

// With two instruments installed, both serial numbers are listed, and opening by one serial opens
// only that instrument.
TEST(BackendOnSim, ListsAndOpensBySerialNumber) {
  auto current = tdcsim::preset("current");
  auto legacy = tdcsim::preset("legacy");
  const std::string legacySerial = legacy.serial_number;
  auto sim = tdcsim::install(std::vector<tdcsim::Description>{current, legacy});
  Recorder r;
  const auto devices = r.backend.getDevices();
  std::vector<std::string> serials;
  for (const auto& d : devices) serials.push_back(d.at("serial_number"));
  EXPECT_NE(std::find(serials.begin(), serials.end(), current.serial_number), serials.end());
  EXPECT_NE(std::find(serials.begin(), serials.end(), legacySerial), serials.end());

  const auto [ec, serial] = r.backend.open(current.serial_number, 1000ms);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(serial, current.serial_number);
  EXPECT_TRUE(sim.instrument(0).isOpen());
  EXPECT_FALSE(sim.instrument(1).isOpen());
}

class EachPreset : public ::testing::TestWithParam<std::string> {};

// The module list has one entry more than the flattened description, and the first is the master.
// An entry is either a loaded module or a module reported through the failure callback.
TEST_P(EachPreset, LoadsEveryNodeOfTheTree) {
  const auto description = tdcsim::preset(GetParam());
  auto sim = tdcsim::install(description);
  Recorder r;
  ASSERT_FALSE(r.backend.open(description.serial_number, 1000ms).first);
  r.backend.loadModules(TDCBackend::MasterDefaultAddress);
  const auto& modules = r.backend.getModules();
  ASSERT_EQ(modules.size(), tdcsim::flatten(description).size() + 1);
  auto* master = dynamic_cast<TDCMasterModule*>(modules[0].get());
  ASSERT_NE(master, nullptr);
  // Only the preset's tag length is compared, so the firmware tag may continue past it.
  EXPECT_EQ(master->getFirmwareTag().substr(0, description.master.tag.size()),
            description.master.tag);
  // Every module whose class the library has loads; the others are reported as unknown.
  for (const auto& f : r.failures) {
    EXPECT_EQ(f.reason, TDCBackend::UNKNOWN_TYPE) << "module at 0x" << std::hex << f.address << " ("
                                                  << f.name.value_or("?") << "): " << f.message;
  }
  std::size_t loaded = 0;
  // Modules that failed to load hold null entries; counting the others checks that none is missing
  // and none is reported twice.
  for (const auto& m : modules) loaded += m ? 1 : 0;
  EXPECT_EQ(loaded + r.failures.size(), modules.size());
}

INSTANTIATE_TEST_SUITE_P(Presets, EachPreset, ::testing::Values("current", "legacy"));

TEST(BackendOnSim, LegacyPresetGoesThroughTheFallback) {
  const auto description = tdcsim::preset("legacy");
  auto sim = tdcsim::install(description);
  tdc_test::LogCapture log;
  Recorder r;
  ASSERT_FALSE(r.backend.open(description.serial_number, 1000ms).first);
  const auto warnings = log.warnings();
  // Exactly two warnings, in this order: the link's report and the notice that the legacy
  // interface is in use.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("Hwlink reported \"", 0), 0u);
  EXPECT_NE(warnings[0].find("\", trying legacy link anyway on Tessal"), std::string::npos);
  EXPECT_EQ(warnings[1],
            "Using legacy/ZAV interface. Use only for recovery mode. Consider upgrading your "
            "firmware.");
  r.backend.loadModules(TDCBackend::MasterDefaultAddress);
  EXPECT_FALSE(r.backend.getModules().empty());
}

TEST(BackendOnSim, DisconnectEndsAPendingReadAndReachesTheStatusCallback) {
  const auto description = tdcsim::preset("current");
  auto sim = tdcsim::install(description);
  Recorder r;
  // The longer open time-out leaves the stalled read waiting until the disconnect ends it.
  ASSERT_FALSE(r.backend.open(description.serial_number, 20000ms).first);
  r.backend.loadModules(TDCBackend::MasterDefaultAddress);
  // A read that the instrument leaves unanswered until the link time-out...
  tdcsim::BusFault stall;
  // The fault covers only address 0, the register read below.
  stall.first = stall.last = 0;
  stall.error = xfer_error::timeout;
  sim.instrument().injectBusFault(stall);
  auto link = r.backend.getHwlinkHandler();
  auto pending = std::async(std::launch::async, [link] {
    // the library's register read: waits, then turns a lost link into device_disconnected
    auto [ec, words] = link->read(0, 1, xfer_common::BurstType::INCR, {}).get();
    if (ec == std::errc::not_connected) throw xfer_defs::device_disconnected();
    return ec;
  });
  // ...is still waiting when the instrument goes away.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  sim.instrument().disconnect();
  // The disconnect must end the read with not_connected, which the task turns into
  // device_disconnected.
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_THROW(pending.get(), xfer_defs::device_disconnected);
  EXPECT_TRUE(r.waitStatus(TDCBackend::DISCONNECTED));
  EXPECT_FALSE(link->isConnected());
  // Closing after a disconnect is harmless and destroys the modules.
  r.backend.close();
  EXPECT_TRUE(r.backend.getModules().empty());
}

// A slave error on the synchronizer's first read fails only that module with GENERIC_ERROR.
// Modules of other types fail only as unknown types.
TEST(BackendOnSim, SlaveErrorOnAModulesFirstWordFailsOnlyThatModule) {
  const auto description = tdcsim::preset("current");
  auto sim = tdcsim::install(description);
  const std::uint32_t sync = addressOfType(description, 0xF09F94AB);
  tdcsim::BusFault fault;
  // first and last are the same address, so only the synchronizer's first word faults.
  fault.first = fault.last = sync;
  fault.error = xfer_error::slverr;
  fault.access = tdcsim::Access::read;
  sim.instrument().injectBusFault(fault);
  Recorder r;
  ASSERT_FALSE(r.backend.open(description.serial_number, 1000ms).first);
  r.backend.loadModules(TDCBackend::MasterDefaultAddress);
  std::vector<Failure> others;
  const Failure* syncFailure = nullptr;
  for (const auto& f : r.failures) {
    if (f.address == sync) {
      syncFailure = &f;
    } else {
      others.push_back(f);
    }
  }
  ASSERT_NE(syncFailure, nullptr);
  EXPECT_EQ(syncFailure->reason, TDCBackend::GENERIC_ERROR);
  EXPECT_EQ(syncFailure->name, std::optional<std::string>("TDC Histogram Synchronizer"));
  // Only the start of the message is checked, so whatever follows the status value may vary.
  EXPECT_EQ(syncFailure->message.rfind("Communication error: Read status not OK: 3:", 0), 0u)
      << syncFailure->message;
  // Histogrammers name the synchronizer in their metadata: without it they fail too.
  std::map<std::uint32_t, std::uint32_t> typeAt;
  for (const auto& ref : tdcsim::flatten(description))
    typeAt[ref.module->address] = ref.module->typeID;
  for (const auto& f : others) {
    // This is the histogrammer type, which may fail for any reason once the synchronizer is
    // missing.
    if (typeAt[f.address] == 0xF09F94A5) continue;
    EXPECT_EQ(f.reason, TDCBackend::UNKNOWN_TYPE) << f.message;
  }
  // Failed modules still keep their places, so the size matches a load with no faults.
  EXPECT_EQ(r.backend.getModules().size(), tdcsim::flatten(description).size() + 1);
}

}  // namespace
