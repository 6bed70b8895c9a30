#!/usr/bin/env python3
"""Checks a recorded 16-bit mono WAV file holds a steady tone: its frequency, level and the
longest hole once the sound has started and, with --max-breaks, the events that broke it after the
first --skip seconds of sound (runs of samples that break the sine recurrence s[n+1] = 2 cos(w)
s[n] - s[n-1], as a dropped, repeated or silenced sample does). Prints one line of figures; exits 1 when
a check fails.

usage: wav_check.py FILE [--hz F] [--rms R] [--tolerance 0.05] [--max-gap-ms MS] [--min-seconds S]
                    [--max-breaks N --skip S]
"""
import argparse
import math
import struct
import sys
import wave


def main():
    p = argparse.ArgumentParser()
    p.add_argument("file")
    p.add_argument("--hz", type=float)
    p.add_argument("--rms", type=float)
    p.add_argument("--tolerance", type=float, default=0.05)
    p.add_argument("--max-gap-ms", type=float)
    p.add_argument("--min-seconds", type=float, default=0.5)
    p.add_argument("--max-breaks", type=int)
    p.add_argument("--skip", type=float, default=1.0)
    a = p.parse_args()

    with wave.open(a.file) as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            print(f"{a.file}: not 16-bit mono")
            return 1
        rate = w.getframerate()
        frames = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
    start = next((i for i, v in enumerate(samples) if abs(v) > 200), None)
    if start is None:
        print(f"{a.file}: silence only ({len(samples)} samples)")
        return 1
    # Leave out the fade at the very end of a recording that was stopped.
    sound = samples[start:]
    seconds = len(sound) / rate
    rms = math.sqrt(sum(v * v for v in sound) / len(sound))
    rising = sum(1 for x, y in zip(sound, sound[1:]) if x < 0 <= y)
    hz = rising / seconds if seconds else 0
    run = longest = 0
    for v in sound:
        run = run + 1 if abs(v) < 50 else 0
        longest = max(longest, run)
    gap_ms = 1000.0 * longest / rate
    print(f"seconds={seconds:.2f} hz={hz:.1f} rms={rms:.0f} longest_gap_ms={gap_ms:.2f} "
          f"sound_starts_at={start / rate:.3f}s rate={rate}")
    ok = seconds >= a.min_seconds
    if a.hz is not None:
        ok &= abs(hz - a.hz) <= a.tolerance * a.hz
    if a.rms is not None:
        ok &= abs(rms - a.rms) <= a.tolerance * a.rms
    if a.max_gap_ms is not None:
        ok &= gap_ms <= a.max_gap_ms
    if a.max_breaks is not None and a.hz is not None:
        breaks = discontinuities(samples, start + int(a.skip * rate), len(samples) - rate // 100,
                                 2 * math.cos(2 * math.pi * a.hz / rate))
        times = " ".join("%.3f" % ((b - start) / rate) for b in breaks[:20])
        # One hole or cut breaks the sine at both its edges and sometimes between: breaks closer
        # than 25 ms (two of the node's cycles) are one event.
        events = sum(1 for i, b in enumerate(breaks) if i == 0 or b - breaks[i - 1] > rate // 40)
        print(f"{len(breaks)} discontinuities in {events} events after the first {a.skip:g} s of sound"
              + (f" (at {times}{' ...' if len(breaks) > 20 else ''} s)" if breaks else ""))
        ok &= events <= a.max_breaks
    return 0 if ok else 1


def discontinuities(s, first, last, c, threshold=200.0):
    breaks = []
    n = max(first, 2)
    while n < last:
        if abs(s[n] - (c * s[n - 1] - s[n - 2])) > threshold:
            breaks.append(n)
            n += 4  # one break, not its echo in the next samples
        else:
            n += 1
    return breaks


if __name__ == "__main__":
    sys.exit(main())
