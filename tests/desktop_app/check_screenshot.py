#!/usr/bin/env python3
"""Checks the desktop app's screenshot and a PipeWire client's picture.

usage: check_screenshot.py SCREENSHOT.png CLIENT.rgb WIDTH HEIGHT NAME

The screenshot must show the simulator's test picture in the preview (its red, green and blue
quadrants, each a real area and in their places: red top left, green top right, blue bottom
left) and NAME drawn in the window (read back with tesseract left of the preview). The client's
raw RGB picture must show the same quadrant colours at the quadrant centres.
"""
import subprocess
import sys

from PIL import Image, ImageOps

TOLERANCE = 45
QUADRANTS = {"red": (220, 40, 40), "green": (40, 200, 60), "blue": (40, 60, 220),
             "white": (230, 230, 230)}


def near(p, c):
    return all(abs(a - b) <= TOLERANCE for a, b in zip(p, c))


def check_screenshot(path, name):
    shot = Image.open(path).convert("RGB")
    w, h = shot.size
    small = shot.resize((w // 4, h // 4), Image.NEAREST)  # every 4th pixel is plenty
    px = small.load()
    found = {}
    for key in ("red", "green", "blue"):
        xs, ys = [], []
        for y in range(small.size[1]):
            for x in range(small.size[0]):
                if near(px[x, y], QUADRANTS[key]):
                    xs.append(x)
                    ys.append(y)
        share = len(xs) / (small.size[0] * small.size[1])
        if share < 0.01:
            raise SystemExit(f"preview: only {share:.2%} of the screen is the {key} quadrant")
        found[key] = (sum(xs) / len(xs) * 4, sum(ys) / len(ys) * 4, min(xs) * 4)
    r, g, b = found["red"], found["green"], found["blue"]
    if not (r[0] < g[0] and r[1] < b[1] and abs(r[1] - g[1]) < h * 0.05):
        raise SystemExit(f"preview: quadrants out of place: {found}")
    print(f"preview: quadrants at red {r[:2]}, green {g[:2]}, blue {b[:2]}")

    left = int(min(r[2], b[2]))
    side = shot.crop((0, 0, max(left, 1), h)).resize((max(left, 1) * 2, h * 2), Image.LANCZOS)
    side = ImageOps.grayscale(side)
    text = subprocess.run(["tesseract", "stdin", "stdout", "--psm", "11"], input=_png(side),
                          capture_output=True, check=False).stdout.decode("utf-8", "replace")
    if name.lower() not in text.replace(" ", "").lower():
        raise SystemExit(f"window: {name!r} is not drawn; read: {text.strip()!r}")
    print(f"window: {name!r} is drawn")


def _png(image):
    import io
    out = io.BytesIO()
    image.save(out, format="PNG")
    return out.getvalue()


def check_client(path, width, height):
    data = open(path, "rb").read()
    if len(data) != width * height * 3:
        raise SystemExit(f"client: {len(data)} bytes, not a {width}x{height} RGB picture")
    for q, key in enumerate(("red", "green", "blue", "white")):
        x = int(width * (0.25 if q % 2 == 0 else 0.75))
        y = int(height * (0.25 if q < 2 else 0.75))
        at = (y * width + x) * 3
        p = tuple(data[at:at + 3])
        if not near(p, QUADRANTS[key]):
            raise SystemExit(f"client: {key} quadrant is {p}")
    print("client: the four quadrants are right")


def main():
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    check_client(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    check_screenshot(sys.argv[1], sys.argv[5])


if __name__ == "__main__":
    main()
