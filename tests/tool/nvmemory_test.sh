#!/usr/bin/env bash
# Writes to memories that the instrument keeps across power cycles, on a virtual instrument
# served by `tdc serve` so that its state outlives each command:
#   1. without a terminal and without --yes, `tdc eeprom write` and `tdc clock N --store` refuse,
#      name --yes, and leave the memory and the oscillator's EEPROM as they were;
#   2. with --yes both write: the memory reads back the new bytes, and the oscillator's EEPROM
#      counts its first programming (then its second: the count outlives the command);
#   3. on a terminal, an answer other than y leaves the memory as it was, and y writes.
#   nvmemory_test.sh TOOL WORKDIR
set -u
source "$(dirname "$0")/test_helpers.sh"
tool=$1 work=$2
mkdir -p "$work"
rm -f "$work"/*.out "$work"/*.err
fail() { echo "$1"; for f in "$work"/*.err "$work"/*.out; do echo "--- $f"; cat "$f"; done; kill -9 "${server:-}" 2>/dev/null; exit 1; }

"$tool" serve --sim --bind 'tcp://127.0.0.1:*' >"$work/serve.out" 2>"$work/serve.err" &
server=$!
endpoint=$(endpoint_in "$work/serve.out" "$server") || fail "tdc serve printed no endpoint"

# run NAME ARGS...: the tool on the served instrument, without a terminal; sets rc.
run() {
  local name=$1
  shift
  "$tool" "$@" --remote "$endpoint" </dev/null >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
}

run before eeprom read 0x1FC 13
[ "$rc" -eq 0 ] || fail "eeprom read: exit code $rc"
grep -q '^0x01fc  ff ff ff ff ff ff ff ff ff ff ff ff ff ' "$work/before.out" ||
  fail "the memory is not blank before the test"

# 1. Refused without --yes, and nothing written.
run write_refused eeprom write 0x1FC --text "hello, eeprom"
[ "$rc" -eq 2 ] || fail "eeprom write without --yes: exit code $rc, expected 2"
grep -q '^tdc: writing 13 bytes at 0x1fc of memory 0 .* needs confirmation: pass --yes$' \
  "$work/write_refused.err" || fail "eeprom write without --yes: --yes is not named"
run after_refusal eeprom read 0x1FC 13
cmp -s "$work/before.out" "$work/after_refusal.out" ||
  fail "eeprom write without --yes changed the memory"

run store_refused clock 0 --store
[ "$rc" -eq 2 ] || fail "clock --store without --yes: exit code $rc, expected 2"
grep -q '^tdc: storing the settings of oscillator 0 .* needs confirmation: pass --yes$' \
  "$work/store_refused.err" || fail "clock --store without --yes: --yes is not named"

# 2. Written with --yes: the refused store above did not program the oscillator's EEPROM.
run write eeprom write 0x1FC --text "hello, eeprom" --yes
[ "$rc" -eq 0 ] || fail "eeprom write --yes: exit code $rc"
run after_write eeprom read 0x1FC 13
grep -q '|hello, eeprom|' "$work/after_write.out" || fail "eeprom write --yes: not read back"

run store clock 0 --store --yes
[ "$rc" -eq 0 ] || fail "clock --store --yes: exit code $rc"
grep -q 'settings stored in the EEPROM (program count 1)' "$work/store.out" ||
  fail "clock --store --yes: not the EEPROM's first programming"
run store_again clock 0 --store --yes
grep -q 'settings stored in the EEPROM (program count 2)' "$work/store_again.out" ||
  fail "clock --store --yes: the program count did not outlive the command"

# 3. On a terminal (a pseudo-terminal from script(1)): "n" keeps the memory, "y" writes.
if command -v script >/dev/null; then
  printf 'n\n' | script -qec "'$tool' eeprom write 0x100 --text 'by hand' --remote $endpoint" \
    /dev/null >"$work/tty_no.out" 2>&1
  grep -q 'Write these 7 bytes at 0x0100? \[y/N\]' "$work/tty_no.out" || fail "no question on a terminal"
  grep -q 'not confirmed; the memory was not touched' "$work/tty_no.out" ||
    fail "answer n on a terminal: not refused"
  run tty_no_read eeprom read 0x100 7
  grep -q '|\.\.\.\.\.\.\.|' "$work/tty_no_read.out" || fail "answer n on a terminal changed the memory"
  printf 'y\n' | script -qec "'$tool' eeprom write 0x100 --text 'by hand' --remote $endpoint" \
    /dev/null >"$work/tty_yes.out" 2>&1
  grep -q 'wrote 7 bytes at 0x0100 (read back and verified)' "$work/tty_yes.out" ||
    fail "answer y on a terminal: not written"
fi

kill "$server"
wait "$server" 2>/dev/null
echo "refused without --yes and left untouched; written with --yes (program count 1, then 2)"
