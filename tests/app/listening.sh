# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the program's scripts.

# Waits until the copy with process id $1 listens on port 6711.
ready() {
  for _ in $(seq 200); do
    ss -Hltnp 'sport = :6711' | grep -q "pid=$1," && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}
