#!/usr/bin/env bash
# One large file through a whole local network (scripts/devnet.sh: a center,
# an official node, two peers, the user box "me"), from the moment it lands in
# the sync folder until every chunk has an active lease on the official node
# and on two peers. Prints MB/s (10^6 bytes per second of file data) and the
# peak resident memory of each box, next to a baseline measured in the same
# run: writing the same three copies to the same disk with cp and sync.
#
# Usage: bench/run_devnet_bench.sh [SIZE_MIB (default 1024)] [BUILD_DIR (default build)]
# Needs curl and python3. The network lives in a temporary folder
# (LODESTASH_BENCH_DIR picks its parent; default /var/tmp) and is removed.
set -euo pipefail
size_mib=${1:-1024}
build=${2:-build}
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "$build/bin/lodestash")
work=$(mktemp -d "${LODESTASH_BENCH_DIR:-/var/tmp}/devnet-bench.XXXXXX")
net=$work/net
devnet_pid=
cleanup() {
  if [[ -n $devnet_pid ]]; then
    kill -TERM "$devnet_pid" 2>/dev/null || true
    wait "$devnet_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }

echo "devnet bench: ${size_mib} MiB in $work"
head -c $((size_mib << 20)) /dev/urandom >"$work/file.bin"

# Baseline: three plain copies of the file on the same disk, flushed.
t0=$(now)
for i in 1 2 3; do cp "$work/file.bin" "$work/copy$i.bin"; done
sync
t1=$(now)
rm -f "$work"/copy?.bin
base=$(python3 -c "print(${size_mib} * 1048576 / 1e6 / ($t1 - $t0))")

"$repo/scripts/devnet.sh" --dir "$net" --bin "$bin" --base-port $((20000 + RANDOM % 20000)) \
  >"$work/devnet.out" 2>&1 &
devnet_pid=$!
for ((i = 0; i < 2400; i++)); do
  grep -q "devnet is up" "$work/devnet.out" && break
  kill -0 "$devnet_pid" 2>/dev/null || { cat "$work/devnet.out"; exit 1; }
  sleep 0.1
done
url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+' "$work/devnet.out" | head -n1)
token=$(cat "$net/admin-token")

# Chunks with an active lease on the official node and on two other providers.
full_chunks() {
  python3 - "$url" "$token" <<'PY'
import json, sys, urllib.request
url, token = sys.argv[1], sys.argv[2]
def get(path, admin):
    req = urllib.request.Request(url + path)
    if admin:
        req.add_header("Authorization", "Bearer " + token)
    return json.load(urllib.request.urlopen(req, timeout=60))
official = {n["pubkey"] for n in (get("/api/v1/official-nodes", False)["nodes"] or [])}
by_hash = {}
for l in get("/api/v1/admin/leases", True)["leases"] or []:
    if l["status"] != "active":
        continue
    off, peers = by_hash.setdefault(l["hash"], [0, set()])
    if l["provider_pubkey"] in official:
        by_hash[l["hash"]][0] += 1
    else:
        peers.add(l["provider_pubkey"])
print(sum(1 for off, peers in by_hash.values() if off >= 1 and len(peers) >= 2))
PY
}

chunks=$size_mib
mv "$work/file.bin" "$net/sync/big.bin"
t0=$(now)
synced=
while :; do
  if [[ -z $synced ]] && grep -q "client: synced big.bin" "$net/logs/me.log"; then synced=$(now); fi
  n=$(full_chunks || echo 0)
  ((n >= chunks)) && break
  kill -0 "$devnet_pid" 2>/dev/null || { echo "devnet stopped"; tail -n 30 "$net/logs/me.log"; exit 1; }
  sleep 1
done
t1=$(now)
[[ -n $synced ]] || synced=$t1

python3 - "$size_mib" "$t0" "$synced" "$t1" "$base" <<'PY'
import sys
mib, t0, synced, t1, base = int(sys.argv[1]), *map(float, sys.argv[2:])
mb = mib * 1048576 / 1e6
print(f"upload (manifest saved):       {mb / (synced - t0):8.1f} MB/s  ({synced - t0:.1f} s)")
print(f"1 official + 2 peer leases:    {mb / (t1 - t0):8.1f} MB/s  ({t1 - t0:.1f} s)")
print(f"baseline (3 x cp + sync):      {base:8.1f} MB/s")
print(f"ratio to baseline:             {mb / (t1 - t0) / base:8.2f}")
PY
for name in official peer1 peer2 me center; do
  pid=$(cat "$net/pids/$name.pid")
  rss=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
  printf 'peak RSS %-8s %6d MiB\n' "$name" $((rss / 1024))
done
