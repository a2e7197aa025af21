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
remux="$build/bin/koa-mkvremux"
mkdir -p "$work"
file="$work/hour.mkv"

if [[ ! -x "$remux" ]]; then
  echo "koa-mkvremux not found in $build/bin (build koa-mkvremux, koa-regsvr, KoaMkvStore, KoaOutside first)" >&2
  exit 1
fi
export KOA_REGISTRY_DIR="$work/registry"
mkdir -p "$KOA_REGISTRY_DIR"
"$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
"$build/bin/koa-regsvr" "$build/lib/KoaMkvStore.so" >/dev/null
if [[ ! -s "$file" ]]; then
  echo "making $file ..." >&2
  ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 3600 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -b:v 850k -g 50 -c:a aac -b:a 128k -ac 2 \
    "$work/making.mkv"
  mv "$work/making.mkv" "$file"
fi
size=$(stat -c %s "$file")
echo "file: $file ($((size / 1048576)) MiB)"
cat "$file" >/dev/null  # every tool reads from the page cache

time_one() {
  local out="$1" TIMEFORMAT='%R' t
  shift
  rm -f "$out"
  sync
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  echo "$t"
}
median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

koa="" ff="" mm=""
for ((i = 0; i < runs; i++)); do
  koa+="$(time_one "$work/koa.mkv" "$remux" "$file" "$work/koa.mkv")"$'\n'
  ff+="$(time_one "$work/ffmpeg.mkv" ffmpeg -v error -y -i "$file" -map 0 -c copy "$work/ffmpeg.mkv")"$'\n'
  mm+="$(time_one "$work/mkvmerge.mkv" mkvmerge -q -o "$work/mkvmerge.mkv" "$file")"$'\n'
done
# The packets themselves (payload hashes), video and audio, compared with the source's.
packets() { ffmpeg -v error -i "$1" -map "0:$2" -c copy -f framemd5 - | grep -v '^#' | cut -d, -f6; }
same_v=$(cmp -s <(packets "$file" v) <(packets "$work/koa.mkv" v) && echo yes || echo NO)
same_a=$(cmp -s <(packets "$file" a) <(packets "$work/koa.mkv" a) && echo yes || echo NO)
k=$(printf '%s' "$koa" | median)
f=$(printf '%s' "$ff" | median)
m=$(printf '%s' "$mm" | median)
printf 'median of %d runs (s): koa-mkvremux %.3f  ffmpeg -c copy %.3f  mkvmerge %.3f\n' "$runs" "$k" "$f" "$m"
printf 'koa output has the same video packets: %s, the same audio packets: %s\n' "$same_v" "$same_a"
awk -v k="$k" -v f="$f" -v m="$m" 'BEGIN {printf "ratio: ffmpeg/koa %.2f  mkvmerge/koa %.2f\n", f / k, m / k}'
rm -f "$work/koa.mkv" "$work/ffmpeg.mkv" "$work/mkvmerge.mkv"
