#!/usr/bin/python3
"""Draws the placeholder picture: a phone on a black background with a magnifying glass
circling it and its signal arcs pulsing, 132 x 86 pixels, 17 frames of 100 ms, GIF89a.

Usage: scripts/make-placeholder-gif.py [OUT]   (default engine/resources/placeholder.gif)
Needs python3-pil. The output is deterministic, so remaking it gives the same bytes.
"""
import math
import os
import sys

from PIL import Image, ImageDraw

WIDTH, HEIGHT, FRAMES = 132, 86, 17

# Index 0 is never drawn: the engine's decoder treats it as transparent until a graphic control
# extension names another index, so the artwork keeps black and every colour elsewhere.
PALETTE = [
    (255, 0, 255),    # 0 unused
    (0, 0, 0),        # 1 background
    (200, 200, 210),  # 2 phone body
    (40, 60, 90),     # 3 phone screen
    (90, 200, 255),   # 4 bright arc
    (30, 70, 100),    # 5 dim arc
    (235, 150, 40),   # 6 magnifier rim and handle
    (150, 200, 230),  # 7 lens glint
    (120, 120, 130),  # 8 phone button
]


def draw_frame(k):
    im = Image.new("P", (WIDTH, HEIGHT), 1)
    flat = [c for rgb in PALETTE for c in rgb]
    im.putpalette(flat + [0] * (768 - len(flat)))
    d = ImageDraw.Draw(im)

    # The phone.
    d.rounded_rectangle((52, 16, 80, 70), radius=5, fill=2)
    d.rectangle((55, 22, 77, 61), fill=3)
    d.ellipse((63, 63, 69, 68), fill=8)

    # Signal arcs above the phone's corner; one more lights up each frame.
    lit = k % 4
    for i in range(3):
        r = 8 + 7 * i
        d.arc((80 - r, 16 - r, 80 + r, 16 + r), start=280, end=350, fill=4 if i < lit else 5, width=3)

    # The magnifying glass on an ellipse around the phone.
    a = 2 * math.pi * k / FRAMES
    cx = 66 + 44 * math.cos(a)
    cy = 44 + 24 * math.sin(a)
    r = 11
    d.line((cx + 7, cy + 7, cx + 17, cy + 17), fill=6, width=4)
    d.ellipse((cx - r, cy - r, cx + r, cy + r), outline=6, width=3)
    d.arc((cx - 6, cy - 6, cx + 6, cy + 6), start=190, end=250, fill=7, width=2)
    return im


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "engine", "resources", "placeholder.gif")
    frames = [draw_frame(k) for k in range(FRAMES)]
    frames[0].save(out, save_all=True, append_images=frames[1:], duration=100, loop=0,
                   optimize=False, disposal=1)


if __name__ == "__main__":
    main()
