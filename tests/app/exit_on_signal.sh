#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program with a prepared settings file learns a new computer from an
# arrival; SIGTERM then ends it like the exit command, and the file holds the
# learned row next to what was there. Runs inside its own network namespace.
set -euo pipefail
bin=${1:?usage: exit_on_signal.sh BIN_DIR}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work XDG_DATA_HOME=$work XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=offscreen
mkdir -p "$work/parlo"
printf '%s\r\n' 'REGEDIT4' '' '[HKEY_CURRENT_USER\Parlau]' \
  '"Left"=dword:00000064' '"Top"=dword:00000064' '"Width"=dword:000001da' '"Height"=dword:0000010e' \
  '"Color1"=dword:00000000' '"Size1"=dword:00000008' '"Name1"="MS Sans Serif"' '"CharSet1"=dword:000000cc' \
  '"Color2"=dword:00ff0000' '"Size2"=dword:00000008' '"Name2"="MS Sans Serif"' '"CharSet2"=dword:000000cc' \
  '"ColFon"=dword:8000000f' '"Sound1"=""' '"Sound2"=""' '"S1"=dword:00000000' '"S2"=dword:00000000' \
  '"App"=dword:00000001' '"Name"="Me"' '"Cost"="OLDPC"' '"NameComp"="MYPC"' '' \
  '[HKEY_CURRENT_USER\Parlau\Name]' '"Count"=dword:00000000' '' \
  '[HKEY_CURRENT_USER\Parlau\Name\Cost]' '"Count"=dword:00000001' \
  '"Cost0"="OLDPC"' '"IP0"="10.0.0.1"' > "$work/parlo/user.reg"

"$bin/parlo" & pid=$!
for _ in $(seq 50); do "$bin/parlo-send" --timeout 200 --raw-from --from probe 127.0.0.1 "%ping" 2>/dev/null && break; sleep 0.1; done
"$bin/parlo-send" --from Newcomer 127.0.0.1 "hello"
sleep 0.3
kill -TERM "$pid"
status=0; wait "$pid" || status=$?
file=$work/parlo/user.reg
cat "$file"
[ "$status" = 0 ] || { echo "exit status $status"; exit 1; }
grep -q '"Cost0"="OLDPC"' "$file" && grep -q '"IP0"="10.0.0.1"' "$file" \
  && grep -q "\"Cost1\"=\"$(hostname)\"" "$file" && grep -q '"IP1"="127.0.0.1"' "$file" \
  && grep -q '"Count"=dword:00000002' "$file" || { echo "the learned row is missing"; exit 1; }
echo "exit_on_signal: passed"

# A damaged value stops the load with an error box that nobody answers; a
# SIGTERM then still ends the program through the exit path, which saves.
printf '%s\r\n' 'REGEDIT4' '' '[HKEY_CURRENT_USER\Parlau]' '"Left"="not a number"' > "$file"
"$bin/parlo" & pid=$!
sleep 1.5
kill -TERM "$pid"
status=0; wait "$pid" || status=$?
[ "$status" = 0 ] || { echo "exit status $status with an error box open"; exit 1; }
grep -q '"Left"=dword:' "$file" && grep -q '"NameComp"=' "$file" \
  || { echo "nothing saved after SIGTERM during the error box"; cat "$file"; exit 1; }
echo "exit_on_signal with an error box open: passed"

# Ends within `limit` seconds, or fails the test.
ends_within() {
  local limit=$1
  for _ in $(seq $((limit * 10))); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  echo "still running after ${limit}s"; exit 1
}
wait_listening() {
  for _ in $(seq 50); do ss -Hltn 'sport = :6711' | grep -q . && return 0; sleep 0.1; done
  echo "never listened"; exit 1
}

# Settings that cannot be saved (the folder cannot be made): SIGTERM stops
# listening first, reports the failure on standard error and in a box that
# closes by itself, and the program ends without anyone's click. A message
# sent meanwhile is refused, never acknowledged and then lost.
: > "$work/blocked"
XDG_CONFIG_HOME=$work/blocked "$bin/parlo" 2> "$work/stderr" & pid=$!
wait_listening
"$bin/parlo-send" --from Before 127.0.0.1 "delivered"
kill -TERM "$pid"
sleep 0.5
if "$bin/parlo-send" --timeout 1000 --from During 127.0.0.1 "lost?" 2>/dev/null; then
  echo "a message was acknowledged while the exit was saving"; exit 1
fi
ends_within 15
grep -q '^parlo: Failed to' "$work/stderr" || { echo "no failure on standard error"; cat "$work/stderr"; exit 1; }
echo "exit_on_signal with settings that cannot be saved: passed"

# A second signal ends the program at once, even while that box is open.
XDG_CONFIG_HOME=$work/blocked "$bin/parlo" 2>/dev/null & pid=$!
wait_listening
kill -TERM "$pid"
sleep 0.5
kill -0 "$pid" 2>/dev/null || { echo "ended before the second signal"; exit 1; }
kill -TERM "$pid"
ends_within 1
echo "exit_on_signal with a second signal: passed"

# A full disk. A damaged value opens a box at start; SIGTERM comes while it
# is open; the exit's save then fails for want of room. The old file stays
# byte for byte, the failure is on standard error, and the exit's box is
# shown (the program waits for it) and closes by itself.
if ! unshare -m true 2>/dev/null; then
  echo "exit_on_signal on a full disk: skipped (no mount namespace here)"
  exit 0
fi
mkdir -p "$work/full"
unshare -m bash -s "$work/full" "$bin" <<'FULL'
set -euo pipefail
folder=$1 bin=$2
mount -t tmpfs -o size=64k tmpfs "$folder"
mkdir -p "$folder/parlo"
printf '%s\r\n' 'REGEDIT4' '' '[HKEY_CURRENT_USER\Parlau]' '"Left"="not a number"' '"Cost"="KEEP"' \
  > "$folder/parlo/user.reg"
cp "$folder/parlo/user.reg" /tmp/exit_on_signal.$$.before
dd if=/dev/zero of="$folder/filler" bs=1k count=128 2>/dev/null || true
XDG_CONFIG_HOME=$folder "$bin/parlo" 2> "$folder/../full.stderr" & pid=$!
sleep 1.5
kill -TERM "$pid"
sleep 1
kill -0 "$pid" 2>/dev/null || { echo "ended at once: no box for the failed save"; exit 1; }
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { echo "the exit's box did not close by itself"; exit 1; }
status=0; wait "$pid" || status=$?
[ "$status" = 0 ] || { echo "exit status $status on a full disk"; exit 1; }
cmp "$folder/parlo/user.reg" /tmp/exit_on_signal.$$.before \
  || { echo "the settings file changed on a full disk"; exit 1; }
rm -f /tmp/exit_on_signal.$$.before
FULL
grep -q '^parlo: Failed to' "$work/full.stderr" \
  || { echo "no failure on standard error"; cat "$work/full.stderr"; exit 1; }
echo "exit_on_signal on a full disk: passed"
