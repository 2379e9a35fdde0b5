#!/bin/sh
# Peak resident memory (VmHWM) of sitewarden-serve after a few dashboard requests.
# Usage: bench/serve_memory.sh [build folder]   (default: build)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
bin="$build/sitewarden-serve"
[ -x "$bin" ] || { echo "no $bin; build it first" >&2; exit 1; }

tmp=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# A private home with one site and two sets, so the state answer has work to do.
mkdir -p "$tmp/home" "$tmp/config" "$tmp/backups/shop-a" "$tmp/backups/shop-b"
cat >"$tmp/config/config.json" <<'JSON'
{"version": 1, "sites": {"shop": {"name": "shop", "root": "/srv/shop"}}}
JSON
for set in a b; do
    printf '{"version":1,"site":"shop","scope":"full","source":"/srv/shop","created_at":"2026-01-0%sT03:04:05Z","files":[]}\n' \
        "$([ $set = a ] && echo 2 || echo 5)" >"$tmp/backups/shop-$set/manifest.json"
done

HOME="$tmp/home" VANTOR_CONFIG="$tmp/config/config.json" VANTOR_BACKUPS="$tmp/backups" \
    "$bin" >"$tmp/out" 2>"$tmp/err" &
pid=$!

line=
for _ in $(seq 100); do
    line=$(head -n 1 "$tmp/out")
    [ -n "$line" ] && break
    sleep 0.05
done
[ -n "$line" ] || { echo "no address from sitewarden-serve" >&2; cat "$tmp/err" >&2; exit 1; }
url=${line#Sitewarden is serving on }
base=${url%%/\?token=*}
token=${url#*token=}

for path in /api/ping /api/state / /assets/app.js /assets/app.css /assets/outfit.woff2 /api/state; do
    curl -fsS -o /dev/null -H "Authorization: Bearer $token" "$base$path"
done

hwm=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$pid/status")
echo "sitewarden-serve VmHWM after 7 requests: $hwm"
