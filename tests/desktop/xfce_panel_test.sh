#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Parlo beside the real XFCE panel (xfce4-panel's systray plugin, which hosts
# StatusNotifierItems and draws their menus itself) and xfwm4, on a private X
# server and session bus; run inside its own network namespace. Started
# after the panel and before it: the item registers with the panel, its menu
# read over DBusMenu holds the six items in order, and a right click on the
# icon opens Parlo's menu, whose last item ends the program.
#
# usage: xfce_panel_test.sh BIN_DIR [SCREENSHOT_DIR]
set -euo pipefail
bin=${1:?usage: xfce_panel_test.sh BIN_DIR [SCREENSHOT_DIR]}
shots=${2:-}
for program in xfce4-panel xfwm4 Xvfb xdotool dbus-daemon dbus-send; do
  command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 77; }
done
# Each order on a display and bus of its own.
if [ -z "${XFCE_CASE:-}" ]; then
  status=0
  for order in panel-first parlo-first; do
    XFCE_CASE=$order timeout 120 "$0" "$@" || status=1
  done
  exit "$status"
fi
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=xcb
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
source "$(dirname "$0")/../app/listening.sh"

# One panel along the top, the tray first so the icon's place is known.
panel_xml=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml
mkdir -p "$(dirname "$panel_xml")"
cat >"$panel_xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
        <value type="int" value="3"/>
        <value type="int" value="4"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
    <property name="plugin-2" type="string" value="separator"/>
    <property name="plugin-3" type="string" value="tasklist"/>
    <property name="plugin-4" type="string" value="clock"/>
  </property>
</channel>
EOF

source "$(dirname "$0")/../support/start_xvfb.sh"
start_xvfb "$work"
pids+=("$xvfb")
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus" 4>"$work/bus.pid"
pids+=("$(cat "$work/bus.pid")")
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
# XFCE_MONITOR=FILE records the bus traffic, to see what the panel asked.
[ -z "${XFCE_MONITOR:-}" ] || { dbus-monitor --session >"$XFCE_MONITOR" 2>&1 & pids+=($!); }

# Runs `what` until it succeeds, for at most $1 tenths of a second.
within() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
watcher_get() {
  dbus-send --session --print-reply --reply-timeout=1000 --dest=org.kde.StatusNotifierWatcher \
    /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
    string:org.kde.StatusNotifierWatcher "string:$1"
}
host_registered() { watcher_get IsStatusNotifierHostRegistered | grep -q "boolean true"; }
# The item of the copy with process id $1, as the watcher lists it.
item_of() { watcher_get RegisteredStatusNotifierItems | grep -o "org.kde.StatusNotifierItem-$1-[0-9]*"; }
menu_layout() {
  dbus-send --session --print-reply --reply-timeout=2000 --dest="$1" /MenuBar \
    com.canonical.dbusmenu.GetLayout int32:0 int32:-1 array:string:
}

start_panel() {
  xfwm4 --compositor=off >>"$work/xfwm4.log" 2>&1 &
  pids+=($!)
  xfce4-panel >>"$work/panel.log" 2>&1 &
  pids+=($!)
  within 150 host_registered || { echo "the panel's tray did not come up"; cat "$work/panel.log"; return 1; }
}

fail() {
  echo "$case: $*"
  [ -z "$shots" ] || import -window root "$shots/xfce-$case-failed.png" 2>/dev/null || true
  exit 1
}

run_case() {
  case=$1
  local parlo item labels
  if [ "$case" = panel-first ]; then start_panel; fi
  "$bin/parlo" 2>>"$work/parlo.log" &
  parlo=$!
  pids+=("$parlo")
  ready "$parlo" || fail "Parlo does not listen"
  if [ "$case" = parlo-first ]; then start_panel; fi

  within 150 item_of "$parlo" || fail "no item registered with the panel"
  item=$(item_of "$parlo")
  [ "$(watcher_get RegisteredStatusNotifierItems | grep -c "StatusNotifierItem-$parlo-")" = 1 ] ||
    fail "more than one item"
  labels=$(menu_layout "$item" | grep -A1 'string "label"' | grep -o 'string "[^"]*"$' |
    grep -v '"label"' | tr '\n' ' ')
  [ "$labels" = 'string "Копировать" string "Удалить" string "Настройка" string "Список" string "About" string "Выход" ' ] ||
    fail "the menu over D-Bus holds: $labels"
  [ "$(menu_layout "$item" | grep -c '"icon-data"')" = 6 ] || fail "items without pictures"
  # Not in the panel's X11 tray as well: no small window of Parlo's is shown.
  sleep 1
  for window in $(xdotool search --onlyvisible --pid "$parlo" 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    [ "$HEIGHT" -gt 40 ] || fail "an X11 tray icon too (window $window, ${WIDTH}x$HEIGHT)"
  done

  # The icon is the tray's first, at the panel's left end.
  sleep 1
  xdotool mousemove 14 15 click 3
  sleep 1
  [ -z "$shots" ] || import -window root "$shots/xfce-$case-menu.png"
  # The last item of Parlo's menu is "Выход"; the panel's own menu would
  # leave the program running.
  xdotool key Up key Return
  within 100 bash -c "! kill -0 $parlo" || fail "Parlo still runs: the menu was not Parlo's"
  wait "$parlo" || true
  echo "$case: passed"
}

run_case "$XFCE_CASE"
