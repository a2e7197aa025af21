#!/usr/bin/env bash
# The metadata of every picture in a folder, read from disk: `koa-picture --metadata` and
# `exiftool -fast -j` in turn (A B A B ...), each run after the files' pages are dropped from the
# page cache (outside the time taken), with the medians of wall seconds and of blocks read.
#   bench/pictureio/bench_metadata_cold.sh BUILD_DIR FOLDER [RUNS]
# BUILD_DIR holds bin/koa-picture, bin/koa-regsvr and lib/KoaPictureIO.so, lib/KoaOutside.so (an
# optimised build). Large TIFFs: make_large_tiffs.sh.
set -euo pipefail
build="$1"
folder="$2"
runs="${3:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export KOA_REGISTRY_DIR="$work/registry"
mkdir -p "$KOA_REGISTRY_DIR"
for lib in KoaPictureIO KoaOutside; do "$build/bin/koa-regsvr" "$build/lib/$lib.so" >/dev/null; done
files=("$folder"/*)
echo "$(du -shL "$folder" | cut -f1) in ${#files[@]} files"
drop() { python3 -c 'import os, sys
for f in sys.argv[1:]:
    fd = os.open(f, os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)' "${files[@]}"; }
run() {  # file of results, command...: one cold run, "wall blocks" appended
  local out="$1"
  shift
  drop
  /usr/bin/time -o "$work/time.txt" -f "%e %I" "$@" >/dev/null 2>&1
  cat "$work/time.txt" >>"$out"
}
for ((i = 0; i < runs; i++)); do
  run "$work/a" "$build/bin/koa-picture" --metadata "${files[@]}"
  run "$work/b" exiftool -fast -j "${files[@]}"
done
median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }
for side in a b; do
  name=$([[ $side == a ]] && echo koa-picture || echo exiftool)
  printf '%-12s cold median %s s, %s blocks of 512 bytes read\n' "$name" \
    "$(cut -d' ' -f1 "$work/$side" | median)" "$(cut -d' ' -f2 "$work/$side" | median)"
done
paste -d' ' "$work/a" "$work/b" | awk '{ print $1 / $3 }' | median | xargs printf 'koa-picture / exiftool wall, median of the pairs: %s\n'
