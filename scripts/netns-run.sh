#!/usr/bin/env bash
# Runs a command inside a fresh network namespace with a veth pair and no other network:
#   veth0 10.77.0.1/24 fd77::1/64   <->   veth1 10.77.0.2/24 fd77::2/64
# Both ends live in the same namespace, so a process bound to one end talks to a process bound to
# the other through the pair, multicast included. Works as root and unprivileged (unshare -rn).
# Every call makes a namespace of its own; nothing outside it is touched.
#
# usage: scripts/netns-run.sh COMMAND [ARGS...]
set -euo pipefail

if [ "${1:-}" != "--inside-namespace" ]; then
  if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
  fi
  for tool in unshare ip; do
    if ! command -v "$tool" >/dev/null; then
      echo "netns-run: '$tool' is missing (install util-linux and iproute2)" >&2
      exit 125
    fi
  done
  # A new user namespace makes this work without privileges; root in a container that forbids
  # user namespaces can still make plain ones. The mount namespace lets /sys show this network
  # namespace's interfaces.
  if unshare -rnm true 2>/dev/null; then
    exec unshare -rnm bash "$0" --inside-namespace "$@"
  elif [ "$(id -u)" -eq 0 ] && unshare -nm true 2>/dev/null; then
    exec unshare -nm bash "$0" --inside-namespace "$@"
  fi
  echo "netns-run: cannot create a network namespace (user namespaces disabled?)" >&2
  exit 125
fi
shift

fail() {
  echo "netns-run: $*" >&2
  exit 125
}

# Writes a sysctl of this namespace; some kernels hide a few of them, which is not fatal.
set_sysctl() {
  local path="/proc/sys/$1"
  [ -w "$path" ] && echo "$2" >"$path" 2>/dev/null || true
}

# /sys still shows the interfaces of the namespace that mounted it; programs that read
# /sys/class/net must see ours. Private to this mount namespace.
mount -t sysfs sysfs /sys 2>/dev/null || echo "netns-run: note: /sys not remounted" >&2

ip link set lo up || fail "cannot bring lo up"
ip link add veth0 type veth peer name veth1 || fail "cannot create the veth pair"

for dev in veth0 veth1; do
  # Packets from one end arrive at the other with a source address of this same host: accept
  # them, and do not drop them on the reverse-path check.
  set_sysctl "net/ipv4/conf/$dev/accept_local" 1
  set_sysctl "net/ipv4/conf/$dev/rp_filter" 0
done
set_sysctl net/ipv4/conf/all/accept_local 1
set_sysctl net/ipv4/conf/all/rp_filter 0

ip addr add 10.77.0.1/24 dev veth0 || fail "cannot address veth0"
ip addr add 10.77.0.2/24 dev veth1 || fail "cannot address veth1"
# nodad: the addresses are usable at once instead of after duplicate detection.
ip -6 addr add fd77::1/64 dev veth0 nodad || fail "cannot address veth0 (IPv6)"
ip -6 addr add fd77::2/64 dev veth1 nodad || fail "cannot address veth1 (IPv6)"
ip link set veth0 up || fail "cannot bring veth0 up"
ip link set veth1 up || fail "cannot bring veth1 up"

# Multicast to the IPv4 groups leaves through veth0 when a sender names no interface.
ip route add 224.0.0.0/4 dev veth0 2>/dev/null || true

# Wait until both ends report a carrier, so the first datagram is not lost.
for _ in $(seq 1 100); do
  if ip -o link show veth0 | grep -q "state UP" && ip -o link show veth1 | grep -q "state UP"; then
    break
  fi
  sleep 0.02
done

exec "$@"
