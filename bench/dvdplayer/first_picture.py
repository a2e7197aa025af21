#!/usr/bin/env python3
"""Time from the preview's open to its first picture, for two builds of koa-dvdplayer-bench.

Usage: first_picture.py <koa-dvdplayer-bench A> <koa-dvdplayer-bench B> [runs]
Authors the PAL test DVD (engine/tests/fixtures/make-dvd-fixture) in a temporary place and opens it
with A and B in turn (A B A B ..., each run a fresh process that plays title 1 for half a second),
then prints the median first-picture time of each and the median of the ratios B/A pair by pair."""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "engine", "tests", "fixtures", "make-dvd-fixture")


def first_picture_ms(program, video_ts):
    out = subprocess.run([program, video_ts, "1", "0.5"], capture_output=True, text=True, check=True)
    return json.loads([l for l in out.stdout.splitlines() if l.startswith("{")][-1])["first_picture_ms"]


def main():
    a, b = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 11
    with tempfile.TemporaryDirectory(prefix="koa_first_picture_") as tmp:
        dvd = os.path.join(tmp, "dvd")
        subprocess.run([FIXTURE, "pal", dvd], check=True, capture_output=True)
        video_ts = os.path.join(dvd, "VIDEO_TS")
        first_picture_ms(a, video_ts)  # warm the page cache
        pairs = [(first_picture_ms(a, video_ts), first_picture_ms(b, video_ts)) for _ in range(runs)]
    ta, tb = [p[0] for p in pairs], [p[1] for p in pairs]
    print(f"open to first picture, PAL test DVD, {runs} runs each, ms (min / median / max):")
    print(f"  A {min(ta):.1f} / {statistics.median(ta):.1f} / {max(ta):.1f}   {a}")
    print(f"  B {min(tb):.1f} / {statistics.median(tb):.1f} / {max(tb):.1f}   {b}")
    print(f"  B/A median of pairs: {statistics.median(y / x for x, y in pairs):.2f}")


if __name__ == "__main__":
    main()
