#!/usr/bin/env python3
"""The disc writer against genisoimage alone, in one run on the same DVD-Video folder.

Authors (once, kept under the build folder) a DVD-Video folder of about --mb megabytes: one PAL test
title of 20 seconds at 8 Mbit/s, looped by ffmpeg (stream copy). Then, as medians of --runs rounds that run
every contender once:
  - koa-burn DVD stdio:OUT.iso   (the writer object: genisoimage's image piped into libburn, written to
    a file-backed pseudo-drive, with the writer's checks, progress polling and log);
  - genisoimage -dvd-video -udf -o OUT.iso DVD   (the same image written straight to a file: the
    least any burn to a file has to do).
Both images must have the same size in sectors.

Usage: bench_burn.py [--build DIR] [--mb 400] [--runs 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def run(argv, env=None):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit(f"{argv[0]} failed: {r.stderr.decode(errors='replace')[-2000:]}")
    return r


def make_dvd(dest, mb):
    if os.path.exists(os.path.join(dest, "done")):
        return
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    mpg = os.path.join(dest, "t.mpg")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25,noise=alls=20:allf=t",
         "-f", "lavfi", "-i", "sine=f=440", "-t", "20", "-target", "pal-dvd", "-b:v", "8000k", "-aspect", "4:3", mpg])
    repeat = max(1, int(mb * 1024 * 1024 / os.path.getsize(mpg)))
    env = dict(os.environ, VIDEO_FORMAT="PAL")
    dvd = os.path.join(dest, "DVD")
    long_mpg = os.path.join(dest, "long.mpg")
    run(["ffmpeg", "-v", "error", "-y", "-stream_loop", str(repeat - 1), "-i", mpg, "-c", "copy", "-f", "dvd", long_mpg])
    run(["dvdauthor", "-o", dvd, "-t", long_mpg], env=env)
    os.remove(long_mpg)
    run(["dvdauthor", "-o", dvd, "-T"], env=env)
    os.remove(mpg)
    open(os.path.join(dest, "done"), "w").close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--mb", type=int, default=400)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    fixture = os.path.join(a.build, "bench-data", f"writer-{a.mb}")
    make_dvd(fixture, a.mb)
    dvd = os.path.join(fixture, "DVD")
    size = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(dvd) for f in fs)

    work = tempfile.mkdtemp(prefix="koa-bench-burn-", dir=a.build)
    env = dict(os.environ, KOA_REGISTRY_DIR=os.path.join(work, "registry"))
    run([os.path.join(a.build, "bin", "koa-regsvr"), os.path.join(a.build, "lib", "KoaOutside.so")], env=env)
    times = {"koa-burn": [], "genisoimage -o": []}
    sizes = {}
    try:
        for _ in range(a.runs):
            for name in times:
                out = os.path.join(work, name.split()[0] + ".iso")
                if os.path.exists(out):
                    os.remove(out)
                if name == "koa-burn":
                    with open(out + ".media", "w") as m:
                        m.write("profile=0x11\nstate=blank\ncapacity=2298496\n")
                    argv = [os.path.join(a.build, "bin", "koa-burn"), dvd, "stdio:" + out, "--label", "BENCH"]
                else:
                    argv = ["genisoimage", "-quiet", "-input-charset", "utf-8", "-dvd-video", "-udf", "-V", "BENCH",
                            "-o", out, dvd]
                t0 = time.perf_counter()
                run(argv, env=env)
                times[name].append(time.perf_counter() - t0)
                sizes[name] = os.path.getsize(out)
                os.remove(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if sizes["koa-burn"] != sizes["genisoimage -o"]:
        sys.exit(f"image sizes differ: {sizes}")
    print(f"DVD-Video folder: {size / 1e6:.1f} MB; image {sizes['koa-burn'] / 2048:.0f} sectors; {a.runs} runs")
    peer = statistics.median(times["genisoimage -o"])
    for name, ts in times.items():
        med = statistics.median(ts)
        print(f"{name:16s} median {med:7.3f} s  {size / 1e6 / med:8.1f} MB/s  ratio {med / peer:5.2f}")


if __name__ == "__main__":
    main()
