#!/usr/bin/env bash
# A whole storage network on this machine: a center, an official node, a few
# peer boxes that offer storage and a user box "me" that syncs a folder and
# serves its web UI.
#
#   scripts/devnet.sh [--dir DIR] [--peers N] [--fresh] [--open]
#
# Everything lives in the network folder (default devnet/): the center's data,
# the instances, the sync folder, the logs, the process IDs of the running
# programs (pids/NAME.pid), and two secrets made on the first
# run (the admin token and the boxes' passphrase, mode 0600). A second run
# reuses the network; --fresh deletes it first. Ctrl-C stops everything.
#
# Other options: --bin PATH (the lodestash executable, default
# build/bin/lodestash; p2pctl is taken from the same folder), --center-port
# PORT (default 9090, the next free one is taken), --base-port PORT (first
# box port, default 4001), --ui-port PORT (me's web UI, default 8787, the
# next free one is taken), --open (open me's web UI in a browser).
set -euo pipefail
umask 077

repo=$(cd "$(dirname "$0")/.." && pwd)
dir=devnet
peers=2
fresh=0
bin=$repo/build/bin/lodestash
center_port=9090
base_port=4001
ui_port=8787
open_ui=0

usage() {
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}
while (($#)); do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --fresh) fresh=1; shift ;;
    --bin) bin=$2; shift 2 ;;
    --center-port) center_port=$2; shift 2 ;;
    --base-port) base_port=$2; shift 2 ;;
    --ui-port) ui_port=$2; shift 2 ;;
    --open) open_ui=1; shift ;;
    -h | --help) usage 0 ;;
    *) echo "devnet: unknown argument $1" >&2; usage 2 >&2 ;;
  esac
done
[[ $peers =~ ^[0-9]+$ ]] || { echo "devnet: --peers wants a number" >&2; exit 2; }
bin=$(realpath "$bin")
p2pctl=$(dirname "$bin")/p2pctl
for tool in "$bin" "$p2pctl"; do
  [[ -x $tool ]] || { echo "devnet: $tool not found; build first (scripts/build.sh)" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "devnet: curl is needed (scripts/install-deps.sh)" >&2; exit 1; }

if ((fresh)) && [[ -d $dir ]]; then
  echo "devnet: removing $dir"
  rm -rf -- "$dir"
fi
mkdir -p "$dir"
dir=$(realpath "$dir")
instances=$dir/instances
logs=$dir/logs
mkdir -p "$instances" "$logs" "$dir/sync" "$dir/pids"

# Secrets, made once and kept only in files of mode 0600.
secret() {
  local file=$dir/$1
  if [[ ! -s $file ]]; then
    head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$file"
  fi
  chmod 600 "$file"
  cat "$file"
}
admin_token=$(secret admin-token)
LODESTASH_PASSPHRASE=$(secret passphrase)
export LODESTASH_PASSPHRASE

pids=()
names=()
stopping=0
stop_all() {
  ((stopping)) && return
  stopping=1
  echo
  echo "devnet: stopping"
  local i rc
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    rc=0
    wait "${pids[i]}" 2>/dev/null || rc=$?
    ((rc == 0)) || echo "devnet: ${names[i]} exited with status $rc; see $logs/${names[i]}.log" >&2
  done
  echo "devnet: stopped"
}
trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT

# wait_line FILE REGEX PID: waits until FILE has a line matching REGEX and
# prints it; fails when the process ends first or after two minutes.
wait_line() {
  local file=$1 re=$2 pid=$3 line
  for ((i = 0; i < 1200; i++)); do
    if line=$(grep -m1 -E "$re" "$file" 2>/dev/null); then
      printf '%s\n' "$line"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "devnet: process $pid ended; see $file:" >&2
      tail -n 20 "$file" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "devnet: timed out waiting for /$re/ in $file" >&2
  return 1
}

# start NAME LOG COMMAND...: runs a process in the background, output to LOG.
start() {
  local name=$1 log=$2
  shift 2
  : >"$log"
  "$@" >>"$log" 2>&1 </dev/null &
  pids+=($!)
  names+=("$name")
  echo "$!" >"$dir/pids/$name.pid"
}

# ---- the center ----
center_dir=$dir/center
center_args=(center -data "$center_dir" -http-port "$center_port" -unit-seconds 60 -grace-time 10
  -bootstrap-grant 1000000000 -grants-per-address-per-day 1000000 -grants-per-day 1000000
  -p2p-port $((base_port + 500)))
if [[ ! -f $center_dir/center.yaml ]]; then
  # The first start writes center.yaml; the admin token goes into that file
  # (0600) rather than onto a command line that every local user can read.
  start center "$logs/center.log" "$bin" "${center_args[@]}"
  wait_line "$logs/center.log" 'lodestash center: http://' "${pids[-1]}" >/dev/null
  kill -TERM "${pids[-1]}"
  wait "${pids[-1]}" || true
  unset 'pids[-1]' 'names[-1]'
  sed -i "s/^admin_token:.*/admin_token: \"$admin_token\"/" "$center_dir/center.yaml"
fi
start center "$logs/center.log" "$bin" "${center_args[@]}"
line=$(wait_line "$logs/center.log" 'lodestash center: http://' "${pids[-1]}")
center_url=$(sed -E 's#.*(http://[^/ ]+)/.*#\1#' <<<"$line")

# ---- the boxes ----
# make_box NAME PORT CONFIG-ARGS...: creates the instance once and points it
# at this run's center.
make_box() {
  local name=$1 port=$2
  shift 2
  if [[ ! -f $instances/$name/config.yaml ]]; then
    "$bin" init -instances-dir "$instances" -name "$name" -port "$port" >/dev/null </dev/null
    "$bin" config -instances-dir "$instances" -name "$name" "$@" >/dev/null
  fi
  local cfg=$instances/$name/config.yaml
  sed -i '/^center_url:/d' "$cfg"
  printf 'center_url: %s\n' "$center_url" >>"$cfg"
}

# run_box NAME: starts the box and, once it listens, sets box_id and
# box_addr (its loopback address).
run_box() {
  local name=$1 line
  start "$name" "$logs/$name.log" "$bin" run -instances-dir "$instances" -name "$name"
  line=$(wait_line "$logs/$name.log" "^\[$name\] peer id " "${pids[-1]}")
  box_id=$(sed -E 's/.*peer id ([^,]+),.*/\1/' <<<"$line")
  box_addr=$(grep -oE '/ip4/127\.0\.0\.1/tcp/[0-9]+' <<<"$line" | head -n1)
}

replicas=$((peers < 2 ? peers : 2))
((replicas > 0)) || replicas=1
make_box official "$base_port" -provide-folder "$instances/official/blocks" -capacity 20GB
for ((i = 1; i <= peers; i++)); do
  make_box "peer$i" $((base_port + i)) -provide-folder "$instances/peer$i/blocks" -capacity 10GB
done
make_box me $((base_port + peers + 1)) -sync-folder "$dir/sync" -replicas "$replicas"

# The official node first, then onto the center's roster under the signing
# key it announces in its own stat answer.
run_box official
official_id=$box_id
official_addr=$box_addr
stat=$("$p2pctl" dial "$official_addr/p2p/$official_id" /lodestash/1.0.0/stat '{}')
sign_b64=$(grep -oE 'sign_pub_key[^A-Za-z0-9+/=]+[A-Za-z0-9+/=]+' <<<"$stat" | grep -oE '[A-Za-z0-9+/=]+$' || true)
[[ -n $sign_b64 ]] || { echo "devnet: the official node announced no signing key: $stat" >&2; exit 1; }
official_pub=$(base64 -d <<<"$sign_b64" | od -An -v -tx1 | tr -d ' \n')
# The token reaches curl through a file descriptor, not its command line.
curl -fsS -X POST "$center_url/api/v1/admin/official-nodes" \
  -H @<(printf 'Authorization: Bearer %s\n' "$admin_token") -H 'Content-Type: application/json' \
  --data "{\"pubkey\":\"$official_pub\",\"peer_id\":\"$official_id\",\"multiaddrs\":[\"$official_addr\"]}" \
  >/dev/null

declare -A box_ids
for ((i = 1; i <= peers; i++)); do
  run_box "peer$i"
  box_ids[peer$i]=$box_id
done
# me runs behind its web UI, as a user's box does; it is unlocked through
# the UI with the passphrase (sent on standard input, not the command line).
me_port=$((base_port + peers + 1))
gui_args=(gui -data "$instances/me" -http-port "$ui_port" -p2p-port "$me_port" -center-url "$center_url")
((open_ui)) || gui_args+=(-no-browser)
start me "$logs/me.log" "$bin" "${gui_args[@]}"
line=$(wait_line "$logs/me.log" '^lodestash web UI: http://' "${pids[-1]}")
me_url=$(sed -E 's#^lodestash web UI: (http://[^ ]+/) .*#\1#' <<<"$line")
curl -fsS -X POST "${me_url}api/unlock" -H 'Content-Type: application/json' --data-binary @- \
  <<<"{\"passphrase\":\"$LODESTASH_PASSPHRASE\"}" >/dev/null
me_id=$(curl -fsS "${me_url}api/status" | grep -oE '"peer_id":"[^"]+"' | cut -d'"' -f4)

cat <<EOF

devnet is up ($dir)
  center         $center_url   admin console $center_url/admin (token in $dir/admin-token)
  official       $official_id   official node, 20GB
EOF
for ((i = 1; i <= peers; i++)); do
  printf '  %-14s %s   provider, 10GB\n' "peer$i" "${box_ids[peer$i]}"
done
cat <<EOF
  me             $me_id   your box, $replicas peer replica(s) per chunk
  web UI         $me_url   me's web UI (passphrase in $dir/passphrase)
drop files into  $dir/sync
fetch one back   LODESTASH_PASSPHRASE=\$(cat $dir/passphrase) $bin get -instances-dir $instances -name me -file NAME -out /tmp/NAME
logs             $logs/
Ctrl-C stops everything.
EOF

# Runs until Ctrl-C. A process that ends on its own (or is killed to see
# the network repair itself) is reported; the others go on.
set +e
declare -A reported
while :; do
  live=()
  for i in "${!pids[@]}"; do
    if kill -0 "${pids[i]}" 2>/dev/null; then
      live+=("${pids[i]}")
    elif [[ -z ${reported[$i]:-} ]]; then
      reported[$i]=1
      echo "devnet: ${names[i]} stopped; see $logs/${names[i]}.log" >&2
    fi
  done
  ((${#live[@]} > 0)) || exit 1
  wait -n "${live[@]}"
done
