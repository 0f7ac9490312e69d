#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, interop, browser).
# Pass ctest arguments to narrow it down, e.g. scripts/test.sh -L unit
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build_dir=${BUILD_DIR:-build}
if [[ -f tests/interop/package.json ]]; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
fi
if [[ -f tests/browser/package.json ]]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
jobs=$(nproc)
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@"
