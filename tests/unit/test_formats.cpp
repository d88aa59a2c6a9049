// Recordings in other formats: Photon-HDF5 written and read back, series read as one, time
// cuts through the index, CSV times.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "../support/recordingfiles.h"
#include "csv.h"
#include "h5.h"
#include "photonhdf5.h"
#include "series.h"

namespace fs = std::filesystem;
using tdcformats::Tag;

namespace {

// Short names for the two edges, used to build the tags that tests write and expect.
constexpr auto R = TDCChannel::RISING;
constexpr auto F = TDCChannel::FALLING;

// Each test's files are named through path() from the FolderTest base, which is given the name
// "formats".
class Formats : public testsupport::FolderTest {
 protected:
  Formats() : FolderTest("formats") {}

  static void writeBinary(const std::string& p, std::uint64_t fileIndex,
                          const std::vector<Tag>& tags, bool final = false) {
    testsupport::writeBinaryRecording(p, fileIndex, tags, final);
  }
  // Builds n tags whose channel cycles through 0 to 7 and whose timestamps rise by step from
  // first. The edge is falling where i % 3 is 0 and rising otherwise. For example, tags(4, 5, 777)
  // gives (0,F,5), (1,R,782), (2,R,1559) and (3,F,2336).
  static std::vector<Tag> tags(std::size_t n, std::uint64_t first, std::uint64_t step) {
    std::vector<Tag> v;
    for (std::size_t i = 0; i < n; ++i) {
      v.emplace_back(static_cast<std::uint8_t>(i % 8), i % 3 ? R : F, first + step * i);
    }
    return v;
  }
  // Reads the whole series in batches of `batch` tags. Tests pass a batch size that does not
  // divide a file's count, so batches span file boundaries.
  static std::vector<Tag> readAll(tdcformats::Series& s, std::size_t batch = 1000) {
    return testsupport::readAll(s, batch);
  }
};

// Bounds are in seconds after the recording's first tag, and an empty optional leaves that side
// open. Tests that check index reuse keep writeIndex true; the others turn it off.
tdcformats::Series::Options cutOptions(std::optional<double> from, std::optional<double> to,
                                       bool writeIndex = true) {
  tdcformats::Series::Options o;
  o.from = from;
  o.to = to;
  o.writeIndex = writeIndex;
  return o;
}

// A tdcPeriodFs of 4000000 split into 2^10 fine steps gives a unit of 4000000 / 1024 = 3906.25 fs.
// The tests expect this value back as the reader's unitSeconds.
TTMFileReader::header timing() {
  TTMFileReader::header h;
  h.headerWords = 10;
  h.acquisitionStartMs = 1700000000000;
  h.tdcPeriodFs = 4000000;
  h.fineBits = 10;
  h.channelCount = 8;
  return h;
}

// The extra tag on channel 127 at 2^62 + 3 tests the largest channel and a timestamp far beyond 32
// bits. The two writes of 1000 and 24001 tags do not line up with the 4096-tag chunks.
TEST_F(Formats, PhotonHdf5GivesBackExactlyTheTagsWritten) {
  auto v = tags(25000, 5, 777);
  v.emplace_back(127, F, (std::uint64_t{1} << 62) + 3);
  // -1 and 4 are both run, so the uncompressed path and the deflated path each round-trip the same
  // tags.
  for (int deflate : {-1, 4}) {
    SCOPED_TRACE(deflate);
    const std::string p = path("x" + std::to_string(deflate) + ".h5");
    {
      tdcformats::PhotonHdf5Info info;
      info.header = timing();
      info.serial = "VTDC-0001";
      info.syncPeriod = 3000;
      info.deflate = deflate;
      info.chunk = 4096;
      tdcformats::PhotonHdf5Writer w(p, info);
      w.write(v.data(), 1000);
      w.write(v.data() + 1000, v.size() - 1000);
      // The count given to close comes back from the reader as header().lostEvents.
      w.close(7);
      EXPECT_EQ(w.count(), v.size());
    }
    ASSERT_TRUE(tdcformats::isHdf5File(p));
    tdcformats::PhotonHdf5Reader r(p);
    EXPECT_EQ(r.count(), v.size());
    EXPECT_DOUBLE_EQ(r.unitSeconds(), 3906.25e-15);
    EXPECT_EQ(r.serial(), "VTDC-0001");
    EXPECT_EQ(r.header().tdcPeriodFs, 4000000u);
    EXPECT_EQ(r.header().fineBits, 10u);
    EXPECT_EQ(r.header().lostEvents, std::optional<std::uint64_t>(7));
    std::vector<Tag> back, part;
    // 25001 tags in blocks of 3000 take nine reads. The ninth read, at 24000, asks past the end,
    // and the equality with v below needs it to return only the 1001 tags that remain.
    for (std::uint64_t at = 0; at < r.count(); at += 3000) {
      r.read(at, 3000, part);
      back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(back, v);
    // The second tag written is first + step = 5 + 777.
    EXPECT_EQ(r.timestampAt(1), 5u + 777u);
  }
}

// The timestamps_unit of 12.5e-9 s is taken as the series unit. Detectors 0, 1 and 1 become
// channels 0, 1 and 1 with rising edges, so the third tag is (1, R, 30).
TEST_F(Formats, AnotherToolsPhotonHdf5ReadsWithItsUnit) {
  // Only the required photon data, no /user group: detectors 0 and 1, unit 12.5 ns.
  const std::string p = path("other.h5");
  {
    // The block ends before the Series opens the file, so the handles made here are gone by the
    // time it is read.
    auto f = tdcformats::h5::createFile(p);
    auto root = tdcformats::h5::openGroup(f, "/");
    tdcformats::h5::writeAttribute(root, "format_name", "Photon-HDF5");
    auto pd = tdcformats::h5::createGroup(f, "photon_data");
    tdcformats::h5::writeArray(pd, "timestamps", std::vector<std::int64_t>{10, 20, 30});
    tdcformats::h5::writeArray(pd, "detectors", std::vector<std::int64_t>{0, 1, 1});
    auto specs = tdcformats::h5::createGroup(pd, "timestamps_specs");
    tdcformats::h5::writeScalar(specs, "timestamps_unit", 12.5e-9);
  }
  tdcformats::Series s({p});
  EXPECT_NEAR(s.unitSeconds(), 12.5e-9, 1e-20);
  const auto all = readAll(s);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], Tag(1, R, 30));
}

// A one-dimensional dataset of any stored type, from the bytes of its values in `memType`.
struct Stored {
  // fileType is the type stored on disk, memType is the type of the values held in bytes, and n is
  // their count.
  hid_t fileType = H5I_INVALID_HID;
  hid_t memType = H5I_INVALID_HID;
  std::size_t n = 0;
  std::vector<char> bytes;
};
// Copies the raw bytes of v. T must be the C++ type that memType describes, or the write below
// converts the wrong bytes.
template <typename T>
Stored stored(hid_t fileType, hid_t memType, const std::vector<T>& v) {
  Stored s{fileType, memType, v.size(), std::vector<char>(v.size() * sizeof(T))};
  std::memcpy(s.bytes.data(), v.data(), s.bytes.size());
  return s;
}
// Makes a one-dimensional dataset of s.n elements with the file type, and lets the write convert
// the bytes from memType to it.
void writeStored(const tdcformats::h5::Handle& parent, const char* name, const Stored& s) {
  const hsize_t n = s.n;
  const hid_t space = H5Screate_simple(1, &n, nullptr);
  const hid_t set =
      H5Dcreate2(parent.get(), name, s.fileType, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(set, 0);
  EXPECT_GE(H5Dwrite(set, s.memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.bytes.data()), 0);
  H5Dclose(set);
  H5Sclose(space);
}

TEST_F(Formats, PhotonHdf5OfOtherTypesIsReadExactlyOrRefused) {
  // Timestamps and detectors as other tools store them: read exactly, or refused as a bad input
  // naming the dataset and the type expected.
  const hid_t str4 = H5Tcopy(H5T_C_S1);
  H5Tset_size(str4, 4);
  // 2^63 + 5 is beyond int64's range, so reading it exactly needs the unsigned 64-bit type.
  constexpr std::uint64_t kBig = (std::uint64_t{1} << 63) + 5;
  struct Case {
    const char* name;
    Stored timestamps;
    std::optional<Stored> detectors;
    std::vector<std::int64_t> setupIds;  // /setup/detectors/id, when not empty
    std::vector<Tag> expected;           // empty: refused with `refusal` in the message
    const char* refusal;
  };
  // The expected tags show how a detector number is split: its top bit selects the falling edge
  // and its low seven bits the channel. Detector 130 becomes (2, F) and 255 becomes (127, F).
  // Without a detectors dataset, a single setup id gives every photon that channel, rising.
  const std::vector<Case> cases = {
      {"uint64 timestamps beyond int64",
       stored(H5T_STD_U64LE, H5T_NATIVE_UINT64, std::vector<std::uint64_t>{7, kBig, ~0ull - 1}),
       stored(H5T_STD_U8LE, H5T_NATIVE_UINT8, std::vector<std::uint8_t>{1, 2, 130}),
       {},
       {Tag(1, R, 7), Tag(2, R, kBig), Tag(2, F, ~0ull - 1)},
       ""},
      {"int32 timestamps, uint16 detectors",
       stored(H5T_STD_I32BE, H5T_NATIVE_INT32, std::vector<std::int32_t>{10, 20, 2000000000}),
       stored(H5T_STD_U16LE, H5T_NATIVE_UINT16, std::vector<std::uint16_t>{3, 255, 0}),
       {},
       {Tag(3, R, 10), Tag(127, F, 20), Tag(0, R, 2000000000)},
       ""},
      {"no detectors, one detector in the setup",
       stored(H5T_STD_I64LE, H5T_NATIVE_INT64, std::vector<std::int64_t>{5, 6}),
       std::nullopt,
       {2},
       {Tag(2, R, 5), Tag(2, R, 6)},
       ""},
      {"float timestamps",
       stored(H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, std::vector<double>{1.0, 2.5}),
       stored(H5T_STD_U8LE, H5T_NATIVE_UINT8, std::vector<std::uint8_t>{1, 1}),
       {},
       {},
       "photon_data/timestamps holds 64-bit floating-point numbers; expected integers"},
      {"string detectors",
       stored(H5T_STD_I64LE, H5T_NATIVE_INT64, std::vector<std::int64_t>{1, 2}),
       Stored{str4, str4, 2, std::vector<char>{'d', 'e', 't', '1', 'd', 'e', 't', '2'}},
       {},
       {},
       "photon_data/detectors holds strings; expected integer detector numbers from 0 to 255"},
      {"no detectors and several in the setup",
       stored(H5T_STD_I64LE, H5T_NATIVE_INT64, std::vector<std::int64_t>{1, 2}),
       std::nullopt,
       {1, 2},
       {},
       "no photon_data/detectors"},
      {"no detectors and no setup",
       stored(H5T_STD_I64LE, H5T_NATIVE_INT64, std::vector<std::int64_t>{1, 2}),
       std::nullopt,
       {},
       {},
       "no photon_data/detectors"},
      {"a detector beyond 255",
       stored(H5T_STD_I64LE, H5T_NATIVE_INT64, std::vector<std::int64_t>{1, 2}),
       stored(H5T_STD_U16LE, H5T_NATIVE_UINT16, std::vector<std::uint16_t>{1, 300}),
       {},
       {},
       "detector 300 of photon 1 is not a detector number from 0 to 255"},
      {"a negative detector",
       stored(H5T_STD_I64LE, H5T_NATIVE_INT64, std::vector<std::int64_t>{1, 2}),
       stored(H5T_STD_I8LE, H5T_NATIVE_INT8, std::vector<std::int8_t>{-1, 1}),
       {},
       {},
       "detector -1 of photon 0"},
      {"a negative int16 timestamp",
       stored(H5T_STD_I16LE, H5T_NATIVE_INT16, std::vector<std::int16_t>{3, -4, 5}),
       stored(H5T_STD_U8LE, H5T_NATIVE_UINT8, std::vector<std::uint8_t>{1, 1, 1}),
       {},
       {},
       "timestamp -4 of photon 1 is negative"},
      {"a negative int64 timestamp of another tool",
       stored(H5T_STD_I64LE, H5T_NATIVE_INT64, std::vector<std::int64_t>{3, -7, 5}),
       stored(H5T_STD_U8LE, H5T_NATIVE_UINT8, std::vector<std::uint8_t>{1, 1, 1}),
       {},
       {},
       "timestamp -7 of photon 1 is negative"},
  };
  // Each case gets a file of its own, types0.h5 and so on, so no case reads another's data.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(fmt::format("types{}.h5", i++));
    {
      auto f = tdcformats::h5::createFile(p);
      auto root = tdcformats::h5::openGroup(f, "/");
      tdcformats::h5::writeAttribute(root, "format_name", "Photon-HDF5");
      auto pd = tdcformats::h5::createGroup(f, "photon_data");
      writeStored(pd, "timestamps", c.timestamps);
      if (c.detectors) writeStored(pd, "detectors", *c.detectors);
      auto specs = tdcformats::h5::createGroup(pd, "timestamps_specs");
      tdcformats::h5::writeScalar(specs, "timestamps_unit", 1e-12);
      // "setup" is made first, so that "setup/detectors" has its parent.
      if (!c.setupIds.empty()) {
        tdcformats::h5::createGroup(f, "setup");
        auto det = tdcformats::h5::createGroup(f, "setup/detectors");
        tdcformats::h5::writeArray(det, "id", c.setupIds);
      }
    }
    // A case with expected tags must read exactly those. A case with none must be refused with a
    // BadRecording whose message holds the file's path, then ": ", then the refusal text.
    if (!c.expected.empty()) {
      tdcformats::Series s({p}, cutOptions({}, {}, false));
      EXPECT_EQ(readAll(s), c.expected);
      continue;
    }
    try {
      tdcformats::Series s({p}, cutOptions({}, {}, false));
      readAll(s);
      // ADD_FAILURE is non-fatal, so a case that reads without error is reported and the loop
      // still runs the remaining cases.
      ADD_FAILURE() << "read";
    } catch (const tdcformats::BadRecording& e) {
      EXPECT_NE(std::string(e.what()).find(p + ": "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
  H5Tclose(str4);
}

// The unit is stored as the string "1 ps". The series must refuse it when it is constructed,
// before any tag is read.
TEST_F(Formats, APhotonHdf5UnitThatIsNoNumberIsRefused) {
  const std::string p = path("unit.h5");
  {
    auto f = tdcformats::h5::createFile(p);
    auto root = tdcformats::h5::openGroup(f, "/");
    tdcformats::h5::writeAttribute(root, "format_name", "Photon-HDF5");
    auto pd = tdcformats::h5::createGroup(f, "photon_data");
    tdcformats::h5::writeArray(pd, "timestamps", std::vector<std::int64_t>{1});
    tdcformats::h5::writeArray(pd, "detectors", std::vector<std::int64_t>{1});
    auto specs = tdcformats::h5::createGroup(pd, "timestamps_specs");
    tdcformats::h5::writeString(specs, "timestamps_unit", "1 ps");
  }
  try {
    tdcformats::Series s({p}, cutOptions({}, {}, false));
    ADD_FAILURE() << "opened";
  } catch (const tdcformats::BadRecording& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "photon_data/timestamps_specs/timestamps_unit holds strings; expected a number"),
              std::string::npos)
        << e.what();
  }
}

// Both a file that is no recording and a name that matches no file raise RecordingError. This
// holds for a plain name as well as a {:02d} pattern.
TEST_F(Formats, NotARecordingIsRefusedWithTheFileNamed) {
  std::ofstream(path("junk.ttm")) << "hello";
  try {
    tdcformats::Series s({path("junk.ttm")});
    FAIL();
  } catch (const tdcformats::RecordingError& e) {
    EXPECT_NE(std::string(e.what()).find("junk.ttm: "), std::string::npos) << e.what();
  }
  EXPECT_THROW(tdcformats::expandRecording({path("none_{:02d}.ttm")}), tdcformats::RecordingError);
  EXPECT_THROW(tdcformats::expandRecording({path("none.ttm")}), tdcformats::RecordingError);
}

// The files hold 5000, 5001 and 5002 tags starting at 0, 1e6 and 2e6 with step 100. The last tag
// of file 0 is 499900, so the concatenation is ordered. A fmt pattern, a glob and an out-of-order
// list must all give the files in the order 00, 01, 02.
TEST_F(Formats, ASeriesReadsAsItsFilesConcatenated) {
  std::vector<Tag> all;
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto v = tags(5000 + i, 1000000 * i, 100);
    writeBinary(path(fmt::format("run_{:02d}.ttm", i)), i, v);
    all.insert(all.end(), v.begin(), v.end());
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{path("run_{:02d}.ttm")},
        {path("run_*.ttm")},
        {path("run_02.ttm"), path("run_00.ttm"), path("run_01.ttm")}}) {
    SCOPED_TRACE(args.front());
    tdcformats::Series s(tdcformats::expandRecording(args), cutOptions({}, {}, false));
    EXPECT_EQ(s.count(), all.size());
    // A batch of 777 does not divide any file's count, so batches are filled across file
    // boundaries.
    EXPECT_EQ(readAll(s, 777), all);
  }
}

// File i covers 1e6 * i to 1e6 * i + 999900 ticks after the first tag at 50. For example,
// [1999900, 2000001) holds the last tag of file 1 (1999900) and the first of file 2 (2000000), so
// both files are read. [2500001, 2500050) falls between two tags of file 2 and holds none.
TEST_F(Formats, ATimeCutGivesTheTagsInsideAndReadsOnlyTheirFiles) {
  // Four files of 10000 tags 100 ticks apart, file i from 1e6 * i on: 1 tick = 3906.25 fs.
  std::vector<Tag> all;
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto v = tags(10000, 1000000 * i + 50, 100);
    names.push_back(path(fmt::format("cut_{}.ttm", i)));
    writeBinary(names.back(), i, v);
    all.insert(all.end(), v.begin(), v.end());
  }
  const double tick = 3906.25e-15;
  struct Case {
    std::uint64_t from, to;  // ticks after the first tag
    std::vector<int> files;  // read for the tags
  };
  const std::vector<Case> cases = {
      {1000000, 1200000, {1}}, {1999950, 2000050, {2}}, {1999900, 2000001, {1, 2}},
      {0, 100, {0}},           {3999950, 9000000, {3}}, {5000000, 6000000, {}},
      {2500001, 2500050, {}},  {2500000, 2500001, {2}}, {2000000, 2000001, {2}},
  };
  { tdcformats::Series build(names); }  // the index is written on first use
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << ".." << c.to);
    tdcformats::Series s(names, cutOptions(c.from * tick, c.to * tick));
    // Every cut uses the index written by the build above instead of writing it again.
    EXPECT_TRUE(s.indexReused());
    std::vector<Tag> expected;
    for (const auto& t : all) {
      // The cut is half-open, [from, to), and measured from the first tag's timestamp of 50.
      if (t.timestamp - 50 >= c.from && t.timestamp - 50 < c.to) expected.push_back(t);
    }
    EXPECT_EQ(readAll(s), expected);
    std::vector<std::string> files;
    for (int i : c.files) files.push_back(names[static_cast<std::size_t>(i)]);
    // A cut in the gap between files may open the file before it to find nothing.
    auto read = s.filesRead();
    // An empty cut may open at most one file. When the cut holds tags, exactly the files that hold
    // them are opened, in order.
    if (expected.empty()) {
      EXPECT_LE(read.size(), 1u);
    } else {
      EXPECT_EQ(read, files);
    }
  }
  // A file that changed invalidates the index.
  writeBinary(names[3], 3, tags(10, 3000050, 100));
  tdcformats::Series changed(names, cutOptions(3000000 * tick, {}));
  EXPECT_FALSE(changed.indexReused());
  EXPECT_EQ(readAll(changed).size(), 10u);
}

// checkCut messages name the bound at fault and show both bounds in seconds. A missing start
// counts as 0 s.
TEST_F(Formats, ACutThatIsNoTimeOrHoldsNoTagIsRefusedNamingIt) {
  const std::string file = path("cut.ttm");
  writeBinary(file, 0, tags(100, 50, 100));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> from, to;
    const char* message;  // empty: a good cut
  };
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {0.0, {}, ""},
      {{}, 1e-12, ""},
      {1.0, 2.0, ""},
      {{}, 0.0, "stop: must be later than start (0 s when not given): [0 s, 0 s) is an empty cut"},
      {2.0, 1.0, "stop: must be later than start: [2 s, 1 s) is an empty cut"},
      {1.0, 1.0, "stop: must be later than start: [1 s, 1 s) is an empty cut"},
      {-1.0, {}, "start: -1 s is before the recording's first tag; a cut's bounds are 0 s or more"},
      {{}, -2.0, "stop: -2 s is before the recording's first tag; a cut's bounds are 0 s or more"},
      {nan,
       {},
       "start: nan is not a time; a cut's bounds are 0 s or more after the recording's "
       "first tag"},
      {0.0, inf,
       "stop: inf is not a time; a cut's bounds are 0 s or more after the recording's "
       "first tag"},
  };
  tdcformats::Series series({file}, cutOptions({}, {}, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // An empty message marks a good cut. Such a cut must pass checkCut and also re-cutting the
    // open series.
    if (*c.message == 0) {
      EXPECT_NO_THROW(tdcformats::checkCut(c.from, c.to));
      EXPECT_NO_THROW(series.cut(c.from, c.to));
      continue;
    }
    try {
      tdcformats::checkCut(c.from, c.to);
      ADD_FAILURE() << "no exception";
    } catch (const tdcformats::BadCut& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A series checks every cut, when it is opened and when it is cut again.
    EXPECT_THROW(tdcformats::Series({file}, cutOptions(c.from, c.to, false)), tdcformats::BadCut);
    EXPECT_THROW(series.cut(c.from, c.to), tdcformats::BadCut);
  }
  // The interface's own names for the bounds.
  try {
    // The last two arguments replace "start" and "stop" in the message.
    tdcformats::checkCut(3.0, 0.5, "--from-time", "--to-time");
    ADD_FAILURE() << "no exception";
  } catch (const tdcformats::BadCut& e) {
    EXPECT_STREQ(e.what(),
                 "--to-time: must be later than --from-time: [3 s, 0.5 s) is an empty cut");
  }
}

// Cases show that the extension decides the format without regard to case (.BIN, .HDF5). The last
// path component is used, so "a.h5/noext" has no extension, and a bare ".csv" counts as having
// none. A name with no extension, or an unknown one, takes the given format or else the fallback.
// A given format that contradicts the extension throws invalid_argument.
TEST(FormatsNames, TheFormatFollowsTheNameAndANameOfAnotherFormatIsRefused) {
  using tdcformats::FileFormat;
  struct Case {
    const char* path;
    std::optional<FileFormat> given;
    FileFormat fallback;
    std::optional<FileFormat> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {"run.ttm", {}, FileFormat::Csv, FileFormat::Binary},
      {"dir/RUN.BIN", {}, FileFormat::Csv, FileFormat::Binary},
      {"tags.csv", {}, FileFormat::Binary, FileFormat::Csv},
      {"x.h5", {}, FileFormat::Binary, FileFormat::PhotonHdf5},
      {"x.HDF5", {}, FileFormat::Binary, FileFormat::PhotonHdf5},
      {"run_{:03d}.ttm", {}, FileFormat::Csv, FileFormat::Binary},
      {"notes.txt", {}, FileFormat::Csv, FileFormat::Csv},
      {"a.h5/noext", {}, FileFormat::Binary, FileFormat::Binary},
      {".csv", {}, FileFormat::Binary, FileFormat::Binary},
      {"notes.txt", FileFormat::PhotonHdf5, FileFormat::Binary, FileFormat::PhotonHdf5},
      {"x.h5", FileFormat::PhotonHdf5, FileFormat::Binary, FileFormat::PhotonHdf5},
      {"x.h5", FileFormat::Binary, FileFormat::Binary, {}},
      {"x.csv", FileFormat::Binary, FileFormat::Binary, {}},
      {"x.ttm", FileFormat::Csv, FileFormat::Binary, {}},
      {"x.bin", FileFormat::PhotonHdf5, FileFormat::Binary, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.expected) {
      EXPECT_EQ(tdcformats::recordingFormat(c.path, c.given, c.fallback), *c.expected);
    } else {
      EXPECT_THROW(tdcformats::recordingFormat(c.path, c.given, c.fallback), std::invalid_argument);
    }
  }
  try {
    // Called with two arguments, the message names the path, the extension's format and the format
    // asked for, and suggests a binary name.
    tdcformats::recordingFormat("out/x.h5", FileFormat::Binary);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "out/x.h5: its extension .h5 is for Photon-HDF5 files, not binary: name a binary "
                 "file .ttm or .bin, or write Photon-HDF5");
  }
}

// One tick is 3906.25 fs, so tag t at 3 ticks is 11718.75 fs. In picoseconds it prints as 12,
// rounded to the nearest picosecond, while seconds print every digit without an exponent. The big
// tag's 1e12 ticks are 3.90625e15 fs, which is exactly 3906250000000 ps.
TEST(FormatsCsv, TimesInPicosecondsAndSecondsAreExact) {
  TTMFileReader::header h = timing();  // 3906.25 fs
  const Tag t(3, F, 3);                // 11718.75 fs
  const Tag big(1, R, 1000000000000);  // 3.90625 s
  struct Case {
    tdcformats::CsvTimes::Unit unit;
    const char* columns;
    const char* line;
    const char* bigLine;
  };
  using U = tdcformats::CsvTimes::Unit;
  for (const Case& c :
       {Case{U::File, "channel,edge,time\n", "3,F,3\n", "1,R,1000000000000\n"},
        Case{U::Picoseconds, "channel,edge,time_ps\n", "3,F,12\n", "1,R,3906250000000\n"},
        Case{U::Seconds, "channel,edge,time_s\n", "3,F,0.00000000001171875\n", "1,R,3.90625\n"}}) {
    tdcformats::CsvTimes csv(h, c.unit);
    EXPECT_EQ(csv.columns(), c.columns);
    std::string out;
    csv.append(out, t);
    EXPECT_EQ(out, c.line);
    out.clear();
    csv.append(out, big);
    EXPECT_EQ(out, c.bigLine);
  }
}

}  // namespace
