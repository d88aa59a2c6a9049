#!/usr/bin/env bash
# Builds the tdc tool (in build/ of the repository) and runs it with the given arguments in the
# caller's working directory, so relative paths such as --out land where the caller stands.
#   scripts/tdc.sh info --sim
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${TDC_BUILD_DIR:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
log=$(mktemp "${TMPDIR:-/tmp}/tdc-build.XXXXXX")
trap 'rm -f "$log"' EXIT
if [ ! -f "$build/build.ninja" ]; then
  echo "tdc.sh: building the tool in $build/ (the first build takes a few minutes)" >&2
  # Configured as scripts/run-tests.sh configures it, so that the test command builds on what
  # this one built instead of compiling everything again with other flags.
  if ! cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTDC_WARNINGS_AS_ERRORS=ON >"$log" 2>&1; then
    cat "$log" >&2
    echo "tdc.sh: configuring the build failed" >&2
    exit 1
  fi
  # The first build shows its progress; later ones stay quiet unless they fail.
  if ! cmake --build "$build" --target tdc -j "$(nproc)" >&2; then
    echo "tdc.sh: the build failed" >&2
    exit 1
  fi
elif ! cmake --build "$build" --target tdc -j "$(nproc)" >"$log" 2>&1; then
  cat "$log" >&2
  echo "tdc.sh: the build failed" >&2
  exit 1
fi
exec "$build/bin/tdc" "$@"
