#!/usr/bin/env bash
# koa-mkvremux against `mkvmerge -o` on one 720p H.264 + AAC source in three cluster layouts, run in
# pairs (koa, mkvmerge, koa, mkvmerge, ...), on a quiet machine and beside busy loops:
#   bench/mkvstore/remux_vs_mkvmerge.sh [BUILD_DIR] [RUNS] [BUSY] [SECONDS]
#   BUILD_DIR  a release build with koa-mkvremux, koa-regsvr, KoaMkvStore and KoaOutside (build/release)
#   RUNS       pairs per file and load (9)
#   BUSY       `nice -n 19` busy loops for the loaded runs (16; 0 leaves the loaded runs out)
#   SECONDS    length of the source (150: about 150 MB at 8 Mb/s)
# The files are made with ffmpeg (its own Matroska: clusters of up to 5 MB, each with a CRC-32) and
# mkvmerge (its clusters; and clusters of 280 ms) in a folder of the bench's own, $KOA_BENCH_DIR or a new
# one under /tmp, which is removed at the end unless KOA_BENCH_DIR was given.
# Prints per file and load: the median wall, user and system seconds of each tool, the median of the
# ratios koa/mkvmerge pair by pair, the read calls of one run of each (strace -f -c: read + pread64),
# and the load average before and after.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
runs="${2:-9}"
busy="${3:-16}"
seconds="${4:-150}"
keep="${KOA_BENCH_DIR:+yes}"
work="${KOA_BENCH_DIR:-$(mktemp -d /tmp/koa-remux-vs-mkvmerge.XXXXXX)}"
source "$top/bench/mkvstore/remux_race.sh"
remux_setup
for tool in ffmpeg mkvmerge; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

busy_pids=()
stop_busy() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}
cleanup() {
  stop_busy
  rm -f "$work/koa.mkv" "$work/mkvmerge.mkv" "$work/time.txt" "$work/strace.txt"
  if [[ -z "$keep" ]]; then rm -rf "$work"; fi
}
trap cleanup EXIT

src="$work/ffmpeg.mkv"
if [[ ! -s "$src" ]]; then
  echo "making the sources in $work ..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
    -c:v libx264 -preset veryfast -b:v 8M -c:a aac -b:a 128k "$work/making.mkv"
  mv "$work/making.mkv" "$src"
fi
[[ -s "$work/mkvmerge-clusters.mkv" ]] || mkvmerge -q -o "$work/mkvmerge-clusters.mkv" "$src"
[[ -s "$work/280ms-clusters.mkv" ]] || mkvmerge -q --cluster-length 280ms -o "$work/280ms-clusters.mkv" "$src"

median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# "wall user sys" of one run; every run starts alike: no dirty pages of the run before being written back.
one_run() {
  local out="$1"
  shift
  sync
  /usr/bin/time -o "$work/time.txt" -f '%e %U %S' "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/time.txt"
}

# read + pread64 calls of one run (all threads), or "-" without strace.
read_calls() {
  command -v strace >/dev/null || { echo "-"; return; }
  local log="$work/strace.txt"
  strace -f -c -o "$log" "$@" >/dev/null 2>&1 || true
  awk '$NF == "read" || $NF == "pread64" {n += $4} END {print n + 0}' "$log"
}

compare() {
  local file="$1" label="$2" i a b
  local aw="" au="" as="" bw="" bu="" bs="" rw="" load_before
  cat "$file" >/dev/null  # both tools read from the page cache
  load_before=$(remux_load)
  for ((i = 0; i < runs; i++)); do
    read -r -a a <<<"$(one_run "$work/koa.mkv" "$remux" "$file" "$work/koa.mkv")"
    read -r -a b <<<"$(one_run "$work/mkvmerge.mkv" mkvmerge -q -o "$work/mkvmerge.mkv" "$file")"
    aw+="${a[0]}"$'\n'; au+="${a[1]}"$'\n'; as+="${a[2]}"$'\n'
    bw+="${b[0]}"$'\n'; bu+="${b[1]}"$'\n'; bs+="${b[2]}"$'\n'
    rw+="$(awk -v x="${a[0]}" -v y="${b[0]}" 'BEGIN {if (y > 0) printf "%.4f", x / y; else print 1}')"$'\n'
  done
  local ar br
  ar=$(read_calls "$remux" "$file" "$work/koa.mkv")
  br=$(read_calls mkvmerge -q -o "$work/mkvmerge.mkv" "$file")
  printf '| %s | %s | %s s | %s s | %s | %s s | %s s | %s | %s | %s -> %s |\n' "$(basename "$file")" "$label" \
    "$(printf '%s' "$aw" | median)" "$(printf '%s' "$bw" | median)" "$(printf '%s' "$rw" | median)" \
    "$(printf '%s' "$as" | median)" "$(printf '%s' "$bs" | median)" "$ar" "$br" "$load_before" "$(remux_load)"
}

echo "koa-mkvremux (A) against mkvmerge -o (B), $runs pairs each; medians; wall ratio: median of A/B per pair"
echo "| file | load | A wall | B wall | A/B wall | A sys | B sys | A reads | B reads | load average (1, 5, 15 min) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
files=("$src" "$work/mkvmerge-clusters.mkv" "$work/280ms-clusters.mkv")
for f in "${files[@]}"; do compare "$f" "no busy loops"; done
if ((busy > 0)); then
  for ((i = 0; i < busy; i++)); do
    nice -n 19 sh -c 'while :; do :; done' &
    busy_pids+=("$!")
  done
  sleep 20  # the load average follows
  for f in "${files[@]}"; do compare "$f" "$busy busy loops"; done
  stop_busy
fi
