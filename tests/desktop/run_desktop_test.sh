#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the desktop test on private X servers: with a window manager and a
# notification area (openbox, trayer), with neither, and with a
# StatusNotifierItem host on a private session bus (a stand-in watcher).
set -u
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
export SUPPORT
test_binary=$1
watcher=$2
export QT_QPA_PLATFORM=xcb
screen="-screen 0 1024x768x24"
status=0
# The first two must not find a watcher of the caller's desktop.
unset DBUS_SESSION_BUS_ADDRESS

xvfb-run -a -s "$screen" sh -c '
    . "$SUPPORT/start_openbox.sh"
    trayer --edge top --align left --widthtype pixel --width 200 --height 40 &
    host=$!
    "$1" --gtest_filter="WithTrayHost.*"
    status=$?
    kill "$host" "$wm"
    exit "$status"' run-with-host "$test_binary" || status=1

xvfb-run -a -s "$screen" "$test_binary" --gtest_filter="WithoutTrayHost.*" || status=1

dbus-run-session -- sh -c '
    "$2" >"${TMPDIR:-/tmp}/sni_watcher.$$" &
    watcher=$!
    tries=0
    until grep -q ready "${TMPDIR:-/tmp}/sni_watcher.$$" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || { echo "the stand-in watcher did not start"; exit 1; }
        sleep 0.1
    done
    rm -f "${TMPDIR:-/tmp}/sni_watcher.$$"
    xvfb-run -a -s "-screen 0 1024x768x24" "$1" --gtest_filter="OnStatusNotifierBus.*:MenuOverDBus.*"
    status=$?
    kill "$watcher"
    exit "$status"' run-on-bus "$test_binary" "$watcher" || status=1

# A bus without a watcher at first, and an X11 tray: the test starts and
# stops the watcher itself.
SNI_WATCHER=$watcher dbus-run-session -- xvfb-run -a -s "$screen" sh -c '
    trayer --edge top --align left --widthtype pixel --width 200 --height 40 &
    host=$!
    "$1" --gtest_filter="LateStatusNotifierWatcher.*"
    status=$?
    kill "$host"
    exit "$status"' run-late-watcher "$test_binary" || status=1

# A watcher that takes its name and never answers; the test starts it.
SNI_WATCHER=$watcher dbus-run-session -- xvfb-run -a -s "$screen" "$test_binary" \
    --gtest_filter="SilentStatusNotifierWatcher.*" || status=1
exit "$status"
