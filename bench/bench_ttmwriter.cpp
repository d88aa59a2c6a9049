// The binary time-tag writer against writing the same bytes with plain write(2), into files of
// the same directory (TDC_BENCH_DIR, default the system's temporary directory: a disk file
// system, not /dev/shm; the label names which it is).
//
// Each iteration writes one 32 MiB file each way, in the same loop and alternating which goes
// first, timed (wall time) from opening the file to closing it: the writer gets a batch of 64 Ki
// measurements again and again (the worker hands it a freshly decoded batch, as hot in the cache
// as this one; the writer encodes from the caller's memory, so no copy is made) and has written
// everything when it is destroyed; plain write(2) sends the same batch encoded before the loop,
// again and again. "speed_ratio" is the plain write's time / the writer's time (aim: at least
// 0.9). Both files are checked: 80 header bytes plus 9 bytes per record, every record stored.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "benchutil.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"

namespace {

constexpr std::size_t kBatch = 65536;
constexpr std::size_t kRecordBytes = TTMModule::file_writer::RECORD_BYTES;
constexpr std::size_t kHeaderBytes = TTMModule::file_writer::HEADER_BYTES;
constexpr std::size_t kBatchesPerFile = (std::size_t{32} << 20) / (kBatch * kRecordBytes);

std::vector<TTMModule::measurement> makeBatch(std::uint64_t first) {
  std::vector<TTMModule::measurement> v;
  v.reserve(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    v.emplace_back(static_cast<std::uint8_t>(1 + i % 7),
                   (i & 1) ? TDCChannel::FALLING : TDCChannel::RISING, first + 37 * i);
  }
  return v;
}

// The records of `batch`, encoded.
std::vector<char> encoded(const std::vector<TTMModule::measurement>& batch) {
  std::vector<char> bytes(batch.size() * kRecordBytes);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ttmfile::encodeRecord(&bytes[i * kRecordBytes], batch[i]);
  }
  return bytes;
}

// One file with write(2): a header, then one write per batch. Empty on success.
std::string plainWrite(const std::string& path, const std::vector<char>& batch) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "can't open " + path;
  const char header[kHeaderBytes] = {};
  bool ok = ::write(fd, header, kHeaderBytes) == static_cast<ssize_t>(kHeaderBytes);
  for (std::size_t i = 0; ok && i < kBatchesPerFile; ++i) {
    ok = ::write(fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size());
  }
  ok = ::close(fd) == 0 && ok;
  return ok ? std::string{} : "write(2) failed";
}

// One file with the writer. Empty on success.
std::string writerWrite(const std::string& path, const std::vector<TTMModule::measurement>& batch) {
  std::uint64_t records = 0;
  TTMModule::file_writer writer(path, TTMModule::file_writer::BINARY, false, nullptr, 1, 0,
                                std::chrono::seconds(0), std::function<void()>{});
  for (std::size_t i = 0; i < kBatchesPerFile; ++i) {
    records += batch.size();
    writer.write(batch);
  }
  if (writer.has_failed()) return "the writer failed";
  if (writer.get_record_count() != records) return "records stored != records written";
  return {};
}

void BM_WriterVsWrite(benchmark::State& state) {
  const auto dir = tdc_bench::benchDir();
  state.SetLabel(tdc_bench::fileSystemLabel(dir));
  const std::string pid = std::to_string(::getpid());
  const std::string writerPath = (dir / ("bench_ttmwriter_w." + pid)).string();
  const std::string plainPath = (dir / ("bench_ttmwriter_p." + pid)).string();
  const auto batch = makeBatch(1000);
  const auto bytes = encoded(batch);
  const std::uint64_t fileBytes = kHeaderBytes + kBatchesPerFile * bytes.size();

  tdc_bench::Stopwatch writerTime, writeTime;
  bool writerFirst = true;
  for (auto _ : state) {
    std::string error;
    const auto runWriter = [&] {
      writerTime.start();
      auto e = writerWrite(writerPath, batch);
      writerTime.stop();
      if (error.empty()) error = e;
    };
    const auto runPlain = [&] {
      writeTime.start();
      auto e = plainWrite(plainPath, bytes);
      writeTime.stop();
      if (error.empty()) error = e;
    };
    if (writerFirst) runWriter();
    runPlain();
    if (!writerFirst) runWriter();
    writerFirst = !writerFirst;
    if (error.empty()) {
      std::error_code ec;
      if (std::filesystem::file_size(writerPath, ec) != fileBytes) {
        error = "writer file size != 80 + 9 x records";
      } else if (std::filesystem::file_size(plainPath, ec) != fileBytes) {
        error = "plain file size != 80 + 9 x records";
      }
    }
    std::filesystem::remove(writerPath);
    std::filesystem::remove(plainPath);
    if (!error.empty()) {
      tdc_bench::fail(state, error);
      return;
    }
  }
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(fileBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["speed_ratio"] = tdc_bench::ratio(writeTime, writerTime);
  state.counters["writer_bytes/s"] = total / writerTime.seconds();
  state.counters["write_bytes/s"] = total / writeTime.seconds();
  state.counters["writer_tags/s"] =
      static_cast<double>(state.iterations() * kBatchesPerFile * kBatch) / writerTime.seconds();
}
BENCHMARK(BM_WriterVsWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TDC_BENCHMARK_MAIN();
