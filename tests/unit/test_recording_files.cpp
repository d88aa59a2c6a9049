// The files of a recording: the names a recording may give (checked before any is made, none
// of an existing file), series with files missing, cuts of records out of time order, an index
// that no longer matches its recording, Photon-HDF5 time units.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "../support/recordingfiles.h"
#include "h5.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "series.h"

namespace fs = std::filesystem;
using tdcformats::Tag;

namespace {

constexpr auto R = TDCChannel::RISING;
constexpr double kTick = 3906.25e-15;  // 4 ns / 2^10

class RecordingFiles : public testsupport::FolderTest {
 protected:
  RecordingFiles() : FolderTest("recfiles") {}

  static void writeBinary(const std::string& p, std::uint64_t fileIndex,
                          const std::vector<Tag>& tags, bool final = false) {
    testsupport::writeBinaryRecording(p, fileIndex, tags, final);
  }
  static std::vector<Tag> tags(std::size_t n, std::uint64_t first, std::uint64_t step) {
    std::vector<Tag> v;
    for (std::size_t i = 0; i < n; ++i)
      v.emplace_back(static_cast<std::uint8_t>(i % 8), R, first + step * i);
    return v;
  }
  static std::vector<Tag> readAll(tdcformats::Series& s, std::size_t batch = 1000) {
    return testsupport::readAll(s, batch);
  }
  static std::string message(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no exception)";
  }
};

// --- names ---

TEST(RecordingNames, APatternIsCheckedBeforeAnyNameIsMade) {
  struct Case {
    std::string path;
    std::uint64_t files;
    const char* refusal;  // nullptr: accepted
  };
  const std::string longPart(256, 'a');
  const std::vector<Case> cases = {
      {"run_{:03d}.ttm", 65535, nullptr},
      {"run_{}.ttm", 2, nullptr},
      {"run_{:>20}.ttm", 10, nullptr},
      {"run_{0:x}_{{x}}.ttm", 10, nullptr},
      {"x{:>1000000000}.ttm", 65535, "1000000000 characters wide; at most 20"},
      {"x{:>99999999999999999999999}.ttm", 2, "too many characters wide"},
      {"x{:021d}.ttm", 2, "at most 20"},
      {"x{:.3}.ttm", 2, "not a file number"},
      {"x{:c}.ttm", 2, "not a file number"},
      {"x{name}.ttm", 2, "not name 'name'"},
      {"x{:{}}.ttm", 2, "field inside"},
      {"x{}{}.ttm", 2, "more than one field"},
      {"x.ttm", 2, "must contain a field"},
      {"x{.ttm", 2, "without its '}'"},
      {"x}.ttm", 2, "without its '{'"},
      {"x{:/>5}.ttm", 2, "can't hold"},
      {longPart + "_{}.ttm", 2, "part of 263 bytes"},
      {longPart, 1, "part of 256 bytes"},
      {std::string(5000, 'a'), 1, "5000 bytes long"},
      {"run.ttm", 0, "1 to 65535 files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(ttmfile::checkFileNames(c.path, c.files));
      continue;
    }
    try {
      ttmfile::checkFileNames(c.path, c.files);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST(RecordingNames, TheWriterRefusesAHugeFieldWithoutMakingIt) {
  EXPECT_THROW(TTMModule::file_writer("x{:>1000000000}.ttm", TTMModule::file_writer::BINARY, false,
                                      nullptr, 65535, 0, std::chrono::seconds(0), {}),
               std::invalid_argument);
}

TEST_F(RecordingFiles, EveryNameOfARotationIsCheckedForAnEarlierFile) {
  // An earlier recording left ser_001 and ser_002 (its first file was removed).
  std::ofstream(path("ser_001.ttm")) << "earlier";
  std::ofstream(path("ser_002.ttm")) << "earlier";
  EXPECT_EQ(ttmfile::existingFile(path("ser_{:03d}.ttm"), 65535), path("ser_001.ttm"));
  EXPECT_EQ(ttmfile::existingFile(path("ser_{:03d}.ttm"), 1), "");  // the literal name
  EXPECT_EQ(ttmfile::existingFile(path("ser_001.ttm"), 1), path("ser_001.ttm"));
  EXPECT_EQ(ttmfile::existingFile(path("other_{:03d}.ttm"), 65535), "");
  // A dangling link counts: writing through it would create a file elsewhere.
  fs::create_symlink(path("nowhere"), path("lnk_000.ttm"));
  EXPECT_EQ(ttmfile::existingFile(path("lnk_{:03d}.ttm"), 3), path("lnk_000.ttm"));
  EXPECT_NE(ttmfile::existingFileMessage("a.ttm").find("a.ttm exists"), std::string::npos);
}

TEST_F(RecordingFiles, ARotationKeepsAFileThatAppearedWhileItRan) {
  // The names were checked before the start; file 1 appears meanwhile.
  const std::string pattern = path("live_{:03d}.ttm");
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    fs::remove(path("live_000.ttm"));
    TTMModule::file_writer w(pattern, TTMModule::file_writer::BINARY, false, nullptr, 3, 1000,
                             std::chrono::seconds(0), {});
    w.keep_existing_files(keep);
    std::ofstream(path("live_001.ttm")) << "another program's";
    w.write(tags(500, 0, 10));
    EXPECT_EQ(w.has_failed(), keep);
    std::ifstream in(path("live_001.ttm"));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text == "another program's", keep);
    if (keep) {
      EXPECT_EQ(w.failure(), std::errc::file_exists);
    }
  }
}

// --- series with files missing ---

TEST_F(RecordingFiles, AFileMissingFromASeriesIsAnErrorNamingItOrSkippedWithAWarning) {
  // Five files of 1000 tags, 100 ticks apart; file 2 is gone.
  std::vector<Tag> kept;
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto v = tags(1000, 100000 * i, 100);
    if (i == 2) continue;
    writeBinary(path(fmt::format("ser_{:03d}.ttm", i)), i, v, i == 4);
    kept.insert(kept.end(), v.begin(), v.end());
  }
  for (const std::string& arg : {path("ser_{:03d}.ttm"), path("ser_*.ttm")}) {
    SCOPED_TRACE(arg);
    const auto files = tdcformats::expandRecording({arg});
    EXPECT_EQ(files.size(), 4u);  // the pattern goes past the gap
    const std::string refusal = message([&] { tdcformats::Series s(files); });
    EXPECT_NE(refusal.find("ser_002.ttm is missing from the recording"), std::string::npos)
        << refusal;
    EXPECT_THROW(tdcformats::Series s(files), tdcformats::MissingFilesError);

    tdcformats::Series::Options o;
    o.skipMissing = true;
    tdcformats::Series s(files, o);
    EXPECT_EQ(readAll(s), kept);
    ASSERT_EQ(s.gaps().size(), 1u);
    const auto& g = s.gaps().front();
    EXPECT_EQ(g.firstIndex, 2u);
    EXPECT_EQ(g.files, 1u);
    // From the last tag of file 1 (199900) to the first of file 3 (300000).
    EXPECT_NEAR(g.seconds, 100100 * kTick, 1e-18);
    // 2000 tags over 2 * 99900 ticks: about 1002 in the gap.
    EXPECT_NEAR(g.tags, 2000.0 / 199800.0 * 100100.0, 1e-6);
    ASSERT_EQ(s.warnings().size(), 1u);
    EXPECT_NE(s.warnings()[0].find("about 1002 tags"), std::string::npos) << s.warnings()[0];
  }
}

TEST_F(RecordingFiles, FilesMissingAtTheStartOrEndOfASeriesAreSaid) {
  // Files 1 to 3 of a recording: its first file is gone, and its last one has no final header.
  for (std::uint64_t i = 1; i < 4; ++i)
    writeBinary(path(fmt::format("end_{:03d}.ttm", i)), i, tags(10, 1000 * i, 10));
  const auto files = tdcformats::expandRecording({path("end_*.ttm")});
  const std::string refusal = message([&] { tdcformats::Series s(files); });
  EXPECT_NE(refusal.find("end_000.ttm is missing from the start of the recording"),
            std::string::npos)
      << refusal;
  tdcformats::Series::Options o;
  o.skipMissing = true;
  tdcformats::Series s(files, o);
  EXPECT_EQ(readAll(s).size(), 30u);
  ASSERT_EQ(s.warnings().size(), 2u);
  EXPECT_NE(s.warnings()[1].find("end_003.ttm has no final header"), std::string::npos)
      << s.warnings()[1];
  // One file alone is what the user asked for, whatever its place in its recording.
  EXPECT_NO_THROW(tdcformats::Series({path("end_002.ttm")}));
}

// --- records out of time order ---

TEST_F(RecordingFiles, ACutOfRecordsOutOfOrderIsExact) {
  // Tags 100 ticks apart, with records moved: some late by up to 5000 ticks, a few very late
  // (the first record of the file comes last), over two files.
  std::mt19937_64 rng(7);
  std::vector<std::vector<Tag>> files(2);
  for (std::size_t f = 0; f < 2; ++f) {
    auto v = tags(20000, 1000 + 2000000 * f, 100);
    for (std::size_t i = 0; i + 50 < v.size(); i += 97) std::swap(v[i], v[i + 1 + rng() % 49]);
    std::rotate(v.begin(), v.begin() + 1, v.end());  // the earliest record last
    files[f] = v;
    writeBinary(path(fmt::format("ooo_{}.ttm", f)), f, v);
  }
  const std::vector<std::string> names = {path("ooo_0.ttm"), path("ooo_1.ttm")};
  struct Cut {
    double from, to;  // ticks after the earliest tag
  };
  for (const Cut& c : std::vector<Cut>{{0, 1e9},
                                       {100000, 200000},
                                       {0, 150},
                                       {1999000, 2000500},
                                       {1999999, 2000001},
                                       {3999000, 5000000}}) {
    SCOPED_TRACE(::testing::Message() << c.from << ".." << c.to);
    tdcformats::Series::Options o;
    o.from = c.from * kTick;
    o.to = c.to * kTick;
    tdcformats::Series s(names, o);
    std::vector<Tag> expected;
    for (const auto& v : files) {
      for (const auto& t : v) {
        const double rel = static_cast<double>(t.timestamp - 1000);
        if (rel >= c.from && rel < c.to) expected.push_back(t);
      }
    }
    EXPECT_EQ(readAll(s), expected);
    EXPECT_EQ(s.origin(), 1000u);
  }
}

// --- the index against its recording ---

TEST_F(RecordingFiles, AnIndexChangedBehindTheRecordingIsBuiltAgainWithAWarning) {
  std::vector<std::string> names;
  std::vector<Tag> all;
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto v = tags(5000, 1000000 * i, 100);
    names.push_back(path(fmt::format("idx_{}.ttm", i)));
    writeBinary(names.back(), i, v, i == 2);
    all.insert(all.end(), v.begin(), v.end());
  }
  { tdcformats::Series build(names); }
  const std::string idx = path(".idx_0.ttm.tdcindex");
  ASSERT_TRUE(fs::exists(idx));
  const auto cut = [&] {
    tdcformats::Series::Options o;
    o.from = 1000000 * kTick;
    o.to = 1200000 * kTick;
    return o;
  };
  std::vector<Tag> expected;
  for (const auto& t : all) {
    if (t.timestamp >= 1000000 && t.timestamp < 1200000) expected.push_back(t);
  }
  {
    tdcformats::Series s(names, cut());
    EXPECT_TRUE(s.indexReused());
    EXPECT_TRUE(s.warnings().empty());
    EXPECT_EQ(readAll(s), expected);
  }
  // The time fields of the second file's line shifted, the recording untouched.
  std::string text;
  {
    std::ifstream in(idx);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string line = fmt::format("{} {}", 1000000, 1000000 + 4999 * 100);
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, line.size(), fmt::format("{} {}", 1100000, 1000000 + 4999 * 100));
  std::ofstream(idx, std::ios::trunc) << text;
  {
    tdcformats::Series s(names, cut());
    EXPECT_FALSE(s.indexReused());
    ASSERT_EQ(s.warnings().size(), 1u);
    EXPECT_NE(s.warnings()[0].find("was not used"), std::string::npos) << s.warnings()[0];
    EXPECT_EQ(readAll(s), expected);
  }
  // A recording rewritten in place with the same size and time stamp: the sample differs.
  const auto stamp = fs::last_write_time(names[1]);
  auto moved = tags(5000, 1000000, 100);
  for (auto& t : moved) t.timestamp += 50;
  writeBinary(names[1], 1, moved);
  fs::last_write_time(names[1], stamp);
  {
    tdcformats::Series s(names, cut());
    EXPECT_FALSE(s.indexReused());
    EXPECT_EQ(s.warnings().size(), 1u);
    std::vector<Tag> now;
    for (const auto& t : moved) {
      if (t.timestamp >= 1000000 && t.timestamp < 1200000) now.push_back(t);
    }
    EXPECT_EQ(readAll(s), now);
  }
}

// --- Photon-HDF5 time units ---

TEST_F(RecordingFiles, APhotonHdf5TimeUnitThatMakesNoSenseIsRefused) {
  namespace h5 = tdcformats::h5;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double unit : {-12.5e-9, 0.0, nan, 1e-30, 10.0}) {
    SCOPED_TRACE(unit);
    const std::string p = path("unit.h5");
    fs::remove(p);
    {
      auto f = h5::createFile(p);
      auto root = h5::openGroup(f, "/");
      h5::writeAttribute(root, "format_name", "Photon-HDF5");
      auto pd = h5::createGroup(f, "photon_data");
      h5::writeArray(pd, "timestamps", std::vector<std::int64_t>{10, 20, 30});
      h5::writeArray(pd, "detectors", std::vector<std::int64_t>{1, 1, 1});
      auto specs = h5::createGroup(pd, "timestamps_specs");
      h5::writeScalar(specs, "timestamps_unit", unit);
    }
    const std::string refusal = message([&] {
      tdcformats::Series::Options o;
      o.from = 1e-9;
      tdcformats::Series s({p}, o);
    });
    EXPECT_NE(refusal.find("timestamps_unit"), std::string::npos) << refusal;
  }
}

}  // namespace
