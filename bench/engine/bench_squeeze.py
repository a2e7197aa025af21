#!/usr/bin/env python3
"""The squeeze engine against vamps, in one run on the same DVD folder.

Authors (once, kept under the build folder) a DVD-Video folder of at least 1 GB with ffmpeg, mplex
and dvdauthor: one PAL title at 8 Mbit/s with AC-3 audio, of a noisy test picture or (--content
changing) of content that changes every --part seconds: a near-static test picture, the game of life
over a rotating test picture, heavy grain, a blurred cellular automaton and a light pan. Then, as medians of --runs rounds that run every contender once:
  - koa-squeeze DVD OUT --size 60%  (the whole squeeze: read, requantise, repack, NAV/IFO, write),
    once with one thread and once with all cores;
  - vamps -E F < the title VOBs > OUT.vob, with F chosen so that vamps' output is 60% of its input
    (vamps is single-threaded; it demuxes, requantises and remuxes the program stream).
Quality: Y-PSNR of the decoded title against the decoded source, for both outputs, with their sizes.

Usage: bench_squeeze.py [--build DIR] [--seconds 1100] [--runs 3] [--share 0.6] [--content noise|changing]
                        [--part 120]
"""
import argparse
import glob
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def run(argv, stdin=None, stdout=None, env=None):
    r = subprocess.run(argv, stdin=stdin, stdout=stdout if stdout else subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit(f"{argv[0]} failed: {r.stderr.decode(errors='replace')[-2000:]}")
    return r


CPU = []  # CPU seconds (user + system) of the last timed run


def timed(argv, env=None, stdin_path=None, stdout_path=None):
    fin = open(stdin_path, "rb") if stdin_path else None
    fout = open(stdout_path, "wb") if stdout_path else None
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    r = run(argv, stdin=fin, stdout=fout, env=env)
    t = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    CPU[:] = [after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime]
    for f in (fin, fout):
        if f:
            f.close()
    return t, r


SIZE = "size=720x576:rate=25"
# The parts of a changing title, in turn: ffmpeg filter graphs of one part (seconds s) ending in [v].
PARTS = [
    lambda s: f"testsrc2={SIZE},noise=alls=2:allf=t+u,trim=duration={s}[v]",
    lambda s: (f"life={SIZE}:mold=10:ratio=0.3:life_color=#00ff80:death_color=#301020,trim=duration={s}[l];"
               f"testsrc={SIZE},rotate=a=0.4*t,trim=duration={s}[r];[l][r]blend=all_mode=average[v]"),
    lambda s: f"testsrc2={SIZE},noise=alls=22:allf=t+u,trim=duration={s}[v]",
    lambda s: f"cellauto={SIZE}:rule=110:scroll=1,gblur=sigma=2,trim=duration={s}[v]",
    lambda s: f"smptehdbars=size=1440x1152:rate=25,crop=720:576:x=360+300*sin(t/4):y=288,trim=duration={s}[v]",
]


def changing_graph(seconds, part):
    """One filter graph of PARTS in turn, part seconds each, seconds in all."""
    count = max(1, -(-seconds // part))
    graphs = []
    for i in range(count):
        g = PARTS[i % len(PARTS)](min(part, seconds - i * part))
        graphs.append(g.replace("[v]", f",setpts=PTS-STARTPTS,format=yuv420p[p{i}]")
                      .replace("[l]", f"[l{i}]").replace("[r]", f"[r{i}]"))
    inputs = "".join(f"[p{i}]" for i in range(count))
    return ";".join(graphs) + f";{inputs}concat=n={count}:v=1[v]"


def make_dvd(dest, seconds, repeat, content="noise", part=120):
    if os.path.exists(os.path.join(dest, "done")):
        return
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    piece = os.path.join(dest, "piece.mpg")
    es, ac3 = os.path.join(dest, "piece.m2v"), os.path.join(dest, "piece.ac3")
    source = (["-filter_complex", changing_graph(seconds, part), "-map", "[v]"] if content == "changing" else
              ["-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25,noise=alls=12:allf=t+u"])
    run(["ffmpeg", "-v", "error", "-y", *source, "-t", str(seconds), "-c:v", "mpeg2video", "-b:v", "8M", "-maxrate", "9.2M", "-bufsize", "1835k", "-g", "12",
         "-bf", "2", "-aspect", "16:9", "-f", "mpeg2video", es])
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000", "-t", str(seconds),
         "-c:a", "ac3", "-b:a", "192k", ac3])
    # mplex makes the DVD program stream (vamps needs the timestamps a DVD multiplexer writes).
    subprocess.run(["mplex", "-v", "0", "-f", "8", "-o", piece, es, ac3], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.remove(es)
    os.remove(ac3)
    vobs = "".join(f'<vob file="{piece}"/>' for _ in range(repeat))
    xml = os.path.join(dest, "dvd.xml")
    with open(xml, "w") as f:
        f.write(f'<dvdauthor dest="{dest}/dvd"><vmgm/><titleset><titles><video format="pal" aspect="16:9"/>'
                f'<audio lang="en"/><pgc>{vobs}</pgc></titles></titleset></dvdauthor>')
    env = dict(os.environ, VIDEO_FORMAT="PAL")
    run(["dvdauthor", "-x", xml], env=env)
    os.remove(piece)
    open(os.path.join(dest, "done"), "w").close()


def bench_dvd(build, seconds, repeat=1, content="noise", part=120):
    """The benches' DVD folder, authored once under the build folder (one per content, length and repeat)."""
    dest = os.path.join(build, f"bench-dvd-{seconds}s" + (f"x{repeat}" if repeat != 1 else "") +
                        (f"-{content}{part}" if content != "noise" else ""))
    make_dvd(dest, seconds, repeat, content, part)
    return os.path.join(dest, "dvd")


def folder_bytes(p):
    return sum(os.path.getsize(f) for f in glob.glob(os.path.join(p, "*")) if os.path.isfile(f))


def decode_y(path, out):
    run(["ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "gray", out])


def psnr(ref_vobs, test_vobs, work):
    # ffmpeg's psnr filter over the concatenated title VOBs of each.
    def concat(vobs, name):
        p = os.path.join(work, name)
        with open(p, "wb") as o:
            for v in vobs:
                with open(v, "rb") as i:
                    shutil.copyfileobj(i, o, 1 << 22)
        return p
    a, b = concat(ref_vobs, "ref.vob"), concat(test_vobs, "test.vob")
    r = subprocess.run(["ffmpeg", "-v", "info", "-i", a, "-i", b, "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.remove(a)
    os.remove(b)
    m = re.search(r"PSNR y:([0-9.inf]+)", r.stderr.decode(errors="replace"))
    return float(m.group(1)) if m else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--seconds", type=int, default=1100)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--share", type=float, default=0.6)
    ap.add_argument("--content", choices=("noise", "changing"), default="noise")
    ap.add_argument("--part", type=int, default=120)
    a = ap.parse_args()
    bin_dir = os.path.join(a.build, "bin")
    dvd = bench_dvd(a.build, a.seconds, a.repeat, a.content, a.part)
    src_vobs = sorted(glob.glob(os.path.join(dvd, "VIDEO_TS", "VTS_01_[1-9].VOB")))
    in_bytes = folder_bytes(os.path.join(dvd, "VIDEO_TS"))
    vob_bytes = sum(os.path.getsize(v) for v in src_vobs)
    mb = in_bytes / 1e6

    work = tempfile.mkdtemp(prefix="koa-bench-squeeze-", dir=a.build)
    reg = os.path.join(work, "registry")
    os.makedirs(reg)
    env = dict(os.environ, KOA_REGISTRY_DIR=reg)
    for lib in ("KoaOutside.so", "KoaRequant.so", "KoaCompactor3.so"):
        run([os.path.join(bin_dir, "koa-regsvr"), os.path.join(a.build, "lib", lib)], env=env)
    size_kb = int(in_bytes / 1024 * a.share)
    cores = os.cpu_count() or 1

    def ours(threads):
        out = os.path.join(work, f"ours{threads}")
        shutil.rmtree(out, ignore_errors=True)
        t, r = timed([os.path.join(bin_dir, "koa-squeeze"), dvd, out, "--size", str(size_kb), "--threads",
                      str(threads)], env=env)
        return t, out

    # vamps' factor for the whole stream: input / wanted output, on the title VOBs.
    vin = os.path.join(work, "title.vob")
    with open(vin, "wb") as o:
        for v in src_vobs:
            with open(v, "rb") as i:
                shutil.copyfileobj(i, o, 1 << 22)
    vout = os.path.join(work, "vamps.vob")
    factor = 1 / a.share
    vamps_ts, one_ts, all_ts, vamps_cpu, one_cpu, all_cpu = [], [], [], [], [], []
    load_before = os.getloadavg()
    for _ in range(a.runs):
        vamps_ts.append(timed(["vamps", "-E", f"{factor:.3f}", "-a", "1"], stdin_path=vin, stdout_path=vout)[0])
        vamps_cpu.append(CPU[0])
        t1, out1 = ours(1)
        one_ts.append(t1)
        one_cpu.append(CPU[0])
        tn, outn = ours(cores)
        all_ts.append(tn)
        all_cpu.append(CPU[0])
    vamps_t, one_t, all_t = statistics.median(vamps_ts), statistics.median(one_ts), statistics.median(all_ts)
    vamps_c, one_c, all_c = statistics.median(vamps_cpu), statistics.median(one_cpu), statistics.median(all_cpu)
    ours_bytes = folder_bytes(os.path.join(outn, "VIDEO_TS"))
    ours_vobs = sorted(glob.glob(os.path.join(outn, "VIDEO_TS", "VTS_01_[1-9].VOB")))
    ours_vob_bytes = sum(os.path.getsize(v) for v in ours_vobs)
    vamps_bytes = os.path.getsize(vout)
    check = subprocess.run([os.path.join(bin_dir, "koa-dvdcheck"), outn], stdout=subprocess.PIPE).stdout.decode().strip()

    load_after = os.getloadavg()
    print(f"input: DVD folder of {mb:.1f} MB ({vob_bytes / 1e6:.1f} MB title VOBs), asked {a.share:.0%}, "
          f"{a.runs} runs, medians; {cores} cores")
    print("load average (1, 5, 15 min) before the runs: %.2f %.2f %.2f, after: %.2f %.2f %.2f"
          % (load_before + load_after))
    print(f"{'contender':30}{'seconds':>9}{'MB/s in':>9}{'vs vamps':>9}{'CPU s':>8}{'size':>7}")
    print(f"{'vamps -E %.3f (1 core)' % factor:30}{vamps_t:9.2f}{vob_bytes / 1e6 / vamps_t:9.1f}{1:9.2f}"
          f"{vamps_c:8.2f}{vamps_bytes / vob_bytes:7.3f}")
    print(f"{'koa-squeeze --threads 1':30}{one_t:9.2f}{mb / one_t:9.1f}{vamps_t / one_t:9.2f}"
          f"{one_c:8.2f}{ours_bytes / in_bytes:7.3f}")
    print(f"{'koa-squeeze --threads %d' % cores:30}{all_t:9.2f}{mb / all_t:9.1f}{vamps_t / all_t:9.2f}"
          f"{all_c:8.2f}{ours_bytes / in_bytes:7.3f}")
    print(f"koa-dvdcheck of our output: {check}; asked {size_kb} KB, got {ours_bytes // 1024} KB")
    p_ours = psnr(src_vobs, ours_vobs, work)
    p_vamps = psnr(src_vobs, [vout], work)
    print(f"Y-PSNR against the source: ours {p_ours:.2f} dB at {ours_vob_bytes / vob_bytes:.3f} of the title VOBs, "
          f"vamps {p_vamps:.2f} dB at {vamps_bytes / vob_bytes:.3f}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
