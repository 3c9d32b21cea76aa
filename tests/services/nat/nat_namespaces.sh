#!/bin/bash
# Runs inside `unshare -rnm`: this namespace is the router; it makes the phone's side
# (c, 10.0.0.2) and the server's side (s, stund on 192.0.2.2 and 192.0.2.4), translates
# between them with the nftables rules of the named kind, then runs the probe in c.
# Usage: nat_namespaces.sh KIND PROBE
set -eu
kind=$1
probe=$2

# Our own /run, so that `ip netns` can keep its names without touching the host.
mount -t tmpfs none /run
mkdir -p /run/netns
ip netns add c
ip netns add s
ip link set lo up
ip link add vc type veth peer name vc0 netns c
ip link add vs type veth peer name vs0 netns s
ip addr add 10.0.0.1/24 dev vc
ip link set vc up
ip addr add 192.0.2.1/24 dev vs
ip link set vs up
ip -n c link set lo up
ip -n c addr add 10.0.0.2/24 dev vc0
ip -n c link set vc0 up
ip -n c route add default via 10.0.0.1
ip -n s link set lo up
ip -n s addr add 192.0.2.2/24 dev vs0
ip -n s addr add 192.0.2.4/24 dev vs0
ip -n s link set vs0 up
ip -n s route add default via 192.0.2.1
echo 1 >/proc/sys/net/ipv4/ip_forward

rules=$(mktemp)
case $kind in
full-cone)
    # One public address for the phone; anything sent to it comes in.
    cat >"$rules" <<'NFT'
table ip nat {
    chain pre { type nat hook prerouting priority -100; iifname "vs" ip daddr 192.0.2.1 dnat to 10.0.0.2; }
    chain post { type nat hook postrouting priority 100; oifname "vs" snat to 192.0.2.1; }
}
NFT
    ;;
restricted-cone)
    # As full cone, but only from addresses the phone has sent to (any port).
    cat >"$rules" <<'NFT'
table ip nat {
    chain pre { type nat hook prerouting priority -100; iifname "vs" ip daddr 192.0.2.1 dnat to 10.0.0.2; }
    chain post { type nat hook postrouting priority 100; oifname "vs" snat to 192.0.2.1; }
}
table ip filter {
    set contacted { type ipv4_addr; flags dynamic; }
    chain forward {
        type filter hook forward priority 0; policy accept;
        iifname "vc" update @contacted { ip daddr };
        iifname "vs" ip saddr != @contacted drop;
    }
}
NFT
    ;;
port-restricted)
    # The kernel's own NAT: one mapping per phone port, answers only from where it sent.
    cat >"$rules" <<'NFT'
table ip nat {
    chain post { type nat hook postrouting priority 100; oifname "vs" masquerade; }
}
NFT
    ;;
symmetric)
    # A fresh random port for every destination.
    cat >"$rules" <<'NFT'
table ip nat {
    chain post { type nat hook postrouting priority 100; oifname "vs" masquerade random; }
}
NFT
    ;;
*)
    echo "unknown kind $kind" >&2
    exit 2
    ;;
esac
nft -f "$rules"
rm -f "$rules"

stund=$(command -v stund || echo /usr/sbin/stund)
ip netns exec s "$stund" -h 192.0.2.2 -a 192.0.2.4 -p 3478 -o 3479 >/dev/null 2>&1 &
server=$!
status=0
ip netns exec c "$probe" 192.0.2.2:3478 10.0.0.2 || status=$?
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
exit $status
