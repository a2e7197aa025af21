#!/usr/bin/env bash
# Writes N TIFFs (default 100) of mixed sizes, depths, compressions and layouts with ImageMagick, and
# gives each EXIF and TIFF text tags with exiftool.
#   bench/pictureio/make_exif_tiffs.sh OUT_DIR [N]
set -euo pipefail
out="$1"
n="${2:-100}"
mkdir -p "$out"
compressions=(None LZW Zip None JPEG None LZW None)
for ((i = 0; i < n; i++)); do
  w=$((600 + (i * 397) % 2400))
  h=$((400 + (i * 211) % 1800))
  depth=$((i % 5 == 0 ? 16 : 8))
  c=${compressions[$((i % ${#compressions[@]}))]}
  [[ $c == JPEG ]] && depth=8
  extra=()
  ((i % 3 == 0)) && extra+=(-define tiff:rows-per-strip=1)
  ((i % 7 == 0)) && extra+=(-define tiff:tile-geometry=256x256)
  ((i % 4 == 1)) && extra+=(-endian MSB)
  f="$out/t$(printf %03d "$i").tif"
  convert -size "${w}x${h}" plasma:red-blue -depth "$depth" -compress "$c" "${extra[@]}" "$f"
  exiftool -q -overwrite_original -Make="Maker $i" -Model="Model $((i % 9))" -Artist="Artist $i" \
    -Software="bench" -DateTimeOriginal="2021:03:$(printf %02d $((i % 28 + 1))) 10:11:12" \
    -ExposureTime="1/$((50 + i))" -FNumber="$((2 + i % 6)).8" -ISO=$((100 * (1 + i % 8))) \
    -FocalLength="$((18 + i)).0" -Orientation#=$((1 + i % 8)) -ImageDescription="picture $i" "$f"
done
