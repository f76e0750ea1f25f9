#!/bin/sh
# Turns tournamaster.svg into the multi-size tournamaster.ico that the
# Windows build compiles in. The .ico is committed, so a build needs no
# image tools; run this after changing the drawing.
# Needs rsvg-convert (Debian: librsvg2-bin) and ImageMagick's convert.
set -eu
cd "$(dirname "$0")"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for size in 16 20 24 32 40 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" tournamaster.svg -o "$scratch/$size.png"
done
convert "$scratch"/16.png "$scratch"/20.png "$scratch"/24.png \
  "$scratch"/32.png "$scratch"/40.png "$scratch"/48.png "$scratch"/64.png \
  "$scratch"/128.png "$scratch"/256.png tournamaster.ico
