#!/usr/bin/env python3
"""Writes the icons that the tests of the Windows icon layer load from their
own resources, in the classic bitmap form that the program's PNG icons do
not use:
  no-alpha.ico    16 x 16, 24 bits per pixel: no alpha, transparency in the mask
  monochrome.ico  16 x 16, 1 bit per pixel: no colour image at all
The pixels follow the pattern that tests/test_icons.h states.
usage: make_test_icons.py OUT_DIR"""
import os
import struct
import sys

SIZE = 16


def colour(x, y):
    """(red, green, blue) of pixel (x, y), top-left first."""
    return (x + y) * 8, y * 16, x * 16


def transparent(x, y):
    return (x + 2 * y) % 3 == 0


def ink(x, y):
    """The monochrome icon's image bit: a diagonal band."""
    return 1 if (x - y) % 5 == 0 else 0


def bits_rows(bit):
    """Rows bottom to top, one bit per pixel, each row padded to 32 bits."""
    rows = b""
    for y in reversed(range(SIZE)):
        value = 0
        for x in range(SIZE):
            value |= bit(x, y) << (31 - x)
        rows += struct.pack(">I", value)
    return rows


def ico(bit_count, colours, palette, image_rows, mask_rows):
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, bit_count, 0,
                         len(image_rows) + len(mask_rows), 0, 0, 0, 0)
    body = header + palette + image_rows + mask_rows
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, colours, 0, 1, bit_count, len(body), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + body


def main(out):
    os.makedirs(out, exist_ok=True)
    mask = bits_rows(lambda x, y: 1 if transparent(x, y) else 0)
    pixels = b""
    for y in reversed(range(SIZE)):
        for x in range(SIZE):
            red, green, blue = colour(x, y)
            pixels += bytes((blue, green, red))
    with open(os.path.join(out, "no-alpha.ico"), "wb") as f:
        f.write(ico(24, 0, b"", pixels, mask))
    black_white = bytes((0, 0, 0, 0, 255, 255, 255, 0))
    with open(os.path.join(out, "monochrome.ico"), "wb") as f:
        f.write(ico(1, 2, black_white, bits_rows(ink), bits_rows(lambda x, y: 0)))


if __name__ == "__main__":
    main(sys.argv[1])
