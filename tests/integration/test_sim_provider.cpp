// The virtual instrument as a device of the link: enumeration, open, register routing, the tree
// image, the legacy link, fault injection and description checking, through a raw hwlink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "hwlink.h"
#include "instrument.h"
#include "provider.h"
#include "treeimage.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using xfer_common::BurstType;

// Installs virtual instruments with tdcsim::install, whose Installation makes them devices that
// the link can enumerate and open until the Installation is destroyed. Tests drive them through a
// raw hwlink wrapped in Link, whose error and status handlers record into Events so tests can wait
// on them. The tree image is read back and parsed with parseList and preOrder, then compared with
// tdcsim::flatten. Other tests check register behaviour, one session at a time, legacy link
// matching, injected bus faults, and firmware timers in simulated time through the FirmwareTraffic
// fixture. The parameterised BadDescription suite checks that each unusable description is refused
// with a message naming its problem.
constexpr std::uint32_t kMasterTID = 0x4D535452;
constexpr auto kWait = 10s;  // upper bound for what must happen; never slept

// What the link reported on its own initiative.
struct Events {
  // Both vectors are appended from the link's handler threads under mutex, and each append
  // notifies cv.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<qor_connection_status_t> statuses;
  std::vector<std::error_code> errors;

  // Searches the whole history, so a status reported before the wait began still satisfies it.
  bool waitStatus(qor_connection_status_t s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kWait, [&] {
      return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
    });
  }
};

struct Link {
  // Declared before link, so it is built first and destroyed after the link whose handlers write
  // into it.
  Events events;
  hwlink link{[this](const std::error_code& ec) {
                std::lock_guard lock(events.mutex);
                events.errors.push_back(ec);
                events.cv.notify_all();
              },
              [this](qor_connection_status_t s) {
                std::lock_guard lock(events.mutex);
                events.statuses.push_back(s);
                events.cv.notify_all();
              }};

  // Blocks on the future. A null word vector, as on failure, becomes an empty vector, so tests
  // index second[0] only where the read is expected to succeed.
  std::pair<std::error_code, std::vector<unsigned>> read(unsigned address, unsigned count = 1,
                                                         BurstType burst = BurstType::INCR) {
    auto [ec, words] = link.read(address, count, burst, {}).get();
    return {ec, words ? *words : std::vector<unsigned>{}};
  }
  // The words move into a shared const vector, the form the link's write takes.
  std::error_code write(unsigned address, std::vector<unsigned> words) {
    return link
        .write(address, std::make_shared<const std::vector<unsigned>>(std::move(words)),
               BurstType::INCR, {})
        .get();
  }
};

// Sets time_scale to 0 for tests that move simulated time only through advance(), so timers fire
// when the test says and not with the wall clock.
tdcsim::Description manualClock(std::string presetName = "current") {
  auto d = tdcsim::preset(presetName);
  d.time_scale = 0;
  return d;
}

TEST(SimProvider, PresetsAreListedAsDevicesWithTheirDescriptionKeys) {
  const auto names = tdcsim::presetNames();
  ASSERT_THAT(names, ::testing::UnorderedElementsAre("current", "legacy", "lifetime",
                                                     "antibunching", "thermal", "flim"));
  std::vector<tdcsim::Description> all;
  for (const auto& n : names) all.push_back(tdcsim::preset(n));
  // All six presets are installed at once. The map keeps one description per serial, and only the
  // two checked below are required.
  auto sim = tdcsim::install(std::move(all));

  Link l;
  const auto devices = l.link.getDevices({});
  std::map<std::string, hwlink_ext::device_description> bySerial;
  for (const auto& d : devices) bySerial[d.at("serial_number")] = d;
  ASSERT_EQ(bySerial.count("VTDC-0001"), 1u);
  ASSERT_EQ(bySerial.count("VTDC-L001"), 1u);
  EXPECT_EQ(bySerial["VTDC-0001"].at("device_class"), "D3XX");
  EXPECT_EQ(bySerial["VTDC-0001"].at("product_id"), "0x601f");
  EXPECT_EQ(bySerial["VTDC-L001"].at("device_class"), "LibFTDI");
  EXPECT_EQ(bySerial["VTDC-L001"].at("vendor_id"), "0x0403");
  EXPECT_EQ(bySerial["VTDC-L001"].at("product_id"), "0x6c68");
}

TEST(SimProvider, UninstallingRemovesTheDevices) {
  Link l;
  {
    auto sim = tdcsim::install("current");
    // The filter limits the count to the instrument installed here, whatever other devices exist.
    EXPECT_EQ(l.link.getDevices([](const auto& d) { return d.at("serial_number") == "VTDC-0001"; })
                  .size(),
              1u);
  }
  // Destroying the Installation at the end of the block removed the device from enumeration, while
  // the link object itself remains.
  EXPECT_TRUE(l.link.getDevices([](const auto& d) { return d.at("serial_number") == "VTDC-0001"; })
                  .empty());
}

TEST(SimProvider, TreeImageAtAddressZeroStartsWithTheMasterAndGivesItsSize) {
  auto sim = tdcsim::install("current");
  Link l;
  ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
  EXPECT_TRUE(l.link.isConnected());

  // The first four image words: type ID, version word, master address and image size in bytes.
  const auto [ec0, first] = l.read(0, 4);
  ASSERT_FALSE(ec0) << ec0.message();
  EXPECT_EQ(first[0], kMasterTID);
  EXPECT_EQ(first[1], hwlink_testing::versionWord(3, 0, 0));
  EXPECT_EQ(first[2], 0u);  // master address
  const unsigned bytes = first[3];
  const auto& image = sim.instrument().image();
  // The size word counts bytes, four per image word.
  EXPECT_EQ(bytes, image.size() * 4);

  // Reading bytes / 4 words from address 0 returns the whole image, word for word.
  const auto [ec, words] = l.read(0, bytes / 4);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(words, image);
  // Past the image nothing answers.
  EXPECT_EQ(l.read(bytes).first, make_error_code(xfer_error::decerr));
  // The image is read-only.
  EXPECT_EQ(l.write(0, {1}), make_error_code(xfer_error::slverr));
}

// Records of a tree image: typeID, version, address, size, metadata count, metadata, children;
// every list ends with a 0 word.
struct Record {
  // size is as stored in the image, which for the master is the image length in bytes.
  std::uint32_t typeID, version, address, size;
  std::vector<std::uint32_t> metadata;
  std::vector<Record> children;
};

// Reads records until a 0 word and leaves pos just past that terminator. Each record's children
// are a nested list read recursively. For example, [T,V,A,S,1,M,0,0] gives one record with
// metadata [M]. Its child list reads w[6]=0 and is empty, and w[7]=0 ends the outer list with pos
// at 8. An image that ends before a record, its metadata or a list terminator throws
// runtime_error.
std::vector<Record> parseList(const std::vector<unsigned>& w, std::size_t& pos) {
  std::vector<Record> list;
  while (pos < w.size() && w[pos] != 0) {
    if (pos + 5 > w.size()) throw std::runtime_error("image ends inside a record");
    Record r{w[pos], w[pos + 1], w[pos + 2], w[pos + 3], {}, {}};
    const std::size_t m = w[pos + 4];
    pos += 5;
    if (pos + m > w.size()) throw std::runtime_error("image ends inside metadata");
    r.metadata.assign(w.begin() + static_cast<std::ptrdiff_t>(pos),
                      w.begin() + static_cast<std::ptrdiff_t>(pos + m));
    pos += m;
    r.children = parseList(w, pos);
    list.push_back(std::move(r));
  }
  if (pos >= w.size()) throw std::runtime_error("image ends inside a list");
  ++pos;
  return list;
}

// Depth-first pre-order, parents before their children. The pointers are valid only while list
// lives.
void preOrder(const std::vector<Record>& list, std::vector<const Record*>& out) {
  for (const auto& r : list) {
    out.push_back(&r);
    preOrder(r.children, out);
  }
}

// Builds each image from a preset description without installing it.
TEST(SimProvider, TreeImageListsEveryModuleInModuleListOrder) {
  for (const char* name : {"current", "legacy"}) {
    SCOPED_TRACE(name);
    const auto d = tdcsim::preset(name);
    const auto image = tdcsim::treeImage(d);
    std::size_t pos = 0;
    const auto top = parseList(image, pos);
    EXPECT_LE(image.size() - pos, 1u);  // the firmware pads the image with one word
    ASSERT_FALSE(top.empty());
    const Record& master = top[0];
    EXPECT_EQ(master.typeID, kMasterTID);
    // The master's size covers the whole image, padding included.
    EXPECT_EQ(master.size, image.size() * 4);
    ASSERT_GE(master.metadata.size(), 4u);
    EXPECT_EQ(master.metadata[0], d.master.firmware_time);
    EXPECT_EQ(master.metadata[3], (d.master.tag.size() + 3) / 4);  // tag word count

    // The host's module list: the master, then every other record depth first.
    const std::vector<Record> modules(top.begin() + 1, top.end());
    std::vector<const Record*> records;
    preOrder(modules, records);
    const auto refs = tdcsim::flatten(d);
    ASSERT_EQ(records.size(), refs.size());
    // Handles are positions in the module list, starting at 1 because 0 is the master.
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const auto& m = *refs[i].module;
      EXPECT_EQ(refs[i].handle, i + 1);
      EXPECT_EQ(records[i]->typeID, m.typeID) << m.name;
      EXPECT_EQ(records[i]->version, m.version) << m.name;
      EXPECT_EQ(records[i]->address, m.address) << m.name;
      EXPECT_EQ(records[i]->size, m.size) << m.name;
      EXPECT_EQ(records[i]->metadata, m.metadata) << m.name;
    }
  }
}

// Uses the description the installation actually holds, so addresses match what the link decodes.
TEST(SimProvider, EveryModuleWithRegistersAnswersItsTypeIdAtItsBase) {
  auto sim = tdcsim::install("current");
  Link l;
  ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
  const auto refs = tdcsim::flatten(sim.instrument().description());
  int checked = 0;
  for (const auto& ref : refs) {
    const auto* kind = tdcsim::findKind(ref.module->type);
    ASSERT_NE(kind, nullptr);
    // Kinds placed without registers have no base address to read and are skipped.
    if (!tdcsim::hasRegisters(kind->placement)) continue;
    const auto [ec, w] = l.read(ref.module->address);
    ASSERT_FALSE(ec) << ref.module->name << ": " << ec.message();
    EXPECT_EQ(w[0], ref.module->typeID) << ref.module->name;
    ++checked;
  }
  // At least 15 reads guards against the skip condition quietly passing nearly every module.
  EXPECT_GE(checked, 15);
}

// The set gathers kinds from both presets, so each kind needs to appear in only one of them.
TEST(SimProvider, PresetCarriesEveryModuleKindOfTheTypeTable) {
  std::set<std::string> kinds;
  for (const char* name : {"current", "legacy"}) {
    const auto d = tdcsim::preset(name);
    for (const auto& ref : tdcsim::flatten(d)) kinds.insert(ref.module->type);
  }
  for (const auto& k : tdcsim::modelKinds()) {
    if (k.key == tdcsim::kGenericKind) continue;  // stands for kinds no preset can carry
    EXPECT_EQ(kinds.count(std::string(k.key)), 1u) << k.key;
  }
}

TEST(SimProvider, HandlesInMetadataArePositionsInTheModuleList) {
  const auto d = tdcsim::preset("current");
  std::map<std::string, const tdcsim::ModuleRef*> byName;
  const auto refs = tdcsim::flatten(d);
  for (const auto& r : refs) byName[r.module->name] = &r;
  EXPECT_EQ(byName.at("tdc")->handle, 1u);  // 0 is the master
  EXPECT_EQ(byName.at("ch0")->handle, 2u);
  EXPECT_EQ(byName.at("ch3")->module->metadata.at(0), 1u);
  EXPECT_EQ(byName.at("ch3")->module->metadata.at(1), 3u);
  // Some metadata words refer to other modules by handle; these must equal the positions flatten
  // assigns.
  const auto& hist1 = byName.at("hist1")->module->metadata;
  EXPECT_EQ(hist1.at(1), byName.at("hist_sync")->handle);
  EXPECT_EQ(hist1.at(2), 1u);
  const auto& thr = byName.at("threshold")->module->metadata;
  EXPECT_EQ(thr.at(1), byName.at("dac_thr")->handle);  // SYNC: on a DAC output too
  EXPECT_EQ(thr.at(5), byName.at("dac_thr")->handle);
  // TDC timing comes from the "tdc" section.
  EXPECT_THAT(byName.at("tdc")->module->metadata,
              ::testing::ElementsAre(4000u, 8u, 10u, 0u, 250000000u, 10u));
  // The flash part name of the updater: 16 characters in 4 words from index 6.
  const auto& upd = byName.at("updater")->module->metadata;
  ASSERT_EQ(upd.size(), 10u);
  EXPECT_EQ(upd[6], 0x53323546u);  // "S25F"
}

TEST(SimProvider, RegistersAreMemoryLikeAndSurviveReopening) {
  auto sim = tdcsim::install("current");
  // The order checker is a plain register block of 0x200 bytes at 0x26000.
  constexpr std::uint32_t base = 0x26000;
  // reg is 0x26100, inside the 0x200-byte block. The burst of four words from 0x261F8 below covers
  // bytes up to 0x26207, so its second half falls past the block.
  const std::uint32_t reg = base + 0x100;
  {
    Link l;
    ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
    EXPECT_EQ(l.read(base + 8).second, std::vector<unsigned>{0});  // never written
    ASSERT_FALSE(l.write(reg, {7, 8, 9}));
    EXPECT_EQ(l.read(reg, 3).second, (std::vector<unsigned>{7, 8, 9}));
    // The type ID word ignores writes; unmapped addresses decode to nobody.
    ASSERT_FALSE(l.write(base, {1}));
    EXPECT_EQ(l.read(base).second[0], 0xF09FAB98u);
    EXPECT_EQ(l.read(0x5000).first, make_error_code(xfer_error::decerr));
    // A burst running off the end of a module into a gap fails as a whole.
    EXPECT_EQ(l.read(base + 0x200 - 8, 4).first, make_error_code(xfer_error::decerr));
    // FIXED bursts repeat one address.
    EXPECT_EQ(l.read(reg, 3, BurstType::FIXED).second, (std::vector<unsigned>{7, 7, 7}));
    // Closing ends the first session. The registers live in the instrument, not in the link, so
    // the second link sees 7, 8, 9 again.
    l.link.close();
  }
  Link again;
  ASSERT_FALSE(again.link.open(sim.device(), {}, 0, 1));
  EXPECT_EQ(again.read(reg, 3).second, (std::vector<unsigned>{7, 8, 9}));
  // Each open counts as a session, so two opens give two.
  EXPECT_EQ(sim.instrument().stats().sessions, 2u);
}

TEST(SimProvider, OneLinkAtATime) {
  auto sim = tdcsim::install("current");
  Link a, b;
  ASSERT_FALSE(a.link.open(sim.device(), {}, 0, 1));
  // The second link is refused with open_failed while the first holds the device; it succeeds once
  // the first closes.
  EXPECT_EQ(b.link.open(sim.device(), {}, 0, 1), make_error_code(hwlinkError::open_failed));
  a.link.close();
  EXPECT_FALSE(b.link.open(sim.device(), {}, 0, 1));
}

TEST(SimProvider, LegacyInstrumentNeedsTheLegacyLink) {
  auto sim = tdcsim::install("legacy");
  Link l;
  auto device = sim.device();
  // The "legacy" preset refuses the normal link with protocol_mismatch, whose numeric value is
  // also pinned to 5.
  const auto ec = l.link.open(device, {}, 0, 1);
  EXPECT_EQ(ec, make_error_code(hwlinkError::protocol_mismatch));
  EXPECT_EQ(ec.value(), 5);
  EXPECT_FALSE(l.link.isConnected());

  // Setting device_class to "legacy" in the description selects the legacy link for the same
  // instrument.
  device["device_class"] = "legacy";
  ASSERT_FALSE(l.link.open(device, {}, 0, 1));
  EXPECT_EQ(l.read(0).second[0], kMasterTID);
}

TEST(SimProvider, CurrentInstrumentRefusesTheLegacyLink) {
  auto sim = tdcsim::install("current");
  Link l;
  auto device = sim.device();
  device["device_class"] = "legacy";
  // The match is checked both ways: a current instrument refuses the legacy link too.
  EXPECT_EQ(l.link.open(device, {}, 0, 1), make_error_code(hwlinkError::protocol_mismatch));
}

TEST(SimProvider, InjectedSlaveErrorHitsOnlyItsRangeAndAccess) {
  auto sim = tdcsim::install("current");
  Link l;
  ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
  // The fault covers 0x25100 to 0x2510F, for reads only, with no count limit.
  const std::uint32_t ttm = 0x25000;
  sim.instrument().injectBusFault(
      {ttm + 0x100, ttm + 0x10F, xfer_error::slverr, tdcsim::Access::read, std::nullopt});

  EXPECT_EQ(l.read(ttm + 0x104).first, make_error_code(xfer_error::slverr));
  // Eight words from 0x250F0 cover bytes up to 0x2510F and reach into the fault range. Four words
  // end at 0x250FF, just before it.
  EXPECT_EQ(l.read(ttm + 0xF0, 8).first, make_error_code(xfer_error::slverr));  // overlaps
  EXPECT_FALSE(l.read(ttm + 0xF0, 4).first);                                    // ends before
  EXPECT_FALSE(l.write(ttm + 0x104, {1}));                                      // reads only
  // Clearing removes every injected fault, so the same read then succeeds.
  sim.instrument().clearBusFaults();
  EXPECT_FALSE(l.read(ttm + 0x104).first);
}

TEST(SimProvider, CountedFaultFromTheDescriptionRecovers) {
  auto d = tdcsim::parseDescription(R"({
    "tdc": {"period_ps": 4000, "fine_bits": 10, "channels": 2},
    "modules": [{"name": "xadc", "type": "xadc", "address": "0x1000"}],
    "faults": {"bus_errors": [
      {"address": "0x1200", "error": "slverr", "count": 2},
      {"first": "0x1300", "last": "0x13FF", "error": "timeout", "access": "write"}]}
  })");
  // The first fault fails two reads at 0x1200 and then stops. The second fails only writes
  // anywhere in 0x1300 to 0x13FF, with a time-out.
  auto sim = tdcsim::install(std::move(d));
  Link l;
  ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
  // Bounds how long the link waits on each transfer below, including the write that times out.
  l.link.setTimeout(20ms);
  EXPECT_EQ(l.read(0x1200).first, make_error_code(xfer_error::slverr));
  EXPECT_EQ(l.read(0x1200).first, make_error_code(xfer_error::slverr));
  EXPECT_FALSE(l.read(0x1200).first);
  EXPECT_EQ(l.write(0x1340, {1}), make_error_code(xfer_error::timeout));
  EXPECT_FALSE(l.read(0x1340).first);
}

TEST(SimProvider, DisconnectAtASimulatedTimeReachesTheStatusHandler) {
  auto d = manualClock();
  // kPsPerSecond suggests simulated time counts picoseconds, so this disconnects at two simulated
  // seconds.
  d.faults.disconnect_at = 2 * tdcsim::kPsPerSecond;
  auto sim = tdcsim::install(std::move(d));
  Link l;
  ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
  auto& inst = sim.instrument();

  // One second in, the instrument is still connected. Advancing to exactly two seconds triggers
  // the disconnect.
  inst.advance(tdcsim::kPsPerSecond);
  EXPECT_TRUE(inst.isConnected());
  EXPECT_FALSE(l.read(0).first);

  inst.advance(tdcsim::kPsPerSecond);
  EXPECT_FALSE(inst.isConnected());
  // The link learns of the disconnect through its status handler, asynchronously, so the test
  // waits on the recorded statuses.
  EXPECT_TRUE(l.events.waitStatus(QOR_DISCONNECTED));
  EXPECT_FALSE(l.link.isConnected());
  EXPECT_EQ(l.read(0).first, std::make_error_code(std::errc::not_connected));
  EXPECT_EQ(l.write(0x25100, {1}), std::make_error_code(std::errc::not_connected));
}

TEST(SimProvider, DisconnectNowEndsTransfersAndReopeningConnectsAgain) {
  auto sim = tdcsim::install("current");
  Link l;
  ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
  // disconnect() acts at once, without waiting for simulated time.
  sim.instrument().disconnect();
  EXPECT_TRUE(l.events.waitStatus(QOR_DISCONNECTED));
  EXPECT_EQ(l.read(0).first, std::make_error_code(std::errc::not_connected));
  // The device is back: a new open starts a new session.
  ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
  EXPECT_EQ(l.read(0).second[0], kMasterTID);
}

// Device-initiated traffic, driven the way a firmware model drives it.
class FirmwareTraffic : public ::testing::Test {
 protected:
  // Runs in manual-clock mode, so nothing fires until a test advances time.
  void SetUp() override {
    sim_ = tdcsim::install(manualClock());
    ASSERT_FALSE(l_.link.open(sim_.device(), {}, 0, 1));
    // Pushes into 0x20100 to 0x201FF arrive at the first handler, and dropped pushes in that range
    // arrive at the second. Both record under mutex_ and notify.
    ASSERT_FALSE(l_.link.setRangeCallback(
        0x20100, 0x201FF,
        [this](unsigned address, std::unique_ptr<hwlink_ext::word_vector> w, BurstType,
               std::error_code, unsigned) {
          std::lock_guard lock(mutex_);
          pushes_.emplace_back(address, *w);
          cv_.notify_all();
        },
        [this](unsigned first, unsigned last, BurstType, std::error_code ec, unsigned) {
          std::lock_guard lock(mutex_);
          dropped_.push_back({first, last, ec});
          cv_.notify_all();
        }));
    // Blocks on stream 4 are recorded the same way.
    ASSERT_FALSE(hwlink_ext::setStreamCallback(
        l_.link, 4, [this](std::uint8_t, std::unique_ptr<hwlink_ext::word_vector> w) {
          std::lock_guard lock(mutex_);
          blocks_.push_back(*w);
          cv_.notify_all();
        }));
  }

  // Waits with mutex_ held for the predicate, up to kWait.
  template <typename P>
  bool waitFor(P p) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, p);
  }

  // Every millisecond from the first: one push to the counter block, one stream block.
  void startActivity(int blocks) {
    sim_.instrument().withFirmware([&](tdcsim::Firmware& fw) {
      auto n = std::make_shared<unsigned>(0);
      auto id = std::make_shared<tdcsim::Firmware::TimerId>(0);
      *id = fw.every(1'000'000'000, 1'000'000'000, [&fw, n, id, blocks] {
        ++*n;
        fw.push(0x20100, {*n, 2 * *n});
        fw.stream(4, std::vector<std::uint32_t>(8, 0));
        if (*n == static_cast<unsigned>(blocks)) fw.cancel(*id);
      });
      return *id;
    });
  }

  struct Dropped {
    unsigned first, last;
    std::error_code ec;
  };
  tdcsim::Installation sim_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<unsigned, std::vector<unsigned>>> pushes_;
  std::vector<Dropped> dropped_;
  std::vector<std::vector<unsigned>> blocks_;
  Link l_;  // last: its handlers write the members above until it is gone
};

TEST_F(FirmwareTraffic, TimersRunAtTheirSimulatedTimes) {
  startActivity(10);
  auto& inst = sim_.instrument();
  // 999'999'999 stops one unit short of the first run. One more unit reaches it exactly.
  inst.advance(999'999'999);
  EXPECT_EQ(inst.stats().pushes, 0u);
  inst.advance(1);
  EXPECT_EQ(inst.stats().pushes, 1u);
  inst.advance(20'000'000'000);  // the timer cancels itself after the tenth run
  EXPECT_EQ(inst.stats().pushes, 10u);
  // Delivery to the handlers is asynchronous, so the counts are waited for. The last push is run
  // 10's {10, 20}.
  ASSERT_TRUE(waitFor([&] { return pushes_.size() == 10 && blocks_.size() == 10; }));
  EXPECT_EQ(pushes_.back(), (std::pair<unsigned, std::vector<unsigned>>{0x20100, {10, 20}}));
}

TEST_F(FirmwareTraffic, DroppedPushesAreReportedToTheRangeEventHandler) {
  // With these arguments the first two pushes are dropped. The first push delivered is then run
  // 3's {3, 6}.
  sim_.instrument().dropPushes(0.0, 2);
  startActivity(5);
  sim_.instrument().advance(5'000'000'000);
  ASSERT_TRUE(waitFor([&] { return pushes_.size() == 3 && dropped_.size() == 2; }));
  EXPECT_EQ(pushes_.front().second, (std::vector<unsigned>{3, 6}));
  EXPECT_EQ(dropped_[0].first, 0x20100u);
  // A dropped push of two words at 0x20100 spans byte addresses 0x20100 and 0x20104.
  EXPECT_EQ(dropped_[0].last, 0x20104u);
  EXPECT_EQ(dropped_[0].ec, std::make_error_code(std::errc::no_buffer_space));
}

TEST_F(FirmwareTraffic, CorruptedStreamWordsHaveOneBitFlipped) {
  // With these arguments, three stream words are corrupted in total across the two blocks.
  sim_.instrument().corruptStream(0.0, 3, 4);
  startActivity(2);
  sim_.instrument().advance(2'000'000'000);
  ASSERT_TRUE(waitFor([&] { return blocks_.size() == 2; }));
  int flipped = 0;
  // Every block is sent as zeros, so any non-zero word must be a corrupted one, and corruption
  // flips exactly one bit.
  for (const auto& block : blocks_) {
    for (unsigned w : block) {
      if (w != 0) {
        EXPECT_EQ(std::popcount(w), 1);
        ++flipped;
      }
    }
  }
  EXPECT_EQ(flipped, 3);
  EXPECT_EQ(sim_.instrument().stats().wordsCorrupted, 3u);
}

TEST(SimProvider, ScaledClockRunsFasterThanTheWall) {
  auto d = tdcsim::preset("current");
  // Scale 1000 runs simulated time a thousand times faster than the wall clock.
  d.time_scale = 1000;
  auto sim = tdcsim::install(std::move(d));
  Link l;
  ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
  std::promise<tdcsim::SimTime> fired;
  const auto wallStart = std::chrono::steady_clock::now();
  sim.instrument().withFirmware([&](tdcsim::Firmware& fw) {
    // The callback reports fw.now() when it fires, which must be at least the one simulated second
    // it was scheduled for.
    return fw.schedule(tdcsim::kPsPerSecond, [&fired, &fw] { fired.set_value(fw.now()); });
  });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_GE(f.get(), tdcsim::kPsPerSecond);
  // One simulated second at scale 1000 is a millisecond of wall time; the bound only rules out
  // an unscaled clock.
  EXPECT_LT(std::chrono::steady_clock::now() - wallStart, 900ms);
}

TEST(SimProvider, InstallsADescriptionFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tdcsim-test-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(path);
    std::string text = tdcsim::presetJson("current");
    // 9 is the length of "VTDC-0001". The serial is changed so the device shown can only have come
    // from this file.
    text.replace(text.find("VTDC-0001"), 9, "FILE-0001");
    out << text;
  }
  auto sim = tdcsim::install(path.string());
  // The file is removed right after install, and the later open still works, so installing does
  // not need the file afterwards.
  std::filesystem::remove(path);
  EXPECT_EQ(sim.device().at("serial_number"), "FILE-0001");
  Link l;
  ASSERT_FALSE(l.link.open(sim.device(), {}, 0, 1));
  EXPECT_EQ(l.read(0).second[0], kMasterTID);

  try {
    // A missing file is reported as a DescriptionError whose message says the file cannot be read.
    tdcsim::install("/nonexistent/instrument.json");
    FAIL() << "a missing file was accepted";
  } catch (const tdcsim::DescriptionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot read"));
  }
}

TEST(SimProvider, GateExponentsUpToTheHistogrammersLimitAreAccepted) {
  // Checks both ends of the accepted range, 0 and the limit. The tdc module's fourth metadata word
  // repeats the gate exponent, since a mismatch is refused.
  for (const std::uint32_t exponent : {0u, tdcsim::Limits::kMaxGateExponent}) {
    const auto d = tdcsim::parseDescription(
        R"({"tdc": {"period_ps": 4000, "fine_bits": 10, "channels": 4, "gate_exponent": )" +
        std::to_string(exponent) +
        R"(}, "modules": [{"type": "tdc", "address": 4096, "metadata": [4000, 4, 10, )" +
        std::to_string(exponent) + R"(, 1000]}]})");
    EXPECT_EQ(d.tdc.gate_exponent, exponent);
  }
}

// ---------------------------------------------------------------------------------------------
// Descriptions that cannot be used

struct BadCase {
  const char* what;
  std::string json;
  const char* message;
};

// extra is inserted after the modules array inside the top-level object, so a non-empty extra must
// begin with a comma.
std::string withModules(const std::string& modules, const std::string& extra = "") {
  return R"({"tdc": {"period_ps": 4000, "fine_bits": 10, "channels": 4}, "modules": [)" + modules +
         "]" + extra + "}";
}

class BadDescription : public ::testing::TestWithParam<BadCase> {};

// Catching runtime_error and then checking the dynamic type means a different runtime_error fails
// the test instead of escaping it.
TEST_P(BadDescription, IsRefusedWithAMessageNamingTheProblem) {
  try {
    tdcsim::parseDescription(GetParam().json);
    FAIL() << "accepted: " << GetParam().what;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(dynamic_cast<const tdcsim::DescriptionError*>(&e), nullptr);
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDescription,
    ::testing::Values(
        BadCase{"bad JSON", "{\"tdc\": ", "bad JSON"},
        BadCase{"not an object", "[1, 2]", "expected an object"},
        BadCase{"unknown type", withModules(R"({"type": "flux_capacitor", "address": 4096})"),
                "unknown module type \"flux_capacitor\""},
        BadCase{"unknown type ID", withModules(R"({"type": "0x12345678", "address": 4096})"),
                "unknown module type"},
        BadCase{"overlap",
                withModules(R"({"name": "hist0", "type": "histogrammer", "address": "0x2800"},
                               {"name": "ttm0", "type": "ttm", "address": "0x3000"})"),
                "module 'ttm0' at 0x00003000 overlaps 'hist0' at 0x00002800"},
        BadCase{"overlap with the tree image", withModules(R"({"type": "ttm", "address": 16})"),
                "overlaps 'master' at 0x00000000"},
        BadCase{"missing address", withModules(R"({"name": "x", "type": "ttm"})"),
                "missing field 'address'"},
        BadCase{"missing tdc", R"({"modules": []})", "missing field 'tdc'"},
        BadCase{"missing modules", R"({"tdc": {"period_ps": 1, "fine_bits": 0, "channels": 1}})",
                "missing field 'modules'"},
        BadCase{"missing period", R"({"tdc": {"fine_bits": 0, "channels": 1}, "modules": []})",
                "missing field 'period_ps'"},
        BadCase{"unknown field", withModules(R"({"type": "ttm", "adress": 4096})"),
                "unknown field 'adress'"},
        BadCase{
            "handle to nobody",
            withModules(R"({"type": "ttm", "address": 4096, "metadata": [{"handle": "tdc9"}]})"),
            "handle to unknown module 'tdc9'"},
        BadCase{"duplicate name", withModules(R"({"name": "a", "type": "xadc", "address": 4096},
                               {"name": "a", "type": "xadc", "address": 8192})"),
                "two modules are named 'a'"},
        BadCase{"register outside", withModules(R"({"name": "t", "type": "ttm", "address": 4096,
                                "registers": {"0x400": 1}})"),
                "outside its register space"},
        BadCase{"huge module",
                withModules(R"({"type": "ttm", "address": 4096, "size": "0x40000000"})"),
                "exceeds"},
        BadCase{"past 4 GiB", withModules(R"({"type": "ttm", "address": "0xFFFFFF00"})"),
                "beyond 4 GiB"},
        BadCase{"size on a virtual module",
                withModules(R"({"type": "threshold", "address": 4096, "size": 16})"),
                "size must be 0"},
        BadCase{"two chips on one bus address",
                withModules(R"({"type": "iic", "address": "0x40000", "children": [
                                 {"name": "d1", "type": "ad56xx", "address": 12},
                                 {"name": "d2", "type": "iic_memory", "address": 12}]})"),
                "collides with 'd1'"},
        BadCase{"deep JSON", std::string(100, '[') + std::string(100, ']'), "nested deeper"},
        BadCase{"too many modules",
                [] {
                  // 1100 modules spaced 0x400 apart from 0x100000 never overlap, so the only limit
                  // crossed is the 1024-module count.
                  std::string m;
                  for (int i = 0; i < 1100; ++i) {
                    m += (i ? "," : "") + std::string(R"({"type": "xadc", "address": )") +
                         std::to_string(0x100000 + i * 0x400) + "}";
                  }
                  return withModules(m);
                }(),
                "more than 1024 modules"},
        BadCase{"tdc metadata disagrees",
                withModules(R"({"type": "tdc", "address": 4096, "metadata": [5000, 4, 10]})"),
                "disagrees with tdc.period_ps"},
        BadCase{"gate exponent beyond the histogrammer's",
                R"({"tdc": {"period_ps": 4000, "fine_bits": 10, "channels": 4,
                            "gate_exponent": 21}, "modules": []})",
                "tdc.gate_exponent: 21 out of range 0..20"},
        BadCase{
            "tdc metadata with another gate exponent",
            withModules(R"({"type": "tdc", "address": 4096, "metadata": [4000, 4, 10, 30, 1000]})"),
            "metadata[3] = 30 disagrees with tdc.gate_exponent = 0"},
        BadCase{"channel out of range",
                withModules("", R"(, "signals": {"channels": [{"channel": 4, "rate_hz": 1}]})"),
                "channel 4 does not exist"},
        BadCase{"pair probability", withModules("", R"(, "signals": {"pairs": [
                    {"a": 1, "b": 2, "delay_ps": 5, "probability": 2}]})"),
                "must not exceed 1"},
        BadCase{"fault error name",
                withModules("", R"(, "faults": {"bus_errors": [{"address": 0, "error": "oops"}]})"),
                "is not one of slverr, decerr, timeout"},
        BadCase{"negative rate", withModules("", R"(, "signals": {"defaults": {"rate_hz": -3}})"),
                "must not be negative"},
        BadCase{"bad number", withModules(R"({"type": "ttm", "address": "0x12G"})"),
                "is not a number"},
        BadCase{"bad version", withModules(R"({"type": "ttm", "address": 4096, "version": "two"})"),
                "is not a version"},
        BadCase{"too large", std::string(tdcsim::Limits::kMaxTextBytes + 1, ' '), "larger than"}));

}  // namespace
