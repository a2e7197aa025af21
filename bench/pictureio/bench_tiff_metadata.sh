#!/usr/bin/env bash
# The metadata of 100 TIFFs with EXIF (make_exif_tiffs.sh): `koa-picture --metadata` against
# `exiftool -fast -j` over the same files, each run RUNS times with the files in the page cache, then
# once each with the files' pages dropped from the cache first (what each reads from disk).
#   bench/pictureio/bench_tiff_metadata.sh BUILD_DIR [RUNS]
# BUILD_DIR holds bin/koa-picture, bin/koa-regsvr and lib/KoaPictureIO.so (an optimised build). The
# files are made once in $KOA_BENCH_DIR (default /tmp/koa-bench-tiff-metadata).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
runs="${2:-5}"
work="${KOA_BENCH_DIR:-/tmp/koa-bench-tiff-metadata}"
mkdir -p "$work/registry"
export KOA_REGISTRY_DIR="$work/registry"
"$build/bin/koa-regsvr" "$build/lib/KoaPictureIO.so" >/dev/null
[[ -s "$work/tiffs/t099.tif" ]] || "$here/make_exif_tiffs.sh" "$work/tiffs" 100 2>/dev/null
files=("$work"/tiffs/*.tif)
echo "$(du -shL "$work/tiffs" | cut -f1) in ${#files[@]} TIFFs"
drop() { python3 -c 'import os, sys
for f in sys.argv[1:]:
    fd = os.open(f, os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)' "${files[@]}"; }
measure() {  # name, command...: median wall seconds of RUNS, then the blocks read from a cold cache
  local name="$1" t=()
  shift
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -o "$work/time.txt" -f %e "$@" >/dev/null 2>&1
    t+=("$(cat "$work/time.txt")")
  done
  drop
  local cold
  /usr/bin/time -o "$work/time.txt" -f "%e s, %I blocks of 512 bytes read" "$@" >/dev/null 2>&1
  cold=$(cat "$work/time.txt")
  printf '%-10s warm median %s s; cold %s\n' "$name" "$(printf '%s\n' "${t[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")" "$cold"
}
measure koa-picture "$build/bin/koa-picture" --metadata "${files[@]}"
measure exiftool exiftool -fast -j "${files[@]}"
