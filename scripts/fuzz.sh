#!/usr/bin/env bash
# Runs one fuzz target with libFuzzer for a number of minutes.
#
#   scripts/fuzz.sh <target> <minutes> [max-executions] [-- libFuzzer flags...]
#   scripts/fuzz.sh list
#
# Configures build-fuzz/ (clang, LODESTASH_FUZZ=ON: all code instrumented,
# AddressSanitizer on), builds <target>_fuzz and runs it on a working corpus
# build-fuzz/corpus/<target>/ that starts from the seeds in
# testdata/fuzz/<target>/. Inputs that crash, leak or hang are written to
# build-fuzz/findings/<target>/; minimize one with
#   build-fuzz/fuzz/<target>_fuzz -minimize_crash=1 -runs=100000 <file>
# and keep it in testdata/fuzz/<target>/ with the fix, where it replays as a
# unit test in ordinary builds.
#
# Builds and runs are niced (the machine is shared) and one process fuzzes.
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_TIMEOUT (seconds one
# input may take before it counts as a hang; default 25).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh <target> <minutes> [max-executions] [-- libFuzzer flags...]" >&2
  echo "       scripts/fuzz.sh list" >&2
  exit 2
}

targets() {
  ls testdata/fuzz
}

[[ $# -ge 1 ]] || usage
if [[ $1 == list ]]; then
  targets
  exit 0
fi
[[ $# -ge 2 ]] || usage
target=${1%_fuzz}
minutes=$2
shift 2
max_runs=-1
if [[ $# -gt 0 && $1 != -- ]]; then
  max_runs=$1
  shift
fi
[[ $# -gt 0 && $1 == -- ]] && shift
[[ $minutes =~ ^[0-9]+$ && $max_runs =~ ^-?[0-9]+$ ]] || usage
seeds=testdata/fuzz/$target
if [[ ! -d $seeds ]]; then
  echo "unknown target $target; targets:" >&2
  targets >&2
  exit 2
fi

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
if [[ ! -f $build_dir/build.ninja ]]; then
  CC=clang CXX=clang++ nice -n 19 cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLODESTASH_FUZZ=ON \
    -DLODESTASH_BUILD_TESTS=OFF -DLODESTASH_BUILD_BENCH=OFF
fi
nice -n 19 cmake --build "$build_dir" -j2 --target "${target}_fuzz"

corpus=$build_dir/corpus/$target
findings=$build_dir/findings/$target
mkdir -p "$corpus" "$findings"
log=$build_dir/findings/$target.log
start=$build_dir/findings/.$target.start
touch "$start"
began=$SECONDS

# New inputs go to the working corpus (the first folder); the seeds are only read.
set +e
nice -n 19 "$build_dir/fuzz/${target}_fuzz" \
  -max_total_time=$((minutes * 60)) -runs="$max_runs" -timeout="${FUZZ_TIMEOUT:-25}" \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
  "$@" "$corpus" "$seeds" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e

final_stat() { awk -v k="stat::$1:" '$1 == k {v = $2} END {print v}' "$log"; }
execs=$(final_stat number_of_executed_units)
rate=$(final_stat average_exec_per_sec)
new=$(find "$findings" -type f -newer "$start")
echo
echo "target:      $target"
echo "executions:  ${execs:-unknown} (${rate:-?}/s) in $((SECONDS - began)) s"
echo "corpus:      $(find "$corpus" -type f | wc -l) inputs in $corpus"
echo "findings:    $(grep -c . <<<"$new") new in $findings (exit status $status)"
[[ -z $new ]] || sed 's/^/  /' <<<"$new"
exit "$status"
