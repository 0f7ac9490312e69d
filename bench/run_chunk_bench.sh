#!/bin/sh
# Runs the chunk benchmark and compares encrypt+hash with the bound that
# OpenSSL's own loops give on this machine in the same run:
#   bound = 1 / (1/aes + 1/sha), aes and sha from `openssl speed` on 1 MiB.
# Usage: bench/run_chunk_bench.sh [builddir]   (LODESTASH_BENCH_DIR picks the
# store's folder; default /dev/shm). MB/s are 10^6 bytes per second.
set -eu
build=${1:-build}
bin="$build/bin/chunk_bench"
[ -x "$bin" ] || { echo "missing $bin (build the chunk_bench target)" >&2; exit 1; }

speed() {  # bytes per second of `openssl speed -evp $1` on 1 MiB buffers
  openssl speed -mr -seconds 3 -evp "$1" -bytes 1048576 2>/dev/null |
    awk -F: '/^\+F:/ { print $4 }' | tail -1
}
aes=$(speed aes-256-gcm)
sha=$(speed sha256)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$out"

python3 - "$out" "$aes" "$sha" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
aes, sha = float(sys.argv[2]), float(sys.argv[3])
rates = {}
for b in doc["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rates[b["run_name"]] = b["bytes_per_second"]
bound = 1 / (1 / aes + 1 / sha)
print(f"openssl speed aes-256-gcm      {aes / 1e6:9.1f} MB/s")
print(f"openssl speed sha256           {sha / 1e6:9.1f} MB/s")
print(f"bound 1/(1/aes+1/sha)          {bound / 1e6:9.1f} MB/s")
for name, label in [("BM_Encrypt", "encrypt"), ("BM_Hash", "hash"),
                    ("BM_EncryptHash", "encrypt+hash"), ("BM_EncryptHashPut", "encrypt+hash+put")]:
    if name in rates:
        print(f"{label:<30} {rates[name] / 1e6:9.1f} MB/s (median of 3)")
if "BM_EncryptHash" in rates:
    ratio = rates["BM_EncryptHash"] / bound
    print(f"encrypt+hash / bound           {ratio * 100:9.1f} %  (goal >= 70 %)")
PY
