#!/usr/bin/env bash
# Ctrl-C on an acquisition: the tool must end with 130 and keep what it acquired in its CSV.
#   interrupt_test.sh TOOL CSV ARGS...
set -u
tool=$1 csv=$2
shift 2
rm -f "$csv"
"$tool" "$@" --csv "$csv" >"$csv.stdout" 2>"$csv.stderr" &
pid=$!
# SIGINT counts once the tool catches it (bit 2 of the caught-signal mask in /proc).
for _ in $(seq 1 2000); do
  mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
  [ -n "$mask" ] && (( 16#$mask & 2 )) && break
  sleep 0.01
done
kill -INT "$pid"
wait "$pid"
rc=$?
if [ "$rc" -ne 130 ]; then
  echo "exit code $rc, expected 130"; cat "$csv.stderr"; exit 1
fi
if ! head -1 "$csv" | grep -q '^bin_centre_s,count$'; then
  echo "the CSV was not written"; cat "$csv.stderr"; exit 1
fi
if ! grep -q 'interrupted' "$csv.stderr"; then
  echo "no 'interrupted' on standard error"; cat "$csv.stderr"; exit 1
fi
echo "exit 130, $(($(wc -l <"$csv") - 1)) bins kept in $csv"
