#!/usr/bin/env python3
"""The squeeze engine on a whole disc against vamps, in one run: speed, bytes written, peak disk use.

The disc (at least --gb GB, two title sets, light, moderate and heavy noise) is made once by
make_titles.py into --disc (outside the repository). Each round runs, in turn:
  - vamps -E F -a 1 on the first --piece-mb MB of title set 1's VOBs (one core: vamps is
    single-threaded), F = 1 / --share (vamps fed a whole 1.7 GB title set stalled here);
  - koa-squeeze DISC OUT --size (--share of the disc) --threads 1;
  - koa-squeeze ... --threads N (N = the machine's cores).
For every run: wall and CPU seconds and MB/s of input (by wall time and per CPU second). For ours:
the speed per core against vamps' (MB per CPU second), the speed against vamps on one core (MB/s by
wall time), bytes the process wrote (wchar: every write and pwrite) against the output's size, the
peak of the disk space under OUT (sampled every 20 ms) against the output's size, the output
against the asked size, koa-dvdcheck's verdict, and whether the 1-thread and N-thread copies are
the same bytes. Medians over --runs rounds; the load average before and after.

Usage: bench_disc.py [--build DIR] [--disc DIR] [--gb 4.2] [--share 0.7] [--runs 1] [--threads N]
                     [--piece-mb 400]
"""
import argparse
import filecmp
import glob
import os
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import make_titles  # noqa: E402


def wchar():
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["wchar"])


def disk_use(top):
    n = 0
    for d, _, files in os.walk(top):
        for f in files:
            try:
                n += os.lstat(os.path.join(d, f)).st_blocks * 512
            except FileNotFoundError:
                pass
    return n


def timed(argv, env=None, stdin_path=None, stdout_path=None, watch=None):
    """Runs argv; returns wall s, CPU s, bytes written (by the process and its children), peak bytes
    under watch."""
    fin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    fout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            if watch and os.path.exists(watch):
                peak[0] = max(peak[0], disk_use(watch))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    r0, w0, t0 = resource.getrusage(resource.RUSAGE_CHILDREN), wchar(), time.perf_counter()
    p = subprocess.run(argv, stdin=fin, stdout=fout, stderr=subprocess.PIPE, env=env)
    t, w, r1 = time.perf_counter() - t0, wchar() - w0, resource.getrusage(resource.RUSAGE_CHILDREN)
    done.set()
    sampler.join()
    for f in (fin, fout):
        if f is not subprocess.DEVNULL:
            f.close()
    if p.returncode != 0:
        sys.exit(f"{argv[0]} failed: {p.stderr.decode(errors='replace')[-2000:]}")
    cpu = r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime
    return t, cpu, w, peak[0]


def folder_bytes(p):
    return sum(os.path.getsize(f) for f in glob.glob(os.path.join(p, "*")) if os.path.isfile(f))


def same_copy(a, b):
    names = sorted(os.listdir(a))
    return names == sorted(os.listdir(b)) and all(
        filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False) for n in names)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "rel"))
    ap.add_argument("--disc", default="/tmp/koa-bench-disc")
    ap.add_argument("--gb", type=float, default=4.2)
    ap.add_argument("--share", type=float, default=0.7)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--piece-mb", type=int, default=400)
    a = ap.parse_args()
    bin_dir = os.path.join(a.build, "bin")
    dvd = make_titles.whole_disc(a.disc, a.gb)
    vts = os.path.join(dvd, "VIDEO_TS")
    in_bytes = folder_bytes(vts)
    work = os.path.join(a.disc, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    reg = os.path.join(work, "registry")
    os.makedirs(reg)
    env = dict(os.environ, KOA_REGISTRY_DIR=reg)
    for lib in ("KoaOutside.so", "KoaRequant.so", "KoaCompactor3.so"):
        subprocess.run([os.path.join(bin_dir, "koa-regsvr"), os.path.join(a.build, "lib", lib)], env=env,
                       stdout=subprocess.DEVNULL, check=True)
    # vamps' input: the first piece of title set 1's title VOBs, whole sectors (packs).
    title = os.path.join(work, "vts1-piece.vob")
    left = a.piece_mb * 1000000 // 2048 * 2048
    with open(title, "wb") as o:
        for v in sorted(glob.glob(os.path.join(vts, "VTS_01_[1-9].VOB"))):
            with open(v, "rb") as i:
                while left > 0:
                    b = i.read(min(left, 1 << 22))
                    if not b:
                        break
                    o.write(b)
                    left -= len(b)
    title_bytes = os.path.getsize(title)
    size_kb = int(in_bytes / 1024 * a.share)
    load0 = os.getloadavg()
    rows = {"vamps": [], 1: [], a.threads: []}
    outs = {}
    for _ in range(a.runs):
        t, cpu, _, _ = timed(["vamps", "-E", f"{1 / a.share:.3f}", "-a", "1"], stdin_path=title,
                             stdout_path=os.path.join(work, "vamps.vob"))
        rows["vamps"].append((t, cpu, 0, 0))
        os.remove(os.path.join(work, "vamps.vob"))
        for threads in (1, a.threads):
            out = os.path.join(work, f"out{threads}")
            shutil.rmtree(out, ignore_errors=True)
            rows[threads].append(timed([os.path.join(bin_dir, "koa-squeeze"), dvd, out, "--size", str(size_kb),
                                        "--threads", str(threads)], env=env, watch=out))
            outs[threads] = out
    load1 = os.getloadavg()
    med = {k: [statistics.median(x[i] for x in v) for i in range(4)] for k, v in rows.items()}
    out_bytes = folder_bytes(os.path.join(outs[a.threads], "VIDEO_TS"))
    check = subprocess.run([os.path.join(bin_dir, "koa-dvdcheck"), outs[a.threads]], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT).stdout.decode().strip()
    same = same_copy(os.path.join(outs[1], "VIDEO_TS"), os.path.join(outs[a.threads], "VIDEO_TS"))
    vamps_wall = title_bytes / 1e6 / med["vamps"][0]  # MB/s
    vamps_cpu = title_bytes / 1e6 / med["vamps"][1]  # MB per CPU second
    print(f"disc: {in_bytes / 1e9:.2f} GB ({dvd}); asked {a.share:.0%} = {size_kb} KB; {a.runs} round(s), "
          f"medians; {os.cpu_count()} cores; load average before {load0[0]:.2f} {load0[1]:.2f} {load0[2]:.2f}, "
          f"after {load1[0]:.2f} {load1[1]:.2f} {load1[2]:.2f}")
    print("| contender | wall s | CPU s | MB/s | MB per CPU s | per core vs vamps | vs vamps on one core "
          "| written / output | peak / output |")
    print("|---|---|---|---|---|---|---|---|---|")
    v = med["vamps"]
    print(f"| vamps -E {1 / a.share:.3f}, {title_bytes / 1e6:.0f} MB of title set 1 | {v[0]:.1f} | {v[1]:.1f} | "
          f"{vamps_wall:.1f} | {vamps_cpu:.1f} | 1 | 1 | | |")
    for threads in (1, a.threads):
        t, cpu, w, peak = med[threads]
        rate, per_cpu = in_bytes / 1e6 / t, in_bytes / 1e6 / cpu
        print(f"| koa-squeeze --threads {threads}, whole disc | {t:.1f} | {cpu:.1f} | {rate:.1f} | {per_cpu:.1f} | "
              f"{per_cpu / vamps_cpu:.2f} | {rate / vamps_wall:.2f} | {w / out_bytes:.3f} | {peak / out_bytes:.3f} |")
    print(f"output {out_bytes / 1024:.0f} KB = {out_bytes / 1024 / size_kb:.2%} of asked; koa-dvdcheck: {check}; "
          f"1 and {a.threads} threads give the same bytes: {same}")
    print("per core vs vamps: MB per CPU second over vamps'; vs vamps on one core: MB/s (wall) over vamps' MB/s; "
          "written: bytes the process wrote over the output's size; peak: the most disk space used under OUT "
          "over the output's size")


if __name__ == "__main__":
    main()
