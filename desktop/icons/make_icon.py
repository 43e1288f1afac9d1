#!/usr/bin/env python3
"""Draws Parlo's tray picture, a speech bubble with three dots, twice from
one set of shapes: a 32x32 16-colour .ico (766 bytes, the classic layout the
shell's notification area expects) and an SVG of the same drawing.

Run from this folder: python3 make_icon.py
"""
import struct

SIZE = 32
# The bubble: a rounded rectangle and a tail pointing down-left.
LEFT, TOP, RIGHT, BOTTOM, RADIUS = 2.0, 3.0, 29.0, 22.0, 6.0
TAIL = [(8.0, 20.0), (17.0, 20.0), (5.0, 29.5)]
DOTS = [(9.5, 12.5), (15.5, 12.5), (21.5, 12.5)]
DOT_RADIUS = 1.8

# The 16 colours of the standard Windows palette, as (R, G, B).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
OUTLINE, FILL, DOT = 0, 6, 15  # black, teal, white


def in_rounded_rect(x, y):
    if not (LEFT <= x <= RIGHT and TOP <= y <= BOTTOM):
        return False
    cx = min(max(x, LEFT + RADIUS), RIGHT - RADIUS)
    cy = min(max(y, TOP + RADIUS), BOTTOM - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def in_triangle(x, y):
    (ax, ay), (bx, by), (cx, cy) = TAIL

    def side(px, py, qx, qy):
        return (qx - px) * (y - py) - (qy - py) * (x - px)

    s1, s2, s3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def inside(px, py):
    x, y = px + 0.5, py + 0.5
    return in_rounded_rect(x, y) or in_triangle(x, y)


def pixel(px, py):
    """Palette index of a pixel, or None where the picture is transparent."""
    if not inside(px, py):
        return None
    for nx, ny in ((px - 1, py), (px + 1, py), (px, py - 1), (px, py + 1)):
        if not (0 <= nx < SIZE and 0 <= ny < SIZE) or not inside(nx, ny):
            return OUTLINE
    x, y = px + 0.5, py + 0.5
    if any((x - dx) ** 2 + (y - dy) ** 2 <= DOT_RADIUS ** 2 for dx, dy in DOTS):
        return DOT
    return FILL


def ico_bytes():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom-up
        for x in range(0, SIZE, 2):
            hi, lo = row[x] or 0, row[x + 1] or 0
            xor.append(hi << 4 | lo)
        bits = 0
        for x in range(SIZE):
            bits = bits << 1 | (row[x] is None)
        mask += struct.pack(">I", bits)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0,
                         len(xor) + len(mask), 0, 0, 16, 0)
    image = header + palette + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack(
        "<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + image


def colour(index):
    return "#%02x%02x%02x" % PALETTE[index]


def svg_text():
    l, t, r, b, k = LEFT, TOP, RIGHT, BOTTOM, RADIUS
    (_, _), (tx2, _), (px, py) = TAIL
    # Where the tail's left edge meets the bubble's bottom edge.
    (ax, ay) = TAIL[0]
    foot = ax + (px - ax) * (b - ay) / (py - ay)
    outline = (f"M {l + k:g} {t:g} H {r - k:g} A {k:g} {k:g} 0 0 1 {r:g} {t + k:g} "
               f"V {b - k:g} A {k:g} {k:g} 0 0 1 {r - k:g} {b:g} H {tx2:g} "
               f"L {px:g} {py:g} L {foot:g} {b:g} H {l + k:g} "
               f"A {k:g} {k:g} 0 0 1 {l:g} {b - k:g} V {t + k:g} "
               f"A {k:g} {k:g} 0 0 1 {l + k:g} {t:g} Z")
    dots = "\n".join(
        f'  <circle cx="{x:g}" cy="{y:g}" r="{DOT_RADIUS:g}" fill="{colour(DOT)}"/>'
        for x, y in DOTS)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
            f'viewBox="0 0 {SIZE} {SIZE}">\n'
            f'  <path d="{outline}" fill="{colour(FILL)}" stroke="{colour(OUTLINE)}" '
            f'stroke-width="1" stroke-linejoin="round"/>\n'
            f"{dots}\n</svg>\n")


if __name__ == "__main__":
    data = ico_bytes()
    assert len(data) == 766, len(data)
    with open("parlo.ico", "wb") as f:
        f.write(data)
    with open("parlo.svg", "w") as f:
        f.write(svg_text())
