#!/usr/bin/env bash
# Remux of a 720p H.264 + AAC file as ffmpeg writes it (clusters of about 3.4 MB, larger than the
# reader's usual windows): koa-mkvremux against mkvmerge, run in turn (A B A B ...), with the bytes each
# reads (rchar of /proc/PID/io, taken before the process is reaped) and the ratio of each pair.
#   bench/mkvstore/bench_remux_read.sh [BUILD_DIR] [PAIRS]
# The file (about 340 MB, 180 s) is made once in $KOA_BENCH_DIR (default /tmp/koa-bench-remux-read).
# Load the machine beside it to see the ratio under load, e.g. 16 of `nice -n 19 sh -c 'while :; do :; done' &`.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
pairs="${2:-9}"
work="${KOA_BENCH_DIR:-/tmp/koa-bench-remux-read}"
source "$top/bench/mkvstore/remux_race.sh"
remux_setup
file="$work/h264_aac.mkv"
if [[ ! -s "$file" ]]; then
  echo "making $file ..." >&2
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=180 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=180 -c:v libx264 -preset ultrafast \
    -b:v 14M -maxrate 14M -bufsize 8M -g 50 -bf 2 -c:a aac -b:a 192k "$work/making.mkv"
  mv "$work/making.mkv" "$file"
fi
cat "$file" >/dev/null  # both read from the page cache
# One run: "SECONDS BYTES_READ" of the command.
run() {
  python3 - "$@" <<'PY'
import os, sys, time
t = time.monotonic()
pid = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ,
                      file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                    (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
seconds = time.monotonic() - t
rchar = [l.split()[1] for l in open("/proc/%d/io" % pid) if l.startswith("rchar:")][0]
os.waitpid(pid, 0)
print("%.3f %s" % (seconds, rchar))
PY
}
echo "file: $file ($(($(stat -L -c %s "$file") / 1048576)) MiB); load average before: $(remux_load)"
ratios="" koa_s="" mm_s=""
for ((i = 0; i < pairs; i++)); do
  rm -f "$work/koa.mkv" "$work/mkvmerge.mkv"; sync
  read -r k kb < <(run "$build/bin/koa-mkvremux" "$file" "$work/koa.mkv")
  sync
  read -r m mb < <(run mkvmerge -q -o "$work/mkvmerge.mkv" "$file")
  koa_s+="$k"$'\n' mm_s+="$m"$'\n'
  ratios+="$(awk -v k="$k" -v m="$m" 'BEGIN {print k / m}')"$'\n'
done
printf 'median of %d pairs (s): koa-mkvremux %.3f  mkvmerge %.3f  koa/mkvmerge pair by pair %.2f (min %.2f max %.2f)\n' \
  "$pairs" "$(printf '%s' "$koa_s" | remux_median)" "$(printf '%s' "$mm_s" | remux_median)" \
  "$(printf '%s' "$ratios" | remux_median)" "$(printf '%s' "$ratios" | sort -g | head -1)" "$(printf '%s' "$ratios" | sort -g | tail -1)"
echo "bytes read: koa-mkvremux $((kb / 1048576)) MiB, mkvmerge $((mb / 1048576)) MiB"
echo "load average after: $(remux_load)"
remux_clean
