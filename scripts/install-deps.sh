#!/usr/bin/env bash
# Installs every Debian package that building, testing and running qmhub-server
# needs. Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libsqlite3-dev sqlite3
  libpq-dev postgresql
  libnats-dev nats-server
  etcd-server etcd-client
  libyaml-cpp-dev nlohmann-json3-dev libssl-dev libcpp-httplib-dev
  libboost-dev libcurl4-openssl-dev libre2-dev libgit2-dev libarchive-dev
  libgoogle-perftools-dev google-perftools libcli11-dev libfmt-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev json-schema-test-suite
  tzdata ca-certificates mount util-linux coreutils e2fsprogs iproute2 curl jq python3 systemd
  xfsprogs btrfs-progs f2fs-tools dosfstools exfatprogs iptables nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
