#!/usr/bin/env python3
"""A sweep of the squeeze engine's outputs: every copy mode at several sizes over DVD folders
authored with ffmpeg and dvdauthor (the test fixtures "pal", with a menu and two title sets, and
"ntsc", two titles in one title set), and the damaged sources of
damage-dvd. Each output is checked with koa-dvdcheck and played title by title with libdvdnav
(dvdnav_play.c, built here); for each run the table shows what koa-squeeze told the user.

Usage: sweep_outputs.py [--build DIR] [--work DIR]   (run by hand; needs a built koa-squeeze,
koa-dvdcheck, koa-regsvr and the three libraries in DIR, and cc with libdvdnav-dev)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "engine", "tests", "fixtures")
MODES = {"entire": None, "noextras": None, "movie": "1", "custom": "1"}
SHARES = (0.5, 0.7, 1.1)


def folder_kb(path):
    return sum(os.path.getsize(os.path.join(path, "VIDEO_TS", f)) for f in os.listdir(os.path.join(path, "VIDEO_TS"))) // 1024


def last_line(text):
    lines = [l for l in text.replace("\r", "\n").split("\n") if l.strip() and not l.strip().endswith("%")]
    return lines[-1] if lines else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "asan"))
    ap.add_argument("--work", default=None)
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="koa-sweep-")
    env = dict(os.environ, KOA_REGISTRY_DIR=os.path.join(work, "registry"), ASAN_OPTIONS="detect_leaks=0")
    os.makedirs(env["KOA_REGISTRY_DIR"], exist_ok=True)
    for lib in ("KoaOutside", "KoaRequant", "KoaCompactor3"):
        subprocess.run([os.path.join(a.build, "bin", "koa-regsvr"), os.path.join(a.build, "lib", lib + ".so")],
                       env=env, check=True, capture_output=True)
    play = os.path.join(work, "dvdnav_play")
    subprocess.run(["cc", "-O2", "-o", play, os.path.join(HERE, "dvdnav_play.c")] +
                   subprocess.run(["pkg-config", "--cflags", "--libs", "dvdnav"], capture_output=True, text=True,
                                  check=True).stdout.split(), check=True)
    sources = {}
    os.makedirs(os.path.join(work, "src"), exist_ok=True)
    for kind in ("pal", "ntsc"):
        out = os.path.join(work, "src", kind)
        if not os.path.exists(out):
            subprocess.run([os.path.join(FIXTURES, "make-dvd-fixture"), kind, out], env=env, check=True,
                           capture_output=True)
        sources[kind] = out
    damaged = {}
    for kind, base in (("truncated", "pal"), ("zeroed", "pal"), ("flipped-cadt", "pal"), ("flipped-cell", "ntsc")):
        out = os.path.join(work, "src", "damaged-" + kind)
        if not os.path.exists(out):
            subprocess.run([os.path.join(FIXTURES, "damage-dvd"), kind, sources[base], out], check=True,
                           capture_output=True)
        damaged[kind] = out

    def squeeze(src, out, share, mode, titles):
        shutil.rmtree(out, ignore_errors=True)
        argv = [os.path.join(a.build, "bin", "koa-squeeze"), src, out, "--size", str(int(folder_kb(src) * share)),
                "--mode", mode]
        if titles:
            argv += ["--titles", titles]
        r = subprocess.run(argv, env=env, capture_output=True, text=True)
        told = r.stdout.strip() or last_line(r.stderr)
        if os.path.isdir(os.path.join(out, "VIDEO_TS")):
            check = subprocess.run([os.path.join(a.build, "bin", "koa-dvdcheck"), out], capture_output=True,
                                   text=True).stdout.strip()
            p = subprocess.run([play, out], capture_output=True, text=True)
            played = ("ok" if p.returncode == 0 else "FAILED") + "; " + "; ".join(
                l.split(": ", 1)[1] for l in p.stdout.strip().splitlines())
            size = "%d KB" % folder_kb(out)
        else:
            check, played, size = "-", "-", "nothing written"
        return r.returncode, told, size, check, played

    print("| source | mode | size asked | exit | koa-squeeze says | output | koa-dvdcheck | libdvdnav per title (ifo/nav seconds, still) |")
    print("|---|---|---|---|---|---|---|---|")
    for name, src in sources.items():
        for mode, titles in MODES.items():
            for share in SHARES:
                rc, told, size, check, played = squeeze(src, os.path.join(work, "out"), share, mode, titles)
                print(f"| {name} | {mode} | {int(share * 100)} % | {rc} | {told} | {size} | {check} | {played} |")
    print()
    print("| damaged source | size asked | exit | koa-squeeze says | output |")
    print("|---|---|---|---|---|")
    for kind, src in damaged.items():
        for share in (1.1, 0.7):
            rc, told, size, check, played = squeeze(src, os.path.join(work, "out"), share, "entire", None)
            extra = "" if check == "-" else f"{size}, koa-dvdcheck {check}, libdvdnav {played}"
            print(f"| {kind} | {int(share * 100)} % | {rc} | {told} | {extra or size} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
