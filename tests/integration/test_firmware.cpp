// Firmware updates end to end on the virtual instrument: bitstreams written through the
// updaters read back from the flash model, the chip's block protection, and a status that the
// firmware pushes after the host stopped waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "../support/bitfile.h"
#include "../support/logcapture.h"
#include "models/bitstream_updater.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "modules/bitstreamupdater/spimemory.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;
using namespace tdc_test;

namespace {

std::istringstream streamOf(const Bytes& bytes) {
  return std::istringstream(std::string(bytes.begin(), bytes.end()));
}

class Firmware : public ::testing::Test {
 protected:
  // Opens the preset after `change` edited its description.
  template <typename Change>
  void open(const std::string& preset, Change change) {
    description = tdcsim::preset(preset);
    change(description);
    sim = tdcsim::install(description);
    ASSERT_FALSE(backend.open(description.serial_number, 1000ms).first);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* u = dynamic_cast<BitstreamUpdaterModule*>(m.get())) updater = u;
    }
    ASSERT_NE(updater, nullptr);
  }
  void open(const std::string& preset = "current") {
    open(preset, [](tdcsim::Description&) {});
  }
  void TearDown() override { backend.close(); }

  template <typename Model>
  Model& model() {
    auto* m = dynamic_cast<Model*>(sim.instrument().module("updater"));
    EXPECT_NE(m, nullptr);
    return *m;
  }
  SPIMemory::S25FL064L& chip() { return dynamic_cast<SPIMemory::S25FL064L&>(*updater); }

  tdcsim::Description description;
  tdcsim::Installation sim;
  TDCBackend backend;
  BitstreamUpdaterModule* updater = nullptr;
};

TEST_F(Firmware, BitstreamReadsBackByteForByte) {
  constexpr std::uint32_t kImageStart = 0x21100;  // not on a block or sector boundary
  open("current", [](tdcsim::Description& d) {
    for (auto& m : d.modules) {
      if (m.name == "updater") m.metadata[4] = kImageStart;
    }
  });
  // Data just below the image belongs to someone else.
  const Bytes below = patternData(0x1100, 9);
  model<tdcsim::UpdaterV4Model>().flash().program(0x20000, below.data(), below.size());

  const Bytes data = patternData(70000, 1);  // crosses a block boundary
  auto in = streamOf(makeBitfile(data));
  EXPECT_FALSE(updater->write(in, BitstreamUpdaterModule::AUTO));
  EXPECT_EQ(chip().read(kImageStart, data.size()), data);
  EXPECT_EQ(chip().read(0x20000, below.size()), below);
  EXPECT_EQ(model<tdcsim::UpdaterV4Model>().flash().read(kImageStart + data.size(), 16),
            Bytes(16, 0xFF));
  EXPECT_GE(updater->progress(), data.size());
}

TEST_F(Firmware, FlashModelAllocatesOnlyWhatIsWritten) {
  open("current", [](tdcsim::Description& d) {
    for (auto& m : d.modules) {
      if (m.name == "updater") m.metadata[0] = 128u << 20;
    }
  });
  auto& flash = model<tdcsim::UpdaterV4Model>().flash();
  EXPECT_EQ(flash.size(), 128u << 20);
  EXPECT_EQ(flash.allocatedChunks(), 0u);
  EXPECT_FALSE(chip().write(0x7000000, patternData(300), true));
  EXPECT_EQ(flash.allocatedChunks(), 1u);
  EXPECT_EQ(chip().read(0x7000000, 300), patternData(300));
}

TEST_F(Firmware, ProtectedRegionCantBeErasedUnlessUnlocked) {
  open();
  auto& m = model<tdcsim::UpdaterV4Model>();
  m.protection().sr1 = 0x04;  // BP = 1: the top 128 KiB
  const std::uint32_t top = (8u << 20) - 0x10000;
  const Bytes kept = patternData(256, 5);
  m.flash().program(top, kept.data(), kept.size());

  EXPECT_EQ(chip().getProtectedRegion(), (std::pair{0x7E0000u, 0x800000u}));
  EXPECT_EQ(chip().rangeErase(top, top + 0x10000),
            make_error_code(BitstreamUpdaterModule_v4::error::spi_erase));
  EXPECT_EQ(chip().write(top, patternData(16), false),
            make_error_code(BitstreamUpdaterModule_v4::error::spi_write));
  EXPECT_THROW(chip().setProtectedRegion(0, 0), std::runtime_error);
  EXPECT_EQ(chip().read(top, kept.size()), kept);

  chip().unlocked = true;
  chip().setProtectedRegion(0, 0);
  EXPECT_EQ(chip().getProtectedRegion(), (std::pair{0u, 0u}));
  EXPECT_FALSE(chip().rangeErase(top, top + 0x10000));
  EXPECT_EQ(chip().read(top, kept.size()), Bytes(kept.size(), 0xFF));
  // And back: the chip protects the bottom 256 KiB now.
  chip().setProtectedRegion(0, 0x40000);
  EXPECT_EQ(m.protection().region(8u << 20), (std::pair{std::uint64_t{0}, std::uint64_t{0x40000}}));
}

TEST_F(Firmware, LateStatusIsSurvived) {
  open();
  auto& v4 = chip();
  // The status comes 300 ms late: after the time-out (200 ms), while the next request still
  // waits for it (up to one more time-out).
  v4.requestTimeout = 200ms;
  const tdcsim::SimTime late = tdcsim::kPsPerSecond * 3 / 10;
  model<tdcsim::UpdaterV4Model>().delayNextStatus(late);
  LogCapture log(vizeroLog::WARN);
  const tdcsim::SimTime sent = sim.instrument().now();
  EXPECT_THROW(v4.read(0, 16), std::runtime_error);
  EXPECT_EQ(log.errors().at(0), "Timed out while waiting response");
  // Keep working past the time of the late status, then once more.
  const Bytes data = patternData(512, 2);
  EXPECT_FALSE(v4.write(0x1000, data, true));
  while (sim.instrument().now() < sent + late + tdcsim::kPsPerSecond / 10) {
    ASSERT_EQ(v4.read(0x1000, data.size()), data);
  }
  EXPECT_EQ(v4.read(0x1000, data.size()), data);
  EXPECT_FALSE(v4.sectorErase(0x1000));
  EXPECT_EQ(v4.read(0x1000, 4), Bytes(4, 0xFF));
  // The late status was dropped: by the next request that waited for it or, when a loaded host
  // let it arrive between requests, as a status nobody consumed. Either way it is said once.
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_THAT(
      log.warnings().front(),
      testing::AnyOf("Discarding a status that arrived after its request timed out",
                     "Received status from hardware, but previous status was not consumed"));
}

TEST_F(Firmware, LegacyUpdaterWritesTheImage) {
  open("legacy");
  auto* v3 = dynamic_cast<BitstreamUpdaterModule_v3*>(updater);
  ASSERT_NE(v3, nullptr);
  v3->timing = {1ms, 0us, 1ms};  // the model needs no pauses
  const Bytes data = patternData(1000, 4);
  auto in = streamOf(makeBitfile(data));
  EXPECT_FALSE(v3->write(in, BitstreamUpdaterModule::BIT));
  EXPECT_EQ(v3->progress(), 1024u);
  auto& m = model<tdcsim::UpdaterV3Model>();
  EXPECT_EQ(m.imagesCompleted(), 1u);
  EXPECT_EQ(m.imageLength(), 1024u);
  Bytes expected = data;
  expected.resize(1024, 0xFF);
  EXPECT_EQ(m.flash().read(0, 1024), expected);
}

}  // namespace
