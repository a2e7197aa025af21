#!/usr/bin/env python3
"""Quality of the squeeze engine against vamps at the same size, on content that changes and on noise.

Makes (once, under --work) one-title PAL DVDs with ffmpeg's lavfi sources, mplex and dvdauthor:
  - changing: a near-static test picture, then the game of life blended with a rotating test
    picture (easy content that turns hard within one title);
  - noisy: a steady test picture under heavy grain;
  - mandel: a mandelbrot zoom under light noise;
  - twosets: two title sets, one of heavy grain and one light, copied whole.
Each is squeezed by koa-squeeze to --share of its size; vamps then squeezes the title VOBs of every
title set with its factor homed in until its video is within 1 % of ours. Both are decoded by ffmpeg
and compared with the decoded source frame by frame (psnr filter, Y). Per DVD and contender:
  - PSNR of the mean squared error over all frames (not the mean of per-frame dB),
  - the worst frame, and the largest difference between neighbouring GOPs (12 frames, each GOP's
    PSNR from its mean squared error), per title set;
  - the share of video bytes kept;
  - for a DVD of several title sets, the same over all its sets ("all"): PSNR of the mean squared
    error over every frame, the worst frame, the largest GOP jump, the video kept.

Usage: bench_quality.py [--build DIR] [--work DIR] [--share 0.7] [--kinds changing,noisy,mandel,twosets]
                        [--seconds 20]
"""
import argparse
import glob
import math
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from bench_even import concat, run, vamps_to  # noqa: E402

GOP = 12

SIZE = "size=720x576:rate=25"
SOURCES = {
    # A near-static picture, then heavy motion: the game of life over a rotating test picture.
    "changing": lambda s: (f"testsrc2={SIZE},trim=duration={s}[a];"
                           f"life={SIZE}:mold=10:ratio=0.3:life_color=#00ff80:death_color=#301020,"
                           f"trim=duration={s}[l];testsrc={SIZE},rotate=a=0.4*t,trim=duration={s}[r];"
                           "[l][r]blend=all_mode=average,setpts=PTS-STARTPTS[b];[a][b]concat=n=2:v=1[v]",
                           2 * s),
    "noisy": lambda s: (f"testsrc2={SIZE},noise=alls=22:allf=t+u[v]", s),
    "mandel": lambda s: (f"mandelbrot={SIZE},noise=alls=8:allf=t+u[v]", s),
    "light": lambda s: (f"testsrc2={SIZE},noise=alls=3:allf=t+u[v]", s),
}
# DVDs: title sets, each a list of sources (one title each).
DVDS = {"changing": [["changing"]], "noisy": [["noisy"]], "mandel": [["mandel"]],
        "twosets": [["noisy"], ["light"]]}


def program_stream(dest, name, seconds):
    graph, length = SOURCES[name](seconds)
    es, ac3, mpg = (os.path.join(dest, name + ext) for ext in (".m2v", ".ac3", ".mpg"))
    run(["ffmpeg", "-v", "error", "-y", "-filter_complex", graph, "-map", "[v]", "-t", str(length),
         "-c:v", "mpeg2video", "-b:v", "8000k", "-maxrate", "9200k", "-bufsize", "1835k", "-g", "12", "-bf", "2",
         "-aspect", "16:9", "-f", "mpeg2video", es])
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000", "-t", str(length),
         "-c:a", "ac3", "-b:a", "192k", ac3])
    # mplex may warn of buffer under-runs on the hardest pictures; the stream it writes plays.
    subprocess.run(["mplex", "-v", "0", "-f", "8", "-o", mpg, es, ac3], stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)
    os.remove(es)
    os.remove(ac3)
    return mpg


def make_dvd(dest, kind, seconds):
    if os.path.exists(os.path.join(dest, "done")):
        return os.path.join(dest, "dvd")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    sets = ""
    for titles in DVDS[kind]:
        pgcs = "".join(f'<pgc><vob file="{program_stream(dest, t, seconds)}"/></pgc>' for t in titles)
        sets += f'<titleset><titles><video format="pal" aspect="16:9"/><audio lang="en"/>{pgcs}</titles></titleset>'
    xml = os.path.join(dest, "dvd.xml")
    with open(xml, "w") as f:
        f.write(f'<dvdauthor dest="{dest}/dvd"><vmgm/>{sets}</dvdauthor>')
    run(["dvdauthor", "-x", xml], env=dict(os.environ, VIDEO_FORMAT="PAL"))
    for m in glob.glob(os.path.join(dest, "*.mpg")):
        os.remove(m)
    open(os.path.join(dest, "done"), "w").close()
    return os.path.join(dest, "dvd")


def video_bytes(vob):
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size", "-of", "csv=p=0",
             vob])
    return sum(int(x) for x in r.stdout.decode().split() if x.strip().isdigit())


def frame_mse(ref, test, stats):
    """Per-frame Y mean squared error of test against ref, both decoded by ffmpeg."""
    run(["ffmpeg", "-v", "error", "-i", ref, "-i", test, "-lavfi", f"[0:v][1:v]psnr=stats_file={stats}",
         "-f", "null", "-"])
    with open(stats) as f:
        return [float(re.search(r"mse_y:(\S+)", line).group(1)) for line in f]


def db(mse):
    return 99.0 if mse <= 0 else 10 * math.log10(255 * 255 / mse)


def summary(mse):
    gops = [db(sum(mse[i:i + GOP]) / GOP) for i in range(0, len(mse) - GOP + 1, GOP)]
    return {"psnr": db(sum(mse) / len(mse)), "worst": min(db(m) for m in mse),
            "jump": max((abs(a - b) for a, b in zip(gops, gops[1:])), default=0)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "rel"))
    ap.add_argument("--work", default="/tmp/koa-bench-quality")
    ap.add_argument("--share", type=float, default=0.7)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--kinds", default="changing,noisy,mandel,twosets")
    a = ap.parse_args()
    bin_dir = os.path.join(a.build, "bin")
    reg = os.path.join(a.work, "registry")
    os.makedirs(reg, exist_ok=True)
    env = dict(os.environ, KOA_REGISTRY_DIR=reg)
    for lib in ("KoaOutside.so", "KoaRequant.so", "KoaCompactor3.so"):
        run([os.path.join(bin_dir, "koa-regsvr"), os.path.join(a.build, "lib", lib)], env=env)
    load = os.getloadavg()
    print(f"asked {a.share:.0%} of each DVD; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"{'DVD':9}{'set':>4} {'contender':18}{'size/asked':>11}{'video kept':>11}{'PSNR(mse)':>10}"
          f"{'worst':>8}{'GOP jump':>9}")
    for kind in a.kinds.split(","):
        dvd = make_dvd(os.path.join(a.work, "dvd-" + kind), kind, a.seconds)
        work = os.path.join(a.work, "run-" + kind)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        vts = os.path.join(dvd, "VIDEO_TS")
        in_bytes = sum(os.path.getsize(f) for f in glob.glob(os.path.join(vts, "*")))
        out = os.path.join(work, "ours")
        size_kb = int(in_bytes / 1024 * a.share)
        run([os.path.join(bin_dir, "koa-squeeze"), dvd, out, "--size", str(size_kb)], env=env)
        out_bytes = sum(os.path.getsize(f) for f in glob.glob(os.path.join(out, "VIDEO_TS", "*")))
        whole = {}  # contender -> [frame MSEs, video bytes, source video bytes, GOP jumps, note]
        for s in range(1, len(DVDS[kind]) + 1):
            src = concat(sorted(glob.glob(os.path.join(vts, f"VTS_{s:02d}_[1-9].VOB"))), os.path.join(work, "src.vob"))
            ours = concat(sorted(glob.glob(os.path.join(out, "VIDEO_TS", f"VTS_{s:02d}_[1-9].VOB"))),
                          os.path.join(work, "ours.vob"))
            src_video, our_video = video_bytes(src), video_bytes(ours)
            vamps, factor = vamps_to(src, our_video, work, measure=video_bytes)
            for key, who, path, note in (("ours", "koa-squeeze", ours, f"{out_bytes / (size_kb * 1024):.2%}"),
                                         ("vamps", f"vamps -E {factor:.3f}", vamps, "")):
                mse = frame_mse(src, path, os.path.join(work, "psnr.log"))
                m = summary(mse)
                kept = video_bytes(path)
                print(f"{kind:9}{s:4} {who:18}{note:>11}{kept / src_video:11.3f}{m['psnr']:10.2f}"
                      f"{m['worst']:8.2f}{m['jump']:9.2f}", flush=True)
                w = whole.setdefault(key, [[], 0, 0, 0.0, note])
                w[0] += mse
                w[1] += kept
                w[2] += src_video
                w[3] = max(w[3], m["jump"])
        if len(DVDS[kind]) > 1:
            for key, (mse, kept, src_video, jump, note) in whole.items():
                m = summary(mse)
                print(f"{kind:9}{'all':>4} {'koa-squeeze' if key == 'ours' else 'vamps':18}{note:>11}"
                      f"{kept / src_video:11.3f}{m['psnr']:10.2f}{m['worst']:8.2f}{jump:9.2f}", flush=True)


if __name__ == "__main__":
    main()
