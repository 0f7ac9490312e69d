#!/usr/bin/env bash
# p2p benchmarks, all measured in one run on loopback so the ratios compare
# like with like:
#   - one stream of 256 MiB: raw TCP, native host <-> native host,
#     js-libp2p <-> js-libp2p (and the two mixed directions);
#   - request/answer on a new stream over an open connection (native, js);
#   - resident memory per idle connection (native).
# Usage: bench/run_p2p_bench.sh [MiB] [runs]   (needs npm ci in tests/interop)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BUILD_DIR:-build}/bin
mib=${1:-256}
runs=${2:-3}
js=tests/interop/bench_js.mjs
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p" | tail -1; }
# Starts a listener in the background; prints its /p2p address.
start_native() {
  local out; out=$(mktemp)
  "$bin/p2pctl" listen >"$out" &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$out" && break; sleep 0.1; done
  python3 -c 'import json,sys; e=json.loads(open(sys.argv[1]).readline()); print([a for a in e["addrs"] if a.startswith("/ip4/127.0.0.1/")][0]+"/p2p/"+e["peerId"])' "$out"
}
start_js() {
  local out; out=$(mktemp)
  node "$js" listen >"$out" &
  pids+=($!)
  for _ in $(seq 200); do grep -q listening "$out" && break; sleep 0.1; done
  python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["addr"])' "$out"
}

native=$(start_native)
jspeer=$(start_js)

tcp=$("$bin/p2p_bench" tcp "$mib" | field MiBps)
nn=$("$bin/p2pctl" bench "$native" --mib "$mib" --runs "$runs" | field medianMiBps)
jj=$(node "$js" bench "$jspeer" "$mib" "$runs" | field medianMiBps)
nj=$("$bin/p2pctl" bench "$jspeer" --mib "$mib" --runs "$runs" | field medianMiBps)
jn=$(node "$js" bench "$native" "$mib" "$runs" | field medianMiBps)
nlat=$("$bin/p2pctl" latency "$native" --count 200)
jlat=$(node "$js" latency "$jspeer" 200)
rr=$("$bin/p2p_bench" rr 1000)
idle=$("$bin/p2p_bench" idle 100)

python3 - "$mib" "$tcp" "$nn" "$jj" "$nj" "$jn" "$nlat" "$jlat" "$rr" "$idle" <<'PY'
import json, sys
mib, tcp, nn, jj, nj, jn = sys.argv[1], *map(float, sys.argv[2:7])
nlat, jlat, rr, idle = (json.loads(x) for x in sys.argv[7:11])
print(f"one stream, {mib} MiB, median MiB/s:")
print(f"  raw loopback TCP            {tcp:9.1f}")
print(f"  native -> native            {nn:9.1f}  ({nn/tcp:.2%} of TCP, {nn/jj:.2f}x js)")
print(f"  js -> js                    {jj:9.1f}  ({jj/tcp:.2%} of TCP)")
print(f"  native -> js                {nj:9.1f}")
print(f"  js -> native                {jn:9.1f}")
print("request/answer on a new stream over an open connection:")
print(f"  native (p2pctl, 2 processes) median {nlat['medianMs']:.3f} ms, p90 {nlat['p90Ms']:.3f} ms")
print(f"  native (one process)         median {rr['medianMs']:.3f} ms, p90 {rr['p90Ms']:.3f} ms")
print(f"  js -> js                     median {jlat['medianMs']:.3f} ms, p90 {jlat['p90Ms']:.3f} ms"
      f"  (native is {jlat['medianMs']/nlat['medianMs']:.1f}x faster)")
print(f"idle connections: {idle['connections']} inbound, {idle['perConnectionKiB']:.1f} KiB RSS each "
      f"({idle['rssBeforeKiB']} -> {idle['rssAfterKiB']} KiB)")
PY
