#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Parlo on X11 under a real window manager with its notification area and a
# real notification server, on a private X server, session bus and network
# namespace (run it inside one):
#   openbox  openbox + trayer (XEmbed tray) + dunst
#   xfce     xfwm4 + xfce4-panel (systray plugin) + xfce4-notifyd
#   kde      kwin_x11 + plasmashell (its panel's tray, its notifications);
#            not in the test command (some 340 packages), run by hand
# For each place of the window (hidden in the tray, behind another window,
# on another workspace) and ROUNDS arrivals each: the arrival is noticed (the
# window active, or a notification with the text and the window marked as
# demanding attention), and choosing the notification makes it active.
#
# usage: x11_notice_test.sh openbox|xfce|kde BIN_DIR [ROUNDS]   (exit 77: skipped)
# With SHOTS=DIR it leaves a screenshot of the first arrival noticed by
# notification (or, where none was needed, of the last) in DIR.
set -u
desktop=${1:?usage: x11_notice_test.sh openbox|xfce|kde BIN_DIR [ROUNDS]}
bin=$(cd "${2:?usage: x11_notice_test.sh openbox|xfce|kde BIN_DIR [ROUNDS]}" && pwd)
rounds=${3:-3}
case $desktop in
openbox) needs="openbox trayer dunst dunstctl" ;;
xfce) needs="xfwm4 xfce4-panel xfconf-query /usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd" ;;
kde) needs="kwin_x11 plasmashell kded5 /usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd" ;;
*) echo "unknown desktop $desktop"; exit 2 ;;
esac
for program in Xvfb xdotool xprop xmessage wmctrl dbus-run-session $needs; do
    command -v "$program" >/dev/null || [ -x "$program" ] ||
        { echo "x11_notice_test: skipped, $program is missing"; exit 77; }
done

if [ -z "${X11_NOTICE_INNER:-}" ]; then
    export X11_NOTICE_INNER=1
    # The bus starts no notification server by itself: the desktop's own
    # one is started below.
    exec timeout 900 dbus-run-session \
        --config-file="$(dirname "$0")/../support/session-bus.conf" -- \
        xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=xcb
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fail() {
    echo "x11_notice_test ($desktop): FAILED: $*"
    [ -n "${SHOTS:-}" ] && import -window root "$SHOTS/desktop-$desktop-failed.png"
    exit 1
}
wait_for() { # CONDITION-COMMAND [TENTHS], up to 5 s unless told
    local tries=0
    until eval "$1"; do
        tries=$((tries + 1))
        [ "$tries" -lt "${2:-50}" ] || return 1
        sleep 0.1
    done
}

case $desktop in
openbox)
    . "$(dirname "$0")/../support/start_openbox.sh"
    pids+=("$wm")
    trayer --edge top --align right --widthtype pixel --width 120 --height 30 &
    pids+=($!)
    dunst >"$work/notifications.log" 2>&1 &
    pids+=($!)
    wait_for 'dunstctl count displayed >/dev/null 2>&1' || fail "dunst did not start"
    ;;
xfce)
    panel_xml=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml
    mkdir -p "$(dirname "$panel_xml")"
    cat >"$panel_xml" <<'XML'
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
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="tasklist"/>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
XML
    xfwm4 --compositor=off >"$work/wm.log" 2>&1 &
    pids+=($!)
    wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' ||
        fail "xfwm4 did not take over the display"
    xfce4-panel >"$work/panel.log" 2>&1 &
    pids+=($!)
    /usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd >"$work/notifications.log" 2>&1 &
    pids+=($!)
    sleep 2
    ;;
kde)
    # Two desktops, as the other window managers have.
    mkdir -p "$XDG_CONFIG_HOME"
    printf '[Desktops]\nNumber=2\nRows=1\n' >"$XDG_CONFIG_HOME/kwinrc"
    kwin_x11 >"$work/wm.log" 2>&1 &
    pids+=($!)
    wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' 100 ||
        fail "kwin_x11 did not take over the display: $(tail -3 "$work/wm.log")"
    # The bus starts nothing by itself: what plasmashell needs first.
    /usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd >"$work/activities.log" 2>&1 &
    pids+=($!)
    kded5 >"$work/kded.log" 2>&1 &
    pids+=($!)
    # The tray's watcher, which a full session's start loads.
    wait_for 'dbus-send --session --print-reply --dest=org.kde.kded5 /kded \
        org.kde.kded5.loadModule string:statusnotifierwatcher 2>/dev/null | grep -q true' 100 ||
        fail "kded5 did not load the tray's watcher"
    plasmashell >"$work/panel.log" 2>&1 &
    pids+=($!)
    wait_for 'dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.ListNames | grep -q "\"org.freedesktop.Notifications\""' 300 ||
        fail "plasmashell did not start its notifications"
    sleep 2
    ;;
esac

# The active window's name, and whether Parlo's window demands attention.
active() { xdotool getactivewindow getwindowname 2>/dev/null || echo none; }
# The main window while the window manager shows it (the tray's icon is a
# window of the program too, of the same name, but not a managed one).
parlo_window() {
    local id
    for id in $(xdotool search --classname '^parlo$' 2>/dev/null); do
        xprop -id "$id" WM_STATE 2>/dev/null | grep -q 'window state: Normal' &&
            [ "$(xdotool getwindowname "$id")" = Parlo ] && echo "$id" && return
    done
}
demands_attention() {
    local id
    for id in $(xdotool search --name '^Parlo$' 2>/dev/null); do
        xprop -id "$id" _NET_WM_STATE 2>/dev/null | grep -q DEMANDS_ATTENTION && return 0
    done
    return 1
}
# Plasma's shown windows other than the desktop and the panel (one a
# screen wide): its notification popups.
plasma_popups() {
    local id
    for id in $(xdotool search --onlyvisible --classname '^plasmashell$' 2>/dev/null); do
        xdotool getwindowgeometry "$id" | grep -q "Geometry: 1280x" || echo "$id"
    done
}
# Clicks the notification: dunst's command, the notification's window.
notification_shown() {
    case $desktop in
    openbox) [ "$(dunstctl count displayed)" -gt 0 ] ;;
    xfce) xdotool search --onlyvisible --class xfce4-notifyd >/dev/null 2>&1 ;;
    kde) [ -n "$(plasma_popups)" ] ;;
    esac
}
choose_notification() {
    case $desktop in
    openbox) dunstctl action 0 ;;
    xfce) xdotool search --onlyvisible --class xfce4-notifyd | tail -1 |
        xargs -I{} xdotool mousemove --window {} 20 20 click 1 ;;
    kde) plasma_popups | tail -1 | xargs -I{} xdotool mousemove --window {} 60 50 click 1 ;;
    esac
}
clear_notifications() {
    case $desktop in
    openbox) dunstctl close-all ;;
    xfce) for id in $(xdotool search --onlyvisible --class xfce4-notifyd 2>/dev/null); do
              xdotool mousemove --window "$id" 20 20 click 1; done ;;
    esac
}

"$bin/parlo" --show >"$work/parlo.log" 2>&1 &
pids+=($!)
wait_for '[ "$(active)" = Parlo ]' 200 || fail "the window did not open active"
xmessage -geometry 900x700+0+40 -title cover "a window over Parlo's" &
pids+=($!)
# A first start under load may take a while.
wait_for '[ "$(active)" = cover ]' 200 || fail "the covering window did not become active"

total=0
for place in hidden behind workspace; do
    n=0
    focused=0
    while [ "$n" -lt "$rounds" ]; do
        n=$((n + 1))
        cover=$(xdotool search --name '^cover$' | head -1)
        case $place in
        hidden) wmctrl -i -c "$(parlo_window)"
            wait_for '[ -z "$(parlo_window)" ]' || fail "$place $n: the window did not hide" ;;
        behind) xdotool windowactivate --sync "$cover" ;;
        workspace) window=$(parlo_window)
            [ -n "$window" ] || fail "$place $n: no window to move"
            xdotool set_desktop_for_window "$window" 1
            xdotool set_desktop 0
            wait_for '[ "$(xdotool get_desktop_for_window "$window")" = 1 ]' ||
                fail "$place $n: the window did not move to the second workspace"
            xdotool windowactivate --sync "$cover" ;;
        esac
        [ "$place" = hidden ] || wait_for '[ "$(active)" = cover ]' || fail "$place $n: cover not active"
        clear_notifications
        text="$place arrival $n"
        "$bin/parlo-send" 127.0.0.1 "$text" || fail "$place $n: the send failed"
        sleep 2.5
        if [ "$(active)" = Parlo ]; then
            focused=$((focused + 1))
        else
            wait_for notification_shown || fail "$place $n: no notification, active: $(active)"
            demands_attention || fail "$place $n: the window does not demand attention"
            if [ -n "${SHOTS:-}" ] && [ ! -e "$work/shot-taken" ]; then
                import -window root "$SHOTS/desktop-$desktop-notice.png" && touch "$work/shot-taken"
            fi
            choose_notification
            wait_for '[ "$(active)" = Parlo ]' || fail "$place $n: the notification did not bring the window (active: $(active))"
        fi
        total=$((total + 1))
        if [ "$place" = workspace ]; then
            xdotool set_desktop_for_window "$window" 0
            xdotool set_desktop 0
        fi
    done
    echo "x11_notice_test ($desktop): $place: $rounds of $rounds arrivals noticed" \
        "($focused by the window's focus, the others by notification and mark)"
done
if [ -n "${SHOTS:-}" ] && [ ! -e "$work/shot-taken" ]; then
    import -window root "$SHOTS/desktop-$desktop-notice.png"
fi
echo "x11_notice_test ($desktop): passed ($total arrivals noticed)"
