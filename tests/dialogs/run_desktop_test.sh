#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the dialogs' desktop test on a private X server with a window manager
# (openbox), in a private network namespace (the main window listens).
# usage: run_desktop_test.sh TEST_BINARY [SCREENSHOT_DIR]
set -u
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
export SUPPORT
here=$(dirname "$0")
export QT_QPA_PLATFORM=xcb
[ $# -ge 2 ] && export PARLO_SCREENSHOT_DIR="$2"
exec "$here/../../scripts/in-netns.sh" xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" sh -c '
    . "$SUPPORT/start_openbox.sh"
    "$1"
    status=$?
    kill "$wm"
    exit "$status"' run-with-openbox "$1"
