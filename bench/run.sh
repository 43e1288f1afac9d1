#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Parlo benchmark (bench/README.md): builds what it needs in Release and
# measures parlo-listen against two raw reference servers (thread per
# connection with the same small stacks, and single-thread epoll), 8 and 64
# concurrent senders with a new connection per message, then 5000 idle
# connections from many addresses; then the program itself under a flood of
# arrivals.
#
#   bench/run.sh                  the tree as it is
#   bench/run.sh --backlog N      a copy of the tree whose listen queue
#                                 (TNMGeneralServer::kListenBacklog) is N, e.g.
#                                 128 or 4096; transport/ is not touched
#   bench/run.sh --listen-from REV  parlo-listen built from git revision REV
#                                 (e.g. an older one, for before/after); the
#                                 benchmark programs stay those of the tree
#
# All traffic stays on the loopback of a private network namespace (ports
# 16711 to 16713); every run is bounded in messages and time. About 2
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
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-5000}
# As many peers would hold them: 30 from each address, under parlo's cap of 128.
IDLE_PER_ADDRESS=${IDLE_PER_ADDRESS:-30}
IDLE_HOLD_S=${IDLE_HOLD_S:-5}
# An experiment knob: both servers start under "ulimit -s STACK_KIB", which
# sets the default stack size of every thread they create (empty: as is).
STACK_KIB=${STACK_KIB:-}
PARLO_PORT=16711
REF_PORT=16712
EPOLL_PORT=16713

# ---------------------------------------------------------------- measuring
# Runs inside the network namespace: bench/run.sh --inner BIN BACKLOG
if [ "${1:-}" = --inner ]; then
  bin=$2
  backlog=$3
  results=$4
  listen_bin=$5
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
  start "$listen_bin" --port $PARLO_PORT --bind 127.0.0.1 >/dev/null &
  parlo_pid=$!
  pids+=("$parlo_pid")
  start "$bin/parlo-bench-ref" --port $REF_PORT --bind 127.0.0.1 --backlog "$backlog" \
    --mode threads --stack-kib 256 &
  ref_pid=$!
  pids+=("$ref_pid")
  start "$bin/parlo-bench-ref" --port $EPOLL_PORT --bind 127.0.0.1 --backlog "$backlog" \
    --mode epoll &
  epoll_pid=$!
  pids+=("$epoll_pid")
  wait_listening $PARLO_PORT
  wait_listening $REF_PORT
  wait_listening $EPOLL_PORT

  load() { # NAME PORT PID SENDERS
    "$bin/parlo-bench-load" --label "$1" --port "$2" --server-pid "$3" --senders "$4" \
      --messages $((MESSAGES_TOTAL / $4)) --warmup "$WARMUP" --timeout-ms "$TIMEOUT_MS" \
      --deadline-s "$DEADLINE_S" | tee -a "$results"
    sleep 0.5
  }
  for senders in 8 64; do
    load parlo-listen $PARLO_PORT "$parlo_pid" "$senders"
    load threads $REF_PORT "$ref_pid" "$senders"
    load epoll $EPOLL_PORT "$epoll_pid" "$senders"
  done
  idle() { # NAME PORT PID
    "$bin/parlo-bench-load" --label "$1" --port "$2" --server-pid "$3" \
      --idle "$IDLE_CONNECTIONS" --per-address "$IDLE_PER_ADDRESS" --hold-s "$IDLE_HOLD_S" \
      --timeout-ms "$TIMEOUT_MS" | tee -a "$results"
  }
  idle parlo-listen $PARLO_PORT "$parlo_pid"
  idle threads $REF_PORT "$ref_pid"

  # All end by themselves on SIGTERM, parlo-listen after cancelling its workers.
  trap - EXIT
  kill -TERM "$parlo_pid" "$ref_pid" "$epoll_pid"
  status=0
  wait "$parlo_pid" || status=$?
  [ "$status" = 0 ] || echo "bench: parlo-listen exited with $status" >&2
  wait "$ref_pid" "$epoll_pid" || true
  exit 0
fi

# ---------------------------------------------------------------- building
backlog_override=
listen_from=
while [ $# -gt 0 ]; do
  case $1 in
    --backlog) backlog_override=${2:?--backlog needs a value}; shift 2 ;;
    --listen-from) listen_from=${2:?--listen-from needs a git revision}; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "usage: bench/run.sh [--backlog N] [--listen-from REV]" >&2; exit 2 ;;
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

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
echo "== Building (Release) in $build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLO_BUILD_TESTS=OFF \
  -DPARLO_BUILD_GUI=ON -DPARLO_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$build" --target parlo-listen parlo-bench-load parlo-bench-ref parlo-bench-app
listen_bin=$root/$build/bin/parlo-listen
if [ -n "$listen_from" ]; then
  rev=$(git -C "$root" rev-parse --short "$listen_from")
  rev_dir=$root/build-bench/rev-$rev
  echo "== Building parlo-listen of $rev (Release) in $rev_dir"
  if [ ! -d "$rev_dir/src" ]; then
    mkdir -p "$rev_dir/src"
    git -C "$root" archive "$rev" | tar -C "$rev_dir/src" -xf -
  fi
  cmake -S "$rev_dir/src" -B "$rev_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPARLO_BUILD_TESTS=OFF -DPARLO_BUILD_GUI=OFF -DPARLO_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$rev_dir/build" --target parlo-listen
  listen_bin=$rev_dir/build/bin/parlo-listen
fi

results=$root/$build/bench-results.txt
echo "== Measuring: parlo-listen${listen_from:+ of $listen_from} and the two reference servers (listen queue $backlog)"
echo "   $((MESSAGES_TOTAL / 8)) messages from each of 8 senders, then $((MESSAGES_TOTAL / 64)) from each of 64;"
echo "   a new connection per message, on the loopback of a private network namespace"
[ -z "$STACK_KIB" ] || echo "   both servers under ulimit -s $STACK_KIB (thread stacks of $STACK_KIB KiB)"
# The build's own load passes first: wait (at most QUIET_WAIT_S) for the
# one-minute load average to fall to 1.
for _ in $(seq "${QUIET_WAIT_S:-180}"); do
  awk '{ exit !($1 <= 1) }' /proc/loadavg && break
  sleep 1
done
load_before=$(cut -d' ' -f1 /proc/loadavg)
echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the 2 cores skews the figures)"
if scripts/in-netns.sh true 2>/dev/null; then
  scripts/in-netns.sh bash "$root/bench/run.sh" --inner "$root/$build/bin" "$backlog" "$results" \
    "$listen_bin"
else
  echo "   (no network namespace here: 127.0.0.1, ports $PARLO_PORT to $EPOLL_PORT)"
  bash "$root/bench/run.sh" --inner "$root/$build/bin" "$backlog" "$results" "$listen_bin"
fi

load_after=$(cut -d' ' -f1 /proc/loadavg)
# A run is quiet when the machine's one-minute load was at 1 or below when
# it started; the goals are judged on quiet runs only. The load after it is
# shown too, but the run's own senders and servers raise it.
quiet=$(awk -v a="$load_before" 'BEGIN { print (a <= 1 ? 1 : 0) }')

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
if [ "$quiet" = 1 ]; then
  echo "   quiet run: load average $load_before before, $load_after after"
else
  echo "   LOADED run: load average $load_before before, $load_after after (above 1.0 at the start: the goals are judged on quiet runs)"
fi
printf '%-8s %-13s %9s %8s %9s %9s %9s %7s %7s %7s %9s %11s\n' senders server msgs/s p50_ms \
  p99_ms max_ms ok failed unsent over_1s overflows cpu_us/msg
for senders in 8 64; do
  for label in parlo-listen threads epoll; do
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
  ratio() { # REFERENCE
    awk -v a="$(field parlo-listen load$senders msgs_per_s)" \
      -v b="$(field "$1" load$senders msgs_per_s)" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
  }
  verdict() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v >= goal ? "met" : "MISSED") }'; }
  to_epoll=$(ratio epoll)
  to_threads=$(ratio threads)
  p99=$(field parlo-listen load$senders p99_ms)
  printf '%-8s parlo-listen / epoll %s (goal >= 0.7: %s), / threads %s (goal >= 1.2: %s), p99 %s ms' \
    "$senders" "$to_epoll" "$(verdict "$to_epoll" 0.7)" "$to_threads" \
    "$(verdict "$to_threads" 1.2)" "$p99"
  if [ "$senders" = 8 ]; then
    printf ' (goal < 5: %s)' "$(awk -v p="$p99" 'BEGIN { print (p < 5 ? "met" : "MISSED") }')"
  fi
  [ "$quiet" = 1 ] || printf ' [loaded]'
  printf '\n'
  # A p99 says nothing of the last percent: lost and 1 s messages are named apart.
  lost=$(($(field parlo-listen load$senders planned) - $(field parlo-listen load$senders ok)))
  slow=$(field parlo-listen load$senders over_1s)
  if [ "$lost" -gt 0 ] || [ "$slow" -gt 0 ]; then
    printf '%-8s WARNING parlo-listen: %s of %s messages not acknowledged (failed or left unsent), %s took 1 s or more\n' \
      "$senders" "$lost" "$(field parlo-listen load$senders planned)" "$slow"
  fi
done
for label in parlo-listen threads; do
  printf 'idle     %-13s %s connections (%s failed, +%s descriptors) held %s s: CPU %s ms = %s %%, %s threads, RSS %s MiB; after they close: %s threads, RSS %s MiB\n' \
    "$label" "$(field $label idle idle_connections)" "$(field $label idle connect_failed)" \
    "$(field $label idle server_fds)" "$(field $label idle held_s)" \
    "$(field $label idle server_cpu_ms)" "$(field $label idle server_cpu_percent)" \
    "$(field $label idle threads)" "$(awk -v k="$(field $label idle rss_kib)" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(field $label idle threads_after)" \
    "$(awk -v k="$(field $label idle rss_after_kib)" 'BEGIN { printf "%.1f", k / 1024 }')"
done
cpu=$(field parlo-listen idle server_cpu_percent)
echo "idle     parlo-listen CPU goal < 1 %: $(awk -v c="$cpu" 'BEGIN { print (c < 1 ? "met" : "MISSED") }')"

# ---------------------------------------------------------------- the program
# The main window flooded with arrivals, next to a bare server that prints
# what arrives as parlo-listen does, in one process; then appends to a long
# history. The window listens on 6711: a namespace of its own.
echo
echo "== The program: arrivals handled per second and appending to a long history"
app_env=(env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$(mktemp -d)" XDG_DATA_HOME="$(mktemp -d)" XDG_RUNTIME_DIR="$(mktemp -d)")
if scripts/in-netns.sh true 2>/dev/null; then
  scripts/in-netns.sh "${app_env[@]}" "$root/$build/bin/parlo-bench-app" 2>/dev/null | tee -a "$results"
else
  echo "   (skipped: the program must listen on port 6711 in a network namespace of its own)"
fi
