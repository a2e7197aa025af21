#!/usr/bin/env bash
# How close the rate control lands to the asked ratio: a 60 s PAL MPEG-2 stream (8 Mbit/s, noisy
# synthetic picture, GOPs of 30 I/P pictures, made with ffmpeg) fed as whole pictures at ratios 0.5
# to 0.9; per ratio the achieved ratio, and the bytes kept of the I and of the P pictures with their
# mean quantiser_scale_code before and after.
#   bench/requant/rate_accuracy.sh [BUILD_DIR]
# The stream is made once in $KOA_BENCH_DIR (default /tmp/koa-bench-rate).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
work="${KOA_BENCH_DIR:-/tmp/koa-bench-rate}"
mkdir -p "$work/registry"
export KOA_REGISTRY_DIR="$work/registry"
"$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
"$build/bin/koa-regsvr" "$build/lib/KoaRequant.so" >/dev/null
in="$work/pal60.m2v"
if [[ ! -s "$in" ]]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -vf noise=alls=12:allf=t -t 60 \
    -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835008 -g 30 -bf 0 -f mpeg2video "$in"
fi
for r in 0.5 0.6 0.7 0.8 0.9; do
  line=$("$build/bin/koa-requant" "$in" "$work/out.m2v" --ratio "$r" --full-frames)
  got=$(sed -n -E 's/.*ratio=([0-9.]+).*/\1/p' <<<"$line")
  kept=$(python3 - "$in" "$work/out.m2v" <<'EOF'
import re, sys
def pictures(path):
    d = open(path, "rb").read()
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01\x00", d)]
    out = []
    for i, s in enumerate(starts):
        e = starts[i + 1] if i + 1 < len(starts) else len(d)
        seg = d[s:e]
        qs = [seg[m.start() + 4] >> 3 for m in re.finditer(b"\x00\x00\x01[\x01-\xaf]", seg)]
        out.append(((d[s + 5] >> 3) & 7, e - s, sum(qs) / len(qs) if qs else 0))
    return out
a, b = pictures(sys.argv[1]), pictures(sys.argv[2])
parts = []
for t, name in ((1, "I"), (2, "P"), (3, "B")):
    ia = [x for x in a if x[0] == t]
    ib = [x for x in b if x[0] == t]
    if ia and len(ia) == len(ib):
        parts.append("%s kept %.3f q %.2f->%.2f" % (name, sum(x[1] for x in ib) / sum(x[1] for x in ia),
                                                     sum(x[2] for x in ia) / len(ia), sum(x[2] for x in ib) / len(ib)))
print("  ".join(parts))
EOF
)
  awk -v r="$r" -v g="$got" -v k="$kept" 'BEGIN {printf "asked %.2f got %.4f (%+.1f%%)  %s\n", r, g, (g / r - 1) * 100, k}'
done
rm -f "$work/out.m2v"
