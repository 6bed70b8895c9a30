#!/usr/bin/env bash
# Runs a command next to a private PipeWire: its own XDG_RUNTIME_DIR, its own session D-Bus,
# pipewire and wireplumber with no hardware (no ALSA, V4L2, Bluetooth or libcamera monitors).
# Nothing reaches the user's desktop session. Used by tests, benchmarks and the demo, for video
# and audio nodes alike.
#
# usage: scripts/pipewire-session.sh CMD [ARGS...]
#   exits 77 when PipeWire cannot start here (no runtime folder, no D-Bus, a sandbox that
#   refuses it): callers treat 77 as "skip", with the reason on stderr.
#   $ZELVO_PW_LOG_DIR, when set, receives pipewire.log and wireplumber.log.
#   Inside, $ZELVO_PW_RESTART names a script that restarts pipewire and wireplumber (for tests
#   of a PipeWire restart); $ZELVO_PW_PID holds the current pipewire pid file path.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

for tool in pipewire wireplumber dbus-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "pipewire-session: SKIP: $tool is not installed" >&2
    exit 77
  fi
done

base="$(mktemp -d /tmp/zelvo-pw-XXXXXX)" || { echo "pipewire-session: SKIP: no temp folder" >&2; exit 77; }
chmod 700 "$base"
logs="${ZELVO_PW_LOG_DIR:-$base/logs}"
mkdir -p "$logs" "$base/runtime" "$base/config/wireplumber/main.lua.d" "$base/state" \
  "$base/config/pipewire"
export XDG_RUNTIME_DIR="$base/runtime"
export XDG_CONFIG_HOME="$base/config"
export XDG_STATE_HOME="$base/state"
export PIPEWIRE_RUNTIME_DIR="$XDG_RUNTIME_DIR"
unset PIPEWIRE_REMOTE PULSE_SERVER DISPLAY WAYLAND_DISPLAY

# No hardware monitors: a test machine has none, and a desktop's must not leak in.
cat >"$base/config/wireplumber/main.lua.d/90-zelvo-no-hardware.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
mkdir -p "$base/config/wireplumber/bluetooth.lua.d"
cat >"$base/config/wireplumber/bluetooth.lua.d/90-zelvo-no-bluez.lua" <<'EOF'
bluez_monitor.enabled = false
EOF

dbus_pid=""
cmd_pid=""

start_pipewire() {
  pipewire >>"$logs/pipewire.log" 2>&1 &
  local pw_pid=$!
  echo "$pw_pid" >"$base/pipewire.pid"
  local i
  for i in $(seq 1 100); do
    [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
    kill -0 "$pw_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] || return 1
  wireplumber >>"$logs/wireplumber.log" 2>&1 &
  local wp_pid=$!
  echo "$wp_pid" >"$base/wireplumber.pid"
  # wireplumber is ready once it shows up as a client of pipewire.
  for i in $(seq 1 200); do
    if pw-cli ls Client 2>/dev/null | grep -qi 'wireplumber'; then return 0; fi
    kill -0 "$wp_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Whether a process still runs (a zombie does not).
running() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat:0:1}" != Z ]
}

# Ends a process (with "-" first: its process group) and waits until it is gone; it need not be
# our child (the restart helper's daemons are not). SIGKILL after 5 s.
stop_process() {
  local target="$1" pid="${1#-}" i
  [ -n "$pid" ] || return 0
  kill -TERM -- "$target" 2>/dev/null
  for i in $(seq 1 100); do
    running "$pid" || break
    sleep 0.05
  done
  running "$pid" && kill -KILL -- "$target" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# The daemons running now: the pid files follow the restart helper.
stop_pipewire() {
  stop_process "$(cat "$base/wireplumber.pid" 2>/dev/null)"
  stop_process "$(cat "$base/pipewire.pid" 2>/dev/null)"
  rm -f "$base/wireplumber.pid" "$base/pipewire.pid" \
    "$XDG_RUNTIME_DIR/pipewire-0" "$XDG_RUNTIME_DIR/pipewire-0.lock"
}

cleanup() {
  [ -n "$cmd_pid" ] && stop_process "-$cmd_pid"
  stop_pipewire
  stop_process "$dbus_pid"
  rm -rf "$base"
}
trap cleanup EXIT
# Ended from outside: the command is ended too (cleanup), then everything this script started.
trap 'exit 143' TERM
trap 'exit 130' INT

# A session bus of our own; wireplumber and the portal-less clients talk to it.
# The forked daemon keeps its inherited descriptors, so it reports into files, not a pipe.
if ! dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
       3>"$base/dbus.address" 4>"$base/dbus.pid" </dev/null >/dev/null 2>"$logs/dbus.log"; then
  echo "pipewire-session: SKIP: cannot start a session D-Bus ($(head -c 300 "$logs/dbus.log"))" >&2
  exit 77
fi
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$base/dbus.address")"
dbus_pid="$(head -n1 "$base/dbus.pid")"
export DBUS_SESSION_BUS_ADDRESS

if ! start_pipewire; then
  echo "pipewire-session: SKIP: PipeWire did not start here; last lines:" >&2
  tail -n 5 "$logs/pipewire.log" "$logs/wireplumber.log" >&2 2>/dev/null
  exit 77
fi

# A restart helper for tests: stops and starts both daemons; the new pids land in the files.
cat >"$base/restart.sh" <<EOF
#!/usr/bin/env bash
kill "\$(cat "$base/wireplumber.pid")" "\$(cat "$base/pipewire.pid")" 2>/dev/null
while kill -0 "\$(cat "$base/pipewire.pid")" 2>/dev/null; do sleep 0.05; done
rm -f "$XDG_RUNTIME_DIR/pipewire-0" "$XDG_RUNTIME_DIR/pipewire-0.lock"
pipewire >>"$logs/pipewire.log" 2>&1 &
echo \$! >"$base/pipewire.pid"
for i in \$(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
wireplumber >>"$logs/wireplumber.log" 2>&1 &
echo \$! >"$base/wireplumber.pid"
for i in \$(seq 1 200); do pw-cli ls Client 2>/dev/null | grep -qi wireplumber && exit 0; sleep 0.05; done
exit 1
EOF
chmod +x "$base/restart.sh"
export ZELVO_PW_RESTART="$base/restart.sh"
export ZELVO_PW_PID="$base/pipewire.pid"

# In the background so that a signal to this script is handled at once rather than after the
# command ends; with job control on while it starts, so it does not ignore SIGINT as background
# commands of a script otherwise do.
set -m
"$@" <&0 &
cmd_pid=$!
set +m
wait "$cmd_pid"
rc=$?
cmd_pid=""
exit "$rc"
