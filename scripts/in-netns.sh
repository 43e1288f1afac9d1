#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command in a private network namespace with its own loopback, so a
# test may listen on the fixed port. Root uses -n; a normal user maps itself
# to root in a user namespace.
if [ "$(id -u)" = 0 ]; then flags=-n; else flags=-rn; fi
exec unshare $flags sh -c 'ip link set lo up && exec "$@"' parlo-netns "$@"
