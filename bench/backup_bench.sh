#!/bin/bash
# Backup of a generated site against `tar -czf` plus `sha256sum` of the same
# folder, at several site sizes, then the database export against
# `mysqldump | gzip`. Everything runs in one temporary folder, removed at the end.
#
#   bench/backup_bench.sh [BUILD_DIR] [SIZE_MIB...]     (default: build 256 1024)
#   BENCH_TMP=/work/tmp  where the site is generated (default /tmp; not /dev/shm)
#   BENCH_ROUNDS=2       rounds per size; BENCH_DB_MIB=40 BENCH_DB_ROUNDS=3
set -euo pipefail

build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
bin=$build/bench/backup_bench
[ -x "$bin" ] || { echo "missing $bin (build the backup_bench target)" >&2; exit 1; }
rounds=${BENCH_ROUNDS:-2}

work=$(mktemp -d "${BENCH_TMP:-/tmp}/sw-backup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Half the bytes prose-like text in many small files (plugins, themes), half
# random data in fewer large ones (uploads); the same seed gives the same site.
generate() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(mib)
words = ("the quick brown fox jumps over lazy dog lorem ipsum dolor sit amet function return "
         "array echo wp_query post meta option esc_html add_action filter hook").split()
block = " ".join(rng.choice(words) + (str(rng.randrange(1000)) if rng.random() < 0.1 else "")
                 for _ in range(800000)).encode()
target = mib << 20
text = binary = count = 0
def logsize(lo, hi):
    return int(lo * (hi / lo) ** rng.random())
while text + binary < target:
    if text <= binary:
        size = logsize(2 << 10, 128 << 10)
        path = os.path.join(root, "wp-content", "plugins", "p%02d" % (count % 60), "inc%d" % (count % 7),
                            "f%d.php" % count)
        off = rng.randrange(len(block) - size)
        data = b"<?php // %d\n" % count + block[off:off + size]
        text += len(data)
    else:
        size = logsize(32 << 10, 3 << 20)
        path = os.path.join(root, "wp-content", "uploads", "20%02d" % (count % 6 + 19), "%02d" % (count % 12 + 1),
                            "img%d.bin" % count)
        data = os.urandom(size)
        binary += len(data)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    count += 1
print("files=%d text_mib=%.1f random_mib=%.1f" % (count, text / 2**20, binary / 2**20))
PY
}

now() { date +%s.%N; }

for size in "${sizes[@]}"; do
  site=$work/site-$size
  mkdir -p "$site" "$work/backups"
  echo "== site of $size MiB: $(generate "$site" "$size")"
  # Warm the page cache for both sides (tar skips reading when it writes to /dev/null).
  find "$site" -type f -exec cat {} + >/dev/null
  for ((r = 0; r < rounds; r++)); do
    # Odd rounds run the backup first, so neither side always goes first.
    if ((r % 2)); then ours=$("$bin" files "$site" "$work/backups" content); fi
    t0=$(now)
    tar -C "$site" -czf "$work/floor.tar.gz" --exclude=wp-content/cache --exclude=./wp-content/cache wp-content
    sha256sum "$work/floor.tar.gz" >/dev/null
    t1=$(now)
    floor_bytes=$(stat -c %s "$work/floor.tar.gz")
    rm -f "$work/floor.tar.gz"
    if ((r % 2 == 0)); then ours=$("$bin" files "$site" "$work/backups" content); fi
    rm -rf "$work"/backups/*
    floor=$(echo "$t1 - $t0" | bc)
    secs=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$ours")
    bytes=$(sed -n 's/.*archive_bytes=\([0-9]*\).*/\1/p' <<<"$ours")
    echo "size=${size}MiB round=$r floor_seconds=$floor floor_bytes=$floor_bytes $ours ratio=$(echo "scale=3; $secs / $floor" | bc) size_ratio=$(echo "scale=4; $bytes / $floor_bytes" | bc)"
  done
  rm -rf "$site"
done

echo "== database export"
"$bin" database "${BENCH_DB_MIB:-40}" "${BENCH_DB_ROUNDS:-3}"
