#!/usr/bin/env python3
"""The file viewer's list path on a folder of 100,000 files, beside Qt's QFileSystemModel.

Usage: bench.py <koa-viewer-bench> [entries] [runs]
Makes the folder (empty files) in a temporary place, runs both peers alternately, each in a fresh
process, and prints the medians and the ratios (koa / qfsm)."""
import json
import os
import statistics
import subprocess
import sys
import tempfile

def main():
    program = sys.argv[1]
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    with tempfile.TemporaryDirectory(prefix="koa_viewer_bench_") as tmp:
        folder = os.path.join(tmp, "big")
        os.mkdir(folder)
        for i in range(entries):
            # mixed case and numbers, so the comparison has work to do
            open(os.path.join(folder, f"{'File' if i % 3 else 'file'}_{(i * 7919) % entries:06d}.dat"), "w").close()
        results = {"koa": [], "qfsm": []}
        for _ in range(runs):
            for peer in ("koa", "qfsm"):
                out = subprocess.run([program, peer, folder], env=env, capture_output=True, text=True, check=True)
                line = [l for l in out.stdout.splitlines() if l.startswith("{")][-1]
                results[peer].append(json.loads(line))
    keys = ("first_screen_ms", "sorted_ms", "rss_growth_mb")
    medians = {p: {k: statistics.median(r[k] for r in rs) for k in keys} for p, rs in results.items()}
    print(f"{entries} entries, {runs} runs each, medians:")
    for k in keys:
        koa, qfsm = medians["koa"][k], medians["qfsm"][k]
        ratio = koa / qfsm if qfsm else float("nan")
        print(f"  {k:16s} koa {koa:9.1f}   QFileSystemModel {qfsm:9.1f}   ratio {ratio:5.2f}")
    print("  entries listed: koa", results["koa"][0]["entries"], " QFileSystemModel", results["qfsm"][0]["entries"])
    print("  rows whose details were read (koa):", results["koa"][0].get("detail_reads"))

if __name__ == "__main__":
    main()
