#!/usr/bin/env python3
"""Writes small metafiles that ask for much drawing (into the folder given): a bitmap of 8 x 4 pixels
stretched to 16000 x 16000 on a 100 x 100 picture (EMF once and a hundred times, WMF once), a 1-bit
16000 x 16000 bitmap shrunk into 100 x 100, and a WMF of 100000 fills of the whole picture."""
import os
import struct
import sys


def dib(w, h, bpp, rows):
    palette = struct.pack("<II", 0x000000, 0xFFFFFF) if bpp == 1 else b""
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, 0, len(rows), 0, 0, 2 if bpp == 1 else 0, 0) + palette + rows


def emf(w, h, records):
    body = b"".join(records) + struct.pack("<IIIII", 14, 20, 0, 16, 20)
    frame = (round(w * 2540 / 96), round(h * 2540 / 96))
    head = struct.pack("<II4i4iIIIIHHIII2i2i", 1, 108, 0, 0, w - 1, h - 1, 0, 0, frame[0], frame[1], 0x464D4520,
                       0x10000, 108 + len(body), len(records) + 2, 1, 0, 0, 0, 0, 1920, 1080, 508, 286)
    head += struct.pack("<III2i", 0, 0, 0, 508000, 285750)
    return head + body


def stretchdibits(x, y, w, h, d, sw, sh):
    header = 40 + (8 if d[14] == 1 else 0)
    fixed = struct.pack("<4i6i4IIIii", 0, 0, 0, 0, x, y, 0, 0, sw, sh, 80, header, 80 + header, len(d) - header, 0,
                        0x00CC0020, w, h)
    rec = fixed + d
    rec += b"\0" * (-len(rec) % 4)
    return struct.pack("<II", 81, 8 + len(rec)) + rec


def wmf(w, h, records):
    ph = struct.pack("<IHhhhhHI", 0x9AC6CDD7, 0, 0, 0, w, h, 96, 0)
    s = 0
    for i in range(0, 20, 2):
        s ^= struct.unpack_from("<H", ph, i)[0]
    ph += struct.pack("<H", s)
    recs = [struct.pack("<IHhh", 5, 0x020B, 0, 0), struct.pack("<IHhh", 5, 0x020C, h, w)] + records
    recs.append(struct.pack("<IH", 3, 0))
    body = b"".join(recs)
    return ph + struct.pack("<HHHIHIH", 1, 9, 0x0300, (18 + len(body)) // 2, 1, 0, 0) + body


def wmf_record(fn, params, tail=b""):
    data = struct.pack("<%dH" % len(params), *[p & 0xFFFF for p in params]) + tail
    data += b"\0" * (len(data) % 2)
    return struct.pack("<IH", 3 + len(data) // 2, fn) + data


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
small = dib(8, 4, 32, b"".join(bytes([255 * (y < 2), 0, 255 * (y >= 2), 0]) * 8 for y in range(4)))
cases = {
    "stretch_once.emf": emf(100, 100, [stretchdibits(0, 0, 16000, 16000, small, 8, 4)]),
    "stretch_100.emf": emf(100, 100, [stretchdibits(0, 0, 16000, 16000, small, 8, 4)] * 100),
    "stretch_once.wmf": wmf(100, 100, [wmf_record(0x0F43, [0x0020, 0x00CC, 0, 4, 8, 0, 0, 16000, 16000, 0, 0],
                                                  small)]),
    "onebit_16000.emf": emf(100, 100, [stretchdibits(0, 0, 100, 100,
                                                     dib(16000, 16000, 1, bytes([0x55]) * (2000 * 16000)), 16000,
                                                     16000)]),
    "fills_100000.wmf": wmf(100, 100, [wmf_record(0x02FC, [0, 0x00FF, 0, 0]), wmf_record(0x012D, [0])] +
                            [wmf_record(0x061D, [0x0021, 0x00F0, 100, 100, 0, 0])] * 100000),
}
for name, data in cases.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    print(name, len(data))
