#!/usr/bin/env python3
"""Writes app/static/favicon.ico: the tooth of icon.svg on the navy square, as
16, 32 and 48 pixel PNG images inside one ICO file. Standard library only.

Run it again after changing the icon:  python3 scripts/make-favicon.py
"""
import os
import re
import struct
import zlib

# The tooth outline of icon.svg (24-unit box) and where it sits in the square.
TOOTH = ("M7 3c-2.5 0-4 2-4 4.5 0 2.3 1 3.8 1.6 6 .6 2.3.9 7.5 3 7.5 1.7 0 1.6-4.5 2.4-5.7"
         ".5-.7 1.5-.7 2 0 .8 1.2.7 5.7 2.4 5.7 2.1 0 2.4-5.2 3-7.5.6-2.2 1.6-3.7 1.6-6"
         "C21 5 19.5 3 17 3c-2 0-3 1.2-5 1.2S9 3 7 3z")
SCALE, CX, CY = 0.66, 12.0, 12.4
NAVY, ACCENT_A, ACCENT_B = (0x07, 0x1D, 0x3A), (0x42, 0xD4, 0xCE), (0x08, 0xBF, 0xC5)
RADIUS = 5.0


def path_points(d, steps=24):
    """Flattens an SVG path of M, C, c, S, s and z commands into a polygon."""
    toks = re.findall(r"[MmCcSsZz]|-?\d*\.?\d+", d)
    pts, i, cmd = [], 0, None
    x = y = 0.0
    last_ctrl = None

    def bez(p0, p1, p2, p3):
        for k in range(1, steps + 1):
            t = k / steps
            a, b, c, e = (1 - t) ** 3, 3 * (1 - t) ** 2 * t, 3 * (1 - t) * t * t, t ** 3
            pts.append((a * p0[0] + b * p1[0] + c * p2[0] + e * p3[0],
                        a * p0[1] + b * p1[1] + c * p2[1] + e * p3[1]))

    while i < len(toks):
        if toks[i].isalpha():
            cmd = toks[i]
            i += 1
            if cmd in "Zz":
                continue
        n = [float(v) for v in toks[i:i + {"M": 2, "m": 2, "C": 6, "c": 6, "S": 4, "s": 4}[cmd]]]
        i += len(n)
        if cmd in "Mm":
            x, y = (n[0], n[1]) if cmd == "M" else (x + n[0], y + n[1])
            pts.append((x, y))
            last_ctrl = None
            continue
        if cmd in "Cc":
            ox, oy = (0, 0) if cmd == "C" else (x, y)
            c1, c2, end = (ox + n[0], oy + n[1]), (ox + n[2], oy + n[3]), (ox + n[4], oy + n[5])
        else:
            ox, oy = (0, 0) if cmd == "S" else (x, y)
            c1 = (2 * x - last_ctrl[0], 2 * y - last_ctrl[1]) if last_ctrl else (x, y)
            c2, end = (ox + n[0], oy + n[1]), (ox + n[2], oy + n[3])
        bez((x, y), c1, c2, end)
        last_ctrl = c2
        x, y = end
    return pts


def inside(poly, px, py):
    hit = False
    j = len(poly) - 1
    for k, (xi, yi) in enumerate(poly):
        xj, yj = poly[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            hit = not hit
        j = k
    return hit


def in_rounded_square(x, y):
    r = RADIUS
    dx = max(r - x, 0, x - (24 - r))
    dy = max(r - y, 0, y - (24 - r))
    return 0 <= x <= 24 and 0 <= y <= 24 and dx * dx + dy * dy <= r * r


def render(size, poly, ss=5):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) * 24 / size
                    y = (py + (sy + 0.5) / ss) * 24 / size
                    if not in_rounded_square(x, y):
                        continue
                    tx = (x - CX) / SCALE + 12
                    ty = (y - CY) / SCALE + 12
                    if inside(poly, tx, ty):
                        t = min(max((x + y) / 48, 0), 1)
                        col = [a + (b - a) * t for a, b in zip(ACCENT_A, ACCENT_B)]
                    else:
                        col = NAVY
                    acc[0] += col[0]
                    acc[1] += col[1]
                    acc[2] += col[2]
                    acc[3] += 255
            n = ss * ss
            alpha = acc[3] / n
            if alpha:
                row += bytes(int(round(c / (acc[3] / 255))) for c in acc[:3])
            else:
                row += b"\0\0\0"
            row.append(int(round(alpha)))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    poly = path_points(TOOTH)
    images = [(s, render(s, poly)) for s in (16, 32, 48)]
    dest = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "static", "favicon.ico")
    with open(dest, "wb") as f:
        f.write(ico(images))
    print("wrote", os.path.normpath(dest))


if __name__ == "__main__":
    main()
