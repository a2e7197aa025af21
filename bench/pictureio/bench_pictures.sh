#!/usr/bin/env bash
# Load and save of large JPEG, PNG and TIFF pictures: koa-picture (KoaPictureIO through the COM
# runtime) against ImageMagick's convert, and JPEG decoding and encoding against libjpeg-turbo's
# djpeg and cjpeg, all measured in one run. Prints the median of each and the ratios.
#   bench/pictureio/bench_pictures.sh [BUILD_DIR] [RUNS]
# BUILD_DIR must hold bin/koa-picture, bin/koa-regsvr, lib/KoaPictureIO.so and lib/KoaOutside.so
# (an optimised build without sanitizers). The 6000 x 4000 pictures are made once in $KOA_BENCH_DIR
# (default /tmp/koa-bench-picture); the libraries are registered into a registry of their own there.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
runs="${2:-5}"
work="${KOA_BENCH_DIR:-/tmp/koa-bench-picture}"
picture="$build/bin/koa-picture"
for f in "$picture" "$build/bin/koa-regsvr" "$build/lib/KoaPictureIO.so" "$build/lib/KoaOutside.so"; do
  if [[ ! -e "$f" ]]; then
    echo "$f not found (build koa-picture, koa-regsvr, KoaPictureIO and KoaOutside first)" >&2
    exit 1
  fi
done
# The real ImageMagick, not a wrapper script that may stand before it on PATH.
magick=convert
for c in /usr/bin/convert-im6.q16 /usr/bin/convert; do
  if [[ -x "$c" ]]; then magick="$c"; break; fi
done

mkdir -p "$work/registry" "$work/out"
export KOA_REGISTRY_DIR="$work/registry"
"$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
"$build/bin/koa-regsvr" "$build/lib/KoaPictureIO.so" >/dev/null

if [[ ! -s "$work/big.png" ]]; then
  echo "making the 6000x4000 pictures in $work ..." >&2
  # A photo-like picture: smooth fractal colour with fine noise.
  "$magick" -size 1500x1000 -seed 7 plasma:fractal -resize 6000x4000! -attenuate 0.3 +noise Gaussian \
    -depth 8 -type TrueColor "$work/big.png"
  "$magick" "$work/big.png" -quality 90 "$work/big.jpg"
  "$magick" "$work/big.png" -compress LZW "$work/big.tif"
  "$magick" "$work/big.png" -type TrueColor "BMP3:$work/big.bmp"
fi
for f in big.png big.jpg big.tif big.bmp; do cat "$work/$f" >/dev/null; done

time_one() {  # prints wall-clock and CPU (user + system) seconds; a failing command stops the benchmark
  local TIMEFORMAT='%R %U %S' t
  if ! t=$( { time "$@" >/dev/null 2>"$work/err.txt"; } 2>&1); then
    echo "failed: $*" >&2
    cat "$work/err.txt" >&2
    exit 1
  fi
  awk -v t="$t" 'BEGIN {split(t, a, " "); printf "%.3f %.3f\n", a[1], a[2] + a[3]}'
}
median() {  # of column $1
  awk -v c="$1" '{print $c}' | sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'
}

o="$work/out"
names=(jpeg_koa jpeg_convert png_koa png_convert tiff_koa tiff_convert
  decode_koa decode_djpeg load_koa load_djpeg encode_koa encode_cjpeg)
declare -A results
for n in "${names[@]}"; do results[$n]=""; done
for ((i = 0; i < runs; i++)); do
  results[jpeg_koa]+="$(time_one "$picture" "$work/big.jpg" "$o/k.jpg" --quality 90)"$'\n'
  results[jpeg_convert]+="$(time_one "$magick" "$work/big.jpg" -quality 90 "$o/m.jpg")"$'\n'
  results[png_koa]+="$(time_one "$picture" "$work/big.png" "$o/k.png")"$'\n'
  results[png_convert]+="$(time_one "$magick" "$work/big.png" "$o/m.png")"$'\n'
  results[tiff_koa]+="$(time_one "$picture" "$work/big.tif" "$o/k.tif" --compression 1)"$'\n'
  results[tiff_convert]+="$(time_one "$magick" "$work/big.tif" -compress LZW "$o/m.tif")"$'\n'
  # Decoding: JPEG to a 24-bit BMP file; encoding: a 24-bit BMP file to JPEG at quality 75.
  results[decode_koa]+="$(time_one "$picture" "$work/big.jpg" "$o/k.bmp")"$'\n'
  results[decode_djpeg]+="$(time_one djpeg -bmp -outfile "$o/d.bmp" "$work/big.jpg")"$'\n'
  # Decoding alone: into an image array (--info) against djpeg writing to /dev/null.
  results[load_koa]+="$(time_one "$picture" --info "$work/big.jpg")"$'\n'
  results[load_djpeg]+="$(time_one djpeg -bmp -outfile /dev/null "$work/big.jpg")"$'\n'
  results[encode_koa]+="$(time_one "$picture" "$work/big.bmp" "$o/k75.jpg")"$'\n'
  results[encode_cjpeg]+="$(time_one cjpeg -quality 75 -outfile "$o/c75.jpg" "$work/big.bmp")"$'\n'
done
declare -A m c
for n in "${names[@]}"; do
  m[$n]=$(printf '%s' "${results[$n]}" | median 1)
  c[$n]=$(printf '%s' "${results[$n]}" | median 2)
done

echo "median of $runs runs, seconds (6000x4000 pictures); wall clock, then CPU time (user + system):"
row() {  # label name-of-ours name-of-peer peer-label
  awk -v l="$1" -v k="${m[$2]}" -v p="${m[$3]}" -v kc="${c[$2]}" -v pc="${c[$3]}" -v n="$4" \
    'BEGIN {printf "  %-21s koa-picture %6.3f  %-7s %6.3f  %s/koa %.2f  | cpu %6.3f / %6.3f  %.2f\n",
            l, k, n, p, n, p / k, kc, pc, pc / kc}'
}
row "JPEG load + save" jpeg_koa jpeg_convert convert
row "PNG load + save" png_koa png_convert convert
row "TIFF LZW load + save" tiff_koa tiff_convert convert
row "JPEG decode to BMP" decode_koa decode_djpeg djpeg
row "JPEG decode only" load_koa load_djpeg djpeg
row "JPEG encode from BMP" encode_koa encode_cjpeg cjpeg
echo "output sizes (bytes): PNG koa $(stat -c %s "$o/k.png") convert $(stat -c %s "$o/m.png");" \
  "JPEG q90 koa $(stat -c %s "$o/k.jpg") convert $(stat -c %s "$o/m.jpg");" \
  "JPEG q75 koa $(stat -c %s "$o/k75.jpg") cjpeg $(stat -c %s "$o/c75.jpg")"
