#!/bin/bash
# The file tree scan of a generated site of more than 100,000 files (WordPress
# core plus 200 plugins of about 2.5 MB of PHP each) against the floor of
# `find` listing the same tree plus `grep -E` of one scanner pattern over the
# PHP files within the same size limit. Wall time and peak memory of each,
# page cache warm for both. Everything lives in one temporary folder.
#
#   bench/malscan_bench.sh [BUILD_DIR]      BENCH_TMP=/work/tmp (default /tmp)
set -euo pipefail

build=${1:-build}
bin=$build/bench/malscan_bench
[ -x "$bin" ] || { echo "missing $bin (build the malscan_bench target)" >&2; exit 1; }
core=$(scripts/wordpress-files.sh)

work=$(mktemp -d "${BENCH_TMP:-/tmp}/sw-malscan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
site=$work/site
# Links that lead nowhere (Debian points some at /etc) are left out; copying
# again after a failure would nest a second core inside the first.
cp -rL "$core" "$site" 2>/dev/null || true
[ -f "$site/wp-load.php" ] || { echo "could not copy $core" >&2; exit 1; }
echo "<?php // bench" > "$site/wp-config.php"

python3 - "$site" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
words = ("function return array echo wp_query post meta option esc_html add_action filter hook "
         "value key result items count string sanitize_text_field get_option update_option").split()
def body(n):
    out = ["<?php\n"]
    size = 0
    while size < n:
        line = "    $%s = %s( '%s', %d );\n" % (rng.choice(words), rng.choice(words), " ".join(rng.choice(words) for _ in range(6)), rng.randint(0, 9999))
        out.append(line)
        size += len(line)
    return "".join(out)
for p in range(200):
    base = os.path.join(root, "wp-content", "plugins", "plugin-%03d" % p)
    for f in range(490):
        d = os.path.join(base, "inc", "part-%02d" % (f // 50))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "file-%03d.php" % f), "w") as fh:
            fh.write(body(5000))
PY
files=$(find "$site" -type f | wc -l)
bytes=$(du -sb "$site" | cut -f1)
echo "site: $files files, $bytes bytes"

pattern='eval\s*\(\s*(base64_decode|gzinflate|gzuncompress|str_rot13|gzdecode|strrev|hex2bin|rawurldecode|urldecode)\s*\('
floor() {
  find "$site" -type f >/dev/null
  find "$site" -type f -name '*.php' -size -2049k -print0 | xargs -0 grep -E -l "$pattern" >/dev/null || true
}
export -f floor; export site pattern
floor  # warm the page cache
for i in 1 2; do
  # Both are CPU-bound: a busy machine stretches either, so the load goes with the figures.
  echo "run $i, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  /usr/bin/time -f "floor: %e s wall, %U+%S s cpu, %M kB peak" bash -c floor
  SW_BENCH_SITE=$site /usr/bin/time -f "tree scan: %e s wall, %U+%S s cpu, %M kB peak" "$bin" --benchmark_counters_tabular=true 2>&1 | grep -E "BM_|tree scan"
done
