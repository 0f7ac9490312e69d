#!/usr/bin/env bash
# The entry point, init and config, run as a user would: real processes, real
# files in a temporary folder. Usage: cli_test.sh <path of lodestash>
set -uo pipefail

bin=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/lodestash-cli-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
unset LODESTASH_PASSPHRASE

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run <stdin-file> <args...>: runs the program; sets $rc, $out, $err.
run() {
  local input=$1
  shift
  timeout 60 "$bin" "$@" <"$input" >"$work/.out" 2>"$work/.err"
  rc=$?
  out=$(cat "$work/.out")
  err=$(cat "$work/.err")
}

expect_rc() { [[ $rc == "$1" ]] || fail "$2: exit status $rc, want $1 (stderr: $err)"; }
expect_eq() { [[ $1 == "$2" ]] || fail "$3: got [$1], want [$2]"; }
expect_has() { [[ $1 == *"$2"* ]] || fail "$3: [$1] lacks [$2]"; }
mode_of() { stat -c %a "$1"; }

printf '' >empty.in

usage='lodestash <command> [flags]

Commands:
  gui     [-data DIR] [-http-port 8787] [-p2p-port 4001] [-economy-interval SECS]  local web UI (also the default with no args)
  init    -name NAME -port PORT [-instances-dir DIR]      create a new instance   (CLI multi-instance testing)
  config  -name NAME [-sync-folder P] [-provide-folder P] [-capacity 10GB] [-replicas N]
  run     -name NAME [-instances-dir DIR]                  start the node
  get     -name NAME -file REL -out PATH                   reconstruct a synced file
  center  [-data DIR] [-http-port 9090] [-grace-time N] [-unit-seconds SECS]  token economy center service'

# --- dispatch ---
for first in bogus -h Init "" ; do
  run empty.in "$first"
  expect_rc 1 "first argument [$first]"
  expect_eq "$err" "$usage" "usage for [$first]"
  expect_eq "$out" "" "stdout for [$first]"
done

# Without arguments the default command (gui) runs; its error waits for
# Enter. A file where its data folder would go makes it fail at once.
printf 'not a folder' >data
run empty.in
expect_rc 1 "no arguments"
expect_has "$err" 'error: ' "no arguments"
expect_has "$err" '

Press Enter to close this window...' "no arguments"
rm -f data

# --- flags ---
init_listing='Usage of init:
  -instances-dir string
    	root directory holding instance subfolders (default "instances")
  -name string
    	instance name
  -port int
    	libp2p listen port (default 4001)'
for help in -h -help --help; do
  run empty.in init "$help"
  expect_rc 0 "init $help"
  expect_eq "$err" "$init_listing" "init $help listing"
done
run empty.in init -bogus
expect_rc 2 "init -bogus"
expect_eq "$err" "flag provided but not defined: -bogus
$init_listing" "init -bogus"
run empty.in init -name a -port x
expect_rc 2 "init -port x"
expect_has "$err" 'invalid value "x" for flag -port: parse error' "init -port x"
run empty.in config -name
expect_rc 2 "config -name without value"
expect_has "$err" "flag needs an argument: -name
Usage of config:" "config -name without value"

# --- init ---
run empty.in init -port 4100
expect_rc 1 "init without name"
expect_eq "$err" "error: -name is required" "init without name"

LODESTASH_PASSPHRASE=secret run empty.in init -name alice -port 4100
expect_rc 0 "init with LODESTASH_PASSPHRASE"
expect_eq "$out" 'instance "alice" created at instances/alice (port 4100)' "init output"
[[ -f instances/alice/config.yaml ]] || fail "alice has no config.yaml"
[[ -f instances/alice/identity.key ]] || fail "alice has no identity.key"
expect_eq "$(mode_of instances/alice)" 700 "instance folder mode"
expect_eq "$(mode_of instances/alice/config.yaml)" 600 "config mode"
expect_eq "$(grep -c '^  - ' instances/alice/config.yaml)" $((16 + 60 + 92)) "key bytes in config"
expect_has "$(cat instances/alice/config.yaml)" "name: alice
listen_port: 4100
replicas: 2
local_salt:" "alice config head"

printf 'pw\r\n' >crlf.in
run crlf.in init -name bob -instances-dir boxes
expect_rc 0 "init with piped passphrase"
expect_eq "$out" 'instance "bob" created at boxes/bob (port 4001)' "piped init output"

printf 'pw' >nonl.in
run nonl.in init -name carol
expect_rc 1 "piped passphrase without newline"
expect_eq "$err" "error: read passphrase: EOF" "piped passphrase without newline"
[[ -f instances/carol/identity.key ]] || fail "carol's identity key should stay"
[[ ! -e instances/carol/config.yaml ]] || fail "carol must have no config"

cp instances/alice/config.yaml alice.before
printf 'other\n' >other.in
run other.in init -name alice -port 5000
expect_rc 1 "init on existing instance"
expect_eq "$err" 'error: instance "alice" already exists at instances/alice' "existing instance"
cmp -s alice.before instances/alice/config.yaml || fail "existing instance changed"

# --- config ---
capacity_of() { sed -n 's/^provide_capacity_bytes: //p' instances/alice/config.yaml; }
for pair in "10gb:10737418240" "  2 tb :2199023255552" "512:512" "1.5GB:1610612736"; do
  run empty.in config -name alice -capacity "${pair%%:*}"
  expect_rc 0 "capacity [${pair%%:*}]"
  expect_eq "$out" 'instance "alice" updated' "capacity output"
  expect_eq "$(capacity_of)" "${pair##*:}" "capacity [${pair%%:*}]"
done
cp instances/alice/config.yaml alice.before
for bad in "1.5:invalid capacity \"1.5\"" "10G:invalid capacity \"10G\""; do
  run empty.in config -name alice -capacity "${bad%%:*}"
  expect_rc 1 "capacity [${bad%%:*}]"
  expect_eq "$err" "error: ${bad#*:}" "capacity [${bad%%:*}]"
done
cmp -s alice.before instances/alice/config.yaml || fail "failed config changed the file"

run empty.in config -name alice
expect_rc 0 "config with only -name"
expect_eq "$out" 'instance "alice" updated' "config with only -name"
cmp -s alice.before instances/alice/config.yaml || fail "config with only -name changed the file"

run empty.in config -name alice -replicas 0
grep -q '^replicas: 2$' instances/alice/config.yaml || fail "replicas 0 must keep 2"
run empty.in config -name alice -replicas 5 -sync-folder sync/a -provide-folder "$work/blocks"
expect_rc 0 "config folders"
grep -q '^replicas: 5$' instances/alice/config.yaml || fail "replicas 5 not stored"
grep -q "^sync_folder: $work/sync/a$" instances/alice/config.yaml || fail "sync folder not absolute"
grep -q "^provide_folder: $work/blocks$" instances/alice/config.yaml || fail "provide folder not stored"
expect_eq "$(mode_of sync/a)" 700 "sync folder mode"

run empty.in config -name nobody
expect_rc 1 "config of a missing instance"
expect_eq "$err" "error: read config: open instances/nobody/config.yaml: No such file or directory" "missing instance"

# --- leftover executable from an update ---
mkdir -p bin
cp "$bin" bin/lodestash
touch bin/lodestash.old
bin/lodestash bogus 2>/dev/null </dev/null
[[ ! -e bin/lodestash.old ]] || fail ".old beside the executable not removed"
ln -s bin/lodestash link
touch bin/lodestash.old link.old
./link init -h 2>/dev/null </dev/null
[[ ! -e bin/lodestash.old ]] || fail ".old of the resolved executable not removed"
[[ -e link.old ]] || fail ".old of the symbolic link must stay"

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "cli: all checks passed"
