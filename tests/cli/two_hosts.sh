#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Two copies on two hosts: network namespaces joined by a veth pair, each with
# its own address, the host name resolving to loopback as on many desktops.
# parlo-send on A to parlo-listen on B and back; the sender's decoration must
# name A's real address, not loopback.
set -euo pipefail
bin=${1:?usage: two_hosts.sh BIN_DIR}
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "two_hosts: needs root and iproute2; skipped"; exit 77
fi

id=$$
a=parlo-a-$id b=parlo-b-$id
work=$(mktemp -d)
cleanup() {
  ip netns pids "$a" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns pids "$b" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$a"; ip netns add "$b"
ip link add "va$id" type veth peer name "vb$id"
ip link set "va$id" netns "$a"; ip link set "vb$id" netns "$b"
ip -n "$a" addr add 10.231.0.1/24 dev "va$id"; ip -n "$b" addr add 10.231.0.2/24 dev "vb$id"
for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
ip -n "$a" link set "va$id" up; ip -n "$b" link set "vb$id" up

ip netns exec "$b" "$bin/parlo-listen" --json > "$work/b.out" &
ip netns exec "$a" "$bin/parlo-listen" > "$work/a.out" &
sleep 1

text=$(printf 'Привет из A')
ip netns exec "$a" "$bin/parlo-send" --from Anna 10.231.0.2 "$text"
printf 'Ответ\n' | ip netns exec "$b" "$bin/parlo-send" --raw-from --from Boris 10.231.0.1
sleep 0.5

fail=0
expect() { grep -qF -- "$2" "$work/$1" || { echo "missing in $1: $2"; fail=1; }; }
expect b.out "\"peer\":\"10.231.0.1\""
expect b.out "\"from\":\"[10.231.0.1{$(hostname)}] Anna\""
expect b.out "\"text\":\"$text\""
expect a.out "Boris::Ответ"
cat "$work/a.out" "$work/b.out"
[ $fail = 0 ] && echo "two_hosts: passed"
exit $fail
