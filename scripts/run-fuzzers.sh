#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each for the given number of seconds (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
if ! command -v clang++ >/dev/null; then
  echo "run-fuzzers: clang++ not found, fuzz targets skipped"
  exit 0
fi
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDC_WARNINGS_AS_ERRORS=ON \
  -DTDC_BUILD_FUZZERS=ON -DTDC_SANITIZER=address -DTDC_BUILD_TESTS=OFF -DTDC_BUILD_TOOLS=OFF \
  -DTDC_BUILD_EXAMPLES=OFF -DTDC_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
export VIZERO_LOG_LEVEL=6
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/corpus-$name"
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/$name" ] && cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  "$target" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
    -timeout=10 -print_final_stats=1 2>&1 | tail -n 12
  # libFuzzer's exit code is lost in the pipe above; a crash leaves a crash-* file.
  if ls crash-* leak-* timeout-* oom-* >/dev/null 2>&1; then
    echo "run-fuzzers: $name found a failing input"; exit 1
  fi
done
