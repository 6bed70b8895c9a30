#!/usr/bin/env bash
# Zelvo Webcam end to end, on real parts: the phone simulator in this network namespace, the app
# (which starts pipewire_camera and microphone_host, then the engine) on a private Xvfb next to a
# private PipeWire, and a PipeWire client (gst-launch-1.0 pipewiresrc) on "Zelvo Camera".
# Waits until the window lists the phone and shows its picture, takes a screenshot and checks
# it (the phone's name drawn, the simulator's quadrant colours in the preview), checks that the
# client gets pictures at the same time, then closes the app and checks nothing is left:
# no node, no channel, no process.
#
# Run by ctest under scripts/netns-run.sh and scripts/pipewire-session.sh:
#   desktop_e2e.sh BUILD_DIR      ($ZELVO_E2E_SCREENSHOT: where to keep the screenshot;
#                                  $ZELVO_E2E_APP: another zelvo-webcam, e.g. an installed one)
# exit 0 passed, 77 skipped (a tool is missing, or no private PipeWire), 1 failed.
set -uo pipefail

build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
app="${ZELVO_E2E_APP:-$build/tools/desktop_app/zelvo-webcam}"
appdir="$(dirname "$(readlink -f "$app")")"
sim="$build/tools/phone_simulator/phone_simulator"

skip() { echo "desktop e2e: SKIP: $*" >&2; exit 77; }
[ -n "${ZELVO_PW_RESTART:-}" ] || skip "no private PipeWire (run under scripts/pipewire-session.sh)"
# Debian's python3 (python3-pil), not whatever python3 comes first on PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
for tool in Xvfb gst-launch-1.0 import tesseract "$py" pw-cli; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
done
"$py" -c 'import PIL' 2>/dev/null || skip "python3-pil is not installed"
[ -x "$app" ] || skip "the app was not built (libgtk-4-dev missing?)"

scratch="$(mktemp -d /tmp/zelvo-desktop-e2e-XXXXXX)"
export ZELVO_OBJECT_NAMESPACE="da$$"
export XDG_CONFIG_HOME="$scratch/config" ZELVO_DEVICE_DIR="$scratch/devices"
mkdir -p "$XDG_CONFIG_HOME" "$ZELVO_DEVICE_DIR"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$scratch"
  rm -f /dev/shm/zelvo."$ZELVO_OBJECT_NAMESPACE".* /dev/shm/zelvo.u"$(id -u)"."$ZELVO_OBJECT_NAMESPACE".*
}
trap cleanup EXIT

fail() {
  echo "desktop e2e: FAILED: $*" >&2
  for f in "$scratch"/*.log; do echo "--- $f"; tail -n 40 "$f"; done >&2
  exit 1
}

# Waits until a line matching the pattern is in the file; no fixed sleeps beyond the poll.
wait_for() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -q -E "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# True when PipeWire lists a node matching the pattern. The listing is read whole first: with
# pipefail, grep -q leaving early would make pw-cli die of SIGPIPE and the match count as none.
has_node() {
  local nodes
  nodes="$(pw-cli ls Node 2>/dev/null || true)"
  grep -q -E "$1" <<<"$nodes"
}
# Waits up to $2 s for such a node.
wait_for_node() {
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    has_node "$1" && return 0
    sleep 0.1
  done
  return 1
}

# 1. A screen of our own.
exec 5>"$scratch/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
wait_for "$scratch/display" '^[0-9]+' 20 || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$scratch/display")"

# 2. The phone.
"$sim" --iface veth1 --name DeskPhone --picture test --formats 640x360@30,640x480@30,1280x720@30 \
  --no-stdin >"$scratch/phone.log" 2>&1 &
pids+=($!)
wait_for "$scratch/phone.log" '^ready' 20 || fail "the simulator did not start"

# 3. The app; software drawing keeps it light on a machine without a GPU. In a sanitizer build
# the leak check is off for the app: GTK, fontconfig and GLib keep their caches to the end.
# (Its helpers have their own suites under the sanitizers.)
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
GTK_A11Y=none GSK_RENDERER=cairo GDK_BACKEND=x11 "$app" --log >"$scratch/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
wait_for "$scratch/app.log" '^services-ready' 30 || fail "the app did not start its services"
wait_for "$scratch/app.log" '^pipewire 1' 30 || fail "the camera did not reach PipeWire"
wait_for "$scratch/app.log" '^status 0 3$' 60 || fail "the phone never streamed"
wait_for "$scratch/app.log" '^phone 0 [0-9]+ -?[0-9]+ "DeskPhone \[WiFi\]" 1$' 30 ||
  fail "the window never listed the phone as active"
wait_for "$scratch/app.log" '^preview [0-9]+x[0-9]+' 30 || fail "the preview never showed a picture"
wait_for_node '"Zelvo Microphone"' 10 || fail "no Zelvo Microphone node"

# 4. A desktop app on "Zelvo Camera" while the window shows the preview.
timeout 60 gst-launch-1.0 -q pipewiresrc target-object="Zelvo Camera" num-buffers=30 \
  ! video/x-raw,format=YUY2,width=640,height=360 ! videoconvert ! video/x-raw,format=RGB \
  ! multifilesink location="$scratch/client-%03d.rgb" max-files=2 \
  >"$scratch/client.log" 2>&1 || fail "the PipeWire client got no 30 pictures from Zelvo Camera"
client="$(ls "$scratch"/client-*.rgb | tail -n1)"

# 5. The screenshot, taken until it shows what it must (the first frames may still be drawing).
shot="$scratch/screenshot.png"
ok=0
for _ in $(seq 1 20); do
  import -display "$DISPLAY" -window root "$shot" 2>>"$scratch/import.log" &&
    "$py" "$here/check_screenshot.py" "$shot" "$client" 640 360 DeskPhone \
      >"$scratch/check.log" 2>&1 && { ok=1; break; }
  sleep 0.5
done
[ "$ok" = 1 ] || fail "the screenshot does not show the phone and its picture ($(tail -n3 "$scratch/check.log"))"
cat "$scratch/check.log"
# The window sits at the top left of the screen (no window manager): keep just the window.
if [ -n "${ZELVO_E2E_SCREENSHOT:-}" ]; then
  "$py" -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).crop((0, 0, 1000, 600)).save(sys.argv[2])' \
    "$shot" "$ZELVO_E2E_SCREENSHOT"
fi

# 6. Close the app as the window's close button does; everything must go with it.
kill -TERM "$app_pid"
for _ in $(seq 1 200); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$app_pid" 2>/dev/null && fail "the app did not exit within 10 s"
wait "$app_pid"; status=$?
[ "$status" = 0 ] || fail "the app exited with $status"
grep -q '^stopped' "$scratch/app.log" || fail "the app did not stop in order"
for _ in $(seq 1 50); do
  has_node '"Zelvo (Camera|Microphone)' || break
  sleep 0.1
done
has_node '"Zelvo (Camera|Microphone)' && fail "a Zelvo node is still in PipeWire"
ls /dev/shm/zelvo.*"$ZELVO_OBJECT_NAMESPACE".* >/dev/null 2>&1 && fail "channels left: $(ls /dev/shm | grep "$ZELVO_OBJECT_NAMESPACE")"
left="$(pgrep -f "$appdir/(pipewire_camera|microphone_host)" || true)"
[ -z "$left" ] && left="$(pgrep -f "zelvo-webcam --log" || true)"
[ -z "$left" ] || fail "processes left: $left"
echo "desktop e2e: OK"
