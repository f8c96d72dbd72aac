#!/usr/bin/env python3
"""Decodes the icon PNGs into a C++ source of RGBA pixels, so that the test
program can compare the icons that Windows loads with the images they were
made from. Takes 8-bit RGBA, non-interlaced PNGs only.
usage: png_pixels.py OUT.cpp IMAGE.png..."""
import struct
import sys
import zlib


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG image")
    at, header, idat = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]:
            raise SystemExit(f"{path}: bad CRC in {kind!r}")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        at += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    if (depth, colour_type, interlace) != (8, 6, 0):
        raise SystemExit(f"{path}: not an 8-bit RGBA image without interlacing")
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    out, previous = bytearray(), bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(a, b, c)) & 0xFF
            elif kind != 0:
                raise SystemExit(f"{path}: unknown filter {kind}")
        out += line
        previous = line
    return width, height, bytes(out)


def main(out, images):
    lines = ["// Written by png_pixels.py from the icon PNGs; do not edit.",
             '#include "png_pixels.h"', "", "namespace qerno::windows_resources {", "namespace {"]
    table = []
    for n, path in enumerate(images):
        width, height, rgba = decode(path)
        lines.append(f"const std::uint8_t kImage{n}[] = {{")
        for at in range(0, len(rgba), 32):
            lines.append("    " + ",".join(str(v) for v in rgba[at:at + 32]) + ",")
        lines.append("};")
        table.append(f"    {{{width}, {height}, kImage{n}}},")
    lines += ["const PngPixels kAll[] = {"] + table + ["};", "}  // namespace", "",
              "const std::span<const PngPixels> kIconPngs = kAll;", "",
              "}  // namespace qerno::windows_resources", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
