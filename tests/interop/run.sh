#!/usr/bin/env bash
# ctest driver: runs the node interop tests against the built p2pctl.
# Exits 77 (skipped) when the npm packages are not installed (npm ci), or
# LODESTASH_SKIP_CODE when set (CI sets 1: nothing may skip there).
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/libp2p ]]; then
  echo "tests/interop: node_modules missing; run npm ci in tests/interop" >&2
  exit "${LODESTASH_SKIP_CODE:-77}"
fi
exec node --test --test-concurrency=1 interop.test.mjs relay.test.mjs tls.test.mjs
