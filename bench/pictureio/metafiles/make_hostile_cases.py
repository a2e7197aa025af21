#!/usr/bin/env python3
"""Writes hostile metafiles, record by record, into the folder given: pictures far over the size limit,
clip records that make every later fill dear, files cut short, records whose counts run past their own
bytes, and other shapes a damaged or malicious file can take. Each is refused by name or drawn within a
second and 200 MB (run_hostile_cases.sh measures it)."""
import math
import os
import struct
import sys


def rec(rtype, payload=b""):
    payload += b"\0" * (-len(payload) % 4)
    return struct.pack("<II", rtype, 8 + len(payload)) + payload


def i32s(*v):
    return struct.pack("<%di" % len(v), *v)


def u32s(*v):
    return struct.pack("<%dI" % len(v), *[x & 0xFFFFFFFF for x in v])


def emf(w, h, records, frame=None, said_bytes=None, said_records=None, eof=True):
    """A 108-byte header on a 96 dpi reference device; the frame is w x h pixels unless given (in
    hundredths of a millimetre)."""
    body = b"".join(records) + (u32s(14, 20, 0, 16, 20) if eof else b"")
    fw, fh = frame if frame else (round(w * 2540 / 96), round(h * 2540 / 96))
    count = len(records) + (2 if eof else 1)
    head = struct.pack("<II4i4iIIIIHHIII2i2i", 1, 108, 0, 0, w - 1, h - 1, 0, 0, fw, fh, 0x464D4520, 0x10000,
                       said_bytes if said_bytes is not None else 108 + len(body),
                       said_records if said_records is not None else count, 1, 0, 0, 0, 0, 1920, 1080, 508,
                       286)
    head += struct.pack("<III2i", 0, 0, 0, 508000, 285750)
    return head + body


def brush(slot, colorref):
    return rec(39, u32s(slot, 0, colorref, 0)) + rec(37, u32s(slot))


def rect(l, t, r, b):
    return rec(43, i32s(l, t, r, b))


def world(m11, m12, m21, m22, dx, dy):
    return rec(35, struct.pack("<6f", m11, m12, m21, m22, dx, dy))


def rgndata(rects, count=None):
    n = len(rects) if count is None else count
    head = u32s(32, 1, n, 16 * len(rects)) + i32s(0, 0, 100, 100)
    return head + b"".join(i32s(*r) for r in rects)


def dib(w, h, bpp, rows):
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, 0, len(rows), 0, 0, 0, 0) + rows


def stretchdibits(x, y, w, h, d, sw, sh):
    fixed = struct.pack("<4i6i4IIIii", 0, 0, 0, 0, x, y, 0, 0, sw, sh, 80, 40, 120, len(d) - 40, 0, 0x00CC0020, w, h)
    return struct.pack("<II", 81, 8 + len(fixed) + len(d) + (-len(d) % 4)) + fixed + d + b"\0" * (-len(d) % 4)


def text_w(x, y, s, chars=None):
    data = s.encode("utf-16-le")
    n = len(s) if chars is None else chars
    # bounds, graphics mode, scales, reference point, count, string offset, options, rectangle, dx offset
    fixed = i32s(0, 0, 0, 0) + u32s(1) + struct.pack("<ff", 1, 1) + i32s(x, y) + u32s(n, 76, 0) + i32s(0, 0, 0, 0) + u32s(0)
    return rec(84, fixed + data)


def font(slot, height, face="Arial"):
    name = face.encode("utf-16-le")[:62].ljust(64, b"\0")
    logfont = i32s(height, 0, 0, 0, 400) + bytes([0, 0, 0, 0, 0, 0, 0, 0]) + name
    return rec(82, u32s(slot) + logfont) + rec(37, u32s(slot))


def wmf(w, h, records, inch=96, said_words=None, end=True):
    ph = struct.pack("<IHhhhhHI", 0x9AC6CDD7, 0, 0, 0, w, h, inch, 0)
    s = 0
    for i in range(0, 20, 2):
        s ^= struct.unpack_from("<H", ph, i)[0]
    ph += struct.pack("<H", s)
    recs = records + ([struct.pack("<IH", 3, 0)] if end else [])
    body = b"".join(recs)
    words = said_words if said_words is not None else (18 + len(body)) // 2
    return ph + struct.pack("<HHHIHIH", 1, 9, 0x0300, words, 1, 0, 0) + body


def wrec(fn, params, tail=b""):
    data = struct.pack("<%dH" % len(params), *[p & 0xFFFF for p in params]) + tail
    data += b"\0" * (len(data) % 2)
    return struct.pack("<IH", 3 + len(data) // 2, fn) + data


def wmf_fills(n):
    return [wrec(0x02FC, [0, 0x00FF, 0, 0]), wrec(0x012D, [0])] + [wrec(0x041B, [60, 60, 10, 10])] * n


def clip_then_fills(k, n):
    """Under a 7-degree turn, k rectangles cut out of the clip and n small fills."""
    a = math.radians(7)
    recs = [world(math.cos(a), math.sin(a), -math.sin(a), math.cos(a), 20, 0), brush(1, 0xFF)]
    recs += [rec(29, i32s(i % 90, i // 90 % 90, i % 90 + 1, i // 90 % 90 + 1)) for i in range(k)]
    recs += [rect(i % 96, i // 96 % 96, i % 96 + 4, i // 96 % 96 + 4) for i in range(n)]
    return emf(100, 100, recs)


def cut_at_record(data, start, keep_fraction):
    """The file cut at the record boundary nearest `keep_fraction` of its records."""
    at, bounds = start, []
    while at + 8 <= len(data):
        rtype, size = struct.unpack_from("<II", data, at)
        bounds.append(at)
        if rtype == 14 or size < 8:
            break
        at += size
    return data[:bounds[int(len(bounds) * keep_fraction)]]


def cut_wmf_at_record(data, keep_fraction):
    at, bounds = 22 + 18, []
    while at + 6 <= len(data):
        words, fn = struct.unpack_from("<IH", data, at)
        bounds.append(at)
        if fn == 0:
            break
        at += 2 * words
    return data[:bounds[int(len(bounds) * keep_fraction)]]


def issue_cases():
    red = brush(1, 0xFF)
    many = emf(1000, 1000, [red] + [rect(i % 1000, i // 1000, i % 1000 + 3, i // 1000 + 3) for i in range(45860)])
    many_wmf = wmf(1000, 1000, wmf_fills(0) + [wrec(0x041B, [i // 500 + 3, i % 500 + 3, i // 500, i % 500])
                                               for i in range(78620)])
    one_px = dib(1, 1, 32, b"\0\0\xff\0")
    return {
        "issue_frame_16384.emf": emf(100, 100, [rect(0, 0, 50, 50)], frame=(433494, 433494)),
        "issue_bitmap_16000.emf": emf(16000, 16000, [stretchdibits(0, 0, 16000, 16000, one_px, 1, 1)]),
        "issue_clip_4000.emf": clip_then_fills(4000, 4000),
        "issue_clip_8000.emf": clip_then_fills(8000, 8000),
        "issue_clip_16000.emf": clip_then_fills(16000, 16000),
        "issue_cut_half.emf": cut_at_record(many, 108, 0.5),
        "issue_cut_half.wmf": cut_wmf_at_record(many_wmf, 0.5),
        "issue_fillrgn_count.emf": emf(100, 100, [red, rec(71, i32s(0, 0, 100, 100) + u32s(48, 1) +
                                                      rgndata([(0, 0, 50, 50)], 0x0FFFFFFF))]),
        "issue_cliprgn_count.emf": emf(100, 100, [rec(75, u32s(48, 5) + rgndata([(0, 0, 50, 50)], 1 << 28)), red,
                                                  rect(0, 0, 100, 100)]),
        "issue_polypolygon_count.emf": emf(100, 100, [red, rec(8, i32s(0, 0, 100, 100) + u32s(1, 1000000, 1000000) +
                                                          i32s(0, 0, 50, 0, 50, 50))]),
        "issue_text_length.emf": emf(100, 100, [text_w(10, 10, "Hi", chars=1 << 29)]),
        "issue_polygon_count.wmf": wmf(100, 100, wmf_fills(0) + [wrec(0x0324, [32767, 0, 0, 50, 50])]),
    }


def own_cases():
    red = brush(1, 0xFF)
    full = rect(0, 0, 1000, 1000)
    pen_dash = rec(95, u32s(2, 0, 0, 0, 0, 0x10000 | 7, 40, 0, 0xFF, 0, 2) + u32s(1, 1)) + rec(37, u32s(2))
    long_line = rec(6 + 83, i32s(0, 0, 1000, 1000) + u32s(200000) +
                    b"".join(struct.pack("<hh", (i * 7) % 1000, (i * 13) % 1000) for i in range(200000)))
    return {
        "own_frame_zero.emf": emf(0, 0, [red, full], frame=(0, 0)),
        "own_side_10001.emf": emf(100, 100, [red, full], frame=(round(10001 * 2540 / 96), 265)),
        "own_pixels_3618x9953.emf": emf(100, 100, [red, full], frame=(round(3618 * 2540 / 96), round(9953 * 2540 / 96))),
        "own_box_32767_inch1.wmf": wmf(32767, 32767, wmf_fills(1), inch=1),
        "own_record_size_0.emf": emf(100, 100, [red, struct.pack("<II", 43, 0) + i32s(0, 0, 9, 9), full]),
        "own_record_size_odd.emf": emf(100, 100, [red, struct.pack("<II", 43, 26) + i32s(0, 0, 9, 9) + b"\0\0", full]),
        "own_2m_records.emf": emf(100, 100, [rec(18, u32s(1))] * (1 << 21) + [red, full]),
        "own_200k_full_fills.emf": emf(1000, 1000, [red] + [full] * 200000),
        "own_huge_world.emf": emf(100, 100, [red, world(1e30, 0, 0, 1e30, 0, 0), rec(42, i32s(0, 0, 100, 100))]),
        "own_savedc_100k.emf": emf(100, 100, [rec(33)] * 100000 + [rec(34, i32s(-100000)), red, full]),
        "own_object_index_far.emf": emf(100, 100, [rec(39, u32s(1 << 30, 0, 0xFF, 0)), rec(37, u32s(1 << 30)),
                                                   rec(37, u32s(0xFFFFFFF0)), full]),
        "own_font_2e31.emf": emf(1000, 1000, [font(3, -(2 ** 31 - 1)), text_w(10, 10, "W" * 2000)]),
        "own_fine_dashes.emf": emf(1000, 1000, [pen_dash, long_line]),
        "own_dib_claims_2e24.emf": emf(100, 100, [stretchdibits(0, 0, 100, 100, dib(1 << 24, 1, 32, b"\0" * 64),
                                                                1 << 24, 1)]),
        "own_path_500k.emf": emf(1000, 1000, [rec(95, u32s(2, 0, 0, 0, 0, 0x10000, 300, 0, 0xFF, 0, 0)),
                                              rec(37, u32s(2)), rec(59)] +
                                 [rec(54, i32s((i * 37) % 1000, (i * 91) % 1000)) for i in range(500000)] +
                                 [rec(60), rec(64, i32s(0, 0, 1000, 1000))]),
        "own_wmf_region_scans.wmf": wmf(100, 100, [wrec(0x06FF, [0, 6, 0, 0, 0, 65535, 0, 0, 0, 100, 100, 2, 0, 10])]),
        "own_wmf_65535_objects.wmf": wmf(100, 100, [wrec(0x02FC, [0, 0x00FF, 0, 0])] * 65535 +
                                         [wrec(0x012D, [i]) for i in range(0, 65535, 7)] +
                                         [wrec(0x041B, [100, 100, 0, 0])]),
        "own_gradient_100k.emf": emf(1000, 1000, [rec(118, i32s(0, 0, 1000, 1000) + u32s(3, 100000, 2) +
                                                      b"".join(i32s(x, y) + struct.pack("<4H", 0xFF00, 0, 0, 0)
                                                               for x, y in ((0, 0), (1000, 0), (0, 1000))) +
                                                      u32s(0, 1, 2) * 100000)]),
        "own_intersect_100k.emf": emf(1000, 1000, [world(0.99, 0.12, -0.12, 0.99, 50, 0), red] +
                                      [rec(30, i32s(i % 7, i % 5, 1000 - i % 3, 1000 - i % 11)) for i in range(100000)] +
                                      [full] * 100),
        "own_clip_path_100k.emf": emf(1000, 1000, [red, rec(59)] +
                                      [rec(6 + 83, i32s(0, 0, 1000, 1000) + u32s(100000) +
                                           b"".join(struct.pack("<hh", (i * 7) % 1000, (i * 13) % 1000)
                                                    for i in range(100000)))] +
                                      [rec(60), rec(67, u32s(1))] + [rect(i % 990, i % 990, i % 990 + 9, i % 990 + 9)
                                                                     for i in range(10000)]),
        "own_text_65000_big.emf": emf(1000, 1000, [font(3, -10000), text_w(0, 500, "M" * 65000)]),
        "own_arc_radius_2e31.emf": emf(100, 100, [red, rec(45, i32s(-2 ** 31, -2 ** 31, 2 ** 31 - 1, 2 ** 31 - 1,
                                                                   0, 0, 1, 1))]),
        "own_header_size_far.emf": emf(100, 100, [red, full])[:4] + u32s(0xFFFFFFF0) + emf(100, 100, [red, full])[8:],
    }


def damage_cases():
    """Damage that only the file's own counts show, and costs that cairo and fontconfig would bear out of
    sight: the shapes reported, then ten more of the same families."""
    red = brush(1, 0xFF)
    rects = [red] + [rect(i % 90, i // 90 % 90, i % 90 + 9, i // 90 % 90 + 9) for i in range(1000)]
    early = emf(100, 100, rects[:49] + [u32s(14, 20, 0, 16, 20)] + rects[49:])
    wrects = wmf_fills(0) + [wrec(0x041B, [i % 90 + 9, i % 90 + 9, i % 90, i % 90]) for i in range(1000)]
    early_wmf = wmf(100, 100, wrects[:49] + [struct.pack("<IH", 3, 0)] + wrects[49:])
    short = wmf_fills(0) + [struct.pack("<IH", 6, 0x041B) + struct.pack("<4h", 60, 60, 10, 10)] + \
        [wrec(0x041B, [60, 60, i, i]) for i in range(40)]
    whole = emf(100, 100, [red] + [rect(i, i, i + 9, i + 9) for i in range(50)])
    pattern = dib(256, 256, 32, b"\0\0\xff\0" * 65536)
    patbrush = [wrec(0x0142, [5, 0], pattern), wrec(0x012D, [0])]
    patbrush2 = [wrec(0x0142, [5, 0], pattern), wrec(0x0142, [5, 0], pattern[:-4] + b"\0\xff\0\0")]
    fills = [wrec(0x061D, [0x0021, 0x00F0, 1, 1, i // 100 % 100, i % 100]) for i in range(600000)]
    far = 8000000
    curve_pts = [(10, 10)] + [(x + (far if k < 2 else 0) * (1 if k == 0 else -1), 50 - (far if k < 2 else 0))
                              for i in range(60000) for k, x in ((0, 10 + i % 80), (1, 10 + i % 80), (2, 10 + i % 80))]
    bezier = rec(2, i32s(0, 0, 100, 100) + u32s(len(curve_pts)) + b"".join(i32s(x, y) for x, y in curve_pts))
    near_pts = [(10, 10)] + [(10 + (3 * i + k) * 80 // 180000, 50 + (k % 2) * 3) for i in range(60000) for k in range(3)]
    near = rec(2, i32s(0, 0, 100, 100) + u32s(len(near_pts)) + b"".join(i32s(x, y) for x, y in near_pts))
    one_row = dib(1, 1, 32, b"\0\0\xff\0")
    setdibits = rec(80, i32s(0, 0, 0, 0, 0, 0, 0, 0, 1, 1) + u32s(76, 40, 116, 4, 0, 0, 0x7FFFFFFF) + one_row)
    vertex = lambda x, y: i32s(x, y) + struct.pack("<4H", 0xFF00, 0, 0, 0)
    cases = {
        "damage_end_at_51.emf": early[:48] + u32s(len(early), 1003) + early[56:],
        "damage_end_at_51.wmf": early_wmf,
        "damage_million_records.emf": emf(100, 100, [red], said_records=1000000),
        "damage_word_short.wmf": wmf(100, 100, short),
        "damage_cut_in_header.emf": whole[:48],
        "damage_padded_6272.emf": (whole[:48]).ljust(6272, b"\0"),
        "damage_pen_dashes.emf": emf(100, 100, [rec(95, u32s(2, 0, 0, 0, 0, 0x10007, 1, 0, 0xFF, 0, 0x40000000)),
                                                rec(37, u32s(2)), rect(0, 0, 50, 50)]),
        "damage_polydraw.emf": emf(100, 100, [rec(56, i32s(0, 0, 100, 100) + u32s(1000000) + i32s(0, 0, 50, 50) +
                                                  bytes([6, 2]))]),
        "damage_setdibits_scans.emf": emf(100, 100, [setdibits]),
        "damage_gradient_index.emf": emf(100, 100, [rec(118, i32s(0, 0, 100, 100) + u32s(3, 1, 2) + vertex(0, 0) +
                                                        vertex(90, 0) + vertex(0, 90) + u32s(0xFFFFFFFF, 7, 0))]),
        "damage_rect_no_params.emf": emf(100, 100, [red, rec(43)]),
        "cost_pattern_600k.wmf": wmf(100, 100, patbrush + fills),
        "cost_fonts_200k.emf": emf(100, 100, [font(3, -12, "F%06d" % i) + text_w(10, 50, "A") for i in range(200000)]),
        "cost_bezier_60k.emf": emf(100, 100, [red, bezier]),
        "cost_bezier_60k_clip.emf": emf(100, 100, [red, rec(59), bezier, rec(60), rec(67, u32s(1)), rect(0, 0, 100, 100)]),
        # Ten more.
        "damage_end_words_5.wmf": wmf(100, 100, wmf_fills(3), end=False) + struct.pack("<IHH", 5, 0, 0) + b"\0" * 4,
        "damage_header_bytes_over.emf": emf(100, 100, [red, rect(0, 0, 50, 50)], said_bytes=1 << 20),
        "damage_polypolygon16_sum.emf": emf(100, 100, [red, rec(91, i32s(0, 0, 100, 100) + u32s(2, 3, 3, 3) +
                                                           struct.pack("<6h", 0, 0, 50, 0, 50, 50))]),
        "damage_polybezier16_count.emf": emf(100, 100, [rec(88, i32s(0, 0, 100, 100) + u32s(1000000) +
                                                            struct.pack("<8h", 0, 0, 9, 9, 20, 20, 30, 30))]),
        "damage_ellipse_short.wmf": wmf(100, 100, wmf_fills(0) + [wrec(0x0418, [60, 60])]),
        "damage_roundrect_short.emf": emf(100, 100, [red, rec(44, i32s(0, 0, 50, 50))]),
        "damage_gradient_rects.emf": emf(100, 100, [rec(118, i32s(0, 0, 100, 100) + u32s(2, 0x10000000, 0) +
                                                        vertex(0, 0) + vertex(90, 90) + u32s(0, 1))]),
        "damage_wmf_polypolygon_figures.wmf": wmf(100, 100, wmf_fills(0) + [wrec(0x0538, [30000, 3, 0, 0, 50, 0, 50, 50])]),
        "cost_two_patterns_20k.wmf": wmf(100, 100, patbrush2 + [wrec(0x012D, [i % 2]) + fills[i] for i in range(20000)]),
        "cost_bezier_60k_near.emf": emf(100, 100, [red, near]),
    }
    return cases


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in {**issue_cases(), **own_cases(), **damage_cases()}.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(name, len(data))
