#!/usr/bin/env bash
# Writes N large TIFFs (default 60, 20 to 60 MB each, uncompressed, strips or tiles, both byte orders)
# with ImageMagick, and gives each EXIF and TIFF text tags with exiftool: what a metadata read must
# not read whole.
#   bench/pictureio/make_large_tiffs.sh OUT_DIR [N]
set -euo pipefail
out="$1"
n="${2:-60}"
mkdir -p "$out"
for ((i = 0; i < n; i++)); do
  # 20 to 60 MB of 8-bit RGB, or of 16-bit RGB for every fifth.
  mb=$((20 + (i * 7) % 41))
  depth=$((i % 5 == 0 ? 16 : 8))
  side=$(python3 -c "import math; print(int(math.sqrt($mb * 1e6 / (3 * $depth / 8))))")
  extra=()
  ((i % 4 == 1)) && extra+=(-endian MSB)
  ((i % 7 == 0)) && extra+=(-define tiff:tile-geometry=256x256)
  f="$out/big$(printf %03d "$i").tif"
  convert -size "${side}x$((side - i))" gradient:red-blue -depth "$depth" -compress None "${extra[@]}" "$f"
  exiftool -q -overwrite_original -Make="Maker $i" -Model="Model $((i % 9))" -Artist="Artist $i" \
    -Software="bench" -DateTimeOriginal="2021:03:$(printf %02d $((i % 28 + 1))) 10:11:12" \
    -ExposureTime="1/$((50 + i))" -FNumber="$((2 + i % 6)).8" -ISO=$((100 * (1 + i % 8))) \
    -FocalLength="$((18 + i)).0" -ImageDescription="picture $i" "$f"
done
