#!/usr/bin/env bash
# Sets up the machine, builds, and starts Sitewarden: the window when there is
# a display, otherwise the loopback server for a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DSITEWARDEN_BENCH=OFF
if [ -x build/sitewarden ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec build/sitewarden "$@"
fi
echo "No display found: serving Sitewarden for a browser instead." >&2
exec build/sitewarden-serve "$@"
