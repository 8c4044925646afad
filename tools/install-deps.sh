#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Does nothing slow when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libsnmp-dev snmp smitools
  libseccomp-dev
  googletest libgtest-dev libbenchmark-dev
  libspdlog-dev
  python3 curl openssl valgrind strace
  rsync
  logrotate
  dpkg-dev
  lintian man-db init-system-helpers file systemd
  prometheus prometheus-node-exporter
  nginx-light tinyproxy-bin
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
# Services of the installed packages (nginx) stay stopped: the tests run
# their own instances. A policy-rc.d already in place is left alone.
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
  "${sudo_cmd[@]}" sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy"
  own_policy=yes
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [ -n "$own_policy" ]; then
  "${sudo_cmd[@]}" rm -f "$policy"
  trap - EXIT
fi
