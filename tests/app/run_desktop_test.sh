#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the main window's desktop test on a private X server with a window
# manager (openbox), in a network namespace of its own (it listens on 6711).
set -u
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
export SUPPORT
test_binary=$1
export QT_QPA_PLATFORM=xcb
exec "$(dirname "$0")/../../scripts/in-netns.sh" xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
    . "$SUPPORT/start_openbox.sh"
    "$1"
    status=$?
    kill "$wm"
    exit "$status"' run-with-manager "$test_binary"
