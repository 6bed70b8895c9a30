#!/usr/bin/env bash
# The demo: a simulated phone streams H.264 1280x720@30 over a private veth pair; the engine
# (driven by the reference host) finds it, connects, decodes, and hands the pictures to the
# camera source of slot 0, which saves a PNG snapshot. The camera source starts before the
# phone, so it first receives the engine's placeholder ("Looking for the phone"), saved beside
# the phone's snapshot. Ends with a summary; exits non-zero with the failing stage when
# something does not work.
#
# With "usb" first, the phone is attached "over USB" instead: it does not announce itself, and
# the engine finds it through adb (the adb stand-in built from tools/fake_adb plays one attached
# device and forwards its ports to the simulator).
#
# With "windows" first, the same with the Windows build under Wine instead: engine.dll loaded by
# reference_host.exe, camera_source.exe reading the channel, a phone found by multicast and an
# Android phone through adb.exe (scripts/demo-windows.sh, which says more).
#
# usage: scripts/demo.sh [usb|windows] [SECONDS]    (default 10; $BUILD_DIR selects the build folder,
#        $WINDOWS_BUILD_DIR the Windows one)
set -euo pipefail

if [ "${1:-}" = windows ]; then
  shift
  exec bash "$(dirname "$0")/demo-windows.sh" "$@"
fi

mode="${ZELVO_DEMO_MODE:-wifi}"
if [ "${1:-}" = usb ]; then
  mode=usb
  shift
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/demo-figures.sh"
build="${BUILD_DIR:-$root/build}"
seconds="${1:-10}"
out="$root/out"
logs="$out/demo"
snapshot="$out/demo-snapshot.png"
placeholder_snapshot="$out/demo-placeholder.png"

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

# ---------------------------------------------------------------------------------------------
# Outside the namespace: build, then run this script again inside a fresh network namespace.
if [ "${ZELVO_DEMO_INSIDE:-}" != 1 ]; then
  sim="$build/tools/phone_simulator/phone_simulator"
  host="$build/tools/reference_host/reference_host"
  source_tool="$build/tools/camera_source/camera_source"
  engine="$build/engine/libengine.so"
  fake_adb="$build/tools/fake_adb/adb"
  if [ -x "$sim" ] && [ -x "$host" ] && [ -x "$source_tool" ] && [ -f "$engine" ]; then
    echo "demo: updating the build in $build"
    ninja -C "$build" phone_simulator reference_host camera_source engine fake_adb \
      $(ninja -C "$build" -t targets all 2>/dev/null | grep -q '^microphone_host:' &&
        echo microphone_host) >/dev/null ||
      { echo "demo: FAILED at stage build: ninja failed in $build" >&2; exit 1; }
  else
    echo "demo: building into $build"
    bash "$root/scripts/build.sh" "$build" ||
      { echo "demo: FAILED at stage build: scripts/build.sh failed" >&2; exit 1; }
  fi
  for f in "$sim" "$host" "$source_tool" "$engine" "$fake_adb"; do
    [ -e "$f" ] || { echo "demo: FAILED at stage build: $f was not built" >&2; exit 1; }
  done
  mkdir -p "$logs"
  rm -f "$snapshot" "$placeholder_snapshot" "$logs"/*.log "$out/demo-microphone.wav"
  exec env ZELVO_DEMO_INSIDE=1 ZELVO_DEMO_MODE="$mode" BUILD_DIR="$build" \
    bash "$root/scripts/netns-run.sh" bash "$0" "$seconds"
fi

# ---------------------------------------------------------------------------------------------
# Inside the namespace. The audio path needs a sound server: run the rest next to a private
# PipeWire when one can start here, else without audio.
if [ -z "${ZELVO_DEMO_PIPEWIRE:-}" ]; then
  rc=0
  ZELVO_DEMO_PIPEWIRE=1 bash "$(dirname "$0")/pipewire-session.sh" bash "$0" "$seconds" || rc=$?
  [ "$rc" -ne 77 ] && exit "$rc"
  echo "demo: PipeWire cannot run here; the audio path is left out"
  ZELVO_DEMO_PIPEWIRE=0 exec bash "$0" "$seconds"
fi
sim="$build/tools/phone_simulator/phone_simulator"
host="$build/tools/reference_host/reference_host"
source_tool="$build/tools/camera_source/camera_source"
engine="$build/engine/libengine.so"
# The engine runs "adb" from PATH: the stand-in goes first in both modes, so the machine's adb
# server is never started (it would outlive the demo). It knows no device until the USB mode
# below describes one.
export PATH="$build/tools/fake_adb:$PATH"
unset FAKE_ADB_DIR

# This run's shared objects, settings and devices are its own.
scratch="$(mktemp -d /tmp/zelvo-demo-XXXXXX)"
export ZELVO_OBJECT_NAMESPACE="demo$$"
export XDG_CONFIG_HOME="$scratch/config"
export ZELVO_DEVICE_DIR="$scratch/devices"
mkdir -p "$XDG_CONFIG_HOME" "$ZELVO_DEVICE_DIR"

pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
  # Named objects of this run (the platform's names for its namespace).
  rm -f "/dev/shm/zelvo.$ZELVO_OBJECT_NAMESPACE."* \
    "/dev/shm/zelvo.u$(id -u).$ZELVO_OBJECT_NAMESPACE."*
}
trap cleanup EXIT

fail() {
  echo "demo: FAILED at stage $1: $2" >&2
  echo "demo: logs are in $logs" >&2
  exit 1
}

# wait_for FILE REGEX SECONDS [PID]: waits until a line of FILE matches and prints it; gives up
# early when PID has exited.
wait_for() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then
      grep -m1 -E "$2" "$1" 2>/dev/null && return 0
      return 1
    fi
    sleep 0.1
  done
  return 1
}

# ---- audio path: microphone host -> "Zelvo Microphone" in PipeWire -> pw-record ------------
mic_host="$build/tools/microphone_host/microphone_host"
recording="$out/demo-microphone.wav"
audio_on=0
mic_pid=""
rec_pid=""
# Before the engine opens: the instance takes the microphone it finds then.
audio_start_host() {
  if [ "$ZELVO_DEMO_PIPEWIRE" != 1 ] || [ ! -x "$mic_host" ]; then return 0; fi
  "$mic_host" --count 1 </dev/null >"$logs/microphone_host.log" 2>&1 &
  mic_pid=$!
  pids+=("$mic_pid")
  wait_for "$logs/microphone_host.log" '^ready' 20 "$mic_pid" >/dev/null ||
    fail microphone "the microphone host did not start (microphone_host.log)"
  audio_on=1
}
# Once the phone streams: record the microphone by name, as a desktop recorder would.
audio_start_recorder() {
  [ "$audio_on" = 1 ] || return 0
  local i
  for i in $(seq 1 100); do
    pw-cli ls Node 2>/dev/null | grep -q 'node.name = "zelvo_microphone"' && break
    sleep 0.05
  done
  pw-record --target zelvo_microphone --rate 48000 --channels 1 --format s16 "$recording" \
    >"$logs/pw-record.log" 2>&1 &
  rec_pid=$!
  pids+=("$rec_pid")
}
audio_stop() {
  [ "$audio_on" = 1 ] || return 0
  kill -INT "$rec_pid" 2>/dev/null || true
  wait "$rec_pid" 2>/dev/null || true
  kill -TERM "$mic_pid" 2>/dev/null || true
  wait "$mic_pid" 2>/dev/null || true
}
audio_summary() {
  if [ "$audio_on" != 1 ]; then
    echo "microphone:       not played (no PipeWire or no microphone host here)"
    return 0
  fi
  local figures
  figures="$(python3 "$root/tests/support/wav_check.py" "$recording" --hz 1000 --rms 5657 \
    --tolerance 0.1 2>&1 | head -n1)" || audio_failed=1
  echo "microphone:       \"Zelvo Microphone\" recorded by pw-record: $figures"
  echo "recording:        $recording"
}
audio_failed=0

audio_start_host

# 1. The camera source creates the channel of slot 0 and asks for 1280x720 RGB24 at 30 fps.
"$source_tool" --slot 0 --size 1280x720 --format rgb24 --fps 30 --seconds 0 --per-frame \
  --png "$snapshot" --first-png "$placeholder_snapshot" >"$logs/camera_source.log" 2>&1 &
source_pid=$!
pids+=("$source_pid")
wait_for "$logs/camera_source.log" '^channel ' 10 "$source_pid" >/dev/null ||
  fail camera-source "the camera source did not create its channel (camera_source.log)"

# 2. The phone: announces itself on veth1, offers H.264 only, and sends a tone as well. Over USB
#    it stays silent on the network and is reached only through the adb forwards.
if [ "$mode" = usb ]; then
  export FAKE_ADB_DIR="$scratch/adb"
  mkdir -p "$FAKE_ADB_DIR"
  printf 'List of devices attached\nDEMO0001\tdevice\n\n' >"$FAKE_ADB_DIR/devices"
  printf 'DEMO0001 4697 127.0.0.1:5697\nDEMO0001 4699 127.0.0.1:5699\n' >"$FAKE_ADB_DIR/targets"
  sim_where=(--bind4 127.0.0.1 --announce-port 5697 --port 5699 --no-announce)
else
  sim_where=(--iface veth1)
fi
"$sim" "${sim_where[@]}" --name "Demo phone" --formats 640x480@30,1280x720@30 --audio \
  --audio-hz 1000 --no-stdin \
  >"$logs/phone_simulator.log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_for "$logs/phone_simulator.log" '^ready' 10 "$sim_pid" >/dev/null ||
  fail phone-simulator "the simulator did not start (phone_simulator.log)"

# 3. The engine, through the reference host, one instance; commands through a pipe kept open.
mkfifo "$scratch/host.in"
"$host" --engine "$engine" --instances 1 <"$scratch/host.in" >"$logs/reference_host.log" 2>&1 &
host_pid=$!
pids+=("$host_pid")
exec 3>"$scratch/host.in"
wait_for "$logs/reference_host.log" '^ready' 15 "$host_pid" >/dev/null ||
  fail engine "the reference host did not open the engine (reference_host.log)"
grep -q '^status 0 0$' "$logs/reference_host.log" ||
  fail engine "instance 0 did not open: $(grep -m1 '^status 0' "$logs/reference_host.log" ||
    echo 'no status')"

phone_line="$(wait_for "$logs/reference_host.log" '^phone-list 0 ' 30 "$host_pid")" ||
  fail discovery "the engine did not list the phone within 30 s (reference_host.log)"
wait_for "$logs/phone_simulator.log" '^FormatRequest ' 20 "$sim_pid" >/dev/null ||
  fail connect "the engine did not connect and request a format (phone_simulator.log)"
wait_for "$logs/reference_host.log" '^status 0 3$' 20 "$host_pid" >/dev/null ||
  fail stream "the phone never reached Streaming (reference_host.log)"

audio_start_recorder
echo "demo: streaming; running for $seconds s"
if [ "$mode" = usb ]; then
  wait_for "$logs/reference_host.log" '^phone-list 0 .*\[USB\]' 20 "$host_pid" >/dev/null ||
    fail usb "the streaming phone was not listed as [USB] (reference_host.log)"
  echo "demo: the phone was found over USB through adb and is listed as [USB]"
fi
sleep "$seconds"

# 4. Stop in order: the camera source first (it writes the snapshot), then the engine, then
#    the phone (it prints its summary).
audio_stop
kill -TERM "$source_pid" 2>/dev/null || true
wait "$source_pid" 2>/dev/null || true
echo quit >&3 || true
exec 3>&-
wait "$host_pid" 2>/dev/null || true
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
pids=()

# 5. Summary.
sim_log="$logs/phone_simulator.log"
src_log="$logs/camera_source.log"
phone_id="$(awk '{print $4}' <<<"$phone_line")"
phone_hex="$(grep -m1 '^phone id=' "$sim_log" | sed -E 's/^phone id=([0-9a-f]+).*/\1/')"
phone_name="$(sed -E 's/^phone-list [0-9]+ [0-9]+ -?[0-9]+ "(.*)" [0-9]+$/\1/' <<<"$phone_line")"
demo_figures "$sim_log" "$src_log"

echo
echo "== demo summary"
echo "phone found:      \"$phone_name\", id text $phone_id (phone id $phone_hex)"
echo "codec:            $codec_name, capture $request"
echo "frames sent:      ${sent:-?} by the phone (and ${audio:-?} Opus audio packets of 20 ms)"
echo "frames received:  $frames decoded pictures by the camera source (1280x720 RGB24)"
echo "frame rate:       $fps fps at the camera source"
echo "latency:          capture to decoder intake avg $lat_avg ms, max $lat_max ms;" \
     "decode avg $dec_avg ms, present avg $pre_avg ms (from $fb FrameFeedback messages)"
echo "placeholder:      $placeholders pictures before the stream, snapshot $placeholder_snapshot"
echo "snapshot:         $snapshot"
audio_summary
echo "logs:             $logs"

[ "$frames" -gt 0 ] || fail frames "the camera source received no decoded picture ($src_log)"
[ -s "$snapshot" ] || fail snapshot "no snapshot was written ($src_log)"
[ "$placeholders" -gt 0 ] && [ -s "$placeholder_snapshot" ] ||
  fail placeholder "the camera source saw no placeholder before the stream ($src_log)"
[ "$audio_failed" = 0 ] || fail audio "the recording does not hold the phone's 1 kHz tone ($recording)"
echo "demo: OK"

# ---------------------------------------------------------------------------------------------
# 6. The same phone as a desktop camera through PipeWire (scripts/demo-pipewire.sh).
demo_pipewire() {
  local rc=0
  bash "$root/scripts/demo-pipewire.sh" "$build" "$out" "$logs" || rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "demo: the PipeWire part was skipped (PipeWire cannot run here; see above)"
  elif [ "$rc" -ne 0 ]; then
    exit 1
  fi
}
demo_pipewire
