#!/usr/bin/env python3
"""Registry write timing of two versions of the registry, paired in one run.

    bench/registry/bench.py [BEFORE_REV] [ROUNDS]

Builds koa-registry-bench twice with the same compiler and flags (g++ -O2, no sanitizers): once
with platform/win32/registry from git revision BEFORE_REV (default: the commit before the last
change of registry.cpp) and once with the working tree's. Then, for registries of about 32 KB and
760 KB, runs the two in turn ROUNDS times (default 7), A B A B ..., and prints the median time of
one settings write (wall and processor) of each and the ratio before/after pair by pair.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

top = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True,
                     cwd=os.path.dirname(os.path.abspath(__file__)), check=True).stdout.strip()


def build(out, registry_dir):
    srcs = [os.path.join(registry_dir, "registry.cpp"), os.path.join(registry_dir, "winreg.cpp"),
            os.path.join(top, "bench/registry/registry_bench.cpp")]
    subprocess.run(["g++", "-std=c++20", "-O2", "-I" + top, "-o", out] + srcs + ["-lsqlite3"], check=True)


def main():
    before = sys.argv[1] if len(sys.argv) > 1 else subprocess.run(
        ["git", "log", "-n1", "--format=%H^", "--", "platform/win32/registry/registry.cpp"], cwd=top,
        capture_output=True, text=True, check=True).stdout.strip()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with tempfile.TemporaryDirectory(prefix="koa-registry-bench.") as work:
        old = os.path.join(work, "before")
        os.makedirs(os.path.join(old, "platform/win32/registry"))
        for name in ("registry.cpp", "registry.h", "winreg.cpp", "winreg.h"):
            text = subprocess.run(["git", "show", f"{before}:platform/win32/registry/{name}"], cwd=top,
                                  capture_output=True, check=True).stdout
            with open(os.path.join(old, "platform/win32/registry", name), "wb") as f:
                f.write(text)
        build(os.path.join(work, "bench-before"), os.path.join(old, "platform/win32/registry"))
        build(os.path.join(work, "bench-after"), os.path.join(top, "platform/win32/registry"))
        for size, writes in ((32, 200), (760, 100)):
            runs = {"before": [], "after": []}
            for r in range(rounds):
                for which in ("before", "after"):
                    out = subprocess.run([os.path.join(work, "bench-" + which), os.path.join(work, f"reg-{which}-{r}"),
                                          str(size), str(writes)], capture_output=True, text=True, check=True)
                    runs[which].append(json.loads(out.stdout))
            for key in ("write_ms", "write_cpu_ms"):
                b = [x[key] for x in runs["before"]]
                a = [x[key] for x in runs["after"]]
                ratios = [x / y for x, y in zip(b, a) if y > 0]
                print(f"{runs['after'][0]['size_kb']:>5} KB  {key:<13} before {statistics.median(b):8.3f}  "
                      f"after {statistics.median(a):8.3f}  before/after median {statistics.median(ratios):6.2f} "
                      f"(min {min(ratios):.2f}, max {max(ratios):.2f}, {rounds} pairs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
