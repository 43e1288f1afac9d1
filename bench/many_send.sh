#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# parlo-send to 1000 hosts in one run (bench/README.md, "parlo-send to many"),
# against a shell loop of single parlo-send calls over the same list
# (xargs -P 64). In a private network namespace: 900 loopback addresses that
# parlo-listen answers, 50 whose connections the namespace's packet filter
# resets and 50 whose packets it drops.
#
#   bench/many_send.sh            builds parlo-send and parlo-listen in Release
#                                 into build-bench-many/, then measures
#
# Knobs (environment): LISTENING, REFUSING, DROPPING (900/50/50), TIMEOUT_MS
# (2000), PARALLEL (64).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
LISTENING=${LISTENING:-900}
REFUSING=${REFUSING:-50}
DROPPING=${DROPPING:-50}
TIMEOUT_MS=${TIMEOUT_MS:-2000}
PARALLEL=${PARALLEL:-64}
TEXT="The server restarts at 18:00"

if [ "${1:-}" = --inner ]; then
  bin=$2 work=$3
  nft -f - <<'EOF'
table inet bench {
  chain out {
    type filter hook output priority 0;
    ip daddr 127.2.0.0/16 tcp dport 6711 drop
    ip daddr 127.3.0.0/16 tcp dport 6711 reject with tcp reset
  }
}
EOF
  # The list: listening 127.1.x.y, dropping 127.2.x.y, refusing 127.3.x.y,
  # shuffled with a fixed seed so slow hosts are spread through it.
  addr() { echo "127.$1.$(($2 / 250)).$(($2 % 250 + 1))"; }
  {
    for ((i = 0; i < LISTENING; i++)); do addr 1 $i; done
    for ((i = 0; i < DROPPING; i++)); do addr 2 $i; done
    for ((i = 0; i < REFUSING; i++)); do addr 3 $i; done
  } | shuf --random-source=<(yes parlo) >"$work/hosts"
  total=$(wc -l <"$work/hosts")

  "$bin/parlo-listen" >"$work/listened" &
  listener=$!
  trap 'kill -TERM $listener 2>/dev/null || true; wait $listener 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q ':1A37 00000000:0000 0A' /proc/net/tcp && break
    sleep 0.05
  done

  # Peak descriptors and threads of a process, sampled every 2 ms with
  # builtins only, so the sampler forks nothing while it measures.
  sample() {
    local pid=$1 peak_fd=0 peak_threads=0 fds key value
    exec {pause}<> <(:)
    while [ -d "/proc/$pid" ]; do
      fds=(/proc/"$pid"/fd/*)
      ((${#fds[@]} > peak_fd)) && peak_fd=${#fds[@]}
      while read -r key value; do
        [ "$key" = Threads: ] && ((value > peak_threads)) && peak_threads=$value
      done <"/proc/$pid/status" 2>/dev/null || true
      read -r -t 0.002 -u "$pause" || true
    done
    echo "$peak_fd $peak_threads"
  }

  # --- after: one run
  : >"$work/listened"
  /usr/bin/time -f "%e %U %S" -o "$work/many.time" \
    "$bin/parlo-send" --hosts "$work/hosts" --json --timeout "$TIMEOUT_MS" --parallel "$PARALLEL" \
    --raw-from --from bench "$TEXT" >"$work/many.json" 2>"$work/many.err" &
  timer=$!
  sleep 0.01
  peaks=$(sample "$(pgrep -P $timer parlo-send || echo $timer)")
  wait $timer || true
  sleep 0.3
  many_listened=$(wc -l <"$work/listened")
  read -r many_wall many_user many_sys < <(tail -n 1 "$work/many.time")
  read -r peak_fd peak_threads <<<"$peaks"
  # Every outcome right: each address's outcome from its kind of host.
  wrong=$(grep -c '' "$work/many.json" | awk -v t="$total" '$1 != t {print "lines " $1}')
  wrong+=$(grep -E '"host":"127\.1\.' "$work/many.json" | grep -vc '"outcome":"delivered"' || true)
  wrong+=" "$(grep -E '"host":"127\.2\.' "$work/many.json" | grep -vc '"outcome":"timed out"' || true)
  wrong+=" "$(grep -E '"host":"127\.3\.' "$work/many.json" | grep -vc '"outcome":"refused"' || true)
  many_delivered=$(grep -c '"outcome":"delivered"' "$work/many.json" || true)

  # --- before: one parlo-send per host, 64 at a time
  : >"$work/listened"
  /usr/bin/time -f "%e %U %S" -o "$work/loop.time" \
    xargs -P "$PARALLEL" -I{} "$bin/parlo-send" --timeout "$TIMEOUT_MS" --raw-from --from bench {} \
    "$TEXT" <"$work/hosts" 2>"$work/loop.err" || true
  sleep 0.3
  loop_listened=$(wc -l <"$work/listened")
  read -r loop_wall loop_user loop_sys < <(tail -n 1 "$work/loop.time")
  loop_failed=$(wc -l <"$work/loop.err")

  per_message() { awk -v u="$1" -v s="$2" -v n="$3" 'BEGIN { printf "%.2f", n ? (u + s) * 1000 / n : 0 }'; }
  echo
  echo "hosts: $total ($LISTENING listening, $REFUSING refusing, $DROPPING dropping); --timeout $TIMEOUT_MS; $PARALLEL at a time"
  echo
  echo "| run | wall s | CPU s (user+sys) | CPU ms per delivered | delivered (listener) | failed | peak fds | peak threads |"
  echo "|---|---|---|---|---|---|---|---|"
  echo "| parlo-send --hosts (one process) | $many_wall | $(awk -v u="$many_user" -v s="$many_sys" 'BEGIN{print u+s}') | $(per_message "$many_user" "$many_sys" "$many_listened") | $many_delivered ($many_listened) | $((total - many_delivered)) | $peak_fd | $peak_threads |"
  echo "| xargs -P $PARALLEL parlo-send (one per host) | $loop_wall | $(awk -v u="$loop_user" -v s="$loop_sys" 'BEGIN{print u+s}') | $(per_message "$loop_user" "$loop_sys" "$loop_listened") | ($loop_listened) | $loop_failed | - | - |"
  echo
  echo "summary line: $(cat "$work/many.err")"
  goal=$(awk -v w="$many_wall" -v t="$TIMEOUT_MS" 'BEGIN { print (w <= 2 + t / 1000) ? "met" : "NOT met" }')
  echo "goal, whole run within 2 s + the timeout: $goal ($many_wall s)"
  if [ "$wrong" = "0 0 0" ]; then
    echo "outcomes: all right"
  else
    echo "outcomes: WRONG (line count, listening not delivered, dropping not timed out, refusing not refused): $wrong"
  fi
  echo "peak descriptors $peak_fd with --parallel $PARALLEL (each send holds its socket)"
  exit 0
fi

cd "$root"
scripts/deps.sh >/dev/null
command -v nft >/dev/null || { echo "needs nft (scripts/deps.sh test installs nftables)"; exit 1; }
build=$root/build-bench-many
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLO_BUILD_TESTS=OFF \
  -DPARLO_BUILD_GUI=OFF >/dev/null
nice cmake --build "$build" -j2 --target parlo-send parlo-listen >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LISTENING REFUSING DROPPING TIMEOUT_MS PARALLEL
scripts/in-netns.sh "$root/bench/many_send.sh" --inner "$build/bin" "$work"
