// Helpers shared by the benchmarks: a main that fails when a benchmark found wrong output, the
// directory for file benchmarks, and a stopwatch for the ratio of two paths timed in one loop.
//
// A data-path benchmark checks what it produced and calls fail() when it is wrong; the program
// then exits with status 1. Ratios are taken between two paths timed with
// the same clock (wall time) in the same loop, so that they see the same machine load.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/vfs.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tdc_bench {

// Set once a benchmark found wrong output.
inline bool& anyFailed() {
  static bool failed = false;
  return failed;
}

// Marks the benchmark as failed (its line shows the message) and the program's exit status.
inline void fail(benchmark::State& state, const std::string& message) {
  anyFailed() = true;
  state.SkipWithError(message.c_str());
}

inline int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return anyFailed() ? 1 : 0;
}

// Directory for the files of a benchmark: TDC_BENCH_DIR, else the system's temporary directory
// (a disk file system on most machines, unlike /dev/shm).
inline std::filesystem::path benchDir() {
  if (const char* dir = std::getenv("TDC_BENCH_DIR")) return dir;
  return std::filesystem::temp_directory_path();
}

// "tmpfs" when the directory lies in memory (its figures say nothing about a disk), else "disk".
inline std::string fileSystemLabel(const std::filesystem::path& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown fs";
  constexpr long kTmpfsMagic = 0x01021994;
  constexpr long kRamfsMagic = 0x858458f6;
  const long type = static_cast<long>(fs.f_type);
  return type == kTmpfsMagic || type == kRamfsMagic ? "tmpfs (memory, not a disk)" : "disk";
}

// Accumulated wall time of one path.
class Stopwatch {
 public:
  void start() { t0_ = std::chrono::steady_clock::now(); }
  void stop() { total_ += std::chrono::steady_clock::now() - t0_; }
  double seconds() const { return std::chrono::duration<double>(total_).count(); }

 private:
  std::chrono::steady_clock::time_point t0_;
  std::chrono::steady_clock::duration total_{0};
};

// time(path) / time(baseline), guarded against an empty baseline.
inline double ratio(const Stopwatch& path, const Stopwatch& baseline) {
  return baseline.seconds() > 0 ? path.seconds() / baseline.seconds() : 0.0;
}

}  // namespace tdc_bench

#define TDC_BENCHMARK_MAIN()            \
  int main(int argc, char** argv) {     \
    return tdc_bench::main(argc, argv); \
  }
