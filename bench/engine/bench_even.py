#!/usr/bin/env python3
"""How evenly the squeeze engine cuts a title, against vamps at about the same size, in one run.

Makes (once, by make_titles.py) three one-title PAL DVDs of a steady test picture with light,
moderate and heavy noise, squeezes each with koa-squeeze to --share of its size, then runs vamps on
the title's VOBs with its factor homed in until its output is within 1 % of ours. Both outputs are
decoded by ffmpeg and compared with the decoded source frame by frame (psnr filter). Per title:
  - mean Y-PSNR over the frames (identical frames count as 60 dB), the worst frame, the share of
    frames under 35 dB and of frames identical to the source;
  - the largest difference in mean Y-PSNR between neighbouring GOPs (12 frames);
  - koa-dvdcheck's verdict on our copy.

With --changing SECONDS it squeezes instead one title set whose content changes along it: a light
part, then a heavy one, SECONDS each (as title set 2 of make_titles.py's disc), and prints per part
the mean and worst Y-PSNR, the share of its video bytes kept and the engine's mean factor (from its
trace), with vamps at one factor for the whole set at about the same size.

Usage: bench_even.py [--build DIR] [--work DIR] [--seconds 40] [--share 0.7] [--kinds light,moderate,heavy]
                     [--changing SECONDS]
"""
import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import make_titles  # noqa: E402

GOP = 12
CAP = 60.0  # dB given to identical frames


def run(argv, env=None, stdin=None, stdout=None):
    r = subprocess.run(argv, env=env, stdin=stdin, stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit(f"{argv[0]} failed: {r.stderr.decode(errors='replace')[-2000:]}")
    return r


def concat(paths, dest):
    with open(dest, "wb") as o:
        for p in paths:
            with open(p, "rb") as i:
                shutil.copyfileobj(i, o, 1 << 22)
    return dest


def frame_psnr(ref, test, stats):
    """Per-frame Y-PSNR of test against ref (both decoded by ffmpeg)."""
    run(["ffmpeg", "-v", "error", "-i", ref, "-i", test, "-lavfi", f"[0:v][1:v]psnr=stats_file={stats}",
         "-f", "null", "-"])
    out = []
    with open(stats) as f:
        for line in f:
            m = re.search(r"psnr_y:(\S+)", line)
            out.append(CAP if m.group(1) == "inf" else min(CAP, float(m.group(1))))
    return out


def summary(frames):
    gops = [statistics.mean(frames[i:i + GOP]) for i in range(0, len(frames) - GOP + 1, GOP)]
    jump = max((abs(a - b) for a, b in zip(gops, gops[1:])), default=0)
    return {
        "mean": statistics.mean(frames),
        "worst": min(frames),
        "under35": sum(1 for v in frames if v < 35) / len(frames),
        "identical": sum(1 for v in frames if v >= CAP) / len(frames),
        "gopjump": jump,
        "frames": len(frames),
    }


def vamps_to(src, size, work, measure=os.path.getsize):
    """vamps' output of src homed in until measure(output) is within 1 % of size bytes (the whole
    file's size unless told); returns (path, factor)."""
    out = os.path.join(work, "vamps.vob")
    total = os.path.getsize(src)
    factor = total / size
    tried = []
    for _ in range(6):
        with open(src, "rb") as i, open(out, "wb") as o:
            run(["vamps", "-E", f"{factor:.4f}", "-a", "1"], stdin=i, stdout=o)
        got = measure(out)
        tried.append((factor, got))
        if abs(got - size) <= 0.01 * size:
            break
        # vamps' output moves less than its factor says: step on the slope seen, else on a guess.
        if len(tried) >= 2 and tried[-1][1] != tried[-2][1]:
            (f0, s0), (f1, s1) = tried[-2], tried[-1]
            factor = f1 + (size - s1) * (f1 - f0) / (s1 - s0)
        else:
            factor *= (got / size) ** 1.5
        factor = max(1.0, factor)
    return out, factor


def video_bytes_by_frame(vob):
    """Video packet sizes of vob in decoding order."""
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size", "-of", "csv=p=0",
             vob])
    return [int(x) for x in r.stdout.decode().split() if x.strip().isdigit()]


def changing_set(a, bin_dir, env):
    """One title set of a light then a heavy part: how each part fares."""
    d = os.path.join(a.work, "dvd", f"changing2-{a.changing}")
    if make_titles.fresh(d):
        # One coded stream whose noise changes half-way, so that its time runs on (dvdauthor joins
        # two files in one cell with a frame's gap, which the structure check rejects).
        es, ac3, mpg = (os.path.join(d, "title" + ext) for ext in (".m2v", ".ac3", ".mpg"))
        n = make_titles.NOISE
        src = "testsrc2=size=720x576:rate=25"
        run(["ffmpeg", "-v", "error", "-y", "-filter_complex",
             f"{src},noise=alls={n['light']}:allf=t+u,trim=duration={a.changing}[a];"
             f"{src},noise=alls={n['heavy']}:allf=t+u,trim=duration={a.changing},setpts=PTS-STARTPTS[b];"
             "[a][b]concat=n=2:v=1[v]", "-map", "[v]", "-c:v", "mpeg2video", "-b:v", f"{make_titles.KBPS}k",
             "-maxrate", "9200k", "-bufsize", "1835k", "-g", "12", "-bf", "2", "-aspect", "16:9",
             "-f", "mpeg2video", es])
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000", "-t",
             str(2 * a.changing), "-c:a", "ac3", "-b:a", "192k", ac3])
        subprocess.run(["mplex", "-v", "0", "-f", "8", "-o", mpg, es, ac3], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
        make_titles.author(d, [[[mpg]]])
        for f in (es, ac3, mpg):
            os.remove(f)
        open(os.path.join(d, "done"), "w").close()
    dvd = os.path.join(d, "dvd")
    work = os.path.join(a.work, "run-changing")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    vts = os.path.join(dvd, "VIDEO_TS")
    in_bytes = sum(os.path.getsize(f) for f in glob.glob(os.path.join(vts, "*")))
    src = concat(sorted(glob.glob(os.path.join(vts, "VTS_01_[1-9].VOB"))), os.path.join(work, "src.vob"))
    out = os.path.join(work, "ours")
    size_kb = int(in_bytes / 1024 * a.share)
    r = run([os.path.join(bin_dir, "koa-squeeze"), dvd, out, "--size", str(size_kb)],
            env=dict(env, KOA_SQUEEZE_TRACE="1"))
    units = [float(x) for x in re.findall(r"unit factor (\S+)", r.stderr.decode())]
    check = subprocess.run([os.path.join(bin_dir, "koa-dvdcheck"), out], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT).stdout.decode().strip()
    out_bytes = sum(os.path.getsize(f) for f in glob.glob(os.path.join(out, "VIDEO_TS", "*")))
    ours = concat(sorted(glob.glob(os.path.join(out, "VIDEO_TS", "VTS_01_[1-9].VOB"))),
                  os.path.join(work, "ours.vob"))
    vamps, factor = vamps_to(src, os.path.getsize(ours), work)
    split = a.changing * 25  # frames of the first title
    src_sizes = video_bytes_by_frame(src)
    rows = []
    for who, path in (("koa-squeeze", ours), (f"vamps -E {factor:.3f}", vamps)):
        frames = frame_psnr(src, path, os.path.join(work, "psnr"))
        sizes = video_bytes_by_frame(path)
        for t, (lo, hi) in enumerate(((0, split), (split, len(frames)))):
            s = summary(frames[lo:hi])
            kept = sum(sizes[lo:hi]) / max(1, sum(src_sizes[lo:hi]))
            f = ""
            if who == "koa-squeeze" and units:
                part = units[:len(units) // 2] if t == 0 else units[len(units) // 2:]
                f = f"{statistics.mean(part):.3f} ({min(part):.3f}-{max(part):.3f})"
            rows.append((("light", "heavy")[t], who, kept, s, f))
    print(f"one title set: a light then a heavy part, {a.changing} s each; asked {a.share:.0%}; ours "
          f"{out_bytes / (size_kb * 1024):.2%} of asked, dvdcheck {check}; load average " +
          " ".join(f"{x:.2f}" for x in os.getloadavg()))
    print(f"{'part':7}{'contender':18}{'video kept':>11}{'mean dB':>9}{'worst dB':>9}{'GOP jump':>9}  factor")
    for title, who, kept, s, f in rows:
        print(f"{title:7}{who:18}{kept:11.3f}{s['mean']:9.2f}{s['worst']:9.2f}{s['gopjump']:9.2f}  {f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "rel"))
    ap.add_argument("--work", default="/tmp/koa-bench-even")
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--share", type=float, default=0.7)
    ap.add_argument("--kinds", default="light,moderate,heavy")
    ap.add_argument("--changing", type=int, default=0)
    a = ap.parse_args()
    bin_dir = os.path.join(a.build, "bin")
    dvds = make_titles.quality_dvds(os.path.join(a.work, "dvd"), a.seconds)
    reg = os.path.join(a.work, "registry")
    os.makedirs(reg, exist_ok=True)
    env = dict(os.environ, KOA_REGISTRY_DIR=reg)
    for lib in ("KoaOutside.so", "KoaRequant.so", "KoaCompactor3.so"):
        run([os.path.join(bin_dir, "koa-regsvr"), os.path.join(a.build, "lib", lib)], env=env)
    if a.changing:
        changing_set(a, bin_dir, env)
        return
    load = os.getloadavg()
    rows = []
    for kind in a.kinds.split(","):
        dvd = dvds[kind]
        work = os.path.join(a.work, "run-" + kind)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        vts = os.path.join(dvd, "VIDEO_TS")
        in_bytes = sum(os.path.getsize(f) for f in glob.glob(os.path.join(vts, "*")))
        src_vobs = sorted(glob.glob(os.path.join(vts, "VTS_01_[1-9].VOB")))
        src = concat(src_vobs, os.path.join(work, "src.vob"))
        out = os.path.join(work, "ours")
        size_kb = int(in_bytes / 1024 * a.share)
        run([os.path.join(bin_dir, "koa-squeeze"), dvd, out, "--size", str(size_kb)], env=env)
        check = subprocess.run([os.path.join(bin_dir, "koa-dvdcheck"), out], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT).stdout.decode().strip()
        out_bytes = sum(os.path.getsize(f) for f in glob.glob(os.path.join(out, "VIDEO_TS", "*")))
        ours = concat(sorted(glob.glob(os.path.join(out, "VIDEO_TS", "VTS_01_[1-9].VOB"))),
                      os.path.join(work, "ours.vob"))
        vamps, factor = vamps_to(src, os.path.getsize(ours), work)
        s_ours = summary(frame_psnr(src, ours, os.path.join(work, "ours.psnr")))
        s_vamps = summary(frame_psnr(src, vamps, os.path.join(work, "vamps.psnr")))
        rows.append((kind, "koa-squeeze", os.path.getsize(ours) / os.path.getsize(src), s_ours,
                     f"{out_bytes / (size_kb * 1024):.2%} of asked; dvdcheck {check}"))
        rows.append((kind, f"vamps -E {factor:.3f}", os.path.getsize(vamps) / os.path.getsize(src), s_vamps, ""))
        for p in (src, ours, vamps):
            os.remove(p)
    print(f"titles: {a.seconds} s PAL, steady test picture with noise {make_titles.NOISE}, "
          f"{make_titles.KBPS} kbit/s; asked {a.share:.0%} of the DVD; load average before: "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}, after: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    print(f"{'title':9}{'contender':18}{'VOB ratio':>10}{'mean dB':>9}{'worst dB':>9}{'<35 dB':>8}"
          f"{'identical':>10}{'GOP jump':>9}  notes")
    for kind, who, ratio, s, note in rows:
        print(f"{kind:9}{who:18}{ratio:10.3f}{s['mean']:9.2f}{s['worst']:9.2f}{s['under35']:8.1%}"
              f"{s['identical']:10.1%}{s['gopjump']:9.2f}  {note}")


if __name__ == "__main__":
    main()
