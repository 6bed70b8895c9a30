#!/usr/bin/env python3
"""Checks the camera source's PNG snapshots.

usage: picture_check.py phone SNAPSHOT.png WIDTH HEIGHT
       picture_check.py placeholder SNAPSHOT.png WIDTH HEIGHT

phone:       the picture is WIDTHxHEIGHT and shows the phone simulator's four quadrant colours
             at the quadrant centres (a quarter and three quarters of the width and height),
             within what encoding, scaling and colour conversion move them.
placeholder: the engine's placeholder: a black picture whose text band (the 50 rows from half
             the height down) reads "Looking for the phone", read back with tesseract.

Prints one line of what it found; exits 1 when a check fails.
"""
import io
import subprocess
import sys

from PIL import Image, ImageOps

TOLERANCE = 45
QUADRANTS = (("red", (220, 40, 40)), ("green", (40, 200, 60)), ("blue", (40, 60, 220)),
             ("white", (230, 230, 230)))
PLACEHOLDER_TEXT = "Looking for the phone"


def near(p, c):
    return all(abs(a - b) <= TOLERANCE for a, b in zip(p, c))


def load(path, width, height):
    picture = Image.open(path).convert("RGB")
    if picture.size != (width, height):
        raise SystemExit(f"{path}: {picture.size[0]}x{picture.size[1]}, not {width}x{height}")
    return picture


def check_phone(picture):
    w, h = picture.size
    px = picture.load()
    seen = []
    for q, (name, colour) in enumerate(QUADRANTS):
        p = px[int(w * (0.25 if q % 2 == 0 else 0.75)), int(h * (0.25 if q < 2 else 0.75))]
        if not near(p, colour):
            raise SystemExit(f"phone picture: the {name} quadrant is {p}, not near {colour}")
        seen.append(f"{name} {p}")
    print("phone picture: the four quadrants are right: " + ", ".join(seen))


def check_placeholder(picture):
    w, h = picture.size
    grey = ImageOps.grayscale(picture)
    # Black around the text band and the small picture above it.
    corners = [grey.getpixel((x, y)) for x, y in ((2, 2), (w - 3, 2), (2, h - 3), (w - 3, h - 3))]
    if max(corners) > 16:
        raise SystemExit(f"placeholder: corners {corners} are not black")
    band = grey.crop((0, h // 2, w, min(h, h // 2 + 50)))
    # Light text on black, a few pixels high: enlarged and inverted, tesseract reads it.
    band = ImageOps.invert(band.resize((band.size[0] * 3, band.size[1] * 3), Image.LANCZOS))
    out = io.BytesIO()
    band.save(out, format="PNG")
    text = subprocess.run(["tesseract", "stdin", "stdout", "--psm", "7"], input=out.getvalue(),
                          capture_output=True, check=False).stdout.decode("utf-8", "replace")
    squeezed = "".join(text.split()).lower()
    if "".join(PLACEHOLDER_TEXT.split()).lower() not in squeezed:
        raise SystemExit(f"placeholder: the text band reads {text.strip()!r}, "
                         f"not {PLACEHOLDER_TEXT!r}")
    print(f"placeholder: black, and the text band reads {text.strip()!r}")


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("phone", "placeholder"):
        raise SystemExit(__doc__)
    picture = load(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    (check_phone if sys.argv[1] == "phone" else check_placeholder)(picture)


if __name__ == "__main__":
    main()
