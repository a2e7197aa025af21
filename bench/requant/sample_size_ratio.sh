#!/usr/bin/env bash
# How close the rate control lands to the asked ratio at every sample size: koa-requant over 10 s
# streams from several encoders, fed in 512, 2048 and 8192-byte pieces (most of which end inside
# a slice) and as whole pictures, asked 0.99 and 0.7 (or the ratios given after the build folder).
#   bench/requant/sample_size_ratio.sh [BUILD_DIR [RATIO ...]]
# The streams are made once in $KOA_BENCH_DIR (default /tmp/koa-bench-pieces).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
shift || true
ratios=("$@")
[[ ${#ratios[@]} -gt 0 ]] || ratios=(0.99 0.7)
work="${KOA_BENCH_DIR:-/tmp/koa-bench-pieces}"
mkdir -p "$work/registry"
export KOA_REGISTRY_DIR="$work/registry"
"$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
"$build/bin/koa-regsvr" "$build/lib/KoaRequant.so" >/dev/null

noisy288="testsrc2=size=352x288:rate=25,noise=alls=10:allf=t"
make() {  # name, lavfi source, then ffmpeg output options or "mpeg2enc" and its options
  local out="$work/$1" src="$2"
  shift 2
  [[ -s "$out" ]] && return
  if [[ "$1" == mpeg2enc ]]; then
    shift
    ffmpeg -nostdin -v error -y -f lavfi -i "$src" -frames:v 250 -pix_fmt yuv420p -f yuv4mpegpipe - |
      mpeg2enc -v 0 "$@" -o "$out"
  else
    ffmpeg -nostdin -v error -y -f lavfi -i "$src" -frames:v 250 "$@" "$out"
  fi
}
make mpeg1_noise_9m.m1v "$noisy288" -c:v mpeg1video -b:v 9M -maxrate 9M -bufsize 1000k -g 12 -bf 2 -f mpeg1video
make testsrc2_720_q1.m2v testsrc2=size=720x576:rate=25 -c:v mpeg2video -qscale:v 1 -qmin 1 -g 12 -bf 2 \
  -f mpeg2video
make dvd_interlaced_8m.m2v "testsrc2=size=720x576:rate=25,noise=alls=6:allf=t" -vf setfield=tff \
  -c:v mpeg2video -b:v 8M -maxrate 9.8M -bufsize 1835k -g 15 -bf 2 -flags +ildct+ilme -top 1 -f mpeg2video
make mpeg2enc_dvd_9m.m2v "$noisy288" mpeg2enc -f 8 -b 9000 -q 3
make nonlinear_altscan_9m.m2v "$noisy288" -c:v mpeg2video -b:v 9M -maxrate 9M -bufsize 1000k -qmax 28 -g 12 \
  -bf 2 -non_linear_quant 1 -alternate_scan 1 -intra_vlc 1 -f mpeg2video

printf '%-26s %6s %9s %9s %9s %9s\n' stream asked 512 2048 8192 pictures
for r in "${ratios[@]}"; do
  for s in mpeg1_noise_9m.m1v testsrc2_720_q1.m2v dvd_interlaced_8m.m2v mpeg2enc_dvd_9m.m2v nonlinear_altscan_9m.m2v; do
    row=$(printf '%-26s %6s' "$s" "$r")
    for feed in "--sample-size 512" "--sample-size 2048" "--sample-size 8192" --full-frames; do
      # shellcheck disable=SC2086
      line=$("$build/bin/koa-requant" "$work/$s" "$work/out.bin" --ratio "$r" $feed)
      row+=$(printf ' %9s' "$(sed -n -E 's/.*ratio=([0-9.]+).*/\1/p' <<<"$line")")
    done
    echo "$row"
  done
done
rm -f "$work/out.bin"
