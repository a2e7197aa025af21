#!/usr/bin/env bash
# Full read of a large Matroska file: koa-mkvdump against ffmpeg (-c copy -f null) and mkvextract,
# measured in one run. Prints the median of each and the ratios.
#   bench/mkvstore/bench_read.sh [BUILD_DIR] [RUNS]
# The test file (about 360 MB, MPEG-2 video and PCM audio, 180 clusters) is made once in $KOA_BENCH_DIR
# (default /tmp/koa-bench-mkv).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
runs="${2:-5}"
work="${KOA_BENCH_DIR:-/tmp/koa-bench-mkv}"
dump="$build/bin/koa-mkvdump"
mkdir -p "$work"
file="$work/large.mkv"

if [[ ! -x "$dump" ]]; then
  echo "koa-mkvdump not found in $build/bin (build koa-mkvdump, koa-regsvr, KoaMkvStore, KoaOutside first)" >&2
  exit 1
fi
# The servers, registered in a registry of the benchmark's own.
export KOA_REGISTRY_DIR="$work/registry"
mkdir -p "$KOA_REGISTRY_DIR"
"$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
"$build/bin/koa-regsvr" "$build/lib/KoaMkvStore.so" >/dev/null
if [[ ! -s "$file" ]]; then
  echo "making $file ..." >&2
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 90 -map 0:v -map 1:a -c:v mpeg2video -b:v 32M -minrate 32M -maxrate 32M -bufsize 8M -g 12 \
    -c:a pcm_s16le -ac 2 -cluster_time_limit 1000 "$work/raw.mkv"
  mkvmerge -q --cluster-length 500ms -o "$file" "$work/raw.mkv"
  rm -f "$work/raw.mkv"
fi
size=$(stat -c %s "$file")
echo "file: $file ($((size / 1048576)) MiB)"

# Warm the page cache so every tool reads from memory.
cat "$file" >/dev/null

# Wall-clock seconds of one run; the CPU seconds (user + system) go to the file named by $cpu_log.
time_one() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  read -r real user sys <<<"$t"
  awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f\n", u + s}' >>"$cpu_log"
  echo "$real"
}
median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

declare -A results
names="koa koa_md5 ffmpeg mkvextract"
for name in $names; do results[$name]=""; rm -f "$work/cpu_$name"; done
for ((i = 0; i < runs; i++)); do
  cpu_log="$work/cpu_koa"; results[koa]+="$(time_one "$dump" "$file" --no-hash)"$'\n'
  cpu_log="$work/cpu_koa_md5"; results[koa_md5]+="$(time_one "$dump" "$file")"$'\n'
  cpu_log="$work/cpu_ffmpeg"; results[ffmpeg]+="$(time_one ffmpeg -v error -i "$file" -map 0 -c copy -f null -)"$'\n'
  cpu_log="$work/cpu_mkvextract"
  results[mkvextract]+="$(time_one mkvextract -q "$file" tracks 0:"$work/t0.bin" 1:"$work/t1.bin")"$'\n'
  rm -f "$work/t0.bin" "$work/t1.bin"
done
koa=$(printf '%s' "${results[koa]}" | median)
koa_md5=$(printf '%s' "${results[koa_md5]}" | median)
ff=$(printf '%s' "${results[ffmpeg]}" | median)
mx=$(printf '%s' "${results[mkvextract]}" | median)
printf 'median of %d runs (s): koa-mkvdump %.3f (with MD5 per sample %.3f)  ffmpeg -c copy %.3f  mkvextract %.3f\n' \
  "$runs" "$koa" "$koa_md5" "$ff" "$mx"
printf 'median CPU seconds (user + system): koa-mkvdump %.3f  ffmpeg %.3f  mkvextract %.3f\n' \
  "$(median <"$work/cpu_koa")" "$(median <"$work/cpu_ffmpeg")" "$(median <"$work/cpu_mkvextract")"
awk -v k="$koa" -v f="$ff" -v m="$mx" 'BEGIN {printf "ratio: ffmpeg/koa %.2f  mkvextract/koa %.2f\n", f / k, m / k}'
