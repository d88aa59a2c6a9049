// A recording as a list of sinks on the virtual instrument: every sink's files read back with
// the tags the acquisition delivered, a sink refused up front leaves every file as it was, and a
// sink that fails mid-way ends the recording with the files complete up to then.
//
// The instrument runs on a manual clock: advance() returns once the firmware sent everything
// due, so nothing here sleeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "../support/recordingfiles.h"
#include "models/ttmmodel.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "photonhdf5.h"
#include "provider.h"
#include "series.h"
#include "tagsinks.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;
using tdcformats::RecordingPlan;
using tdcformats::RecordingRefused;
using tdcformats::SinkKind;
using M = TTMModule::measurement;

namespace {

constexpr tdcsim::SimTime kMs = 1'000'000'000;  // ps

// A sink of the test's own: keeps what it gets, and fails at batch `failAt` (0: never).
class Kept : public tdcformats::TagSink {
 public:
  explicit Kept(std::vector<M>& into, std::size_t failAt = 0) : into_(into), failAt_(failAt) {}
  void open(std::size_t, TTMModule*, bool) override {}
  // Batches are counted from 1, and the failing batch throws before it is stored, so into_ ends
  // with the first failAt − 1 batches.
  bool write(std::span<const M> batch, std::uint64_t) override {
    if (++batches_ == failAt_) throw std::runtime_error("disk full");
    into_.insert(into_.end(), batch.begin(), batch.end());
    return true;
  }
  // Reports as failed once the failing batch was reached; `tags` is what was kept before it.
  tdcformats::SinkResult close(std::optional<std::uint64_t>, bool) override {
    tdcformats::SinkResult r;
    r.tags = into_.size();
    r.failed = failAt_ != 0 && batches_ >= failAt_;
    return r;
  }

 private:
  // A reference: the test's vector must outlive the sink.
  std::vector<M>& into_;
  std::size_t failAt_;
  std::size_t batches_ = 0;
};

class RecordingSinks : public testsupport::FolderTest {
 protected:
  RecordingSinks() : FolderTest("sinks") {}

  // Channels 1 to 3 at 200 kHz each, with noise, sync and pairs off, on a manual clock.
  void SetUp() override {
    FolderTest::SetUp();
    auto d = tdcsim::preset("current");
    d.time_scale = 0;
    for (unsigned int c = 0; c < d.signals.channels.size(); ++c) {
      d.signals.channels[c].noise_rate_hz = 0;
      d.signals.channels[c].rate_hz = c >= 1 && c <= 3 ? 2e5 : 0;
    }
    d.signals.sync.period_ps = 0;
    d.signals.pairs.clear();
    // The serial is copied before `d` is moved into install().
    const std::string serial = d.serial_number;
    sim = tdcsim::install(std::move(d));
    ASSERT_FALSE(backend.open(serial, 1000ms).first);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* t = dynamic_cast<TTMModule*>(m.get()); t && !ttm) ttm = t;
      if (auto* t = dynamic_cast<TDCModule*>(m.get()); t && !tdc) tdc = t;
    }
    ASSERT_TRUE(ttm && tdc);
  }

  // Tags channels 1 to 3 for `ms` simulated milliseconds into the recording; returns what the
  // acquisition delivered, in order.
  std::vector<M> acquire(tdcformats::Recording& recording, int ms) {
    std::vector<M> delivered;
    std::mutex mutex;
    // Takes a view of each batch, copies it under the mutex for the return value, then hands the
    // same span to the recording.
    ttm->enable_view(
        [&](std::span<const M> v) {
          {
            std::lock_guard lock(mutex);
            delivered.insert(delivered.end(), v.begin(), v.end());
          }
          recording.write(v);
        },
        TTMModule::HW_LSB,
        {{1, TDCChannel::RISING}, {2, TDCChannel::RISING}, {3, TDCChannel::RISING}},
        TDCChannel::NONE);
    for (int i = 0; i < ms; ++i) sim.instrument().advance(kMs);
    ttm->disable();
    // Waits for the worker to finish every callback, so `delivered` is complete when returned.
    EXPECT_TRUE(ttm->queue_waitEmpty(2000ms));
    std::lock_guard lock(mutex);
    return delivered;
  }

  // Reads the listed files, in the order given, as one series.
  static std::vector<M> readBack(const std::vector<std::string>& files) {
    tdcformats::Series s(files);
    return testsupport::readAll(s);
  }
  // Skips empty lines, '#' lines and any line not parsed as channel,edge,time. 'F' means falling
  // and any other edge letter rising, for example "2,R,1500" gives channel 2 rising at 1500.
  static std::vector<M> readCsv(const std::vector<std::string>& files) {
    std::vector<M> tags;
    for (const auto& f : files) {
      std::ifstream in(f);
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        unsigned channel = 0;
        char edge = 0;
        unsigned long long time = 0;
        if (std::sscanf(line.c_str(), "%u,%c,%llu", &channel, &edge, &time) != 3) continue;
        tags.emplace_back(static_cast<std::uint8_t>(channel),
                          edge == 'F' ? TDCChannel::FALLING : TDCChannel::RISING, time);
      }
    }
    return tags;
  }
  // Sorted, so before-and-after comparisons do not depend on directory order.
  std::vector<std::string> filesInFolder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  tdcsim::Installation sim;
  TDCBackend backend;
  TTMModule* ttm = nullptr;
  TDCModule* tdc = nullptr;
};

// Compares only channel, edge and timestamp, in order.
bool same(const std::vector<M>& a, const std::vector<M>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].channel != b[i].channel || a[i].edge != b[i].edge || a[i].timestamp != b[i].timestamp)
      return false;
  }
  return true;
}

TEST_F(RecordingSinks, EverySinkOfACombinationHoldsTheTagsDelivered) {
  struct Case {
    const char* name;
    bool binary, rotating, csv, hdf5;
  };
  const std::vector<Case> cases = {
      {"binary", true, false, false, false},    {"rotating", true, true, false, false},
      {"csv", false, false, true, false},       {"hdf5", false, false, false, true},
      {"binary+csv", true, false, true, false}, {"all", true, true, true, true},
  };
  // Each case starts from an empty folder and ends with a Kept sink after the file sinks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    RecordingPlan plan;
    if (c.binary) {
      plan.binary(c.rotating ? path("run_{:02d}.ttm") : path("run.ttm"),
                  c.rotating ? tdcformats::Rotation{50, 20'000, 0s} : tdcformats::Rotation{});
    }
    if (c.csv) plan.csv(path("run.csv"));
    if (c.hdf5) {
      plan.hdf5(path("run.h5"),
                tdcformats::photonHdf5InfoOf(*tdc, *ttm, TTMModule::HW_LSB, false, "VTDC"));
    }
    std::vector<M> kept;
    plan.add(std::make_unique<Kept>(kept));
    // Counted before start(); the result must report one entry per sink.
    const std::size_t sinks = plan.size();
    auto recording = plan.start(ttm);
    const auto delivered = acquire(*recording, 20);
    // Progress is read before close().
    const auto progress = recording->progress();
    const auto result = recording->close(ttm->lost_events());
    ASSERT_GT(delivered.size(), 1000u);
    // Progress is the first binary or CSV sink's files and bytes.
    if (c.binary || c.csv) {
      EXPECT_EQ(progress.first, result.sinks.front().files.size());
      EXPECT_EQ(progress.second, result.sinks.front().bytes);
    }
    ASSERT_EQ(result.sinks.size(), sinks);
    EXPECT_EQ(result.failure(), nullptr);
    EXPECT_TRUE(same(kept, delivered));
    for (const auto& s : result.sinks) {
      SCOPED_TRACE(tdcformats::sinkKindName(s.kind));
      // The test's own sink has no files or byte counts to check.
      if (s.kind == SinkKind::Other) continue;
      EXPECT_EQ(s.tags, delivered.size());
      EXPECT_EQ(s.unstored, 0u);
      ASSERT_FALSE(s.files.empty());
      if (c.rotating && s.kind == SinkKind::Binary) {
        EXPECT_GT(s.files.size(), 2u);
      }
      std::uint64_t bytes = 0;
      for (const auto& f : s.files) bytes += std::filesystem::file_size(f);
      // What the tags took (a binary file's header is not counted).
      EXPECT_GT(s.bytes, 0u);
      // Headers are not counted, so the bytes reported never exceed the files' sizes. For binary
      // sinks they equal records × RECORD_BYTES.
      EXPECT_LE(s.bytes, bytes);
      if (s.kind == SinkKind::Binary) {
        EXPECT_EQ(s.bytes, s.tags * TTMModule::file_writer::RECORD_BYTES);
      }
      EXPECT_TRUE(same(s.kind == SinkKind::Csv ? readCsv(s.files) : readBack(s.files), delivered));
    }
  }
}

TEST_F(RecordingSinks, ASinkRefusedUpFrontTouchesNoFile) {
  // Files of an earlier recording, and a folder that is not there.
  for (const char* name : {"old.ttm", "old_03.ttm", "old.h5"}) {
    // Placeholder content whose survival is checked after each refusal.
    std::ofstream(path(name)) << "earlier";
  }
  struct Case {
    std::string refused;  // the sink at fault, last in the plan
    bool pattern;
    RecordingRefused::Reason reason;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {path("old.ttm"), false, RecordingRefused::Reason::Exists, path("old.ttm")},
      {path("old_{:02d}.ttm"), true, RecordingRefused::Reason::Exists, path("old_03.ttm")},
      {path("old.h5"), false, RecordingRefused::Reason::Exists, path("old.h5")},
      {path("new.h5"), false, RecordingRefused::Reason::BadName, path("new.h5")},
      {path("none/new.ttm"), false, RecordingRefused::Reason::NotWritable, path("none/new.ttm")},
      {path("none/n_{}.ttm"), true, RecordingRefused::Reason::NotWritable, path("none")},
      {path("n_{:c}.ttm"), true, RecordingRefused::Reason::BadName, path("n_{:c}.ttm")},
  };
  const auto before = filesInFolder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    RecordingPlan plan;
    // Two acceptable sinks come first, so the refused one is sink 2 counted from 0.
    plan.binary(path("new.ttm")).csv(path("new.csv"));
    // The "new.h5" BadName case goes to a binary sink, since an .h5 name for binary tags is
    // refused.
    if (c.refused.ends_with(".h5") && c.reason != RecordingRefused::Reason::BadName) {
      plan.hdf5(c.refused, tdcformats::photonHdf5InfoOf(*tdc, *ttm, TTMModule::HW_LSB, false, ""));
    } else {
      // A binary sink (an .h5 name for binary tags says another format).
      plan.binary(c.refused, tdcformats::Rotation{static_cast<std::uint16_t>(c.pattern ? 10 : 1)});
    }
    try {
      plan.start(ttm);
      ADD_FAILURE() << "not refused";
    } catch (const RecordingRefused& e) {
      EXPECT_EQ(e.reason, c.reason) << e.what();
      EXPECT_EQ(e.sink, 2u);
      EXPECT_EQ(e.subject, c.subject);
      if (c.reason != RecordingRefused::Reason::BadName) {
        // firstFile is the name of the first file the refused sink would have written.
        EXPECT_EQ(e.firstFile, ttmfile::fileName(c.refused, c.pattern ? 10 : 1, 0));
      }
      if (c.reason == RecordingRefused::Reason::Exists) {
        EXPECT_EQ(std::string(e.what()), ttmfile::existingFileMessage(c.subject));
      }
    }
    // A refused plan creates no file and changes none.
    EXPECT_EQ(filesInFolder(), before);
    for (const char* name : {"old.ttm", "old_03.ttm", "old.h5"}) {
      std::ifstream in(path(name));
      std::string text;
      in >> text;
      EXPECT_EQ(text, "earlier") << name;
    }
  }
  // With overwrite the same files are replaced.
  RecordingPlan plan;
  // With overwrite set, the existing old.ttm no longer counts as a reason to refuse.
  plan.binary(path("old.ttm")).overwrite(true);
  auto recording = plan.start(ttm);
  const auto delivered = acquire(*recording, 2);
  const auto result = recording->close(ttm->lost_events());
  EXPECT_EQ(result.failure(), nullptr);
  EXPECT_TRUE(same(readBack({path("old.ttm")}), delivered));
}

TEST_F(RecordingSinks, ASinkFailingMidwayEndsTheRecordingWithCompleteFiles) {
  struct Case {
    const char* name;
    bool fullDisk;  // a binary sink on a full device, else a sink of the test's that fails
  };
  for (const Case c : {Case{"sink", false}, Case{"full disk", true}}) {
    SCOPED_TRACE(c.name);
    // This case needs /dev/full, whose writes fail with ENOSPC; without it the case is skipped.
    if (c.fullDisk && !std::filesystem::exists("/dev/full")) continue;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    RecordingPlan plan;
    plan.binary(path("run.ttm"));
    plan.hdf5(path("run.h5"),
              tdcformats::photonHdf5InfoOf(*tdc, *ttm, TTMModule::HW_LSB, false, "VTDC"));
    std::vector<M> kept;
    if (c.fullDisk) {
      // Overwrite is needed because /dev/full already exists.
      plan.binary("/dev/full").overwrite(true);
    } else {
      // The Kept sink throws on its third batch.
      plan.add(std::make_unique<Kept>(kept, 3));
    }
    auto recording = plan.start(ttm);
    const auto delivered = acquire(*recording, 20);
    const auto result = recording->close(ttm->lost_events());
    ASSERT_EQ(result.sinks.size(), 3u);
    const auto* failure = result.failure();
    ASSERT_NE(failure, nullptr);
    // The failure points at the third sink, the one at fault.
    EXPECT_EQ(failure, &result.sinks[2]);
    if (c.fullDisk) {
      EXPECT_EQ(failure->code, std::errc::no_space_on_device);
      EXPECT_EQ(failure->error, std::strerror(ENOSPC));
      // The device's write fails on the writer's thread: the others write on.
      EXPECT_EQ(result.sinks[0].tags, delivered.size());
    } else {
      // The Kept sink's throw ends the recording for all sinks, so sink 0 holds fewer tags than
      // were delivered.
      EXPECT_TRUE(recording->complete());
      EXPECT_LT(result.sinks[0].tags, delivered.size());
    }
    // The files hold what they were given up to then, readable and complete.
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& s = result.sinks[i];
      EXPECT_FALSE(s.failed);
      const auto tags = readBack(s.files);
      ASSERT_EQ(tags.size(), s.tags);
      // Each file sink holds a prefix of the delivered tags, whole and readable.
      EXPECT_TRUE(same(tags, std::vector<M>(delivered.begin(), delivered.begin() + tags.size())));
    }
    // The binary and HDF5 sinks stopped after the same number of tags.
    EXPECT_EQ(result.sinks[0].tags, result.sinks[1].tags);
    if (!c.fullDisk) {
      // The test sink kept a prefix of what was delivered.
      EXPECT_TRUE(same(kept, {delivered.begin(), delivered.begin() + kept.size()}));
    }
  }
}

}  // namespace
