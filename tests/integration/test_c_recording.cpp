// The C interface's recording reader: a series by its pattern, a time cut, Photon-HDF5.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "photonhdf5.h"
#include "tdc_c_recording.h"

namespace fs = std::filesystem;

namespace {

class CRecording : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("c_recording_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Two files of 100 tags, 10 ticks apart; the second from tick 5000 on.
    for (std::uint64_t f = 0; f < 2; ++f) {
      std::ofstream out(dir / ("r_" + std::to_string(f) + ".ttm"), std::ios::binary);
      const std::uint64_t words[10] = {
          TTMModule::file_writer::MAGIC, 10, 0, f, 4000000, 0, 10, 8, 0, ~std::uint64_t{0}};
      out.write(reinterpret_cast<const char*>(words), sizeof words);
      for (std::uint64_t i = 0; i < 100; ++i) {
        const TTMModule::measurement m(static_cast<std::uint8_t>(1 + i % 2),
                                       i % 2 ? TDCChannel::FALLING : TDCChannel::RISING,
                                       5000 * f + 10 * i);
        char rec[9];
        ttmfile::encodeRecord(rec, m);
        out.write(rec, 9);
        all.push_back(m);
      }
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<tdc_timetag> readAll(tdc_recording* r) {
    std::vector<tdc_timetag> v;
    tdc_timetag buf[33];
    size_t got = 0;
    while (tdc_recording_read(r, buf, 33, &got) == TDC_OK && got != 0)
      v.insert(v.end(), buf, buf + got);
    return v;
  }

  fs::path dir;
  std::vector<TTMModule::measurement> all;
};

TEST_F(CRecording, ASeriesByItsPatternCutByTime) {
  const std::string pattern = (dir / "r_{:d}.ttm").string();
  const char* files[] = {pattern.c_str()};
  const double tick = 3906.25e-15;
  tdc_recording* r = nullptr;
  ASSERT_EQ(tdc_recording_open(files, 1, 990 * tick, 5020 * tick, &r), TDC_OK) << tdc_last_error();
  double unit = 0;
  uint64_t count = 0;
  ASSERT_EQ(tdc_recording_info(r, &unit, &count), TDC_OK);
  EXPECT_DOUBLE_EQ(unit, tick);
  EXPECT_EQ(count, 200u);
  const auto v = readAll(r);
  ASSERT_EQ(v.size(), 1u + 2u);  // 990 of the first file, 5000 and 5010 of the second
  EXPECT_EQ(v[0].time, 990u);
  EXPECT_EQ(v[0].edge, TDC_EDGE_FALLING);
  EXPECT_EQ(v[2].time, 5010u);
  EXPECT_EQ(tdc_recording_close(r), TDC_OK);
  EXPECT_EQ(tdc_recording_close(r), TDC_ERR_INVALID_HANDLE);
  size_t got = 0;
  EXPECT_EQ(tdc_recording_read(r, nullptr, 0, &got), TDC_ERR_INVALID_HANDLE);
}

TEST_F(CRecording, PhotonHdf5ReadsBackTheSameTags) {
  const std::string h5 = (dir / "x.h5").string();
  {
    tdcformats::PhotonHdf5Info info;
    info.header.tdcPeriodFs = 4000000;
    info.header.fineBits = 10;
    info.header.channelCount = 8;
    tdcformats::PhotonHdf5Writer w(h5, info);
    w.write(all);
    w.close();
  }
  const char* files[] = {h5.c_str()};
  tdc_recording* r = nullptr;
  ASSERT_EQ(tdc_recording_open(files, 1, -1, -1, &r), TDC_OK) << tdc_last_error();
  const auto v = readAll(r);
  ASSERT_EQ(v.size(), all.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].channel, all[i].channel);
    EXPECT_EQ(v[i].edge, static_cast<uint8_t>(all[i].edge));
    EXPECT_EQ(v[i].time, all[i].timestamp);
  }
  tdc_recording_close(r);
}

TEST_F(CRecording, MissingFilesAndBadArgumentsAreRefused) {
  const std::string missing = (dir / "none_*.ttm").string();
  const char* files[] = {missing.c_str()};
  tdc_recording* r = nullptr;
  EXPECT_EQ(tdc_recording_open(files, 1, -1, -1, &r), TDC_ERR_NOT_FOUND);
  EXPECT_NE(std::string(tdc_last_error()).find("none_*.ttm"), std::string::npos);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(tdc_recording_open(nullptr, 0, -1, -1, &r), TDC_ERR_INVALID_ARGUMENT);
  const std::string junk = (dir / "junk.ttm").string();
  std::ofstream(junk) << "not a recording";
  const char* bad[] = {junk.c_str()};
  EXPECT_EQ(tdc_recording_open(bad, 1, -1, -1, &r), TDC_ERR_IO);
}

}  // namespace
