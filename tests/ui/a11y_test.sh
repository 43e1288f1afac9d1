#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Reads the program's windows as a screen reader does: a private X server,
# a private session bus (its accessibility bus and registry start on demand)
# and a network namespace of its own, since the program listens on 6711.
# usage: a11y_test.sh PARLO A11Y_DRIVER
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
export HERE
export QT_QPA_PLATFORM=xcb
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export NO_AT_BRIDGE=0
# The program is ended with SIGKILL after each look: no leak report.
export ASAN_OPTIONS=detect_leaks=0
exec "$HERE/../../scripts/in-netns.sh" sh -c '
    work=$(mktemp -d)
    . "$HERE/../support/start_xvfb.sh"
    start_xvfb "$work"
    dbus-run-session -- /usr/bin/python3 "$HERE/a11y_walk.py" "$@"
    status=$?
    [ "$status" = 0 ] || { echo "--- Xvfb"; cat "$work/xvfb.log"; }
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -rf "$work"
    exit "$status"' a11y_test "$@"
