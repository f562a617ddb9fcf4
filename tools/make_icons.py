#!/usr/bin/env python3
"""Draws the four time-control icons (play, pause, faster, slower) as 24 x 24 RGBA PNGs.

Run from the repository root: python3 tools/make_icons.py
Writes src/simulator/gui/icons/{play,pause,speed_up,speed_down}.png with the standard library only.
"""

import os
import struct
import zlib

SIZE = 24
INK = (40, 60, 90, 255)
CLEAR = (0, 0, 0, 0)


def triangle(px, py, x0, x1, y_mid, half, pointing_right):
    """Whether pixel centre (px, py) lies in a triangle whose tip points right or left."""
    if not (x0 <= px <= x1):
        return False
    t = (px - x0) / float(x1 - x0)
    if not pointing_right:
        t = 1.0 - t
    reach = half * (1.0 - t)
    return abs(py - y_mid) <= reach


def play(px, py):
    return triangle(px, py, 6, 19, 12, 8, True)


def pause(px, py):
    return 6 <= py <= 18 and (6 <= px <= 10 or 14 <= px <= 18)


def speed_up(px, py):
    return triangle(px, py, 3, 12, 12, 7, True) or triangle(px, py, 12, 21, 12, 7, True)


def speed_down(px, py):
    return triangle(px, py, 3, 12, 12, 7, False) or triangle(px, py, 12, 21, 12, 7, False)


def png(shape):
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # filter: none
        for x in range(SIZE):
            row.extend(INK if shape(x + 0.5, y + 0.5) else CLEAR)
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = os.path.join("src", "simulator", "gui", "icons")
    os.makedirs(out, exist_ok=True)
    for name, shape in (("play", play), ("pause", pause),
                        ("speed_up", speed_up), ("speed_down", speed_down)):
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(png(shape))


if __name__ == "__main__":
    main()
