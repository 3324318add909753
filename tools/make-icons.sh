#!/usr/bin/env bash
# Draws the product's mark (a white "V" on a rounded square in the accent colour #2447d6) and
# writes every icon the application uses into config/icons/. The images are committed; run
# this only to change them. Needs ImageMagick 6 (`convert`) and python3.
#
# The "V" is a polygon, not a font glyph, so the result does not depend on installed fonts.
# Everything is drawn once at 1024 px and scaled down, which gives smooth edges at every size.
set -euo pipefail

out=${1:-$(cd "$(dirname "$0")/.." && pwd)/config/icons}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

accent='#2447d6'
square='roundrectangle 0,0 1023,1023 224,224'
vee='polygon 272,288 412,288 512,600 612,288 752,288 584,736 440,736'

# PNGs without time stamps or text chunks, so that a re-run gives the same bytes.
png_opts=(-strip -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt)

convert -size 1024x1024 xc:none \
  -fill "$accent" -draw "$square" \
  -fill white -draw "$vee" \
  "${png_opts[@]}" "png32:$work/1024.png"

for size in 16 32 48 64 128 256 512; do
  convert "$work/1024.png" -filter Lanczos -resize ${size}x${size} "${png_opts[@]}" "png32:$work/$size.png"
done

cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png"

# The default window icon: raw 8-bit RGBA, rows top to bottom, 32 x 32 x 4 = 4096 bytes.
convert "$work/32.png" -depth 8 "rgba:$out/32x32.rgba"

# Windows icon with the usual sizes; ImageMagick stores the 256 px image as PNG inside.
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png" "$out/icon.ico"

# macOS icon family, written by hand: "icns" and the total length, then one entry per image,
# each a four-letter type, its length (header included) and a PNG: ic07 128 px, ic08 256 px,
# ic09 512 px. All lengths are big-endian 32-bit.
python3 - "$work" "$out/icon.icns" <<'PY'
import struct, sys
work, target = sys.argv[1], sys.argv[2]
body = b""
for kind, size in ((b"ic07", 128), (b"ic08", 256), (b"ic09", 512)):
    png = open(f"{work}/{size}.png", "rb").read()
    body += kind + struct.pack(">I", len(png) + 8) + png
open(target, "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY

# The same drawing as a scalable image, for the hicolor "scalable" size.
cat > "$out/vantiro.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024" width="1024" height="1024">
  <rect width="1024" height="1024" rx="224" fill="$accent"/>
  <polygon points="272,288 412,288 512,600 612,288 752,288 584,736 440,736" fill="#fff"/>
</svg>
SVG

ls -l "$out"
