#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes the pictures in docs/ that show Parlo at scale 2 and under dark
# themes: the window after a short conversation, and the settings dialog,
# each with its openbox frame, on a private X server.
#   screenshot-scale2.png, dialog-settings-scale2.png    parlo, QT_SCALE_FACTOR=2
#   screenshot-dark.png, dialog-settings-dark.png        the same windows in Qt's Fusion
#                                                        style with its dark palette
#                                                        (the test driver a11y_driver --dark)
#   dialog-settings-gtk-dark.png                         parlo under Qt's GTK platform
#                                                        theme with GTK's Adwaita dark theme
# Anna (parlo-send and parlo-listen) writes from a host of her own; Boris's
# window pops up and he answers. Look at every picture before committing it.
#
# usage: screenshots.sh BUILD_DIR [OUT_DIR]   (OUT_DIR defaults to docs/; needs root)
set -euo pipefail
build=$(realpath "${1:?usage: screenshots.sh BUILD_DIR [OUT_DIR]}")
out=$(realpath "${2:-$(dirname "$0")/../docs}")
here=$(cd "$(dirname "$0")" && pwd)

[ "$(id -u)" = 0 ] || { echo "screenshots: needs root for network namespaces" >&2; exit 1; }
if [ -z "${PARLO_SHOTS_DISPLAY:-}" ]; then
  export PARLO_SHOTS_DISPLAY=1
  exec timeout -k 10 300 xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "$0" "$@"
fi

id=$$
ns_a=parlo-shots-a-$id ns_b=parlo-shots-b-$id
addr_a=10.233.1.1 addr_b=10.233.1.2
work=$(mktemp -d /tmp/parlo-shots.XXXXXX)
wm="" listener="" boris=""
cleanup() {
  local status=$?
  set +e
  for pid in $boris $listener $wm; do kill "$pid" 2>/dev/null; done
  for ns in "$ns_a" "$ns_b"; do ip netns del "$ns" 2>/dev/null; done
  wait 2>/dev/null
  [ "$status" = 0 ] || for log in "$work"/*.log; do sed "s|^|$(basename "$log"): |" "$log"; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() {
  echo "screenshots: $*" >&2
  import -window root "$out/failure.png" 2>/dev/null || true
  exit 1
}
poll() { # poll SECONDS WHAT COMMAND...
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
    sleep 0.2
  done
}

. "$here/../tests/support/two_hosts.sh"
two_hosts "$ns_a" "$addr_a" "$ns_b" "$addr_b" "ps$id"

OPENBOX_LOG=$work/wm.log
. "$here/../tests/support/start_openbox.sh"
ip netns exec "$ns_a" "$build/bin/parlo-listen" >"$work/anna.log" 2>&1 &
listener=$!

titled() { # titled PID TITLE: sets $found to the program's widest visible window of that title
  local w WIDTH
  found="" widest=0
  for w in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    [ "$(LC_ALL=C.UTF-8 xprop -id "$w" _NET_WM_NAME | sed -n 's/^.*= "\(.*\)"$/\1/p')" = "$2" ] || continue
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -gt "$widest" ]; then
      found=$w widest=$WIDTH
    fi
  done
  [ -n "$found" ]
}
main_window() { # main_window PID: sets $found to Boris's main window
  titled "$1" Parlo && [ "$widest" -ge $((400 * scale)) ]
}
# click WINDOW X Y [BUTTON]: X and Y in the window's own units (times the
# scale); below zero they count from the right or bottom.
click() {
  local x=$(($2 * scale)) y=$(($3 * scale)) WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$1")"
  [ "$x" -lt 0 ] && x=$((WIDTH + x))
  [ "$y" -lt 0 ] && y=$((HEIGHT + y))
  xdotool mousemove --window "$1" "$x" "$y" click "${4:-1}"
}
snap() { # snap WINDOW FILE
  xdotool mousemove 0 0 windowactivate --sync "$1"
  sleep 0.7 # the title bar repainted as active
  import -frame -window "$1" "$out/$2"
  optipng -quiet -o5 -strip all "$out/$2"
  echo "screenshots: $out/$2"
}

# shoot SUFFIX SCALE PROGRAM [ARGS...]: one conversation, two pictures.
shoot() {
  local suffix=$1 main
  scale=$2
  shift 2
  local home=$work/home$suffix
  mkdir -p "$home/parlo" "$home/run"
  chmod 700 "$home/run"
  # Boris has used Parlo before, with the first colours and fonts; the
  # first sound on, the second off.
  sed 's/$/\r/' <<'EOF' | iconv -f UTF-8 -t CP1251 >"$home/parlo/user.reg"
REGEDIT4

[HKEY_CURRENT_USER\Parlau]
"Left"=dword:00000050
"Top"=dword:00000050
"Width"=dword:000001da
"Height"=dword:0000010e
"Color1"=dword:00800000
"Size1"=dword:00000009
"Name1"="MS Sans Serif"
"CharSet1"=dword:000000cc
"Color2"=dword:00000080
"Size2"=dword:00000009
"Name2"="MS Sans Serif"
"CharSet2"=dword:000000cc
"ColFon"=dword:8000000f
"Sound1"=""
"Sound2"=""
"S1"=dword:00000001
"S2"=dword:00000000
"App"=dword:00000000
"Name"="Борис"
"Cost"=""
"NameComp"="BORIS-PC"

[HKEY_CURRENT_USER\Parlau\Name]
"Count"=dword:00000001
"Name0"="Борис"

[HKEY_CURRENT_USER\Parlau\Name\Cost]
"Count"=dword:00000000
EOF
  ip netns exec "$ns_b" env HOME="$home" XDG_CONFIG_HOME="$home" XDG_DATA_HOME="$home" \
    XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=xcb "$@" >"$work/boris$suffix.log" 2>&1 &
  boris=$!
  poll 30 "Boris's copy to listen" sh -c "ip netns exec $ns_b ss -Hltn 'sport = :6711' | grep -q ."
  ip netns exec "$ns_a" "$build/bin/parlo-send" --from "Анна" "$addr_b" "Привет, Борис! Обед в 13:00?"
  # The window pops up with the message (the program has a small hidden
  # window of the same title too).
  poll 30 "Boris's window" main_window "$boris"
  main=$found
  xdotool windowactivate --sync "$main"
  click "$main" 80 -13 # To:
  sleep 0.3
  xdotool key ctrl+a
  xdotool type --delay 40 "$addr_a"
  sleep 0.3
  xdotool key Return # on to the input line
  printf '%s' "Да, в 13:00 у входа." | xclip -selection clipboard
  xdotool key ctrl+v Return
  poll 30 "Boris's answer" grep -q "13:00 у входа" "$work/anna.log"
  sleep 0.5
  snap "$main" "screenshot-$suffix.png"

  # "Настройка", the third item of the history's menu.
  click "$main" 200 60 3
  sleep 0.5
  xdotool key Down Down Down Return
  poll 10 "the settings dialog" titled "$boris" "Настройки"
  snap "$found" "dialog-settings-$suffix.png"
  kill "$boris"
  wait "$boris" || true
  boris=""
}

shoot scale2 2 env QT_SCALE_FACTOR=2 "$build/bin/parlo"
shoot dark 1 "$build/tests/a11y_driver" --dark
shoot gtk-dark 1 env QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark "$build/bin/parlo"
# Its palette is the dark Fusion one: the window is the same, pixel for pixel,
# and only the dialog's pictures (from the GTK icon theme) differ.
cmp -s "$out/screenshot-gtk-dark.png" "$out/screenshot-dark.png" || echo "screenshots: the GTK window differs"
rm -f "$out/screenshot-gtk-dark.png"
