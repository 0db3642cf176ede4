#!/usr/bin/env python3
"""Development aid: an Xvfb frame buffer (XWD, 32 bits a pixel, BGRX) as a PNG.
   xwd2png.py IN.xwd OUT.png"""
import struct
import sys
import zlib

data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, width, height, bytes_per_line, ncolors = h[0], h[4], h[5], h[12], h[19]
off = header_size + ncolors * 12
rows = []
for y in range(height):
    line = data[off + y * bytes_per_line: off + y * bytes_per_line + width * 4]
    px = bytearray(width * 3)
    px[0::3], px[1::3], px[2::3] = line[2::4], line[1::4], line[0::4]
    rows.append(b"\x00" + bytes(px))


def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
