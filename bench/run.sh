#!/usr/bin/env bash
# The Parlo benchmark (bench/README.md): builds what it needs in Release and
# measures parlo-listen against the raw reference server, 8 and 64 concurrent
# senders with a new connection per message, then 200 idle connections; then
# the program itself under a flood of arrivals.
#
#   bench/run.sh                  the tree as it is
#   bench/run.sh --backlog N      a copy of the tree whose listen queue
#                                 (TNMGeneralServer::kListenBacklog) is N, e.g.
#                                 128 or 4096; transport/ is not touched
#
# All traffic stays on the loopback of a private network namespace (ports
# 16711 and 16712); every run is bounded in messages and time. About 1-2
# minutes after the first build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# What one run sends: 8 x 400 and 64 x 50 messages, each run stopping after
# DEADLINE_S at the latest; each message gives up after TIMEOUT_MS.
MESSAGES_TOTAL=${MESSAGES_TOTAL:-3200}
WARMUP=${WARMUP:-100}
TIMEOUT_MS=${TIMEOUT_MS:-5000}
DEADLINE_S=${DEADLINE_S:-20}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-200}
IDLE_HOLD_S=${IDLE_HOLD_S:-10}
# An experiment knob: both servers start under "ulimit -s STACK_KIB", which
# sets the default stack size of every thread they create (empty: as is).
STACK_KIB=${STACK_KIB:-}
PARLO_PORT=16711
REF_PORT=16712

# ---------------------------------------------------------------- measuring
# Runs inside the network namespace: bench/run.sh --inner BIN BACKLOG
if [ "${1:-}" = --inner ]; then
  bin=$2
  backlog=$3
  results=$4
  : >"$results"
  pids=()
  cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  }
  trap cleanup EXIT

  # Waits until something listens on 127.0.0.1:PORT, reading /proc/net/tcp
  # (no connection is made, so nothing reaches the server).
  wait_listening() {
    local hex
    hex=$(printf '0100007F:%04X' "$1")
    for _ in $(seq 100); do
      grep -q " $hex 00000000:0000 0A " /proc/net/tcp && return 0
      sleep 0.05
    done
    echo "bench: nothing listens on port $1" >&2
    return 1
  }

  start() {
    if [ -n "$STACK_KIB" ]; then ulimit -s "$STACK_KIB"; fi
    exec "$@"
  }
  start "$bin/parlo-listen" --port $PARLO_PORT --bind 127.0.0.1 >/dev/null &
  parlo_pid=$!
  pids+=("$parlo_pid")
  start "$bin/parlo-bench-ref" --port $REF_PORT --bind 127.0.0.1 --backlog "$backlog" &
  ref_pid=$!
  pids+=("$ref_pid")
  wait_listening $PARLO_PORT
  wait_listening $REF_PORT

  load() { # NAME PORT PID SENDERS
    "$bin/parlo-bench-load" --label "$1" --port "$2" --server-pid "$3" --senders "$4" \
      --messages $((MESSAGES_TOTAL / $4)) --warmup "$WARMUP" --timeout-ms "$TIMEOUT_MS" \
      --deadline-s "$DEADLINE_S" | tee -a "$results"
    sleep 0.5
  }
  for senders in 8 64; do
    load parlo-listen $PARLO_PORT "$parlo_pid" "$senders"
    load reference $REF_PORT "$ref_pid" "$senders"
  done
  idle() { # NAME PORT PID
    "$bin/parlo-bench-load" --label "$1" --port "$2" --server-pid "$3" \
      --idle "$IDLE_CONNECTIONS" --hold-s "$IDLE_HOLD_S" --timeout-ms "$TIMEOUT_MS" |
      tee -a "$results"
  }
  idle parlo-listen $PARLO_PORT "$parlo_pid"
  idle reference $REF_PORT "$ref_pid"

  # Both end by themselves on SIGTERM, parlo-listen after cancelling its workers.
  trap - EXIT
  kill -TERM "$parlo_pid" "$ref_pid"
  status=0
  wait "$parlo_pid" || status=$?
  [ "$status" = 0 ] || echo "bench: parlo-listen exited with $status" >&2
  wait "$ref_pid" || true
  exit 0
fi

# ---------------------------------------------------------------- building
backlog_override=
while [ $# -gt 0 ]; do
  case $1 in
    --backlog) backlog_override=${2:?--backlog needs a value}; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "usage: bench/run.sh [--backlog N]" >&2; exit 2 ;;
  esac
done

scripts/deps.sh
if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
  # For the private network namespace; without them the run uses 127.0.0.1.
  if [ "$(id -u)" = 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get install -y -q --no-install-recommends iproute2 util-linux >/dev/null || true
fi

build="build-bench"
src=$root
if [ -n "$backlog_override" ]; then
  case $backlog_override in
    [1-9]|[1-9][0-9]|[1-9][0-9][0-9]|[1-9][0-9][0-9][0-9]) ;;
    *) echo "bench: --backlog takes a number from 1 to 9999" >&2; exit 2 ;;
  esac
  # A copy of the tree with the one constant changed, built apart.
  src=$root/build-bench/backlog-$backlog_override/src
  build=build-bench/backlog-$backlog_override/build
  rm -rf "$src"
  mkdir -p "$src"
  tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . |
    tar -C "$src" -xf -
  sed -i -E "s/(static constexpr int kListenBacklog = )[^;]+;/\1$backlog_override;/" \
    "$src/transport/generalserver.h"
fi
backlog=$(sed -n -E 's/.*static constexpr int kListenBacklog = ([^;]+);.*/\1/p' \
  "$src/transport/generalserver.h")
if [ -z "$backlog" ] || { [ -n "$backlog_override" ] && [ "$backlog" != "$backlog_override" ]; }; then
  echo "bench: cannot find kListenBacklog in transport/generalserver.h" >&2
  exit 1
fi

echo "== Building (Release) in $build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLO_BUILD_TESTS=OFF \
  -DPARLO_BUILD_GUI=ON -DPARLO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target parlo-listen parlo-bench-load parlo-bench-ref parlo-bench-app

results=$root/$build/bench-results.txt
echo "== Measuring: parlo-listen (listen queue $backlog) and the reference server (listen queue $backlog)"
echo "   $((MESSAGES_TOTAL / 8)) messages from each of 8 senders, then $((MESSAGES_TOTAL / 64)) from each of 64;"
echo "   a new connection per message, on the loopback of a private network namespace"
[ -z "$STACK_KIB" ] || echo "   both servers under ulimit -s $STACK_KIB (thread stacks of $STACK_KIB KiB)"
echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the 2 cores skews the figures)"
if scripts/in-netns.sh true 2>/dev/null; then
  scripts/in-netns.sh bash "$root/bench/run.sh" --inner "$root/$build/bin" "$backlog" "$results"
else
  echo "   (no network namespace here: 127.0.0.1, ports $PARLO_PORT and $REF_PORT)"
  bash "$root/bench/run.sh" --inner "$root/$build/bin" "$backlog" "$results"
fi

# ---------------------------------------------------------------- report
field() { # LABEL KIND KEY: KIND is load8, load64 or idle
  awk -v label="$1" -v kind="$2" -v key="$3" '
    {
      delete f
      for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      k = ("idle_connections" in f) ? "idle" : "load" f["senders"]
      if (f["label"] == label && k == kind) { print f[key]; exit }
    }' "$results"
}
echo
echo "== Results: listen queue $backlog (raw figures in $build/bench-results.txt)"
printf '%-8s %-13s %9s %8s %9s %9s %9s %7s %7s %7s %9s %11s\n' senders server msgs/s p50_ms \
  p99_ms max_ms ok failed unsent over_1s overflows cpu_us/msg
for senders in 8 64; do
  for label in parlo-listen reference; do
    k=load$senders
    failed=$(($(field $label $k socket_error) + $(field $label $k timed_out) + \
      $(field $label $k reset) + $(field $label $k closed) + $(field $label $k bad_reply)))
    unsent=$(($(field $label $k planned) - $(field $label $k attempted)))
    printf '%-8s %-13s %9s %8s %9s %9s %9s %7s %7s %7s %9s %11s\n' "$senders" "$label" \
      "$(field $label $k msgs_per_s)" "$(field $label $k p50_ms)" "$(field $label $k p99_ms)" \
      "$(field $label $k max_ms)" "$(field $label $k ok)/$(field $label $k planned)" "$failed" \
      "$unsent" \
      "$(field $label $k over_1s)" "$(field $label $k listen_overflows)" \
      "$(field $label $k server_cpu_us_per_msg)"
  done
  ratio=$(awk -v a="$(field parlo-listen load$senders msgs_per_s)" \
    -v b="$(field reference load$senders msgs_per_s)" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  p99=$(field parlo-listen load$senders p99_ms)
  printf '%-8s ratio msgs/s parlo-listen / reference: %s (goal >= 0.7: %s); parlo-listen p99 %s ms (goal < 10: %s)\n' \
    "$senders" "$ratio" "$(awk -v r="$ratio" 'BEGIN { print (r >= 0.7 ? "met" : "MISSED") }')" "$p99" \
    "$(awk -v p="$p99" 'BEGIN { print (p < 10 ? "met" : "MISSED") }')"
  # A p99 says nothing of the last percent: lost and 1 s messages are named apart.
  lost=$(($(field parlo-listen load$senders planned) - $(field parlo-listen load$senders ok)))
  slow=$(field parlo-listen load$senders over_1s)
  if [ "$lost" -gt 0 ] || [ "$slow" -gt 0 ]; then
    printf '%-8s WARNING parlo-listen: %s of %s messages not acknowledged (failed or left unsent), %s took 1 s or more\n' \
      "$senders" "$lost" "$(field parlo-listen load$senders planned)" "$slow"
  fi
done
for label in parlo-listen reference; do
  printf 'idle     %-13s %s connections (%s served) held %s s: CPU %s ms = %s %%\n' "$label" \
    "$(field $label idle idle_connections)" "$(field $label idle served)" \
    "$(field $label idle held_s)" "$(field $label idle server_cpu_ms)" \
    "$(field $label idle server_cpu_percent)"
done
cpu=$(field parlo-listen idle server_cpu_percent)
echo "idle     parlo-listen CPU goal < 1 %: $(awk -v c="$cpu" 'BEGIN { print (c < 1 ? "met" : "MISSED") }')"

# ---------------------------------------------------------------- the program
# The main window flooded with arrivals, next to a bare server that prints
# what arrives as parlo-listen does, in one process; then appends to a long
# history. The window listens on 6711: a namespace of its own.
echo
echo "== The program: arrivals handled per second and appending to a long history"
app_env=(env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$(mktemp -d)" XDG_RUNTIME_DIR="$(mktemp -d)")
if scripts/in-netns.sh true 2>/dev/null; then
  scripts/in-netns.sh "${app_env[@]}" "$root/$build/bin/parlo-bench-app" 2>/dev/null | tee -a "$results"
else
  echo "   (skipped: the program must listen on port 6711 in a network namespace of its own)"
fi
