#!/bin/sh
# Runs the desktop test on private X servers: once with a notification area
# (trayer) and once without one.
set -u
test_binary=$1
export QT_QPA_PLATFORM=xcb
screen="-screen 0 1024x768x24"
status=0

xvfb-run -a -s "$screen" sh -c '
    trayer --edge top --align left --widthtype pixel --width 200 --height 40 &
    host=$!
    "$1" --gtest_filter="WithTrayHost.*"
    status=$?
    kill "$host"
    exit "$status"' run-with-host "$test_binary" || status=1

xvfb-run -a -s "$screen" "$test_binary" --gtest_filter="WithoutTrayHost.*" || status=1
exit "$status"
