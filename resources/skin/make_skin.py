#!/usr/bin/env python3
"""Builds the program's default skin: default/skin.ini, the pictures beside it, and the stored
skin default.koaskin (one zlib stream holding the ini and the pictures as named entries).

Run from anywhere: python3 resources/skin/make_skin.py. Only the standard library is used, and
the output is the same on every run, so the generated files are kept in the repository.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "default")


def png(path, width, height, pixel):
    """Writes a 24-bit RGB PNG; pixel(x, y) returns (r, g, b)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            r, g, b = pixel(x, y)
            raw += bytes((max(0, min(255, int(r))), max(0, min(255, int(g))), max(0, min(255, int(b)))))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)
    return os.path.basename(path)


# ---- pictures ----
FACE = (236, 239, 244)
EDGE = (122, 138, 160)
ACCENT = (52, 110, 190)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def framed(w, h, top, bottom, edge, radius=3):
    def px(x, y):
        inside = radius <= x < w - radius or radius <= y < h - radius
        corner = not inside and math.hypot(min(x, w - 1 - x) - radius + 0.5, min(y, h - 1 - y) - radius + 0.5) > radius
        if corner:
            return FACE
        if x in (0, w - 1) or y in (0, h - 1):
            return edge
        return mix(top, bottom, y / max(1, h - 1))
    return px


def strip(w, h, states):
    """Pictures of equal size side by side."""
    def px(x, y):
        i = min(x // w, len(states) - 1)
        return states[i](x - i * w, y)
    return px


def check_glyph(checked, active):
    box = (255, 255, 255) if not active else (232, 240, 255)
    def px(x, y):
        if x in (0, 12) or y in (0, 12):
            return ACCENT if active else EDGE
        if checked and (abs((x - 2) - (y - 5)) <= 0 and 2 <= x <= 5 or abs((x - 5) + (y - 8)) <= 0 and 5 <= x <= 10):
            return (30, 30, 30)
        if checked and (x - 2 == y - 6 and 2 <= x <= 5 or (x - 5) == -(y - 9) and 5 <= x <= 10):
            return (30, 30, 30)
        return box
    return px


def shadow_mask(w, h, spread):
    """Blue channel = opacity: 255 over the form, falling to 0 at the outer edge."""
    def px(x, y):
        dx = max(spread - x, 0, x - (w - 1 - spread))
        dy = max(spread - y, 0, y - (h - 1 - spread))
        d = math.hypot(dx, dy)
        if d == 0:
            return (255, 255, 255)
        a = max(0.0, 1.0 - d / spread) ** 2 * 110
        return (a, a, a)
    return px


def build_pictures():
    pics = []
    def add(name, w, h, fn):
        pics.append(png(os.path.join(OUT, name), w, h, fn))
    add("button.png", 240, 25, strip(60, 25, [
        framed(60, 25, (250, 251, 253), (222, 227, 235), EDGE),
        framed(60, 25, (255, 255, 255), (214, 228, 247), ACCENT),
        framed(60, 25, (200, 210, 226), (225, 230, 238), ACCENT),
        framed(60, 25, (240, 240, 240), (232, 232, 232), (180, 180, 180))]))          # 0
    add("checkbox.png", 52, 13, strip(13, 13, [
        check_glyph(True, False), check_glyph(False, False),
        check_glyph(True, True), check_glyph(False, True)]))                           # 1
    add("panel.png", 60, 60, framed(60, 60, (246, 247, 250), (234, 237, 242), EDGE, 2))  # 2
    add("combobox.png", 231, 21, strip(77, 21, [
        framed(77, 21, (255, 255, 255), (246, 248, 251), EDGE),
        framed(77, 21, (255, 255, 255), (238, 244, 252), ACCENT),
        framed(77, 21, (66, 126, 204), (52, 110, 190), ACCENT)]))                      # 3
    add("scrollbar.png", 68, 17, strip(17, 17, [
        framed(17, 17, (245, 246, 248), (226, 230, 236), EDGE),
        framed(17, 17, (250, 252, 255), (214, 228, 247), ACCENT),
        framed(17, 17, (214, 220, 230), (214, 220, 230), EDGE),
        framed(17, 17, (198, 206, 218), (176, 188, 206), EDGE)]))                      # 4
    add("gauge.png", 120, 17, strip(60, 17, [
        framed(60, 17, (255, 255, 255), (240, 242, 246), EDGE),
        framed(60, 17, (120, 170, 235), (52, 110, 190), ACCENT)]))                     # 5
    add("edit.png", 120, 21, strip(60, 21, [
        framed(60, 21, (255, 255, 255), (255, 255, 255), EDGE, 1),
        framed(60, 21, (255, 255, 255), (255, 255, 255), ACCENT, 1)]))                 # 6
    add("tab.png", 120, 22, strip(60, 22, [
        framed(60, 22, (238, 240, 244), (226, 230, 236), EDGE),
        framed(60, 22, (255, 255, 255), (246, 247, 250), EDGE)]))                      # 7
    add("trackbar.png", 80, 20, strip(20, 20, [
        framed(20, 20, (236, 239, 244), (236, 239, 244), FACE),
        framed(20, 20, (250, 251, 253), (222, 227, 235), EDGE),
        framed(20, 20, (255, 255, 255), (214, 228, 247), ACCENT),
        framed(20, 20, (240, 240, 240), (232, 232, 232), (180, 180, 180))]))           # 8
    add("listitem.png", 120, 18, strip(60, 18, [
        framed(60, 18, (214, 228, 247), (196, 216, 244), ACCENT, 1),
        framed(60, 18, (232, 240, 252), (232, 240, 252), (180, 200, 230), 1)]))        # 9
    add("header.png", 120, 20, strip(60, 20, [
        framed(60, 20, (250, 251, 253), (228, 232, 238), EDGE, 0),
        framed(60, 20, (255, 255, 255), (214, 228, 247), ACCENT, 0)]))                 # 10
    add("bevel.png", 8, 2, lambda x, y: EDGE if y == 0 else (255, 255, 255))           # 11
    add("radio.png", 52, 13, strip(13, 13, [
        lambda x, y: (30, 30, 30) if math.hypot(x - 6, y - 6) < 2.5 else ((122, 138, 160) if math.hypot(x - 6, y - 6) > 5 else (255, 255, 255)),
        lambda x, y: (122, 138, 160) if math.hypot(x - 6, y - 6) > 5 else (255, 255, 255),
        lambda x, y: (30, 30, 30) if math.hypot(x - 6, y - 6) < 2.5 else (ACCENT if math.hypot(x - 6, y - 6) > 5 else (232, 240, 255)),
        lambda x, y: ACCENT if math.hypot(x - 6, y - 6) > 5 else (232, 240, 255)]))  # 12
    add("background.png", 64, 64, lambda x, y: mix((246, 247, 250), (232, 236, 242), y / 63))  # 13
    add("formshadow.png", 195, 213, lambda x, y: (0, 0, 0))                            # 14
    add("formshadowmask.png", 195, 213, shadow_mask(195, 213, 33))                     # 15
    add("formnoshadow.png", 195, 213, lambda x, y: (0, 0, 0))                          # 16
    add("formnoshadowmask.png", 195, 213, shadow_mask(195, 213, 33) if False else (lambda x, y: (0, 0, 0)))  # 17
    return pics


# ---- records ----
def rect(l, t, r, b):
    return "%d,%d,%d,%d" % (l, t, r, b)


FONT = {"fontname": "Tahoma", "fontheight": "13", "fontstyle": "", "fontcolor": "0"}


def custom(pic, skinrect, lt, rb, client, **extra):
    d = {"pictureindex": pic, "maskpictureindex": -1, "cursorindex": -1, "skinrect": skinrect,
         "lefttoppoint": lt, "righttoppoint": "%s,%s" % (rb.split(",")[0], lt.split(",")[1]),
         "leftbottompoint": "%s,%s" % (lt.split(",")[0], rb.split(",")[1]), "rightbottompoint": rb,
         "clientrect": client, "leftstretch": 0, "topstretch": 0, "rightstretch": 0, "bottomstretch": 0,
         "stretcheffect": 0, "stretchtype": "full"}
    d.update(extra)
    return d


def button(name):
    return (name, "button", custom(0, rect(0, 0, 60, 25), "4,4", "56,21", rect(4, 4, 56, 21), **FONT,
                                   activefontcolor=0, downfontcolor=0, disabledfontcolor=8421504,
                                   activeskinrect=rect(60, 0, 120, 25), downskinrect=rect(120, 0, 180, 25),
                                   disabledskinrect=rect(180, 0, 240, 25), focusedskinrect=rect(60, 0, 120, 25)))


def checkradio(name, pic):
    return (name, "checkradio", custom(pic, rect(0, 0, 0, 0), "0,0", "0,0", rect(0, 0, 0, 0), **FONT,
                                       activefontcolor=0, disabledfontcolor=8421504,
                                       checkimagerect=rect(0, 0, 13, 13), uncheckimagerect=rect(13, 0, 26, 13),
                                       activecheckimagerect=rect(26, 0, 39, 13),
                                       activeuncheckimagerect=rect(39, 0, 52, 13), framerect=rect(0, 0, 0, 0)))


def panel(name, word="panel"):
    return (name, word, custom(2, rect(0, 0, 60, 60), "3,3", "57,57", rect(3, 3, 57, 57), **FONT,
                               captionrect=rect(0, 0, 0, 0), alignment=0, bgcolor=15988726))


def scrollbar(name, vertical):
    return (name, "scrollbar", custom(4, rect(34, 0, 51, 17), "2,2", "15,15", rect(0, 0, 17, 17),
                                      trackarea=rect(34, 0, 51, 17), upbuttonrect=rect(0, 0, 17, 17),
                                      activeupbuttonrect=rect(17, 0, 34, 17), downupbuttonrect=rect(17, 0, 34, 17),
                                      downbuttonrect=rect(0, 0, 17, 17), activedownbuttonrect=rect(17, 0, 34, 17),
                                      downdownbuttonrect=rect(17, 0, 34, 17), thumbrect=rect(51, 0, 68, 17),
                                      activethumbrect=rect(17, 0, 34, 17), downthumbrect=rect(17, 0, 34, 17),
                                      thumboffset1=3, thumboffset2=3))


def pack_records():
    recs = [
        button("button"), button("resizebutton"), button("toolbutton"), button("bigtoolbutton"),
        button("closebutton"),
        ("menubutton", "menubutton", dict(button("x")[2], trackbuttonrect=rect(46, 0, 60, 25))),
        checkradio("checkbox", 1), checkradio("radiobox", 12),
        panel("panel"), panel("groupbox"), panel("toolpanel"), panel("statusbar"), panel("statuspanel"),
        panel("expanel", "expanel"),
        ("bevel", "bevel", {"pictureindex": 11, "maskpictureindex": -1, "cursorindex": -1,
                            "skinrect": rect(0, 0, 8, 2), "lightcolor": 16777215, "darkcolor": 10521210}),
        ("stdlabel", "stdlabel", dict({"pictureindex": -1, "maskpictureindex": -1, "cursorindex": -1,
                                       "skinrect": rect(0, 0, 0, 0)}, **FONT, activefontcolor=12478010)),
        ("label", "label", custom(2, rect(0, 0, 60, 60), "3,3", "57,57", rect(3, 3, 57, 57), **FONT)),
        ("caption", "label", custom(10, rect(0, 0, 60, 20), "3,3", "57,17", rect(3, 3, 57, 17), **FONT)),
        ("edit", "edit", custom(6, rect(0, 0, 60, 21), "2,2", "58,19", rect(3, 3, 57, 18),
                                activeskinrect=rect(60, 0, 120, 21), **FONT, disabledfontcolor=8421504,
                                activefontcolor=0, buttonrect=rect(0, 0, 0, 0), activebuttonrect=rect(0, 0, 0, 0),
                                downbuttonrect=rect(0, 0, 0, 0), unenabledbuttonrect=rect(0, 0, 0, 0),
                                ButtonSkin="button")),
        ("memo", "memo", custom(6, rect(0, 0, 60, 21), "2,2", "58,19", rect(3, 3, 57, 18))),
        ("richedit", "richedit", dict({"pictureindex": -1, "maskpictureindex": -1, "cursorindex": -1,
                                       "skinrect": rect(0, 0, 0, 0)}, **FONT, bgcolor=16777215)),
        ("combobox", "combobox", custom(3, rect(0, 0, 77, 21), "3,3", "57,18", rect(3, 3, 57, 18),
                                        activeskinrect=rect(77, 0, 154, 21), itemrect=rect(3, 3, 57, 18),
                                        activeitemrect=rect(3, 3, 57, 18), focusitemrect=rect(157, 3, 228, 18),
                                        buttonrect=rect(60, 0, 77, 21), activebuttonrect=rect(137, 0, 154, 21),
                                        downbuttonrect=rect(137, 0, 154, 21), **FONT, activefontcolor=0,
                                        focusfontcolor=16777215, listboxname="listbox")),
        ("listbox", "listbox", custom(6, rect(0, 0, 60, 21), "2,2", "58,19", rect(2, 2, 58, 19),
                                      itemrect=rect(0, 0, 0, 0), activeitemrect=rect(0, 0, 60, 18),
                                      focusitemrect=rect(60, 0, 120, 18), **FONT, activefontcolor=16777215,
                                      vscrollbarname="vscrollbar", hscrollbarname="hscrollbar")),
        ("checklistbox", "checklistbox", custom(6, rect(0, 0, 60, 21), "2,2", "58,19", rect(2, 2, 58, 19),
                                                checkimagerect=rect(0, 0, 13, 13), uncheckimagerect=rect(13, 0, 26, 13))),
        scrollbar("vscrollbar", True), scrollbar("hscrollbar", False),
        scrollbar("bothvscrollbar", True), scrollbar("bothhscrollbar", False),
        ("gauge", "gauge", custom(5, rect(0, 0, 60, 17), "3,3", "57,14", rect(2, 2, 58, 15),
                                  progressrect=rect(60, 0, 120, 17), progressarea=rect(2, 2, 58, 15),
                                  beginoffset=2, endoffset=2, vertical=0, **FONT)),
        ("vgauge", "gauge", custom(5, rect(0, 0, 60, 17), "3,3", "57,14", rect(2, 2, 58, 15),
                                   progressrect=rect(60, 0, 120, 17), progressarea=rect(2, 2, 58, 15),
                                   beginoffset=2, endoffset=2, vertical=1, **FONT)),
        ("trackbar", "trackbar", custom(8, rect(0, 0, 20, 20), "0,0", "20,20", rect(0, 0, 20, 20),
                                        activeskinrect=rect(0, 0, 20, 20), disableskinrect=rect(0, 0, 20, 20),
                                        trackarea=rect(0, 8, 20, 12), buttonrect=rect(20, 0, 40, 20),
                                        activebuttonrect=rect(40, 0, 60, 20), disablebuttonrect=rect(60, 0, 80, 20),
                                        vertical=0, buttontransparent=0, buttontransparentcolor=0)),
        ("slider", "slider", custom(8, rect(0, 0, 20, 20), "0,0", "20,20", rect(0, 0, 20, 20),
                                    thumbrect=rect(20, 0, 40, 20), activethumbrect=rect(40, 0, 60, 20),
                                    trackarea=rect(0, 8, 20, 12), vertical=0)),
        ("tab", "tab", custom(7, rect(0, 0, 60, 22), "3,3", "57,19", rect(3, 3, 57, 19))),
        ("spinedit", "spinedit", custom(6, rect(0, 0, 60, 21), "2,2", "58,19", rect(3, 3, 57, 18))),
        ("updown", "updown", custom(4, rect(0, 0, 17, 17), "2,2", "15,15", rect(0, 0, 17, 17))),
        ("splitter", "splitter", custom(13, rect(0, 0, 64, 64), "0,0", "64,64", rect(0, 0, 64, 64))),
        ("scrollbox", "scrollbox", custom(13, rect(0, 0, 64, 64), "0,0", "64,64", rect(0, 0, 64, 64))),
        ("grid", "grid", custom(6, rect(0, 0, 60, 21), "2,2", "58,19", rect(2, 2, 58, 19))),
        ("treeview", "treeview", dict({"pictureindex": -1, "maskpictureindex": -1, "cursorindex": -1,
                                       "skinrect": rect(0, 0, 0, 0)}, **FONT, bgcolor=16777215)),
        ("listview", "listview", dict({"pictureindex": -1, "maskpictureindex": -1, "cursorindex": -1,
                                       "skinrect": rect(0, 0, 0, 0)}, **FONT, bgcolor=16777215,
                                      headername="resizebutton", checkboxname="checkbox",
                                      vscrollbarname="vscrollbar", hscrollbarname="hscrollbar")),
        ("header", "button", button("x")[2]),
        ("mainmenubar", "mainmenubar", custom(10, rect(0, 0, 60, 20), "0,0", "60,20", rect(0, 0, 60, 20))),
        ("controlbar", "controlbar", custom(10, rect(0, 0, 60, 20), "0,0", "60,20", rect(0, 0, 60, 20))),
        ("switch", "switch", custom(8, rect(0, 0, 20, 20), "0,0", "20,20", rect(0, 0, 20, 20))),
        ("animate", "animate", custom(5, rect(0, 0, 60, 17), "0,0", "60,17", rect(0, 0, 60, 17))),
        ("bitlabel", "bitlabel", custom(10, rect(0, 0, 60, 20), "0,0", "60,20", rect(0, 0, 60, 20))),
        ("frameregulator", "frameregulator", custom(8, rect(0, 0, 80, 20), "0,0", "80,20", rect(0, 0, 80, 20))),
        ("framegauge", "framegauge", custom(5, rect(0, 0, 120, 17), "0,0", "120,17", rect(0, 0, 120, 17))),
    ]
    return recs


# The records of the program's own kinds, at the entry indices the program's skin has always used.
SYSTEM = {
    65: ("ZUTDiskInfoView", "diskinfoview", {}),
    67: ("ZUTDiscInfo", "diskinfo", {}),
    68: ("StoryBoard", "storyboard", {}),
    69: ("ZUTThumbnailItems", "thumbnailbrowser", {}),
    70: ("KOASelection", "selection", {}),
    71: ("KOALine", "line", {}),
    72: ("KOAGroupLine", "groupline", {}),
    73: ("KOAAudioSelection", "audioselection", {}),
    74: ("KOAScaleSlider", "scaleslider", {}),
    75: ("ZUTMultyTrim", "multytrim", {}),
    78: ("KOATimeline", "timeline", {}),
    79: ("KOAScaleSlider3", "scaleslider3", {}),
    80: ("ZUTBoundlessSlider", "boundlessslider", {}),
    81: ("ZUTTreeView", "exttreeview", {}),
    82: ("FormShadow", "formshadow", {"pictureindex": 15, "maskpictureindex": -1, "cursorindex": -1,
                                      "skinrect": rect(0, 0, 195, 213), "lefttoppoint": "60,60",
                                      "righttoppoint": "130,60", "leftbottompoint": "60,150",
                                      "rightbottompoint": "130,150", "clientrect": rect(0, 0, 0, 0),
                                      "leftstretch": 0, "topstretch": 0, "rightstretch": 0, "bottomstretch": 0,
                                      "stretcheffect": 0, "stretchtype": "full", "FormImageIndex": 14,
                                      "LeftSpacing": 33, "TopSpacing": 33, "RightSpacing": 33,
                                      "BottomSpacing": 33}),
    83: ("FormNoShadow", "formshadow", {"pictureindex": 17, "maskpictureindex": -1, "cursorindex": -1,
                                        "skinrect": rect(0, 0, 195, 213), "lefttoppoint": "60,60",
                                        "righttoppoint": "130,60", "leftbottompoint": "60,150",
                                        "rightbottompoint": "130,150", "clientrect": rect(0, 0, 0, 0),
                                        "leftstretch": 0, "topstretch": 0, "rightstretch": 0, "bottomstretch": 0,
                                        "stretcheffect": 0, "stretchtype": "full", "FormImageIndex": 16,
                                        "LeftSpacing": 33, "TopSpacing": 33, "RightSpacing": 33,
                                        "BottomSpacing": 33}),
    84: ("ZUTPanelListView", "panellistview", {}),
    95: ("ZUTProgressBar", "boundlessslider", {}),
    103: ("ZUTMaskSpin", "maskspin", {}),
    112: ("rb_maskSpin", "maskspin", {}),
    119: ("ZUTExtTreeView", "zuttreeview", {}),
}
ENTRIES = 126


def main():
    os.makedirs(OUT, exist_ok=True)
    pictures = build_pictures()
    lines = ["; The program's default skin. Made by resources/skin/make_skin.py; edit that, not this.",
             "[VERSION]", "name=KOA Default", "version=1", "",
             "[PICTURES]", "count=%d" % len(pictures)]
    lines += ["%d=%s" % (i, p) for i, p in enumerate(pictures)]
    lines.append("")
    pack = iter(pack_records())
    entries = []
    sections = []
    for i in range(ENTRIES):
        if i in SYSTEM:
            rec = SYSTEM[i]
        else:
            rec = next(pack, None)
        if rec is None:
            entries.append("%d=" % i)  # a free entry: adds no record
            continue
        name, word, keys = rec
        entries.append("%d=%s:%s" % (i, name, word))
        sections.append("[%s]" % name)
        sections += ["%s=%s" % (k, v) for k, v in keys.items()]
        sections.append("")
    lines += ["[SKINCONTROLS]", "count=%d" % ENTRIES] + entries + [""] + sections
    ini = "\n".join(lines) + "\n"
    with open(os.path.join(OUT, "skin.ini"), "w", newline="\n") as f:
        f.write(ini)

    # The stored skin: "KOASKIN1", u32 entry count, then per entry u16 name length, the name,
    # u32 data length and the data (all little-endian), the whole compressed as one zlib stream.
    blobs = [("skin.ini", ini.encode("utf-8"))]
    for p in pictures:
        with open(os.path.join(OUT, p), "rb") as f:
            blobs.append((p, f.read()))
    raw = bytearray(b"KOASKIN1") + struct.pack("<I", len(blobs))
    for name, data in blobs:
        n = name.encode("utf-8")
        raw += struct.pack("<H", len(n)) + n + struct.pack("<I", len(data)) + data
    with open(os.path.join(HERE, "default.koaskin"), "wb") as f:
        f.write(zlib.compress(bytes(raw), 9))


if __name__ == "__main__":
    main()
