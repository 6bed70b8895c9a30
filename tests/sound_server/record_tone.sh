#!/usr/bin/env bash
# Inside a private PipeWire: publishes the microphone node with a 1 kHz tone and records it with
# pw-record by the node's name, as a desktop recorder would. The recording must hold the tone at
# its level with no hole.
set -euo pipefail
tone_program="$1"
out="$(mktemp -d /tmp/zelvo-mic-XXXXXX)"
trap 'rm -rf "$out"' EXIT
"$tone_program" --hz 1000 --seconds 6 >"$out/tone.log" 2>&1 &
tone=$!
for _ in $(seq 1 100); do
  pw-cli ls Node 2>/dev/null | grep -q 'node.name = "zelvo_microphone"' && break
  sleep 0.05
done
timeout 2 pw-record --target zelvo_microphone --rate 48000 --channels 1 --format s16 \
  "$out/rec.wav" || true
kill "$tone" 2>/dev/null || true
# A stop on SIGTERM exits 0; anything else (a crash, a sanitizer's report) fails the test.
wait "$tone" || { echo "the tone program failed:" >&2; cat "$out/tone.log" >&2; exit 1; }
# 8000 peak → RMS 5657.
python3 "$(dirname "$0")/../support/wav_check.py" "$out/rec.wav" --hz 1000 --rms 5657 \
  --max-gap-ms 1 --min-seconds 1
