#!/usr/bin/env python3
"""The preview's player against libvlc, in one run: time from opening a DVD folder with its menus to
the first picture, and processor time per second while a title plays (MPEG-2 picture and sound
decoded, pictures to 32-bit RGB, sound to 16-bit stereo at its real pace), for our player control
(koa-dvdplayer-bench) and libvlc (koa-vlc-trial bench).

Usage: bench.py <koa-dvdplayer-bench> <koa-vlc-trial> [runs] [pal|ntsc ...]
Authors the test DVDs (engine/tests/fixtures/make-dvd-fixture) in a temporary place, plays the first
title of each for 5 s with both players alternately, each run in a fresh process, and prints the
medians and the ratios (koa / libvlc)."""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "engine", "tests", "fixtures", "make-dvd-fixture")
SECONDS = 5.0


def last_json(out):
    return json.loads([l for l in out.splitlines() if l.startswith("{")][-1])


def koa_run(program, dvd):
    out = subprocess.run([program, os.path.join(dvd, "VIDEO_TS"), "1", str(SECONDS)], capture_output=True, text=True,
                         check=True)
    return last_json(out.stdout)


def vlc_run(program, dvd):
    out = subprocess.run([program, "bench", dvd, "1", str(SECONDS)], capture_output=True, text=True, check=True)
    return last_json(out.stdout)


def main():
    koa, vlc = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    systems = sys.argv[4:] or ["pal", "ntsc"]
    print("load average at start:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    with tempfile.TemporaryDirectory(prefix="koa_player_bench_") as tmp:
        for system in systems:
            dvd = os.path.join(tmp, system)
            subprocess.run([FIXTURE, system, dvd], check=True, capture_output=True)
            results = {"koa": [], "libvlc": []}
            for _ in range(runs):
                results["koa"].append(koa_run(koa, dvd))
                results["libvlc"].append(vlc_run(vlc, dvd))
            first = {p: statistics.median(r["first_picture_ms"] for r in rs) for p, rs in results.items()}
            cpu = {p: statistics.median(r["cpu_s"] / r["wall_s"] for r in rs) for p, rs in results.items()}
            pics = {p: statistics.median(r["pictures"] for r in rs) for p, rs in results.items()}
            print(f"{system} test DVD, first title played {SECONDS} s, {runs} runs each, medians:")
            print(f"  open to first picture, ms:            koa {first['koa']:7.1f}   libvlc {first['libvlc']:7.1f}"
                  f"   ratio {first['koa'] / first['libvlc']:.2f}")
            print(f"  processor seconds per second played:  koa {cpu['koa']:7.3f}   libvlc {cpu['libvlc']:7.3f}"
                  f"   ratio {cpu['koa'] / cpu['libvlc']:.2f}")
            print(f"  pictures shown in {SECONDS} s:              koa {pics['koa']:7.0f}   libvlc {pics['libvlc']:7.0f}")
    print("load average at end:", " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
