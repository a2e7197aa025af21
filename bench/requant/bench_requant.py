#!/usr/bin/env python3
"""KoaRequant against vamps and a single-threaded ffmpeg decode, in one run on the same stream.

Builds KoaRequant and koa-requant (Release) into a build folder of its own, registers them in a
private registry, makes two DVD-like PAL streams (ffmpeg's encoder with one quantiser per picture,
and mpeg2enc in DVD mode with per-macroblock quantiser changes, as DVD encoders do) and a DVD
program stream of each with mplex, which is what vamps reads, then times per stream, as medians of
several runs:
  - koa-requant IN OUT --ratio R --full-frames (the whole process, and its own Transform loop),
  - vamps -e F < IN.vob > OUT.vob (vamps is single-threaded; it also demuxes and remuxes the PS),
  - ffmpeg -threads 1 decoding the elementary stream.
Throughput is MB of elementary stream per CPU second (user + system time of the process: the
cost on one core; the Transform loop is timed by the wall clock inside koa-requant). Quality is luma PSNR against the
decoded input; ours is read at vamps' achieved size by interpolating between runs that bracket it.

Usage: bench_requant.py [--seconds 20] [--runs 5] [--build DIR] [--vamps-factor 1.5]
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(argv, stdin=None, stdout=None, env=None, check=True):
    r = subprocess.run(argv, stdin=stdin, stdout=stdout if stdout else subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env)
    if check and r.returncode != 0:
        sys.exit(f"{argv[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
    return r


def timed(argv, stdin_path=None, stdout_path=None, env=None):
    """Runs argv; returns the CPU seconds (user + system) the process used, and its result. CPU time
    is the cost per core, and far less disturbed by other load on the machine than the wall clock."""
    fin = open(stdin_path, "rb") if stdin_path else None
    fout = open(stdout_path, "wb") if stdout_path else None
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = run(argv, stdin=fin, stdout=fout, env=env)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    for f in (fin, fout):
        if f:
            f.close()
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), r


def fix_vob(src, dst):
    """mplex ends the last pack with a program end code after a short padding packet, which vamps
    rejects; let the padding fill the pack instead (the video data is untouched)."""
    d = bytearray(open(src, "rb").read())
    for off in range(0, len(d) - 2047, 2048):
        if d[off:off + 4] != b"\x00\x00\x01\xba":
            continue
        p = off + 14 + (d[off + 13] & 7)
        while p + 6 <= off + 2048 and d[p:p + 3] == b"\x00\x00\x01":
            length = (d[p + 4] << 8) | d[p + 5]
            if d[p + 3] == 0xBE and p + 6 + length != off + 2048:
                length = off + 2048 - p - 6
                d[p + 4], d[p + 5] = length >> 8, length & 255
                d[p + 6:off + 2048] = b"\xff" * length
                break
            p += 6 + length
    open(dst, "wb").write(d)


def psnr(ref, test):
    r = run(["ffmpeg", "-nostats", "-i", ref, "-i", test, "-lavfi", "[0][1]psnr", "-f", "null", "-"])
    m = re.search(r"PSNR y:([0-9.]+|inf)", r.stderr.decode())
    return float("inf") if m.group(1) == "inf" else float(m.group(1))


def decode_errors(path):
    r = run(["ffmpeg", "-v", "error", "-err_detect", "+explode", "-i", path, "-f", "null", "-"], check=False)
    return r.stderr.decode(errors="replace").strip()


def bench_stream(a, work, env, name):
    es, raw_vob, vob = (os.path.join(work, name + n) for n in (".m2v", ".raw.vob", ".vob"))
    source = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=720x576:rate=25,noise=alls=8:allf=t", "-t", str(a.seconds)]
    if name == "ffmpeg":
        run(source + ["-c:v", "mpeg2video", "-b:v", "6M", "-maxrate", "9M", "-bufsize", "1835k", "-g", "12",
                      "-bf", "2", "-f", "mpeg2video", es])
    else:
        y4m = os.path.join(work, "source.y4m")
        run(source + ["-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", y4m])
        with open(y4m, "rb") as f:
            run(["mpeg2enc", "-v", "0", "-f", "8", "-b", "6000", "-q", "4", "-o", es], stdin=f)
        os.remove(y4m)
    run(["mplex", "-v", "0", "-f", "8", "-V", "-o", raw_vob, es], check=False)
    fix_vob(raw_vob, vob)
    size = os.path.getsize(es)
    mb = size / 1e6
    print(f"\nstream from {name}: 720x576 PAL, {a.seconds:g} s, {mb:.2f} MB elementary stream, {a.runs} runs each")

    koa = os.path.join(a.build, "bin", "koa-requant")
    out = os.path.join(work, "out.m2v")

    def ours(ratio):
        t, r = timed([koa, es, out, "--ratio", f"{ratio:.4f}", "--full-frames"], env=env)
        m = re.search(r"in=(\d+) out=(\d+) ratio=([0-9.]+) seconds=([0-9.]+)", r.stdout.decode())
        return t, int(m.group(2)), float(m.group(4))

    # Throughput: medians over rounds that run every contender once, so that changes in the load
    # of the machine hit them alike.
    vout = os.path.join(work, "vamps.vob")
    vamps_es = os.path.join(work, "vamps.m2v")
    timed(["vamps", "-e", str(a.vamps_factor)], vob, vout)
    run(["ffmpeg", "-v", "error", "-y", "-i", vout, "-c:v", "copy", "-f", "mpeg2video", vamps_es])
    vamps_ratio = os.path.getsize(vamps_es) / size
    vamps_ts, ff_ts, runs, full = [], [], [], []
    for _ in range(a.runs):
        vamps_ts.append(timed(["vamps", "-e", str(a.vamps_factor)], vob, vout)[0])
        runs.append(ours(vamps_ratio))
        ff_ts.append(timed(["ffmpeg", "-v", "error", "-threads", "1", "-i", es, "-f", "null", "-"])[0])
        full.append(ours(0.3))  # at a low target every picture is requantised: the full cost
    vamps_t, ff_t = statistics.median(vamps_ts), statistics.median(ff_ts)
    ours_t = statistics.median(r[0] for r in runs)
    ours_loop = statistics.median(r[2] for r in runs)
    full_t = statistics.median(r[0] for r in full)
    print(f"{'':28}{'CPU s':>10}{'MB/s':>10}{'ours/peer':>12}")
    print(f"{'koa-requant (process)':28}{ours_t:10.3f}{mb / ours_t:10.1f}")
    print(f"{'koa-requant (Transform loop)':28}{ours_loop:10.3f}{mb / ours_loop:10.1f}")
    print(f"{'koa-requant, all requantised':28}{full_t:10.3f}{mb / full_t:10.1f}")
    print(f"{'vamps -e ' + str(a.vamps_factor):28}{vamps_t:10.3f}{mb / vamps_t:10.1f}"
          f"{vamps_t / ours_t:12.2f}{vamps_t / full_t:10.2f} (all requantised)")
    print(f"{'ffmpeg decode, 1 thread':28}{ff_t:10.3f}{mb / ff_t:10.1f}{ff_t / ours_t:12.2f}"
          f"{ff_t / full_t:10.2f} (all requantised)")

    # Quality at equal size: our PSNR against size from a range of requests, read at the size vamps
    # reaches (with the first of its factors whose size lies inside our range).
    points = []
    for req in (0.45, 0.55, 0.65, 0.75, 0.85, 0.95):
        _, n, _ = ours(req)
        points.append((n / size, psnr(es, out), req))
    points.sort()
    for r, q, req in points:
        print(f"ours: requested {req:.2f} achieved {r:.4f}, Y-PSNR {q:.2f} dB")
    for factor in (a.vamps_factor, 2.0, 2.5, 3.0):
        timed(["vamps", "-e", str(factor)], vob, vout)
        run(["ffmpeg", "-v", "error", "-y", "-i", vout, "-c:v", "copy", "-f", "mpeg2video", vamps_es])
        v_ratio = os.path.getsize(vamps_es) / size
        v_psnr = psnr(es, vamps_es)
        complaint = decode_errors(vamps_es)
        print(f"vamps -e {factor}: ratio {v_ratio:.4f}, Y-PSNR {v_psnr:.2f} dB"
              f"{', decoder: ' + complaint.splitlines()[0] if complaint else ''}")
        below = [p for p in points if p[0] <= v_ratio]
        above = [p for p in points if p[0] >= v_ratio]
        if below and above:
            (r0, q0, _), (r1, q1, _) = below[-1], above[0]
            q = q0 if r1 == r0 else q0 + (q1 - q0) * (v_ratio - r0) / (r1 - r0)
            print(f"ours at vamps' size ({v_ratio:.4f}): Y-PSNR {q:.2f} dB ({q - v_psnr:+.2f} dB against vamps)")
            break

    # Ratio accuracy on this stream.
    for req in (0.5, 0.7, 0.9):
        _, n, _ = ours(req)
        err = decode_errors(out)
        print(f"ratio request {req}: achieved {n / size:.4f} ({(n / size - req) / req * 100:+.1f}%)"
              f"{', decoder: ' + err.splitlines()[0] if err else ', decodes cleanly'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(TOP, "build", "bench-requant"))
    ap.add_argument("--vamps-factor", type=float, default=1.5)
    a = ap.parse_args()
    for tool in ("ffmpeg", "vamps", "mplex", "mpeg2enc", "cmake"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed (see scripts/packages.txt)")

    run(["cmake", "-S", TOP, "-B", a.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DKOA_BUILD_TESTS=OFF",
         "-DKOA_BUILD_APP=OFF", "-DKOA_ONLY=requant;tools/koa-requant"])
    run(["cmake", "--build", a.build, "--target", "KoaRequant", "KoaOutside", "koa-regsvr", "koa-requant"])

    work = tempfile.mkdtemp(prefix="koa-requant-bench-")
    try:
        env = dict(os.environ, KOA_REGISTRY_DIR=os.path.join(work, "registry"))
        for lib in ("KoaOutside.so", "KoaRequant.so"):
            run([os.path.join(a.build, "bin", "koa-regsvr"), os.path.join(a.build, "lib", lib)], env=env)
        for name in ("ffmpeg", "mpeg2enc"):
            bench_stream(a, work, env, name)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
