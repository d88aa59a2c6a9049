// Recordings in other formats.
//
// BM_PhotonHdf5VsBinaryWriter: the same 4 Mi tags (36 MiB of binary records) written by the
// binary time-tag writer and by the Photon-HDF5 writer (uncompressed), one file each per
// iteration, alternating which goes first, timed from creating the file to closing it.
// "speed_ratio" is the binary writer's time / the Photon-HDF5 writer's time (aim: at least 0.5).
//
// BM_TimeCutLastMinute: a generated series of TDC_BENCH_SERIES_MB (default 1024) MiB of binary
// files (64 MiB each) spanning one hour; each iteration opens the series (its index was built
// before timing) and reads the tags of the last minute. "cut_seconds" is the time of one cut;
// "scan_ratio" compares it with reading the same number of tags from the start of the series
// (the least a reader without an index would do: it would read everything before them too).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchutil.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "photonhdf5.h"
#include "series.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::size_t kBatch = 65536;
constexpr std::size_t kBatches = 64;

std::vector<TTMModule::measurement> makeBatch() {
  std::vector<TTMModule::measurement> v;
  for (std::size_t i = 0; i < kBatch; ++i) {
    v.emplace_back(static_cast<std::uint8_t>(1 + i % 7),
                   (i & 1) ? TDCChannel::FALLING : TDCChannel::RISING, 1000 + 37 * i);
  }
  return v;
}

double binaryWriter(const std::string& path, const std::vector<TTMModule::measurement>& batch) {
  const auto t0 = clock_type::now();
  {
    TTMModule::file_writer w(path, TTMModule::file_writer::BINARY, false, nullptr, 1, 0,
                             std::chrono::seconds(0), std::function<void()>{});
    for (std::size_t i = 0; i < kBatches; ++i) w.write(batch);
  }
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double photonWriter(const std::string& path, const std::vector<TTMModule::measurement>& batch) {
  const auto t0 = clock_type::now();
  tdcformats::PhotonHdf5Info info;
  info.header.tdcPeriodFs = 4000000;
  info.header.fineBits = 10;
  info.header.channelCount = 8;
  tdcformats::PhotonHdf5Writer w(path, info);
  for (std::size_t i = 0; i < kBatches; ++i) w.write(batch);
  w.close();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void BM_PhotonHdf5VsBinaryWriter(benchmark::State& state) {
  const auto dir = tdc_bench::benchDir();
  state.SetLabel(tdc_bench::fileSystemLabel(dir));
  const std::string bin = (dir / ("bench_formats_" + std::to_string(::getpid()) + ".ttm")).string();
  const std::string h5 = (dir / ("bench_formats_" + std::to_string(::getpid()) + ".h5")).string();
  const auto batch = makeBatch();
  double tBin = 0, tH5 = 0;
  bool h5First = false;
  for (auto _ : state) {
    if (h5First) tH5 += photonWriter(h5, batch);
    tBin += binaryWriter(bin, batch);
    if (!h5First) tH5 += photonWriter(h5, batch);
    h5First = !h5First;
  }
  tdcformats::PhotonHdf5Reader check(h5);
  if (check.count() != kBatch * kBatches) state.SkipWithError("Photon-HDF5 file incomplete");
  std::filesystem::remove(bin);
  std::filesystem::remove(h5);
  state.counters["speed_ratio"] = tH5 > 0 ? tBin / tH5 : 0;
  state.counters["hdf5_tags_per_s"] =
      benchmark::Counter(static_cast<double>(kBatch * kBatches * state.iterations()) / tH5);
}
BENCHMARK(BM_PhotonHdf5VsBinaryWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// A series of `mb` MiB in 64-MiB files over one hour, written once per process.
std::vector<std::string> makeSeries(const std::filesystem::path& dir, std::uint64_t mb,
                                    std::uint64_t& lastTick, double& unitS) {
  constexpr std::uint64_t kFileRecords = (std::uint64_t{64} << 20) / 9;
  const std::uint64_t total = (mb << 20) / 9;
  unitS = 3906.25e-15;
  const std::uint64_t span = static_cast<std::uint64_t>(3600.0 / unitS);
  const std::uint64_t step = span / total;
  std::vector<std::string> files;
  std::vector<char> buf;
  std::uint64_t t = 0;
  for (std::uint64_t f = 0, left = total; left != 0; ++f) {
    const std::uint64_t n = std::min(left, kFileRecords);
    files.push_back((dir / ("bench_series_" + std::to_string(f) + ".ttm")).string());
    std::ofstream out(files.back(), std::ios::binary | std::ios::trunc);
    const std::uint64_t words[10] = {
        TTMModule::file_writer::MAGIC, 10, 0, f, 4000000, 0, 10, 8, 0, ~std::uint64_t{0}};
    out.write(reinterpret_cast<const char*>(words), sizeof words);
    buf.resize(9 * 65536);
    for (std::uint64_t i = 0; i < n; i += 65536) {
      const std::uint64_t k = std::min<std::uint64_t>(65536, n - i);
      for (std::uint64_t j = 0; j < k; ++j, t += step) {
        ttmfile::encodeRecord(&buf[9 * j], TTMModule::measurement(1, TDCChannel::RISING, t));
      }
      out.write(buf.data(), static_cast<std::streamsize>(9 * k));
    }
    left -= n;
  }
  lastTick = t - step;
  return files;
}

void BM_TimeCutLastMinute(benchmark::State& state) {
  const auto dir = tdc_bench::benchDir() / ("bench_series_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* env = std::getenv("TDC_BENCH_SERIES_MB");
  const std::uint64_t mb = env ? std::strtoull(env, nullptr, 10) : 1024;
  std::uint64_t lastTick = 0;
  double unit = 0;
  const auto files = makeSeries(dir, std::max<std::uint64_t>(mb, 64), lastTick, unit);
  { tdcformats::Series index(files); }  // builds and keeps the index
  const double end = static_cast<double>(lastTick) * unit;
  std::uint64_t tags = 0;
  double tCut = 0;
  std::vector<tdcformats::Tag> batch;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    tdcformats::Series::Options o;
    o.from = end - 60;
    tdcformats::Series s(files, o);
    tags = 0;
    while (s.read(batch, 1 << 16) != 0) tags += batch.size();
    tCut += std::chrono::duration<double>(clock_type::now() - t0).count();
  }
  // The same number of tags from the start.
  const auto t0 = clock_type::now();
  {
    tdcformats::Series s(files);
    std::uint64_t n = 0;
    while (n < tags && s.read(batch, 1 << 16) != 0) n += batch.size();
  }
  const double tScan = std::chrono::duration<double>(clock_type::now() - t0).count();
  std::filesystem::remove_all(dir);
  const double perCut = tCut / static_cast<double>(state.iterations());
  state.counters["cut_seconds"] = perCut;
  state.counters["cut_tags"] = static_cast<double>(tags);
  state.counters["series_MiB"] = static_cast<double>(mb);
  state.counters["scan_ratio"] = perCut > 0 ? tScan / perCut : 0;
  if (tags == 0) state.SkipWithError("the cut found no tags");
}
BENCHMARK(BM_TimeCutLastMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
