#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Tries the README's two set-up commands as a newcomer would, on a fresh,
# minimal Debian 12 root: a clean clone of the committed tree is copied into
# it, then, inside the root, the run command must build the program and bring
# it up listening on port 6711, and the test command must pass.
#
#   scripts/fresh-check.sh [--keep] [ROOT]
#
# Needs root (debootstrap, chroot, mounts) and Debian's package mirror. ROOT
# defaults to a new folder under /var/tmp; --keep leaves it for a look.
set -euo pipefail

keep=0
if [ "${1:-}" = --keep ]; then keep=1; shift; fi
if [ "$(id -u)" != 0 ]; then exec sudo -- "$0" "$@"; fi

repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$(mktemp -d /var/tmp/parlo-fresh.XXXXXX)}
# The new root is the chroot's "/": as on any machine, every user may enter
# it (the tests run programs as the user nobody too).
chmod 755 "$root"
mirror=${PARLO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
build_minutes=${PARLO_RUN_MINUTES:-40}
failed=()

step() { printf '\n== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

mounted=()
cleanup() {
  local status=$?
  # Whatever the run command started is ended before the mounts go.
  [ -n "${run_pid:-}" ] && kill -TERM -- "-$run_pid" 2>/dev/null || true
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R -l "${mounted[i]}" 2>/dev/null || true
  done
  if [ $keep = 0 ] && [ -d "$root/parlo" ]; then rm -rf --one-file-system "$root"; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! command -v debootstrap >/dev/null; then
  step "Installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

step "Making a minimal Debian 12 root in $root"
started=$SECONDS
debootstrap --variant=minbase --include=git,ca-certificates bookworm "$root" "$mirror" \
  > "$root.debootstrap.log" 2>&1 || { tail -20 "$root.debootstrap.log"; exit 1; }
echo "took $((SECONDS - started)) s"

# The root is a mount point of its own so that unshare -m works inside it.
mount --bind "$root" "$root" && mounted+=("$root")
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys" && mounted+=("$root/sys")
cp /etc/resolv.conf "$root/etc/resolv.conf"
# What a desktop session gives every user: a private runtime folder.
install -d -m 700 "$root/run/user/0"

step "Copying a clean clone of the committed tree"
git clone -q --no-local "$repo" "$root/parlo"
git -C "$root/parlo" log --oneline -1

# A login shell of a new user of that machine: no variables of ours.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "$@"
}

step "Run command: scripts/run.sh"
# It builds, then starts the program, which runs until it is ended: it passes
# once the program it started listens on port 6711. Offscreen, since the root
# has no display; its own process group, so that it ends as a whole.
started=$SECONDS
setsid chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/run/user/0 \
  sh -c 'cd /parlo && exec scripts/run.sh' > "$root.run.log" 2>&1 &
run_pid=$!
listening=0
while kill -0 "$run_pid" 2>/dev/null && [ $((SECONDS - started)) -lt $((build_minutes * 60)) ]; do
  # The listener must be the program that this run started, inside the root.
  for pid in $(pgrep -x parlo || true); do
    [ "$(readlink "/proc/$pid/root")" = "$(readlink -f "$root")" ] || continue
    # A listening socket (state 0A) on port 6711 (hex 1A37) that this process holds.
    for inode in $(awk '$2 ~ /:1A37$/ && $4 == "0A" {print $10}' "/proc/$pid/net/tcp"); do
      ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "socket:\[$inode\]" && listening=1
    done
  done
  [ $listening = 1 ] && break
  sleep 5
done
if [ $listening = 1 ]; then
  echo "the program is up and listens on port 6711 after $((SECONDS - started)) s"
  sleep 3
  kill -0 "$run_pid" 2>/dev/null || { echo "but it ended by itself"; failed+=("run command"); }
else
  tail -30 "$root.run.log"
  echo "the run command did not bring the program up listening on port 6711"
  failed+=("run command")
fi
kill -TERM -- "-$run_pid" 2>/dev/null || true
wait "$run_pid" 2>/dev/null || true
run_pid=

step "Test command: scripts/test.sh"
started=$SECONDS
if in_root sh -c 'cd /parlo && exec scripts/test.sh' > "$root.test.log" 2>&1; then
  echo "passed in $((SECONDS - started)) s"
else
  grep -E '^(== |The following tests FAILED|[[:space:]]+[0-9]+ - )|Error|error:' "$root.test.log" | tail -40
  echo "failed after $((SECONDS - started)) s (log: $root.test.log)"
  failed+=("test command")
fi

echo
if [ ${#failed[@]} -eq 0 ]; then
  echo "fresh-check: both README commands passed on a fresh Debian 12 root"
else
  echo "fresh-check: FAILED: ${failed[*]} (logs: $root.*.log)"
  keep=1
  exit 1
fi
