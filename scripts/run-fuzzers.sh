#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each for the given number of seconds (default 60), one per core at a time.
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
# One target per core at a time, each for the full time; a failing input lands in the target's
# own artifacts folder (the targets run side by side, so not in the working directory).
fuzz_one() {
  local target=$1 seconds=$2 name corpus artifacts
  name=$(basename "$target")
  corpus="$build/corpus-$name"
  artifacts="$build/artifacts-$name"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  [ -d "fuzz/seeds/$name" ] && cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  "$target" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$build/log-$name.txt" 2>&1 ||
    true
}
export -f fuzz_one
export build
targets=()
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1" "$2"' _ {} "$seconds"
failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  echo "fuzzed $name for ${seconds}s"
  tail -n 12 "$build/log-$name.txt"
  # libFuzzer leaves crash-*, leak-*, timeout-* or oom-* for an input that failed.
  if [ -n "$(ls -A "$build/artifacts-$name")" ]; then
    echo "run-fuzzers: $name found a failing input:" "$build/artifacts-$name"/*
    failed=1
  fi
done
exit "$failed"
