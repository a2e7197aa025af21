#!/usr/bin/env python3
"""Times the picture layer against ImageMagick's convert and libjpeg-turbo's djpeg in one run.

usage: bench.py BUILD_DIR [RUNS]   (BUILD_DIR holds bin/koa-gdip-bench, built without sanitizers)
Prints the median wall and CPU (user + system) time of each command and the ratios peer / ours."""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(args):
    """Wall time and CPU time (user + system) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def compare(ours, peer, runs):
    """Median wall and CPU times of two commands, run alternately so that both see the same load."""
    a, b = [], []
    for _ in range(runs):
        a.append(run_once(ours))
        b.append(run_once(peer))
    med = lambda xs, i: statistics.median(x[i] for x in xs)
    return (med(a, 0), med(a, 1)), (med(b, 0), med(b, 1))


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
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
            # The same JPEG quality on both sides (75, the library's default).
            quality = ["-quality", "75"] if name == "JPEG" else []
            ours, theirs = compare([tool, "convert", path, os.path.join(d, "o." + out_ext)],
                                   ["convert", path] + quality + [os.path.join(d, "m." + out_ext)], runs)
            rows.append((f"{name} load+save", ours, "convert", theirs))
            # The layer alone: saved straight from the decoded bitmap.
            ours, theirs = compare([tool, "recode", path, os.path.join(d, "r." + out_ext)],
                                   ["convert", path] + quality + [os.path.join(d, "m." + out_ext)], runs)
            rows.append((f"{name} recode", ours, "convert", theirs))
        ours, theirs = compare([tool, "decode", jpg], ["djpeg", "-outfile", os.devnull, jpg], runs)
        rows.append(("JPEG decode", ours, "djpeg", theirs))
        ours, theirs = compare([tool, "decode", png], ["convert", png, "ppm:" + os.devnull], runs)
        rows.append(("PNG decode", ours, "convert", theirs))
        print(f"{'case':18} {'peer':>8} {'ours wall':>9} {'peer wall':>9} {'ratio':>6} "
              f"{'ours cpu':>9} {'peer cpu':>9} {'ratio':>6}")
        for case, o, peer, t in rows:
            print(f"{case:18} {peer:>8} {o[0]:9.3f} {t[0]:9.3f} {t[0] / o[0]:6.2f} "
                  f"{o[1]:9.3f} {t[1]:9.3f} {t[1] / o[1]:6.2f}")


if __name__ == "__main__":
    main()
