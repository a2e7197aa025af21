#!/usr/bin/env bash
# Loads each metafile of a folder with koa-picture (into PNG) and prints, a line each: the time, the
# processor time (user and system), the peak memory (GNU time), the exit code and the message.
#   bench/pictureio/metafiles/run_hostile_cases.sh BUILD_DIR CASES_DIR WORK_DIR
# BUILD_DIR holds bin/koa-picture, bin/koa-regsvr and lib/KoaPictureIO.so; the cases come from
# make_hostile_cases.py.
set -uo pipefail
build="$1"
cases="$2"
work="$3"
mkdir -p "$work/registry" "$work/out"
export KOA_REGISTRY_DIR="$work/registry"
"$build/bin/koa-regsvr" "$build/lib/KoaPictureIO.so" >/dev/null
printf '%-34s %8s %8s %9s %4s  %s\n' file seconds cpu_s peak_MB exit message
for f in "$cases"/*.emf "$cases"/*.wmf; do
  name=$(basename "$f")
  /usr/bin/time -v -o "$work/time.txt" timeout 300 "$build/bin/koa-picture" "$f" "$work/out/$name.png" \
    2>"$work/err.txt" >/dev/null
  rc=$?
  secs=$(sed -nE 's/.*Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (.*)/\1/p' "$work/time.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }')
  cpu=$(sed -nE 's/.*(User|System) time \(seconds\): (.*)/\2/p' "$work/time.txt" | awk '{ s += $1 } END { printf "%.2f", s }')
  peak=$(sed -nE 's/.*Maximum resident set size \(kbytes\): (.*)/\1/p' "$work/time.txt" | awk '{ printf "%.0f", $1 / 1024 }')
  msg=$(sed -E "s|^koa-picture: [^:]*: ||" "$work/err.txt" | head -c 300)
  printf '%-34s %8s %8s %9s %4s  %s\n' "$name" "$secs" "$cpu" "$peak" "$rc" "${msg:-(drawn)}"
done
