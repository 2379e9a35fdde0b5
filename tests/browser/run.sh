#!/usr/bin/env bash
# Runs the browser tests. Each test file starts its own sitewarden-serve on a
# temporary home, with tests/fakes first on its PATH; the files that need a real
# WordPress put the real WP-CLI of ../shared/wp-cli ahead of the fake wp.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
serve="${1:-$here/../../build/sitewarden-serve}"
[ -x "$serve" ] || { echo "run.sh: no serve tool at $serve" >&2; exit 2; }
serve="$(cd "$(dirname "$serve")" && pwd)/$(basename "$serve")"
[ -x /usr/bin/chromium ] || { echo "run.sh: Debian's chromium is not installed" >&2; exit 2; }

cd "$here"
if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --silent; else npm install --no-audit --no-fund --silent; fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# With several files the timeout holds for each file as a whole, and the real
# WordPress file runs a migration, an update and more on two sites.
SW_SERVE="$serve" SW_FAKES="$(cd "$here/../fakes" && pwd)" SW_TMP="$tmp" \
  node --test --test-concurrency=1 --test-timeout=480000 "$here"/*.test.mjs
