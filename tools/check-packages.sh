#!/usr/bin/env bash
# Builds the Debian packages of a built tree with CPack and checks them
# without installing them on this machine: names, computed dependencies,
# contents, and that the daemon unpacked into a throwaway root runs.
#
#   bash tools/check-packages.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
fail() { echo "check-packages: $*"; exit 1; }

expect_files() {
  local deb=$1; shift
  local listing
  listing=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
  for f in "$@"; do
    grep -qx "./usr/local/quenzar/$f" <<<"$listing" || fail "$(basename "$deb") lacks $f"
  done
}

daemon=$(ls "$work"/out/qzup2d_*.deb) || fail "no qzup2d package"
lib=$(ls "$work"/out/libwebdb0_*.deb) || fail "no libwebdb0 package"
dev=$(ls "$work"/out/libwebdb-dev_*.deb) || fail "no libwebdb-dev package"

expect_files "$daemon" sbin/qzup2d etc/qzup2d.conf etc/snmp/qzup2d-snmp.conf \
  lib/systemd/system/qzup2d.service share/man/man8/qzup2d.8
expect_files "$lib" lib/libwebdb.so.0
expect_files "$dev" include/libwebdb.h lib/libwebdb.a lib/libwebdb.so lib/pkgconfig/libwebdb.pc

dpkg-deb --field "$daemon" Depends | grep -q 'libcurl4' || fail "qzup2d: dependencies not computed"
dpkg-deb --field "$lib" Depends | grep -q 'libssl3' || fail "libwebdb0: dependencies not computed"
dpkg-deb --ctrl-tarfile "$daemon" | tar -t | grep -q conffiles || fail "qzup2d: no conffiles"

dpkg -x "$daemon" "$work/root"
"$work/root/usr/local/quenzar/sbin/qzup2d" --version | grep -q '^qzup2d ' || fail "daemon does not run"
grep -q '^ExecStart=/usr/local/quenzar/sbin/qzup2d$' \
  "$work/root/usr/local/quenzar/lib/systemd/system/qzup2d.service" || fail "unit names another root"
echo "packages: $(cd "$work/out" && ls *.deb | tr '\n' ' ')"
