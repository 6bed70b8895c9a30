#!/usr/bin/env bash
# scripts/pipewire-session.sh ended from outside, after its PipeWire was restarted, ends its
# command and every daemon it started, the restarted pipewire and wireplumber included, at once.
# usage: session_leaves_nothing.sh PATH/TO/pipewire-session.sh   (exit 77: PipeWire cannot run)
set -uo pipefail
session="$1"
work="$(mktemp -d /tmp/zelvo-pw-session-XXXXXX)"
trap 'rm -rf "$work"' EXIT

running() {  # PID: alive and not a zombie
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat:0:1}" != Z ]
}

bash "$session" bash -c '
  "$ZELVO_PW_RESTART" || exit 1
  cat "$ZELVO_PW_PID" >"$0/pipewire.pid"
  cat "$(dirname "$ZELVO_PW_PID")/wireplumber.pid" >"$0/wireplumber.pid"
  echo $$ >"$0/command.pid"
  exec sleep 120' "$work" </dev/null &
session_pid=$!

for _ in $(seq 1 600); do
  [ -s "$work/command.pid" ] && break
  if ! kill -0 "$session_pid" 2>/dev/null; then
    wait "$session_pid"
    rc=$?
    [ "$rc" = 77 ] && exit 77
    echo "FAIL: the session ended early (status $rc)" >&2
    exit 1
  fi
  sleep 0.05
done
[ -s "$work/command.pid" ] || { echo "FAIL: the restart inside the session did not finish" >&2; exit 1; }

kill -TERM "$session_pid"
for _ in $(seq 1 300); do
  running "$session_pid" || break
  sleep 0.05
done
failed=0
if running "$session_pid"; then
  echo "FAIL: the session is still running 15 s after SIGTERM" >&2
  failed=1
  kill -KILL "$session_pid" 2>/dev/null
fi
wait "$session_pid" 2>/dev/null
for what in command pipewire wireplumber; do
  pid="$(cat "$work/$what.pid")"
  if running "$pid"; then
    echo "FAIL: $what ($pid) was left running" >&2
    kill -KILL "$pid" 2>/dev/null
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "PASS: nothing left running"
exit "$failed"
