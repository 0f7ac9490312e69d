#!/usr/bin/env bash
# Where the time of one stream goes: a 1 GiB stream from `p2pctl bench` to a
# `p2pctl listen` peer on loopback, each process recorded with `perf record -g`
# (perf is a developer tool here, not a build or CI dependency). Prints the
# sending and the receiving side's top entries by shared object and by symbol,
# self time, and the stream's rate.
# Usage: bench/profile_stream.sh [MiB] [top N]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BUILD_DIR:-build}/bin
mib=${1:-1024}
top=${2:-25}
out=${PROFILE_DIR:-$(mktemp -d)}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

"$bin/p2pctl" listen >"$out/listen.out" &
listener=$!
pids+=($listener)
for _ in $(seq 100); do grep -q listening "$out/listen.out" && break; sleep 0.1; done
addr=$(python3 -c 'import json,sys; e=json.loads(open(sys.argv[1]).readline()); print([a for a in e["addrs"] if a.startswith("/ip4/127.0.0.1/")][0]+"/p2p/"+e["peerId"])' "$out/listen.out")

perf record -q -g -o "$out/recv.data" -p "$listener" 2>/dev/null &
recorder=$!
pids+=($recorder)
sleep 0.5
perf record -q -g -o "$out/send.data" -- "$bin/p2pctl" bench "$addr" --mib "$mib" --runs 1 \
  >"$out/bench.out" 2>/dev/null
kill -INT "$recorder"
wait "$recorder" 2>/dev/null || true

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
grep summary "$out/bench.out"
# CPU time is what the recorder counted (cpu-clock counts nanoseconds), so
# it does not depend on how busy the machine was; compare it with what the
# cipher alone needs for the same bytes.
cipher=$(openssl speed -mr -seconds 2 -bytes 65536 -evp chacha20-poly1305 2>/dev/null |
  sed -n 's/^+F:[0-9]*:[^:]*:\([0-9.]*\).*/\1/p')
# The kernel's share: raw loopback TCP carrying the same bytes (both ends in
# one process), so cipher + TCP per side is the floor for an encrypted stream.
perf stat -x, -e cpu-clock -o "$out/tcp.stat" "$bin/p2p_bench" tcp "$mib" >/dev/null
tcpMs=$(sed -n 's/^\([0-9.]*\),msec,cpu-clock.*/\1/p' "$out/tcp.stat")
python3 -c "
import sys
ms, mib, bps = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
tcp, ciph = ms / 1000 / 2, mib * 1048576 / bps
print(f'raw TCP: {ms / 1000:.2f} s of CPU for {mib:.0f} MiB, both ends; per end {tcp:.2f} s, the cipher '
      f'{ciph:.2f} s: an encrypted stream needs at least {tcp + ciph:.2f} s per end '
      f'({mib / (tcp + ciph):.0f} MiB per CPU second, {ciph / (tcp + ciph):.0%} of it in the cipher)')
" "$tcpMs" "$mib" "$cipher"
for side in send recv; do
  ns=$(perf report -i "$out/$side.data" --stdio --no-children --sort dso 2>/dev/null |
    sed -n 's/^# Event count (approx.): \([0-9]*\).*/\1/p' | head -1)
  python3 -c "
import sys
ns, mib, bps = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
cpu = ns / 1e9
print(f'{sys.argv[4]} side: {cpu:.2f} s of CPU for {mib:.0f} MiB = {mib / cpu:.0f} MiB per CPU second; '
      f'the cipher alone: {bps / 1048576:.0f} MiB/s ({mib * 1048576 / bps / cpu:.0%} of this CPU time)')
" "$ns" "$mib" "$cipher" "$side"
done
for side in send recv; do
  echo "== $side side: self time by shared object, then by symbol (addresses in a"
  echo "   library without symbols are summed under the library)"
  perf report -i "$out/$side.data" --stdio --no-children --sort dso,sym -g none 2>/dev/null |
    python3 -c '
import re, sys, collections
top = int(sys.argv[1])
by_dso, by_sym = collections.Counter(), collections.Counter()
for line in sys.stdin:
    m = re.match(r"\s+([0-9.]+)%\s+(\S+)\s+\[[^]]*\]\s+(.*)", line)
    if not m:
        continue
    pct, dso, sym = float(m[1]), m[2], m[3].strip()
    by_dso[dso] += pct
    by_sym[f"{dso} (no symbols)" if sym.startswith("0x") else f"{sym}  [{dso}]"] += pct
for d, p in by_dso.most_common(8):
    print(f"  {p:6.2f}%  {d}")
print("  --")
for s, p in by_sym.most_common(top):
    print(f"  {p:6.2f}%  {s}")
' "$top"
done
echo "perf data in $out"
