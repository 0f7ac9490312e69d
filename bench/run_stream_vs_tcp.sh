#!/usr/bin/env bash
# One stream against raw TCP, run after run: RUNS raw loopback TCP runs of
# 256 MiB alternate with RUNS native stream runs of 256 MiB, so both see the
# same machine. Raw loopback TCP varies a lot from run to run on a shared
# VM; interleaving keeps the ratio honest.
# Usage: bench/run_stream_vs_tcp.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build}/bin
runs=${2:-7}
out=$(mktemp)
trap 'kill $pid 2>/dev/null; rm -f $out' EXIT
$bin/p2pctl listen > $out &
pid=$!
for _ in $(seq 100); do grep -q listening $out && break; sleep 0.1; done
addr=$(python3 -c 'import json,sys; e=json.loads(open(sys.argv[1]).readline()); print([a for a in e["addrs"] if a.startswith("/ip4/127.0.0.1/")][0]+"/p2p/"+e["peerId"])' $out)
tcp=(); nat=()
for i in $(seq $runs); do
  tcp+=($($bin/p2p_bench tcp 256 | sed -n 's/.*"MiBps":\([0-9.]*\).*/\1/p'))
  nat+=($($bin/p2pctl bench $addr --mib 256 --runs 1 | sed -n 's/.*"medianMiBps":\([0-9.]*\).*/\1/p' | tail -1))
done

python3 - "${tcp[*]}" "${nat[*]}" <<'PY'
import statistics,sys
t=[float(x) for x in sys.argv[1].split()]; n=[float(x) for x in sys.argv[2].split()]
print("tcp", [round(x) for x in t], "median", round(statistics.median(t)))
print("native", [round(x) for x in n], "median", round(statistics.median(n)))
print("ratio of medians %.1f%%; median of per-pair ratios %.1f%%" % (100*statistics.median(n)/statistics.median(t), 100*statistics.median([a/b for a,b in zip(n,t)])))
PY
