#!/usr/bin/env python3
"""KoaRequant against vamps and a single-threaded ffmpeg decode, in one run on the same stream.

Builds KoaRequant and koa-requant (Release) into a build folder of its own, registers them in a
private registry, makes a DVD-like PAL stream with ffmpeg (and a DVD program stream of it with
mplex, which is what vamps reads), then times, as medians of several runs:
  - koa-requant IN OUT --ratio R --full-frames (the whole process, and its own Transform loop),
  - vamps -e F < IN.vob > OUT.vob (vamps is single-threaded; it also demuxes and remuxes the PS),
  - ffmpeg -threads 1 decoding the elementary stream.
Throughput is MB of elementary stream per second on one core. Quality is luma PSNR against the
decoded input; ours is read at vamps' achieved size by interpolating between runs that bracket it.

Usage: bench_requant.py [--seconds 20] [--runs 5] [--build DIR] [--vamps-factor 1.5]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(argv, stdin=None, stdout=None, env=None, check=True):
    r = subprocess.run(argv, stdin=stdin, stdout=stdout if stdout else subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env)
    if check and r.returncode != 0:
        sys.exit(f"{argv[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
    return r


def timed(argv, stdin_path=None, stdout_path=None, env=None):
    fin = open(stdin_path, "rb") if stdin_path else None
    fout = open(stdout_path, "wb") if stdout_path else None
    t0 = time.perf_counter()
    r = run(argv, stdin=fin, stdout=fout, env=env)
    t = time.perf_counter() - t0
    for f in (fin, fout):
        if f:
            f.close()
    return t, r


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(TOP, "build", "bench-requant"))
    ap.add_argument("--vamps-factor", type=float, default=1.5)
    a = ap.parse_args()
    for tool in ("ffmpeg", "vamps", "mplex", "cmake"):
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
        es, raw_vob, vob = (os.path.join(work, n) for n in ("in.m2v", "raw.vob", "in.vob"))
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=720x576:rate=25,noise=alls=8:allf=t", "-t", str(a.seconds), "-c:v", "mpeg2video",
             "-b:v", "6M", "-maxrate", "9M", "-bufsize", "1835k", "-g", "12", "-bf", "2", "-f", "mpeg2video", es])
        run(["mplex", "-v", "0", "-f", "8", "-V", "-o", raw_vob, es], check=False)
        fix_vob(raw_vob, vob)
        size = os.path.getsize(es)
        mb = size / 1e6
        print(f"stream: 720x576 PAL, {a.seconds:g} s, {mb:.2f} MB elementary stream, {a.runs} runs each")

        koa = os.path.join(a.build, "bin", "koa-requant")
        out = os.path.join(work, "out.m2v")

        def ours(ratio):
            t, r = timed([koa, es, out, "--ratio", f"{ratio:.4f}", "--full-frames"], env=env)
            m = re.search(r"in=(\d+) out=(\d+) ratio=([0-9.]+) seconds=([0-9.]+)", r.stdout.decode())
            return t, int(m.group(2)), float(m.group(4))

        # Throughput, medians.
        vout = os.path.join(work, "vamps.vob")
        vamps_t = statistics.median(timed(["vamps", "-e", str(a.vamps_factor)], vob, vout)[0] for _ in range(a.runs))
        ff_t = statistics.median(timed(["ffmpeg", "-v", "error", "-threads", "1", "-i", es, "-f", "null", "-"])[0]
                                 for _ in range(a.runs))
        vamps_es = os.path.join(work, "vamps.m2v")
        run(["ffmpeg", "-v", "error", "-y", "-i", vout, "-c:v", "copy", "-f", "mpeg2video", vamps_es])
        vamps_ratio = os.path.getsize(vamps_es) / size
        runs = [ours(vamps_ratio) for _ in range(a.runs)]
        ours_t = statistics.median(r[0] for r in runs)
        ours_loop = statistics.median(r[2] for r in runs)
        print(f"{'':28}{'seconds':>10}{'MB/s':>10}{'ours/peer':>12}")
        print(f"{'koa-requant (process)':28}{ours_t:10.3f}{mb / ours_t:10.1f}")
        print(f"{'koa-requant (Transform loop)':28}{ours_loop:10.3f}{mb / ours_loop:10.1f}")
        print(f"{'vamps -e ' + str(a.vamps_factor):28}{vamps_t:10.3f}{mb / vamps_t:10.1f}"
              f"{vamps_t / ours_t:12.2f}")
        print(f"{'ffmpeg decode, 1 thread':28}{ff_t:10.3f}{mb / ff_t:10.1f}{ff_t / ours_t:12.2f}")

        # Quality at vamps' size: bracket it with our requests and interpolate.
        vamps_psnr = psnr(es, vamps_es)
        points = []
        for req in (vamps_ratio - 0.06, vamps_ratio - 0.03, vamps_ratio, vamps_ratio + 0.03, vamps_ratio + 0.06):
            _, n, _ = ours(req)
            points.append((n / size, psnr(es, out), req))
        points.sort()
        below = [p for p in points if p[0] <= vamps_ratio]
        above = [p for p in points if p[0] >= vamps_ratio]
        if below and above:
            (r0, q0, _), (r1, q1, _) = below[-1], above[0]
            ours_psnr = q0 if r1 == r0 else q0 + (q1 - q0) * (vamps_ratio - r0) / (r1 - r0)
        else:
            ours_psnr = float("nan")
        print(f"vamps: ratio {vamps_ratio:.4f}, Y-PSNR {vamps_psnr:.2f} dB"
              f"{', decoder complaints: ' + decode_errors(vamps_es).splitlines()[0] if decode_errors(vamps_es) else ''}")
        for r, q, req in points:
            print(f"ours: requested {req:.4f} achieved {r:.4f}, Y-PSNR {q:.2f} dB")
        print(f"ours at vamps' size: Y-PSNR {ours_psnr:.2f} dB ({ours_psnr - vamps_psnr:+.2f} dB against vamps)")

        # Ratio accuracy on this stream.
        for req in (0.5, 0.7, 0.9):
            _, n, _ = ours(req)
            err = decode_errors(out)
            print(f"ratio request {req}: achieved {n / size:.4f} ({(n / size - req) / req * 100:+.1f}%)"
                  f"{', decoder: ' + err.splitlines()[0] if err else ', decodes cleanly'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
