#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A second start in the same session hands over to the running copy and
# ends; with port 6711 held by another program the program says so. Another
# user who squats the shared temporary folder cannot keep the program from
# starting. Runs inside its own network namespace.
set -euo pipefail
bin=${1:?usage: second_start.sh BIN_DIR}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work XDG_DATA_HOME=$work XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=offscreen

source "$(dirname "$0")/listening.sh"

"$bin/parlo" 2>/dev/null & first=$!; pids+=("$first")
ready "$first" || { echo "the first copy does not answer"; exit 1; }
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
ready "$killed" || { echo "the copy to kill does not answer"; exit 1; }
kill -KILL "$killed"; wait "$killed" || true
"$bin/parlo" 2>/dev/null & next=$!; pids+=("$next")
ready "$next" || { echo "a killed copy's lock kept the next start out"; exit 1; }
kill -TERM "$next"; wait "$next"
echo "second_start after a killed copy: passed"

# Another user, nobody, squats the shared temporary folder of a session
# without a runtime folder (su, ssh without a login session).
squatter=65534
if [ "$(id -u)" != 0 ] || ! setpriv --reuid=$squatter --regid=$squatter --clear-groups true 2>/dev/null; then
  echo "second_start with a squatted temporary folder: skipped, needs root to run a second user"
  exit 0
fi
unset XDG_RUNTIME_DIR
export TMPDIR=$work/tmp
chmod 755 "$work"
mkdir -m 1777 "$TMPDIR"
ns=$(readlink /proc/self/ns/net | tr -dc 0-9)

# squat FOLDER: as the other user, holds FOLDER/parlo-NS.lock and accepts on
# FOLDER/parlo-NS.socket, where a copy of the program would be.
squat() {
  setpriv --reuid=$squatter --regid=$squatter --clear-groups perl -MIO::Socket::UNIX -MFcntl=:flock -e '
    my ($folder, $ns) = @ARGV;
    open(my $lock, ">", "$folder/parlo-$ns.lock") or die "lock: $!";
    flock($lock, LOCK_EX) or die "lock: $!";
    my $server = IO::Socket::UNIX->new(Local => "$folder/parlo-$ns.socket", Listen => 5) or die "listen: $!";
    $| = 1; print "listening\n";
    while (my $peer = $server->accept) { close $peer }' "$1" "$ns" > "$work/squat.out" &
  squatting=$!; pids+=("$squatting")
  for _ in $(seq 50); do grep -q listening "$work/squat.out" && return 0; sleep 0.1; done
  echo "the squatter does not listen"; exit 1
}

# Qt's fallback runtime folder belongs to the squatter, who listens where the
# temporary folder is shared.
setpriv --reuid=$squatter --regid=$squatter --clear-groups mkdir -m 700 "$TMPDIR/runtime-$(id -un)"
squat "$TMPDIR"
"$bin/parlo" 2> "$work/first.err" & first=$!; pids+=("$first")
ready "$first" || { cat "$work/first.err"; echo "another user's listener kept the program from starting"; exit 1; }
timeout 10 "$bin/parlo" 2>/dev/null || { echo "the second start did not end by itself"; exit 1; }
kill -0 "$first" || { echo "the first copy is gone after the second start"; exit 1; }
kill -TERM "$first"; wait "$first"
! grep 'one-copy' "$work/first.err" || { echo "the private folder was had, yet a word about it"; exit 1; }
echo "second_start beside a squatted temporary folder: passed"

# The squatter also took this user's private folder before the first start:
# the program runs without the one-copy guard, and says so once.
kill "$squatting"; wait "$squatting" 2>/dev/null || true
private=$TMPDIR/parlo-$(id -u)
rm -rf "$private"
setpriv --reuid=$squatter --regid=$squatter --clear-groups mkdir -m 777 "$private"
squat "$private"
"$bin/parlo" 2> "$work/first.err" & first=$!; pids+=("$first")
ready "$first" || { cat "$work/first.err"; echo "a squatted private folder kept the program from starting"; exit 1; }
kill -TERM "$first"; wait "$first"
cat "$work/first.err"
[ "$(grep -c 'one-copy guard' "$work/first.err")" = 1 ] || { echo "no single word about the one-copy guard"; exit 1; }
echo "second_start with a squatted private folder: passed"
