#!/bin/bash
# Runs in the test's network namespace, which becomes the outside (the phone, 192.0.2.2),
# within a mount namespace of its own (unshare -m) so that `ip netns` keeps its names out
# of the host's /run. Makes a router (192.0.2.1 outside, 10.0.0.1 inside) and the peer's
# side (10.0.0.2) behind it, joined by veth pairs. The router masquerades the peer with a
# random port for every mapping and lets in only answers to what went out. Then it says
# "router PID" and "peer PID" (a process holding each namespace) and waits to be ended.
set -eu

mount -t tmpfs none /run
mkdir -p /run/netns
ip netns add r
ip netns add c
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

ip link add vs type veth peer name vr netns r
ip addr add 192.0.2.2/24 dev vs
ip link set vs up
ip route add default via 192.0.2.1

ip -n r link set lo up
ip -n r addr add 192.0.2.1/24 dev vr
ip -n r link set vr up
ip -n r link add vc type veth peer name vc0 netns c
ip -n r addr add 10.0.0.1/24 dev vc
ip -n r link set vc up
ip netns exec r sysctl -qw net.ipv4.ip_forward=1

ip -n c link set lo up
ip -n c addr add 10.0.0.2/24 dev vc0
ip -n c link set vc0 up
ip -n c route add default via 10.0.0.1

ip netns exec r nft -f - <<'NFT'
table ip nat {
    chain post { type nat hook postrouting priority 100; ip saddr 10.0.0.0/24 oifname "vr" masquerade fully-random; }
}
table ip filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        iifname "vc" accept;
        ct state established,related accept;
    }
}
NFT

ip netns exec r sleep 100000 &
echo "router $!"
ip netns exec c sleep 100000 &
echo "peer $!"
wait
