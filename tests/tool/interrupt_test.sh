#!/usr/bin/env bash
# Ctrl-C on an acquisition: the tool must end with 130 and keep what it acquired in its CSV.
#   interrupt_test.sh TOOL CSV ARGS...
# With CSV "NAME.jsonl" the command's standard output is kept in NAME.jsonl instead (no --csv),
# and every line of it must be a JSON object.
set -u
tool=$1 csv=$2
shift 2
rm -f "$csv"
if [[ $csv == *.jsonl ]]; then
  "$tool" "$@" >"$csv" 2>"$csv.stderr" &
else
  "$tool" "$@" --csv "$csv" >"$csv.stdout" 2>"$csv.stderr" &
fi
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
if [[ $csv == *.jsonl ]]; then
  if grep -qv '^{.*}$' "$csv"; then
    echo "a line of standard output is not a JSON object"; cat "$csv"; exit 1
  fi
elif ! head -1 "$csv" | grep -q '^bin_centre_s,count$'; then
  echo "the CSV was not written"; cat "$csv.stderr"; exit 1
fi
if ! grep -q 'interrupted' "$csv.stderr"; then
  echo "no 'interrupted' on standard error"; cat "$csv.stderr"; exit 1
fi
echo "exit 130, $(wc -l <"$csv") lines kept in $csv"
