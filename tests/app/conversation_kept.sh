#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Nothing acknowledged is lost: rounds of bursts from several senders, each
# round ended by kill -9 at a random moment. After the last round every
# message a sender was told had arrived is in `parlo --history` exactly once,
# in that sender's order. Then a full disk: a send fails while there is no
# room, nothing acknowledged is missing, and sends work again once there is.
# Between the two, a second copy with the same home in another network
# namespace finds the journal taken and leaves it whole. Runs inside its own
# network namespace (and mounts a tmpfs in a mount namespace of its own when
# it may).
#
#   conversation_kept.sh BIN_DIR [ROUNDS]     ROUNDS defaults to 10
set -euo pipefail

# The full disk, run in a mount namespace of its own: conversation_kept.sh
# --full-disk BIN_DIR WORK
if [ "${1:-}" = --full-disk ]; then
  bin=$2 full=$3/full
  mkdir -p "$full"
  mount -t tmpfs -o size=256k,mode=0700 tmpfs "$full"
  export XDG_DATA_HOME=$full
  source "$(dirname "$0")/listening.sh"
  "$bin/parlo" 2>"$3/full.stderr" & pid=$!
  trap 'kill -KILL "$pid" 2>/dev/null' EXIT
  ready "$pid" || { echo "the program does not listen on a full disk"; cat "$3/full.stderr"; exit 1; }
  "$bin/parlo-send" --from A 127.0.0.1 "before the disk filled" || { echo "no first send"; exit 1; }
  dd if=/dev/zero of="$full/filler" bs=4k 2>/dev/null || true
  # The journal's last page may still hold a few lines: sends work until it
  # is full, and each that was acknowledged must be kept.
  expected="A::before the disk filled"$'\n'
  failed=0
  pad=$(printf '%01500d' 0)
  for n in $(seq 20); do
    if "$bin/parlo-send" --from A --timeout 5000 127.0.0.1 "while full $n $pad" 2>/dev/null; then
      expected+="A::while full $n $pad"$'\n'
    else
      failed=$n; break
    fi
  done
  [ "$failed" != 0 ] || { echo "every send was acknowledged on a full disk"; exit 1; }
  if "$bin/parlo-send" --from A --timeout 5000 127.0.0.1 "still full $pad" 2>/dev/null; then
    echo "a message was acknowledged that could not be kept"; exit 1
  fi
  rm "$full/filler"
  "$bin/parlo-send" --from A 127.0.0.1 "after there was room" || { echo "no send after"; exit 1; }
  kill -TERM "$pid"; wait "$pid" || { echo "the exit failed"; exit 1; }
  trap - EXIT
  "$bin/parlo" --history >"$3/full.history"
  expected+="A::after there was room"$'\n'
  printf '%s' "$expected" | cmp - "$3/full.history" ||
    { echo "history after the full disk:"; cat "$3/full.history"; exit 1; }
  told=$(grep -c 'Cannot write the conversation journal' "$3/full.stderr" || true)
  [ "$told" = 1 ] || { echo "told $told times:"; cat "$3/full.stderr"; exit 1; }
  echo "full disk: passed (send $failed was the first refused)"
  exit 0
fi

# A second copy with the same home, in another session and network namespace
# of its own: conversation_kept.sh --other-copy BIN_DIR WORK
if [ "${1:-}" = --other-copy ]; then
  bin=$2 work=$3
  source "$(dirname "$0")/listening.sh"
  ip link set lo up
  export XDG_RUNTIME_DIR=$work/other-session
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  "$bin/parlo" 2>"$work/other.stderr" & pid=$!
  trap 'kill -KILL "$pid" 2>/dev/null' EXIT
  ready "$pid" || { echo "the other copy does not listen"; cat "$work/other.stderr"; exit 1; }
  "$bin/parlo-send" --from B 127.0.0.1 "to the other copy" || { echo "no send to the other copy"; exit 1; }
  kill -TERM "$pid"; wait "$pid" || { echo "the other copy's exit failed"; exit 1; }
  trap - EXIT
  grep -q 'is in use by another copy of Parlo' "$work/other.stderr" ||
    { echo "the other copy did not say the journal is taken:"; cat "$work/other.stderr"; exit 1; }
  exit 0
fi

bin=${1:?usage: conversation_kept.sh BIN_DIR [ROUNDS]}
rounds=${2:-10}
senders=4
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work XDG_DATA_HOME=$work XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=offscreen

source "$(dirname "$0")/listening.sh"

# One sender: numbered messages one after another until the copy is gone;
# each one acknowledged is noted, after its acknowledgement.
sender() { # sender ROUND NUMBER
  local n=0
  while "$bin/parlo-send" --from "s$2" --timeout 3000 127.0.0.1 "r$1-s$2-$n" 2>/dev/null; do
    echo "r$1-s$2-$n" >>"$work/acked-s$2"
    n=$((n + 1))
  done
}

kills=0
for round in $(seq "$rounds"); do
  "$bin/parlo" 2>>"$work/stderr" & pid=$!
  ready "$pid" || { echo "round $round: the program does not listen"; cat "$work/stderr"; exit 1; }
  senders_pids=()
  for s in $(seq "$senders"); do sender "$round" "$s" & senders_pids+=($!); done
  sleep "0.$((RANDOM % 9 + 1))$((RANDOM % 10))"
  kill -KILL "$pid"; wait "$pid" 2>/dev/null || true
  pid=
  kills=$((kills + 1))
  wait "${senders_pids[@]}"
done

"$bin/parlo" --history >"$work/history" || { echo "parlo --history failed"; exit 1; }
acked=0 missing=0 twice=0 disorder=0
for s in $(seq "$senders"); do
  [ -f "$work/acked-s$s" ] || continue
  while read -r text; do
    acked=$((acked + 1))
    count=$(grep -cxF "s$s::$text" "$work/history" || true)
    [ "$count" = 0 ] && { missing=$((missing + 1)); echo "missing: $text"; }
    [ "$count" -gt 1 ] && { twice=$((twice + 1)); echo "more than once: $text"; }
  done <"$work/acked-s$s"
  # The sender's lines in the history, in the order it sent them.
  grep "^s$s::" "$work/history" | sed "s/^s$s:://" >"$work/shown-s$s"
  sort -t- -k1.2,1n -k3n "$work/shown-s$s" | cmp -s - "$work/shown-s$s" || {
    disorder=$((disorder + 1)); echo "sender $s out of order"; }
done
echo "kills: $kills, acknowledged: $acked, missing: $missing, more than once: $twice," \
  "senders out of order: $disorder"
[ "$acked" -gt 0 ] || { echo "nothing was acknowledged"; exit 1; }
[ $((missing + twice + disorder)) = 0 ] || exit 1
echo "crash rounds: passed"

# Two copies with the same home, in two network namespaces: the second is told
# the journal is taken and keeps nothing there; the first's stays whole.
if unshare -n true 2>/dev/null; then
  "$bin/parlo" 2>>"$work/stderr" & pid=$!
  ready "$pid" || { echo "the first copy does not listen"; cat "$work/stderr"; exit 1; }
  "$bin/parlo-send" --from A 127.0.0.1 "to the first copy" || { echo "no send to the first copy"; exit 1; }
  unshare -n "$0" --other-copy "$bin" "$work" || exit 1
  "$bin/parlo-send" --from A 127.0.0.1 "to the first copy again" ||
    { echo "no send to the first copy after the other"; exit 1; }
  kill -TERM "$pid"; wait "$pid" || { echo "the first copy's exit failed"; exit 1; }
  pid=
  "$bin/parlo" --history >"$work/history-two" || { echo "parlo --history failed"; exit 1; }
  printf 'A::to the first copy\nA::to the first copy again\n' | cat "$work/history" - |
    cmp - "$work/history-two" || { echo "history after two copies:"; tail "$work/history-two"; exit 1; }
  echo "two copies: passed"
else
  echo "two copies: skipped (no network namespace)"
fi

if unshare -m --propagation private true 2>/dev/null; then
  unshare -m --propagation private "$0" --full-disk "$bin" "$work"
else
  echo "full disk: skipped (no mount namespace)"
fi
