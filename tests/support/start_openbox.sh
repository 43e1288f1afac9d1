#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced inside an X session: starts openbox and returns once it manages the
# display (it announces itself on the root window), so the first window a
# test opens already gets a frame. Sets $wm to its process.
openbox >/dev/null 2>&1 &
wm=$!
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || { echo "openbox did not take over the display"; break; }
    sleep 0.05
done
