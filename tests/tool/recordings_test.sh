#!/usr/bin/env bash
# Recordings end to end: Photon-HDF5 written during an acquisition and by convert, read back
# exactly; a series by its pattern; a time cut; CSV headers and the HDF5 fields checked from
# Python (h5py, numpy); the Photon-HDF5 files read as the format's loaders read them (PyTables).
# Usage: recordings_test.sh TDC DIR PYTHON CHECK_SCRIPT PHOTON_HDF5_CHECK_SCRIPT
set -euo pipefail
tdc=$1 dir=$2 python=$3 check=$4 phcheck=$5
rm -rf "$dir" && mkdir -p "$dir"
cd "$dir"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$tdc" timetag 0 1 2:falling --sim --time 200ms --format hdf5 --out acq.h5 >/dev/null
"$tdc" timetag 1 --sim --time 100ms --format hdf5 --out nosync.h5 >/dev/null
"$tdc" timetag 1 2:both --sim --time 200ms --out src.ttm >/dev/null
"$tdc" --serial VTDC-0001 convert src.ttm --to hdf5 --out conv.h5 --compress 4 | grep -q "records from 1 file written to conv.h5" \
  || fail "convert to hdf5"
# Back from Photon-HDF5: the same CSV and the same binary records.
"$tdc" convert src.ttm --out a.csv >/dev/null
"$tdc" convert conv.h5 --out b.csv >/dev/null
cmp -s a.csv b.csv || fail "CSV of the Photon-HDF5 file differs from the original's"
"$tdc" convert conv.h5 --to bin --out back.ttm >/dev/null
cmp -s <(tail -c +81 src.ttm) <(tail -c +81 back.ttm) || fail "records differ after a round trip"
# Times in picoseconds and seconds, and a cut.
"$tdc" convert src.ttm --unit ps --out ps.csv >/dev/null
"$tdc" convert src.ttm --unit s --out s.csv >/dev/null
"$tdc" convert src.ttm --unit ps --from-time 50ms --to-time 120ms --out cut.csv >/dev/null
# An existing output is kept unless --overwrite, as a recording keeps it.
cp a.csv a.keep
set +e
out=$("$tdc" convert src.ttm --unit ps --out a.csv 2>&1); rc=$?
set -e
[ "$rc" = 2 ] && grep -q "^tdc: --out: a.csv exists: .*pass --overwrite to replace" <<<"$out" \
  || fail "convert over an existing file: $rc $out"
cmp -s a.csv a.keep || fail "a refused convert touched the existing file"
"$tdc" convert src.ttm --unit ps --out a.csv --overwrite >/dev/null || fail "convert --overwrite"
cmp -s a.csv ps.csv || fail "convert --overwrite did not replace the file"
cp a.keep a.csv
# The format follows the output's extension when none is given.
"$tdc" timetag 1 --sim --time 50ms --out ext.h5 >/dev/null
"$tdc" convert src.ttm --out ext_conv.hdf5 >/dev/null
"$tdc" convert conv.h5 --out ext_back.bin >/dev/null
for f in ext.h5 ext_conv.hdf5; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '211HDF' ] || fail "$f is not HDF5"
done
cmp -s <(tail -c +81 src.ttm) <(tail -c +81 ext_back.bin) || fail "ext_back.bin is not binary"
# A file cut off inside a record: its whole records, and a warning naming where and how much is
# missing; a --sync-period out of range names the range.
head -c -4 src.ttm >cutoff.ttm
"$tdc" convert cutoff.ttm --out cutoff.csv 2>cutoff.err >/dev/null || fail "convert a cut-off file"
size=$(stat -c %s cutoff.ttm)
grep -q "^tdc: warning: cutoff.ttm ends inside a record: the 5 bytes from offset $((size - 5)) lack 4 of a record's 9 bytes" \
  cutoff.err || fail "no warning of the partial record: $(cat cutoff.err)"
[ "$(grep -c ',[RF],' cutoff.csv)" = "$(($(grep -c ',[RF],' a.csv) - 1))" ] \
  || fail "a cut-off file does not give its whole records"
set +e
out=$("$tdc" convert src.ttm --to hdf5 --sync-period 0 --out sync0.h5 2>&1); rc=$?
set -e
[ "$rc" = 2 ] && grep -q "^tdc: --sync-period: 0 is out of range: from one time unit of the recording (3.90625 ps) to 4e9 of them" <<<"$out" \
  && [ ! -e sync0.h5 ] || fail "--sync-period 0: $rc $out"
# A rotated series by its pattern equals its files listed.
"$tdc" timetag 1 --sim --time 200ms --out 'ser_{:02d}.ttm' --max-size 20kB >/dev/null
[ -f ser_01.ttm ] || fail "no rotation"
"$tdc" convert 'ser_{:02d}.ttm' --out ser_pattern.csv >/dev/null
"$tdc" convert ser_*.ttm --out ser_list.csv >/dev/null
cmp -s ser_pattern.csv ser_list.csv || fail "a series by its pattern differs from its list"
# tdc measure replays the series by its pattern too.
"$tdc" measure countrate 1 --from 'ser_{:02d}.ttm' | grep -Eq "^ +1 +[1-9][0-9]+ " \
  || fail "measure --from a pattern"
# A recording never replaces a file of an earlier one, whichever of its files it would be: the
# earlier series without its first file still refuses the pattern, and nothing is touched.
cp ser_01.ttm ser_01.keep && rm ser_00.ttm
set +e
out=$("$tdc" timetag 1 --sim --time 100ms --out 'ser_{:02d}.ttm' --max-size 20kB 2>&1); rc=$?
set -e
[ "$rc" = 2 ] && grep -q "ser_01.ttm exists" <<<"$out" || fail "a rotation over an earlier file: $rc $out"
cmp -s ser_01.ttm ser_01.keep && [ ! -e ser_00.ttm ] || fail "an earlier file was touched"
"$tdc" timetag 1 --sim --time 50ms --out 'ser_{:02d}.ttm' --max-size 20kB --overwrite >/dev/null \
  || fail "--overwrite"
# A pattern is bounded before any name is made from it.
set +e
out=$("$tdc" timetag 1 --sim --time 50ms --out 'x{:>1000000000}.ttm' 2>&1); rc=$?
set -e
[ "$rc" = 2 ] && grep -q "at most 20" <<<"$out" || fail "a huge field: $rc $out"
# A series with its middle file gone is refused naming it, or read with --skip-missing and a
# warning of what is left out; by its pattern and by a glob alike.
"$tdc" timetag 1 --sim --time 200ms --out 'gap_{:03d}.ttm' --max-size 4kB >/dev/null
[ -f gap_003.ttm ] || fail "no rotation into four files"
rm gap_001.ttm
for arg in 'gap_{:03d}.ttm' 'gap_*.ttm'; do
  set +e
  out=$("$tdc" convert "$arg" --out gap.csv 2>&1); rc=$?
  set -e
  [ "$rc" = 2 ] && grep -q "gap_001.ttm is missing" <<<"$out" || fail "a gap in $arg: $rc $out"
  "$tdc" convert "$arg" --skip-missing --out gap.csv --overwrite 2>gap.err >/dev/null || fail "--skip-missing"
  grep -q "warning: .*gap_001.ttm is missing.* s and about [0-9]* tags" gap.err \
    || fail "no warning of the gap: $(cat gap.err)"
done
set +e
out=$("$tdc" measure countrate 1 --from 'gap_{:03d}.ttm' 2>&1); rc=$?
set -e
[ "$rc" = 2 ] && grep -q "gap_001.ttm is missing" <<<"$out" || fail "measure over a gap: $rc $out"
"$tdc" measure countrate 1 --from 'gap_{:03d}.ttm' --skip-missing >/dev/null 2>&1 \
  || fail "measure --skip-missing"
if command -v h5dump >/dev/null; then
  for f in acq.h5 nosync.h5 conv.h5; do h5dump "$f" >/dev/null || fail "h5dump $f"; done
fi
"$python" "$check" "$dir"
# As the format's own loaders and validator read them (PyTables), the serial named in each.
"$tdc" convert acq.h5 --to hdf5 --out conv2.h5 >/dev/null
"$python" "$phcheck" acq.h5 --serial VTDC-0001
"$python" "$phcheck" nosync.h5 --serial VTDC-0001
"$python" "$phcheck" conv.h5 --serial VTDC-0001 --source src.ttm
"$python" "$phcheck" conv2.h5 --serial VTDC-0001 --source acq.h5
# A binary recording does not carry the serial: the conversion says how to give it.
"$tdc" convert src.ttm --to hdf5 --out noserial.h5 2>noserial.err >/dev/null
grep -q '^tdc: note: the recording does not name its instrument.*--serial SN' noserial.err \
  || fail "no note on the serial unknown: $(cat noserial.err)"
# Another tool's file with detectors stored as strings: a bad input (exit 2) named with the type
# expected, in convert and in measure.
"$python" - <<'EOF'
import h5py, numpy as np
with h5py.File("strdet.h5", "w") as f:
    f.attrs["format_name"] = np.bytes_("Photon-HDF5")
    f["photon_data/timestamps"] = np.arange(1, 4, dtype=np.int64)
    f["photon_data/detectors"] = np.array([b"a", b"b", b"c"])
    f["photon_data/timestamps_specs/timestamps_unit"] = 1e-12
EOF
for cmd in "convert strdet.h5 --out strdet.csv" "measure countrate 1 --from strdet.h5"; do
  rc=0
  "$tdc" $cmd >/dev/null 2>strdet.err || rc=$?
  [ "$rc" -eq 2 ] || fail "$cmd: exit $rc, expected 2: $(cat strdet.err)"
  grep -q '^tdc: strdet.h5: photon_data/detectors holds strings; expected integer detector numbers' \
    strdet.err || fail "$cmd: $(cat strdet.err)"
done
# Measurements read Photon-HDF5 recordings as they read binary ones.
"$tdc" measure countrate 1 2 --from src.ttm --json >rate_bin.json
"$tdc" measure countrate 1 2 --from conv.h5 --json >rate_h5.json
"$python" - rate_bin.json rate_h5.json <<'EOF' || fail "measure --from Photon-HDF5 differs from the binary file"
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
for j in (a, b):
    del j["elapsed_s"], j["source"]
assert a == b and a["tags"] > 0, (a, b)
EOF
echo "recordings: ok"
