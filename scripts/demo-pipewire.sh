#!/usr/bin/env bash
# The demo's PipeWire part: the phone as a desktop camera. Inside the demo's network namespace
# it starts a private PipeWire with its session manager (scripts/pipewire-session.sh: private
# runtime folder, private session D-Bus, no hardware), pipewire_camera (node "Zelvo Camera"),
# the phone simulator and the engine, then a desktop client (GStreamer's pipewiresrc) saves a
# snapshot from "Zelvo Camera" at 1280x720.
#
# usage (from scripts/demo.sh, inside its namespace): scripts/demo-pipewire.sh BUILD OUT_DIR LOGS
# exits 0 on success, 77 when PipeWire cannot run here, 1 with the failing stage otherwise.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
out="$2"
logs="$3"
snapshot="$out/demo-pipewire-snapshot.png"

if [ "${ZELVO_PW_INSIDE:-}" != 1 ]; then
  ninja -C "$build" pipewire_camera fake_adb >/dev/null ||
    { echo "demo (PipeWire): FAILED at stage build: pipewire_camera" >&2; exit 1; }
  command -v gst-launch-1.0 >/dev/null ||
    { echo "demo (PipeWire): skipped: gst-launch-1.0 is not installed" >&2; exit 77; }
  rm -f "$snapshot"
  exec env ZELVO_PW_INSIDE=1 ZELVO_PW_LOG_DIR="$logs" \
    bash "$root/scripts/pipewire-session.sh" bash "$0" "$@"
fi

camera="$build/tools/pipewire_camera/pipewire_camera"
sim="$build/tools/phone_simulator/phone_simulator"
host="$build/tools/reference_host/reference_host"
engine="$build/engine/libengine.so"
# The engine runs "adb" from PATH: the stand-in (no devices) keeps the machine's adb server,
# which would outlive the demo, from being started.
export PATH="$build/tools/fake_adb:$PATH"
unset FAKE_ADB_DIR
export ZELVO_OBJECT_NAMESPACE="${ZELVO_OBJECT_NAMESPACE:-demo$$}pw"
scratch="$(mktemp -d /tmp/zelvo-demo-pw-XXXXXX)"

pids=()
cleanup() {
  exec 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
  rm -f "/dev/shm/zelvo.$ZELVO_OBJECT_NAMESPACE."* \
    "/dev/shm/zelvo.u$(id -u).$ZELVO_OBJECT_NAMESPACE."*
}
trap cleanup EXIT

fail() {
  echo "demo (PipeWire): FAILED at stage $1: $2" >&2
  echo "demo (PipeWire): logs are in $logs" >&2
  exit 1
}

wait_for() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# 1. The camera: channel of slot 0 and the PipeWire node "Zelvo Camera".
"$camera" --slots 0 >"$logs/pipewire_camera.log" 2>&1 &
pids+=($!)
wait_for "$logs/pipewire_camera.log" '^connected' 15 >/dev/null ||
  fail pipewire-camera "the node was not published (pipewire_camera.log)"

# 2. The phone and the engine, as in the main part.
"$sim" --iface veth1 --name "Demo phone" --formats 640x360@30,640x480@30,1280x720@30 --no-stdin \
  >"$logs/pipewire_phone.log" 2>&1 &
pids+=($!)
wait_for "$logs/pipewire_phone.log" '^ready' 10 >/dev/null ||
  fail phone-simulator "the simulator did not start (pipewire_phone.log)"
mkfifo "$scratch/host.in"
"$host" --engine "$engine" --instances 1 <"$scratch/host.in" >"$logs/pipewire_host.log" 2>&1 &
pids+=($!)
exec 4>"$scratch/host.in"
wait_for "$logs/pipewire_host.log" '^status 0 3$' 40 >/dev/null ||
  fail stream "the phone never reached Streaming (pipewire_host.log)"

# 3. A desktop app picks "Zelvo Camera" and asks for 1280x720; the last of 60 pictures is kept.
timeout 60 gst-launch-1.0 -q pipewiresrc target-object="Zelvo Camera" num-buffers=60 \
  ! video/x-raw,format=YUY2,width=1280,height=720 ! videoconvert ! pngenc \
  ! multifilesink location="$scratch/snap-%03d.png" max-files=1 \
  >"$logs/pipewire_consumer.log" 2>&1 ||
  fail consumer "pipewiresrc did not receive 60 pictures (pipewire_consumer.log)"
last="$(ls "$scratch"/snap-*.png 2>/dev/null | tail -n1)"
[ -n "$last" ] || fail snapshot "the consumer wrote no picture"
cp "$last" "$snapshot"

echo quit >&4 || true
exec 4>&-

format="$(grep -m1 '^format slot=0' "$logs/pipewire_camera.log" || echo 'none')"
request="$(grep '^FormatRequest ' "$logs/pipewire_phone.log" | grep 'width=1280 height=720' | tail -n1 |
  sed -E 's/.*width=([0-9]+) height=([0-9]+) rate=([0-9.]+).*/\1x\2@\3/')"
echo
echo "== PipeWire camera"
echo "node:             \"Zelvo Camera\" (Video/Source), consumer gst-launch-1.0 pipewiresrc"
echo "consumer format:  ${format#format slot=0 }"
echo "phone asked for:  ${request:-no 1280x720 request}"
echo "snapshot:         $snapshot"
echo "demo (PipeWire): OK"
