#!/usr/bin/env python3
"""Draws the Morvane application icon: a relay card with its coil and an open
switch contact.

Writes morvane.ico (48, 32 and 16 pixels, each in 16 colours, 256 colours and
24-bit colour) and morvane-N.png for the desktop sizes into the folder given
as the only argument (default: beside this script). Only the standard library
is used, so the committed pictures can be drawn again on any machine:

    python3 draw_icon.py [OUTDIR]
"""

import os
import struct
import sys
import zlib

# The 16 colours of the standard VGA palette, the one Windows uses for
# 4-bit icons; every colour of the drawing is one of these so that the
# 16-colour images lose nothing but the smoothing of edges.
VGA = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, GREEN, OLIVE, MAROON = VGA[0], VGA[2], VGA[3], VGA[1]
SILVER, YELLOW, WHITE = VGA[7], VGA[11], VGA[15]

# The picture on a 48 x 48 canvas, painted in order: (kind, colour, geometry).
SHAPES = [
    ("rrect", BLACK, (1, 1, 47, 47, 7)),          # board edge
    ("rrect", GREEN, (3, 3, 45, 45, 5)),          # the card
    ("rect", OLIVE, (7, 24, 21, 42)),             # relay coil
    ("rect", MAROON, (7, 27, 21, 29)),            # windings
    ("rect", MAROON, (7, 32, 21, 34)),
    ("rect", MAROON, (7, 37, 21, 39)),
    ("line", SILVER, (14, 24, 14, 12, 1.5)),      # coil lead
    ("line", SILVER, (14, 12, 30, 12, 1.5)),
    ("line", YELLOW, (27, 38, 35, 17, 3.0)),      # the switch lever, open
    ("line", YELLOW, (41, 41, 41, 32, 2.5)),      # fixed contact
    ("circle", WHITE, (27, 39, 3.5)),             # pivot
    ("circle", WHITE, (41, 30, 3.0)),             # contact point
    ("circle", WHITE, (30, 12, 2.5)),             # lead terminal
]


def inside(kind, g, x, y):
    if kind == "rect":
        x0, y0, x1, y1 = g
        return x0 <= x < x1 and y0 <= y < y1
    if kind == "rrect":
        x0, y0, x1, y1, r = g
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if kind == "circle":
        cx, cy, r = g
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if kind == "line":
        x0, y0, x1, y1, w = g
        dx, dy = x1 - x0, y1 - y0
        t = ((x - x0) * dx + (y - y0) * dy) / float(dx * dx + dy * dy)
        t = min(max(t, 0.0), 1.0)
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= w * w
    raise ValueError(kind)


def render(size, samples):
    """RGBA rows, top first; `samples` x `samples` points per pixel."""
    scale = 48.0 / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    colour = None
                    for kind, c, g in SHAPES:
                        if inside(kind, g, x, y):
                            colour = c
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            acc[i] += colour[i]
            n = samples * samples
            if covered * 2 < n:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(a / covered) for a in acc) + (255,))
        rows.append(row)
    return rows


def nearest(palette, rgb):
    return min(range(len(palette)),
               key=lambda i: sum((palette[i][k] - rgb[k]) ** 2 for k in range(3)))


def palette_256(rows):
    counts = {}
    for row in rows:
        for p in row:
            if p[3]:
                counts[p[:3]] = counts.get(p[:3], 0) + 1
    common = sorted(counts, key=lambda c: -counts[c])
    palette = list(VGA) + [c for c in common if c not in VGA]
    return (palette + [(0, 0, 0)] * 256)[:256]


def dib(rows, bits):
    """One icon image: BITMAPINFOHEADER, palette, XOR bitmap, AND mask."""
    size = len(rows)
    if bits == 4:
        palette = VGA
    elif bits == 8:
        palette = palette_256(rows)
    else:
        palette = []
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0,
                         len(palette), 0)
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom-up
        line = bytearray()
        if bits == 24:
            for r, g, b, a in row:
                line += bytes((b, g, r) if a else (0, 0, 0))
        else:
            idx = [nearest(palette, p[:3]) if p[3] else 0 for p in row]
            if bits == 8:
                line += bytes(idx)
            else:
                for i in range(0, size, 2):
                    line.append((idx[i] << 4) | idx[i + 1])
        while len(line) % 4:
            line.append(0)
        xor += line
        m = bytearray()
        for i in range(0, size, 8):
            byte = 0
            for j in range(8):
                if i + j < size and not row[i + j][3]:
                    byte |= 0x80 >> j
            m.append(byte)
        while len(m) % 4:
            m.append(0)
        mask += m
    return header + pal + bytes(xor) + bytes(mask)


def write_ico(path, images):
    """images: list of (size, bits, dib bytes), in directory order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, bits, data in images:
        colours = 16 if bits == 4 else 0
        out += struct.pack("<BBBBHHII", size, size, colours, 0, 1, bits,
                           len(data), offset)
        offset += len(data)
        body += data
    with open(path, "wb") as f:
        f.write(out + body)


def write_png(path, rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)

    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9))
           + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    images = []
    smooth = {}
    for size in (48, 32, 16):
        sharp = render(size, 1)
        smooth[size] = render(size, 4)
        images.append((size, 4, dib(sharp, 4)))
        images.append((size, 8, dib(smooth[size], 8)))
        images.append((size, 24, dib(smooth[size], 24)))
    write_ico(os.path.join(outdir, "morvane.ico"), images)
    for size in (16, 32, 48, 64, 128, 256):
        rows = smooth[size] if size in smooth else render(size, 4)
        write_png(os.path.join(outdir, "morvane-%d.png" % size), rows)


if __name__ == "__main__":
    main()
