#!/usr/bin/env bash
# Boxes behind NAT, in a small internet made of network namespaces
# (netns.sh): a public relay and two hosts behind their own NAT routers.
#
#   nat_test.sh P2PCTL punch      relayed, then hole-punched; 64 MiB direct
#   nat_test.sh P2PCTL symmetric  hole punching cannot pass: stays relayed
#   nat_test.sh P2PCTL autonat    the public host is public, the others private
#   nat_test.sh P2PCTL punchtime [N [same]]  N hole punches (default 20): the
#                                 median time from relayed to direct, and
#                                 how many succeeded (a measurement)
#
# Skips (exit 77) with the reason where namespaces cannot be made here.
set -uo pipefail

p2pctl=$(realpath "$1")
scenario=$2
here=$(dirname "$(realpath "$0")")
# shellcheck source=netns.sh
source "$here/netns.sh"

if ! why=$(testbed_can_run 2>&1); then
  echo "SKIP: $why"
  exit 77
fi
if ! command -v inotifywait >/dev/null; then
  echo "inotifywait is needed (inotify-tools)" >&2
  exit "${LODESTASH_SKIP_CODE:-77}"
fi

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$TB_WORK"/*; do
    [[ -s $f ]] || continue
    echo "--- $(basename "$f") (last lines)" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}

field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" | head -1; }

# Fixed identities, so the addresses are known before anything starts.
relay_seed=0101010101010101010101010101010101010101010101010101010101010101
a_seed=0202020202020202020202020202020202020202020202020202020202020202
b_seed=0303030303030303030303030303030303030303030303030303030303030303

# start_relay [ARGS...]: the public host, serving as a relay; sets $relay_addr.
start_relay() {
  tb_spawn relay relay "$p2pctl" listen --port 4001 --seed "$relay_seed" --relay-service "$@"
  local line
  line=$(tb_wait_line "$TB_WORK/relay.out" '"event":"listening"' 60) || fail "relay did not start"
  relay_addr="/ip4/203.0.113.10/tcp/4001/p2p/$(field peerId <<<"$line")"
}

# start_private HOST SEED [ARGS...]: a host behind NAT holding a reservation
# on the relay; sets $circuit_addr to its address through the relay.
start_private() {
  local host=$1 seed=$2
  shift 2
  tb_spawn "$host" "$host" "$p2pctl" listen --port 4001 --seed "$seed" --relay "$relay_addr" "$@"
  local listening reserved
  listening=$(tb_wait_line "$TB_WORK/$host.out" '"event":"listening"' 60) || fail "$host did not start"
  reserved=$(tb_wait_line "$TB_WORK/$host.out" '"event":"reserved"' 60) || fail "$host got no reservation"
  circuit_addr=$(grep -o '"/ip4/203\.0\.113\.10/[^"]*p2p-circuit"' <<<"$reserved" | head -1 | tr -d '"')
  [[ -n $circuit_addr ]] || fail "$host's reservation names no circuit address: $reserved"
  circuit_addr="$circuit_addr/p2p/$(field peerId <<<"$listening")"
}

scenario_punch() {
  testbed_up cone
  TB_WORK=$(mktemp -d "${TMPDIR:-/tmp}/lodestash-nat.XXXXXX")
  start_relay
  start_private a "$a_seed"
  # b reaches a through the relay; the stream waits for the direct
  # connection that hole punching makes, so 64 MiB never ride the relay.
  local out
  out=$(in_ns b timeout 180 "$p2pctl" send "$circuit_addr" /sha256/1.0.0 --mib 64 --seed "$b_seed" \
        2>"$TB_WORK/b.err") || fail "send through NAT failed: $out"
  local sent got
  sent=$(field sha256 <<<"$out")
  got=$(grep -o 'sha256\\":\\"[0-9a-f]*' <<<"$out" | sed 's/.*"//')
  [[ -n $sent && $sent == "$got" ]] || fail "hash mismatch: sent $sent, received $got"
  tb_wait_line "$TB_WORK/a.out" '"event":"direct"' 30 >/dev/null ||
    fail "a never reported a direct connection"
  echo "ok: 64 MiB over a hole-punched connection, sha256 $sent"
}

scenario_symmetric() {
  testbed_up symmetric
  TB_WORK=$(mktemp -d "${TMPDIR:-/tmp}/lodestash-nat.XXXXXX")
  start_relay
  start_private a "$a_seed"
  # A small exchange fits the relay's limits and works relayed.
  local out
  out=$(in_ns b timeout 120 "$p2pctl" send "$circuit_addr" /sha256/1.0.0 --kib 16 --allow-limited \
        --seed "$b_seed" 2>"$TB_WORK/b.err") || fail "small exchange over the relay failed: $out"
  # 64 MiB exceed them: a clear failure, not a hang or a false success.
  if out=$(in_ns b timeout 120 "$p2pctl" send "$circuit_addr" /sha256/1.0.0 --mib 64 \
           --seed "$b_seed" 2>"$TB_WORK/b2.err"); then
    fail "64 MiB claimed to pass a relay-only path: $out"
  fi
  grep -q '"event":"error"' <<<"$out" || fail "no clear error for the relay-only path: $out"
  if grep -q '"event":"direct"' "$TB_WORK/a.out"; then fail "hole punching passed a symmetric NAT"; fi
  echo "ok: relayed under a symmetric NAT, large transfer refused clearly"
}

scenario_autonat() {
  testbed_up cone
  TB_WORK=$(mktemp -d "${TMPDIR:-/tmp}/lodestash-nat.XXXXXX")
  # The test network's addresses are not internet addresses: AutoNAT is told
  # to take them as such.
  local autonat=(--autonat --autonat-private --autonat-boot 1s)
  start_relay "${autonat[@]}"
  # A second public host, so the relay has someone to ask who can reach it.
  tb_spawn relay pub2 "$p2pctl" listen --port 4002 --relay "$relay_addr" "${autonat[@]}"
  start_private a "$a_seed" "${autonat[@]}"
  start_private b "$b_seed" "${autonat[@]}"
  tb_wait_line "$TB_WORK/a.out" '"event":"reachability".*"private"' 120 >/dev/null ||
    fail "a was not found private"
  tb_wait_line "$TB_WORK/b.out" '"event":"reachability".*"private"' 120 >/dev/null ||
    fail "b was not found private"
  tb_wait_line "$TB_WORK/relay.out" '"event":"reachability".*"public"' 120 >/dev/null ||
    fail "the relay was not found public"
  echo "ok: the relay is public, the NATed hosts private"
}

# Each try is a fresh process on b (a fresh port and NAT mapping) that
# reaches a through the relay and sends 1 KiB once the connection is direct;
# its direct event says how long the punch took after the relayed
# connection came up. Each try is a new identity (a first contact) unless
# the second argument is "same", which reuses b's identity, so a knows
# addresses of b from the try before.
scenario_punchtime() {
  local tries=${1:-20} identity=${2:-new}
  testbed_up cone
  TB_WORK=$(mktemp -d "${TMPDIR:-/tmp}/lodestash-nat.XXXXXX")
  start_relay
  start_private a "$a_seed"
  local rtt
  if command -v ping >/dev/null; then
    rtt=$(in_ns b ping -c 5 -i 0.2 -q 203.0.113.10 | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
  fi
  local i ok=0 times=()
  for ((i = 1; i <= tries; i++)); do
    local out ms
    local who=()
    [[ $identity == same ]] && who=(--seed "$b_seed")
    out=$(in_ns b timeout 60 "$p2pctl" send "$circuit_addr" /sha256/1.0.0 --kib 1 "${who[@]}" \
          2>>"$TB_WORK/b.err") || true
    ms=$(grep '"event":"direct"' <<<"$out" | sed -n 's/.*"ms":\([0-9.e+-]*\).*/\1/p' | head -1)
    if [[ -n $ms ]] && grep -q '"sha256"' <<<"$out"; then
      ok=$((ok + 1))
      times+=("$ms")
    fi
  done
  local median="-"
  if ((${#times[@]} > 0)); then
    median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}')
  fi
  echo "punches: $ok of $tries succeeded; median relayed-to-direct ${median} ms; b-to-relay RTT ${rtt:-?} ms"
  echo "times (ms): ${times[*]}"
  ((ok > 0)) || fail "no hole punch succeeded"
}

case $scenario in
  punch | symmetric | autonat) "scenario_$scenario" ;;
  punchtime) scenario_punchtime "${3:-20}" "${4:-new}" ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
