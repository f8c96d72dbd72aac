#!/usr/bin/env python3
"""Writes the bytes of one 1080p RGBA frame (1920 x 1080 x 4) with a fixed pattern."""
import sys

size = 1920 * 1080 * 4
pattern = bytes((i * 7) % 251 for i in range(251))
data = (pattern * (size // len(pattern) + 1))[:size]
with open(sys.argv[1], "wb") as f:
    f.write(data)
