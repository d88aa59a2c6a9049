#!/usr/bin/env bash
# Publishing to read-only subscribers, end to end on loopback:
#   1. `tdc timetag --publish` with two `tdc watch` in parallel: each watcher counts exactly the
#      tags the acquisition reports, per channel and edge, and misses none;
#   2. `tdc measure countrate --subscribe` measures on every published tag;
#   3. `tdc histogram --publish`: the watcher's last histogram is the acquisition's result;
#   4. Ctrl-C on a watcher ends it with 130, printing what it received;
#   5. a watcher shows the rates while the acquisition runs, and when the publisher is killed it
#      notices from the missing heartbeat and ends with exit code 4.
#   publish_test.sh TOOL WORKDIR
set -u
source "$(dirname "$0")/test_helpers.sh"
tool=$1 work=$2
mkdir -p "$work"
rm -f "$work"/*.out "$work"/*.err
fail() { echo "$1"; for f in "$work"/*.err "$work"/*.out; do echo "--- $f"; cat "$f"; done; kill -9 "${tagger:-}" "${w1:-}" "${w2:-}" 2>/dev/null; exit 1; }

"$tool" timetag 1 2:both --sim --time 0.5s --json --publish 'tcp://127.0.0.1:*' \
  --wait-subscribers 2 >"$work/tagger.out" 2>"$work/tagger.err" &
tagger=$!
endpoint=$(endpoint_in "$work/tagger.err" "$tagger") || fail "tdc timetag printed no endpoint"

"$tool" watch "$endpoint" --json >"$work/watch1.out" 2>"$work/watch1.err" &
w1=$!
"$tool" watch "$endpoint" --json >"$work/watch2.out" 2>"$work/watch2.err" &
w2=$!
wait "$tagger" || fail "tdc timetag --publish failed"
wait "$w1" || fail "the first tdc watch failed"
wait "$w2" || fail "the second tdc watch failed"

# Top-level "tags" and the per-channel rows (channel, count, edge) of each JSON document.
tags() { grep -E '^  "tags": ' "$1" | grep -oE '[0-9]+'; }
rows() { tr -d ' \n' <"$1" | grep -oE '\{"channel":[0-9]+,"count":[0-9]+,"edge":"[A-Z]+"' ; }
expected=$(tags "$work/tagger.out")
[ -n "$expected" ] && [ "$expected" -gt 0 ] || fail "the acquisition reported no tags"
for w in watch1 watch2; do
  [ "$(tags "$work/$w.out")" = "$expected" ] || fail "$w received other than $expected tags"
  [ "$(rows "$work/$w.out")" = "$(rows "$work/tagger.out")" ] || fail "$w counted other channels"
  grep -Eq '"missed_tags": 0,' "$work/$w.out" || fail "$w missed tags"
  grep -Eq '"published": \{' "$work/$w.out" || fail "$w did not see the end of the acquisition"
done

# A measurement on the published tags sees all of them.
"$tool" timetag 1 2 --sim --time 0.3s --json --publish 'tcp://127.0.0.1:*' \
  --wait-subscribers 1 >"$work/tagger2.out" 2>"$work/tagger2.err" &
tagger=$!
endpoint2=$(endpoint_in "$work/tagger2.err" "$tagger") || fail "the second tdc timetag printed no endpoint"
"$tool" measure countrate 1 2 --subscribe "$endpoint2" --time 1h --json \
  >"$work/measure.out" 2>"$work/measure.err" || fail "tdc measure --subscribe failed"
wait "$tagger" || fail "the second tdc timetag --publish failed"
[ "$(tags "$work/measure.out")" = "$(tags "$work/tagger2.out")" ] ||
  fail "tdc measure --subscribe measured other than the tags published"
grep -Eq '"missed_tags": 0,' "$work/measure.out" || fail "tdc measure --subscribe missed tags"

# The histogram a watcher sees last is the one the acquisition ends with.
"$tool" histogram 1 2 --left 0 --right 10ns --window 20ms --windows 3 --accumulate --sim --json \
  --publish 'tcp://127.0.0.1:*' --wait-subscribers 1 >"$work/hist.out" 2>"$work/hist.err" &
tagger=$!
endpoint3=$(endpoint_in "$work/hist.err" "$tagger") || fail "tdc histogram --publish printed no endpoint"
"$tool" watch "$endpoint3" --json >"$work/watch_hist.out" 2>"$work/watch_hist.err" ||
  fail "tdc watch of a histogram failed"
wait "$tagger" || fail "tdc histogram --publish failed"
total=$(grep -E '^  "total": ' "$work/hist.out" | grep -oE '[0-9]+')
bins=$(grep -E '^  "used_bins": ' "$work/hist.out" | grep -oE '[0-9]+')
[ -n "$total" ] && [ "$total" -gt 0 ] || fail "the histogram has no events"
grep -Eq "^    \"events\": $total,\$" "$work/watch_hist.out" || fail "the watcher's histogram has other than $total events"
grep -Eq "^    \"bins\": $bins,\$" "$work/watch_hist.out" || fail "the watcher's histogram has other than $bins bins"
grep -Eq '"missed_histograms": 0,' "$work/watch_hist.out" || fail "the watcher missed histograms"

# Ctrl-C while nothing is published: exit 130 with the (empty) summary.
"$tool" watch "$endpoint" --json >"$work/watch3.out" 2>"$work/watch3.err" &
w3=$!
for _ in $(seq 1 2000); do
  mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$w3/status" 2>/dev/null) || break
  [ -n "$mask" ] && (( 16#$mask & 2 )) && break
  sleep 0.01
done
kill -INT "$w3"
wait "$w3"
rc=$?
[ "$rc" -eq 130 ] || fail "tdc watch ended with $rc after Ctrl-C, expected 130"
grep -q '"interrupted": true' "$work/watch3.out" || fail "tdc watch printed no summary after Ctrl-C"

"$tool" timetag 1 --sim --time 1h --publish 'tcp://127.0.0.1:*' \
  >"$work/doomed.out" 2>"$work/doomed.err" &
tagger=$!
endpoint5=$(endpoint_in "$work/doomed.err" "$tagger") || fail "tdc timetag --publish printed no endpoint"
"$tool" watch "$endpoint5" >"$work/watch5.out" 2>"$work/watch5.err" &
w1=$!
shown=
for _ in $(seq 1 3000); do
  grep -Eq '^ *[0-9.]+ m?s +1 R [0-9.]+ [kM]/s' "$work/watch5.err" && { shown=1; break; }
  kill -0 "$w1" 2>/dev/null || break
  sleep 0.01
done
[ -n "$shown" ] || fail "tdc watch showed no rates while the acquisition ran"
kill -9 "$tagger"
wait "$tagger" 2>/dev/null
wait "$w1"
rc=$?
[ "$rc" -eq 4 ] || fail "tdc watch ended with $rc after its publisher died, expected 4"
grep -q "the publisher at $endpoint5 is gone" "$work/watch5.err" ||
  fail "tdc watch did not say that its publisher is gone"
echo "two watchers and a measurement received every tag, a watcher the final histogram; Ctrl-C ends a watcher with 130; a watcher shows rates and notices a dead publisher"
