#!/usr/bin/env bash
# Inside a private PipeWire: a writer that keeps pace feeds the microphone node a 1 kHz tone in
# 10 ms steps, as the microphone host's capture loop does, and pw-record records 8 s of it. After
# its first second the recording must hold the tone without a discontinuity that the machine's
# own lateness does not explain: the node trims no sample from a writer that keeps pace.
set -euo pipefail
tone_program="$1"
out="$(mktemp -d /tmp/zelvo-mic-XXXXXX)"
trap 'rm -rf "$out"' EXIT
"$tone_program" --hz 1000 --seconds 12 >"$out/tone.log" 2>&1 &
tone=$!
for _ in $(seq 1 100); do
  pw-cli ls Node 2>/dev/null | grep -q 'node.name = "zelvo_microphone"' && break
  sleep 0.05
done
timeout 8 pw-record --target zelvo_microphone --rate 48000 --channels 1 --format s16 \
  "$out/rec.wav" || true
kill "$tone" 2>/dev/null || true
wait "$tone" || { echo "the tone program failed:" >&2; cat "$out/tone.log" >&2; exit 1; }
cat "$out/tone.log"
# Each cycle the machine ran late (the node's late cycles and underruns) may leave a hole, two
# discontinuities, and each lasting surplus it leaves behind one trim; nothing else may break
# the tone.
count() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" "$out/tone.log"; }
allowed=$(( 2 * ($(count underruns) + $(count late-cycles)) + $(count trims) ))
python3 "$(dirname "$0")/../support/wav_check.py" "$out/rec.wav" --hz 1000 --min-seconds 2 \
  --max-breaks "$allowed" --skip 1
