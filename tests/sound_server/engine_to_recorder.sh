#!/usr/bin/env bash
# The whole audio chain on real parts, inside a network namespace and a private PipeWire:
# phone simulator (Opus tone, 1 kHz) -> engine (reference host) -> microphone device request ->
# driver FIFO -> capture stream (microphone host) -> PipeWire node -> pw-record. The recording
# must hold the tone at the simulator's level with no hole once it starts (a lost 20 ms packet
# shows; a few milliseconds of scheduling delay on a loaded machine do not, nor the microphone
# host coming late for the sound server, which the host reports).
# Then the microphone host dies while the engine streams: video keeps going; when the host is
# back, the next stream start (the phone connecting again) takes the microphone again.
# usage: engine_to_recorder.sh BUILD_DIR
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
sim="$build/tools/phone_simulator/phone_simulator"
ref="$build/tools/reference_host/reference_host"
source_tool="$build/tools/camera_source/camera_source"
mic_host="$build/tools/microphone_host/microphone_host"
engine="$build/engine/libengine.so"

work="$(mktemp -d /tmp/zelvo-audio-e2e-XXXXXX)"
# The adb stand-in first: the engine must never start the machine's adb server.
export PATH="$build/tools/fake_adb:$PATH" && unset FAKE_ADB_DIR
export ZELVO_OBJECT_NAMESPACE="audio$$"
export XDG_CONFIG_HOME="$work/config"
export ZELVO_DEVICE_DIR="$work/devices"
mkdir -p "$XDG_CONFIG_HOME" "$ZELVO_DEVICE_DIR"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f "/dev/shm/zelvo.$ZELVO_OBJECT_NAMESPACE."* \
    "/dev/shm/zelvo.u$(id -u).$ZELVO_OBJECT_NAMESPACE."*
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $1" >&2
  # Its counters (packets missed, sound-server underruns) tell a lost packet from a late cycle;
  # it prints them when asked to stop. At most 5 s: the clean-up kills it anyway.
  if [ -n "${mic_pid:-}" ] && kill -TERM "$mic_pid" 2>/dev/null; then
    wait_for "$work/mic_host.log" '^stopped ' 5 || true
  fi
  for f in "$work"/*.log; do echo "--- $f" >&2; tail -n 20 "$f" >&2; done
  exit 1
}
wait_for() {  # FILE REGEX SECONDS
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -q -E "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_mic_host() {
  "$mic_host" --count 1 >"$work/mic_host.log" 2>&1 </dev/null &
  mic_pid=$!
  pids+=("$mic_pid")
  wait_for "$work/mic_host.log" '^ready' 20 || fail "the microphone host did not start"
}

start_mic_host
"$source_tool" --slot 0 --size 640x480 --format rgb24 --fps 30 --seconds 0 --per-frame \
  >"$work/camera_source.log" 2>&1 &
pids+=($!)
wait_for "$work/camera_source.log" '^channel ' 10 || fail "no camera channel"
start_sim() {
  "$sim" --iface veth1 --name "Audio phone" --formats 640x480@30 --audio --audio-hz 1000 \
    --no-stdin >"$work/sim.log" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for "$work/sim.log" '^ready' 10 || fail "the simulator did not start"
}
# The node exists once the host has connected; record it by name as a desktop recorder would.
# 8000 peak -> RMS 5657; Opus keeps the level within a few per cent.
record_and_check() {
  for _ in $(seq 1 100); do
    pw-cli ls Node 2>/dev/null | grep -q 'node.name = "zelvo_microphone"' && break
    sleep 0.05
  done
  local late_before late_after max_gap=19
  late_before="$(grep -c '^late ' "$work/mic_host.log" || true)"
  timeout 3 pw-record --target zelvo_microphone --rate 48000 --channels 1 --format s16 "$1" ||
    true
  sleep 0.2  # the host reports a dry cycle within 100 ms
  late_after="$(grep -c '^late ' "$work/mic_host.log" || true)"
  if [ "$late_after" -gt "$late_before" ]; then
    # The host came late on a loaded machine: the sound server found the node dry (it then
    # restarts with a period queued beyond the cycle) or the node missed a cycle. The hole is the
    # lateness plus up to two 10 ms periods, not lost audio, which comes through the driver as
    # silence and leaves the node full.
    max_gap=30
    echo "the microphone host came late during $(basename "$1"): holes up to $max_gap ms allowed"
  fi
  python3 "$here/../support/wav_check.py" "$1" --hz 1000 --rms 5657 --tolerance 0.1 \
    --max-gap-ms "$max_gap" --min-seconds 1 ||
    fail "the recording $(basename "$1") does not hold the tone"
}
start_sim
mkfifo "$work/ref.in"
"$ref" --engine "$engine" --instances 1 <"$work/ref.in" >"$work/ref.log" 2>&1 &
pids+=($!)
exec 3>"$work/ref.in"
wait_for "$work/ref.log" '^ready' 15 || fail "the engine did not open"
wait_for "$work/ref.log" '^status 0 3$' 40 || fail "the phone never streamed"
echo "audio 0" >&3
wait_for "$work/ref.log" '^audio-disabled 0 0$' 5 || fail "the instance has no microphone"

record_and_check "$work/rec.wav"

# The microphone host stalls for 5 s while the engine streams: the pictures keep coming (the
# engine's audio writer waits, not the connection that carries the video). The longest wait for a new frame is printed; it fails only far above
# the frame interval, as this is seen by polling the camera source's log.
frames="$work/camera_source.log"
kill -STOP "$mic_pid"
stall_frames="$(grep -c '^frame' "$frames" || true)"
longest_ms=0
last_count="$(grep -c '^frame' "$frames" || true)"
last_change="$(date +%s%N)"
stall_end=$((SECONDS + 5))
while [ "$SECONDS" -lt "$stall_end" ]; do
  count="$(grep -c '^frame' "$frames" || true)"
  now="$(date +%s%N)"
  if [ "$count" != "$last_count" ]; then
    last_count="$count"
    last_change="$now"
  fi
  waited=$(( (now - last_change) / 1000000 ))
  [ "$waited" -gt "$longest_ms" ] && longest_ms="$waited"
  sleep 0.01
done
kill -CONT "$mic_pid"
echo "while the microphone host was stopped for 5 s: $(( $(grep -c '^frame' "$frames") - stall_frames ))" \
  "frames, the longest wait for one $longest_ms ms"
[ "$longest_ms" -lt 1000 ] || fail "video stalled with the microphone host ($longest_ms ms)"

# The microphone host dies while the engine streams: only the audio is lost.
kill -KILL "$mic_pid"
wait "$mic_pid" 2>/dev/null || true
frames_before="$(grep -c '^frame' "$work/camera_source.log" || true)"
sleep 1
frames_after="$(grep -c '^frame' "$work/camera_source.log" || true)"
[ "$frames_after" -gt "$((frames_before + 10))" ] ||
  fail "video stopped with the microphone host ($frames_before -> $frames_after frames)"
grep -q '^status 0 1$' "$work/ref.log" && fail "the phone failed with the microphone host"
echo "video frames while the microphone host was gone: $((frames_after - frames_before))"

start_mic_host
kill -TERM "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
streams="$(grep -c '^status 0 3$' "$work/ref.log")"
start_sim
deadline=$((SECONDS + 60))
until [ "$(grep -c '^status 0 3$' "$work/ref.log")" -gt "$streams" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the phone did not stream again"
  sleep 0.1
done
sleep 1  # past the connection's start (decoder set-up on the message thread)
record_and_check "$work/rec2.wav"
echo "OK"
