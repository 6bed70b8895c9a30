#!/usr/bin/env bash
# Latency of engine.dll under Wine against libengine.so, in one run: VideoData sent -> picture
# ready in the channel, as the consumer sees it.
#
# Rows alternate between the two builds (Linux, Wine, Linux, Wine, ...), so both meet the
# machine in the same state. Each row is a fresh set of processes inside one network namespace:
# a phone simulator announcing itself on veth1 and streaming H.264 1280x720 at 30 fps, the
# reference host loading the engine (reference_host / reference_host.exe) and the camera source
# asking for 1280x720 YUY2 (camera_source / camera_source.exe), which notes when it takes each
# picture. The simulator notes when it hands each VideoData message to the socket; both use the
# wall clock, which Wine programs read from the same Linux clock, and the pictures are matched
# by their tags. The first second of each row is left out (connection, key picture, warm-up).
#
# usage: bench/end_to_end/wine_latency.sh [ROWS_PER_BUILD [SECONDS_PER_ROW]]   (default 3 10)
#   $BUILD_DIR          the Linux build (default build/)
#   $WINDOWS_BUILD_DIR  the Windows build (default build-windows/)
#   $ZELVO_BENCH_LOGS   a folder to keep each row's logs in
#   $ZELVO_BENCH_SIZE   the stream's and the camera source's size (default 1280x720)
# Prints one line per row and the medians with their ratio, and the machine's load.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
rows="${1:-3}"
seconds="${2:-10}"
size="${ZELVO_BENCH_SIZE:-1280x720}"
build="${BUILD_DIR:-$root/build}"
winbuild="${WINDOWS_BUILD_DIR:-$root/build-windows}"

if [ "${ZELVO_BENCH_INSIDE:-}" != 1 ]; then
  for f in "$build/tools/phone_simulator/phone_simulator" "$build/tools/reference_host/reference_host" \
           "$build/tools/camera_source/camera_source" "$build/tools/fake_adb/adb" \
           "$winbuild/tools/reference_host/reference_host.exe" \
           "$winbuild/tools/camera_source/camera_source.exe" "$winbuild/tools/fake_adb/adb.exe" \
           "$winbuild/engine/engine.dll" "$winbuild/wine-prefix/system.reg"; do
    [ -e "$f" ] || { echo "wine_latency: $f is missing (build both trees; ctest -L windows makes the prefix)" >&2; exit 1; }
  done
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
  fi
  exec env ZELVO_BENCH_INSIDE=1 bash "$root/scripts/netns-run.sh" bash "$0" "$@"
fi

scratch="$(mktemp -d /tmp/zelvo-winlatency-XXXXXX)"
prefix="$scratch/prefix"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
wine_env=(env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINEPATH="$(winpath "$winbuild/tools/fake_adb")")
# The Linux engine's adb is the stand-in (no devices), so the machine's adb server never starts.
linux_env=(env -u FAKE_ADB_DIR PATH="$build/tools/fake_adb:$PATH")
export ZELVO_OBJECT_NAMESPACE="winlat$$"
export XDG_CONFIG_HOME="$scratch/config" ZELVO_DEVICE_DIR="$scratch/devices"
mkdir -p "$XDG_CONFIG_HOME" "$ZELVO_DEVICE_DIR"

pids=()
stop_all() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
  "${wine_env[@]}" wineserver -k 2>/dev/null || true
  "${wine_env[@]}" wineserver -w 2>/dev/null || true
  if [ -n "${ZELVO_BENCH_LOGS:-}" ]; then
    mkdir -p "$ZELVO_BENCH_LOGS" && cp -r "$scratch"/linux-* "$scratch"/wine-* "$ZELVO_BENCH_LOGS"/ 2>/dev/null || true
  fi
  rm -rf "$scratch"
  rm -f "/dev/shm/zelvo.$ZELVO_OBJECT_NAMESPACE."* "/dev/shm/zelvo.u$(id -u).$ZELVO_OBJECT_NAMESPACE."*
}
trap cleanup EXIT

wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qE "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

cp -al "$winbuild/wine-prefix" "$prefix" 2>/dev/null || cp -a "$winbuild/wine-prefix" "$prefix"
"${wine_env[@]}" wineserver -p
"${wine_env[@]}" wine cmd /c exit 0 >/dev/null 2>&1

# run_row BUILD N: one row; leaves phone.log and source.log in $scratch/BUILD-N.
run_row() {
  local which="$1" dir="$scratch/$1-$2"
  local -a host source
  mkdir -p "$dir"
  if [ "$which" = linux ]; then
    host=("${linux_env[@]}" "$build/tools/reference_host/reference_host")
    source=("${linux_env[@]}" "$build/tools/camera_source/camera_source" --stop-file "$dir/stop")
  else
    host=("${wine_env[@]}" wine "$winbuild/tools/reference_host/reference_host.exe")
    source=("${wine_env[@]}" wine "$winbuild/tools/camera_source/camera_source.exe"
            --stop-file "$(winpath "$dir/stop")")
  fi
  "$build/tools/phone_simulator/phone_simulator" --iface veth1 --name "Latency phone" \
    --formats "$size@30" --no-stdin --verbose >"$dir/phone.log" 2>&1 &
  pids+=($!)
  "${source[@]}" --slot 0 --size "$size" --format yuy2 --fps 30 --seconds 0 --stamps \
    >"$dir/source.log" 2>&1 &
  pids+=($!)
  wait_for "$dir/phone.log" '^ready' 20 && wait_for "$dir/source.log" '^channel ' 30 ||
    { echo "wine_latency: $which row $2 did not start" >&2; exit 1; }
  mkfifo "$dir/host.in"
  "${host[@]}" --instances 1 <"$dir/host.in" >"$dir/host.log" 2>&1 &
  pids+=($!)
  exec 3>"$dir/host.in"
  # The stream has begun once the engine answers a picture (the placeholder came before).
  wait_for "$dir/phone.log" '^FrameFeedback ' 60 ||
    { echo "wine_latency: $which row $2: no picture decoded" >&2; exit 1; }
  sleep "$seconds"
  touch "$dir/stop"
  wait_for "$dir/source.log" '^frames ' 20 || true
  echo quit >&3 || true
  exec 3>&-
  sleep 1
  stop_all
}

load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
for n in $(seq 1 "$rows"); do
  run_row linux "$n"
  run_row wine "$n"
done
load_end="$(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$scratch" "$rows" "$load_start" "$load_end" <<'EOF'
import os, re, statistics, sys

scratch, rows, load_start, load_end = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def fields(line):
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)

def row(which, n):
    d = os.path.join(scratch, f"{which}-{n}")
    sent = {}
    for line in open(os.path.join(d, "phone.log")):
        if line.startswith("VideoData "):
            f = fields(line)
            if "sent_at" in f:
                sent[f["tag_bits"]] = float(f["sent_at"])
    first = min(sent.values()) if sent else 0
    lat = []
    for line in open(os.path.join(d, "source.log")):
        if line.startswith("stamp "):
            f = fields(line)
            t = sent.get(f["tag_bits"])
            if t is not None and t - first >= 1.0:
                lat.append((float(f["seen"]) - t) * 1000)
    return lat

def describe(lat):
    lat = sorted(lat)
    p90 = lat[int(len(lat) * 0.9)] if lat else 0
    return f"median {statistics.median(lat):6.2f} ms  p90 {p90:6.2f} ms  ({len(lat)} pictures)"

every = {"linux": [], "wine": []}
for n in range(1, rows + 1):
    for which in ("linux", "wine"):
        lat = row(which, n)
        if not lat:
            sys.exit(f"wine_latency: {which} row {n} matched no picture")
        every[which] += lat
        print(f"row {n} {which:5s}  {describe(lat)}")
linux, wine = statistics.median(every["linux"]), statistics.median(every["wine"])
print(f"libengine.so (Linux)   {describe(every['linux'])}")
print(f"engine.dll (Wine)      {describe(every['wine'])}")
print(f"ratio Wine / Linux     {wine / linux:.2f} (medians)")
print(f"load average           {load_start} at the start, {load_end} at the end ({os.cpu_count()} CPUs)")
EOF
