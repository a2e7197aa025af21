#!/usr/bin/env bash
# Writes the About box's documents (About.rtf, License Agreement.rtf) from their HTML sources with
# LibreOffice, and its background picture with ImageMagick. Run it after changing a source; the
# results are kept in the repository.
set -eu
cd "$(dirname "$0")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for doc in about license; do
  soffice --headless --infilter=HTML --convert-to "rtf:Rich Text Format" --outdir "$work" "$doc.html" >/dev/null
done
mv "$work/about.rtf" "About.rtf"
mv "$work/license.rtf" "License Agreement.rtf"
# A quiet light gradient with a soft diagonal sheen: black text stays readable on all of it.
convert -size 438x164 gradient:'#f7f3e8-#dfe8f2' \
  \( -size 438x164 gradient:'#ffffff-#e8eef5' -rotate 90 -resize 438x164! \) \
  -compose multiply -composite -quality 88 background.jpg
