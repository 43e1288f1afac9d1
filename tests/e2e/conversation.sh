#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Two copies of parlo on two hosts (network namespaces joined by a veth pair),
# on a real X server with a notification area (trayer) and a sound card (a
# PulseAudio null sink), used with the mouse and the keyboard as a person
# would: Anna clicks the icon, types a recipient and a line; Boris's window
# pops up with the line in its history and his arrival sound plays; he
# answers by computer name; both leave with "Выход" from the icon's menu and
# their settings files keep the address each learned.
#
# With PARLO_E2E_WM=openbox the desktop has a window manager too: every
# window gets its frame and title bar, and the titles the window manager
# reads (_NET_WM_NAME, with xprop) must be the captions exactly, for the main
# windows and the three dialogs opened from the history's menu.
#
# usage: conversation.sh BIN_DIR [OUT_DIR]   (OUT_DIR gets screenshot.png)
# Needs root (network namespaces); exits 77 when that or a tool is missing.
set -euo pipefail
bin=${1:?usage: conversation.sh BIN_DIR [OUT_DIR]}
out=${2:-}

skip() {
  echo "conversation: $*; skipped"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
for tool in timeout ip ss xvfb-run xauth Xvfb setxkbmap trayer xdotool xwininfo xclip pulseaudio pactl parec od \
  iconv awk xprop ${PARLO_E2E_WM:-}; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
[ -x "$bin/parlo" ] || {
  echo "conversation: no $bin/parlo"
  exit 1
}

# Everything below runs on a private X server, within a time limit; the
# limit's SIGTERM reaches the whole process group and the cleanup runs.
if [ -z "${PARLO_E2E_DISPLAY:-}" ]; then
  export PARLO_E2E_DISPLAY=1
  # The X server's own messages, shown when the run fails.
  PARLO_E2E_XLOG=$(mktemp /tmp/parlo-e2e-xvfb.XXXXXX)
  export PARLO_E2E_XLOG
  exec timeout -k 10 150 xvfb-run -a -e "$PARLO_E2E_XLOG" -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "$@"
fi

# Namespaces of an earlier run that was killed outright.
for ns in $(ip netns list | grep -o '^parlo-e2e-[ab]-[0-9]*' || true); do
  kill -0 "${ns##*-}" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
done

id=$$
ns_a=parlo-e2e-a-$id ns_b=parlo-e2e-b-$id
addr_a=10.233.0.1 addr_b=10.233.0.2
work=$(mktemp -d /tmp/parlo-e2e.XXXXXX)
run=$work/run
pulse_pid="" trayer_pid="" wm_pid="" parec_pid="" pid_a="" pid_b=""

cleanup() {
  local status=$?
  trap - EXIT
  set +e
  for pid in $pid_a $pid_b $parec_pid $trayer_pid $wm_pid; do kill "$pid" 2>/dev/null; done
  for ns in "$ns_a" "$ns_b"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null
  wait 2>/dev/null
  if [ "$status" != 0 ]; then
    for log in "$work"/*.log; do [ -f "$log" ] && sed "s|^|$(basename "$log"): |" "$log"; done
    sed 's|^|xvfb: |' "$PARLO_E2E_XLOG" 2>/dev/null
  fi
  rm -rf "$work" "$PARLO_E2E_XLOG"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

fail() {
  echo "conversation: $*" >&2
  if [ -n "$out" ]; then import -window root "$out/failure.png" 2>/dev/null || true; fi
  exit 1
}

# poll SECONDS COMMAND...: runs COMMAND until it succeeds or time is up.
poll() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
# wait_for SECONDS WHAT COMMAND...: the same, and a failure when time is up.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  poll "$seconds" "$@" || fail "timed out waiting for $what"
}

# --- the machine: sound card, two hosts, the desktop's notification area

mkdir -m 700 "$run"
export HOME=$work XDG_RUNTIME_DIR=$run PULSE_SERVER=unix:$run/pulse/native
printf 'pcm.!default { type null }\n' >"$HOME/.asoundrc"
pulseaudio -D -n --exit-idle-time=-1 --use-pid-file=yes \
  --load="module-native-protocol-unix auth-anonymous=1" \
  --load="module-null-sink sink_name=nullsink" 2>"$work/pulseaudio.log"
wait_for 10 "the sound server" pactl -s "$PULSE_SERVER" stat >/dev/null
pulse_pid=$(cat "$run/pulse/pid")

. "$(dirname "$0")/../support/two_hosts.sh"
two_hosts "$ns_a" "$addr_a" "$ns_b" "$addr_b" "pe$id"

if [ -n "${PARLO_E2E_WM:-}" ]; then
  [ "$PARLO_E2E_WM" = openbox ] || fail "no way to start the window manager $PARLO_E2E_WM"
  OPENBOX_LOG=$work/wm.log
  . "$(dirname "$0")/../support/start_openbox.sh" >>"$work/wm.log"
  wm_pid=$wm
  wait_for 1 "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
fi
trayer --edge top --align left --widthtype pixel --width 200 --height 40 >"$work/trayer.log" 2>&1 &
trayer_pid=$!

# --- Boris has used Parlo before: a beep on arrival, his window lower right

# A 0.8 s square-wave beep, 400 Hz, 8 kHz 8-bit mono.
write_wav() {
  local samples=6400
  le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
  le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)); }
  {
    printf 'RIFF%bWAVEfmt ' "$(le32 $((36 + samples)))"
    printf '%b' "$(le32 16)$(le16 1)$(le16 1)$(le32 8000)$(le32 8000)$(le16 1)$(le16 8)"
    printf 'data%b' "$(le32 $samples)"
    for ((i = 0; i < samples / 20; i++)); do
      printf '\xd0\xd0\xd0\xd0\xd0\xd0\xd0\xd0\xd0\xd0\x30\x30\x30\x30\x30\x30\x30\x30\x30\x30'
    done
  } >"$1"
}
write_wav "$work/arrival.wav"

mkdir -p "$work/a/parlo" "$work/b/parlo"
printf '%s\r\n' 'REGEDIT4' '' '[HKEY_CURRENT_USER\Parlau]' \
  '"Left"=dword:0000021c' '"Top"=dword:000001cc' '"Width"=dword:000001da' '"Height"=dword:0000010e' \
  '"Color1"=dword:00800000' '"Size1"=dword:00000009' '"Name1"="MS Sans Serif"' '"CharSet1"=dword:000000cc' \
  '"Color2"=dword:00000080' '"Size2"=dword:00000009' '"Name2"="MS Sans Serif"' '"CharSet2"=dword:000000cc' \
  '"ColFon"=dword:8000000f' "\"Sound1\"=\"$work/arrival.wav\"" '"Sound2"=""' \
  '"S1"=dword:00000001' '"S2"=dword:00000000' '"App"=dword:00000000' \
  '"Name"="Борис"' '"Cost"=""' '"NameComp"="BORIS-PC"' '' \
  '[HKEY_CURRENT_USER\Parlau\Name]' '"Count"=dword:00000001' '"Name0"="Борис"' '' \
  '[HKEY_CURRENT_USER\Parlau\Name\Cost]' '"Count"=dword:00000001' '"Cost0"=""' '"IP0"=""' |
  iconv -f UTF-8 -t CP1251 >"$work/b/parlo/user.reg"

# --- two copies, each on its own host, started as at login: icons only

start_copy() { # start_copy NAMESPACE NAME
  ip netns exec "$1" env XDG_CONFIG_HOME="$work/$2" XDG_DATA_HOME="$work/$2" QT_QPA_PLATFORM=xcb "$bin/parlo" \
    >"$work/$2.log" 2>&1 &
}
start_copy "$ns_a" a
pid_a=$!
start_copy "$ns_b" b
pid_b=$!

# geometry WINDOW: prints "X Y WIDTH HEIGHT" on the screen.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
    /^ *Width:/ {w = $NF} /^ *Height:/ {h = $NF} END {print x, y, w, h}'
}
# outer_geometry WINDOW: prints "X Y WIDTH HEIGHT" of the window with its frame.
outer_geometry() {
  local x y width height left right top bottom
  read -r x y width height < <(geometry "$1")
  read -r left right top bottom < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ,) ||
    true # no frame without a window manager
  echo $((x - ${left:-0})) $((y - ${top:-0})) $((width + ${left:-0} + ${right:-0})) \
    $((height + ${top:-0} + ${bottom:-0}))
}
visible_windows() { xdotool search --onlyvisible --pid "$1" 2>/dev/null || true; }
declare -A icons=()
# Finds a copy's icon (docked in the strip at the top), main window (at
# least its minimum size) or open menu (anything else) and sets $found.
find_window() { # find_window PID icon|main|menu
  local w x y width height big
  found=""
  for w in $(visible_windows "$1"); do
    read -r x y width height < <(geometry "$w")
    big=$([ "$width" -ge 350 ] && [ "$height" -ge 125 ] && echo 1 || echo 0)
    case $2 in
      icon) [ "$y" -lt 40 ] && [ "$width" -lt 64 ] && found=$w ;;
      main) [ "$big" = 1 ] && found=$w ;;
      menu) [ "$big" = 0 ] && [ "$w" != "${icons[$1]:-}" ] && found=$w ;;
    esac
    [ -n "$found" ] && return 0
  done
  return 1
}
listening() { ip netns exec "$1" ss -Hltn 'sport = :6711' | grep -q .; }
exited() { ! kill -0 "$1" 2>/dev/null; }

wait_for 60 "Anna's icon" find_window "$pid_a" icon
icon_a=$found icons[$pid_a]=$found
wait_for 60 "Boris's icon" find_window "$pid_b" icon
icon_b=$found icons[$pid_b]=$found
wait_for 30 "Boris's copy to listen" listening "$ns_b"
wait_for 30 "Anna's copy to listen" listening "$ns_a"
find_window "$pid_a" main && fail "Anna's window is shown at start"
find_window "$pid_b" main && fail "Boris's window is shown at start"

# Everything the null sink plays from now on.
parec -d nullsink.monitor --format=s16le --rate=8000 --channels=1 --latency-msec=50 \
  >"$work/sound.raw" 2>"$work/parec.log" &
parec_pid=$!
# Recording before anything plays: on a busy machine a late recorder would
# miss the beep.
wait_for 10 "the recorder" sh -c 'pactl list short source-outputs | grep -q .'

# --- helpers for a person's hands

# click WINDOW X Y [BUTTON]; X or Y below zero count from the right or bottom.
click() {
  local x=$2 y=$3 width height
  read -r _ _ width height < <(geometry "$1")
  [ "$x" -lt 0 ] && x=$((width + x))
  [ "$y" -lt 0 ] && y=$((height + y))
  xdotool mousemove --window "$1" "$x" "$y" click "${4:-1}"
}
clipboard() { xclip -o -selection clipboard 2>/dev/null || true; }
clipboard_is() { [ "$(clipboard)" = "$1" ]; }
# type_line TEXT: replaces the text of the box with the focus and presses
# Enter. Like a person, it switches the keyboard to Russian for Russian text
# (a letter missing from the layout makes xdotool remap a key for a moment,
# which a busy program misses), reads the line before Enter (through the
# clipboard) and types it again when a key went missing. Only keys that
# every layout has select and copy.
layout=us
type_line() {
  local attempt wanted=us
  LC_ALL=C grep -q '[^ -~]' <<<"$1" && wanted=ru
  if [ "$wanted" != "$layout" ]; then
    setxkbmap "$wanted"
    layout=$wanted
  fi
  for attempt in 1 2 3; do
    xdotool key End shift+Home
    xdotool type --delay 40 "$1"
    xdotool key End shift+Home ctrl+Insert
    if poll 3 clipboard_is "$1"; then
      xdotool key End Return
      return 0
    fi
    echo "conversation: typed \"$(clipboard)\" for \"$1\" (attempt $attempt)"
  done
  fail "could not type \"$1\""
}
# type_into WINDOW X Y TEXT: clicks a box, then type_line.
# There is no window manager to give the focus on a click: the hand does.
type_into() {
  click "$1" "$2" "$3"
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  type_line "$4"
}
# menu_item PID ANCHOR_WINDOW X Y KEYS...: right click, then walk the menu.
menu_item() {
  local pid=$1
  click "$2" "$3" "$4" 3
  wait_for 10 "a menu" find_window "$pid" menu
  shift 4
  xdotool key "$@"
  wait_for 10 "the menu to close" eval '! find_window '"$pid"' menu'
}
# history_holds PID WINDOW TEXT: "Копировать" (first item) from the history's
# menu puts the whole history on the clipboard.
history_holds() {
  menu_item "$1" "$2" 200 60 Down Return
  history=$(clipboard)
  grep -qF -- "$3" <<<"$history"
}
# (awk reads to the end: leaving early would end od with SIGPIPE, which
# pipefail counts as a failure of the whole check.)
sound_played() {
  od -An -v -t d2 -w2 "$work/sound.raw" |
    awk '{ v = $1 < 0 ? -$1 : $1; if (v > 1000) found = 1 } END { exit !found }'
}

# title_is WINDOW TEXT: the title the window manager reads is TEXT exactly.
title_is() {
  [ "$(LC_ALL=C.UTF-8 xprop -id "$1" _NET_WM_NAME |
    sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p')" = "$2" ]
}
# dialog_window PID TITLE: sets $found to the copy's visible window of that title.
dialog_window() {
  local w
  found=""
  for w in $(visible_windows "$1"); do
    if title_is "$w" "$2"; then
      found=$w
      return 0
    fi
  done
  return 1
}
# check_dialog PID MAIN TITLE KEYS...: opens a dialog from the history's
# menu, finds it by its exact title and closes it with the close box's key.
# (A dialog is as small as a menu: menu_item would wait for it to go.)
check_dialog() {
  local pid=$1 main=$2 title=$3
  shift 3
  click "$main" 200 60 3
  wait_for 10 "a menu" find_window "$pid" menu
  xdotool key "$@"
  wait_for 10 "the dialog \"$title\" (titles: $(for w in $(visible_windows "$pid"); do
    xprop -id "$w" _NET_WM_NAME; done | tr '\n' ' '))" dialog_window "$pid" "$title"
  xdotool windowactivate --sync "$found" key alt+F4
  wait_for 10 "the dialog \"$title\" to close" eval '! dialog_window '"$pid"' "$title"'
}

# --- Anna

click "$icon_a" 10 10
wait_for 30 "Anna's window" find_window "$pid_a" main
main_a=$found
# The placement is the outer rectangle: with a window manager, the frame's.
read -r x y width height < <(outer_geometry "$main_a")
[ "$x $y $width $height" = "290 169 474 270" ] ||
  fail "Anna's window is at $x,$y size ${width}x$height, not 290,169 474x270 at first start"
title_is "$main_a" "Parlo" || fail "Anna's window's title is not \"Parlo\""
outer_x_a=$x

line_a="Привет, Борис! Обед в 13:00?"
type_into "$main_a" 80 -13 "$addr_b"  # To:
type_into "$main_a" -170 -13 "Анна"   # From: Enter there moves on to the input line
type_line "$line_a"

# --- Boris

wait_for 30 "Boris's window to pop up" find_window "$pid_b" main
main_b=$found
read -r x y _ _ < <(outer_geometry "$main_b")
[ "$x $y" = "540 460" ] || fail "Boris's window is at $x,$y, not where he left it (540,460)"
if ! poll 20 sound_played; then
  # What the sound server had then: is Boris's copy a client, did it open a stream?
  for what in clients sink-inputs source-outputs; do
    echo "$what:"
    pactl list "$what"
  done >"$work/pactl.log" 2>&1
  fail "timed out waiting for the arrival sound on the sound card"
fi
wait_for 20 "Anna's line in Boris's history" history_holds "$pid_b" "$main_b" "Анна::$line_a"
echo "Boris's history: $history"

line_b="Да, в 13:00 у входа."
type_into "$main_b" 80 -13 "$(hostname)" # Anna's computer, learned from her message
type_line "$line_b"

wait_for 30 "Boris's answer in Anna's history" history_holds "$pid_a" "$main_a" "Борис::$line_b"
echo "Anna's history: $history"
grep -qF -- "Анна::$line_a" <<<"$history" || fail "Anna's own line is not in her history"
grep -qF "Сообщение не отправлено" <<<"$history" && fail "a send failed"

if [ -n "$out" ] && command -v import >/dev/null; then
  # The pointer and the selection out of the picture; with a window
  # manager, the frame and title bar in it.
  xdotool mousemove 0 767
  if [ -n "${PARLO_E2E_WM:-}" ]; then
    xdotool windowactivate --sync "$main_b"
    sleep 0.5 # the title bar repainted as active
  fi
  import ${PARLO_E2E_WM:+-frame} -window "$main_b" "$out/screenshot.png"
  echo "conversation: screenshot in $out/screenshot.png"
fi

if [ -n "${PARLO_E2E_WM:-}" ]; then
  # The dialogs' titles as the window manager shows them: "Настройка",
  # "Список" and "About" are the third to fifth items of the menu.
  check_dialog "$pid_a" "$main_a" "Настройки" Down Down Down Return
  check_dialog "$pid_a" "$main_a" "Настройка списков пользователей" Down Down Down Down Return
  check_dialog "$pid_a" "$main_a" "About" Up Up Return
fi

# --- both leave with "Выход", the last item of the icon's menu

leave() { # leave PID ICON WHO
  local status=0
  menu_item "$1" "$2" 10 10 Up Return
  wait_for 30 "$3's copy to end" exited "$1"
  wait "$1" || status=$?
  [ "$status" = 0 ] || fail "$3's copy ended with status $status"
}
leave "$pid_a" "$icon_a" Anna
pid_a=""
leave "$pid_b" "$icon_b" Boris
pid_b=""

# learned FILE COMPUTER IP: the address book has that row.
learned() {
  iconv -f CP1251 -t UTF-8 "$1" | tr -d '\r' | awk -v name="$2" -v ip="$3" -F= '
    /^\[/ { book = ($0 ~ /\\Name\\Cost\]$/) }
    book && $1 ~ /^"Cost[0-9]+"$/ { n = substr($1, 6, length($1) - 6); cost[n] = $2 }
    book && $1 ~ /^"IP[0-9]+"$/ { n = substr($1, 4, length($1) - 4); addr[n] = $2 }
    END { for (n in cost) if (cost[n] == "\"" name "\"" && addr[n] == "\"" ip "\"") exit 0; exit 1 }'
}
settings_a=$work/a/parlo/user.reg settings_b=$work/b/parlo/user.reg
[ -f "$settings_a" ] || fail "Anna's settings were not saved"
learned "$settings_a" BORIS-PC "$addr_b" || fail "Anna's address book lacks BORIS-PC at $addr_b"
learned "$settings_b" "$(hostname)" "$addr_a" ||
  fail "Boris's address book lacks $(hostname) at $addr_a"
iconv -f CP1251 -t UTF-8 "$settings_a" | grep -q '^"Name0"="Анна"' ||
  fail "Anna's From list lacks her name"
iconv -f CP1251 -t UTF-8 "$settings_a" | grep -q "^\"Left\"=dword:$(printf %08x "$outer_x_a")" ||
  fail "Anna's window placement (Left $outer_x_a) was not saved"
echo "conversation: passed"
