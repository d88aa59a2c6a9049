#!/usr/bin/env bash
# Builds the tdc tool (quietly, in build/) and runs it with the given arguments.
#   scripts/tdc.sh info --sim
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TDC_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  echo "tdc.sh: building the tool in $build/ (the first build takes a few minutes)" >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target tdc -j "$(nproc)" >/dev/null
exec "$build/bin/tdc" "$@"
