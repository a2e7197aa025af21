#!/bin/bash
# make_joined.sh OUT_DIR [concat|files]
#
# Authors PAL DVD-Video folders whose titles are joined from separately encoded clips of differing
# lengths (video and audio of each clip end at different times), as discs made from parts are:
#   concat  the clips are joined by ffmpeg's concat demuxer (stream copy) into one program stream,
#           which dvdauthor makes one title of one cell: the joins lie inside the cell.
#   files   the clips are given to dvdauthor as several files of one title (a cell each).
# Writes OUT_DIR/concat and/or OUT_DIR/files (each with VIDEO_TS and AUDIO_TS). Needs ffmpeg and
# dvdauthor. Clip lengths: 3.3, 2.05, 4.71 and 1.37 s of video, each with audio 0.12 s longer or
# shorter than its video.
set -euo pipefail
out=${1:?usage: make_joined.sh OUT_DIR [concat|files]}
what=${2:-both}
mkdir -p "$out"
work=$(mktemp -d "$out/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VIDEO_FORMAT=PAL
lengths=(3.3 2.05 4.71 1.37)
audio=(3.42 1.93 4.83 1.25)
sources=(mandelbrot testsrc2 "life=s=720x576:mold=10:ratio=0.1" rgbtestsrc)
list=$work/list.txt
: >"$list"
for i in "${!lengths[@]}"; do
  src=${sources[$i]}
  [[ "$src" == *=* ]] || src="$src=size=720x576:rate=25"
  [[ "$src" == life* ]] && src="$src:rate=25"
  ffmpeg -v error -y -f lavfi -i "$src" -f lavfi -i "sine=f=$((300 + 100 * i)):sample_rate=48000" \
    -filter_complex "[0:v]scale=720:576,setsar=16/15,format=yuv420p,trim=duration=${lengths[$i]}[v];[1:a]atrim=duration=${audio[$i]}[a]" \
    -map '[v]' -map '[a]' -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k -g 12 -bf 2 \
    -c:a ac3 -b:a 192k -f dvd "$work/clip$i.mpg"
  echo "file '$work/clip$i.mpg'" >>"$list"
done
author() {  # author NAME FILES...
  local name=$1
  shift
  rm -rf "${out:?}/$name"
  local xml=$work/$name.xml
  {
    echo "<dvdauthor dest=\"$out/$name\"><vmgm/><titleset><titles><pgc>"
    for f in "$@"; do echo "<vob file=\"$f\"/>"; done
    echo "</pgc></titles></titleset></dvdauthor>"
  } >"$xml"
  dvdauthor -x "$xml" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; exit 1; }
  grep -i "warn" "$work/$name.log" | sort | uniq -c >&2 || true
}
if [[ "$what" == both || "$what" == concat ]]; then
  ffmpeg -v error -y -f concat -safe 0 -i "$list" -c copy -f dvd "$work/joined.mpg"
  author concat "$work/joined.mpg"
fi
if [[ "$what" == both || "$what" == files ]]; then
  author files "$work"/clip{0,1,2,3}.mpg
fi
