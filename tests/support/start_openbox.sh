#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced inside an X session: starts openbox and returns once it manages the
# display (it announces itself on the root window), so the first window a
# test opens already gets a frame. Sets $wm to its process; its messages go
# to $OPENBOX_LOG (default: none).
#
# The display is first asked until it answers: just after another private X
# server ended, a client may still reach the ending one and be refused, and
# openbox gives up at once when it cannot open the display. For the same
# reason openbox is started again if it ends before it manages the display.
tries=0
until xprop -root >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || { echo "the X server does not answer"; break; }
    sleep 0.05
done
starts=0
wm=""
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    if [ -z "$wm" ] || ! kill -0 "$wm" 2>/dev/null; then
        [ "$starts" -lt 3 ] || { echo "openbox ended $starts times without managing the display"; break; }
        starts=$((starts + 1))
        openbox --sm-disable >>"${OPENBOX_LOG:-/dev/null}" 2>&1 &
        wm=$!
    fi
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || { echo "openbox did not take over the display"; break; }
    sleep 0.05
done
