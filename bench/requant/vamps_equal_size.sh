#!/usr/bin/env bash
# Y-PSNR of koa-requant against vamps at equal size: each stream is muxed by mplex, vamps -e E
# squeezes it, and koa-requant (whole pictures) is asked the ratio vamps reached. Per stream and E:
# the ratio and the Y-PSNR (from the mean squared error, against the stream before either) of each,
# with that of the first GOP and of the rest. Streams (10-12 s, made once in $KOA_BENCH_DIR, default
# /tmp/koa-bench-vamps): I and P pictures only from mpeg2enc; grain at 6 Mbit/s with 3 B pictures;
# an interlaced open-GOP pan.
#   bench/requant/vamps_equal_size.sh [BUILD_DIR [E ...]]
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
shift || true
factors=("$@")
[[ ${#factors[@]} -gt 0 ]] || factors=(1.05 1.3 1.6)
work="${KOA_BENCH_DIR:-/tmp/koa-bench-vamps}"
mkdir -p "$work/registry"
export KOA_REGISTRY_DIR="$work/registry"
"$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
"$build/bin/koa-regsvr" "$build/lib/KoaRequant.so" >/dev/null

[[ -s "$work/ip.m2v" ]] || ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=720x576:rate=25,noise=alls=8:allf=t" \
  -t 12 -pix_fmt yuv420p -f yuv4mpegpipe - | mpeg2enc -v 0 -f 8 -b 7000 -q 5 -o "$work/ip.m2v" >/dev/null 2>&1
[[ -s "$work/grain.m2v" ]] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25,noise=alls=12:allf=t" \
  -t 10 -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k -g 12 -bf 3 -f mpeg2video "$work/grain.m2v"
[[ -s "$work/pan.m2v" ]] || ffmpeg -nostdin -v error -y -f lavfi \
  -i "smptehdbars=size=1440x576:rate=25,scroll=h=0.004,crop=720:576,noise=alls=6:allf=t" -t 10 -c:v mpeg2video \
  -b:v 6M -maxrate 8M -bufsize 1835k -g 12 -bf 2 -flags +ilme+ildct -top 1 -f mpeg2video "$work/pan.m2v"

# ratio, Y-PSNR over all, of the first GOP and of the rest: `out` against `ref`, GOPs of $3 pictures
measure() {
  ffmpeg -nostdin -v error -i "$1" -i "$2" -lavfi "[0][1]psnr=stats_file=$work/psnr.log" -f null - 2>/dev/null
  awk -v n="$3" -v r="$(stat -c %s "$2") $(stat -c %s "$1")" '
    function db(m) { return m > 0 ? 10 * log(255 * 255 / m) / log(10) : 99 }
    { for (i = 1; i <= NF; i++) if ($i ~ /^mse_y:/) { split($i, a, ":"); t += a[2]; f++; if (f <= n) g += a[2]; else o += a[2] } }
    END { split(r, b, " "); printf "%.3f %6.2f dB (first GOP %6.2f, rest %6.2f)", b[1] / b[2], db(t / f), db(g / n), db(o / (f - n)) }' "$work/psnr.log"
}

printf '%-10s %5s  %-48s  %s\n' stream E vamps koa-requant
for s in ip:15 grain:12 pan:12; do
  name=${s%%:*} gop=${s##*:}
  # mplex complains of buffer under-runs on streams of no fixed rate; its output is sound.
  mplex -v 0 -f 8 -o "$work/full.mpg" "$work/$name.m2v" >/dev/null 2>&1 || true
  size=$(stat -c %s "$work/full.mpg")
  head -c $((size - 2048)) "$work/full.mpg" >"$work/in.mpg"
  ffmpeg -nostdin -v error -y -i "$work/in.mpg" -map 0:v -c copy -f mpeg2video "$work/ref.m2v"
  for e in "${factors[@]}"; do
    vamps -e "$e" <"$work/in.mpg" >"$work/vamps.mpg" 2>/dev/null || true
    ffmpeg -nostdin -v error -y -i "$work/vamps.mpg" -map 0:v -c copy -f mpeg2video "$work/vamps.m2v"
    v=$(measure "$work/ref.m2v" "$work/vamps.m2v" "$gop")
    "$build/bin/koa-requant" "$work/ref.m2v" "$work/koa.m2v" --ratio "${v%% *}" --full-frames >/dev/null
    printf '%-10s %5s  %-48s  %s\n' "$name" "$e" "$v" "$(measure "$work/ref.m2v" "$work/koa.m2v" "$gop")"
  done
done
