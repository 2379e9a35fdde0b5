#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: unit tests (also under the
# address and undefined-behaviour sanitizers), integration tests and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

bash scripts/build.sh build
(cd build && ctest --output-on-failure -L unit -j2 --timeout 300)
(cd build && ctest --output-on-failure -L integration --timeout 600)
if [ -d tests/browser ] && [ -f tests/browser/package.json ]; then
  bash tests/browser/run.sh "$PWD/build/sitewarden-serve"
fi

bash scripts/build.sh build-asan -DSITEWARDEN_SANITIZE=ON -DSITEWARDEN_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -L unit -j2 --timeout 600)
echo "All tests passed."
