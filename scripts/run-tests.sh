#!/usr/bin/env bash
# Configures, builds and runs every test (unit and integration) in build/.
# Extra arguments go to ctest, e.g. `scripts/run-tests.sh -L unit`.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TDC_BUILD_DIR:-build}
jobs=${TDC_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDC_WARNINGS_AS_ERRORS=ON \
  >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
