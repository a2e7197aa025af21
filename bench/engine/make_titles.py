#!/usr/bin/env python3
"""Test DVDs for the engine benches, made with ffmpeg (test picture, noise filter, mpeg2video), mplex
and dvdauthor. Each DVD is made once into its own folder and reused while its "done" mark exists.

  make_titles.py quality DEST [--seconds 40]   three one-title PAL DVDs: light, moderate and heavy
                                                noise on a steady test picture (DEST/light/dvd, ...)
  make_titles.py disc DEST [--gb 4.2]           one PAL DVD of at least that many GB: two title sets,
                                                the second with two titles (DEST/dvd)
"""
import argparse
import os
import shutil
import subprocess
import sys

# Noise strength of the ffmpeg noise filter per kind of title; the bit rate the title is coded at.
NOISE = {"light": 3, "moderate": 10, "heavy": 22}
KBPS = 8000


def run(argv, env=None):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit(f"{argv[0]} failed: {r.stderr.decode(errors='replace')[-2000:]}")


def program_stream(dest, name, seconds, noise, steady=True):
    """A DVD program stream (MPEG-2 video at KBPS, GOPs of 12, AC-3 audio) of the test picture."""
    es, ac3, mpg = (os.path.join(dest, name + ext) for ext in (".m2v", ".ac3", ".mpg"))
    # testsrc2 keeps its picture still but for a small moving square and a counter: a steady scene.
    source = "testsrc2=size=720x576:rate=25" if steady else "mandelbrot=size=720x576:rate=25"
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"{source},noise=alls={noise}:allf=t+u",
         "-t", str(seconds), "-c:v", "mpeg2video", "-b:v", f"{KBPS}k", "-maxrate", "9200k", "-bufsize", "1835k",
         "-g", "12", "-bf", "2", "-aspect", "16:9", "-f", "mpeg2video", es])
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000", "-t", str(seconds),
         "-c:a", "ac3", "-b:a", "192k", ac3])
    # mplex warns of buffer under-runs on the noisiest pictures (the encoder's rate control overshoots
    # there) and says so in its status; the stream it writes plays and is what is measured.
    subprocess.run(["mplex", "-v", "0", "-f", "8", "-o", mpg, es, ac3], stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)
    if not os.path.exists(mpg) or os.path.getsize(mpg) < 1 << 20:
        sys.exit(f"mplex wrote no program stream for {name}")
    os.remove(es)
    os.remove(ac3)
    return mpg


def author(dest, titlesets):
    """dvdauthor over titlesets: a list of title sets, each a list of titles, each a list of VOB paths."""
    xml = os.path.join(dest, "dvd.xml")
    sets = ""
    for titles in titlesets:
        pgcs = "".join("<pgc>" + "".join(f'<vob file="{v}"/>' for v in vobs) + "</pgc>" for vobs in titles)
        sets += (f'<titleset><titles><video format="pal" aspect="16:9"/><audio lang="en"/>{pgcs}'
                 f'</titles></titleset>')
    with open(xml, "w") as f:
        f.write(f'<dvdauthor dest="{dest}/dvd"><vmgm/>{sets}</dvdauthor>')
    run(["dvdauthor", "-x", xml], env=dict(os.environ, VIDEO_FORMAT="PAL"))


def fresh(dest):
    if os.path.exists(os.path.join(dest, "done")):
        return False
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    return True


def quality_dvds(dest, seconds):
    """{kind: DVD folder} of the three quality titles."""
    out = {}
    for kind, noise in NOISE.items():
        d = os.path.join(dest, kind)
        if fresh(d):
            mpg = program_stream(d, "title", seconds, noise)
            author(d, [[[mpg]]])
            os.remove(mpg)
            open(os.path.join(d, "done"), "w").close()
        out[kind] = os.path.join(d, "dvd")
    return out


def whole_disc(dest, gb):
    """A DVD of at least gb GB: title set 1 a long moderate-noise title, title set 2 two titles (light
    and heavy noise). The pieces are repeated to reach the size."""
    if fresh(dest):
        piece = 420  # seconds of each piece, 0.3 to 0.45 GB
        pieces = {k: program_stream(dest, k, piece, n) for k, n in NOISE.items()}
        size = sum(os.path.getsize(p) for p in pieces.values())
        rounds = max(1, int(gb * 1e9 / size + 0.999))
        # dvdauthor plays a file named twice from the same cells: each round gets a name of its own.
        names = {k: [] for k in pieces}
        for k, p in pieces.items():
            for r in range(rounds):
                names[k].append(f"{p[:-4]}-{r}.mpg")
                os.link(p, names[k][-1])
        author(dest, [[names["moderate"]], [names["light"], names["heavy"]]])
        for k, p in pieces.items():
            for n in names[k]:
                os.remove(n)
            os.remove(p)
        open(os.path.join(dest, "done"), "w").close()
    return os.path.join(dest, "dvd")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["quality", "disc"])
    ap.add_argument("dest")
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--gb", type=float, default=4.2)
    a = ap.parse_args()
    if a.what == "quality":
        for k, d in quality_dvds(a.dest, a.seconds).items():
            print(k, d)
    else:
        print(whole_disc(a.dest, a.gb))


if __name__ == "__main__":
    main()
