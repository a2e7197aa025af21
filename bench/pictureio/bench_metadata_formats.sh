#!/usr/bin/env bash
# Picture metadata and the library's own file formats, measured in one run:
#  - the metadata of a folder of 500 JPEG files with EXIF (made here with ImageMagick and exiftool):
#    `koa-picture --metadata` (one process, KoaPictureIO through the COM runtime) against
#    `exiftool -fast -j` over the same folder;
#  - load and save of large PSD, TGA and PCX files: koa-picture against ImageMagick's convert
#    (PSD read and written as TGA; TGA and PCX read and written in their own format, TGA run-length).
# Prints the median of each (wall clock and CPU time) and the ratios.
#   bench/pictureio/bench_metadata_formats.sh [BUILD_DIR] [RUNS]
# BUILD_DIR must hold bin/koa-picture, bin/koa-regsvr, lib/KoaPictureIO.so and lib/KoaOutside.so (an
# optimised build without sanitizers). Files are made once in $KOA_BENCH_DIR (default
# /tmp/koa-bench-metadata); the libraries are registered into a registry of their own there.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/release}"
runs="${2:-5}"
work="${KOA_BENCH_DIR:-/tmp/koa-bench-metadata}"
picture="$build/bin/koa-picture"
for f in "$picture" "$build/bin/koa-regsvr" "$build/lib/KoaPictureIO.so" "$build/lib/KoaOutside.so"; do
  if [[ ! -e "$f" ]]; then
    echo "$f not found (build koa-picture, koa-regsvr, KoaPictureIO and KoaOutside first)" >&2
    exit 1
  fi
done
for tool in exiftool; do
  command -v "$tool" >/dev/null || { echo "$tool not found (package libimage-exiftool-perl)" >&2; exit 1; }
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

if [[ ! -s "$work/jpegs/p500.jpg" ]]; then
  echo "making 500 JPEG files with EXIF and the 4000x3000 PSD, TGA and PCX files in $work ..." >&2
  rm -rf "$work/jpegs"
  mkdir -p "$work/jpegs"
  "$magick" -size 640x480 -seed 3 plasma:fractal -quality 85 "$work/base.jpg"
  exiftool -q -overwrite_original -Make=Canon "-Model=EOS 5D" -Artist=Ann -Copyright=Koa \
    "-DateTimeOriginal=2009:07:14 18:05:59" "-ModifyDate=2009:07:14 18:05:59" -ExposureTime=1/60 -FNumber=2.8 \
    -ISO=200 -FocalLength=50 "-EXIF:Flash#=24" "-Orientation#=6" -GPSLatitude=12.5 -GPSLongitude=3.25 \
    -GPSAltitude=120 -UserComment=bench "$work/base.jpg"
  for i in $(seq 1 500); do cp "$work/base.jpg" "$work/jpegs/p$i.jpg"; done
  # Each file gets texts of its own.
  exiftool -q -overwrite_original '-Artist<FileName' '-ImageDescription<FileName' "$work/jpegs"
  "$magick" -size 1000x750 -seed 7 plasma:fractal -resize 4000x3000! -attenuate 0.3 +noise Gaussian \
    -depth 8 -type TrueColor "$work/big.png"
  "$magick" "$work/big.png" -type TrueColor "$work/big.psd"
  "$magick" "$work/big.png" -compress RLE "$work/big.tga"
  "$magick" "$work/big.png" "$work/big.pcx"
fi
cat "$work"/jpegs/*.jpg "$work"/big.psd "$work"/big.tga "$work"/big.pcx >/dev/null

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

# Both sides must read the same: every Artist of ours is the file's name, as exiftool says.
ours=$("$picture" --metadata "$work"/jpegs/*.jpg | grep -c '<Author>p[0-9]*\.jpg</Author>')
theirs=$(exiftool -fast -j -Artist "$work/jpegs" 2>/dev/null | grep -c '"Artist": "p[0-9]*\.jpg"')
if [[ "$ours" != 500 || "$theirs" != 500 ]]; then
  echo "metadata check failed: koa-picture found $ours authors, exiftool $theirs" >&2
  exit 1
fi

o="$work/out"
names=(meta_koa meta_exiftool psd_koa psd_convert tga_koa tga_convert pcx_koa pcx_convert)
declare -A results
for n in "${names[@]}"; do results[$n]=""; done
for ((i = 0; i < runs; i++)); do
  results[meta_koa]+="$(time_one "$picture" --metadata "$work"/jpegs/*.jpg)"$'\n'
  results[meta_exiftool]+="$(time_one exiftool -fast -j "$work/jpegs")"$'\n'
  results[psd_koa]+="$(time_one "$picture" "$work/big.psd" "$o/k_psd.tga")"$'\n'
  results[psd_convert]+="$(time_one "$magick" "$work/big.psd[0]" -compress RLE "$o/m_psd.tga")"$'\n'
  results[tga_koa]+="$(time_one "$picture" "$work/big.tga" "$o/k.tga")"$'\n'
  results[tga_convert]+="$(time_one "$magick" "$work/big.tga" -compress RLE "$o/m.tga")"$'\n'
  results[pcx_koa]+="$(time_one "$picture" "$work/big.pcx" "$o/k.pcx")"$'\n'
  results[pcx_convert]+="$(time_one "$magick" "$work/big.pcx" "$o/m.pcx")"$'\n'
done
declare -A m c
for n in "${names[@]}"; do
  m[$n]=$(printf '%s' "${results[$n]}" | median 1)
  c[$n]=$(printf '%s' "${results[$n]}" | median 2)
done

echo "median of $runs runs, seconds; wall clock, then CPU time (user + system):"
row() {  # label name-of-ours name-of-peer peer-label
  awk -v l="$1" -v k="${m[$2]}" -v p="${m[$3]}" -v kc="${c[$2]}" -v pc="${c[$3]}" -v n="$4" \
    'BEGIN {printf "  %-30s koa-picture %6.3f  %-13s %6.3f  %s/koa %.2f  | cpu %6.3f / %6.3f  %.2f\n",
            l, k, n, p, n, p / k, kc, pc, pc / kc}'
}
row "metadata of 500 JPEG files" meta_koa meta_exiftool "exiftool-fast"
row "PSD load + TGA save (4000x3000)" psd_koa psd_convert convert
row "TGA load + save (4000x3000)" tga_koa tga_convert convert
row "PCX load + save (4000x3000)" pcx_koa pcx_convert convert
