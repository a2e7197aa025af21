#!/usr/bin/env bash
# Remux of a one-hour H.264 + AAC Matroska file: koa-mkvremux against `ffmpeg -map 0 -c copy` and
# `mkvmerge`, measured in one run. Prints the median of each and the ratios, and checks that the koa
# output holds the source's video and audio packets unchanged.
#   bench/mkvstore/bench_remux_hour.sh [BUILD_DIR] [RUNS]
# The test file (640x360 H.264 at 850 kb/s, AAC 128 kb/s, 3600 s, about 420 MB) is made once in
# $KOA_BENCH_DIR (default /tmp/koa-bench-remux-hour); the outputs are written there too.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
runs="${2:-5}"
work="${KOA_BENCH_DIR:-/tmp/koa-bench-remux-hour}"
source "$top/bench/mkvstore/remux_race.sh"
remux_setup
file="$work/hour.mkv"
if [[ ! -s "$file" ]]; then
  echo "making $file ..." >&2
  ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 3600 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -b:v 850k -g 50 -c:a aac -b:a 128k -ac 2 \
    "$work/making.mkv"
  mv "$work/making.mkv" "$file"
fi
remux_race "$file"
# The packets themselves (payload hashes), video and audio, compared with the source's.
packets() { ffmpeg -v error -i "$1" -map "0:$2" -c copy -f framemd5 - | grep -v '^#' | cut -d, -f6; }
same_v=$(cmp -s <(packets "$file" v) <(packets "$work/koa.mkv" v) && echo yes || echo NO)
same_a=$(cmp -s <(packets "$file" a) <(packets "$work/koa.mkv" a) && echo yes || echo NO)
echo "koa output has the same video packets: $same_v, the same audio packets: $same_a"
remux_clean
