# Shared by the remux benchmarks (sourced, not run): koa-mkvremux against `ffmpeg -map 0 -c copy` and
# `mkvmerge` on one file, in turn, in one run. The caller sets `build`, `runs` and `work`, then calls
#   remux_setup            checks the build and registers the servers in a registry of the bench's own;
#   remux_race FILE        times each tool RUNS times (outputs in $work) and prints the medians, the ratios
#                          and the load average before and after;
# and afterwards compares the outputs it needs ($work/koa.mkv and the others stay until remux_clean).

remux_setup() {
  remux="$build/bin/koa-mkvremux"
  if [[ ! -x "$remux" ]]; then
    echo "koa-mkvremux not found in $build/bin (build koa-mkvremux, koa-regsvr, KoaMkvStore, KoaOutside first)" >&2
    exit 1
  fi
  mkdir -p "$work"
  export KOA_REGISTRY_DIR="$work/registry"
  mkdir -p "$KOA_REGISTRY_DIR"
  "$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
  "$build/bin/koa-regsvr" "$build/lib/KoaMkvStore.so" >/dev/null
}

# Wall-clock seconds of one run. Every tool starts alike: no old output to delete, and no dirty pages of
# the previous run still being written back (which would slow whoever writes next).
remux_time_one() {
  local out="$1" TIMEFORMAT='%R' t
  shift
  rm -f "$out"
  sync
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  echo "$t"
}

remux_median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

remux_load() { cut -d' ' -f1-3 /proc/loadavg; }

remux_race() {
  local file="$1" koa="" ff="" mm="" k f m i load_before
  local size
  size=$(stat -c %s "$file")
  echo "file: $file ($((size / 1048576)) MiB)"
  cat "$file" >/dev/null  # every tool reads from the page cache
  load_before=$(remux_load)
  for ((i = 0; i < runs; i++)); do
    koa+="$(remux_time_one "$work/koa.mkv" "$remux" "$file" "$work/koa.mkv")"$'\n'
    ff+="$(remux_time_one "$work/ffmpeg.mkv" ffmpeg -v error -y -i "$file" -map 0 -c copy "$work/ffmpeg.mkv")"$'\n'
    mm+="$(remux_time_one "$work/mkvmerge.mkv" mkvmerge -q -o "$work/mkvmerge.mkv" "$file")"$'\n'
  done
  k=$(printf '%s' "$koa" | remux_median)
  f=$(printf '%s' "$ff" | remux_median)
  m=$(printf '%s' "$mm" | remux_median)
  printf 'median of %d runs (s): koa-mkvremux %.3f  ffmpeg -c copy %.3f  mkvmerge %.3f\n' "$runs" "$k" "$f" "$m"
  awk -v k="$k" -v f="$f" -v m="$m" 'BEGIN {printf "ratio: ffmpeg/koa %.2f  mkvmerge/koa %.2f\n", f / k, m / k}'
  echo "load average (1, 5, 15 min): $load_before before, $(remux_load) after"
}

remux_clean() { rm -f "$work/koa.mkv" "$work/ffmpeg.mkv" "$work/mkvmerge.mkv"; }
