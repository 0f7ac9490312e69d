#!/usr/bin/env bash
# p2p benchmarks, all measured in one run on loopback so the ratios compare
# like with like:
#   - the single-core ChaCha20-Poly1305 rate (openssl speed, 64 KiB buffers),
#     the ceiling of any encrypted stream;
#   - one stream of MiB: raw TCP, native host <-> native host,
#     js-libp2p <-> js-libp2p (and the two mixed directions);
#   - request/answer on a new stream over an open connection (native, js);
#   - resident memory per idle connection (native), over IDLE connections.
# Every throughput figure is the median of RUNS runs. The load average is
# printed before and after: the machine may be shared.
# Usage: bench/run_p2p_bench.sh [MiB] [runs] [idle connections]
#        (needs npm ci in tests/interop)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BUILD_DIR:-build}/bin
mib=${1:-256}
runs=${2:-3}
idleConns=${3:-1000}
js=tests/interop/bench_js.mjs
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
# 1,000 connections need more descriptors than the usual default of 1,024.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p" | tail -1; }
median() { python3 -c 'import statistics,sys; print(statistics.median(map(float, sys.argv[1:])))' "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Starts a listener in the background (not in a subshell, so cleanup knows
# its pid) and sets $addr to its /p2p address.
start_native() {
  local out=$tmp/native.out
  "$bin/p2pctl" listen >"$out" &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$out" && break; sleep 0.1; done
  addr=$(python3 -c 'import json,sys; e=json.loads(open(sys.argv[1]).readline()); print([a for a in e["addrs"] if a.startswith("/ip4/127.0.0.1/")][0]+"/p2p/"+e["peerId"])' "$out")
}
start_js() {
  local out=$tmp/js.out
  node "$js" listen >"$out" &
  pids+=($!)
  for _ in $(seq 200); do grep -q listening "$out" && break; sleep 0.1; done
  addr=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["addr"])' "$out")
}

loadBefore=$(load)
start_native
native=$addr
start_js
jspeer=$addr

cipher=() tcp=()
for _ in $(seq "$runs"); do
  # bytes/s of one core encrypting 64 KiB messages (a Noise frame is 64 KiB).
  bps=$(openssl speed -mr -seconds 2 -bytes 65536 -evp chacha20-poly1305 2>/dev/null |
    sed -n 's/^+F:[0-9]*:[^:]*:\([0-9.]*\).*/\1/p')
  cipher+=("$(python3 -c "print($bps / 1048576)")")
  tcp+=("$("$bin/p2p_bench" tcp "$mib" | field MiBps)")
done
cipher=$(median "${cipher[@]}")
tcp=$(median "${tcp[@]}")
nn=$("$bin/p2pctl" bench "$native" --mib "$mib" --runs "$runs" | field medianMiBps)
jj=$(node "$js" bench "$jspeer" "$mib" "$runs" | field medianMiBps)
nj=$("$bin/p2pctl" bench "$jspeer" --mib "$mib" --runs "$runs" | field medianMiBps)
jn=$(node "$js" bench "$native" "$mib" "$runs" | field medianMiBps)
nlat=$("$bin/p2pctl" latency "$native" --count 200)
jlat=$(node "$js" latency "$jspeer" 200)
rr=$("$bin/p2p_bench" rr 1000)
idle=$("$bin/p2p_bench" idle "$idleConns")
loadAfter=$(load)

python3 - "$mib" "$runs" "$cipher" "$tcp" "$nn" "$jj" "$nj" "$jn" "$nlat" "$jlat" "$rr" "$idle" \
  "$loadBefore" "$loadAfter" <<'PY'
import json, sys
mib, runs = sys.argv[1], sys.argv[2]
cipher, tcp, nn, jj, nj, jn = map(float, sys.argv[3:9])
nlat, jlat, rr, idle = (json.loads(x) for x in sys.argv[9:13])
print(f"load average (1, 5, 15 min): {sys.argv[13]} before, {sys.argv[14]} after")
print(f"one stream, {mib} MiB, median of {runs} runs, MiB/s:")
print(f"  ChaCha20-Poly1305, one core {cipher:9.1f}  (openssl speed, 64 KiB messages)")
print(f"  raw loopback TCP            {tcp:9.1f}")
print(f"  native -> native            {nn:9.1f}  ({nn/tcp:.1%} of TCP, {nn/cipher:.1%} of the cipher, "
      f"{nn/jj:.2f}x js)")
print(f"  js -> js                    {jj:9.1f}  ({jj/tcp:.1%} of TCP)")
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
