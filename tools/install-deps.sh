#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Does nothing slow when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libsnmp-dev snmp
  googletest libgtest-dev libbenchmark-dev
  libspdlog-dev
  python3 curl openssl valgrind strace
  logrotate
  libsystemd-dev dpkg-dev
  prometheus prometheus-node-exporter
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

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
