#!/usr/bin/env python3
"""The program's folder copy against koa-squeeze, in one run on the same DVD folder.

The DVD is the squeeze bench's (one PAL title of a noisy test picture at 8 Mbit/s with AC-3, at
least 1 GB; authored once with ffmpeg, mplex and dvdauthor and kept under the build folder). Both
contenders copy it to a folder at 60% of its size, in every round one after the other:
  - koa-squeeze DVD OUT --size KB            (the engine alone, from the command line);
  - koa-copyjob-bench DVD OUT KB             (the copy-job window running the same engine: its
                                              modal loop, timers and events, as the program does).
Medians of --runs rounds and the ratio window / koa-squeeze; every output is checked with
koa-dvdcheck.

Usage: bench_copy.py [--build DIR] [--seconds 1100] [--runs 3] [--share 0.6]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "engine"))
from bench_squeeze import bench_dvd, run, timed  # noqa: E402


def folder_kb(path):
    total = 0
    for d, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(d, f)) for f in files)
    return total // 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--seconds", type=int, default=1100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--share", type=float, default=0.6)
    a = ap.parse_args()
    bin_dir = os.path.join(a.build, "bin")
    dvd = bench_dvd(a.build, a.seconds)
    in_kb = folder_kb(os.path.join(dvd, "VIDEO_TS"))
    size_kb = int(in_kb * a.share)
    work = tempfile.mkdtemp(prefix="koa-bench-copy-", dir=a.build)
    env = dict(os.environ, KOA_REGISTRY_DIR=os.path.join(work, "registry"), QT_QPA_PLATFORM="offscreen")
    for lib in ("KoaOutside.so", "KoaRequant.so", "KoaCompactor3.so"):
        run([os.path.join(bin_dir, "koa-regsvr"), os.path.join(a.build, "lib", lib)], env=env)
    contenders = {
        "koa-squeeze": lambda out: [os.path.join(bin_dir, "koa-squeeze"), dvd, out, "--size", str(size_kb)],
        "copy-job window": lambda out: [os.path.join(bin_dir, "koa-copyjob-bench"), dvd, out, str(size_kb)],
    }
    times = {name: [] for name in contenders}
    sizes = {}
    try:
        for _ in range(a.runs):
            for name, argv in contenders.items():
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                times[name].append(timed(argv(out), env=env)[0])
                run([os.path.join(bin_dir, "koa-dvdcheck"), out], env=env)
                sizes[name] = folder_kb(out)
                shutil.rmtree(out, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    base = statistics.median(times["koa-squeeze"])
    print(f"input {in_kb / 1024:.1f} MB, asked {size_kb} KB ({a.share:.0%}), {a.runs} rounds, load {os.getloadavg()[0]:.1f}")
    print(f"{'contender':18}{'median s':>10}{'MB/s in':>9}{'ratio':>7}{'out KB':>10}  runs")
    for name in contenders:
        m = statistics.median(times[name])
        runs = " ".join(f"{t:.2f}" for t in times[name])
        print(f"{name:18}{m:>10.2f}{in_kb / 1024 / m:>9.1f}{m / base:>7.2f}{sizes[name]:>10}  {runs}")


if __name__ == "__main__":
    main()
