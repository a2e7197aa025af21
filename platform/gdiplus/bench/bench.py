#!/usr/bin/env python3
"""Times the picture layer against ImageMagick's convert and libjpeg-turbo's djpeg in one run.

usage: bench.py BUILD_DIR [RUNS]   (BUILD_DIR holds bin/koa-gdip-bench, built without sanitizers)
Prints the median wall time of each command and the ratios."""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def median_time(args, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tool = os.path.join(build, "bin", "koa-gdip-bench")
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src.png")
        # A 6000 x 4000 picture with detail (a plasma fractal, fixed seed).
        subprocess.run(["convert", "-seed", "7", "-size", "1500x1000", "plasma:fractal", "-resize", "6000x4000!",
                        "-depth", "8", src], check=True)
        jpg = os.path.join(d, "big.jpg")
        png = os.path.join(d, "big.png")
        subprocess.run(["convert", src, "-quality", "90", jpg], check=True)
        subprocess.run(["convert", src, png], check=True)
        rows = []
        for name, path in (("JPEG", jpg), ("PNG", png)):
            out_ext = "jpg" if name == "JPEG" else "png"
            ours = median_time([tool, "convert", path, os.path.join(d, "o." + out_ext)], runs)
            theirs = median_time(["convert", path, os.path.join(d, "m." + out_ext)], runs)
            rows.append((f"{name} load+save", ours, "convert", theirs))
        ours = median_time([tool, "decode", jpg], runs)
        theirs = median_time(["djpeg", "-outfile", os.devnull, jpg], runs)
        rows.append(("JPEG decode", ours, "djpeg", theirs))
        ours = median_time([tool, "decode", png], runs)
        theirs = median_time(["convert", png, "ppm:" + os.devnull], runs)
        rows.append(("PNG decode", ours, "convert", theirs))
        print(f"{'case':18} {'ours s':>8} {'peer':>8} {'peer s':>8} {'peer/ours':>9}")
        for case, o, peer, t in rows:
            print(f"{case:18} {o:8.3f} {peer:>8} {t:8.3f} {t / o:9.2f}")


if __name__ == "__main__":
    main()
