#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Safe to run again; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libssl-dev libboost1.81-dev libboost-url1.81-dev liblmdb-dev
  nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev
  libprotobuf-dev protobuf-compiler libminiupnpc-dev libnatpmp-dev
  libzip-dev zipcmp zipmerge ziptool libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl
)
# Test-only extras: Node.js for the libp2p interop peer, Chromium for page tests
# (with a Chinese font, so the pages' Chinese texts render in screenshots),
# iproute2, nftables and inotify-tools for the NAT testbed built of network
# namespaces.
if [[ "${1:-}" == "--with-test-tools" ]]; then
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
  packages+=(chromium fonts-wqy-microhei iproute2 nftables inotify-tools)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "install-deps: everything is installed"
  exit 0
fi

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
