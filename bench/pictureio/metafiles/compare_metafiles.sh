#!/usr/bin/env bash
# Metafiles made by another program: the SVG drawings of make_drawings.py exported by Inkscape to EMF
# and WMF, loaded by koa-picture (KoaPictureIO), and compared with Inkscape's own PNG export of the
# same metafile (and libwmf's wmf2gd for WMF). Prints a table: loads, size, and the root-mean-square
# difference (per cent of full scale, over white) against each.
#   bench/pictureio/metafiles/compare_metafiles.sh BUILD_DIR WORK_DIR
# BUILD_DIR holds bin/koa-picture, bin/koa-gdip-bench, bin/koa-regsvr, lib/KoaPictureIO.so and
# lib/KoaOutside.so; the picture compared is the picture layer's (koa-gdip-bench keeps its
# transparency, which the library's image arrays do not carry), laid over white like the others. Needs
# inkscape, wmf2gd and ImageMagick. Inkscape is a tool of this comparison only.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
work="$2"
mkdir -p "$work/svg" "$work/out" "$work/registry"
export KOA_REGISTRY_DIR="$work/registry"
"$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
"$build/bin/koa-regsvr" "$build/lib/KoaPictureIO.so" >/dev/null
python3 "$here/make_drawings.py" "$work/svg" >/dev/null

# Root-mean-square difference of two pictures over white, per cent; the second is scaled to the first's
# size when they differ.
rmse() {
  local size
  size=$(identify -format '%wx%h' "$1" 2>/dev/null) || { echo "-"; return; }
  convert "$2" -background white -alpha remove -alpha off -resize "${size}!" "$work/out/cmp.png" 2>/dev/null ||
    { echo "-"; return; }
  convert "$1" -background white -alpha remove -alpha off "$work/out/cmp1.png"
  compare -metric RMSE "$work/out/cmp1.png" "$work/out/cmp.png" null: 2>&1 | sed -E 's/.*\(([0-9.e-]+)\).*/\1/' |
    awk '{ printf "%.1f", $1 * 100 }'
}

printf '%-22s %-4s %-6s %-9s %-9s %-9s %s\n' file kind loads size inkscape wmf2gd note
for svg in "$work"/svg/*.svg; do
  name=$(basename "$svg" .svg)
  for kind in emf wmf; do
    mf="$work/out/$name.$kind"
    # Inkscape now and then stops without a file: once more, then the drawing is left out.
    for try in 1 2; do
      [[ -s "$mf" ]] || inkscape "$svg" --export-type="$kind" --export-filename="$mf" >/dev/null 2>&1
    done
    if [[ ! -s "$mf" ]]; then
      printf '%-22s %-4s %s\n' "$name" "$kind" "(Inkscape made no metafile)"
      continue
    fi
    inkscape "$mf" --export-type=png --export-filename="$work/out/$name.$kind.ink.png" >/dev/null 2>&1
    ours="$work/out/$name.$kind.koa.png"
    note=""
    if err=$("$build/bin/koa-picture" "$mf" "$ours" 2>&1); then
      loads=yes
      size=$(identify -format '%wx%h' "$ours")
      "$build/bin/koa-gdip-bench" recode "$mf" "$ours" >/dev/null 2>&1
      ink=$(rmse "$ours" "$work/out/$name.$kind.ink.png")
      gd="-"
      if [[ $kind == wmf ]]; then
        wmf2gd -t png -o "$work/out/$name.wmf.gd.png" "$mf" >/dev/null 2>&1 && gd=$(rmse "$ours" "$work/out/$name.wmf.gd.png")
      fi
    else
      loads=no size="-" ink="-" gd="-" note="$err"
    fi
    printf '%-22s %-4s %-6s %-9s %-9s %-9s %s\n' "$name" "$kind" "$loads" "$size" "$ink" "$gd" "$note"
  done
done
