#!/usr/bin/env python3
"""Writes the SVG drawings the metafile comparison exports to EMF and WMF (into the folder given)."""
import base64
import math
import os
import struct
import sys
import zlib

W, H = 320, 240


def svg(body, defs=""):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
            f'width="{W}" height="{H}" viewBox="0 0 {W} {H}">\n<defs>{defs}</defs>\n{body}\n</svg>\n')


def png(w, h, pixel):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def star(cx, cy, r1, r2, n):
    pts = []
    for i in range(2 * n):
        r = r1 if i % 2 == 0 else r2
        a = math.pi * i / n - math.pi / 2
        pts.append(f"{cx + r * math.cos(a):.2f},{cy + r * math.sin(a):.2f}")
    return " ".join(pts)


D = {}
D["rects"] = svg('<rect x="20" y="20" width="120" height="80" fill="#c00000"/>'
                 '<rect x="160" y="30" width="130" height="90" fill="#2060ff" stroke="#000" stroke-width="4"/>'
                 '<rect x="40" y="130" width="240" height="80" rx="20" fill="#30a030" stroke="#604000" stroke-width="2"/>')
D["ellipses"] = svg('<circle cx="80" cy="80" r="60" fill="#ffa000"/>'
                    '<ellipse cx="220" cy="150" rx="90" ry="50" fill="none" stroke="#800080" stroke-width="6"/>'
                    '<circle cx="120" cy="180" r="30" fill="#008080" stroke="#000" stroke-width="1"/>')
D["evenodd"] = svg(f'<polygon points="{star(160, 120, 110, 40, 5)}" fill="#0050a0" fill-rule="evenodd"/>'
                   '<polygon points="20,20 120,20 120,120 20,120 20,20 50,50 90,50 90,90 50,90 50,50" '
                   'fill="#a00" fill-rule="evenodd"/>')
D["nonzero"] = svg(f'<polygon points="{star(160, 120, 110, 40, 7)}" fill="#00a050" fill-rule="nonzero" '
                   'stroke="#000" stroke-width="2"/>')
D["polylines"] = svg('<polyline points="10,200 60,40 110,180 160,60 210,160 260,30 310,210" fill="none" '
                     'stroke="#d04000" stroke-width="3"/>'
                     '<polyline points="10,120 310,120" stroke="#000" stroke-width="1"/>')
D["beziers"] = svg('<path d="M20,200 C80,20 240,20 300,200" fill="none" stroke="#0000c0" stroke-width="5"/>'
                   '<path d="M40,60 C100,140 160,-20 280,100 S200,220 120,200 Z" fill="#f0c000" stroke="#604000" '
                   'stroke-width="2"/>')
D["quad_arcs"] = svg('<path d="M20,120 Q90,10 160,120 T300,120" fill="none" stroke="#008000" stroke-width="4"/>'
                     '<path d="M60,200 A60,40 0 1,1 180,200 L120,200 Z" fill="#c04080"/>')
D["dashes"] = svg('<line x1="20" y1="30" x2="300" y2="30" stroke="#000" stroke-width="2" stroke-dasharray="10,5"/>'
                  '<line x1="20" y1="70" x2="300" y2="70" stroke="#c00" stroke-width="6" stroke-dasharray="20,10,5,10"/>'
                  '<line x1="20" y1="110" x2="300" y2="110" stroke="#00c" stroke-width="12"/>'
                  '<circle cx="160" cy="180" r="45" fill="none" stroke="#080" stroke-width="4" stroke-dasharray="4,4"/>')
D["joins_caps"] = svg('<polyline points="30,200 80,40 130,200" fill="none" stroke="#333" stroke-width="18" '
                      'stroke-linejoin="miter"/>'
                      '<polyline points="140,200 190,40 240,200" fill="none" stroke="#833" stroke-width="18" '
                      'stroke-linejoin="round" stroke-linecap="round"/>'
                      '<polyline points="250,200 280,60 310,200" fill="none" stroke="#338" stroke-width="14" '
                      'stroke-linejoin="bevel" stroke-linecap="square"/>')
D["text_sans"] = svg('<text x="20" y="60" font-family="DejaVu Sans" font-size="36" fill="#000">Hello, EMF</text>'
                     '<text x="20" y="130" font-family="DejaVu Sans" font-size="20" fill="#a00">Disc Twin 2.0</text>'
                     '<text x="20" y="200" font-family="DejaVu Sans" font-size="14" fill="#004">'
                     'The quick brown fox jumps</text>')
D["text_fonts"] = svg('<text x="10" y="50" font-family="DejaVu Serif" font-size="28">Serif text</text>'
                      '<text x="10" y="100" font-family="DejaVu Sans Mono" font-size="24">Mono 0123</text>'
                      '<text x="10" y="150" font-family="DejaVu Sans" font-weight="bold" font-size="28">Bold</text>'
                      '<text x="10" y="210" font-family="DejaVu Sans" font-style="italic" font-size="28">Italic</text>')
D["text_rotated"] = svg('<text x="60" y="200" font-family="DejaVu Sans" font-size="26" transform="rotate(-30 60 200)">'
                        'Rotated text</text>'
                        '<text x="40" y="60" font-family="DejaVu Sans" font-size="18" fill="#060">Straight</text>')
D["gradient_linear"] = svg('<rect x="20" y="20" width="280" height="200" fill="url(#g)"/>',
                           '<linearGradient id="g" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#f00"/>'
                           '<stop offset="1" stop-color="#00f"/></linearGradient>')
D["gradient_radial"] = svg('<circle cx="160" cy="120" r="100" fill="url(#r)"/>',
                           '<radialGradient id="r"><stop offset="0" stop-color="#ff0"/>'
                           '<stop offset="1" stop-color="#080"/></radialGradient>')
img = base64.b64encode(png(32, 24, lambda x, y: ((x * 8) % 256, (y * 10) % 256, 128 if (x // 8 + y // 8) % 2 else 255)))
D["bitmap"] = svg(f'<image x="40" y="30" width="240" height="180" preserveAspectRatio="none" '
                  f'xlink:href="data:image/png;base64,{img.decode()}"/>'
                  '<rect x="20" y="10" width="60" height="40" fill="#000"/>')
D["bitmap_flipped"] = svg(f'<image x="0" y="0" width="160" height="120" preserveAspectRatio="none" '
                          f'transform="translate(80,180) scale(1,-1)" '
                          f'xlink:href="data:image/png;base64,{img.decode()}"/>')
D["clip"] = svg('<g clip-path="url(#c)"><rect x="0" y="0" width="320" height="240" fill="#06c"/>'
                '<rect x="0" y="100" width="320" height="40" fill="#fc0"/></g>',
                '<clipPath id="c"><circle cx="160" cy="120" r="90"/></clipPath>')
D["rotate"] = svg('<g transform="rotate(25 160 120)"><rect x="80" y="70" width="160" height="100" fill="#960" '
                  'stroke="#000" stroke-width="3"/></g>')
D["skew"] = svg('<g transform="skewX(30)"><rect x="20" y="40" width="140" height="140" fill="#096"/></g>'
                '<g transform="scale(1.5,0.5)"><circle cx="150" cy="380" r="40" fill="#609"/></g>')
D["opacity"] = svg('<rect x="40" y="40" width="160" height="120" fill="#f00"/>'
                   '<rect x="120" y="80" width="160" height="120" fill="#00f" fill-opacity="0.5"/>'
                   '<circle cx="100" cy="180" r="50" fill="#0a0" opacity="0.6"/>')
D["clipart_star"] = svg(f'<polygon points="{star(160, 125, 105, 45, 5)}" fill="#ffd700" stroke="#b8860b" '
                        'stroke-width="5" stroke-linejoin="round"/>'
                        '<circle cx="130" cy="110" r="8" fill="#000"/><circle cx="190" cy="110" r="8" fill="#000"/>'
                        '<path d="M125,145 Q160,175 195,145" fill="none" stroke="#000" stroke-width="4"/>')
bars = "".join(f'<rect x="{50 + i * 50}" y="{200 - v}" width="34" height="{v}" fill="{c}"/>'
               f'<text x="{56 + i * 50}" y="218" font-family="DejaVu Sans" font-size="11">Q{i + 1}</text>'
               for i, (v, c) in enumerate(zip([80, 140, 60, 170, 110], ["#4472c4", "#ed7d31", "#a5a5a5",
                                                                          "#ffc000", "#5b9bd5"])))
D["chart_bars"] = svg('<line x1="40" y1="200" x2="300" y2="200" stroke="#000"/>'
                      '<line x1="40" y1="20" x2="40" y2="200" stroke="#000"/>' + bars +
                      '<text x="100" y="16" font-family="DejaVu Sans" font-size="13">Copies per quarter</text>')
pts = " ".join(f"{40 + i * 13},{130 - 70 * math.sin(i / 3.0)}" for i in range(21))
pts2 = " ".join(f"{40 + i * 13},{130 - 40 * math.cos(i / 2.0)}" for i in range(21))
grid = "".join(f'<line x1="40" y1="{y}" x2="300" y2="{y}" stroke="#ccc" stroke-width="1"/>' for y in range(40, 221, 30))
D["chart_lines"] = svg(grid + f'<polyline points="{pts}" fill="none" stroke="#1f77b4" stroke-width="2"/>'
                       f'<polyline points="{pts2}" fill="none" stroke="#ff7f0e" stroke-width="2" '
                       'stroke-dasharray="6,3"/>'
                       '<text x="45" y="236" font-family="DejaVu Sans" font-size="11">0</text>'
                       '<text x="285" y="236" font-family="DejaVu Sans" font-size="11">20</text>')
slices, a0, body = [30, 25, 20, 15, 10], 0.0, ""
for v, c in zip(slices, ["#e41a1c", "#377eb8", "#4daf4a", "#984ea3", "#ff7f00"]):
    a1 = a0 + v / 100 * 2 * math.pi
    x0, y0 = 160 + 90 * math.cos(a0), 120 + 90 * math.sin(a0)
    x1, y1 = 160 + 90 * math.cos(a1), 120 + 90 * math.sin(a1)
    big = 1 if a1 - a0 > math.pi else 0
    body += f'<path d="M160,120 L{x0:.2f},{y0:.2f} A90,90 0 {big},1 {x1:.2f},{y1:.2f} Z" fill="{c}" stroke="#fff" stroke-width="2"/>'
    a0 = a1
D["chart_pie"] = svg(body)
sc = "".join(f'<circle cx="{40 + (i * 37) % 260}" cy="{30 + (i * 53) % 180}" r="4" fill="#2ca02c" stroke="#000" '
             'stroke-width="0.5"/>' for i in range(40))
D["chart_scatter"] = svg('<rect x="30" y="20" width="280" height="200" fill="#f8f8f8" stroke="#000"/>' + sc +
                         '<text x="120" y="236" font-family="DejaVu Sans" font-size="12">time (s)</text>')

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, text in D.items():
    with open(os.path.join(out, name + ".svg"), "w") as f:
        f.write(text)
print(len(D), "drawings")
