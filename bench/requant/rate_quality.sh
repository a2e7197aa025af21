#!/usr/bin/env bash
# Where the rate control lands and at what quality: koa-requant over 10 s streams of the kinds it
# must land on from the first pictures (MPEG-1 at VCD rate, PAL GOP 12, NTSC with 3 B frames, a
# GOP of 300, closed GOPs of 6), asked 0.99, 0.8 and 0.6 (or the ratios given after the build
# folder), fed as whole pictures and in 188, 2048 and 65536-byte pieces. Per cell: the ratio
# reached / luma PSNR over the stream (from the mean squared error) / the spread of the per-GOP
# luma PSNR (max - min); "!" marks a cell whose output does not decode cleanly. When vamps and
# mplex are installed, each stream is also put through vamps -e 1.3 (on the program stream mplex
# makes of it, its last padding pack dropped) and koa-requant asked the ratio vamps reached.
#   bench/requant/rate_quality.sh [BUILD_DIR [RATIO ...]]
# The streams are made once in $KOA_BENCH_DIR (default /tmp/koa-bench-quality).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
shift || true
ratios=("$@")
[[ ${#ratios[@]} -gt 0 ]] || ratios=(0.99 0.8 0.6)
work="${KOA_BENCH_DIR:-/tmp/koa-bench-quality}"
mkdir -p "$work/registry"
export KOA_REGISTRY_DIR="$work/registry"
"$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
"$build/bin/koa-regsvr" "$build/lib/KoaRequant.so" >/dev/null

noise="noise=alls=8:allf=t"
make() {  # name, lavfi source, ffmpeg output options
  local out="$work/$1" src="$2"
  shift 2
  [[ -s "$out" ]] || ffmpeg -nostdin -v error -y -f lavfi -i "$src,$noise" -t 10 "$@" "$out"
}
pal="testsrc2=size=720x576:rate=25"
make vcd_gop15.m1v testsrc2=size=352x288:rate=25 -c:v mpeg1video -b:v 1150k -maxrate 1150k -bufsize 327k \
  -g 15 -bf 2 -f mpeg1video
make pal_gop12.m2v "$pal" -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k -g 12 -bf 2 -f mpeg2video
make ntsc_3b.m2v testsrc2=size=720x480:rate=30000/1001 -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k \
  -g 15 -bf 3 -f mpeg2video
make gop300.m2v "$pal" -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k -g 300 -bf 2 -f mpeg2video
make closed_gop6.m2v "$pal" -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k -g 6 -bf 2 -flags +cgop \
  -sc_threshold 1000000000 -f mpeg2video
streams=(vcd_gop15.m1v pal_gop12.m2v ntsc_3b.m2v gop300.m2v closed_gop6.m2v)

gop_of() { case "$1" in vcd* | ntsc*) echo 15 ;; closed*) echo 6 ;; *) echo 12 ;; esac }
# ratio / PSNR / spread of `out` against `in`, GOPs of $3 pictures
measure() {
  local in="$1" out="$2" n="$3" log="$work/psnr.log" bad=""
  ffmpeg -nostdin -v error -i "$in" -i "$out" -lavfi "[0][1]psnr=stats_file=$log" -f null - 2>/dev/null
  [[ -z "$(ffmpeg -nostdin -v error -err_detect +explode -xerror -i "$out" -f null - 2>&1 | head -1)" ]] || bad="!"
  awk -v n="$n" -v bad="$bad" -v r="$(stat -c %s "$out") $(stat -c %s "$in")" '
    function db(m) { return m > 0 ? 10 * log(255 * 255 / m) / log(10) : 99 }
    { for (i = 1; i <= NF; i++) if ($i ~ /^mse_y:/) { split($i, a, ":"); s += a[2]; t += a[2]; f++; c++
        if (c == n) { p = db(s / n); if (lo == "" || p < lo) lo = p; if (hi == "" || p > hi) hi = p; s = c = 0 } } }
    END { split(r, b, " "); printf "%.3f/%.1f/%.1f%s", b[1] / b[2], db(t / f), hi - lo, bad }' "$log"
}

printf '%-16s %5s %-16s %-16s %-16s %-16s\n' stream asked pictures 188 2048 65536
for r in "${ratios[@]}"; do
  for s in "${streams[@]}"; do
    row=$(printf '%-16s %5s' "$s" "$r")
    for feed in --full-frames "--sample-size 188" "--sample-size 2048" "--sample-size 65536"; do
      # shellcheck disable=SC2086
      "$build/bin/koa-requant" "$work/$s" "$work/out.m2v" --ratio "$r" $feed >/dev/null
      row+=$(printf ' %-16s' "$(measure "$work/$s" "$work/out.m2v" "$(gop_of "$s")")")
    done
    echo "$row"
  done
done

command -v vamps >/dev/null && command -v mplex >/dev/null || exit 0
echo
printf '%-16s %-22s %-22s\n' stream "vamps -e 1.3" "koa-requant (pictures)"
for s in "${streams[@]}"; do
  [[ "$s" == *.m1v ]] && continue  # vamps takes DVD MPEG-2 only
  # mplex complains of buffer under-runs (exit status 1) on streams of no fixed rate; its output is
  # sound all the same.
  mplex -v 0 -f 8 -o "$work/full.mpg" "$work/$s" >/dev/null 2>&1 || true
  size=$(stat -c %s "$work/full.mpg")
  head -c $((size - 2048)) "$work/full.mpg" >"$work/in.mpg"
  ffmpeg -nostdin -v error -y -i "$work/in.mpg" -map 0:v -c copy -f mpeg2video "$work/ref.m2v"
  vamps -e 1.3 <"$work/in.mpg" >"$work/vamps.mpg" 2>/dev/null || true
  ffmpeg -nostdin -v error -y -i "$work/vamps.mpg" -map 0:v -c copy -f mpeg2video "$work/vamps.m2v" || true
  v=$(measure "$work/ref.m2v" "$work/vamps.m2v" "$(gop_of "$s")")
  "$build/bin/koa-requant" "$work/ref.m2v" "$work/out.m2v" --ratio "${v%%/*}" --full-frames >/dev/null
  printf '%-16s %-22s %-22s\n' "$s" "$v" "$(measure "$work/ref.m2v" "$work/out.m2v" "$(gop_of "$s")")"
done
