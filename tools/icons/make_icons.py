#!/usr/bin/env python3
"""Draws the program's glyph (a capsule with a dot, on a rounded square) into
the PNG sizes the bundle installs. Run from the repository root:
    python3 tools/icons/make_icons.py
"""
import math
import struct
import zlib

BACKGROUND = (38, 44, 64)
CAPSULE = (244, 236, 220)
DOT = (232, 120, 72)


def coverage(inside, x, y, samples=4):
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def rounded_rect(cx, cy, hw, hh, r):
    def inside(x, y):
        dx = max(abs(x - cx) - (hw - r), 0.0)
        dy = max(abs(y - cy) - (hh - r), 0.0)
        return dx * dx + dy * dy <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def draw(size):
    s = size / 32.0
    layers = [
        (rounded_rect(16 * s, 16 * s, 15 * s, 15 * s, 7 * s), BACKGROUND),
        (rounded_rect(16 * s, 16 * s, 11 * s, 5.5 * s, 5.5 * s), CAPSULE),
        (circle(21.5 * s, 16 * s, 3 * s), DOT),
    ]
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            r = g = b = 0.0
            a = 0.0
            for inside, colour in layers:
                c = coverage(inside, x, y)
                if c == 0:
                    continue
                # "over" compositing with straight alpha
                na = c + a * (1 - c)
                r = (colour[0] * c + r * a * (1 - c)) / na
                g = (colour[1] * c + g * a * (1 - c)) / na
                b = (colour[2] * c + b * a * (1 - c)) / na
                a = na
            row += bytes([round(r), round(g), round(b), round(a * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
    with open("icons/" + name, "wb") as f:
        f.write(png(size, draw(size)))
