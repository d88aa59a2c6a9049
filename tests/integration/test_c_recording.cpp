// The C interface's recording reader: a series by its pattern, a time cut, Photon-HDF5.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "photonhdf5.h"
#include "tdc_c_measure.h"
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

// A recording read in chunks into a stream: channel 1 at 0, 20, ... and channel 2 at 10, 30, ...
// in each file; the files 4000 ticks apart, beyond the range.
TEST_F(CRecording, MeasurementsOnARecordingReadInChunks) {
  const std::string pattern = (dir / "r_{:d}.ttm").string();
  const char* files[] = {pattern.c_str()};
  tdc_recording* r = nullptr;
  ASSERT_EQ(tdc_recording_open(files, 1, -1, -1, &r), TDC_OK) << tdc_last_error();
  double unit = 0;
  ASSERT_EQ(tdc_recording_info(r, &unit, nullptr), TDC_OK);
  tdc_stream* s = nullptr;
  ASSERT_EQ(tdc_stream_create(unit, 0, &s), TDC_OK) << tdc_last_error();
  tdc_measurement *corr = nullptr, *rate = nullptr, *coinc = nullptr;
  ASSERT_EQ(tdc_correlation_create(s, 1, 2, 100 * unit, 1.4 * unit, &corr), TDC_OK)
      << tdc_last_error();
  const uint8_t both[] = {1, 2};
  ASSERT_EQ(tdc_countrate_create(s, both, 2, &rate), TDC_OK);
  const size_t sizes[] = {2};
  ASSERT_EQ(tdc_coincidences_create(s, both, sizes, 1, 10 * unit, &coinc), TDC_OK);
  for (auto* m : {corr, rate, coinc}) ASSERT_EQ(tdc_measurement_start(m), TDC_OK);
  tdc_timetag buf[33];
  size_t got = 0, chunks = 0;
  while (tdc_recording_read(r, buf, 33, &got) == TDC_OK && got != 0) {
    ASSERT_EQ(tdc_stream_push(s, buf, got), TDC_OK) << tdc_last_error();
    ++chunks;
  }
  EXPECT_GE(chunks, 7u);  // 200 tags, at most 33 at a time
  ASSERT_EQ(tdc_stream_flush(s), TDC_OK);
  ASSERT_EQ(tdc_recording_close(r), TDC_OK);

  // 1.4 units is rounded to 1: bin i holds t2 - t1 = i - 100 units.
  double width = 0;
  int rounded = 0;
  ASSERT_EQ(tdc_measurement_bin_width(corr, &width, &rounded), TDC_OK);
  EXPECT_DOUBLE_EQ(width, unit);
  EXPECT_EQ(rounded, 1);
  std::vector<uint64_t> counts(200);
  size_t n = 0;
  EXPECT_EQ(tdc_measurement_counts(corr, counts.data(), 10, &n), TDC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 200u);
  ASSERT_EQ(tdc_measurement_counts(corr, counts.data(), counts.size(), &n), TDC_OK);
  EXPECT_EQ(counts[100 + 10], 100u);  // 50 per file
  EXPECT_EQ(counts[100 - 10], 98u);   // 49 per file
  EXPECT_EQ(counts[100 + 30], 98u);
  EXPECT_EQ(counts[100], 0u);
  std::vector<double> edges(201), g2(200);
  ASSERT_EQ(tdc_measurement_edges(corr, edges.data(), edges.size(), &n), TDC_OK);
  EXPECT_EQ(n, 201u);
  EXPECT_NEAR(edges[110], 10 * unit, 1e-18);
  uint64_t a = 0, b = 0;
  ASSERT_EQ(tdc_correlation_g2(corr, g2.data(), g2.size(), &n, &a, &b), TDC_OK);
  EXPECT_EQ(a, 100u);
  EXPECT_EQ(b, 100u);
  EXPECT_GT(g2[110], 0.0);

  std::vector<uint64_t> rates(2);
  ASSERT_EQ(tdc_measurement_counts(rate, rates.data(), 2, &n), TDC_OK);
  EXPECT_EQ(rates, (std::vector<uint64_t>{100, 100}));
  // Each tag of 2 pairs with the tag of 1 just before it: 100 coincidences.
  ASSERT_EQ(tdc_measurement_counts(coinc, rates.data(), 2, &n), TDC_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(rates[0], 100u);
  EXPECT_EQ(tdc_correlation_g2(rate, g2.data(), g2.size(), &n, nullptr, nullptr),
            TDC_ERR_WRONG_KIND);
  EXPECT_EQ(tdc_measurement_edges(rate, edges.data(), edges.size(), &n), TDC_ERR_WRONG_KIND);

  // The measurements keep their data when the stream goes first.
  tdc_stream_destroy(s);
  EXPECT_EQ(tdc_stream_flush(s), TDC_ERR_INVALID_HANDLE);
  ASSERT_EQ(tdc_measurement_counts(rate, rates.data(), 2, &n), TDC_OK);
  EXPECT_EQ(rates, (std::vector<uint64_t>{100, 100}));
  for (auto* m : {corr, rate, coinc}) tdc_measurement_destroy(m);
  EXPECT_EQ(tdc_measurement_start(corr), TDC_ERR_INVALID_HANDLE);
  EXPECT_EQ(tdc_measurement_start(nullptr), TDC_ERR_INVALID_HANDLE);
}

TEST(CMeasure, BadArgumentsAreRefused) {
  tdc_stream* s = nullptr;
  EXPECT_EQ(tdc_stream_create(0, 0, &s), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(tdc_stream_create(1e-12, 0, &s), TDC_OK);
  tdc_measurement* m = nullptr;
  EXPECT_EQ(tdc_correlation_create(s, 1, 2, 1e-9, 0, &m), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(tdc_startstop_create(s, 1, 1, 1e-12, 10, 0, &m), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tdc_countrate_create(s, nullptr, 0, &m), TDC_ERR_INVALID_ARGUMENT);
  const size_t sizes[] = {1};
  const uint8_t one[] = {1};
  EXPECT_EQ(tdc_coincidences_create(s, one, sizes, 1, 1e-9, &m), TDC_ERR_INVALID_ARGUMENT);
  uint8_t ch = 0;
  EXPECT_EQ(tdc_stream_add_delayed(s, 1, -5e-9, &ch), TDC_OK);
  EXPECT_EQ(ch, 128);
  EXPECT_EQ(tdc_stream_add_divided(s, 1, 0, &ch), TDC_ERR_INVALID_ARGUMENT);
  double used = 0;
  uint64_t units = 0;
  int rounded = 0;
  ASSERT_EQ(tdc_bin_width(25e-12, 3.90625e-12, &used, &units, &rounded), TDC_OK);
  EXPECT_DOUBLE_EQ(used, 23.4375e-12);
  EXPECT_EQ(units, 6u);
  EXPECT_EQ(rounded, 1);
  EXPECT_EQ(tdc_bin_width(-1, 1e-12, &used, nullptr, nullptr), TDC_ERR_INVALID_ARGUMENT);
  tdc_stream_destroy(s);
  tdc_stream_destroy(s);  // harmless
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
