#!/usr/bin/env bash
# Runs the browser tests against a private sitewarden-serve with a temporary home.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
serve="${1:-/work/main/build/sitewarden-serve}"
[ -x "$serve" ] || { echo "run.sh: no serve tool at $serve" >&2; exit 2; }

cd "$here"
if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --silent; else npm install --no-audit --no-fund --silent; fi

tmp="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

home="$tmp/home"
backups="$home/Backups"
mkdir -p "$home/sites/alpha" "$home/sites/odd" "$backups"
cat > "$home/config.json" <<JSON
{"version": 1, "sites": {
  "alpha": {"name": "alpha", "root": "$home/sites/alpha", "url": "https://alpha.example"},
  "<b>&\"odd": {"name": "<b>&\"odd", "root": "/srv/www/odd", "host": "web.example", "user": "deploy", "port": 22}
}}
JSON

# A backup set: real archive bytes and a manifest with their digest and size.
make_set() { # folder site scope created_at file
  local dir="$backups/$1"
  mkdir -p "$dir"
  head -c 4096 /dev/urandom > "$dir/$5"
  local sum bytes
  sum="$(sha256sum "$dir/$5" | cut -d' ' -f1)"
  bytes="$(stat -c %s "$dir/$5")"
  cat > "$dir/manifest.json" <<JSON
{"version": 1, "site": "$2", "scope": "$3", "source": "$home/sites/alpha", "created_at": "$4",
 "files": [{"name": "$5", "sha256": "$sum", "bytes": $bytes}]}
JSON
}
now="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
make_set "alpha-01-12-2026_10-00-00" alpha full "2026-12-01T10:00:00Z" files.tar.gz
make_set "alpha-latest" alpha database "$now" database.sql.gz

HOME="$home" VANTOR_CONFIG="$home/config.json" VANTOR_BACKUPS="$backups" \
  "$serve" > "$tmp/serve.out" 2> "$tmp/serve.err" &
pid=$!
for _ in $(seq 1 100); do
  grep -q "serving on" "$tmp/serve.out" 2>/dev/null && break
  sleep 0.1
done
url="$(sed -n 's/^Sitewarden is serving on //p' "$tmp/serve.out" | head -1)"
[ -n "$url" ] || { echo "run.sh: server did not start" >&2; cat "$tmp/serve.err" >&2; exit 1; }

SW_URL="$url" SW_SERVE="$serve" SW_HOME="$home" SW_TMP="$tmp" node --test --test-concurrency=1 --test-timeout=120000 "$here"/*.test.mjs
