// The firmware-write service on the virtual instrument: every refusal before anything is erased,
// the chip's protection back after a failure and after a stop, the read-back, and the texts that
// say what the flash holds after a cut write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "../support/bitfile.h"
#include "firmwarewrite.h"
#include "instrument.h"
#include "models/bitstream_updater.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "modules/tdcmastermodule.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;
using namespace tdc_test;
using ::testing::HasSubstr;

namespace {

using V4 = BitstreamUpdaterModule_v4;

// A virtual instrument opened with its updater and master module.
struct Rig {
  // Builds the instrument description from the named preset and lets the test change it before
  // installing, so faults added here (such as bus faults) are already in place when the backend
  // opens the instrument. Open's result must have a false first member. The updater and master are
  // then found among the loaded modules by dynamic cast. If none matches, the pointer stays null,
  // which the refusal test asserts against.
  template <typename Change>
  Rig(const std::string& preset, Change change) {
    description = tdcsim::preset(preset);
    change(description);
    sim = tdcsim::install(description);
    EXPECT_FALSE(backend.open(description.serial_number, 1000ms).first);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* u = dynamic_cast<BitstreamUpdaterModule*>(m.get())) updater = u;
      if (auto* t = dynamic_cast<TDCMasterModule*>(m.get())) master = t;
    }
    // Only the version 3 updater has these timings. Shortening them keeps the legacy cases fast
    // against the model.
    if (auto* v3 = dynamic_cast<BitstreamUpdaterModule_v3*>(updater)) {
      v3->timing = {1ms, 0us, 1ms};  // the model needs no pauses
    }
  }
  // Delegates with a change that does nothing, so `Rig rig;` opens the "current" preset as it
  // comes.
  explicit Rig(const std::string& preset = "current") : Rig(preset, [](tdcsim::Description&) {}) {}
  // The destructor body runs before the members are destroyed, so the backend is closed while
  // `sim` still exists.
  ~Rig() { backend.close(); }

  template <typename Model>
  Model& model() {
    // Looks up the simulated module called "updater" and casts it to the requested model type.
    // Asking for the wrong model type (V4 on the legacy preset) records a test failure.
    auto* m = dynamic_cast<Model*>(sim.instrument().module("updater"));
    EXPECT_NE(m, nullptr);
    return *m;
  }
  // A reference dynamic_cast throws std::bad_cast if the updater is not version 4. Every test here
  // calls it only on the "current" preset.
  V4& chip() { return dynamic_cast<V4&>(*updater); }

  tdcsim::Description description;
  tdcsim::Installation sim;
  TDCBackend backend;
  // Non-owning pointers into the modules the backend loaded. They are valid only while `backend`
  // is open.
  BitstreamUpdaterModule* updater = nullptr;
  TDCMasterModule* master = nullptr;
};

class FirmwareWrite : public ::testing::Test {
 protected:
  // Deletes every file `save` wrote. The result of std::remove is ignored, so a name recorded
  // twice (the refusal loop saves "refused.bin" per case) does no harm.
  void TearDown() override {
    for (const auto& f : files) std::remove(f.c_str());
  }

  std::string save(const std::string& name, const Bytes& bytes) {
    // The process id in the name keeps concurrent test processes sharing TempDir from overwriting
    // each other's files.
    const std::string path =
        ::testing::TempDir() + "tdc_fw_" + std::to_string(::getpid()) + "_" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    files.push_back(path);
    return path;
  }

  // Options that confirm and note the question and the progress calls.
  tdc::FirmwareWriteOptions confirmed(const Rig& rig) {
    // `confirm` records the question and returns without throwing, which counts as a yes.
    // `progress` records each call and returns true, so the write carries on.
    tdc::FirmwareWriteOptions o;
    o.master = rig.master;
    o.confirm = [this](const tdc::FirmwareQuestion& q) { question = q; };
    o.progress = [this](std::uint64_t done, std::uint64_t total) {
      progress.emplace_back(done, total);
      return true;
    };
    return o;
  }

  std::vector<std::string> files;
  std::optional<tdc::FirmwareQuestion> question;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// Each check refuses before anything is erased: the flash, its protection and the updater are
// as they were, and nobody was asked.
TEST_F(FirmwareWrite, EveryCheckRefusesBeforeAnythingIsErased) {
  // Wording for a command-line tool: the option texts replace the default ones and the unprotect
  // hint is dropped. The expected messages below show the difference, e.g. "--format bin" versus
  // "unprotect=True".
  tdc::FirmwareWording tool;
  tool.formatBin = "--format bin";
  tool.address = "--address";
  tool.unprotect.clear();
  const tdc::FirmwareWording python;
  struct Case {
    const char* name;
    const char* preset;
    std::optional<Bytes> file;  // none: no file at all
    BitstreamUpdaterModule::fileFormat format;
    std::function<void(tdc::FirmwareWriteOptions&)> change;
    // Held by reference. It binds to `tool` or `python`, both of which outlive `cases`.
    const tdc::FirmwareWording& wording;
    const char* said;
  };
  const Bytes raw = patternData(4096, 3);
  // A valid bitfile cut to 600 bytes, so its header declares more data than the file holds.
  Bytes damaged = makeBitfile(patternData(1000));
  damaged.resize(600);
  const auto none = [](tdc::FirmwareWriteOptions&) {};
  // Returns an option change that sets the write address. This lets one case table cover each
  // address check.
  const auto at = [](std::int64_t a) {
    return [a](tdc::FirmwareWriteOptions& o) { o.address = a; };
  };
  const Case cases[] = {
      {"missing file", "current", std::nullopt, BitstreamUpdaterModule::AUTO, none, python,
       ": can't open the file"},
      {"raw data as a bitfile", "current", raw, BitstreamUpdaterModule::BIT, none, python,
       ": not a bitfile (Invalid bitfile header)"},
      {"damaged bitfile", "current", damaged, BitstreamUpdaterModule::AUTO, none, tool,
       ": damaged bitfile header (Bitfile data length exceeds the file); nothing written. Pass "
       "--format bin to write the file raw, header and all"},
      {"empty file", "current", Bytes{}, BitstreamUpdaterModule::AUTO, none, python,
       ": no configuration data"},
      {"an address for the version 3 updater", "legacy", raw, BitstreamUpdaterModule::AUTO, at(0),
       tool, "--address: the updater (version 3) writes the image where it wants"},
      {"a negative address", "current", raw, BitstreamUpdaterModule::AUTO, at(-1), python,
       "address -1 is not a flash address"},
      {"an address beyond 32 bits", "current", raw, BitstreamUpdaterModule::AUTO, at(0x100000000LL),
       python, "address 4294967296 is not a flash address"},
      {"past the end of the flash", "current", raw, BitstreamUpdaterModule::AUTO, at(0x7FF800),
       python, "the image (4096 bytes) does not fit in the flash (8388608 bytes) from 0x007ff800"},
      {"into the protected region", "current", raw, BitstreamUpdaterModule::AUTO, at(0x7DF800),
       python,
       "the image 0x007df800-0x007e0800 runs into the protected region 0x007e0000-0x00800000; "
       "nothing was erased. unprotect=True lifts the protection for the write"},
      {"not confirmed", "current", raw, BitstreamUpdaterModule::AUTO,
       [](tdc::FirmwareWriteOptions& o) {
         // Refuses by throwing, with a text that starts with the request. The expected "no:
         // writing " therefore proves the request was built and passed in.
         o.confirm = [](const tdc::FirmwareQuestion& q) {
           throw std::runtime_error("no: " + q.request);
         };
       },
       python, "no: writing "},
      {"no one to confirm", "current", raw, BitstreamUpdaterModule::AUTO,
       [](tdc::FirmwareWriteOptions& o) { o.confirm = nullptr; }, python,
       "(raw data, 4096 bytes) into the configuration flash at 0x00000000 replaces the "
       "instrument's firmware: not confirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instrument per case, so no case sees flash or protection left by another.
    Rig rig(c.preset);
    ASSERT_NE(rig.updater, nullptr);
    // The "missing file" case points at a name that is never saved.
    const std::string path =
        c.file ? save("refused.bin", *c.file) : ::testing::TempDir() + "tdc_fw_none.bit";
    const bool v4 = dynamic_cast<V4*>(rig.updater) != nullptr;
    Bytes before;
    std::uint8_t protection = 0;
    if (v4) {
      // Something where any of the images would go, and below the protected region.
      auto& m = rig.model<tdcsim::UpdaterV4Model>();
      // Two 128 KiB (0x20000) patterns are written through the model directly, bypassing the
      // updater and its protection. Any erase or program a refused write did would then change the
      // snapshot.
      const Bytes kept = patternData(0x20000, 9);
      m.flash().program(0, kept.data(), kept.size());
      m.flash().program(0x7D0000, kept.data(), kept.size());
      // 8u << 20 is 8388608 bytes, the whole flash as the "past the end" message states it.
      before = m.flash().read(0, 8u << 20);
      // Snapshot of status register byte sr1, which holds the block-protection setting that must
      // survive every refusal.
      protection = m.protection().sr1;
    }
    auto options = confirmed(rig);
    options.wording = c.wording;
    // Applied after the wording, so a case's own change (such as removing `confirm`) wins.
    c.change(options);
    progress.clear();
    question.reset();
    try {
      // File cases are refused here, by checkFirmwareFile. Address and confirmation cases pass
      // this check and are refused by writeFirmware.
      const auto image = tdc::checkFirmwareFile(path, c.format, c.wording);
      tdc::writeFirmware(*rig.updater, image, options);
      ADD_FAILURE() << "written";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.said));
    }
    // A refusal must come before the first progress call and before anything is asked. The
    // throwing `confirm` never stores a question, so `question` stays empty in every case.
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(question.has_value());
    EXPECT_EQ(rig.updater->progress(), 0u);
    if (v4) {
      auto& m = rig.model<tdcsim::UpdaterV4Model>();
      EXPECT_TRUE(m.flash().read(0, 8u << 20) == before);
      EXPECT_EQ(m.protection().sr1, protection);
    } else {
      EXPECT_EQ(rig.model<tdcsim::UpdaterV3Model>().imagesCompleted(), 0u);
    }
  }
}

// `first` and `last` are set to the same address, so the fault covers a single updater register:
// write accesses only, with the given error and optional disconnect.
tdcsim::BusFault updaterFault(std::uint32_t offset, bool disconnect, std::uint64_t skip) {
  tdcsim::BusFault f;
  f.first = f.last = 0x2A000 + offset;  // the current preset's updater
  f.error = xfer_error::slverr;
  f.disconnect = disconnect;
  f.access = tdcsim::Access::write;
  f.remaining = 1;
  f.skip = skip;
  return f;
}

// A write that goes through: the image read back, progress on the calling thread from 0 to the
// whole image, one question that names the file and what it replaces.
TEST_F(FirmwareWrite, WritesReadsBackAndReportsProgressOnTheCallingThread) {
  const Bytes data = patternData(70000, 1);  // crosses a block boundary
  struct Case {
    const char* preset;
    Bytes file;
    // The configuration data length, not the file size. For a bitfile the header is not written,
    // so 70000 is expected rather than `file.size()`.
    std::uint64_t length;
    // Unset for the legacy updater, whose write gives no read-back verdict.
    std::optional<bool> verified;
    const char* file_text;
  };
  const Case cases[] = {
      {"current", makeBitfile(data), data.size(), true,
       "design tdc_top, part 7a100tfgg484, built 2024-05-31 17:48:37, 70000 bytes"},
      {"legacy", patternData(1000, 4), 1000, std::nullopt,
       "raw data, 1000 bytes, no design name, part or date (no bitfile header: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    Rig rig(c.preset);
    const std::string path = save("image.bit", c.file);
    progress.clear();
    // Collects the id of every thread the progress callback runs on. It must end up holding only
    // the test's own thread.
    std::set<std::thread::id> threads;
    auto options = confirmed(rig);
    // A short reporting interval makes several progress calls likely even for a small image.
    options.interval = 1ms;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      progress.emplace_back(done, total);
      threads.insert(std::this_thread::get_id());
      return true;
    };
    const auto image = tdc::checkFirmwareFile(path, BitstreamUpdaterModule::AUTO);
    const auto result = tdc::writeFirmware(*rig.updater, image, options);
    EXPECT_TRUE(result.ok()) << tdc::firmwareFailure(result);
    EXPECT_EQ(tdc::firmwareFailure(result), "");
    EXPECT_EQ(result.written, c.length);
    EXPECT_EQ(result.verified, c.verified);
    EXPECT_FALSE(result.protectionLifted);
    ASSERT_TRUE(question.has_value());
    EXPECT_THAT(question->file, HasSubstr(c.file_text));
    EXPECT_THAT(question->instrument,
                testing::MatchesRegex("firmware .*, built [0-9-]+ [0-9:]+ UTC"));
    // The summary is assembled from the path and the other two question texts, so any change to
    // one shows here.
    EXPECT_EQ(question->summary, "writing " + path + " (" + question->file +
                                     ") over the instrument's " + question->instrument);
    // No address option was set, so the prompt names address 0, printed as 8 hex digits.
    EXPECT_THAT(question->prompt, testing::EndsWith("at 0x00000000? [y/N] "));
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    // The first call comes before anything is written, (0, total), and the last reports the whole
    // image. With `total` fixed, sorting the pairs checks that `done` never goes back.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>{0, c.length}));
    EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{c.length, c.length}));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    if (c.verified) {
      // Compares with the configuration data, not the file: the bitfile header must not reach the
      // flash.
      EXPECT_EQ(rig.chip().read(0, data.size()), data);
    }
  }
}

// A write cut by a failing page program or by a disconnect says what the flash holds now and how
// to get out of it; the protection lifted for it is back in place (or said not to be).
TEST_F(FirmwareWrite, ACutWriteSaysWhatTheFlashHoldsAndPutsTheProtectionBack) {
  struct Case {
    const char* name;
    bool disconnect;
    const char* sentences;  // after "writing PATH "
    const char* clauses;
  };
  const Case cases[] = {
      {"program fails", false,
       "failed after 512 of 4096 bytes (the updater reported an error; the log says which): the "
       "flash now holds a partial image at 0x007e0000 and the instrument will not configure from "
       "it. Write the file again before powering it off; if it no longer answers, reprogram the "
       "flash over JTAG; the protection 0x007e0000-0x00800000 is back in place",
       "failed (the updater reported an error; the log says which): the flash now holds a partial "
       "image at 0x007e0000 (512 of 4096 bytes written) and the instrument will not configure "
       "from it; write the file again before powering it off; if it no longer answers, reprogram "
       "the flash over JTAG; the protection 0x007e0000-0x00800000 is back in place"},
      {"the instrument goes away", true,
       "failed after 512 of 4096 bytes (the instrument disconnected): the flash now holds a "
       "partial image at 0x007e0000 and the instrument will not configure from it. Reconnect it "
       "and write the file again before powering it off; if it no longer answers, reprogram the "
       "flash over JTAG; flash protection 0x007e0000-0x00800000 could not be restored: the "
       "instrument is disconnected",
       "failed (the instrument disconnected): the flash now holds a partial image at 0x007e0000 "
       "(512 of 4096 bytes written) and the instrument will not configure from it; reconnect it "
       "and write the file again before powering it off; if it no longer answers, reprogram the "
       "flash over JTAG; flash protection 0x007e0000-0x00800000 could not be restored: the "
       "instrument is disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("current", [&](tdcsim::Description& d) {
      // Installed before opening, on the page-program request register, with `skip` 2. The
      // expected texts then report 512 of 4096 bytes written when the fault hits.
      d.faults.bus.push_back(updaterFault(V4::V4_REQ_PROGRAM, c.disconnect, 2));
    });
    const std::string path = save("cut.bin", patternData(4096, 2));
    auto options = confirmed(rig);
    // 0x7E0000 is the start of the protected region 0x7E0000-0x800000. Without `unprotect` this
    // would be refused like the refusal test's case, and with it the request announces lifting the
    // protection.
    options.address = 0x7E0000;
    options.unprotect = true;
    const auto result = tdc::writeFirmware(
        *rig.updater, tdc::checkFirmwareFile(path, BitstreamUpdaterModule::AUTO), options);
    ASSERT_TRUE(question.has_value());
    EXPECT_THAT(question->request,
                HasSubstr("at 0x007e0000 (lifting the protection of 0x007e0000-0x00800000)"));
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.disconnected, c.disconnect);
    EXPECT_TRUE(result.protectionLifted);
    EXPECT_EQ(tdc::firmwareFailure(result), "writing " + path + " " + c.sentences);
    tdc::FirmwareWording clauses;
    clauses.clauses = true;
    // Same facts, joined as clauses with "(512 of 4096 bytes written)" moved after the address.
    EXPECT_EQ(tdc::firmwareFailure(result, clauses), "writing " + path + " " + c.clauses);
    EXPECT_FALSE(rig.chip().unlocked);
    if (!c.disconnect) {
      // Checked only when the instrument is still connected. After a disconnect the message itself
      // says the protection could not be restored.
      EXPECT_EQ(rig.chip().getProtectedRegion(), (std::pair{0x7E0000u, 0x800000u}));
    }
  }
}

// The instrument goes away while the image is read back: written, but not verified, and said.
TEST_F(FirmwareWrite, AReadBackCutByADisconnectIsNoSuccess) {
  // One whole erase block at 0: the write itself reads no page back.
  Rig rig("current", [](tdcsim::Description& d) {
    // A disconnect on the very first read request (`skip` 0). Because a whole 64 KiB block needs
    // no page read during the write, that first read is the read-back.
    d.faults.bus.push_back(updaterFault(V4::V4_REQ_READ, true, 0));
  });
  const std::string path = save("readback.bin", patternData(0x10000, 4));
  const auto result = tdc::writeFirmware(
      *rig.updater, tdc::checkFirmwareFile(path, BitstreamUpdaterModule::AUTO), confirmed(rig));
  EXPECT_TRUE(result.complete);
  EXPECT_TRUE(result.disconnected);
  // `complete` alone is not success: a read-back that never finished leaves `ok()` false.
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(tdc::firmwareFailure(result),
            "wrote " + path + ", but reading it back failed (the instrument disconnected)");
}

// Stopped part way (the progress callback says stop, or throws), the write ends with the
// protection back in place; stopped at its first call, it touches nothing.
TEST_F(FirmwareWrite, AStoppedWriteLeavesTheProtectionRestored) {
  enum class How { answer, exception, before };
  for (const How how : {How::answer, How::exception, How::before}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Block protection over the upper 4 MiB: room for an image long enough to be stopped.
    Rig rig("current", [](tdcsim::Description& d) {
      for (auto& m : d.modules) {
        // The description's updater register 0x40 is preset before opening. The assertion below
        // confirms that it protects 0x400000-0x800000.
        if (m.name == "updater") m.registers[0x40] = 0x18;
      }
    });
    ASSERT_EQ(rig.chip().getProtectedRegion(), (std::pair{0x400000u, 0x800000u}));
    const Bytes kept = patternData(0x100000, 5);
    // 1 MiB of known data inside the protected region. Parts the stopped write never reaches must
    // still hold it.
    rig.model<tdcsim::UpdaterV4Model>().flash().program(0x400000, kept.data(), kept.size());
    const Bytes data = patternData(0x100000, 7);
    const std::string path = save("stopped.bin", data);
    auto options = confirmed(rig);
    options.address = 0x400000;
    options.unprotect = true;
    options.interval = 1ms;
    progress.clear();
    // In `before` mode every call returns false, including the first, so the write stops before it
    // starts. Otherwise the first call is recorded and continues. Further calls with done == 0
    // (still erasing) continue, and the first call with done > 0 either returns false or throws.
    options.progress = [&](std::uint64_t done, std::uint64_t) {
      if (how != How::before) {
        if (done == 0 && progress.empty()) {  // the call before the start
          progress.emplace_back(done, 0);
          return true;
        }
        // Stop once the first pages are in (the erase of each 64 KiB block takes 10 ms).
        if (done == 0) return true;
        if (how == How::exception) throw std::runtime_error("stop");
      }
      return false;
    };
    const auto image = tdc::checkFirmwareFile(path, BitstreamUpdaterModule::AUTO);
    tdc::FirmwareWriteResult result;
    if (how == How::exception) {
      // The exception escapes writeFirmware, and `result` stays default-constructed. That is why
      // the result checks below skip this mode.
      EXPECT_THROW(tdc::writeFirmware(*rig.updater, image, options), std::runtime_error);
    } else {
      result = tdc::writeFirmware(*rig.updater, image, options);
      EXPECT_TRUE(result.stopped) << tdc::firmwareFailure(result);
      EXPECT_FALSE(result.complete);
      EXPECT_FALSE(result.ok());
    }
    // Whichever way the write stopped, the lifted protection is back and the chip is locked again.
    EXPECT_EQ(rig.chip().getProtectedRegion(), (std::pair{0x400000u, 0x800000u}));
    EXPECT_FALSE(rig.chip().unlocked);
    // The end of the image was never written.
    EXPECT_EQ(rig.chip().read(0x400000 + 0xFF000, 0x1000), Bytes(kept.end() - 0x1000, kept.end()));
    if (how == How::before) {
      EXPECT_EQ(rig.chip().read(0x400000, kept.size()), kept);
      EXPECT_EQ(tdc::firmwareFailure(result),
                "writing " + path + " was stopped before it started; the flash was not touched");
    } else if (how == How::answer) {
      EXPECT_GT(result.written, 0u);
      EXPECT_LT(result.written, data.size());
      EXPECT_THAT(
          tdc::firmwareFailure(result),
          testing::AllOf(HasSubstr(" bytes (interrupted): the flash now holds a partial image "
                                   "at 0x00400000"),
                         testing::EndsWith("; the protection 0x00400000-0x00800000 is "
                                           "back in place")));
    }
  }
}

// The read-back names the first flash byte that differs from the file.
TEST_F(FirmwareWrite, ReadBackFindsTheFirstByteThatDiffers) {
  Rig rig;
  const Bytes data = patternData(100000, 1);
  const std::string path = save("verify.bit", makeBitfile(data));
  auto options = confirmed(rig);
  // 0x10100 does not start an erase block, so the write has to keep the 0x100 bytes in front of
  // it.
  options.address = 0x10100;
  const auto image = tdc::checkFirmwareFile(path, BitstreamUpdaterModule::AUTO);
  ASSERT_TRUE(tdc::writeFirmware(*rig.updater, image, options).ok());
  EXPECT_EQ(tdc::firstDifference(rig.chip(), image, 0x10100), std::nullopt);
  // Programming clears bits: the byte at 70000 loses its set bits.
  ASSERT_NE(data[70000], 0);
  const std::uint8_t zero = 0;
  // Programming can only clear bits, so writing 0 over a nonzero byte changes it.
  rig.model<tdcsim::UpdaterV4Model>().flash().program(0x10100 + 70000, &zero, 1);
  // Worked number: 0x10100 + 70000 (0x11170) is flash address 0x21270, the first differing byte.
  EXPECT_EQ(tdc::firstDifference(rig.chip(), image, 0x10100), 0x10100u + 70000u);
  // Comparing against the wrong base shifts the image by 0x100 bytes, and the comparison already
  // differs at its first byte, 0x10000.
  EXPECT_EQ(tdc::firstDifference(rig.chip(), image, 0x10000), 0x10000u);

  // A file replaced while its image is written (the write keeps reading the file it opened)
  // reads back different: the write says where, with the file's name.
  Bytes changed = data;
  // Flipping all bits guarantees byte 5000 differs between the old and new file.
  changed[5000] ^= 0xFF;
  const std::string replacement = save("verify.new", makeBitfile(changed));
  bool replaced = false;
  options.progress = [&](std::uint64_t, std::uint64_t) {
    if (!replaced) {  // the call before the start
      replaced = true;
      // On the first progress call, before anything is written, the new file is renamed over
      // `path`. The write's data and its read-back then disagree at byte 5000.
      EXPECT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
    }
    return true;
  };
  const auto result = tdc::writeFirmware(*rig.updater, image, options);
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(result.verified, false);
  EXPECT_EQ(result.mismatch, 0x10100u + 5000u);
  // 0x10100 + 5000 = 0x11488, shown in the same 8-digit hex form as the addresses in the other
  // messages.
  EXPECT_EQ(tdc::firmwareFailure(result),
            "read-back differs from " + path + " at flash address 0x00011488");
}

}  // namespace
