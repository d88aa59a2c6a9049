#!/usr/bin/env bash
# Photon-HDF5 on a full disk, simulated by a file-size limit (ulimit -f: the write that passes it
# fails with EFBIG, as on a full device): the acquisition and the conversion end with their
# summary and one error line naming the system's reason and exit 1, never with the HDF5
# library's diagnostic dump or a crash in its clean-up.
#   hdf5_full_disk_test.sh TOOL WORKDIR
set -u
tool=$1 work=$2
# After a failed close the HDF5 library is deliberately not shut down (its clean-up would crash
# on the file it could not close): what it holds then is not a leak of ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0"
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $1"; for f in "$work"/*.err "$work"/*.out; do echo "--- $f"; cat "$f"; done; exit 1; }

# one_error NAME: the error of NAME.err is said once, in the tool's words, without a dump.
one_error() {
  local name=$1 err="$work/$1.err"
  grep -q 'HDF5-DIAG\|#[0-9]*: ' "$err" && fail "$name: the HDF5 library's diagnostic dump"
  [ "$(grep -c 'File too large' "$err")" -eq 1 ] || fail "$name: the reason is not said once"
  [ "$(grep -vc '^tdc: note: ' "$err")" -eq 1 ] ||
    fail "$name: more than the error line (and notes) on standard error"
  grep -q '^tdc: ' "$err" || fail "$name: not in the tool's words"
}

# 1. During an acquisition: 32 KiB at most; 300 ms of tags are several MB.
(ulimit -f 32; exec "$tool" timetag 0 1 --sim --time 300ms --format hdf5 --out "$work/acq.h5") \
  >"$work/acq.out" 2>"$work/acq.err"
rc=$?
[ "$rc" -eq 1 ] || fail "acquisition: exit code $rc, expected 1"
grep -q '^Tagged for' "$work/acq.out" || fail "acquisition: no summary"
one_error acq
grep -q "^tdc: writing .*acq.h5 failed (.*File too large): tags are missing from the file" \
  "$work/acq.err" || fail "acquisition: the error line"

# 2. A conversion of a recording larger than the limit.
"$tool" timetag 1 --sim --time 300ms --out "$work/src.ttm" >/dev/null 2>&1 || fail "recording"
(ulimit -f 32; exec "$tool" convert "$work/src.ttm" --to hdf5 --out "$work/conv.h5") \
  >"$work/conv.out" 2>"$work/conv.err"
rc=$?
[ "$rc" -eq 1 ] || fail "convert: exit code $rc, expected 1"
one_error conv
grep -q "^tdc: can't write '.*conv.h5': .*File too large" "$work/conv.err" ||
  fail "convert: the error line"
echo "hdf5 full disk: ok"
