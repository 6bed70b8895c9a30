#!/usr/bin/env bash
# Runs a command with two network namespaces joined by a veth pair, each with a private D-Bus
# system bus and avahi-daemon of its own, so DNS-SD crosses a real (virtual) link:
#
#   host side (the command runs here)            phone side
#   veth0 10.77.0.1/24 fd77::1/64   <------->   veth1 10.77.0.2/24 fd77::2/64
#   bus $DBUS_SYSTEM_BUS_ADDRESS                 bus $ZELVO_PHONE_BUS
#   avahi "zelvo-host"                           avahi "zelvo-phone"
#
# The namespaces are anonymous (unshare), inside a PID namespace of their own: concurrent runs
# never share a name, an address or a daemon, and everything dies with the command.
# The command gets:
#   DBUS_SYSTEM_BUS_ADDRESS  the host side's bus (the engine's avahi clients use it)
#   ZELVO_PHONE_NETNS        the phone side's network namespace (a path for nsenter --net=)
#   ZELVO_PHONE_BUS          the phone side's bus address
#   AVAHI_COMPAT_NOWARN=1    quiets the DNS-SD compatibility library's banner
#   ZELVO_RESTART_HOST_AVAHI a program that stops the host side's avahi-daemon and starts a new
#                            one, returning once it runs (as a package upgrade does)
# Run a program on the phone side with:
#   nsenter --net="$ZELVO_PHONE_NETNS" env DBUS_SYSTEM_BUS_ADDRESS="$ZELVO_PHONE_BUS" PROGRAM...
# `scripts/avahi-netns.sh --check` only tells (exit 0 or 125) whether the fixture can be made.
#
# usage: scripts/avahi-netns.sh COMMAND [ARGS...]
set -euo pipefail

self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

if [ "${1:-}" != "--inside-namespace" ]; then
  if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...] | --check" >&2
    exit 2
  fi
  for tool in unshare nsenter ip dbus-daemon avahi-daemon dbus-send; do
    if ! command -v "$tool" >/dev/null; then
      echo "avahi-netns: '$tool' is missing (install util-linux, iproute2, dbus, avahi-daemon)" >&2
      exit 125
    fi
  done
  # avahi-daemon hands its runtime folder to the "avahi" user, which a user namespace cannot
  # map: the fixture needs real root.
  flags=(--net --mount --pid --fork --mount-proc --kill-child)
  if [ "$(id -u)" -eq 0 ] && unshare "${flags[@]}" true 2>/dev/null; then
    exec unshare "${flags[@]}" bash "$self" --inside-namespace "$@"
  fi
  echo "avahi-netns: cannot create network namespaces here (needs root)" >&2
  exit 125
fi
shift

fail() {
  echo "avahi-netns: $*" >&2
  exit 125
}

work="$(mktemp -d /tmp/zelvo-avahi.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mount -t sysfs sysfs /sys 2>/dev/null || echo "avahi-netns: note: /sys not remounted" >&2
ip link set lo up || fail "cannot bring lo up"

# The phone side: a process that only holds a second network namespace.
unshare --net sleep 1000000 &
holder=$!
pids+=("$holder")
for _ in $(seq 1 100); do
  [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.01
done
phone_ns="/proc/$holder/ns/net"
on_phone() { nsenter --net="$phone_ns" "$@"; }

ip link add veth0 type veth peer name veth1 || fail "cannot create the veth pair"
ip link set veth1 netns "$holder" || fail "cannot move veth1 to the phone side"
on_phone ip link set lo up
ip addr add 10.77.0.1/24 dev veth0 || fail "cannot address veth0"
ip -6 addr add fd77::1/64 dev veth0 nodad || fail "cannot address veth0 (IPv6)"
on_phone ip addr add 10.77.0.2/24 dev veth1 || fail "cannot address veth1"
on_phone ip -6 addr add fd77::2/64 dev veth1 nodad || fail "cannot address veth1 (IPv6)"
ip link set veth0 up
on_phone ip link set veth1 up
# Link-local addresses come with the links; without duplicate detection they are usable at once.
for side in "" on_phone; do
  $side sh -c 'echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad' 2>/dev/null || true
done

# A bus open to everyone in this sandbox: the daemons and the tests run as the same user.
write_bus_config() {
  cat >"$work/$1.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/$1.bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
}

write_avahi_config() {
  cat >"$work/$1-avahi.conf" <<EOF
[server]
host-name=zelvo-$1
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$2
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
[rlimits]
EOF
}

# Starts the bus and avahi of one side ($1 = name, $2 = interface, $3... = namespace prefix).
# avahi-daemon keeps its pid file and socket in /run/avahi-daemon: a private /run per daemon.
start_side() {
  local name="$1" iface="$2"
  shift 2
  write_bus_config "$name"
  write_avahi_config "$name" "$iface"
  "$@" dbus-daemon --config-file="$work/$name.conf" --nofork --nopidfile --nosyslog \
    >"$work/$name-bus.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 200); do
    [ -S "$work/$name.bus" ] && break
    sleep 0.02
  done
  [ -S "$work/$name.bus" ] || fail "the $name bus did not start"
  "$@" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/$name.bus" unshare --mount sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
     exec avahi-daemon -f "$0" --no-chroot --no-drop-root --no-rlimits --no-proc-title' \
    "$work/$name-avahi.conf" >"$work/$name-avahi.log" 2>&1 &
  pids+=("$!")
  echo "$!" >"$work/$name-avahi.pid"
}

# Server state 2 = running: the host name is registered and services can be published.
wait_running() {
  local name="$1"
  shift
  for _ in $(seq 1 300); do
    if "$@" dbus-send --bus="unix:path=$work/$name.bus" --print-reply --dest=org.freedesktop.Avahi \
      / org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
      return 0
    fi
    sleep 0.05
  done
  cat "$work/$name-avahi.log" >&2 || true
  fail "avahi-daemon of the $name side did not come up"
}

start_side host veth0
start_side phone veth1 on_phone
wait_running host
wait_running phone on_phone

# The host side's daemon restarted on demand; the new one dies with the namespace.
cat >"$work/restart-host-avahi" <<RESTART
#!/usr/bin/env bash
set -e
old="\$(cat "$work/host-avahi.pid")"
kill "\$old"
while kill -0 "\$old" 2>/dev/null; do sleep 0.02; done
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/host.bus" unshare --mount sh -c \\
  'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
   exec avahi-daemon -f "\$0" --no-chroot --no-drop-root --no-rlimits --no-proc-title' \\
  "$work/host-avahi.conf" >>"$work/host-avahi.log" 2>&1 </dev/null &
echo "\$!" >"$work/host-avahi.pid"
for _ in \$(seq 1 300); do
  if dbus-send --bus="unix:path=$work/host.bus" --print-reply --dest=org.freedesktop.Avahi \\
    / org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
    exit 0
  fi
  sleep 0.05
done
exit 1
RESTART
chmod +x "$work/restart-host-avahi"

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/host.bus"
export ZELVO_PHONE_BUS="unix:path=$work/phone.bus"
export ZELVO_PHONE_NETNS="$phone_ns"
export AVAHI_COMPAT_NOWARN=1
export ZELVO_RESTART_HOST_AVAHI="$work/restart-host-avahi"

if [ "${1:-}" = "--check" ]; then
  exit 0
fi
set +e
"$@"
rc=$?
set -e
exit "$rc"
