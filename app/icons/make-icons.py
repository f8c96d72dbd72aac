#!/usr/bin/env python3
"""Draws the application icon (two rings joined by a bar on a rounded
square) at the sizes the program carries, as 8-bit RGBA PNG files.
Run once by hand when the drawing changes; the PNGs are committed."""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
BACKGROUND = (37, 99, 235)
FOREGROUND = (255, 255, 255)


def coverage(size, x, y):
    """(background alpha, foreground alpha) of the pixel centre, in 0..1, with 4x4 supersampling."""
    bg = fg = 0.0
    n = 4
    for sy in range(n):
        for sx in range(n):
            u = (x + (sx + 0.5) / n) / size  # 0..1
            v = (y + (sy + 0.5) / n) / size
            r = 0.2  # corner radius
            dx = max(abs(u - 0.5) - (0.5 - r), 0)
            dy = max(abs(v - 0.5) - (0.5 - r), 0)
            if dx * dx + dy * dy <= r * r:
                bg += 1
                ring = False
                for cx in (0.32, 0.68):
                    d = math.hypot(u - cx, v - 0.5)
                    ring = ring or abs(d - 0.14) <= 0.045
                bar = 0.42 <= u <= 0.58 and abs(v - 0.5) <= 0.045
                if ring or bar:
                    fg += 1
    return bg / (n * n), fg / (n * n)


def png(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            bg, fg = coverage(size, x, y)
            rgb = [round(b * (1 - fg / max(bg, 1e-9)) + f * (fg / max(bg, 1e-9)))
                   for b, f in zip(BACKGROUND, FOREGROUND)]
            row += bytes(rgb + [round(bg * 255)])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for s in SIZES:
        with open(f"{folder}/icon-{s}.png", "wb") as f:
            f.write(png(s))
