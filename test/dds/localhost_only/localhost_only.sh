#!/usr/bin/env bash
# ROS_LOCALHOST_ONLY=1 keeps a server and its client on loopback, whatever their configuration
# says. In a network namespace made here, joined by a veth pair to a second one, both are given a
# configuration on the veth end whose peers are their own veth address and the other
# namespace's. With the variable set their calls must be answered while not one UDP datagram
# leaves through the veth; with it 0 the same run must send through it (so the count can see
# traffic). Only the two namespaces' own addresses are used; both are removed at exit.
#
#   localhost_only.sh PEER MIDDLEWARE CONFIG_DIR DOMAIN [LAUNCHER]
#
# Needs root: run as root or with sudo that asks no password; otherwise the test is skipped (77).
set -euo pipefail
peer="$1" middleware="$2" config_dir="$3" domain="$4" launcher="${5:-}"
calls=20
call_timeout=30   # seconds, for each call and for discovery

# shellcheck source=test/dds/support/netns_pair.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/netns_pair.sh"
netns_need_root "localhost only"

tag="brl$$"
inside_ns="${tag}i" outside_ns="${tag}o"
inside_if="${tag}i0" outside_if="${tag}o0"
# The documentation range (TEST-NET-1), never routed: nothing outside the two namespaces has
# these addresses.
inside_ip=192.0.2.1 outside_ip=192.0.2.2
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    as_root kill "$server_pid" 2>/dev/null || true
  fi
  netns_remove "$inside_ns" "$outside_ns"
  rm -rf "$work"
}
trap cleanup EXIT

netns_pair_up "$inside_ns" "$inside_if" "$inside_ip" "$outside_ns" "$outside_if" "$outside_ip"

# Every UDP datagram leaving through the veth end is counted.
as_root ip netns exec "$inside_ns" nft -f - <<NFT
table inet brenquil_count {
  counter leaving {}
  chain output {
    type filter hook output priority 0; oifname "$inside_if" meta l4proto udp counter name leaving;
  }
}
NFT
sent_out() {
  as_root ip netns exec "$inside_ns" nft list counter inet brenquil_count leaving |
    sed -n 's/.*packets \([0-9]*\).*/\1/p'
}
reset_count() {
  as_root ip netns exec "$inside_ns" nft reset counter inet brenquil_count leaving >/dev/null
}

# The repository's loopback configurations moved onto the veth end, with peers on both sides.
peers="<Peer address=\"$inside_ip\"/><Peer address=\"$outside_ip\"/>"
sed -e "s/name=\"lo\"/name=\"$inside_if\"/" -e "s|<Peer address=\"127.0.0.1\"/>|$peers|" \
  "$config_dir/cyclonedds.xml" >"$work/cyclonedds.xml"
locators="<locator><udpv4><address>$outside_ip</address></udpv4></locator><locator>"
sed -e "/<initialPeersList>/,/<\/initialPeersList>/ s|<locator>|$locators|" \
  -e "s/127\.0\.0\.1/$inside_ip/g" "$config_dir/fastdds.xml" >"$work/fastdds.xml"
grep -q "$outside_ip" "$work/cyclonedds.xml"
grep -q "$outside_ip" "$work/fastdds.xml"

# The command that runs "$@" inside with the veth configuration and ROS_LOCALHOST_ONLY=$local_only,
# into `command`.
in_inside() {
  command=("${sudo_cmd[@]}" ip netns exec "$inside_ns" env BRENQUIL_TEST_OWN_DDS_CONFIGURATION=1
    CYCLONEDDS_URI="file://$work/cyclonedds.xml" FASTRTPS_DEFAULT_PROFILES_FILE="$work/fastdds.xml")
  command+=(ROS_LOCALHOST_ONLY="$local_only")
  if [ -n "$launcher" ]; then
    IFS='|' read -r -a emulator <<<"$launcher"
    command+=("${emulator[@]}")
  fi
  command+=("$@")
}

# One run: a server and a client making $calls calls; prints the datagrams sent out meanwhile.
run() {
  reset_count
  in_inside "$peer" serve "$middleware" "$domain"
  "${command[@]}" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 600); do
    grep -q ready "$work/server.log" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  in_inside "$peer" call "$middleware" "$domain" "$calls" "$call_timeout"
  if ! "${command[@]}" >"$work/client.log" 2>&1; then
    echo "localhost only: the client failed (ROS_LOCALHOST_ONLY=$local_only):" >&2
    cat "$work/client.log" "$work/server.log" >&2
    exit 1
  fi
  grep -qx "calls=$calls" "$work/client.log"
  as_root kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  sent_out
}

local_only=1
restricted="$(run)"
# Any value but 1 leaves the configuration alone.
local_only=0
unrestricted="$(run)"
echo "localhost only: $middleware, $calls calls each; datagrams out through the veth:" \
  "$restricted with ROS_LOCALHOST_ONLY=1, $unrestricted with 0"
if [ "$unrestricted" -eq 0 ]; then
  echo "localhost only: without the variable nothing went out: the count sees nothing" >&2
  exit 1
fi
[ "$restricted" -eq 0 ]
