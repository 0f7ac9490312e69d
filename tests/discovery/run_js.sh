#!/usr/bin/env bash
# ctest driver: js-libp2p discovery interop against the built p2pctl.
# Exits 77 (skipped) when the npm packages are not installed (npm ci), or
# LODESTASH_SKIP_CODE when set (CI sets 1: nothing may skip there).
set -euo pipefail
cd "$(dirname "$0")/../interop"
if [[ ! -d node_modules/@libp2p/kad-dht || ! -d node_modules/@libp2p/mdns ]]; then
  echo "tests/discovery: js packages missing; run npm ci in tests/interop" >&2
  exit "${LODESTASH_SKIP_CODE:-77}"
fi
exec node --test --test-concurrency=1 discovery.test.mjs
