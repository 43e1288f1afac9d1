#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced: defines start_xvfb FOLDER, which starts a private X server
# (1024x768) on a display no other server holds, since Xvfb picks it and says
# which (a number chosen beforehand may be taken by a test starting beside
# it), and exports DISPLAY. Sets $xvfb to its process; its messages and the
# display number go into FOLDER.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$1/xvfb.log" 2>&1 3>"$1/display" &
    xvfb=$!
    for _ in $(seq 200); do [ -s "$1/display" ] && break; sleep 0.05; done
    DISPLAY=:$(head -n1 "$1/display")
    export DISPLAY
}
