#!/usr/bin/env bash
# Cuts the icon font down to the ligatures the web client uses.
#
#   scripts/subset-icons.sh [FULL_FONT]
#
# FULL_FONT is material-symbols-outlined.woff2 of the material-symbols npm
# package (see src/web/FONTS.md); without it the package is fetched with npm
# into a temporary folder. Needs Debian's python3-fonttools and python3-brotli.
# Icon names are every lower-case word in index.html or the scripts in app/ that is also a
# glyph of the full font, so a new icon only needs a rebuild of the subset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
web="$root/src/web"
version="0.47.5"
py=/usr/bin/python3

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

full="${1:-}"
if [ -z "$full" ]; then
    (cd "$tmp" && npm pack --silent "material-symbols@$version" >/dev/null && tar -xzf "material-symbols-$version.tgz")
    full="$tmp/package/material-symbols-outlined.woff2"
fi
[ -f "$full" ] || { echo "subset-icons: no font at $full" >&2; exit 2; }

mapfile -t scripts < <(find "$web/app" -name "*.js" | sort)
"$py" - "$full" "$web/index.html" "${scripts[@]}" > "$tmp/glyphs.txt" <<'PY'
import re, sys
from fontTools.ttLib import TTFont
font = TTFont(sys.argv[1])
glyphs = set(font.getGlyphOrder())
words = set()
for path in sys.argv[2:]:
    text = open(path, encoding="utf-8").read()
    words.update(re.findall(r'"([a-z][a-z0-9_]*)"', text))
    words.update(re.findall(r'>([a-z][a-z0-9_]*)<', text))
# Letters, digits and the underscore are the ligatures' input; they stay anyway.
names = sorted(w for w in words if w in glyphs and len(w) > 1)
print(",".join(names))
PY

glyphs="$(cat "$tmp/glyphs.txt")"
[ -n "$glyphs" ] || { echo "subset-icons: no icon names found" >&2; exit 1; }

# Without layout closure the ligature table keeps only rules that end in a
# kept glyph; with it every icon spelled by these letters would come back.
"$py" -m fontTools.subset "$full" \
    --glyphs="$glyphs" \
    --text="abcdefghijklmnopqrstuvwxyz0123456789_" \
    --no-layout-closure \
    --layout-features='*' \
    --flavor=woff2 \
    --output-file="$tmp/icons.woff2"

mv "$tmp/icons.woff2" "$web/icons.woff2"
echo "subset-icons: $(tr ',' '\n' <<<"$glyphs" | wc -l) icons, $(stat -c %s "$web/icons.woff2") bytes" >&2
