#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a desktop test on a private X server under a window manager (openbox),
# in a network namespace of its own (the main window listens on 6711).
# usage: run_with_openbox.sh TEST_BINARY
set -u
SUPPORT=$(cd "$(dirname "$0")" && pwd)
export SUPPORT
export QT_QPA_PLATFORM=xcb
exec "$SUPPORT/../../scripts/in-netns.sh" xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" sh -c '
    . "$SUPPORT/start_openbox.sh"
    "$1"
    status=$?
    kill "$wm"
    exit "$status"' run-with-openbox "$1"
