#!/usr/bin/env bash
# Remux of a large Matroska file (H.264 and PCM, many clusters): koa-mkvremux against
# `ffmpeg -map 0 -c copy` and `mkvmerge`, measured in one run. Prints the median of each and the ratios.
#   bench/mkvstore/bench_remux.sh [BUILD_DIR] [RUNS]
# The test file (about 380 MB, 200 s, one cluster a second) is made once in $KOA_BENCH_DIR (default /tmp/koa-bench-remux); the
# outputs are written there too.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
runs="${2:-5}"
work="${KOA_BENCH_DIR:-/tmp/koa-bench-remux}"
source "$top/bench/mkvstore/remux_race.sh"
remux_setup
file="$work/large.mkv"
if [[ ! -s "$file" ]]; then
  echo "making $file ..." >&2
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 200 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -qp 4 -g 50 -c:a pcm_s16le -ac 2 \
    -cluster_time_limit 1000 "$work/making.mkv"
  mv "$work/making.mkv" "$file"
fi
remux_race "$file"
# The outputs are checked, not only timed: the same video packets as the source.
same=$(cmp -s <(ffmpeg -v error -i "$file" -map 0:v -c copy -f framemd5 - | grep -v '^#') \
  <(ffmpeg -v error -i "$work/koa.mkv" -map 0:v -c copy -f framemd5 - | grep -v '^#') && echo yes || echo NO)
echo "koa output has the same video packets: $same"
remux_clean
