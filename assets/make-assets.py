#!/usr/bin/env python3
"""Regenerates the embedded artwork in this folder.

Run it from anywhere: ./assets/make-assets.py. Only the Python standard library is
used; the font is copied from Debian's fonts-opendin when it is installed.
"""
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
RED = "#e63231"

# Block letters on a 5 x 7 grid; each letter is a list of polygons in grid units, so
# the banner lettering is plain paths and renders the same without any font.
LETTERS = {
    "K": [[(0, 0), (1.2, 0), (1.2, 2.9), (3.6, 0), (5, 0), (2.3, 3.5), (5, 7), (3.6, 7),
           (1.2, 4.1), (1.2, 7), (0, 7)]],
    "O": [[(0, 0), (5, 0), (5, 7), (0, 7), (0, 0), (1.2, 1.2), (1.2, 5.8), (3.8, 5.8),
           (3.8, 1.2), (1.2, 1.2)]],
    "R": [[(0, 0), (4.2, 0), (5, 0.8), (5, 3.2), (4.2, 4), (3.4, 4), (5, 7), (3.7, 7),
           (2.1, 4), (1.2, 4), (1.2, 7), (0, 7), (0, 0), (1.2, 1.2), (1.2, 2.8), (3.8, 2.8),
           (3.8, 1.2), (1.2, 1.2)]],
    "I": [[(1.9, 0), (3.1, 0), (3.1, 7), (1.9, 7)]],
    "N": [[(0, 0), (1.2, 0), (3.8, 4.6), (3.8, 0), (5, 0), (5, 7), (3.8, 7), (1.2, 2.4),
           (1.2, 7), (0, 7)]],
}


def path_of(polygon, x0, y0, unit):
    points = [f"{x0 + x * unit:.2f},{y0 + y * unit:.2f}" for x, y in polygon]
    return "M" + " L".join(points) + " Z"


def header_svg():
    unit, advance = 6.0, 7.2
    word = "KORRIN"
    width = (len(word) - 1) * advance * unit + 5 * unit
    x0, y0 = (451.02 - width) / 2, (90.05 - 7 * unit) / 2
    paths = []
    for i, letter in enumerate(word):
        for polygon in LETTERS[letter]:
            paths.append(path_of(polygon, x0 + i * advance * unit, y0, unit))
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 451.02 90.05">\n'
        f'  <rect width="451.02" height="90.05" fill="{RED}"/>\n'
        f'  <path fill="#ffffff" fill-rule="evenodd" d="{" ".join(paths)}"/>\n'
        "</svg>\n"
    )


CHECK = "M9.2 12.3 L11 14.1 L14.8 10.3 L15.7 11.2 L11 15.9 L8.3 13.2 Z"
CROSS = ("M9.5 10.4 L10.4 9.5 L12 11.1 L13.6 9.5 L14.5 10.4 L12.9 12 L14.5 13.6 "
         "L13.6 14.5 L12 12.9 L10.4 14.5 L9.5 13.6 L11.1 12 Z")
CIRCLE = "M12 6 A6 6 0 1 1 11.999 6 Z"


def status_svg(fill, cut):
    # The mark is cut out of the disc with the even-odd rule.
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">\n'
        f'  <path fill="{fill}" fill-rule="evenodd" d="{CIRCLE} {cut}"/>\n'
        "</svg>\n"
    )


def png_rgba(width, height, pixel):
    rows = b"".join(
        b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height)
    )

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def icon_pixel(x, y):
    # A red rounded square with a white "K" stroke pair.
    cx, cy, size, radius = x - 95.5, y - 95.5, 88, 28
    dx, dy = max(abs(cx) - (size - radius), 0), max(abs(cy) - (size - radius), 0)
    if dx * dx + dy * dy > radius * radius:
        return (0, 0, 0, 0)
    stem = 56 <= x < 80 and 40 <= y < 152
    arm = abs((x - 80) - abs(y - 96) * 0.9) < 13 and 40 <= y < 152 and x >= 74
    return (255, 255, 255, 255) if stem or arm else (0xE6, 0x32, 0x31, 255)


def ico_of_png(png, size):
    # One 32-bit image stored as PNG; 0 in the size bytes would mean 256.
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(png), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + png


def write(name, data):
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(os.path.join(HERE, name), mode) as f:
        f.write(data)


def main():
    write("header.svg", header_svg())
    write("green-check-circle.svg", status_svg("#00a000", CHECK))
    write("grey-check-circle.svg", status_svg("#8d8c8b", CHECK))
    write("red-close-circle.svg", status_svg(RED, CROSS))
    icon = png_rgba(192, 192, icon_pixel)
    write("Icon.png", icon)
    write("Icon.ico", ico_of_png(icon, 192))
    font = "/usr/share/fonts/truetype/opendin/OSP-DIN.ttf"
    if os.path.exists(font):
        shutil.copyfile(font, os.path.join(HERE, "din1451alt.ttf"))


if __name__ == "__main__":
    main()
