#!/usr/bin/env python3
"""A campaign of one-field IFO mutants against koa-dvdcheck and koa-squeeze.

Two DVD-Video folders are authored at run time with ffmpeg, spumux and dvdauthor (PAL and NTSC;
menus in the title table and in both title sets; two title sets; three audio streams, a subpicture
stream and chapters in the first). Each mutant changes one field of one IFO, either in the IFO
alone (its backup untouched) or in the IFO and its BUP alike. For each the source is checked with
koa-dvdcheck, then copied straight (an ask above the source's size) and squeezed to about 60 %;
every copy that comes out (exit 0) is checked with koa-dvdcheck, read through libdvdread
(dvdread_check.c, built here: every IFO opened, every cell's sectors read, its warnings counted),
played title by title through libdvdnav (../engine/dvdnav_play.c), walked from its first play
through every menu button (the engine tests' koa_dvdnav_walk, which must reach what it reaches on
the copy of the undamaged source) and compared, file by file, with
the copy of the undamaged source made the same way.

The mutants: the named ones (--named, recipes resolved on the authored discs) and N random fields
(--count, --seed) drawn from the header of the title table and title sets, TT_SRPT, PTT_SRPT,
PGCI_UT, the program chains (header, program map, cell playback, cell position, commands'
header), C_ADT, VOBU_ADMAP, TMAPT and VTS_ATRT.

Usage: ifo_mutants.py [--build DIR] [--work DIR] [--count N] [--both N] [--seed S] [--jobs J] [--no-named]
Writes WORK/results.jsonl (one record per mutant and variant) and prints the tallies and the named
mutants' table. Needs a built koa-squeeze, koa-dvdcheck, koa-regsvr, koa_dvdnav_walk and the three libraries
in DIR/bin and DIR/lib (a Release build is ten times faster than a sanitizer build), and cc with
libdvdread-dev and libdvdnav-dev.
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SECTOR = 2048
TIMEOUT = 300


def run(argv, env=None, timeout=TIMEOUT, cwd=None):
    try:
        r = subprocess.run(argv, env=env, capture_output=True, text=True, errors="replace", timeout=timeout, cwd=cwd)
        return r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired:
        return "timeout", "", ""


# ---------------------------------------------------------------------------------------------
# Authoring

def author(kind, work):
    """Authors a DVD folder of `kind` ("pal" or "ntsc") in work/KIND; returns it."""
    pal = kind == "pal"
    size, fps, fmt = ("720x576", "25", "pal") if pal else ("720x480", "30000/1001", "ntsc")
    tmp = os.path.join(work, "author-" + kind)
    os.makedirs(tmp)
    out = os.path.join(work, kind)

    def ff(args):
        rc, _, err = run(["ffmpeg", "-v", "error", "-y"] + args)
        if rc != 0:
            sys.exit("ffmpeg failed: " + err)

    def movie(name, seconds, source, audio, aspect):
        args = ["-f", "lavfi", "-i", "%s=size=%s:rate=%s" % (source, size, fps)]
        maps, codecs = ["-map", "0:v"], []
        for i, codec in enumerate(audio):
            args += ["-f", "lavfi", "-i", "sine=f=%d:sample_rate=48000" % (330 + 110 * i)]
            maps += ["-map", "%d:a" % (i + 1)]
            codecs += {"ac3": ["-c:a:%d" % i, "ac3", "-b:a:%d" % i, "224k"],
                       "mp2": ["-c:a:%d" % i, "mp2", "-b:a:%d" % i, "192k"],
                       "lpcm": ["-c:a:%d" % i, "pcm_s16be", "-ac:a:%d" % i, "2"]}[codec]
        ff(args + ["-t", str(seconds)] + maps + ["-c:v", "mpeg2video", "-threads", "2", "-b:v", "4500k",
                                                  "-maxrate", "8M", "-bufsize", "1835k", "-g", "15" if pal else "18",
                                                  "-bf", "2", "-aspect", aspect] + codecs +
           ["-f", "dvd", os.path.join(tmp, name + ".mpg")])

    def picture(name, boxes, colour):
        draw = ",".join("drawbox=x=%d:y=%d:w=%d:h=%d:color=%s:t=fill" % (x, y, w, h, colour) for x, y, w, h in boxes)
        ff(["-f", "lavfi", "-i", "color=c=black@0.0:size=%s,format=rgba,%s" % (size, draw), "-frames:v", "1",
            os.path.join(tmp, name + ".png")])

    def spumux(xml, src, dst, stream=0):
        with open(os.path.join(tmp, src), "rb") as i, open(os.path.join(tmp, dst), "wb") as o:
            r = subprocess.run(["spumux", "-s", str(stream), os.path.join(tmp, xml)], stdin=i, stdout=o,
                               stderr=subprocess.PIPE)
        if r.returncode != 0:
            sys.exit("spumux failed: " + r.stderr.decode(errors="replace"))

    def menu(name, buttons, aspect):
        movie(name + "-bg", 1, "smptebars", ["ac3"], aspect)
        boxes = [(80 + 180 * i, 300, 140, 50) for i in range(len(buttons))]
        picture(name + "-hl", boxes, "yellow")
        spus = "".join('<button name="%s" x0="%d" y0="%d" x1="%d" y1="%d"/>' % (b, x, y, x + w, y + h)
                       for b, (x, y, w, h) in zip(buttons, boxes))
        with open(os.path.join(tmp, name + ".xml"), "w") as f:
            f.write('<subpictures><stream><spu start="00:00:00.0" force="yes" highlight="%s" select="%s">%s'
                    '</spu></stream></subpictures>' % (os.path.join(tmp, name + "-hl.png"),
                                                        os.path.join(tmp, name + "-hl.png"), spus))
        spumux(name + ".xml", name + "-bg.mpg", name + ".mpg")

    long_s, extra_s = (9, 3) if pal else (7.5, 2.5)
    movie("movie-raw", long_s, "testsrc2", ["ac3", "mp2", "lpcm"], "16:9")
    movie("extra", extra_s, "mandelbrot", ["ac3", "mp2"], "4:3")
    movie("bonus", extra_s, "rgbtestsrc", ["ac3"], "4:3")
    picture("sub", [(160, 400 if pal else 340, 400, 40)], "white")
    with open(os.path.join(tmp, "sub.xml"), "w") as f:
        f.write('<subpictures><stream><spu start="00:00:01.0" end="00:00:04.0" image="%s"/></stream></subpictures>'
                % os.path.join(tmp, "sub.png"))
    spumux("sub.xml", "movie-raw.mpg", "movie.mpg")
    menu("vmgm", ["b1", "b2", "b3"], "4:3")
    menu("set1", ["b1", "b2", "b3"], "16:9")
    menu("set2", ["b1", "b2"], "4:3")
    chapters = "0,0:02,0:04,0:06,0:08" if pal else "0,0:01.5,0:03,0:04.5,0:06"
    t = lambda n: os.path.join(tmp, n + ".mpg")
    xml = """<dvdauthor dest="{out}">
  <vmgm>
    <menus lang="en">
      <video format="{fmt}" aspect="4:3"/>
      <pgc entry="title">
        <button name="b1">jump title 1;</button>
        <button name="b2">jump titleset 1 menu entry root;</button>
        <button name="b3">jump titleset 2 menu;</button>
        <vob file="{vmgm}" pause="inf"/>
      </pgc>
    </menus>
  </vmgm>
  <titleset>
    <menus lang="en">
      <video format="{fmt}" aspect="16:9"/>
      <pgc entry="root">
        <button name="b1">jump title 1 chapter 3;</button>
        <button name="b2">jump title 2;</button>
        <button name="b3">jump vmgm menu;</button>
        <vob file="{set1}" pause="inf"/>
      </pgc>
    </menus>
    <titles>
      <video format="{fmt}" aspect="16:9"/>
      <audio lang="en"/><audio lang="fr"/><audio lang="de"/>
      <subpicture lang="en"/>
      <pgc>
        <vob file="{movie}" chapters="{chapters}"/>
        <post>call vmgm menu;</post>
      </pgc>
      <pgc>
        <vob file="{extra}" chapters="0,0:01"/>
        <post>call menu;</post>
      </pgc>
    </titles>
  </titleset>
  <titleset>
    <menus lang="de">
      <video format="{fmt}" aspect="4:3"/>
      <pgc entry="root">
        <button name="b1">jump title 1;</button>
        <button name="b2">jump vmgm menu;</button>
        <vob file="{set2}" pause="inf"/>
      </pgc>
    </menus>
    <titles>
      <video format="{fmt}" aspect="4:3"/>
      <audio lang="en"/>
      <pgc>
        <vob file="{bonus}"/>
        <post>call menu;</post>
      </pgc>
    </titles>
  </titleset>
</dvdauthor>
""".format(out=out, fmt=fmt, vmgm=t("vmgm"), set1=t("set1"), set2=t("set2"), movie=t("movie"), extra=t("extra"),
           bonus=t("bonus"), chapters=chapters)
    with open(os.path.join(tmp, "dvd.xml"), "w") as f:
        f.write(xml)
    rc, _, err = run(["dvdauthor", "-x", os.path.join(tmp, "dvd.xml")], env=dict(os.environ, VIDEO_FORMAT=fmt.upper()))
    if rc != 0:
        sys.exit("dvdauthor failed: " + err)
    os.makedirs(os.path.join(out, "AUDIO_TS"), exist_ok=True)
    shutil.rmtree(tmp)
    return out


# ---------------------------------------------------------------------------------------------
# The fields of an IFO

def u16(b, at):
    return struct.unpack_from(">H", b, at)[0] if at + 2 <= len(b) else 0


def u32(b, at):
    return struct.unpack_from(">I", b, at)[0] if at + 4 <= len(b) else 0


def ifo_name(vts):
    return "VIDEO_TS.IFO" if vts == 0 else "VTS_%02d_0.IFO" % vts


class Fields:
    """Every field of one IFO, grouped by the structure it belongs to: {group: [(offset, size, name)]}."""

    def __init__(self, b, vts):
        self.b, self.vts, self.groups = b, vts, {}

    def add(self, group, at, size, name):
        if at + size <= len(self.b):
            self.groups.setdefault(group, []).append((at, size, name))

    def table(self, field):
        s = u32(self.b, field)
        return s * SECTOR if s and s * SECTOR < len(self.b) else None

    def pgc(self, group, base, where):
        b = self.b
        if base + 0xEC > len(b):
            return
        for off, size, name in ((0, 2, "zero"), (2, 1, "programs"), (3, 1, "cells"), (4, 4, "playback time"),
                                (8, 4, "prohibited operations"), (0x9C, 2, "next"), (0x9E, 2, "previous"),
                                (0xA0, 2, "go up"), (0xA2, 1, "still time"), (0xA3, 1, "playback mode"),
                                (0xE4, 2, "command table offset"), (0xE6, 2, "program map offset"),
                                (0xE8, 2, "cell playback offset"), (0xEA, 2, "cell position offset")):
            self.add(group, base + off, size, "%s %s" % (where, name))
        for i in range(8):
            self.add(group, base + 0x0C + 2 * i, 2, "%s audio control %d" % (where, i))
        for i in (0, 1, 31):
            self.add(group, base + 0x1C + 4 * i, 4, "%s subpicture control %d" % (where, i))
        self.add(group, base + 0xA4, 4, "%s palette 0" % where)
        programs, cells = b[base + 2], b[base + 3]
        cmd, pm, cp, cpos = u16(b, base + 0xE4), u16(b, base + 0xE6), u16(b, base + 0xE8), u16(b, base + 0xEA)
        if cmd:
            for off, size, name in ((0, 2, "pre commands"), (2, 2, "post commands"), (4, 2, "cell commands"),
                                    (6, 2, "command table end byte")):
                self.add(group + " commands", base + cmd + off, size, "%s %s" % (where, name))
        if pm:
            for i in range(programs):
                self.add(group + " program map", base + pm + i, 1, "%s program %d's cell" % (where, i + 1))
        if cp:
            for c in range(cells):
                e = base + cp + 24 * c
                for off, size, name in ((0, 1, "category (block)"), (1, 1, "category (seamless)"), (2, 1, "still time"),
                                        (3, 1, "cell command"), (4, 4, "playback time"), (8, 4, "first sector"),
                                        (12, 4, "first ILVU end sector"), (16, 4, "last VOBU start sector"),
                                        (20, 4, "last sector")):
                    self.add(group + " cell playback", e + off, size, "%s cell %d %s" % (where, c + 1, name))
        if cpos:
            for c in range(cells):
                e = base + cpos + 4 * c
                for off, size, name in ((0, 2, "VOB id"), (2, 1, "zero"), (3, 1, "cell id")):
                    self.add(group + " cell position", e + off, size, "%s cell %d position %s" % (where, c + 1, name))

    def pgcit(self, group, base, where):
        b = self.b
        self.add(group, base, 2, where + " chain count")
        self.add(group, base + 2, 2, where + " zero")
        self.add(group, base + 4, 4, where + " end byte")
        for i in range(min(u16(b, base), 64)):
            e = base + 8 + 8 * i
            self.add(group, e, 1, "%s chain %d entry/category" % (where, i + 1))
            self.add(group, e + 2, 2, "%s chain %d parental mask" % (where, i + 1))
            self.add(group, e + 4, 4, "%s chain %d offset" % (where, i + 1))
            off = u32(b, e + 4)
            if off and base + off < len(b):
                self.pgc("PGC", base + off, "%s chain %d" % (where, i + 1))

    def pgci_ut(self, field, where):
        base = self.table(field)
        if base is None:
            return
        b, g = self.b, "PGCI_UT"
        self.add(g, base, 2, where + " language units")
        self.add(g, base + 2, 2, where + " zero")
        self.add(g, base + 4, 4, where + " end byte")
        for i in range(min(u16(b, base), 16)):
            e = base + 8 + 8 * i
            self.add(g, e, 2, "%s unit %d language" % (where, i + 1))
            self.add(g, e + 3, 1, "%s unit %d menus" % (where, i + 1))
            self.add(g, e + 4, 4, "%s unit %d offset" % (where, i + 1))
            off = u32(b, e + 4)
            if off and base + off < len(b):
                self.pgcit(g, base + off, "%s unit %d" % (where, i + 1))

    def c_adt(self, field, where):
        base = self.table(field)
        if base is None:
            return
        b, g = self.b, "C_ADT"
        self.add(g, base, 2, where + " VOB count")
        self.add(g, base + 2, 2, where + " zero")
        self.add(g, base + 4, 4, where + " end byte")
        end = min(u32(b, base + 4) + 1, len(b) - base)
        for i in range(max(0, (end - 8) // 12)):
            e = base + 8 + 12 * i
            for off, size, name in ((0, 2, "VOB id"), (2, 1, "cell id"), (3, 1, "zero"), (4, 4, "start sector"),
                                    (8, 4, "last sector")):
                self.add(g, e + off, size, "%s entry %d %s" % (where, i + 1, name))

    def admap(self, field, where):
        base = self.table(field)
        if base is None:
            return
        b, g = self.b, "VOBU_ADMAP"
        self.add(g, base, 4, where + " end byte")
        n = max(0, (min(u32(b, base) + 1, len(b) - base) - 4) // 4)
        for i in sorted({0, 1, n // 2, n - 1} - {-1}):
            if 0 <= i < n:
                self.add(g, base + 4 + 4 * i, 4, "%s unit %d" % (where, i + 1))

    def header(self, specs):
        for at, size, name in specs:
            self.add("header", at, size, name)

    @staticmethod
    def of(b, vts):
        f = Fields(b, vts)
        common = [(0x0C, 4, "last sector of the set"), (0x1C, 4, "last sector of the IFO"), (0x20, 2, "version"),
                  (0x22, 4, "category"), (0x80, 4, "end byte of the header"), (0xC0, 4, "menu VOB start sector")]
        if vts == 0:
            f.header(common + [(0x26, 2, "volumes"), (0x28, 2, "volume number"), (0x2A, 1, "side"),
                               (0x3E, 2, "title set count"), (0x84, 4, "first play chain address"),
                               (0xC4, 4, "TT_SRPT sector"), (0xC8, 4, "PGCI_UT sector"), (0xCC, 4, "PTL_MAIT sector"),
                               (0xD0, 4, "VTS_ATRT sector"), (0xD4, 4, "TXTDT sector"), (0xD8, 4, "C_ADT sector"),
                               (0xDC, 4, "VOBU_ADMAP sector"), (0x100, 2, "menu video attributes"),
                               (0x102, 2, "menu audio count"), (0x104, 8, "menu audio 1 attributes"),
                               (0x154, 2, "menu subpicture count"), (0x156, 6, "menu subpicture attributes"),
                               (0x30, 4, "reserved (0x30)")])
            fp = u32(b, 0x84)
            if fp and fp + 0xEC <= len(b):
                f.pgc("first play", fp, "first play")
            tt = f.table(0xC4)
            if tt is not None:
                f.add("TT_SRPT", tt, 2, "title count")
                f.add("TT_SRPT", tt + 2, 2, "zero")
                f.add("TT_SRPT", tt + 4, 4, "end byte")
                for i in range(min(u16(b, tt), 99)):
                    e = tt + 8 + 12 * i
                    for off, size, name in ((0, 1, "playback type"), (1, 1, "angles"), (2, 2, "parts"),
                                            (4, 2, "parental mask"), (6, 1, "title set"), (7, 1, "title in set"),
                                            (8, 4, "title set start sector")):
                        f.add("TT_SRPT", e + off, size, "title %d %s" % (i + 1, name))
            f.pgci_ut(0xC8, "VMG menus")
            at = f.table(0xD0)
            if at is not None:
                f.add("VTS_ATRT", at, 2, "title set count")
                f.add("VTS_ATRT", at + 2, 2, "zero")
                f.add("VTS_ATRT", at + 4, 4, "end byte")
                for i in range(min(u16(b, at), 99)):
                    f.add("VTS_ATRT", at + 8 + 4 * i, 4, "title set %d attributes offset" % (i + 1))
                    off = u32(b, at + 8 + 4 * i)
                    if off:
                        f.add("VTS_ATRT", at + off, 4, "title set %d attributes end byte" % (i + 1))
                        f.add("VTS_ATRT", at + off + 4, 4, "title set %d category" % (i + 1))
            f.c_adt(0xD8, "VMG menus")
            f.admap(0xDC, "VMG menus")
        else:
            f.header(common + [(0xC4, 4, "title VOB start sector"), (0xC8, 4, "PTT_SRPT sector"),
                               (0xCC, 4, "PGCIT sector"), (0xD0, 4, "PGCI_UT sector"), (0xD4, 4, "TMAPT sector"),
                               (0xD8, 4, "menu C_ADT sector"), (0xDC, 4, "menu VOBU_ADMAP sector"),
                               (0xE0, 4, "title C_ADT sector"), (0xE4, 4, "title VOBU_ADMAP sector"),
                               (0x100, 2, "menu video attributes"), (0x102, 2, "menu audio count"),
                               (0x154, 2, "menu subpicture count"), (0x200, 2, "video attributes"),
                               (0x202, 2, "audio count"), (0x204, 8, "audio 1 attributes"),
                               (0x20C, 8, "audio 2 attributes"), (0x254, 2, "subpicture count"),
                               (0x256, 6, "subpicture 1 attributes"), (0x2A, 2, "reserved (0x2A)"),
                               (0xB6, 2, "reserved (0xB6)")])
            pt = f.table(0xC8)
            if pt is not None:
                n = min(u16(b, pt), 99)
                f.add("PTT_SRPT", pt, 2, "title count")
                f.add("PTT_SRPT", pt + 2, 2, "zero")
                f.add("PTT_SRPT", pt + 4, 4, "end byte")
                end = u32(b, pt + 4) + 1
                offs = [u32(b, pt + 8 + 4 * i) for i in range(n)]
                for i in range(n):
                    f.add("PTT_SRPT", pt + 8 + 4 * i, 4, "title %d parts offset" % (i + 1))
                    stop = offs[i + 1] if i + 1 < n else end
                    for p in range(max(0, min((stop - offs[i]) // 4, 99))):
                        f.add("PTT_SRPT", pt + offs[i] + 4 * p, 2, "title %d part %d chain" % (i + 1, p + 1))
                        f.add("PTT_SRPT", pt + offs[i] + 4 * p + 2, 2, "title %d part %d program" % (i + 1, p + 1))
            pg = f.table(0xCC)
            if pg is not None:
                f.pgcit("PGCIT", pg, "titles")
            f.pgci_ut(0xD0, "set menus")
            tm = f.table(0xD4)
            if tm is not None:
                n = min(u16(b, tm), 99)
                f.add("TMAPT", tm, 2, "time map count")
                f.add("TMAPT", tm + 2, 2, "zero")
                f.add("TMAPT", tm + 4, 4, "end byte")
                for i in range(n):
                    f.add("TMAPT", tm + 8 + 4 * i, 4, "time map %d offset" % (i + 1))
                    off = u32(b, tm + 8 + 4 * i)
                    if off:
                        f.add("TMAPT", tm + off, 1, "time map %d unit" % (i + 1))
                        f.add("TMAPT", tm + off + 1, 1, "time map %d zero" % (i + 1))
                        f.add("TMAPT", tm + off + 2, 2, "time map %d entries" % (i + 1))
                        if u16(b, tm + off + 2):
                            f.add("TMAPT", tm + off + 4, 4, "time map %d entry 1" % (i + 1))
            f.c_adt(0xD8, "set menus")
            f.admap(0xDC, "set menus")
            f.c_adt(0xE0, "titles")
            f.admap(0xE4, "titles")
        return f


def new_value(rng, old, size):
    top = (1 << (8 * size)) - 1
    while True:
        how = rng.choice(["zero", "ones", "plus", "minus", "bit", "bit", "random"])
        v = {"zero": 0, "ones": top, "plus": (old + 1) & top, "minus": (old - 1) & top,
             "bit": old ^ (1 << rng.randrange(8 * size)), "random": rng.randrange(top + 1)}[how]
        if v != old:
            return v


def read_field(b, at, size):
    return int.from_bytes(b[at:at + size], "big")


# ---------------------------------------------------------------------------------------------
# Named mutants, resolved on an authored disc

def named_mutants(src):
    """The issue's recipes, on the fields of this disc: (name, file, offset, size, new value, variants)."""
    vt = os.path.join(src, "VIDEO_TS")
    vmg = open(os.path.join(vt, "VIDEO_TS.IFO"), "rb").read()
    v1 = open(os.path.join(vt, "VTS_01_0.IFO"), "rb").read()
    v2 = open(os.path.join(vt, "VTS_02_0.IFO"), "rb").read()
    tt = u32(vmg, 0xC4) * SECTOR
    atrt = u32(vmg, 0xD0) * SECTOR
    tmapt = u32(v1, 0xD4) * SECTOR
    both, only = ("both",), ("ifo",)
    m = [
        ("title 1's title set start -> FFFFFFFF", "VIDEO_TS.IFO", tt + 8 + 8, 4, 0xFFFFFFFF, only),
        ("VTS_02 title VOB start -1", "VTS_02_0.IFO", 0xC4, 4, u32(v2, 0xC4) - 1, only),
        ("VMG menu audio count -> FFFF", "VIDEO_TS.IFO", 0x102, 2, 0xFFFF, only),
        ("VMG menu subpicture count -> FFFF", "VIDEO_TS.IFO", 0x154, 2, 0xFFFF, only),
        ("VTS_01 subpicture count -> FFFF", "VTS_01_0.IFO", 0x254, 2, 0xFFFF, only),
        ("VTS_01 menu subpicture count -> FFFF", "VTS_01_0.IFO", 0x154, 2, 0xFFFF, only),
        ("VTS_ATRT title set 1 attributes offset +1", "VIDEO_TS.IFO", atrt + 8, 4, u32(vmg, atrt + 8) + 1, only),
        ("VTS_ATRT title set 2 attributes offset -1", "VIDEO_TS.IFO", atrt + 12, 4, u32(vmg, atrt + 12) - 1, only),
        ("TT_SRPT end byte +8", "VIDEO_TS.IFO", tt + 4, 4, u32(vmg, tt + 4) + 8, only),
        ("VTS_01 time map table pointer -> 0", "VTS_01_0.IFO", 0xD4, 4, 0, only),
        ("VTS_02 menu C_ADT sector -3", "VTS_02_0.IFO", 0xD8, 4, u32(v2, 0xD8) - 3, only),
        ("VTS_01 title VOB start +1", "VTS_01_0.IFO", 0xC4, 4, u32(v1, 0xC4) + 1, both),
        ("title 1's title set start halved", "VIDEO_TS.IFO", tt + 8 + 8, 4, u32(vmg, tt + 16) // 2, both),
        ("VMG last sector -> FFFFFFFF", "VIDEO_TS.IFO", 0x0C, 4, 0xFFFFFFFF, both),
        ("VTS_01 time map 1 offset -1", "VTS_01_0.IFO", tmapt + 8, 4, u32(v1, tmapt + 8) - 1, both),
        ("title 3's title set 2 -> 1", "VIDEO_TS.IFO", tt + 8 + 24 + 6, 1, 1, both),
    ]
    out = []
    for name, f, at, size, new, variants in m:
        b = {"VIDEO_TS.IFO": vmg, "VTS_01_0.IFO": v1, "VTS_02_0.IFO": v2}[f]
        out.append({"name": name, "file": f, "offset": at, "size": size, "old": read_field(b, at, size),
                    "new": new, "variants": list(variants)})
    return out


def random_mutants(sources, count, seed):
    rng = random.Random(seed)
    out = []
    files = {}
    for kind, src in sources.items():
        for vts in (0, 1, 2):
            b = open(os.path.join(src, "VIDEO_TS", ifo_name(vts)), "rb").read()
            files[(kind, vts)] = (b, Fields.of(b, vts).groups)
    keys = sorted(files)
    while len(out) < count:
        kind, vts = rng.choice(keys)
        b, groups = files[(kind, vts)]
        group = rng.choice(sorted(groups))
        at, size, name = rng.choice(groups[group])
        old = read_field(b, at, size)
        out.append({"name": "%s: %s" % (group, name), "disc": kind, "file": ifo_name(vts), "offset": at, "size": size,
                    "old": old, "new": new_value(rng, old, size), "variants": ["ifo", "both"], "group": group})
    return out


# ---------------------------------------------------------------------------------------------
# Running one mutant

class Tools:
    def __init__(self, build, work):
        self.bin = os.path.join(build, "bin")
        self.env = dict(os.environ, KOA_REGISTRY_DIR=os.path.join(work, "registry"))
        os.makedirs(self.env["KOA_REGISTRY_DIR"], exist_ok=True)
        for lib in ("KoaOutside", "KoaRequant", "KoaCompactor3"):
            rc, _, err = run([os.path.join(self.bin, "koa-regsvr"), os.path.join(build, "lib", lib + ".so")],
                             env=self.env)
            if rc != 0:
                sys.exit("koa-regsvr failed: " + err)
        self.walk = os.path.join(build, "bin", "koa_dvdnav_walk")  # the engine tests' menu walk
        if not os.path.exists(self.walk):
            sys.exit("no %s: build the target koa_dvdnav_walk" % self.walk)
        self.dvdread = os.path.join(work, "dvdread_check")
        self.play = os.path.join(work, "dvdnav_play")
        for exe, src, pkg in ((self.dvdread, os.path.join(HERE, "dvdread_check.c"), "dvdread"),
                              (self.play, os.path.join(ROOT, "bench", "engine", "dvdnav_play.c"), "dvdnav")):
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", pkg], capture_output=True, text=True,
                                   check=True).stdout.split()
            subprocess.run(["cc", "-O2", "-o", exe, src] + flags, check=True)

    def check(self, dvd):
        rc, out, err = run([os.path.join(self.bin, "koa-dvdcheck"), "--threads", "1", dvd], env=self.env)
        return {"rc": rc, "says": out.strip(), "notes": [l for l in err.splitlines() if l.strip()]}

    def squeeze(self, src, out, kb):
        rc, o, err = run([os.path.join(self.bin, "koa-squeeze"), src, out, "--size", str(kb), "--threads", "1"],
                         env=self.env)
        lines = [l for l in err.replace("\r", "\n").splitlines() if l.strip() and not l.strip().endswith("%")]
        return {"rc": rc, "says": lines[-1] if rc != 0 and lines else o.strip(),
                "notes": [l for l in lines if l.startswith("koa-squeeze:") and rc == 0]}

    def read(self, dvd):
        rc, out, err = run([self.dvdread, dvd])
        warn = [l[len("libdvdread: "):] for l in err.splitlines() if l.startswith("libdvdread: ")]
        rc2, pout, _ = run([self.play, dvd])
        rc3, wout, _ = run([self.walk, dvd])
        return {"dvdread_rc": rc, "dvdread": out.strip().splitlines()[-1] if out.strip() else "",
                "warnings": warn, "play_rc": rc2, "play": pout.strip().splitlines() if rc2 != 0 else [],
                "walk_rc": rc3, "walk": wout.strip().splitlines()[-1] if wout.strip() else ""}


def folder_kb(path):
    vt = os.path.join(path, "VIDEO_TS")
    return sum(os.path.getsize(os.path.join(vt, f)) for f in os.listdir(vt)) // 1024


def info_files(dvd):
    vt = os.path.join(dvd, "VIDEO_TS")
    return {f: open(os.path.join(vt, f), "rb").read() for f in sorted(os.listdir(vt)) if f.endswith((".IFO", ".BUP"))}


def diff_files(a, b):
    """The information files of copy `a` that differ from those of copy `b`, with the first offset."""
    out = {}
    for f in sorted(set(a) | set(b)):
        x, y = a.get(f), b.get(f)
        if x != y:
            if x is None or y is None or len(x) != len(y):
                out[f] = "size"
            else:
                out[f] = "0x%X" % next(i for i in range(len(x)) if x[i] != y[i])
    return out


def copies(tools, src, work, tag, refs=None):
    """Checks `src`, copies it straight and squeezed; returns what each step said."""
    kb = folder_kb(src)
    res = {"source": tools.check(src)}
    for how, share in (("straight", 1.1), ("squeeze", 0.6)):
        out = os.path.join(work, "%s-%s" % (tag, how))
        r = tools.squeeze(src, out, int(kb * share))
        if r["rc"] == 0 and os.path.isdir(os.path.join(out, "VIDEO_TS")):
            r["check"] = tools.check(out)
            r.update(tools.read(out))
            r["out_kb"] = folder_kb(out)
            mine = info_files(out)
            # An IFO and backup that differ on the source (neither known sound) are kept each as it is.
            theirs = info_files(src)
            r["ifo_vs_bup"] = sorted(f for f in mine if f.endswith(".IFO") and mine[f] != mine.get(f[:-3] + "BUP")
                                     and theirs.get(f) == theirs.get(f[:-3] + "BUP"))
            if refs is not None:
                r["differs"] = diff_files(mine, refs[how])
                r["walk_expected"] = refs[how + "-walk"]
            else:
                r["files"] = mine
        shutil.rmtree(out, ignore_errors=True)
        res[how] = r
    return res


def mutate(src, dst, m, variant):
    os.makedirs(os.path.join(dst, "VIDEO_TS"))
    os.makedirs(os.path.join(dst, "AUDIO_TS"))
    vt = os.path.join(src, "VIDEO_TS")
    for f in os.listdir(vt):
        if f.endswith(".VOB"):
            os.link(os.path.join(vt, f), os.path.join(dst, "VIDEO_TS", f))
        else:
            shutil.copyfile(os.path.join(vt, f), os.path.join(dst, "VIDEO_TS", f))
    targets = [m["file"]] + ([m["file"][:-3] + "BUP"] if variant == "both" else [])
    for f in targets:
        p = os.path.join(dst, "VIDEO_TS", f)
        b = bytearray(open(p, "rb").read())
        b[m["offset"]:m["offset"] + m["size"]] = (m["new"] & ((1 << (8 * m["size"])) - 1)).to_bytes(m["size"], "big")
        open(p, "wb").write(bytes(b))


def one(args):
    tools, sources, refs, work, index, m, variant = args
    tag = "m%03d-%s" % (index, variant)
    dst = os.path.join(work, tag)
    mutate(sources[m["disc"]], dst, m, variant)
    try:
        r = copies(tools, dst, work, tag, refs[m["disc"]])
    finally:
        shutil.rmtree(dst, ignore_errors=True)
    return dict(m, index=index, variant=variant, **r)


# ---------------------------------------------------------------------------------------------
# Verdicts

def copy_faults(c):
    """What a reader found wrong with a copy that came out (exit 0)."""
    f = []
    if c.get("check", {}).get("rc") != 0:
        f.append("koa-dvdcheck: " + c.get("check", {}).get("says", ""))
    if c.get("dvdread_rc") != 0:
        f.append("libdvdread: " + c.get("dvdread", ""))
    if c.get("warnings"):
        f.append("libdvdread warns: " + c["warnings"][0])
    if c.get("play_rc") != 0:
        f.append("libdvdnav: " + "; ".join(c.get("play", [])))
    if c.get("walk_rc") != 0:
        f.append("libdvdnav menu walk exit %s: %s" % (c.get("walk_rc"), c.get("walk")))
    elif "walk_expected" in c and c.get("walk") != c["walk_expected"]:
        f.append("libdvdnav menu walk reaches '%s', the sound copy '%s'" % (c.get("walk"), c["walk_expected"]))
    if c.get("ifo_vs_bup"):
        f.append("IFO and BUP differ: " + ",".join(c["ifo_vs_bup"]))
    return f


def verdict(r):
    """One line per copy and the classes the tallies count."""
    v = {"refused": [], "faults": [], "carried": [], "warned": False}
    for how in ("straight", "squeeze"):
        c = r[how]
        if c["rc"] != 0:
            v["refused"].append("%s exit %s: %s" % (how, c["rc"], c["says"]))
            continue
        faults = copy_faults(c)
        if c.get("warnings") or c.get("dvdread_rc") != 0:
            v["warned"] = True
        if faults:
            v["faults"].append("%s: %s" % (how, "; ".join(faults)))
        if c.get("differs"):
            v["carried"].append("%s: %s" % (how, ", ".join("%s@%s" % kv for kv in c["differs"].items())))
    return v


def report(results, out):
    w = lambda s="": print(s, file=out)
    for variant, title in (("ifo", "IFO only (BUP untouched)"), ("both", "IFO and BUP alike")):
        rs = [r for r in results if r["variant"] == variant and r.get("kind") == "random"]
        if not rs:
            continue
        vs = [(r, verdict(r)) for r in rs]
        src_faulted = sum(1 for r, _ in vs if r["source"]["rc"] != 0)
        src_noted = sum(1 for r, _ in vs if r["source"]["rc"] == 0 and r["source"]["notes"])
        refused = [(r, v) for r, v in vs if v["refused"]]
        faulty = [(r, v) for r, v in vs if v["faults"]]
        warned = [(r, v) for r, v in vs if v["warned"]]
        carried = [(r, v) for r, v in vs if v["carried"] and not v["faults"]]
        clean = [(r, v) for r, v in vs if not v["refused"] and not v["faults"] and not v["carried"]]
        w("## Random mutants, %s: %d" % (title, len(rs)))
        w()
        w("| what | mutants |")
        w("|---|---|")
        w("| koa-dvdcheck on the source: damaged (exit 1) | %d |" % src_faulted)
        w("| koa-dvdcheck on the source: ok, a backup read or a difference named | %d |" % src_noted)
        w("| refused by a copy (exit not 0) | %d |" % len(refused))
        w("| copies (exit 0) that a reader faults (koa-dvdcheck, libdvdread, libdvdnav, IFO != BUP) | %d |" % len(faulty))
        w("| copies that libdvdread warns of or cannot read | %d |" % len(warned))
        w("| copies (exit 0) sound but not alike the undamaged source's copy | %d |" % len(carried))
        w("| of those, the source's IFO and BUP named as differing (the IFO read, as players do) | %d |" % sum(
            1 for r, _ in carried if any(" differ (" in n for n in r["source"]["notes"])))
        w("| copies alike the undamaged source's copies, or refused and no copy faulted | %d |" % len(clean))
        if variant == "ifo":
            lost = [r for r, _ in vs if any(f.endswith(".BUP") for how in ("straight", "squeeze")
                                            for f in r[how].get("differs", {}))]
            w("| sound backup lost (a copy's BUP is not the undamaged source's copy's) | %d |" % len(lost))
        else:
            kept = [r for r, v in vs if r["source"]["rc"] != 0 and not v["refused"]]
            w("| copied as the disc has it, the fault named by koa-dvdcheck and the copy's notes | %d |" % sum(
                1 for r in kept if all(any("players may stop there" in n for n in r[how].get("notes", []))
                                       for how in ("straight", "squeeze"))))
            w("| copied with the fault, koa-dvdcheck on the source saying ok | %d |" % sum(
                1 for r, v in vs if r["source"]["rc"] == 0 and not v["refused"] and (v["carried"] or v["faults"])))
        w()
        # What the checker names on the sources, by kind (numbers left out).
        kinds = {}
        for r, _ in vs:
            if r["source"]["rc"] != 0:
                k = re.sub(r"[0-9]+", "N", r["source"]["says"].splitlines()[0] if r["source"]["says"] else "")
                kinds[k] = kinds.get(k, 0) + 1
        if kinds:
            w("| koa-dvdcheck on the source names | mutants |")
            w("|---|---|")
            for k, n in sorted(kinds.items(), key=lambda kv: -kv[1]):
                w("| %s | %d |" % (k.replace("|", "/"), n))
            w()
        for label, group in (("refused", refused), ("faulted copies (damage carried)", faulty),
                             ("not alike", carried)):
            if group:
                w("%s:" % label)
                for r, v in group:
                    w("- #%d %s %s %s @0x%X %0*X->%0*X: %s" % (
                        r["index"], r["disc"], r["file"], r["name"], r["offset"], 2 * r["size"], r["old"],
                        2 * r["size"], r["new"] & ((1 << (8 * r["size"])) - 1),
                        " | ".join(v["refused"] + v["faults"] + v["carried"])))
                w()
    named = [r for r in results if r.get("kind") == "named"]
    if named:
        w("## Named mutants")
        w()
        w("| mutant | variant | file @offset old->new | koa-dvdcheck source | straight | squeeze 60 % |")
        w("|---|---|---|---|---|---|")
        for r in named:
            v = verdict(r)

            def copy(c):
                if c["rc"] != 0:
                    return "exit %s: %s" % (c["rc"], c["says"])
                f = copy_faults(c)
                d = ", ".join("%s@%s" % kv for kv in c.get("differs", {}).items())
                return "exit 0, %s%s; libdvdread %d warnings" % (
                    "; ".join(f) if f else "copy ok", ("; differs " + d) if d else ", alike the sound copy",
                    len(c.get("warnings", [])))

            w("| %s (%s) | %s | %s @0x%X %0*X->%0*X | exit %s: %s%s | %s | %s |" % (
                r["name"], r["disc"], r["variant"], r["file"], r["offset"], 2 * r["size"], r["old"], 2 * r["size"],
                r["new"] & ((1 << (8 * r["size"])) - 1), r["source"]["rc"], r["source"]["says"],
                (" (" + "; ".join(r["source"]["notes"]) + ")") if r["source"]["notes"] else "",
                copy(r["straight"]), copy(r["squeeze"])))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "rel"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=52)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--no-named", action="store_true")
    ap.add_argument("--only", default=None, help="comma-separated indexes of random mutants to run")
    ap.add_argument("--both", type=int, default=None,
                    help="run the IFO-and-BUP variant of the first N random mutants only (default: all)")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="koa-ifo-mutants-")
    os.makedirs(work, exist_ok=True)
    tools = Tools(os.path.abspath(a.build), work)
    sources = {}
    for kind in ("pal", "ntsc"):
        p = os.path.join(work, kind)
        sources[kind] = p if os.path.isdir(os.path.join(p, "VIDEO_TS")) else author(kind, work)
    refs = {}
    for kind, src in sources.items():
        r = copies(tools, src, work, "ref-" + kind)
        again = copies(tools, src, work, "ref2-" + kind)
        for how in ("straight", "squeeze"):
            if r[how]["rc"] != 0 or r["source"]["rc"] != 0:
                sys.exit("the undamaged %s disc does not copy: %s" % (kind, json.dumps(r)[:2000]))
            if r[how]["files"] != again[how]["files"]:
                print("note: two %s copies of the undamaged %s disc differ: %s" % (
                    how, kind, diff_files(r[how]["files"], again[how]["files"])), file=sys.stderr)
            if copy_faults(r[how]):
                sys.exit("the undamaged %s disc's %s copy is faulted: %s" % (kind, how, copy_faults(r[how])))
        refs[kind] = {how: r[how]["files"] for how in ("straight", "squeeze")}
        refs[kind].update({how + "-walk": r[how]["walk"] for how in ("straight", "squeeze")})
        print("%s: %d KB, straight copy %d KB, squeeze %d KB" % (kind, folder_kb(src), r["straight"]["out_kb"],
                                                                 r["squeeze"]["out_kb"]), file=sys.stderr)
    jobs = []
    if not a.no_named:
        for kind in ("pal", "ntsc"):
            for i, m in enumerate(named_mutants(sources[kind])):
                for variant in m["variants"] + ([v for v in ("ifo", "both") if v not in m["variants"]]):
                    jobs.append((dict(m, disc=kind, kind="named"), 1000 + 100 * (kind == "ntsc") + i, variant))
    only = set(int(x) for x in a.only.split(",")) if a.only else None
    for i, m in enumerate(random_mutants(sources, a.count, a.seed)):
        if only is None or i in only:
            for variant in m["variants"]:
                if variant == "both" and a.both is not None and i >= a.both:
                    continue
                jobs.append((dict(m, kind="random"), i, variant))
    results = []
    with open(os.path.join(work, "results.jsonl"), "w") as log, \
            concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = [pool.submit(one, (tools, sources, refs, work, i, m, v)) for m, i, v in jobs]
        for n, fut in enumerate(concurrent.futures.as_completed(futures)):
            r = fut.result()
            results.append(r)
            log.write(json.dumps(r) + "\n")
            log.flush()
            if (n + 1) % 20 == 0:
                print("%d of %d" % (n + 1, len(jobs)), file=sys.stderr)
    results.sort(key=lambda r: (r["index"], r["variant"]))
    with open(os.path.join(work, "report.md"), "w") as f:
        report(results, f)
    report(results, sys.stdout)
    print("work folder: " + work, file=sys.stderr)


if __name__ == "__main__":
    main()
