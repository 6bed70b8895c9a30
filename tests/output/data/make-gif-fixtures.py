#!/usr/bin/python3
"""Writes the GIF decoder's test files with Pillow's encoder, each next to the pictures that were
drawn into it (<name>.rgb: every frame as width x height x 3 bytes, top row first;
pil_noise_interlaced.gif holds pil_noise's picture).

Palette index 0 is never drawn (the decoder treats it as transparent until a graphic control
extension names another index), so each file must decode to exactly what was drawn.
Run from anywhere; writes beside this script. Needs python3-pil.
"""
import os
import random

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def palette(n, rng):
    colours = [(255, 0, 255)] + [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(n - 1)]
    flat = [c for rgb in colours for c in rgb]
    return colours, flat + [0] * (768 - len(flat))


def indexed(w, h, pixels, flat):
    im = Image.new("P", (w, h))
    im.putpalette(flat)
    im.putdata(pixels)
    return im


def write(name, frames, colours, w, h, pictures=True, **options):
    if len(frames) > 1:
        options.update(save_all=True, append_images=frames[1:])
    frames[0].save(os.path.join(HERE, name + ".gif"), optimize=False, **options)
    if not pictures:
        return
    with open(os.path.join(HERE, name + ".rgb"), "wb") as f:
        for im in frames:
            f.write(bytes(c for i in im.getdata() for c in colours[i]))


def animation(rng):
    """Three frames of 40 x 24 with 8 colours: noise with a solid band (long runs), then two
    frames that change only a rectangle each, so the encoder writes smaller images."""
    w, h = 40, 24
    colours, flat = palette(8, rng)
    first = [rng.randrange(1, 8) if not 8 <= y < 12 else 3 for y in range(h) for x in range(w)]
    second = list(first)
    for y in range(4, 14):
        for x in range(10, 30):
            second[y * w + x] = rng.randrange(1, 8)
    third = list(second)
    for y in range(18, 22):
        for x in range(2, 9):
            third[y * w + x] = 7
    frames = [indexed(w, h, p, flat) for p in (first, second, third)]
    return frames, colours, w, h


def main():
    rng = random.Random(11)
    frames, colours, w, h = animation(rng)
    write("pil_animation", frames, colours, w, h, duration=[50, 120, 200], loop=0, disposal=1)
    # Enough different pixels in 255 colours to fill the 4096-entry code table; once as rows in
    # order, once interlaced (Pillow interlaces single pictures only).
    w, h = 96, 64
    colours, flat = palette(256, rng)
    noise = indexed(w, h, [rng.randrange(1, 256) for _ in range(w * h)], flat)
    for interlace in (0, 1):
        write("pil_noise" + ("_interlaced" if interlace else ""), [noise], colours, w, h,
              pictures=not interlace, interlace=interlace)


if __name__ == "__main__":
    main()
