#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced: two_hosts NS_A ADDR_A NS_B ADDR_B LINK makes two network
# namespaces joined by a veth pair (LINKa, LINKb), each with its address on a
# /24 and its own loopback. The caller deletes the namespaces.
two_hosts() {
    ip netns add "$1"
    ip netns add "$3"
    ip link add "${5}a" type veth peer name "${5}b"
    ip link set "${5}a" netns "$1"
    ip link set "${5}b" netns "$3"
    ip -n "$1" addr add "$2/24" dev "${5}a"
    ip -n "$3" addr add "$4/24" dev "${5}b"
    for ns in "$1" "$3"; do ip -n "$ns" link set lo up; done
    ip -n "$1" link set "${5}a" up
    ip -n "$3" link set "${5}b" up
}
