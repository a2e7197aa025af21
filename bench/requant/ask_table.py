#!/usr/bin/env python3
"""The table of asks: koa-requant on streams made with ffmpeg (several encoder settings), asked
0.9 to 0.3, whole pictures and 2048-byte pieces; per run the ratio reached, what the tool said on
stderr, and the Y-PSNR (ffmpeg's psnr filter, output against the decoded input) of the first GOP and
of the GOPs after it. With a second build (PEER_BUILD) the same runs through its library, in the
same session, for comparison.

  bench/requant/ask_table.py [BUILD_DIR] [PEER_BUILD_DIR]

Streams and outputs go to $KOA_BENCH_DIR (default /tmp/koa-bench-asks); streams are made once.
KOA_ASK_STREAMS names the streams to run (default: all).
"""
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "release")
PEER = sys.argv[2] if len(sys.argv) > 2 else None
WORK = os.environ.get("KOA_BENCH_DIR", "/tmp/koa-bench-asks")
ASKS = [0.9, 0.8, 0.7, 0.6, 0.5, 0.45, 0.4, 0.3]

# name: (ffmpeg input, encoder arguments, GOP length)
STREAMS = {
    "mandel7": ("mandelbrot=size=720x576:rate=25,noise=alls=12:allf=t+u",
                "-c:v mpeg2video -b:v 7M -maxrate 9M -bufsize 1835k -g 12 -bf 2", 12),
    "ntsc5-gop15": ("testsrc2=size=720x480:rate=30000/1001,noise=alls=8:allf=t",
                    "-c:v mpeg2video -b:v 5M -maxrate 8M -bufsize 1835k -g 15 -bf 2", 15),
    "life-q3-ilace": ("life=s=720x576:mold=10:ratio=0.1:rate=25,format=yuv420p",
                      "-c:v mpeg2video -q:v 3 -g 12 -bf 2 -flags +ilme+ildct -top 1", 12),
    "mpeg1-cif": ("mandelbrot=size=352x288:rate=25,noise=alls=6:allf=t",
                  "-c:v mpeg1video -b:v 1500k -maxrate 1500k -minrate 1500k -bufsize 327k -g 15 -bf 2", 15),
    "yuv422-ip": ("testsrc2=size=720x576:rate=25,noise=alls=10:allf=t,format=yuv422p",
                  "-c:v mpeg2video -b:v 9M -maxrate 12M -bufsize 1835k -g 6 -bf 0", 6),
}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def make(name):
    path = os.path.join(WORK, name + ".m2v")
    if not os.path.exists(path):
        src, enc, _ = STREAMS[name]
        r = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-t", "60", "-threads", "2"]
                + enc.split() + ["-f", "mpeg2video" if "mpeg2" in enc else "mpeg1video", path])
        if r.returncode:
            sys.exit(r.stderr)
    return path


def psnr(ref, out, gop):
    """Y-PSNR of the first GOP and of the rest, from the mean of the frames' squared errors."""
    stats = out + ".psnr"
    run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-i", ref, "-lavfi", "[0:v][1:v]psnr=stats_file=" + stats,
         "-f", "null", "-"])
    mse = [float(m.group(1)) for m in re.finditer(r"mse_y:([0-9.]+)", open(stats).read())]
    os.remove(stats)

    def db(values):
        m = sum(values) / len(values) if values else 0
        return 99.0 if m == 0 else 10 * __import__("math").log10(255 * 255 / m)

    return db(mse[:gop]), db(mse[gop:]), len(mse)


def registry(build, name):
    reg = os.path.join(WORK, "registry-" + name)
    os.makedirs(reg, exist_ok=True)
    env = dict(os.environ, KOA_REGISTRY_DIR=reg)
    # The media samples come from this build's outside library; the requantiser from the build named.
    for lib in (os.path.join(BUILD, "lib", "KoaOutside.so"), os.path.join(build, "lib", "KoaRequant.so")):
        run([os.path.join(BUILD, "bin", "koa-regsvr"), lib], env=env)
    return env


def main():
    os.makedirs(WORK, exist_ok=True)
    libs = [("ours", registry(BUILD, "ours"))]
    if PEER:
        libs.append(("peer", registry(PEER, "peer")))
    print("| stream | lib | feed | ask | ratio | off | first GOP dB | rest dB | frames | stderr |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    names = os.environ.get("KOA_ASK_STREAMS", " ".join(STREAMS)).split()
    for name in names:
        src = make(name)
        gop = STREAMS[name][2]
        for lib, env in libs:
            # The peer in whole pictures only: the comparison the table is for.
            feeds = (["--full-frames"], ["--sample-size", "2048"]) if lib == "ours" else (["--full-frames"],)
            for feed in feeds:
                for ask in ASKS:
                    out = os.path.join(WORK, "out-%d.m2v" % os.getpid())
                    r = run([os.path.join(BUILD, "bin", "koa-requant"), src, out, "--ratio", str(ask)] + feed, env=env)
                    m = re.search(r"ratio=([0-9.]+)", r.stdout)
                    ratio = float(m.group(1)) if m else float("nan")
                    first, rest, frames = psnr(src, out, gop) if m else (0, 0, 0)
                    said = r.stderr.strip().replace("koa-requant: ", "").replace("\n", " / ")
                    print("| %s | %s | %s | %.2f | %.4f | %+.1f %% | %.2f | %.2f | %d | %s |" % (
                        name, lib, "pictures" if feed[0] == "--full-frames" else "2048 B", ask, ratio,
                        100 * (ratio / ask - 1), first, rest, frames, said), flush=True)


if __name__ == "__main__":
    main()
