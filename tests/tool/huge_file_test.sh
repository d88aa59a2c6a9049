#!/bin/sh
# A firmware file far larger than the flash is refused from its size, before it is read: the
# tool must answer at once and in little memory. The file is sparse, so it costs no disk.
# Usage: huge_file_test.sh TDC FILE
set -u
tdc=$1
file=$2
rm -f "$file"
truncate -s 3G "$file" || exit 1
out=$("$tdc" firmware write "$file" --sim --yes 2>&1)
rc=$?
rm -f "$file"
echo "$out"
[ "$rc" -eq 2 ] || { echo "exit code $rc, expected 2"; exit 1; }
echo "$out" | grep -q "^tdc: the image (3221225472 bytes) does not fit in the flash (8388608 bytes) from 0x00000000$" ||
  { echo "unexpected message"; exit 1; }
