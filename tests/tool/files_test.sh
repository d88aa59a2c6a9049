#!/usr/bin/env bash
# Output files and standard output when writing fails or the acquisition never starts:
#   1. a file-size limit (ulimit -f) is a failed write: exit 1 with the summary and the system's
#      reason, and the file keeps its header;
#   2. a full device (/dev/full) as standard output or as the file names the system's reason;
#   3. a bad --publish endpoint, or Ctrl-C while waiting for subscribers, leaves an existing
#      output file untouched.
#   files_test.sh TOOL WORKDIR
set -u
source "$(dirname "$0")/test_helpers.sh"
tool=$1 work=$2
mkdir -p "$work"
rm -f "$work"/*
fail() { echo "$1"; for f in "$work"/*.err "$work"/*.out; do echo "--- $f"; cat "$f"; done; kill -9 "${waiting:-}" 2>/dev/null; exit 1; }

# 1. 64 KiB at most; 200 ms of 1 M tags/s are some 1.8 MB.
(ulimit -f 64; exec "$tool" timetag 1 --sim --time 200ms --out "$work/limited.ttm") \
  >"$work/limited.out" 2>"$work/limited.err"
rc=$?
[ "$rc" -eq 1 ] || fail "file-size limit: exit code $rc, expected 1"
grep -q 'File too large' "$work/limited.err" || fail "file-size limit: the reason is not named"
grep -q '^Tagged for' "$work/limited.out" || fail "file-size limit: no summary"
magic=$(od -An -tx1 -N8 "$work/limited.ttm" | tr -d ' \n')
[ "$magic" = "e28c9af09f8cb569" ] || fail "file-size limit: the file has no header ($magic)"

# 2. Standard output, and a file, on a full device.
"$tool" timetag 1 --sim --time 50ms --format csv --out - >/dev/full 2>"$work/fullout.err"
rc=$?
[ "$rc" -eq 1 ] || fail "CSV to a full standard output: exit code $rc, expected 1"
grep -q 'No space left on device' "$work/fullout.err" ||
  fail "CSV to a full standard output: the reason is not named"
"$tool" histogram 1 2 --sim --right 20ns --bin-width 1ns --time 50ms --single --csv \
  >/dev/full 2>"$work/histfull.err"
rc=$?
[ "$rc" -eq 1 ] || fail "histogram CSV to a full standard output: exit code $rc, expected 1"
grep -q 'No space left on device' "$work/histfull.err" ||
  fail "histogram CSV to a full standard output: the reason is not named"

# 3. An existing file survives a publisher that never starts.
echo "an earlier recording" >"$work/kept.ttm"
"$tool" timetag 1 --sim --time 50ms --out "$work/kept.ttm" --overwrite --publish tcp://127.0.0.1:nope \
  >"$work/badpublish.out" 2>"$work/badpublish.err"
rc=$?
[ "$rc" -ne 0 ] || fail "a bad --publish endpoint was accepted"
[ "$(cat "$work/kept.ttm")" = "an earlier recording" ] ||
  fail "a bad --publish endpoint touched the existing output file"

"$tool" timetag 1 --sim --time 50ms --out "$work/kept.ttm" --overwrite --publish 'tcp://127.0.0.1:*' \
  --wait-subscribers 1 >"$work/waiting.out" 2>"$work/waiting.err" &
waiting=$!
endpoint_in "$work/waiting.err" "$waiting" >/dev/null || fail "the publisher printed no endpoint"
for _ in $(seq 1 3000); do
  grep -q 'waiting for 1 subscriber' "$work/waiting.err" && break
  sleep 0.01
done
kill -INT "$waiting"
wait "$waiting"
rc=$?
[ "$rc" -eq 130 ] || fail "Ctrl-C while waiting for subscribers: exit code $rc, expected 130"
[ "$(cat "$work/kept.ttm")" = "an earlier recording" ] ||
  fail "Ctrl-C while waiting for subscribers touched the existing output file"
echo "size limit, full device and unstarted acquisitions handled"
