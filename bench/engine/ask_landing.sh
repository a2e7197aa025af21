#!/usr/bin/env bash
# Where koa-squeeze lands against the size asked, on discs muxed by others: per disc and ask (a
# share of the disc), the size asked, the size written, their ratio, the seconds and what the tool
# said. The discs (made once in $KOA_BENCH_DIR, default /tmp/koa-bench-landing) are one title of
# 120 s, or two of 90 s, of a test picture under grain at 6-8 Mbit/s with AC-3, authored by
# dvdauthor from program streams muxed by ffmpeg's DVD muxer (-f dvd; video from two elementary
# streams joined, so the packets after the join carry no time stamps) or by mplex, and ffmpeg's
# -target pal-dvd (I and P pictures at one quantiser per type: its output falls in a cliff).
#   bench/engine/ask_landing.sh [BUILD_DIR [SHARE ...]]
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
shift || true
shares=("$@")
[[ ${#shares[@]} -gt 0 ]] || shares=(0.9 0.8 0.7 0.6 0.55 0.5 0.45 0.4)
work="${KOA_BENCH_DIR:-/tmp/koa-bench-landing}"
mkdir -p "$work/registry"
export KOA_REGISTRY_DIR="$work/registry"
"$build/bin/koa-regsvr" "$build/lib/KoaCompactor3.so" >/dev/null

# disc NAME SECONDS NOISE KBPS MUXER(dvd|mplex|target) TITLES
disc() {
  local name=$1 secs=$2 noise=$3 rate=$4 mux=$5 titles=$6 d="$work/$1" xml t
  [[ -d "$d/out/VIDEO_TS" ]] && return
  rm -rf "$d" && mkdir -p "$d"
  xml="<dvdauthor><vmgm/><titleset><titles>"
  for ((t = 1; t <= titles; t++)); do
    local src="testsrc2=size=720x576:rate=25,noise=alls=$noise:allf=t"
    if [[ $mux == target ]]; then
      ffmpeg -nostdin -v error -y -f lavfi -i "$src" -f lavfi -i sine=f=440:sample_rate=48000 -t "$secs" \
        -target pal-dvd -b:v "${rate}k" -maxrate 9000k -c:a ac3 -b:a 192k "$d/t$t.mpg"
    else
      ffmpeg -nostdin -v error -y -f lavfi -i "$src" -t "$secs" -c:v mpeg2video -b:v "${rate}k" -maxrate 9000k \
        -bufsize 1835k -g 12 -bf 2 -flags +ilme+ildct -aspect 4:3 -f mpeg2video "$d/a.m2v"
      ffmpeg -nostdin -v error -y -f lavfi -i "$src" -t $((secs / 3)) -c:v mpeg2video -b:v 5000k -maxrate 9000k \
        -bufsize 1835k -g 15 -bf 2 -aspect 4:3 -f mpeg2video "$d/b.m2v"
      cat "$d/a.m2v" "$d/b.m2v" >"$d/v.m2v"
      ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:sample_rate=48000 -t "$secs" -c:a ac3 -b:a 192k "$d/a.ac3"
      if [[ $mux == dvd ]]; then
        ffmpeg -nostdin -v error -y -f mpegvideo -r 25 -i "$d/v.m2v" -i "$d/a.ac3" -c copy -f dvd "$d/t$t.mpg"
      else
        # mplex warns of buffer under-runs on the noisiest pictures; its output is sound.
        mplex -v 0 -f 8 -o "$d/t$t.mpg" "$d/v.m2v" "$d/a.ac3" >/dev/null 2>&1 || [[ -s "$d/t$t.mpg" ]]
      fi
    fi
    xml+="<pgc><vob file=\"$d/t$t.mpg\"/></pgc>"
  done
  echo "$xml</titles></titleset></dvdauthor>" >"$d/dvd.xml"
  VIDEO_FORMAT=PAL dvdauthor -o "$d/out" -x "$d/dvd.xml" >/dev/null 2>&1
  rm -f "$d"/*.m2v "$d"/*.ac3 "$d"/*.mpg
}
disc target 240 25 8000 target 1
disc dvd1 120 25 8000 dvd 1
disc mplex1 120 25 8000 mplex 1
disc dvd2 90 10 6000 dvd 2
disc mplex2 90 10 6000 mplex 2

printf '%-8s %5s %10s %10s %6s %7s  %s\n' disc share "asked KB" "got KB" got/ask seconds said
for name in target dvd1 mplex1 dvd2 mplex2; do
  src="$work/$name/out"
  in=$(du -sk --apparent-size "$src/VIDEO_TS" | cut -f1)
  for share in "${shares[@]}"; do
    kb=$(awk -v a="$in" -v s="$share" 'BEGIN { printf "%d", a * s }')
    rm -rf "$work/copy"
    t0=$(date +%s.%N)
    said=$("$build/bin/koa-squeeze" "$src" "$work/copy" --size "$kb" --threads 2 2>&1 | tr '\r' '\n' |
      grep -v '^koa-squeeze: *[0-9.]*%$' | grep -v 'in_kb=' | sed 's/koa-squeeze: *[0-9.]*% *//' | tr '\n' ' ' || true)
    t1=$(date +%s.%N)
    got=$(du -sk --apparent-size "$work/copy/VIDEO_TS" 2>/dev/null | cut -f1 || echo 0)
    awk -v n="$name" -v s="$share" -v k="$kb" -v g="${got:-0}" -v a="$t0" -v b="$t1" -v m="$said" \
      'BEGIN { printf "%-8s %5s %10d %10d %6.3f %7.1f  %s\n", n, s, k, g, g / k, b - a, m }'
  done
done
rm -rf "$work/copy"
