# shellcheck shell=bash
# Two network namespaces joined by a veth pair, for the tests that run DDS programs on a link of
# their own instead of loopback. Sourced; it reads nothing of its caller's but its arguments, and
# sets `sudo_cmd` (empty as root, `sudo -n` otherwise) for the caller to run commands as root.
#
#   netns_need_root WHAT          exits 77 (skipped), saying so as WHAT, without root or sudo -n
#   as_root COMMAND...            COMMAND as root
#   netns_pair_up NS_A IF_A IP_A NS_B IF_B IP_B
#                                 makes both namespaces, loopback up in each, the veth pair IF_A
#                                 in NS_A and IF_B in NS_B with their /30 addresses, and waits
#                                 until both ends run
#   netns_remove NS...            kills whatever runs in each namespace, then removes it; for an
#                                 exit trap, so it never fails
sudo_cmd=()

netns_need_root() {
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! sudo -n true 2>/dev/null; then
      echo "$1: needs root (or sudo without a password); skipped"
      exit 77
    fi
    sudo_cmd=(sudo -n)
  fi
}

as_root() { "${sudo_cmd[@]}" "$@"; }

netns_pair_up() {
  local ns_a="$1" if_a="$2" ip_a="$3" ns_b="$4" if_b="$5" ip_b="$6" ns interface
  as_root ip netns add "$ns_a"
  as_root ip netns add "$ns_b"
  as_root ip link add "$if_a" netns "$ns_a" type veth peer name "$if_b" netns "$ns_b"
  as_root ip -n "$ns_a" addr add "$ip_a/30" dev "$if_a"
  as_root ip -n "$ns_b" addr add "$ip_b/30" dev "$if_b"
  for ns in "$ns_a" "$ns_b"; do
    as_root ip -n "$ns" link set lo up
  done
  as_root ip -n "$ns_a" link set "$if_a" up
  as_root ip -n "$ns_b" link set "$if_b" up
  # The kernel reports a veth end as running (operstate UP) up to a second after both ends are
  # set up; Fast DDS leaves interfaces that are not running out of its whitelist, so wait for both.
  for end in "$ns_a $if_a" "$ns_b $if_b"; do
    read -r ns interface <<<"$end"
    for _ in $(seq 50); do
      [ "$(as_root ip netns exec "$ns" cat "/sys/class/net/$interface/operstate")" = up ] && break
      sleep 0.1
    done
  done
}

netns_remove() {
  local ns
  for ns in "$@"; do
    as_root ip netns pids "$ns" 2>/dev/null | xargs -r "${sudo_cmd[@]}" kill -9 2>/dev/null || true
    as_root ip netns del "$ns" 2>/dev/null || true
  done
}
