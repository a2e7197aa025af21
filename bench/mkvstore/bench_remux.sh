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
remux="$build/bin/koa-mkvremux"
mkdir -p "$work"
file="$work/large.mkv"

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
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 200 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -qp 4 -g 50 -c:a pcm_s16le -ac 2 \
    -cluster_time_limit 1000 "$work/making.mkv"
  mv "$work/making.mkv" "$file"
fi
size=$(stat -c %s "$file")
echo "file: $file ($((size / 1048576)) MiB)"
cat "$file" >/dev/null  # every tool reads from the page cache

# Wall-clock seconds of one run. Every tool starts alike: no old output to delete, and no dirty
# pages of the previous run still being written back (which would slow whoever writes next).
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
# The outputs are checked, not only timed: the same video packets as the source.
same=$(cmp -s <(ffmpeg -v error -i "$file" -map 0:v -c copy -f framemd5 - | grep -v '^#') \
  <(ffmpeg -v error -i "$work/koa.mkv" -map 0:v -c copy -f framemd5 - | grep -v '^#') && echo yes || echo NO)
k=$(printf '%s' "$koa" | median)
f=$(printf '%s' "$ff" | median)
m=$(printf '%s' "$mm" | median)
printf 'median of %d runs (s): koa-mkvremux %.3f  ffmpeg -c copy %.3f  mkvmerge %.3f  (koa output has the same video packets: %s)\n' \
  "$runs" "$k" "$f" "$m" "$same"
awk -v k="$k" -v f="$f" -v m="$m" 'BEGIN {printf "ratio: ffmpeg/koa %.2f  mkvmerge/koa %.2f\n", f / k, m / k}'
rm -f "$work/koa.mkv" "$work/ffmpeg.mkv" "$work/mkvmerge.mkv"
