#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Started from the applications menu (parlo --show) the window shows at once;
# started plainly, as at login, the program waits in the notification area.
# On a private X server with a notification area (trayer); runs inside its
# own network namespace.
set -euo pipefail
bin=${1:?usage: menu_launch.sh BIN_DIR}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work XDG_DATA_HOME=$work XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=xcb
source "$(dirname "$0")/listening.sh"

source "$(dirname "$0")/../support/start_xvfb.sh"
start_xvfb "$work"
pids+=("$xvfb")
trayer --edge top --align left --widthtype pixel --width 200 --height 40 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SYSTEM_TRAY_S0 >/dev/null 2>&1 &&
    xdotool search --class trayer >/dev/null 2>&1 && break
  sleep 0.05
done

# The main window of the copy with process id $1, when it is visible.
main_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$WIDTH" -ge 350 ] && [ "$HEIGHT" -ge 125 ] && return 0
  done
  return 1
}

"$bin/parlo" 2>>"$work/stderr" & plain=$!; pids+=("$plain")
ready "$plain" || { echo "the plain start does not listen"; cat "$work/stderr"; exit 1; }
sleep 1
main_window "$plain" && { echo "a plain start showed its window"; exit 1; }
kill -TERM "$plain"; wait "$plain" || true

"$bin/parlo" --show 2>>"$work/stderr" & shown=$!; pids+=("$shown")
ready "$shown" || { echo "the menu start does not listen"; cat "$work/stderr"; exit 1; }
for _ in $(seq 100); do main_window "$shown" && break; sleep 0.05; done
main_window "$shown" || { echo "the menu start showed no window"; exit 1; }
kill -TERM "$shown"; wait "$shown" || true
echo "menu_launch: passed"
