#!/usr/bin/env bash
# Inside a private PipeWire: a writer that keeps pace feeds the microphone node a 1 kHz tone in
# 10 ms steps, as the microphone host's capture loop does, and a recorder records 8 s of it.
# After its first second the recording must hold the tone without a discontinuity that the
# machine's own lateness does not explain: the node trims no sample from a writer that keeps pace.
# usage: record_steady_tone.sh TONE_PROGRAM RECORDER
set -euo pipefail
tone_program="$1"
recorder="$2"
out="$(mktemp -d /tmp/zelvo-mic-XXXXXX)"
trap 'rm -rf "$out"' EXIT
"$tone_program" --hz 1000 --seconds 12 >"$out/tone.log" 2>&1 &
tone=$!
for _ in $(seq 1 100); do
  pw-cli ls Node 2>/dev/null | grep -q 'node.name = "zelvo_microphone"' && break
  sleep 0.05
done
"$recorder" --target zelvo_microphone --seconds 8 --out "$out/rec.wav" >"$out/recorder.log" 2>&1 ||
  { echo "the recorder failed:" >&2; cat "$out/recorder.log" >&2; exit 1; }
kill "$tone" 2>/dev/null || true
wait "$tone" || { echo "the tone program failed:" >&2; cat "$out/tone.log" >&2; exit 1; }
cat "$out/tone.log" "$out/recorder.log"
# Each cycle the machine ran late may leave a hole: the node's late cycles and underruns, and
# the cycles the recorder itself missed; each lasting surplus the node cut leaves one cut.
# Nothing else may break the tone.
count() { sed -n "s/^\(.* \)\{0,1\}$1=\([0-9]*\).*/\2/p" "$out/tone.log" "$out/recorder.log"; }
allowed=$(( $(count underruns) + $(count late-cycles) + $(count recorder-late-cycles) + $(count trims) ))
python3 "$(dirname "$0")/../support/wav_check.py" "$out/rec.wav" --hz 1000 --min-seconds 2 \
  --max-breaks "$allowed" --skip 1
