#!/usr/bin/env bash
# The tool over the network on loopback, end to end:
#   1. `tdc serve --sim` and `tdc count --remote` print the configured rates; `tdc serve` and
#      `tdc list` give the address that opens the served instrument;
#   2. a second controlling client is refused while a time-tag acquisition runs;
#   3. Ctrl-C ends a remote acquisition with exit code 130, its file complete, and frees the
#      instrument for the next client;
#   4. killing the server mid-acquisition ends the client with exit code 4, and the time-tag
#      file written so far reads back.
#   remote_test.sh TOOL WORKDIR
set -u
source "$(dirname "$0")/test_helpers.sh"
tool=$1 work=$2
mkdir -p "$work"
rm -f "$work"/serve.out "$work"/tags.ttm "$work"/stopped.ttm "$work"/stopped.csv "$work"/tags.csv "$work"/*.err "$work"/*.out
fail() { echo "$1"; for f in "$work"/*.err "$work"/*.out; do echo "--- $f"; cat "$f"; done; kill -9 "${server:-}" "${tagger:-}" "${stopped:-}" 2>/dev/null; exit 1; }

"$tool" serve --sim --bind 'tcp://127.0.0.1:*' >"$work/serve.out" 2>"$work/serve.err" &
server=$!
endpoint=$(endpoint_in "$work/serve.out" "$server") || fail "tdc serve printed no endpoint"

"$tool" count --remote "$endpoint" --time 100ms >"$work/count.out" 2>"$work/count.err" ||
  fail "tdc count --remote failed"
grep -Eq '^ +0 +RISING +[0-9]+ +1 M/s' "$work/count.out" || fail "count printed no rates"

# The listing gives the address that opens the served instrument, and that address opens it.
"$tool" list --remote "$endpoint" --json >"$work/list.out" 2>"$work/list.err" ||
  fail "tdc list --remote failed"
grep -Fq "\"address\": \"$endpoint/VTDC-0001\"" "$work/list.out" || fail "list gave no address"
"$tool" --address "$endpoint/VTDC-0001" info >"$work/info.out" 2>"$work/info.err" ||
  fail "the listed address does not open"
grep -Fxq "Clients open with --address: $endpoint/VTDC-0001" "$work/serve.out" ||
  fail "serve gave no address"

"$tool" timetag 1 2 --remote "$endpoint" --time 1h --out "$work/stopped.ttm" \
  >"$work/stopped.out" 2>"$work/stopped.err" &
stopped=$!
has_data "$work/stopped.ttm" "$stopped" || fail "no time tags arrived before Ctrl-C"
kill -INT "$stopped"
wait "$stopped"
rc=$?
[ "$rc" -eq 130 ] || fail "Ctrl-C on a remote acquisition: exit code $rc, expected 130"
"$tool" convert "$work/stopped.ttm" --out "$work/stopped.csv" >/dev/null 2>"$work/stopped-convert.err" ||
  fail "the file of the stopped acquisition does not read back"

"$tool" timetag 1 2 --remote "$endpoint" --time 1h --out "$work/tags.ttm" \
  >"$work/tagger.out" 2>"$work/tagger.err" &
tagger=$!
has_data "$work/tags.ttm" "$tagger" || fail "no time tags arrived"

"$tool" info --remote "$endpoint" >"$work/second.out" 2>"$work/second.err"
rc=$?
[ "$rc" -eq 3 ] || fail "second client: exit code $rc, expected 3"
grep -q 'controlled by another client' "$work/second.err" || fail "second client: no clear refusal"

kill -9 "$server"
wait "$server" 2>/dev/null
wait "$tagger"
rc=$?
[ "$rc" -eq 4 ] || fail "client after the server died: exit code $rc, expected 4"
"$tool" convert "$work/tags.ttm" --out "$work/tags.csv" >"$work/convert.out" 2>"$work/convert.err" ||
  fail "the time-tag file written before the server died does not read back"
grep -Eq '^[12],R,[0-9]+$' "$work/tags.csv" || fail "the time-tag file holds no tags"
echo "count over $endpoint, Ctrl-C gave 130, second client refused, server killed: exit 4, $(grep -c ',R,' "$work/tags.csv") tags kept"
