#!/usr/bin/env bash
# Calls across a lossy link: a server and a client in two network namespaces made here, joined by
# a veth pair, with nftables dropping 20% of the packets between them. Every call of a bounded run
# must complete with the right reply (reliable QoS retransmits what is lost) within a bounded
# time. Only the two namespaces' own addresses are used, and both namespaces are removed at exit.
#
#   lossy_link.sh PEER MIDDLEWARE CONFIG_DIR DOMAIN [LAUNCHER]
#
# Needs root: run as root or with sudo that asks no password; otherwise the test is skipped (77).
# BRENQUIL_LOSSY_CALLS (default 200) is the number of calls; BRENQUIL_LOSSY_OUTPUT names a file
# that gets the client's closing lines (the benchmarks read its median and p99 there).
set -euo pipefail
peer="$1" middleware="$2" config_dir="$3" domain="$4" launcher="${5:-}"
calls="${BRENQUIL_LOSSY_CALLS:-200}"
call_timeout=30   # seconds, for each call and for discovery
run_bound=240     # seconds, for the whole run of calls
late_bound=10     # seconds: a call whose reply takes longer is late

# shellcheck source=test/dds/support/netns_pair.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/netns_pair.sh"
netns_need_root "lossy link"

tag="brq$$"
server_ns="${tag}s" client_ns="${tag}c"
server_if="${tag}s0" client_if="${tag}c0"
# A pair from the documentation range (TEST-NET-1), never routed: nothing outside the two
# namespaces has these addresses. (Fast DDS leaves link-local addresses out of its interfaces.)
server_ip=192.0.2.1 client_ip=192.0.2.2
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    as_root kill "$server_pid" 2>/dev/null || true
  fi
  netns_remove "$server_ns" "$client_ns"
  rm -rf "$work"
}
trap cleanup EXIT

echo "lossy link: namespaces $server_ns ($server_ip) and $client_ns ($client_ip), veth pair"
netns_pair_up "$server_ns" "$server_if" "$server_ip" "$client_ns" "$client_if" "$client_ip"

echo "lossy link: nftables drops 20% of the packets in and out of the server"
as_root ip netns exec "$server_ns" nft -f - <<NFT
table inet lossy {
  chain input {
    type filter hook input priority 0; iifname "$server_if" numgen random mod 100 < 20 drop;
  }
  chain output {
    type filter hook output priority 0; oifname "$server_if" numgen random mod 100 < 20 drop;
  }
}
NFT

# Each side's configuration: the repository's loopback one, moved onto its veth end and with the
# other side as the only peer.
configure() {
  local side="$1" interface="$2" own="$3" other="$4"
  sed -e "s/name=\"lo\"/name=\"$interface\"/" -e "s/127\.0\.0\.1/$other/g" \
    "$config_dir/cyclonedds.xml" >"$work/$side-cyclonedds.xml"
  sed -e "/<initialPeersList>/,/<\/initialPeersList>/ s/127\.0\.0\.1/$other/" \
    -e "s/127\.0\.0\.1/$own/g" \
    "$config_dir/fastdds.xml" >"$work/$side-fastdds.xml"
}
# No reliability timing of the test's own: the library's (a writer announcing what it holds every
# 100 ms unless a profile says otherwise) is what is under test, and a call that takes longer
# than $late_bound s counts as late.
configure server "$server_if" "$server_ip" "$client_ip"
configure client "$client_if" "$client_ip" "$server_ip"

# The command that runs "$@" in namespace $1 with side $2's configuration, into `command`.
in_ns() {
  local ns="$1" side="$2"
  shift 2
  command=("${sudo_cmd[@]}" ip netns exec "$ns" env BRENQUIL_TEST_OWN_DDS_CONFIGURATION=1
    CYCLONEDDS_URI="file://$work/$side-cyclonedds.xml"
    FASTRTPS_DEFAULT_PROFILES_FILE="$work/$side-fastdds.xml")
  if [ -n "$launcher" ]; then
    IFS='|' read -r -a emulator <<<"$launcher"
    command+=("${emulator[@]}")
  fi
  command+=("$@")
}


echo "lossy link: $middleware server and client, $calls calls"
in_ns "$server_ns" server "$peer" serve "$middleware" "$domain"
"${command[@]}" >"$work/server.log" 2>&1 &
server_pid=$!
# Discovery crosses the lossy link too, and each side learns of the other's endpoints on its own:
# a client can see the server before the server sees the client's reply reader, and a reply
# written then is lost on the volatile topic, as between ROS 2 nodes. The calls under test start
# once discovery has had time to settle on both sides.
in_ns "$client_ns" client "$peer" call "$middleware" "$domain" "$calls" "$call_timeout" 5 \
  "$late_bound"
started="$(date +%s)"
status=0
timeout "$run_bound" "${command[@]}" >"$work/client.log" 2>&1 || status=$?
took=$(( $(date +%s) - started ))
cat "$work/client.log"
if [ "$status" -ne 0 ]; then
  echo "lossy link: the client failed (status $status) after ${took} s; the server said:"
  cat "$work/server.log"
  exit 1
fi
grep -qx "calls=$calls" "$work/client.log"
if [ -n "${BRENQUIL_LOSSY_OUTPUT:-}" ]; then
  cp "$work/client.log" "$BRENQUIL_LOSSY_OUTPUT"
fi
if ! grep -qx "late=0" "$work/client.log"; then
  echo "lossy link: calls answered later than ${late_bound} s (a reliability timing that repairs"
  echo "losses too slowly)"
  exit 1
fi
echo "lossy link: $calls calls answered right in ${took} s through 20% loss, none late"
