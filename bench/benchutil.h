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
#include <ctime>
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

// Accumulated time of one path: wall time (paths that use several threads or wait for the
// kernel), or the calling thread's CPU time (single-threaded computation, which then does not
// count the time other processes of a busy machine take from it). A ratio compares two
// stopwatches of the same kind.
class Stopwatch {
 public:
  enum Clock { wall, threadCpu };
  explicit Stopwatch(Clock clock = wall) : clock_(clock) {}
  void start() { t0_ = now(); }
  void stop() { total_ += now() - t0_; }
  double seconds() const { return total_; }
  Clock clock() const { return clock_; }

 private:
  double now() const {
    if (clock_ == wall) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    }
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  Clock clock_;
  double t0_ = 0;
  double total_ = 0;
};

// time(path) / time(baseline), guarded against an empty baseline; both on the same clock.
inline double ratio(const Stopwatch& path, const Stopwatch& baseline) {
  if (path.clock() != baseline.clock()) return -1.0;
  return baseline.seconds() > 0 ? path.seconds() / baseline.seconds() : 0.0;
}

}  // namespace tdc_bench

#define TDC_BENCHMARK_MAIN()            \
  int main(int argc, char** argv) {     \
    return tdc_bench::main(argc, argv); \
  }
