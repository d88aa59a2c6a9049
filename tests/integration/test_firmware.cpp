// Firmware updates end to end on the virtual instrument: bitstreams written through the
// updaters read back from the flash model, the chip's block protection, and a status that the
// firmware pushes after the host stopped waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <unistd.h>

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

constexpr std::uint32_t kUpdater = 0x2A000;  // the current preset's updater
using V4 = BitstreamUpdaterModule_v4;

tdcsim::BusFault busFault(std::uint32_t offset, tdcsim::Access access, std::uint64_t count,
                          std::uint64_t skip = 0) {
  tdcsim::BusFault f;
  f.first = f.last = kUpdater + offset;
  f.error = xfer_error::slverr;
  f.access = access;
  f.remaining = count;
  f.skip = skip;
  return f;
}

// A seekable stream of `size` bytes that makes them up as they are read and counts them.
class MadeUpStream : public std::streambuf {
 public:
  explicit MadeUpStream(std::uint64_t size) : size_(size), buffer_(4096, '\xA5') {}
  std::uint64_t delivered = 0;

 protected:
  int_type underflow() override {
    if (pos_ >= size_) return traits_type::eof();
    const auto n =
        static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(buffer_.size(), size_ - pos_));
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    pos_ += static_cast<std::uint64_t>(n);
    delivered += static_cast<std::uint64_t>(n);
    return traits_type::to_int_type(buffer_[0]);
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const auto here = static_cast<off_type>(pos_) - (egptr() - gptr());
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? here
                                                      : static_cast<off_type>(size_);
    return seekpos(pos_type(base + off), std::ios_base::in);
  }
  pos_type seekpos(pos_type p, std::ios_base::openmode) override {
    if (static_cast<off_type>(p) < 0 || static_cast<std::uint64_t>(p) > size_) return -1;
    pos_ = static_cast<std::uint64_t>(p);
    setg(nullptr, nullptr, nullptr);
    return p;
  }

 private:
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::vector<char> buffer_;
};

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

// Lifting the protection is scoped: an erase that fails while saving the head of an unaligned
// range (a bus error on the page buffer) leaves the chip protected again.
TEST_F(Firmware, ProtectionIsBackAfterAFailedUnlockedErase) {
  open("current", [](tdcsim::Description& d) {
    d.faults.bus.push_back(busFault(V4::V4_PAGE_BUFFER, tdcsim::Access::read, 1));
  });
  auto& m = model<tdcsim::UpdaterV4Model>();
  const std::uint8_t bits = m.protection().sr1;
  {
    V4::ProtectionLift lift(chip());
    EXPECT_EQ(chip().getProtectedRegion(), (std::pair{0u, 0u}));
    EXPECT_THROW(chip().rangeErase(0x7F0100, 0x7F0200), std::runtime_error);
  }
  EXPECT_EQ(m.protection().sr1, bits);
  EXPECT_EQ(chip().getProtectedRegion(), (std::pair{0x7E0000u, 0x800000u}));
  EXPECT_FALSE(chip().unlocked);
  EXPECT_EQ(chip().rangeErase(0x7F0000, 0x800000), make_error_code(V4::error::spi_erase));
}

// The second write of the status register (the restore) fails on the bus: said, not hidden.
TEST_F(Firmware, FailedProtectionRestoreIsReported) {
  open("current", [](tdcsim::Description& d) {
    d.faults.bus.push_back(busFault(V4::V4_REQ_REG_WRITE, tdcsim::Access::write, 1, 1));
  });
  V4::ProtectionLift lift(chip());
  EXPECT_FALSE(chip().rangeErase(0x7F0000, 0x800000));
  try {
    lift.restore();
    ADD_FAILURE() << "the restore was reported as done";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("Flash protection 0x007e0000-0x00800000 could not "
                                              "be restored: "));
  }
  EXPECT_FALSE(chip().unlocked);
  EXPECT_EQ(chip().getProtectedRegion(), (std::pair{0u, 0u}));
}

// The instrument goes away while the protection is lifted: the restore can't happen, and says so.
TEST_F(Firmware, ProtectionRestoreAfterADisconnectIsReportedAsFailed) {
  open();
  V4::ProtectionLift lift(chip());
  sim.instrument().disconnect();
  EXPECT_THROW(chip().rangeErase(0x7F0000, 0x800000), xfer_defs::device_disconnected);
  try {
    lift.restore();
    ADD_FAILURE() << "the restore was reported as done";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Flash protection 0x007e0000-0x00800000 could not be restored: the instrument is "
                 "disconnected");
  }
  EXPECT_FALSE(chip().unlocked);
}

// An image that runs into the protected region is refused before anything is erased.
TEST_F(Firmware, ImageIntoTheProtectedRegionErasesNothing) {
  open();
  auto& m = model<tdcsim::UpdaterV4Model>();
  const Bytes kept = patternData(0x20000, 3);
  m.flash().program(0x7C0000, kept.data(), kept.size());
  auto in = streamOf(patternData(0x30000, 1));  // 0x7C0000-0x7F0000; protected from 0x7E0000
  LogCapture log(vizeroLog::ERR);
  EXPECT_TRUE(chip().write(in, BitstreamUpdaterModule::BIN, 0x7C0000));
  EXPECT_EQ(m.flash().read(0x7C0000, kept.size()), kept);
  EXPECT_EQ(chip().progress(), 0u);
  ASSERT_FALSE(log.errors().empty());
  EXPECT_THAT(log.errors().front(), testing::HasSubstr("runs into the protected region "
                                                       "0x007e0000-0x00800000"));
}

// An image larger than the flash is refused from the stream's length, before any of it is read
// (a 3 GiB file must not be read, let alone held, to learn that).
TEST_F(Firmware, OversizedImageIsRefusedBeforeItIsRead) {
  open();
  auto& m = model<tdcsim::UpdaterV4Model>();
  const Bytes kept = patternData(4096, 7);
  m.flash().program(0, kept.data(), kept.size());
  MadeUpStream huge(3ull << 30);
  std::istream in(&huge);
  EXPECT_TRUE(chip().write(in, BitstreamUpdaterModule::BIN, 0));
  EXPECT_EQ(huge.delivered, 0u);
  EXPECT_EQ(m.flash().read(0, kept.size()), kept);
}

// A write cut after its first pages says that the flash holds a partial image.
TEST_F(Firmware, CutWriteSaysTheFlashHoldsAPartialImage) {
  open("current", [](tdcsim::Description& d) {
    d.faults.bus.push_back(busFault(V4::V4_REQ_PROGRAM, tdcsim::Access::write, 1, 2));
  });
  auto in = streamOf(makeBitfile(patternData(1000, 1)));
  LogCapture log(vizeroLog::ERR);
  EXPECT_TRUE(updater->write(in, BitstreamUpdaterModule::AUTO));
  EXPECT_EQ(updater->progress(), 512u);
  const auto errors = log.errors();
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
    return e.find("The flash now holds a partial image from 0x00000000 (512 bytes programmed)") !=
           std::string::npos;
  })) << testing::PrintToString(errors);
}

// An image at an address that is not sector-aligned erases no byte outside itself.
TEST_F(Firmware, UnalignedImageKeepsTheBytesAroundIt) {
  struct Case {
    std::uint32_t offset;  // in a 256 KiB window of its own
    std::size_t size;
  };
  open();
  auto& flash = model<tdcsim::UpdaterV4Model>().flash();
  constexpr std::uint32_t kWindow = 0x40000;
  const Case cases[] = {{0x1100, 0x1000}, {0x1100, 0x10000}, {0xFF00, 0x300}, {0x20000, 0x800}};
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const Case c = cases[i];
    const std::uint32_t base = i * kWindow;
    SCOPED_TRACE(testing::Message()
                 << std::hex << "image at 0x" << base + c.offset << ", 0x" << c.size << " bytes");
    const Bytes around = patternData(kWindow, static_cast<std::uint8_t>(9 + i));
    flash.program(base, around.data(), around.size());
    const Bytes image = patternData(c.size, 1);
    auto in = streamOf(image);
    EXPECT_FALSE(chip().write(in, BitstreamUpdaterModule::BIN, base + c.offset));
    Bytes expected = around;
    std::copy(image.begin(), image.end(), expected.begin() + c.offset);
    const Bytes now = flash.read(base, kWindow);
    const auto diff = std::mismatch(now.begin(), now.end(), expected.begin());
    EXPECT_TRUE(diff.first == now.end())
        << "first difference at 0x" << std::hex << base + (diff.first - now.begin());
  }
}

// The bytes that an erase could not put back are saved to a file of their own each time; a file
// already there under the name is someone else's and stays as it is.
TEST_F(Firmware, RescueFilesGetUniqueNames) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("tdc-rescue-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  const std::filesystem::path fixed = dir / "tdc-flash-0x00001000-0x00001100.bin";
  std::ofstream(fixed) << "mine";

  open("current", [](tdcsim::Description& d) {
    // Every page program fails: the saved head can't go back.
    d.faults.bus.push_back(busFault(V4::V4_REQ_PROGRAM, tdcsim::Access::write, 2));
  });
  auto& flash = model<tdcsim::UpdaterV4Model>().flash();
  const Bytes head = patternData(0x100, 5);
  for (int i = 0; i < 2; ++i) {
    flash.program(0x1000, head.data(), head.size());
    EXPECT_TRUE(chip().rangeErase(0x1100, 0x1200));
  }
  backend.close();
  if (oldTmp) {
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  std::ifstream mine(fixed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
  std::set<std::string> rescued;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path() == fixed) continue;
    EXPECT_THAT(entry.path().filename().string(),
                testing::StartsWith("tdc-flash-0x00001000-0x00001100-"));
    std::ifstream f(entry.path(), std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), head);
    rescued.insert(entry.path().string());
  }
  EXPECT_EQ(rescued.size(), 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
