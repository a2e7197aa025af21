#!/usr/bin/env python3
"""The DVD preview's cost: the player control playing a title at its real pace (MPEG-2 picture and
AC-3 sound decoded, pictures converted to 32-bit RGB, sound to 16-bit stereo), beside ffmpeg doing
the same decoding and conversions at the real pace (-re) into its null output.

Usage: bench.py <koa-dvdplayer-bench> [runs]
Authors the PAL test DVD (engine/tests/fixtures/make-dvd-fixture) in a temporary place, plays its
first title (6 s) with both peers alternately, each in a fresh process, and prints the medians of the
processor time per second played and the ratio (koa / ffmpeg)."""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "engine", "tests", "fixtures", "make-dvd-fixture")
SECONDS = 5.5


def ffmpeg_run(vob):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-re", "-i", vob, "-t", str(SECONDS),
                    "-map", "0:v:0", "-map", "0:i:0x80", "-pix_fmt", "bgra", "-c:v", "rawvideo",
                    "-c:a", "pcm_s16le", "-ac", "2", "-ar", "48000", "-f", "null", "-"], check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"cpu_s": cpu, "wall_s": wall}


def koa_run(program, video_ts):
    out = subprocess.run([program, video_ts, "1", str(SECONDS)], capture_output=True, text=True, check=True)
    return json.loads([l for l in out.stdout.splitlines() if l.startswith("{")][-1])


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory(prefix="koa_dvdplayer_bench_") as tmp:
        dvd = os.path.join(tmp, "dvd")
        subprocess.run([FIXTURE, "pal", dvd], check=True)
        video_ts = os.path.join(dvd, "VIDEO_TS")
        vob = os.path.join(video_ts, "VTS_01_1.VOB")
        results = {"koa": [], "ffmpeg": []}
        for _ in range(runs):
            results["koa"].append(koa_run(program, video_ts))
            results["ffmpeg"].append(ffmpeg_run(vob))
    per_second = {p: statistics.median(r["cpu_s"] / r["wall_s"] for r in rs) for p, rs in results.items()}
    print(f"first title of the PAL test DVD, {SECONDS} s played, {runs} runs each, medians:")
    print(f"  processor seconds per second played: koa {per_second['koa']:.3f}   ffmpeg {per_second['ffmpeg']:.3f}"
          f"   ratio {per_second['koa'] / per_second['ffmpeg']:.2f}")
    print("  pictures shown by koa:", [r["pictures"] for r in results["koa"]])


if __name__ == "__main__":
    main()
