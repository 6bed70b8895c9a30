#!/usr/bin/env bash
# The demo with the Windows build, under Wine: reference_host.exe loads engine.dll, and
# camera_source.exe creates the channel of slot 0 and reads it through the Win32 named mapping
# and frame event. Two Linux phone simulators stream H.264: an Android phone "attached over USB",
# reached only through the forwards of adb.exe (the stand-in built for Windows, found by the
# engine on the Windows search path), and a phone announced by multicast on a private veth pair,
# streaming 1280x720 at 30 fps, whose picture the camera source saves as a PNG. The camera source
# starts first, so its first picture is the engine's placeholder ("Looking for the phone", drawn
# with GDI). Everything runs inside a fresh network namespace, in a Wine prefix of the run's own
# whose wineserver starts there too (Wine's sockets live where its server lives).
#
# Ends with the Linux demo's summary, the pictures checked (tests/support/picture_check.py), and
# no process left behind; exits non-zero with the failing stage when something does not work.
#
# usage: scripts/demo-windows.sh [--test] [SECONDS]     (default 10 s of the multicast phone)
#   --test   builds nothing and also fails when a process outlives the run (ctest: test_e2e_windows)
#   $BUILD_DIR          the Linux build with the phone simulator (default build/)
#   $WINDOWS_BUILD_DIR  the Windows build (default build-windows/)
#   $ZELVO_DEMO_OUT     where the snapshots and logs go (default out/)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/demo-figures.sh"
test_mode=0
if [ "${1:-}" = --test ]; then
  test_mode=1
  shift
fi
seconds="${1:-10}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [--test] [SECONDS]" >&2
  exit 2
fi
build="${BUILD_DIR:-$root/build}"
winbuild="${WINDOWS_BUILD_DIR:-$root/build-windows}"
out="${ZELVO_DEMO_OUT:-$root/out}"
logs="$out/demo-windows"
snapshot="$out/demo-windows-snapshot.png"
placeholder_snapshot="$out/demo-windows-placeholder.png"

sim="$build/tools/phone_simulator/phone_simulator"
host_exe="$winbuild/tools/reference_host/reference_host.exe"
source_exe="$winbuild/tools/camera_source/camera_source.exe"
adb_exe="$winbuild/tools/fake_adb/adb.exe"
engine_dll="$winbuild/engine/engine.dll"
template="$winbuild/wine-prefix"
# Debian's Python, which has the imaging library (a python3 earlier on PATH may not).
py=/usr/bin/python3
[ -x "$py" ] || py=python3

# ---------------------------------------------------------------------------------------------
# Outside the namespace: the programs, an X display (windows need one under Wine), the prefix
# to copy, then this script again inside a fresh network namespace.
if [ "${ZELVO_DEMO_INSIDE:-}" != 1 ]; then
  if [ "$test_mode" = 0 ]; then
    if [ -f "$build/build.ninja" ]; then
      ninja -C "$build" phone_simulator >/dev/null ||
        { echo "demo: FAILED at stage build: ninja failed in $build" >&2; exit 1; }
    else
      echo "demo: building the Linux tools into $build"
      bash "$root/scripts/build.sh" "$build" >/dev/null ||
        { echo "demo: FAILED at stage build: scripts/build.sh failed" >&2; exit 1; }
    fi
    if [ -f "$winbuild/build.ninja" ]; then
      ninja -C "$winbuild" engine reference_host camera_source fake_adb >/dev/null ||
        { echo "demo: FAILED at stage build: ninja failed in $winbuild" >&2; exit 1; }
    else
      echo "demo: building engine.dll and the Windows tools into $winbuild"
      bash "$root/scripts/build-windows.sh" "$winbuild" >/dev/null ||
        { echo "demo: FAILED at stage build: scripts/build-windows.sh failed" >&2; exit 1; }
    fi
  fi
  for f in "$sim" "$host_exe" "$source_exe" "$adb_exe" "$engine_dll"; do
    [ -e "$f" ] || { echo "demo: FAILED at stage build: $f was not built" >&2; exit 1; }
  done
  for tool in wine wineserver "$py" tesseract; do
    command -v "$tool" >/dev/null ||
      { echo "demo: FAILED at stage setup: '$tool' is missing (scripts/install-deps.sh, scripts/windows-deps.sh)" >&2; exit 1; }
  done
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
  fi
  # The build's prefix is the template each run copies; made once (it takes ~20 s).
  if [ ! -f "$template/system.reg" ]; then
    bash "$root/cmake/wine-run.sh" --start "$winbuild" && bash "$root/cmake/wine-run.sh" --stop "$winbuild"
  fi
  mkdir -p "$logs"
  rm -f "$snapshot" "$placeholder_snapshot" "$logs"/*.log
  exec env ZELVO_DEMO_INSIDE=1 bash "$root/scripts/netns-run.sh" bash "$0" "$@"
fi

# ---------------------------------------------------------------------------------------------
# Inside the namespace.
scratch="$(mktemp -d /tmp/zelvo-windemo-XXXXXX)"
prefix="$scratch/prefix"
# Windows programs read paths through Wine's Z: drive, which is the Linux root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Run with this run's prefix; the shell itself keeps no Wine variable, so a process found with
# it afterwards (see the end) is one this run left behind.
wine_env=(env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINEPATH="$(winpath "$(dirname "$adb_exe")")" FAKE_ADB_DIR="$(winpath "$scratch/adb")"
  ZELVO_OBJECT_NAMESPACE="windemo$$")

pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # Every Windows process of the prefix (adb.exe forwarders and Wine's own services included).
  "${wine_env[@]}" wineserver -k 2>/dev/null || true
  "${wine_env[@]}" wineserver -w 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "demo: FAILED at stage $1: $2" >&2
  echo "demo: logs are in $logs" >&2
  exit 1
}

# The lines of FILE that match REGEX; Windows programs end their lines with CR LF.
matching() { tr -d '\r' 2>/dev/null <"$1" | grep -E "$2" || true; }
count() { matching "$1" "$2" | wc -l; }
# wait_for FILE REGEX SECONDS [PID [AFTER]]: waits until a line of FILE matches (beyond the
# first AFTER matching lines) and prints it; gives up early when PID has exited.
wait_for() {
  local deadline=$((SECONDS + $3)) after="${5:-0}" line gone=0
  while :; do
    [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null && gone=1
    line="$(matching "$1" "$2" | sed -n "$((after + 1))p")"
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    if [ "$gone" = 1 ] || [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
    sleep 0.1
  done
}

# The prefix: a copy of the build's (hard links: nothing is copied; Wine replaces its registry
# files whole, so the template stays as it is), and its own wineserver, started here.
cp -al "$template" "$prefix" 2>/dev/null || cp -a "$template" "$prefix" ||
  fail setup "cannot copy the Wine prefix $template"
"${wine_env[@]}" wineserver -p || fail setup "the wineserver did not start"

# 1. The phones (Linux). The Android phone listens on loopback only and announces nothing: the
#    engine reaches it through adb.exe, which plays one attached device and forwards its ports.
mkdir -p "$scratch/adb"
printf 'List of devices attached\r\nWINDEMO01\tdevice\r\n\r\n' >"$scratch/adb/devices"
printf 'WINDEMO01 4697 127.0.0.1:5697\nWINDEMO01 4699 127.0.0.1:5699\n' >"$scratch/adb/targets"
"$sim" --bind4 127.0.0.1 --announce-port 5697 --port 5699 --no-announce --name "Android phone" \
  --formats 640x480@30 --no-stdin >"$logs/android_simulator.log" 2>&1 &
android_pid=$!
pids+=("$android_pid")
"$sim" --iface veth1 --name "Demo phone" --formats 640x480@30,1280x720@30 --no-stdin --verbose \
  >"$logs/phone_simulator.log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_for "$logs/android_simulator.log" '^ready' 10 "$android_pid" >/dev/null ||
  fail phone-simulator "the Android phone's simulator did not start (android_simulator.log)"
wait_for "$logs/phone_simulator.log" '^ready' 10 "$sim_pid" >/dev/null ||
  fail phone-simulator "the simulator did not start (phone_simulator.log)"
id_of() { matching "$1" '^phone id=' | head -n1 | sed -E 's/.* id_text=(-?[0-9]+).*/\1/'; }
android_id="$(id_of "$logs/android_simulator.log")"
network_id="$(id_of "$logs/phone_simulator.log")"

# 2. The camera source creates the channel of slot 0 and asks for 1280x720 RGB24 at 30 fps.
"${wine_env[@]}" wine "$source_exe" --slot 0 --size 1280x720 --format rgb24 --fps 30 --seconds 0 \
  --per-frame --png "$(winpath "$snapshot")" --first-png "$(winpath "$placeholder_snapshot")" \
  --stop-file "$(winpath "$scratch/stop-source")" >"$logs/camera_source.log" 2>&1 &
source_pid=$!
pids+=("$source_pid")
wait_for "$logs/camera_source.log" '^channel ' 30 "$source_pid" >/dev/null ||
  fail camera-source "camera_source.exe did not create its channel (camera_source.log)"

# 3. The engine, through the reference host, one instance; commands through a pipe kept open.
mkfifo "$scratch/host.in"
"${wine_env[@]}" wine "$host_exe" --instances 1 <"$scratch/host.in" >"$logs/reference_host.log" 2>&1 &
host_pid=$!
pids+=("$host_pid")
exec 3>"$scratch/host.in"
host_log="$logs/reference_host.log"
wait_for "$host_log" '^ready' 30 "$host_pid" >/dev/null ||
  fail engine "reference_host.exe did not open engine.dll (reference_host.log)"
[ "$(count "$host_log" '^status 0 0$')" -gt 0 ] ||
  fail engine "instance 0 did not open: $(matching "$host_log" '^status 0' | head -n1)"
wait_for "$logs/camera_source.log" '^frame ' 20 "$source_pid" >/dev/null ||
  fail placeholder "the camera source received no picture before the phones (camera_source.log)"

# 4. The first phone found streams; the Android phone is then chosen (if it was not the first)
#    and streams over the adb forwards.
wait_for "$host_log" '^status 0 3$' 30 "$host_pid" >/dev/null ||
  fail stream "no phone reached Streaming (reference_host.log)"
if [ "$(count "$logs/android_simulator.log" '^FormatRequest ')" -eq 0 ]; then
  echo "select 0 $android_id" >&3
fi
wait_for "$host_log" "^phone-list 0 [0-9]+ $android_id \"Android phone \\[USB\\]\" 1$" 30 "$host_pid" >/dev/null ||
  fail adb "the Android phone was not streaming over USB (reference_host.log, adb log $scratch/adb/log)"
wait_for "$logs/android_simulator.log" '^FrameFeedback ' 20 "$android_pid" >/dev/null ||
  fail adb "the engine decoded nothing from the Android phone (android_simulator.log)"
echo "demo: the Android phone streamed through adb.exe's forwards, listed as [USB]"

# 5. The phone found by multicast: chosen, it streams 1280x720 at 30 fps for $seconds s.
requests="$(count "$logs/phone_simulator.log" '^FormatRequest ')"
streaming="$(count "$host_log" '^status 0 3$')"
echo "select 0 $network_id" >&3
wait_for "$logs/phone_simulator.log" '^FormatRequest ' 30 "$sim_pid" "$requests" >/dev/null ||
  fail connect "the engine did not connect to the multicast phone (phone_simulator.log)"
wait_for "$host_log" '^status 0 3$' 20 "$host_pid" "$streaming" >/dev/null ||
  fail stream "the multicast phone never reached Streaming (reference_host.log)"
phone_line="$(wait_for "$host_log" "^phone-list 0 [0-9]+ $network_id \"Demo phone \\[WiFi\\]\" 1$" 20 "$host_pid")" ||
  fail discovery "the multicast phone was not listed as streaming over WiFi (reference_host.log)"
echo "demo: streaming; running for $seconds s"
sleep "$seconds"

# 6. Stop in order: the camera source first (it writes the snapshot), then the engine, then
#    the phones (they print their summaries), then every Windows process of the prefix.
# end PID: waits up to 20 s for it to exit, then kills it.
end() {
  for _ in $(seq 1 200); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
touch "$scratch/stop-source"
end "$source_pid"
echo quit >&3 || true
exec 3>&-
end "$host_pid"
kill -TERM "$sim_pid" "$android_pid" 2>/dev/null || true
end "$sim_pid"
end "$android_pid"
pids=()
"${wine_env[@]}" wineserver -k 2>/dev/null || true
"${wine_env[@]}" wineserver -w 2>/dev/null || true
cp "$scratch/adb/log" "$logs/adb.log" 2>/dev/null || true
sed -i 's/\r$//' "$logs"/*.log

# 7. Summary.
sim_log="$logs/phone_simulator.log"
src_log="$logs/camera_source.log"
phone_id="$(awk '{print $4}' <<<"$phone_line")"
phone_hex="$(matching "$sim_log" '^phone id=' | head -n1 | sed -E 's/^phone id=([0-9a-f]+).*/\1/')"
phone_name="$(sed -E 's/^phone-list [0-9]+ [0-9]+ -?[0-9]+ "(.*)" [0-9]+$/\1/' <<<"$phone_line")"
demo_figures "$sim_log" "$src_log"
android_frames="$(matching "$logs/android_simulator.log" '^summary ' | head -n1 |
  sed -E 's/.*frames=([0-9]+).*/\1/')"
picture_result="$("$py" "$root/tests/support/picture_check.py" phone "$snapshot" 1280 720 2>&1)" &&
  picture_ok=1 || picture_ok=0
placeholder_result="$("$py" "$root/tests/support/picture_check.py" placeholder \
  "$placeholder_snapshot" 1280 720 2>&1)" && placeholder_ok=1 || placeholder_ok=0

echo
echo "== demo summary (engine.dll under $(wine --version 2>/dev/null || echo Wine))"
echo "phone found:      \"$phone_name\", id text $phone_id (phone id $phone_hex), by multicast"
echo "codec:            $codec_name, capture $request"
echo "frames sent:      ${sent:-?} by the phone (no audio: no microphone driver under Wine)"
echo "frames received:  $frames decoded pictures by camera_source.exe (1280x720 RGB24), $stream_frames of them from this phone"
echo "frame rate:       $fps fps at the camera source"
echo "latency:          capture to decoder intake avg $lat_avg ms, max $lat_max ms;" \
     "decode avg $dec_avg ms, present avg $pre_avg ms (from $fb FrameFeedback messages)"
echo "placeholder:      $placeholders pictures before the stream, snapshot $placeholder_snapshot"
echo "                  $placeholder_result"
echo "snapshot:         $snapshot"
echo "                  $picture_result"
echo "android over adb: \"Android phone [USB]\", ${android_frames:-?} frames sent through adb.exe's forwards"
echo "microphone:       not played (the microphone driver is not built for Windows)"
echo "logs:             $logs"

[ "$stream_frames" -gt 0 ] || fail frames "the camera source received no picture from the multicast phone ($src_log)"
[ "$request" = "1280x720@30" ] && [ "$codec" = 1 ] ||
  fail format "the multicast phone was asked for $codec_name $request, not H.264 1280x720@30 ($sim_log)"
[ "$picture_ok" = 1 ] || fail snapshot "$picture_result"
[ "$placeholders" -gt 0 ] || fail placeholder "the camera source saw no placeholder before the stream ($src_log)"
[ "$placeholder_ok" = 1 ] || fail placeholder "$placeholder_result"
if [ "$test_mode" = 1 ]; then
  # Nothing of this run may be left: no process carries its prefix.
  left="$(grep -lsz "^WINEPREFIX=$prefix\$" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | tr '\n' ' ')"
  [ -z "$left" ] || fail cleanup "processes left behind: $left"
fi
echo "demo: OK"
