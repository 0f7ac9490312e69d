# A small internet inside network namespaces, for tests of boxes behind NAT.
# Source this file; it defines functions and changes no state until
# `testbed_up` runs.
#
#   inet     a namespace holding the "internet" bridge (203.0.113.0/24)
#   relay    a public host, 203.0.113.10
#   rtra     NAT router: wan 203.0.113.2, lan 10.0.1.1/24
#   a        a private host behind rtra, 10.0.1.2
#   rtrb     NAT router: wan 203.0.113.3, lan 10.0.2.1/24
#   b        a private host behind rtrb, 10.0.2.2
#
# The routers masquerade what leaves on their wan side and drop unsolicited
# packets coming in (as home routers do), so only connections a private host
# opened, or a simultaneous open, pass. `testbed_up cone` keeps source ports
# (endpoint-independent mapping: what hole punching needs); `testbed_up
# symmetric` picks a random port per connection, which hole punching cannot
# pass. Addresses come from the documentation and private ranges and exist
# only inside the namespaces.
#
# Every name carries this shell's PID, so parallel runs do not collide, and
# `testbed_down` (installed as an EXIT trap by `testbed_up`) removes all of it,
# including after a failure.

TB_PREFIX="ls$$"
TB_NAMESPACES=()

tb_ns() { echo "${TB_PREFIX}-$1"; }

# in_ns NAME CMD...: runs CMD inside the namespace of host NAME.
in_ns() {
  local ns
  ns=$(tb_ns "$1")
  shift
  ip netns exec "$ns" "$@"
}

# testbed_can_run: succeeds when namespaces and nftables can be used here;
# otherwise prints why on stderr.
testbed_can_run() {
  if [[ $(id -u) != 0 ]]; then
    echo "network namespaces need root (running as uid $(id -u))" >&2
    return 1
  fi
  if ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
    echo "the ip and nft commands are needed (iproute2, nftables)" >&2
    return 1
  fi
  local probe="${TB_PREFIX}-probe"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "this machine does not allow creating network namespaces" >&2
    return 1
  fi
  local ok=0
  ip netns exec "$probe" nft list tables >/dev/null 2>&1 || ok=1
  ip netns del "$probe"
  if [[ $ok != 0 ]]; then
    echo "nftables does not work inside a network namespace here" >&2
    return 1
  fi
}

tb_add_ns() {
  local ns
  ns=$(tb_ns "$1")
  ip netns add "$ns"
  TB_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
}

# tb_link HOST_A IF_A HOST_B IF_B: a veth pair between two namespaces.
tb_link() {
  ip -n "$(tb_ns "$1")" link add "$2" type veth peer name "$4" netns "$(tb_ns "$3")"
  ip -n "$(tb_ns "$1")" link set "$2" up
  ip -n "$(tb_ns "$3")" link set "$4" up
}

# tb_router NAME WAN_IP LAN_NET(x.y.z) HOST MODE
tb_router() {
  local r=$1 wan=$2 lan=$3 host=$4 mode=$5
  tb_add_ns "$r"
  tb_add_ns "$host"
  tb_link inet "v-$r" "$r" wan
  ip -n "$(tb_ns inet)" link set "v-$r" master br0
  ip -n "$(tb_ns "$r")" addr add "$wan/24" dev wan
  tb_link "$r" lan "$host" eth0
  ip -n "$(tb_ns "$r")" addr add "$lan.1/24" dev lan
  ip -n "$(tb_ns "$host")" addr add "$lan.2/24" dev eth0
  ip -n "$(tb_ns "$host")" route add default via "$lan.1"
  in_ns "$r" sysctl -qw net.ipv4.ip_forward=1
  local masq="masquerade"
  [[ $mode == symmetric ]] && masq="masquerade random"
  in_ns "$r" nft -f - <<EOF
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" $masq
  }
}
table ip filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
}
EOF
}

# testbed_up cone|symmetric: builds the network and installs the cleanup trap.
testbed_up() {
  local mode=${1:-cone}
  trap testbed_down EXIT
  trap 'exit 130' INT TERM
  tb_add_ns inet
  ip -n "$(tb_ns inet)" link add br0 type bridge
  ip -n "$(tb_ns inet)" link set br0 up
  tb_add_ns relay
  tb_link inet v-relay relay eth0
  ip -n "$(tb_ns inet)" link set v-relay master br0
  ip -n "$(tb_ns relay)" addr add 203.0.113.10/24 dev eth0
  tb_router rtra 203.0.113.2 10.0.1 a "$mode"
  tb_router rtrb 203.0.113.3 10.0.2 b "$mode"
}

# Processes started with tb_spawn are killed by testbed_down.
TB_PIDS=()
TB_WORK=""

# tb_spawn HOST NAME CMD...: runs CMD in HOST's namespace in the background,
# its stdout in $TB_WORK/NAME.out and stderr in $TB_WORK/NAME.err.
tb_spawn() {
  local host=$1 name=$2
  shift 2
  in_ns "$host" "$@" >"$TB_WORK/$name.out" 2>"$TB_WORK/$name.err" &
  TB_PIDS+=($!)
}

testbed_down() {
  local p
  for p in "${TB_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${TB_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  TB_PIDS=()
  local ns
  for ns in "${TB_NAMESPACES[@]}"; do
    # Anything still running inside goes with the namespace.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  TB_NAMESPACES=()
  [[ -n $TB_WORK ]] && rm -rf "$TB_WORK"
  TB_WORK=""
}

# tb_wait_line FILE PATTERN SECONDS: waits until FILE has a line matching the
# extended regular expression PATTERN (woken by inotify on each write) and
# prints that line; fails after SECONDS.
tb_wait_line() {
  local file=$1 pattern=$2 limit=$3 line
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    line=$(grep -E -m1 -- "$pattern" "$file" 2>/dev/null) && { echo "$line"; return 0; }
    inotifywait -qq -t 1 -e modify -e close_write "$file" 2>/dev/null
  done
  return 1
}
