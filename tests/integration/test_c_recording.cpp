// The C interface's recording reader: a series by its pattern, a time cut, Photon-HDF5.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "modules/ttmmodule.h"
#include "photonhdf5.h"
#include "tdc_c_measure.h"
#include "tdc_c_recording.h"

namespace fs = std::filesystem;

namespace {

class CRecording : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes that run at the same time apart,
    // and remove_all clears whatever an earlier run left in that directory.
    dir = fs::path(testing::TempDir()) / ("c_recording_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Two files of 100 tags, 10 ticks apart; the second from tick 5000 on.
    for (std::uint64_t f = 0; f < 2; ++f) {
      std::ofstream out(dir / ("r_" + std::to_string(f) + ".ttm"), std::ios::binary);
      // The header is ten 64-bit words. The word at byte offset 24 holds the file's index f, which
      // is why the missing-file test seeks to 24 to renumber a copy. The records start right after
      // the header.
      const std::uint64_t words[10] = {
          TTMModule::file_writer::MAGIC, 10, 0, f, 4000000, 0, 10, 8, 0, ~std::uint64_t{0}};
      out.write(reinterpret_cast<const char*>(words), sizeof words);
      for (std::uint64_t i = 0; i < 100; ++i) {
        // For even i the tag is channel 1 rising, for odd i it is channel 2 falling. Times are
        // 5000 f + 10 i, so file 0 holds 0..990 and file 1 holds 5000..5990.
        const TTMModule::measurement m(static_cast<std::uint8_t>(1 + i % 2),
                                       i % 2 ? TDCChannel::FALLING : TDCChannel::RISING,
                                       5000 * f + 10 * i);
        char rec[9];
        // Each record is 9 bytes from encodeRecord. `all` gets every measurement in write order,
        // so the Photon-HDF5 test can compare index by index.
        ttmfile::encodeRecord(rec, m);
        out.write(rec, 9);
        all.push_back(m);
      }
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  // Reads 33 tags at a time until read reports zero tags or a status other than TDC_OK. A failing
  // read therefore ends the loop without any assertion; only the callers' size checks would catch
  // it.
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
  // The {:d} pattern picks up r_0.ttm and r_1.ttm as one series in index order.
  const std::string pattern = (dir / "r_{:d}.ttm").string();
  const char* files[] = {pattern.c_str()};
  // Cut bounds are in seconds and are built as tick multiples. The cut is half-open: 990 ticks is
  // kept and 5020 ticks is not, so only 990, 5000 and 5010 survive.
  const double tick = 3906.25e-15;
  tdc_recording* r = nullptr;
  ASSERT_EQ(tdc_recording_open(files, 1, 990 * tick, 5020 * tick, &r), TDC_OK) << tdc_last_error();
  double unit = 0;
  uint64_t count = 0;
  ASSERT_EQ(tdc_recording_info(r, &unit, &count), TDC_OK);
  EXPECT_DOUBLE_EQ(unit, tick);
  // The count is the 200 tags in the files, not the 3 inside the cut.
  EXPECT_EQ(count, 200u);
  const auto v = readAll(r);
  ASSERT_EQ(v.size(), 1u + 2u);  // 990 of the first file, 5000 and 5010 of the second
  EXPECT_EQ(v[0].time, 990u);
  // 990 = 10 * 99 with odd i, so that tag is channel 2 on a falling edge.
  EXPECT_EQ(v[0].edge, TDC_EDGE_FALLING);
  EXPECT_EQ(v[2].time, 5010u);
  EXPECT_EQ(tdc_recording_close(r), TDC_OK);
  // After close, a second close and a read on the same pointer both return TDC_ERR_INVALID_HANDLE
  // instead of touching freed state.
  EXPECT_EQ(tdc_recording_close(r), TDC_ERR_INVALID_HANDLE);
  size_t got = 0;
  EXPECT_EQ(tdc_recording_read(r, nullptr, 0, &got), TDC_ERR_INVALID_HANDLE);
}

// A file missing from the middle of a series is named, not jumped.
TEST_F(CRecording, AFileMissingFromASeriesIsNamed) {
  // r_2.ttm is a copy of r_1.ttm whose header index is rewritten to 2. Once r_1.ttm is deleted,
  // the series on disk has indices 0 and 2, and the gap must be reported.
  fs::copy_file(dir / "r_1.ttm", dir / "r_2.ttm");
  {
    std::fstream f(dir / "r_2.ttm", std::ios::in | std::ios::out | std::ios::binary);
    const std::uint64_t index = 2;
    f.seekp(24);
    f.write(reinterpret_cast<const char*>(&index), 8);
  }
  fs::remove(dir / "r_1.ttm");
  const std::string pattern = (dir / "r_{:d}.ttm").string();
  const char* files[] = {pattern.c_str()};
  tdc_recording* r = nullptr;
  // Bounds of -1 mean no cut. On failure the output handle stays nullptr.
  EXPECT_EQ(tdc_recording_open(files, 1, -1, -1, &r), TDC_ERR_NOT_FOUND);
  EXPECT_NE(std::string(tdc_last_error()).find("r_1.ttm is missing"), std::string::npos)
      << tdc_last_error();
  EXPECT_EQ(r, nullptr);
}

// A recording read in chunks into a stream: channel 1 at 0, 20, ... and channel 2 at 10, 30, ...
// in each file; the files 4000 ticks apart, beyond the range.
TEST_F(CRecording, MeasurementsOnARecordingReadInChunks) {
  const std::string pattern = (dir / "r_{:d}.ttm").string();
  const char* files[] = {pattern.c_str()};
  tdc_recording* r = nullptr;
  ASSERT_EQ(tdc_recording_open(files, 1, -1, -1, &r), TDC_OK) << tdc_last_error();
  double unit = 0;
  // The count pointer may be nullptr when only the unit is needed.
  ASSERT_EQ(tdc_recording_info(r, &unit, nullptr), TDC_OK);
  tdc_stream* s = nullptr;
  // The stream is created with the recording's unit, so the tick times read from the files can be
  // pushed unchanged.
  ASSERT_EQ(tdc_stream_create(unit, 0, &s), TDC_OK) << tdc_last_error();
  tdc_measurement *corr = nullptr, *rate = nullptr, *coinc = nullptr;
  // Channel 1 starts and channel 2 stops, over ±100 units. The 1.4-unit bin is rounded to a whole
  // unit, giving 200 bins.
  ASSERT_EQ(tdc_correlation_create(s, 1, 2, 100 * unit, 1.4 * unit, &corr), TDC_OK)
      << tdc_last_error();
  const uint8_t both[] = {1, 2};
  ASSERT_EQ(tdc_countrate_create(s, both, 2, &rate), TDC_OK);
  const size_t sizes[] = {2};
  // One group of two channels taken from `both`, with a 10-unit window. `sizes` lists one entry
  // per group.
  ASSERT_EQ(tdc_coincidences_create(s, both, sizes, 1, 10 * unit, &coinc), TDC_OK);
  // Measurements are started before the first push so each one sees every tag.
  for (auto* m : {corr, rate, coinc}) ASSERT_EQ(tdc_measurement_start(m), TDC_OK);
  tdc_timetag buf[33];
  size_t got = 0, chunks = 0;
  while (tdc_recording_read(r, buf, 33, &got) == TDC_OK && got != 0) {
    ASSERT_EQ(tdc_stream_push(s, buf, got), TDC_OK) << tdc_last_error();
    ++chunks;
  }
  EXPECT_GE(chunks, 7u);  // 200 tags, at most 33 at a time
  // The flush ends the data before any result is read.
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
  // A 10-slot buffer is refused, but n is still set to the 200 slots needed. A caller can size its
  // buffer from that.
  EXPECT_EQ(tdc_measurement_counts(corr, counts.data(), 10, &n), TDC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 200u);
  ASSERT_EQ(tdc_measurement_counts(corr, counts.data(), counts.size(), &n), TDC_OK);
  // Delay +10: each channel-2 tag at 10 + 20k follows the channel-1 tag at 20k, 50 per file. Delay
  // -10: channel 1 at 20..980 has a channel-2 tag 10 before it, 49 per file. Delay +30 pairs
  // channel 1 at 0..960 with 30..990, 49 per file.
  EXPECT_EQ(counts[100 + 10], 100u);  // 50 per file
  EXPECT_EQ(counts[100 - 10], 98u);   // 49 per file
  EXPECT_EQ(counts[100 + 30], 98u);
  // The two channels never share a time, so delay 0 stays empty.
  EXPECT_EQ(counts[100], 0u);
  std::vector<double> edges(201), g2(200);
  // Edges are one more than bins: edge i sits at (i - 100) units, so edge 110 is +10 units.
  ASSERT_EQ(tdc_measurement_edges(corr, edges.data(), edges.size(), &n), TDC_OK);
  EXPECT_EQ(n, 201u);
  EXPECT_NEAR(edges[110], 10 * unit, 1e-18);
  uint64_t a = 0, b = 0;
  ASSERT_EQ(tdc_correlation_g2(corr, g2.data(), g2.size(), &n, &a, &b), TDC_OK);
  // a and b are the 100 tags on each of the two channels across both files.
  EXPECT_EQ(a, 100u);
  EXPECT_EQ(b, 100u);
  EXPECT_GT(g2[110], 0.0);

  std::vector<uint64_t> rates(2);
  ASSERT_EQ(tdc_measurement_counts(rate, rates.data(), 2, &n), TDC_OK);
  // Every tag falls on channel 1 or 2, 100 on each.
  EXPECT_EQ(rates, (std::vector<uint64_t>{100, 100}));
  // Each tag of 2 pairs with the tag of 1 just before it: 100 coincidences.
  ASSERT_EQ(tdc_measurement_counts(coinc, rates.data(), 2, &n), TDC_OK);
  // One coincidence group gives one count, even though the buffer holds two.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(rates[0], 100u);
  // g2 and edges exist only for correlation-type measurements; a count rate gets
  // TDC_ERR_WRONG_KIND.
  EXPECT_EQ(tdc_correlation_g2(rate, g2.data(), g2.size(), &n, nullptr, nullptr),
            TDC_ERR_WRONG_KIND);
  EXPECT_EQ(tdc_measurement_edges(rate, edges.data(), edges.size(), &n), TDC_ERR_WRONG_KIND);

  // The measurements keep their data when the stream goes first.
  tdc_stream_destroy(s);
  // A destroyed stream handle is recognised as invalid, while the measurements built on it still
  // answer.
  EXPECT_EQ(tdc_stream_flush(s), TDC_ERR_INVALID_HANDLE);
  ASSERT_EQ(tdc_measurement_counts(rate, rates.data(), 2, &n), TDC_OK);
  EXPECT_EQ(rates, (std::vector<uint64_t>{100, 100}));
  for (auto* m : {corr, rate, coinc}) tdc_measurement_destroy(m);
  // After destroy, a measurement handle is invalid, just like nullptr.
  EXPECT_EQ(tdc_measurement_start(corr), TDC_ERR_INVALID_HANDLE);
  EXPECT_EQ(tdc_measurement_start(nullptr), TDC_ERR_INVALID_HANDLE);
}

// Tags of {channel, time} in time order (channel order at equal times).
std::vector<tdc_timetag> ordered(std::vector<tdc_timetag> v) {
  // Ties on time are broken by channel, so the order of the pushed tags does not depend on how the
  // vector was filled.
  std::sort(v.begin(), v.end(), [](const tdc_timetag& a, const tdc_timetag& b) {
    return a.time != b.time ? a.time < b.time : a.channel < b.channel;
  });
  return v;
}

// Every tag these tests build is a rising edge.
tdc_timetag tag(uint8_t channel, uint64_t time) {
  return {channel, TDC_EDGE_RISING, time};
}

void startAll(std::initializer_list<tdc_measurement*> ms) {
  // The assertion returns only from this helper. A failed start is recorded, but the calling test
  // goes on.
  for (auto* m : ms) ASSERT_EQ(tdc_measurement_start(m), TDC_OK);
}

// Pushes in batches, as a source delivers them, and ends the data.
void pushAll(tdc_stream* s, const std::vector<tdc_timetag>& tags) {
  // 1000 tags per push with a shorter last batch; 10000 tags make ten pushes. The flush after them
  // ends the data.
  for (size_t at = 0; at < tags.size(); at += 1000) {
    ASSERT_EQ(tdc_stream_push(s, tags.data() + at, std::min<size_t>(1000, tags.size() - at)),
              TDC_OK);
  }
  ASSERT_EQ(tdc_stream_flush(s), TDC_OK);
}

std::vector<uint64_t> countsOf(const tdc_measurement* m) {
  size_t n = 0;
  // The first call passes no buffer only to learn the size in n, and its status is not checked.
  // The second call fills the vector.
  tdc_measurement_counts(m, nullptr, 0, &n);
  std::vector<uint64_t> v(n);
  EXPECT_EQ(tdc_measurement_counts(m, v.data(), v.size(), &n), TDC_OK) << tdc_last_error();
  return v;
}

TEST(CMeasure, MultiTauFinestLevelEqualsTheCorrelationInOneUnitBins) {
  tdc_stream* s = nullptr;
  ASSERT_EQ(tdc_stream_create(1e-12, 0, &s), TDC_OK);
  tdc_measurement *mt = nullptr, *corr = nullptr;
  // The first two times are the channels, matching the linear correlation below.
  ASSERT_EQ(tdc_multitau_create(s, 1, 2, 1e-6, 0, 8, 32, &mt), TDC_OK) << tdc_last_error();
  // Range 32 units with 1-unit bins gives 64 bins, so delay k lands in bin k + 32.
  ASSERT_EQ(tdc_correlation_create(s, 1, 2, 32e-12, 1e-12, &corr), TDC_OK);
  startAll({mt, corr});
  std::mt19937_64 rng(5);
  std::vector<tdc_timetag> tags;
  uint64_t t = 1000;
  for (int i = 0; i < 5000; ++i) {
    // Starts are 500..2499 units apart. Only a start's own stop, 10..12 units later, falls within
    // the ±32-unit range, so each start pairs exactly once.
    t += 500 + rng() % 2000;
    tags.push_back(tag(1, t));
    tags.push_back(tag(2, t + 10 + rng() % 3));  // 10-12 units after
  }
  pushAll(s, ordered(tags));

  const auto counts = countsOf(mt);
  const auto linear = countsOf(corr);  // delay k units in bin k + 32
  std::vector<double> lags(counts.size()), widths(counts.size()), g2(counts.size());
  size_t n = 0;
  uint64_t na = 0, nb = 0;
  // A one-slot buffer is refused and n reports how many lags there are. This must match the number
  // of counts.
  EXPECT_EQ(tdc_multitau_lags(mt, lags.data(), widths.data(), g2.data(), 1, &n, &na, &nb),
            TDC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, counts.size());
  // g2 may be skipped by passing nullptr.
  ASSERT_EQ(tdc_multitau_lags(mt, lags.data(), widths.data(), nullptr, lags.size(), &n, &na, &nb),
            TDC_OK);
  EXPECT_EQ(na, 5000u);
  EXPECT_EQ(nb, 5000u);
  int fine = 0;
  uint64_t paired = 0;
  for (size_t i = 0; i < n; ++i) {
    // Only lags whose width is one unit, the finest level, are compared with the linear histogram.
    if (std::abs(widths[i] - 1e-12) > 1e-21) continue;
    // Lags are converted to whole units to index the linear bins. Each must fall inside the linear
    // range of -32..31.
    const long lag = std::lround(lags[i] / 1e-12);
    ASSERT_GE(lag, -32);
    ASSERT_LT(lag, 32);
    EXPECT_EQ(counts[i], linear[static_cast<size_t>(lag + 32)]) << "lag " << lag;
    // Lags 10..12 must together hold all 5000 start-stop pairs.
    if (lag >= 10 && lag <= 12) paired += counts[i];
    ++fine;
  }
  EXPECT_GE(fine, 32);
  EXPECT_EQ(paired, 5000u);
  double used = 0;
  // rounded starts at 1 so the check proves the call writes 0 for an exact one-unit width.
  int rounded = 1;
  ASSERT_EQ(tdc_measurement_bin_width(mt, &used, &rounded), TDC_OK);
  EXPECT_DOUBLE_EQ(used, 1e-12);
  EXPECT_EQ(rounded, 0);
  // A multi-tau measurement has no marker windows.
  EXPECT_EQ(tdc_markercounts_windows(mt, nullptr, nullptr, 0, &n, nullptr), TDC_ERR_WRONG_KIND);
  tdc_measurement* refused = nullptr;
  // Zeros in the last two places are refused, and the output handle is left nullptr.
  EXPECT_EQ(tdc_multitau_create(s, 1, 2, 1e-6, 0, 0, 0, &refused), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(refused, nullptr);
  tdc_measurement_destroy(mt);
  tdc_measurement_destroy(corr);
  tdc_stream_destroy(s);
}

TEST(CMeasure, MarkerCountsEqualTheTagsBetweenTheMarkers) {
  tdc_stream* s = nullptr;
  ASSERT_EQ(tdc_stream_create(1e-12, 0, &s), TDC_OK);
  const uint8_t channels[] = {1, 2};
  tdc_measurement *between = nullptr, *fixed = nullptr;
  // Channels 1 and 2 are counted in windows opened by channel 3 and closed by channel 4.
  ASSERT_EQ(tdc_markercounts_create(s, channels, 2, 3, 4, 0, 1000, &between), TDC_OK);
  // With 0 in the end-marker place and a 500.4 ps length, channel 1 is counted in windows that run
  // a fixed length from each channel-3 marker. The length is rounded to 500 units, as the
  // bin-width check below shows.
  ASSERT_EQ(tdc_markercounts_create(s, channels, 1, 3, 0, 500.4e-12, 1000, &fixed), TDC_OK);
  startAll({between, fixed});
  std::mt19937_64 rng(9);
  std::vector<tdc_timetag> tags;
  std::vector<uint64_t> begins, ends;
  // Markers sit on even times and photons on odd ones, so no photon lands on a marker and the
  // strict bounds in the reference count need no boundary rule. Each window ends at most 4000
  // units after its start, before the next start 10000 later, so windows never overlap.
  for (uint64_t w = 0; w < 50; ++w) {  // markers on even, photons on odd times
    begins.push_back(10000 * (w + 1) + 2 * (rng() % 500));
    ends.push_back(begins.back() + 2 + 2 * (rng() % 2000));
    tags.push_back(tag(3, begins.back()));
    tags.push_back(tag(4, ends.back()));
  }
  // Photons span up to 599999, past the last window, so some lie outside every window.
  for (int i = 0; i < 20000; ++i) tags.push_back(tag(1 + i % 2, 2 * (rng() % 300000) + 1));
  pushAll(s, ordered(tags));

  // The counts are channel-major: 50 windows of channel 1, then 50 of channel 2.
  const auto counts = countsOf(between);  // channel 1's windows, then channel 2's
  ASSERT_EQ(counts.size(), 100u);
  const auto fixedCounts = countsOf(fixed);
  ASSERT_EQ(fixedCounts.size(), 50u);
  for (size_t w = 0; w < 50; ++w) {
    uint64_t want[2] = {0, 0}, inFixed = 0;
    for (const auto& g : tags) {
      if (g.channel > 2) continue;
      // A brute-force count over all tags gives the expected value for each window.
      if (g.time > begins[w] && g.time < ends[w]) ++want[g.channel - 1];
      if (g.channel == 1 && g.time > begins[w] && g.time < begins[w] + 500) ++inFixed;
    }
    EXPECT_EQ(counts[w], want[0]) << "window " << w;
    EXPECT_EQ(counts[50 + w], want[1]) << "window " << w;
    EXPECT_EQ(fixedCounts[w], inFixed) << "window " << w;
  }
  std::vector<double> starts(50), lengths(50);
  size_t n = 0;
  uint64_t closed = 0;
  // Window starts and lengths come back in seconds, derived from the marker ticks with the 1 ps
  // unit.
  ASSERT_EQ(tdc_markercounts_windows(between, starts.data(), lengths.data(), 50, &n, &closed),
            TDC_OK);
  EXPECT_EQ(n, 50u);
  EXPECT_EQ(closed, 50u);
  EXPECT_DOUBLE_EQ(starts[7], static_cast<double>(begins[7]) * 1e-12);
  EXPECT_DOUBLE_EQ(lengths[7], static_cast<double>(ends[7] - begins[7]) * 1e-12);
  double used = 0;
  int rounded = 0;
  ASSERT_EQ(tdc_measurement_bin_width(fixed, &used, &rounded), TDC_OK);
  EXPECT_DOUBLE_EQ(used, 500e-12);
  EXPECT_EQ(rounded, 1);
  tdc_measurement* refused = nullptr;
  // An empty channel list is refused.
  EXPECT_EQ(tdc_markercounts_create(s, channels, 0, 3, 4, 0, 10, &refused),
            TDC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(refused, nullptr);
  tdc_measurement_destroy(between);
  tdc_measurement_destroy(fixed);
  tdc_stream_destroy(s);
}

TEST(CMeasure, TwoDimensionalAndSweepHistogramsHoldEveryStartOnce) {
  tdc_stream* s = nullptr;
  ASSERT_EQ(tdc_stream_create(1e-12, 0, &s), TDC_OK);
  tdc_measurement *h2 = nullptr, *td = nullptr, *lc = nullptr;
  // Channel 0's 4000 tags are the starts. The two histogram axes are 64 bins of 16 ps and 32 bins
  // of 32 ps.
  ASSERT_EQ(tdc_hist2d_create(s, 0, 1, 2, 16e-12, 64, 32e-12, 32, &h2), TDC_OK);
  // The six channel-3 tags come back as the six sweeps.
  ASSERT_EQ(tdc_timediff_create(s, 0, 1, 3, 8e-12, 100, 4, 1, &td), TDC_OK);
  ASSERT_EQ(tdc_logcorrelation_create(s, 1, 2, 5e-12, 2e-9, 20, &lc), TDC_OK);
  startAll({h2, td, lc});
  std::mt19937_64 rng(3);
  std::vector<tdc_timetag> tags;
  for (int i = 0; i < 4000; ++i) tags.push_back(tag(0, rng() % 10'000'000));
  for (int i = 0; i < 16000; ++i) tags.push_back(tag(1 + i % 2, rng() % 10'000'000));
  for (int i = 0; i < 6; ++i) tags.push_back(tag(3, rng() % 10'000'000));
  pushAll(s, ordered(tags));

  uint64_t starts = 0, missed = 0, sum = 0;
  ASSERT_EQ(tdc_hist2d_starts(h2, &starts, &missed), TDC_OK);
  for (auto c : countsOf(h2)) sum += c;
  EXPECT_EQ(starts, 4000u);
  // Every start lands either in a bin or in `missed`, never in both and never twice.
  EXPECT_EQ(sum + missed, starts);
  size_t n = 0;
  EXPECT_EQ(tdc_measurement_edges(h2, nullptr, 0, &n), TDC_ERR_BUFFER_TOO_SMALL);
  // Edges for both axes, 65 + 33, come in one buffer.
  EXPECT_EQ(n, 65u + 33u);

  std::vector<uint64_t> rows(4);
  uint64_t after = 0, sweeps = 0;
  ASSERT_EQ(tdc_timediff_rows(td, rows.data(), rows.size(), &n, &after, &sweeps), TDC_OK);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(sweeps, 6u);
  // The four rows and the `after` count together hold each of the 4000 starts once.
  EXPECT_EQ(rows[0] + rows[1] + rows[2] + rows[3] + after, 4000u);
  // Counts are 4 rows of 100 bins.
  EXPECT_EQ(countsOf(td).size(), 400u);

  std::vector<double> g2(41);
  uint64_t na = 0;
  ASSERT_EQ(tdc_correlation_g2(lc, g2.data(), g2.size(), &n, &na, nullptr), TDC_OK);
  EXPECT_EQ(n, 41u);
  // na is channel 1's 8000 tags, half of the 16000 alternating between channels 1 and 2.
  EXPECT_EQ(na, 8000u);
  // A log-spaced correlation has no single bin width to report.
  EXPECT_EQ(tdc_measurement_bin_width(lc, nullptr, nullptr), TDC_ERR_WRONG_KIND);
  tdc_measurement_destroy(h2);
  tdc_measurement_destroy(td);
  tdc_measurement_destroy(lc);
  tdc_stream_destroy(s);
}

TEST(CMeasure, StabilityAndFlimFromPushedTags) {
  tdc_stream* s = nullptr;
  ASSERT_EQ(tdc_stream_create(1e-12, 0, &s), TDC_OK);
  tdc_measurement *fs = nullptr, *flim = nullptr;
  ASSERT_EQ(tdc_stability_create(s, 0, 1000e-12, 1 << 20, &fs), TDC_OK);
  // Channel 0 is both the stability's channel and FLIM's SYNC. A photon at at + 2000 j sits on the
  // edge k = 100 + 10(4f + p) + 2j. k is even, so that edge carries no 7-unit shift.
  ASSERT_EQ(tdc_flim_create(s, 3, 4, 5, 1, 0, 2, 2, 1e-12, 50, &flim), TDC_OK);
  startAll({fs, flim});
  std::vector<tdc_timetag> tags;
  // Odd k adds 7 units, so phases alternate 0 and 7 units around a 1000-unit period.
  for (uint64_t k = 0; k < 2000; ++k) tags.push_back(tag(0, 100'000 + 1000 * k + (k % 2) * 7));
  // Two frames of 2 x 2 pixels of 10000 units, a third frame marker ends the second; pixel
  // (x, y) gets 1 + x + 2 y photons, each 20 + x units after an unjittered SYNC.
  for (uint64_t f = 0; f < 3; ++f) {
    for (uint64_t p = 0; p < 4; ++p) {
      // Each pixel lasts 10000 units. Channel 3 marks every pixel, channel 4 every line start
      // (even p), and channel 5 every frame start. Frame f = 2 carries markers but no photons.
      const uint64_t at = 200'000 + (4 * f + p) * 10'000;
      tags.push_back(tag(3, at));
      if (p % 2 == 0) tags.push_back(tag(4, at));
      if (p == 0) tags.push_back(tag(5, at));
      for (uint64_t j = 0; f < 2 && j < 1 + p; ++j)
        tags.push_back(tag(1, at + 2000 * j + 20 + p % 2));
    }
  }
  pushAll(s, ordered(tags));

  std::vector<double> taus(16), adev(16), tdev(16);
  size_t n = 0;
  ASSERT_EQ(tdc_stability_deviations(fs, taus.data(), adev.data(), nullptr, tdev.data(), 16, &n),
            TDC_OK);
  ASSERT_GE(n, 2u);
  // One period of the edges: their least-squares period, off 1000 units by the slope of the
  // alternating phases, 7 units * 6 / N^2 at most.
  EXPECT_NEAR(taus[0], 1000e-12, 1000e-12 * 42.0 / 2000 / 2000 / 1000);
  // phases alternate 0, 7 units: second differences of +-14 units at one period
  EXPECT_NEAR(adev[0], 14e-12 / std::sqrt(2.0) / 1000e-12, 1e-9);
  std::vector<double> phase(2000), freq(2000);
  uint64_t edges = 0;
  // phase[1] is the second edge, k = 1, which carries the 7-unit shift.
  ASSERT_EQ(tdc_stability_traces(fs, phase.data(), freq.data(), 2000, &n, &edges), TDC_OK);
  EXPECT_EQ(n, 2000u);
  EXPECT_EQ(edges, 2000u);
  EXPECT_NEAR(phase[1], 7e-12, 1e-18);

  const auto counts = countsOf(flim);
  ASSERT_EQ(counts.size(), 4u);
  std::vector<double> mean(4);
  uint64_t frames = 0, outside = 1;
  ASSERT_EQ(tdc_flim_mean_arrival(flim, 0, mean.data(), 4, &n, &frames, &outside), TDC_OK);
  EXPECT_EQ(frames, 2u);
  EXPECT_EQ(outside, 0u);
  for (size_t p = 0; p < 4; ++p) {
    // Pixel p gets 1 + p photons in each of the two frames.
    EXPECT_EQ(counts[p], 2 * (1 + p)) << "pixel " << p;
    EXPECT_NEAR(mean[p], (20.0 + static_cast<double>(p % 2)) * 1e-12, 1e-18) << "pixel " << p;
  }
  std::vector<uint64_t> hist(200);
  ASSERT_EQ(tdc_flim_histograms(flim, hist.data(), hist.size(), &n), TDC_OK);
  EXPECT_EQ(n, 200u);
  // The histograms are pixel-major with 50 one-unit bins each. Pixel 3's eight photons, four per
  // frame, all arrive 21 units after the SYNC.
  EXPECT_EQ(hist[3 * 50 + 21], 8u);
  tdc_measurement_destroy(fs);
  tdc_measurement_destroy(flim);
  tdc_stream_destroy(s);
}

// The fields of the results that every other interface gives: a start-stop histogram's starts
// and stops, FLIM's counts of the last frame, the stability's periods, the notes beside g2 and
// the image, each on tags whose answer is known; and each refused for a measurement without it.
TEST(CMeasure, EveryResultFieldIsReadInC) {
  tdc_stream* s = nullptr;
  ASSERT_EQ(tdc_stream_create(1e-12, 0, &s), TDC_OK);
  tdc_measurement *life = nullptr, *loglife = nullptr, *fs = nullptr, *flim = nullptr,
                  *corr = nullptr, *rate = nullptr;
  // Channel 1 starts, channel 2 stops, with 100 bins of 10 ps.
  ASSERT_EQ(tdc_startstop_create(s, 1, 2, 10e-12, 100, 0, &life), TDC_OK);
  ASSERT_EQ(tdc_logstartstop_create(s, 1, 2, 1e-12, 1e-9, 10, &loglife), TDC_OK);
  ASSERT_EQ(tdc_stability_create(s, 0, 1000e-12, 1 << 20, &fs), TDC_OK);
  // SYNC is channel 7. The last two arguments are 0, unlike the earlier FLIM test, which passed
  // 1e-12 and 50.
  ASSERT_EQ(tdc_flim_create(s, 3, 4, 5, 1, 7, 2, 2, 0, 0, &flim), TDC_OK);
  // Channels 8 and 9 never get a tag; that is what gives the correlation its note.
  ASSERT_EQ(tdc_correlation_create(s, 8, 9, 1e-9, 10e-12, &corr), TDC_OK);
  const uint8_t one[] = {1};
  ASSERT_EQ(tdc_countrate_create(s, one, 1, &rate), TDC_OK);
  startAll({life, loglife, fs, flim, corr, rate});
  std::vector<tdc_timetag> tags;
  // 100 starts on 1, a stop on 2 after 60 of them; edges on 0 every 1001 units.
  for (uint64_t k = 0; k < 100; ++k) {
    tags.push_back(tag(1, 1'000'000 + 1000 * k));
    if (k < 60) tags.push_back(tag(2, 1'000'000 + 1000 * k + 50));
  }
  for (uint64_t k = 0; k < 500; ++k) tags.push_back(tag(0, 100 + 1001 * k));
  // Two frames of 2 x 2 pixels, a third frame marker ends the second: pixel p gets 1 + p
  // photons in each, 20 units after a SYNC on 7.
  for (uint64_t f = 0; f < 3; ++f) {
    for (uint64_t p = 0; p < 4; ++p) {
      const uint64_t at = 2'000'000 + (4 * f + p) * 10'000;
      tags.push_back(tag(3, at));
      if (p % 2 == 0) tags.push_back(tag(4, at));
      if (p == 0) tags.push_back(tag(5, at));
      for (uint64_t j = 0; f < 2 && j < 1 + p; ++j) {
        tags.push_back(tag(7, at + 2000 * j));
        tags.push_back(tag(1, at + 2000 * j + 20));
      }
    }
  }
  pushAll(s, ordered(tags));

  // Photons on 1 are starts too: 100 + 2 * 10.
  for (auto* m : {life, loglife}) {
    uint64_t starts = 0, stops = 0;
    ASSERT_EQ(tdc_startstop_starts(m, &starts, &stops), TDC_OK) << tdc_last_error();
    // 100 starts plus the 20 photons on channel 1, 10 per frame, make 120; only the first 60
    // starts have a stop.
    EXPECT_EQ(starts, 120u);
    EXPECT_EQ(stops, 60u);
  }
  double period = 0, measured = 0;
  ASSERT_EQ(tdc_stability_period(fs, &period, &measured), TDC_OK);
  // The nominal 1000 ps comes back unchanged, while the measured period follows the 1001-unit
  // spacing of the edges.
  EXPECT_EQ(period, 1000e-12);
  EXPECT_NEAR(measured, 1001e-12, 1e-21);

  std::vector<uint64_t> last(4);
  size_t n = 0;
  uint64_t photons = 0, markers = 0;
  ASSERT_EQ(tdc_flim_frame_counts(flim, last.data(), last.size(), &n, &photons, &markers), TDC_OK);
  EXPECT_EQ(n, 4u);
  // The last frame's pixels hold 1..4 photons. `photons` is the total over both frames, and
  // `markers` counts the three frame markers on channel 5.
  EXPECT_EQ(last, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(photons, 20u);
  EXPECT_EQ(markers, 3u);
  // Three slots are too few for four pixels. n still reports the 4 needed.
  EXPECT_EQ(tdc_flim_frame_counts(flim, last.data(), 3, &n, nullptr, nullptr),
            TDC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 4u);

  // Notes: the correlation of channels without tags says why g2 is undefined; the stability of
  // a period 0.1 % off and the image of frames that ended have nothing to say.
  struct NoteCase {
    const tdc_measurement* m;
    bool said;
  };
  for (const auto& c : {NoteCase{corr, true}, NoteCase{fs, false}, NoteCase{flim, false}}) {
    size_t needed = 0;
    // The size reported includes a terminating NUL, which is why the filled string ends in '\0'
    // and is trimmed before the emptiness check.
    ASSERT_EQ(tdc_measurement_note(c.m, nullptr, 0, &needed), TDC_ERR_BUFFER_TOO_SMALL);
    std::string text(needed, 'x');
    ASSERT_EQ(tdc_measurement_note(c.m, text.data(), text.size(), &needed), TDC_OK);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    EXPECT_EQ(!text.empty(), c.said) << text;
  }

  // Each getter refuses a measurement that has no such field.
  const std::pair<const char*, tdc_status> refusals[] = {
      {"starts", tdc_startstop_starts(rate, nullptr, nullptr)},
      {"frame counts", tdc_flim_frame_counts(life, nullptr, 0, &n, nullptr, nullptr)},
      {"period", tdc_stability_period(flim, nullptr, nullptr)},
      {"note", tdc_measurement_note(rate, nullptr, 0, &n)},
      {"note of a histogram", tdc_measurement_note(life, nullptr, 0, &n)},
  };
  for (const auto& [what, status] : refusals) EXPECT_EQ(status, TDC_ERR_WRONG_KIND) << what;
  // A null handle gives TDC_ERR_INVALID_HANDLE, not TDC_ERR_WRONG_KIND.
  EXPECT_EQ(tdc_startstop_starts(nullptr, nullptr, nullptr), TDC_ERR_INVALID_HANDLE);
  for (auto* m : {life, loglife, fs, flim, corr, rate}) tdc_measurement_destroy(m);
  tdc_stream_destroy(s);
}

// The decay fitted in C is the one the other interfaces fit, with their default range.
TEST(CMeasure, DecayFitOfAKnownDecay) {
  // 1e6 counts per bin at 0 falling with 2 ns, bins of 100 ps over 20 ns, 10 counts background.
  std::vector<double> edges;
  std::vector<uint64_t> counts;
  for (int i = 0; i <= 200; ++i) edges.push_back(i * 100e-12);
  for (int i = 0; i < 200; ++i) {
    const double t = (edges[i] + edges[i + 1]) / 2;
    // Each count is the decay at its bin's centre plus 10, rounded to a whole count.
    counts.push_back(static_cast<uint64_t>(std::llround(1e6 * std::exp(-t / 2e-9) + 10)));
  }
  double tau = 0, err = 0, amp = 0, background = 0, from = 0, to = 0, chi2 = 0;
  int converged = 0;
  // NAN for both range bounds asks for the default range. Bin 0 is the fullest, with its centre at
  // 50 ps, so the fit starts at 550 ps.
  ASSERT_EQ(tdc_fit_decay(edges.data(), counts.data(), counts.size(), 1, NAN, NAN, &tau, &err, &amp,
                          &background, &from, &to, &chi2, &converged),
            TDC_OK)
      << tdc_last_error();
  // The default range: 500 ps past the fullest bin's centre, to the last edge.
  EXPECT_NEAR(from, 550e-12, 1e-18);
  EXPECT_NEAR(to, 20e-9, 1e-18);
  EXPECT_EQ(converged, 1);
  // Rounded to whole counts the data are off by 0.3 counts at most: tau within 5 errors.
  EXPECT_NEAR(tau, 2e-9, 5 * err + 1e-15);
  EXPECT_NEAR(background, 10, 1);
  // The amplitude is taken at the start of the range: 1e6 * exp(-550 ps / 2 ns).
  EXPECT_NEAR(amp, 1e6 * std::exp(-550e-12 / 2e-9), 1e6 * 1e-3);

  // What gives no fit is refused with the reason.
  const std::vector<uint64_t> none(200, 0);
  struct Case {
    const char* what;
    const uint64_t* counts;
    size_t components;
    double start, end;
  };
  const Case refused[] = {
      {"no counts", none.data(), 1, NAN, NAN},
      {"0 components", counts.data(), 0, NAN, NAN},
      {"5 components", counts.data(), 5, NAN, NAN},
      {"a range of too few bins", counts.data(), 2, 1e-9, 1.2e-9},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(tdc_fit_decay(edges.data(), c.counts, 200, c.components, c.start, c.end, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              TDC_ERR_INVALID_ARGUMENT)
        << c.what;
    // Each refusal leaves a non-empty reason in tdc_last_error.
    EXPECT_STRNE(tdc_last_error(), "") << c.what;
  }
  // Null edges are refused as an invalid argument.
  EXPECT_EQ(tdc_fit_decay(nullptr, counts.data(), 200, 1, NAN, NAN, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr),
            TDC_ERR_INVALID_ARGUMENT);
}

// Tags the instrument lost, given as its running count, leave their share of the tag time out
// of every measurement's duration and are said by each.
TEST(CMeasure, LostTagsAreLeftOutOfTheDurationAndSaid) {
  tdc_stream* s = nullptr;
  // With a 1 ns unit, 101 tags at 0, 10, ..., 1000 units span 1000 ns.
  ASSERT_EQ(tdc_stream_create(1e-9, 0, &s), TDC_OK);
  tdc_measurement* rate = nullptr;
  const uint8_t ch[] = {1};
  ASSERT_EQ(tdc_countrate_create(s, ch, 1, &rate), TDC_OK);
  startAll({rate});
  // lost and lostTime start non-zero so the checks prove the call writes zeros.
  uint64_t lost = 1;
  double lostTime = 1, duration = 0;
  int exact = 0;
  std::vector<tdc_timetag> tags;
  for (uint64_t i = 0; i <= 100; ++i) tags.push_back(tag(1, i * 10));
  // After 50 tags and no report of losses, nothing is lost and the duration is exact.
  ASSERT_EQ(tdc_stream_push(s, tags.data(), 50), TDC_OK);
  ASSERT_EQ(tdc_measurement_losses(rate, &lost, &lostTime, &exact), TDC_OK);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(lostTime, 0.0);
  EXPECT_EQ(exact, 1);
  // The instrument's count: 20, then 101 (81 more).
  ASSERT_EQ(tdc_stream_note_lost(s, 20), TDC_OK);
  // Reports are a running total: 20, then 101, means 101 lost in all, not 121.
  ASSERT_EQ(tdc_stream_note_lost(s, 101), TDC_OK);
  // Adding zero lost tags changes nothing.
  ASSERT_EQ(tdc_stream_add_lost(s, 0), TDC_OK);
  ASSERT_EQ(tdc_stream_push(s, tags.data() + 50, tags.size() - 50), TDC_OK);
  ASSERT_EQ(tdc_stream_flush(s), TDC_OK);
  ASSERT_EQ(tdc_measurement_losses(rate, &lost, &lostTime, &exact), TDC_OK);
  ASSERT_EQ(tdc_measurement_status(rate, nullptr, &duration), TDC_OK);
  // 101 tags kept over 1000 ns, 101 lost: half of the time.
  EXPECT_EQ(lost, 101u);
  EXPECT_EQ(exact, 0);
  EXPECT_NEAR(lostTime, 500e-9, 1e-15);
  // The duration is 1000 ns minus the 500 ns lost share.
  EXPECT_NEAR(duration, 500e-9, 1e-15);
  ASSERT_EQ(tdc_stream_lost(s, &lost), TDC_OK);
  EXPECT_EQ(lost, 101u);
  EXPECT_EQ(tdc_measurement_losses(nullptr, &lost, nullptr, nullptr), TDC_ERR_INVALID_HANDLE);
  EXPECT_EQ(tdc_stream_note_lost(nullptr, 1), TDC_ERR_INVALID_HANDLE);
  // A null output pointer is refused.
  EXPECT_NE(tdc_stream_lost(s, nullptr), TDC_OK);
  tdc_measurement_destroy(rate);
  tdc_stream_destroy(s);
}

TEST(CMeasure, BadArgumentsAreRefused) {
  tdc_stream* s = nullptr;
  // A zero unit is refused, and the stream pointer stays nullptr.
  EXPECT_EQ(tdc_stream_create(0, 0, &s), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(tdc_stream_create(1e-12, 0, &s), TDC_OK);
  tdc_measurement* m = nullptr;
  // A zero bin width is refused.
  EXPECT_EQ(tdc_correlation_create(s, 1, 2, 1e-9, 0, &m), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m, nullptr);
  // Start and stop on the same channel are refused.
  EXPECT_EQ(tdc_startstop_create(s, 1, 1, 1e-12, 10, 0, &m), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tdc_countrate_create(s, nullptr, 0, &m), TDC_ERR_INVALID_ARGUMENT);
  const size_t sizes[] = {1};
  const uint8_t one[] = {1};
  // A coincidence group of one channel is refused.
  EXPECT_EQ(tdc_coincidences_create(s, one, sizes, 1, 1e-9, &m), TDC_ERR_INVALID_ARGUMENT);
  uint8_t ch = 0;
  EXPECT_EQ(tdc_stream_add_delayed(s, 1, -5e-9, &ch), TDC_OK);
  // The delayed copy of channel 1 comes back as channel 128 in this stream.
  EXPECT_EQ(ch, 128);
  // Division by 0 is refused.
  EXPECT_EQ(tdc_stream_add_divided(s, 1, 0, &ch), TDC_ERR_INVALID_ARGUMENT);
  double used = 0;
  uint64_t units = 0;
  int rounded = 0;
  // 25 / 3.90625 = 6.4, which becomes 6 units of 3.90625 ps = 23.4375 ps, so `rounded` is set.
  ASSERT_EQ(tdc_bin_width(25e-12, 3.90625e-12, &used, &units, &rounded), TDC_OK);
  EXPECT_DOUBLE_EQ(used, 23.4375e-12);
  EXPECT_EQ(units, 6u);
  EXPECT_EQ(rounded, 1);
  // A negative width is refused; the units and rounded outputs may be nullptr.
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
    // The same 200 measurements from SetUp are written into a single HDF5 file.
    tdcformats::PhotonHdf5Writer w(h5, info);
    w.write(all);
    w.close();
  }
  const char* files[] = {h5.c_str()};
  tdc_recording* r = nullptr;
  ASSERT_EQ(tdc_recording_open(files, 1, -1, -1, &r), TDC_OK) << tdc_last_error();
  const auto v = readAll(r);
  // Tags come back in write order with channel, edge and timestamp unchanged.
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
  // A glob that matches nothing gives TDC_ERR_NOT_FOUND, and the error names the pattern.
  EXPECT_EQ(tdc_recording_open(files, 1, -1, -1, &r), TDC_ERR_NOT_FOUND);
  EXPECT_NE(std::string(tdc_last_error()).find("none_*.ttm"), std::string::npos);
  EXPECT_EQ(r, nullptr);
  // No files at all is an invalid argument.
  EXPECT_EQ(tdc_recording_open(nullptr, 0, -1, -1, &r), TDC_ERR_INVALID_ARGUMENT);
  const std::string junk = (dir / "junk.ttm").string();
  std::ofstream(junk) << "not a recording";
  const char* bad[] = {junk.c_str()};
  // A file that exists but is not a recording gives TDC_ERR_IO.
  EXPECT_EQ(tdc_recording_open(bad, 1, -1, -1, &r), TDC_ERR_IO);
  // A cut that is no time or holds no tag, before any file is read (a negative bound is none).
  const std::string pattern = (dir / "r_{:d}.ttm").string();
  const char* good[] = {pattern.c_str()};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double from, to;
    const char* message;
  } cuts[] = {
      {nan, -1, "from_s: nan is not a time"},
      {-1, std::numeric_limits<double>::infinity(), "to_s: inf is not a time"},
      {-1, 0, "to_s: must be later than from_s (0 s when not given): [0 s, 0 s) is an empty cut"},
      {2e-9, 1e-9, "to_s: must be later than from_s: [2e-09 s, 1e-09 s) is an empty cut"},
  };
  for (const auto& c : cuts) {
    EXPECT_EQ(tdc_recording_open(good, 1, c.from, c.to, &r), TDC_ERR_INVALID_ARGUMENT) << c.message;
    // rfind(..., 0) == 0 checks that the error text starts with the expected message.
    EXPECT_EQ(std::string(tdc_last_error()).rfind(c.message, 0), 0u) << tdc_last_error();
    EXPECT_EQ(r, nullptr);
  }
}

}  // namespace
