#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Parlo as a native Wayland client of a real sway (headless) with swaybar's
# tray and the mako notification server, in a private network namespace and
# session bus, as the unprivileged user nobody (sway refuses root).
#
# For each of three places of the window (hidden in the tray, behind another
# window, on another workspace) and ROUNDS arrivals each: the arrival is
# noticed (Parlo's window focused, or a notification with the text and the
# urgency mark), and choosing the notification (makoctl invoke) focuses the
# window. Then an orderly exit leaves the stored placement as it was.
#
# usage: sway_test.sh BIN_DIR [ROUNDS]   (exit 77: skipped)
set -u
if [ "${1:-}" = --inner ]; then
    shift
    inner=1
else
    inner=0
fi
bin=$(cd "${1:?usage: sway_test.sh BIN_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}

if [ "$inner" = 0 ]; then
    for tool in sway swaymsg mako makoctl foot dbus-run-session setpriv unshare; do
        command -v "$tool" >/dev/null || { echo "sway_test: skipped, $tool is missing"; exit 77; }
    done
    [ "$(id -u)" = 0 ] || { echo "sway_test: skipped, needs root to become nobody"; exit 77; }
    work=$(mktemp -d /tmp/parlo-sway.XXXXXX)
    chmod 755 "$work"
    cp "$0" "$work/sway_test.sh"
    cp "$(dirname "$0")/../support/session-bus.conf" "$work/"
    # The programs go with it: the build folder may lie where nobody can
    # enter.
    mkdir "$work/bin"
    cp "$bin/parlo" "$bin/parlo-send" "$work/bin/"
    bin=$work/bin
    chown -R 65534:65534 "$work"
    # The sanitizers' options name a file nobody must read.
    if [ -n "${LSAN_OPTIONS:-}" ]; then
        # The option itself, not print_suppressions.
        supp=$(printf %s "$LSAN_OPTIONS" | tr ':' '\n' | sed -n 's/^suppressions=//p')
        [ -n "$supp" ] && cp "$supp" "$work/lsan.supp" && chmod 644 "$work/lsan.supp" &&
            LSAN_OPTIONS=$(printf %s "$LSAN_OPTIONS" | tr ':' '\n' |
                sed "s|^suppressions=.*|suppressions=$work/lsan.supp|" | paste -sd:)
        export LSAN_OPTIONS
    fi
    WORK=$work timeout 900 unshare -n sh -c '
        ip link set lo up
        exec setpriv --reuid=65534 --regid=65534 --clear-groups \
            env HOME="$WORK/home" WORK="$WORK" \
            dbus-run-session --config-file="$WORK/session-bus.conf" -- \
            sh "$WORK/sway_test.sh" --inner "$1" "$2"' sway "$bin" "$rounds"
    status=$?
    if [ "$status" != 0 ]; then
        echo "--- sway log"; tail -20 "$work/sway.log"
        echo "--- parlo log"; tail -20 "$work/parlo.log"
    fi
    [ -n "${KEEP_SWAY_TEST:-}" ] && echo "sway_test: kept $work" || rm -rf "$work"
    exit "$status"
fi

# --- inside: nobody, private namespace and bus --------------------------
export XDG_RUNTIME_DIR="$WORK/run" XDG_DATA_HOME="$WORK/home/data" XDG_CONFIG_HOME="$WORK/home/config"
export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/parlo"
chmod 700 "$XDG_RUNTIME_DIR"
fail() {
    echo "sway_test: FAILED: $*"
    swaymsg exit >/dev/null 2>&1
    exit 1
}
printf 'output HEADLESS-1 resolution 1280x800\nbar {\n    position top\n    tray_output *\n}\n' \
    >"$WORK/sway.conf"
sway -c "$WORK/sway.conf" >"$WORK/sway.log" 2>&1 &
tries=0
until SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.* 2>/dev/null | head -1) && [ -n "$SWAYSOCK" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || fail "sway did not start"
    sleep 0.1
done
export SWAYSOCK WAYLAND_DISPLAY=wayland-1 QT_QPA_PLATFORM=wayland
mako >"$WORK/mako.log" 2>&1 &
# The bus starts no other notification server: mako must own the name
# before anyone asks.
wait_for() { # CONDITION-COMMAND [TENTHS], up to 5 s unless told
    tries=0
    until eval "$1"; do
        tries=$((tries + 1))
        [ "$tries" -lt "${2:-50}" ] || return 1
        sleep 0.1
    done
}
wait_for 'makoctl list >/dev/null 2>&1' || fail "mako did not start"

# Where the window was left on X11: an exit here must keep it.
placement='"Left"=dword:00000064\r\n"Top"=dword:00000032\r\n"Width"=dword:00000190\r\n"Height"=dword:0000012c\r\n'
printf "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\\\Parlau]\r\n$placement" >"$XDG_CONFIG_HOME/parlo/user.reg"

# The state of Parlo's window in sway's tree: "focused urgent" flags.
window() {
    swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    if n.get("app_id") == "invalid.parlo.parlo" and n.get("name") == "Parlo":
        print("focused" if n.get("focused") else "unfocused", "urgent" if n.get("urgent") else "calm")
        sys.exit(0)
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        walk(c)
walk(json.load(sys.stdin))
print("absent calm")'
}

"$bin/parlo" --show >"$WORK/parlo.log" 2>&1 &
parlo=$!
wait_for 'window | grep -q "^focused"' 200 || fail "the window did not open"
# A command of its own: nobody's login shell ends at once.
foot sleep 3600 >"$WORK/foot.log" 2>&1 &
wait_for 'window | grep -q "^unfocused"' 200 || {
    tail -5 "$WORK/foot.log"
    fail "the terminal did not take the focus"
}

noticed=0
for place in hidden behind workspace; do
    n=0
    focused=0
    while [ "$n" -lt "$rounds" ]; do
        n=$((n + 1))
        # Put the window in its place, the terminal focused.
        swaymsg '[app_id="foot"] focus' >/dev/null
        case $place in
        hidden) swaymsg '[app_id="invalid.parlo.parlo"] kill' >/dev/null
            wait_for 'window | grep -q "^absent"' || fail "$place $n: the window did not hide" ;;
        behind) wait_for 'window | grep -q "^unfocused"' || fail "$place $n: not behind" ;;
        workspace) swaymsg '[app_id="invalid.parlo.parlo"] move to workspace 2' >/dev/null
            swaymsg 'workspace 1' >/dev/null ;;
        esac
        makoctl dismiss --all 2>/dev/null
        text="$place arrival $n"
        "$bin/parlo-send" 127.0.0.1 "$text
second line" || fail "$place $n: the send failed"
        # Noticed: the window focused, or the notification and the mark.
        sleep 2
        state=$(window)
        if [ "${state%% *}" = focused ]; then
            noticed=$((noticed + 1))
            focused=$((focused + 1))
            continue
        fi
        wait_for 'makoctl list | grep -q "\"$text\""' ||
            fail "$place $n: no notification and the window is $state"
        [ "${state#* }" = urgent ] || fail "$place $n: no urgency mark ($state)"
        makoctl list | grep -q 'second line' && fail "$place $n: more than the first line"
        makoctl invoke || fail "$place $n: the notification has no action"
        wait_for 'window | grep -q "^focused"' || fail "$place $n: the action did not focus the window"
        wait_for '! makoctl list | grep -q "\"$text\""' || fail "$place $n: the notification stayed"
        noticed=$((noticed + 1))
        [ "$place" = workspace ] && swaymsg '[app_id="invalid.parlo.parlo"] move to workspace 1' >/dev/null
    done
    echo "sway_test: $place: $rounds of $rounds arrivals noticed" \
        "($focused by the window's focus, the others by notification and mark)"
done

# The tray menu as swaybar asks for it (ContextMenu, three times over while
# the window is hidden): it opens once, as a popup over the shown window,
# never as a window of its own.
windows() { # the sizes Parlo's windows ask for, "WxH ..."
    swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    r = n.get("geometry", {})
    own = ["%dx%d" % (r["width"], r["height"])] if n.get("app_id") == "invalid.parlo.parlo" else []
    return own + [s for c in n.get("nodes", []) + n.get("floating_nodes", []) for s in walk(c)]
print(" ".join(walk(json.load(sys.stdin))))'
}
swaymsg '[app_id="invalid.parlo.parlo"] kill' >/dev/null
wait_for 'window | grep -q "^absent"' || fail "menu: the window did not hide"
item=$(dbus-send --session --print-reply --reply-timeout=2000 --dest=org.kde.StatusNotifierWatcher \
    /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
    string:RegisteredStatusNotifierItems | grep -o "org.kde.StatusNotifierItem-$parlo-[0-9]*")
[ -n "$item" ] || fail "menu: no item of Parlo's in swaybar's tray"
for _ in 1 2 3; do
    dbus-send --session --type=method_call --dest="$item" /StatusNotifierItem \
        org.kde.StatusNotifierItem.ContextMenu int32:1270 int32:10
    sleep 0.3
done
wait_for 'window | grep -q "^focused"' || fail "menu: the window was not shown under the menu"
sleep 1
sizes=$(windows)
case $sizes in
*" "* | "") fail "menu: Parlo's windows are $sizes, the menu among them" ;;
esac
# A menu of six items is well below 250 pixels high; the window is not.
[ "${sizes#*x}" -gt 250 ] || fail "menu: the menu is a window of its own ($sizes)"
echo "sway_test: the tray menu opened over the window, not as a window"

kill "$parlo"
wait "$parlo"
stored=$(tr -d '\r' <"$XDG_CONFIG_HOME/parlo/user.reg" | grep -E '^"(Left|Top|Width|Height)"' | tr '\n' ' ')
[ "$stored" = '"Left"=dword:00000064 "Top"=dword:00000032 "Width"=dword:00000190 "Height"=dword:0000012c ' ] ||
    fail "the exit changed the stored placement: $stored"
echo "sway_test: passed ($noticed arrivals noticed; the placement kept)"
swaymsg exit >/dev/null 2>&1
exit 0
