#!/usr/bin/env bash
# Hashed full read of a large H.264 + AAC Matroska file: `koa-mkvdump FILE` (an MD5 per sample)
# against `ffmpeg -c copy -f framemd5`, and the same read without hashing (`--no-hash` against
# `ffmpeg -c copy -f null`), in paired runs. Prints the medians of the wall clock and of the CPU time,
# and the ratios (ffmpeg / ours: above 1 means ours is faster). koa-mkvdump hashes on up to four
# threads, so the wall clock wants a machine with idle cores.
#   bench/mkvstore/bench_hash.sh [BUILD_DIR] [RUNS]
# The test file (720p, 240 s, about 360 MB, made with ffmpeg) is made once in $KOA_BENCH_DIR
# (default /tmp/koa-bench-hash).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
runs="${2:-5}"
work="${KOA_BENCH_DIR:-/tmp/koa-bench-hash}"
dump="$build/bin/koa-mkvdump"
file="$work/h264_aac.mkv"
mkdir -p "$work"

if [[ ! -x "$dump" ]]; then
  echo "koa-mkvdump not found in $build/bin (build koa-mkvdump, koa-regsvr, KoaMkvStore, KoaOutside first)" >&2
  exit 1
fi
export KOA_REGISTRY_DIR="$work/registry"
mkdir -p "$KOA_REGISTRY_DIR"
"$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
"$build/bin/koa-regsvr" "$build/lib/KoaMkvStore.so" >/dev/null
if [[ ! -s "$file" ]]; then
  echo "making $file ..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 240 -map 0:v -map 1:a \
    -c:v libx264 -preset ultrafast -b:v 12M -maxrate 12M -bufsize 12M -g 50 -threads 4 \
    -c:a aac -b:a 192k -ac 2 "$file"
fi
echo "file: $file ($(( $(stat -c %s "$file") / 1048576 )) MiB)"
cat "$file" >/dev/null  # every tool reads from the page cache

# Wall-clock seconds of one run; its CPU seconds (user + system) are appended to the file $cpu_log.
time_one() {
  local TIMEFORMAT='%R %U %S' t real user sys
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  read -r real user sys <<<"$t"
  awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f\n", u + s}' >>"$cpu_log"
  echo "$real"
}
median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# The two tools' hashes must agree before their times mean anything.
ours=$("$dump" "$file" | awk -F'\t' '$1 == 1 && n++ < 50 {print $6}' | md5sum)
theirs=$(ffmpeg -nostdin -v error -i "$file" -map 0:v -c copy -f framemd5 - | awk -F', *' '/^0,/ && n++ < 50 {print $6}' | md5sum)
[[ "$ours" == "$theirs" ]] || echo "warning: the first video hashes differ from ffmpeg's" >&2

k_hash="" f_hash="" k_read="" f_read=""
rm -f "$work"/cpu_*
for ((i = 0; i < runs; i++)); do
  cpu_log="$work/cpu_kh"; k_hash+="$(time_one "$dump" "$file")"$'\n'
  cpu_log="$work/cpu_fh"; f_hash+="$(time_one ffmpeg -nostdin -v error -i "$file" -map 0 -c copy -f framemd5 -)"$'\n'
  cpu_log="$work/cpu_kr"; k_read+="$(time_one "$dump" "$file" --no-hash)"$'\n'
  cpu_log="$work/cpu_fr"; f_read+="$(time_one ffmpeg -nostdin -v error -i "$file" -map 0 -c copy -f null -)"$'\n'
done
kh=$(printf '%s' "$k_hash" | median) fh=$(printf '%s' "$f_hash" | median)
kr=$(printf '%s' "$k_read" | median) fr=$(printf '%s' "$f_read" | median)
printf 'median of %d paired runs (s): hashed: koa-mkvdump %.3f  ffmpeg framemd5 %.3f\n' "$runs" "$kh" "$fh"
printf '                             read only: koa-mkvdump --no-hash %.3f  ffmpeg -f null %.3f\n' "$kr" "$fr"
printf 'median CPU seconds (user + system): hashed: koa-mkvdump %.3f  ffmpeg %.3f; read only: %.3f  %.3f\n' \
  "$(median <"$work/cpu_kh")" "$(median <"$work/cpu_fh")" "$(median <"$work/cpu_kr")" "$(median <"$work/cpu_fr")"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
awk -v kh="$kh" -v fh="$fh" -v kr="$kr" -v fr="$fr" \
  'BEGIN {printf "ratio ffmpeg/koa (wall clock): hashed %.2f  read only %.2f\n", fh / kh, fr / kr}'
