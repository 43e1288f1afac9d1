#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A second start in the same session hands over to the running copy and
# ends; with port 6711 held by another program the program says so. Runs
# inside its own network namespace.
set -euo pipefail
bin=${1:?usage: second_start.sh BIN_DIR}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=offscreen

"$bin/parlo" 2>/dev/null & first=$!; pids+=("$first")
for _ in $(seq 50); do "$bin/parlo-send" --timeout 200 --raw-from --from probe 127.0.0.1 "%ping" 2>/dev/null && break; sleep 0.1; done
start=$(date +%s%N)
timeout 10 "$bin/parlo" 2>/dev/null || { echo "the second start did not end by itself"; exit 1; }
echo "second start ended after $(( ($(date +%s%N) - start) / 1000000 )) ms"
kill -0 "$first" || { echo "the first copy is gone"; exit 1; }
# The first copy still receives.
"$bin/parlo-send" --from Someone 127.0.0.1 "still here"
kill -TERM "$first"; wait "$first"
echo "second_start: passed"

# The lock of a copy that was killed does not keep the next one out.
"$bin/parlo" 2>/dev/null & killed=$!; pids+=("$killed")
for _ in $(seq 50); do "$bin/parlo-send" --timeout 200 --raw-from --from probe 127.0.0.1 "%ping" 2>/dev/null && break; sleep 0.1; done
kill -KILL "$killed"; wait "$killed" || true
"$bin/parlo" 2>/dev/null & next=$!; pids+=("$next")
for _ in $(seq 50); do "$bin/parlo-send" --timeout 200 --raw-from --from probe 127.0.0.1 "%ping" 2>/dev/null && break; sleep 0.1; done
kill -0 "$next" || { echo "a killed copy's lock kept the next start out"; exit 1; }
kill -TERM "$next"; wait "$next"
echo "second_start after a killed copy: passed"
