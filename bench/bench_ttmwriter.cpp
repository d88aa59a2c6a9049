// The binary time-tag writer against writing the same bytes with plain write(2) into a file of
// the same directory (TDC_BENCH_DIR, default /dev/shm when present, else /tmp). Each file
// takes at most 64 MiB and is then started again (outside the timing) for both sides alike.
// The "ratio" counter of BM_WriterVsWrite is writer time / write time for the same batches,
// measured in the same loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"

namespace {

constexpr std::size_t kBatch = 65536;
constexpr std::size_t kBatchBytes = kBatch * TTMModule::file_writer::RECORD_BYTES;
constexpr std::size_t kBatchesPerFile = (std::size_t{64} << 20) / kBatchBytes;

std::string benchPath(const char* name) {
  const char* dir = std::getenv("TDC_BENCH_DIR");
  std::string base = dir ? dir : (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  return base + "/" + name + "." + std::to_string(::getpid());
}

std::vector<TTMModule::measurement> makeBatch() {
  std::vector<TTMModule::measurement> v;
  v.reserve(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    v.emplace_back(static_cast<std::uint8_t>(1 + i % 7),
                   (i & 1) ? TDCChannel::FALLING : TDCChannel::RISING, 1000 + 37 * i);
  }
  return v;
}

std::vector<char> encoded(const std::vector<TTMModule::measurement>& v) {
  std::vector<char> bytes(v.size() * TTMModule::file_writer::RECORD_BYTES);
  for (std::size_t i = 0; i < v.size(); ++i) {
    ttmfile::encodeRecord(&bytes[i * TTMModule::file_writer::RECORD_BYTES], v[i]);
  }
  return bytes;
}

// A file written with write(2), started again when full.
class PlainFile {
 public:
  explicit PlainFile(std::string path) : path_(std::move(path)) { reopen(); }
  ~PlainFile() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  bool full() const { return batches_ == kBatchesPerFile; }
  void reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    batches_ = 0;
  }
  bool write(const std::vector<char>& bytes) {
    ++batches_;
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::size_t batches_ = 0;
};

// The writer, started again when its file is full.
class WriterFile {
 public:
  explicit WriterFile(std::string path) : path_(std::move(path)) { reopen(); }
  ~WriterFile() {
    writer_.reset();
    std::filesystem::remove(path_);
  }
  bool full() const { return batches_ == kBatchesPerFile; }
  void reopen() {
    writer_.reset();
    writer_.emplace(path_, TTMModule::file_writer::BINARY, false, nullptr, 1, 0,
                    std::chrono::seconds(0), std::function<void()>{});
    batches_ = 0;
  }
  void write(std::vector<TTMModule::measurement> batch) {
    ++batches_;
    writer_->write(std::move(batch));
  }
  bool failed() const { return writer_->has_failed(); }

 private:
  std::string path_;
  std::optional<TTMModule::file_writer> writer_;
  std::size_t batches_ = 0;
};

void BM_Writer(benchmark::State& state) {
  const auto batch = makeBatch();
  WriterFile file(benchPath("bench_ttmwriter_w"));
  for (auto _ : state) {
    state.PauseTiming();
    if (file.full()) file.reopen();
    auto copy = batch;  // the worker hands over a fresh batch each time
    state.ResumeTiming();
    file.write(std::move(copy));
  }
  if (file.failed()) state.SkipWithError("write failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_Writer);

void BM_PlainWrite(benchmark::State& state) {
  const auto bytes = encoded(makeBatch());
  PlainFile file(benchPath("bench_ttmwriter_p"));
  for (auto _ : state) {
    if (file.full()) {
      state.PauseTiming();
      file.reopen();
      state.ResumeTiming();
    }
    if (!file.write(bytes)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_PlainWrite);

// Both in one loop: the writer encodes the records itself, plain write sends bytes encoded
// before the loop.
void BM_WriterVsWrite(benchmark::State& state) {
  const auto batch = makeBatch();
  const auto bytes = encoded(batch);
  WriterFile writer(benchPath("bench_ttmwriter_w2"));
  PlainFile plain(benchPath("bench_ttmwriter_p2"));
  std::chrono::nanoseconds writerTime{0}, writeTime{0};
  for (auto _ : state) {
    if (writer.full()) writer.reopen();
    if (plain.full()) plain.reopen();
    auto copy = batch;
    const auto t0 = std::chrono::steady_clock::now();
    writer.write(std::move(copy));
    const auto t1 = std::chrono::steady_clock::now();
    if (!plain.write(bytes)) state.SkipWithError("write failed");
    const auto t2 = std::chrono::steady_clock::now();
    writerTime += t1 - t0;
    writeTime += t2 - t1;
  }
  const double total = static_cast<double>(state.iterations() * kBatchBytes);
  state.counters["ratio"] = static_cast<double>(writerTime.count()) /
                            static_cast<double>(std::max<std::int64_t>(writeTime.count(), 1));
  state.counters["writer_bytes/s"] =
      total * 1e9 / static_cast<double>(std::max<std::int64_t>(writerTime.count(), 1));
  state.counters["write_bytes/s"] =
      total * 1e9 / static_cast<double>(std::max<std::int64_t>(writeTime.count(), 1));
}
BENCHMARK(BM_WriterVsWrite);

}  // namespace
