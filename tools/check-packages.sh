#!/usr/bin/env bash
# Builds the Debian packages of a built tree with CPack and checks them:
# names, computed dependencies, contents and modes, stripped and hardened
# binaries with their -dbgsym packages, a synopsis of each package's own,
# and lintian (a tag that is not overridden in dist/deb/*.lintian-overrides
# fails at error and warning level).
#
# Then, as root on a machine that has neither the packages nor the install
# root /usr/local/quenzar (CI's throwaway machine), a real dpkg cycle:
# install (the unit enabled through deb-systemd-helper, the man page on the
# man path, systemd-analyze verify of the installed unit), one run of the
# installed daemon against the reference server, an upgrade to a version
# one step up, remove and purge, after which only the file the daemon
# synchronised is left under the root. systemd does not run here, so the
# maintainer scripts' deb-systemd-invoke calls are checked in their text.
# Whatever fails, the packages are purged and the root removed.
# QZ_DPKG_CYCLE=no skips the cycle.
#
#   bash tools/check-packages.sh BUILD_DIR
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
root=/usr/local/quenzar
r=${root#/}
unit=/lib/systemd/system/qzup2d.service
wants=/etc/systemd/system/multi-user.target.wants/qzup2d.service
packages=(qzup2d libwebdb-dev libwebdb0)
cycle=no # the dpkg cycle owns the machine's packages and install root
server_pid=""
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -KILL "$daemon_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "$cycle" = yes ]; then
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$root"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-packages: $*"; exit 1; }
# Waits up to $2 seconds for the shell condition $1.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)

daemon=$(ls "$work"/out/qzup2d_*.deb) || fail "no qzup2d package"
lib=$(ls "$work"/out/libwebdb0_*.deb) || fail "no libwebdb0 package"
dev=$(ls "$work"/out/libwebdb-dev_*.deb) || fail "no libwebdb-dev package"
for ddeb in "$work"/out/qzup2d-dbgsym_*.ddeb "$work"/out/libwebdb0-dbgsym_*.ddeb; do
  [ -f "$ddeb" ] || fail "no debug symbol package $(basename "$ddeb")"
  dpkg-deb --info "$ddeb" md5sums | grep -v '^[0-9a-f]\{32\}  usr/lib/debug/\.build-id/' &&
    fail "$(basename "$ddeb"): md5sums name other paths"
done

# Paths without the leading slash.
expect_files() {
  local deb=$1; shift
  local listing
  listing=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
  for f in "$@"; do
    grep -qx "./$f" <<<"$listing" || fail "$(basename "$deb") lacks /$f"
  done
}
expect_files "$daemon" "$r/sbin/qzup2d" "$r/etc/qzup2d.conf" "$r/etc/snmp/qzup2d-snmp.conf" \
  "$r/lib/systemd/system/qzup2d.service" "$r/share/man/man8/qzup2d.8" \
  "$r/share/snmp/mibs/QZUP2D-MIB.txt" "${unit#/}" usr/share/man/man8/qzup2d.8.gz \
  usr/share/doc/qzup2d/copyright usr/share/doc/qzup2d/changelog.gz
expect_files "$lib" "$r/lib/libwebdb.so.0" usr/share/doc/libwebdb0/copyright \
  usr/share/doc/libwebdb0/changelog.gz
expect_files "$dev" "$r/include/libwebdb.h" "$r/lib/libwebdb.a" "$r/lib/libwebdb.so" \
  "$r/lib/pkgconfig/libwebdb.pc" usr/share/doc/libwebdb-dev/copyright \
  usr/share/doc/libwebdb-dev/changelog.gz
dpkg-deb --contents "$daemon" >"$work/contents"
grep -q "^-rw-r----- root/root .* ./$r/etc/qzup2d.conf$" "$work/contents" ||
  fail "qzup2d: etc/qzup2d.conf is not root:root 0640"

dpkg-deb --field "$daemon" Depends | grep 'libcurl4' >/dev/null || fail "qzup2d: dependencies not computed"
dpkg-deb --field "$daemon" Depends | grep 'init-system-helpers' >/dev/null ||
  fail "qzup2d: does not depend on init-system-helpers"
dpkg-deb --field "$lib" Depends | grep 'libssl3' >/dev/null || fail "libwebdb0: dependencies not computed"
dpkg-deb --ctrl-tarfile "$daemon" | tar -t >"$work/control"
for f in conffiles postinst prerm postrm; do
  grep -qx "./$f" "$work/control" || fail "qzup2d: no $f"
done
for deb in "$daemon" "$lib" "$dev"; do dpkg-deb --field "$deb" Description | head -n 1; done |
  sort | uniq -d | grep . && fail "packages share a synopsis"

# Stripped and hardened: read-only relocations bound at start, checked
# buffer functions.
dpkg -x "$daemon" "$work/root"
dpkg -x "$lib" "$work/root"
for bin in "$work/root/$r/sbin/qzup2d" "$work/root/$r/lib/libwebdb.so.0"; do
  name=$(basename "$bin")
  file -L "$bin" | grep ', stripped' >/dev/null || fail "$name is not stripped"
  readelf -lW "$bin" | grep GNU_RELRO >/dev/null || fail "$name: no RELRO"
  readelf -dW "$bin" | grep -E 'BIND_NOW|FLAGS.*NOW' >/dev/null || fail "$name: not bound now"
  readelf -W --dyn-syms "$bin" | grep '__[a-z0-9_]*_chk' >/dev/null || fail "$name: not fortified"
done
"$work/root/$r/sbin/qzup2d" --version | grep '^qzup2d ' >/dev/null || fail "daemon does not run"
grep -q "^ExecStart=$root/sbin/qzup2d$" "$work/root/$unit" || fail "unit names another root"

lintian -I --fail-on error,warning "$daemon" "$lib" "$dev" >"$work/lintian" 2>&1 || {
  cat "$work/lintian"
  fail "lintian: tags neither fixed nor overridden (dist/deb/*.lintian-overrides)"
}
grep -v '^running with root privileges' "$work/lintian" || true

echo "packages: $(cd "$work/out" && ls *.deb *.ddeb | tr '\n' ' ')"

# --- the dpkg cycle ---------------------------------------------------------
if [ "$(id -u)" -ne 0 ] || [ "${QZ_DPKG_CYCLE:-yes}" = no ]; then
  echo "check-packages: dpkg install cycle skipped (not root, or QZ_DPKG_CYCLE=no)"
  exit 0
fi
for p in "${packages[@]}"; do
  ! dpkg -s "$p" >/dev/null 2>&1 || fail "$p is known to dpkg here: the dpkg cycle needs a machine without it"
done
[ ! -e "$root" ] || fail "$root exists: the dpkg cycle needs a machine without it"
cycle=yes
export DEBIAN_FRONTEND=noninteractive
run_dpkg() {
  dpkg --force-confdef --force-confold "$@" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg $*"; }
}

run_dpkg -i "$daemon" "$lib" "$dev"
[ "$(readlink "$wants")" = "$unit" ] || fail "installing did not enable the unit ($wants)"
[ "$(stat -c '%U:%G %a' "$root/etc/qzup2d.conf")" = "root:root 640" ] ||
  fail "installed etc/qzup2d.conf is not root:root 0640"
[ "$(man -w qzup2d)" = /usr/share/man/man8/qzup2d.8.gz ] || fail "man qzup2d does not find the page"
systemd-analyze verify "$unit" >"$work/verify" 2>&1 || { cat "$work/verify"; fail "unit rejected"; }
info=/var/lib/dpkg/info
grep -q '^ *deb-systemd-invoke start qzup2d.service' "$info/qzup2d.postinst" &&
  grep -q '^ *deb-systemd-invoke restart qzup2d.service' "$info/qzup2d.postinst" &&
  grep -q '^ *deb-systemd-invoke stop qzup2d.service' "$info/qzup2d.prerm" ||
  fail "the maintainer scripts do not start, restart and stop the unit with deb-systemd-invoke"

# One run of the installed daemon, as the unit runs it, synchronising one
# file into etc/ from the reference server; its SNMP agent on a free port.
mkdir "$work/served"
echo "served by the reference server" >"$work/served/filter.conf"
python3 "$top/tools/webdb_server.py" --port 0 --log "$work/server.log" \
  --file filter="$work/served/filter.conf" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
wait_for '[ -s "$work/server.out" ]' 20 || { cat "$work/server.err"; fail "server did not start"; }
port=$(head -n 1 "$work/server.out" | tr -dc '0-9')
snmp_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -i "s/^agentaddress .*/agentaddress udp:127.0.0.1:$snmp_port/" "$root/etc/snmp/qzup2d-snmp.conf"
conf="$root/etc/qzup2d.conf"
{
  echo "webdb_url http://127.0.0.1:$port/webadmin/webdb/download.php?api="
  echo "webdb_applysettingscheck_web_totaltime 2000"
  echo "update_instance filter etc/filter.conf"
  cat "$conf"
} >"$work/conf" && cat "$work/conf" >"$conf"
(cd "$root/bin" && exec env QZ_PATH="$root" SNMPCONFPATH="$root/etc/snmp" \
  SNMP_PERSISTENT_DIR="$root/var/lib/snmp" "$root/sbin/qzup2d" 2>"$work/daemon.err") &
daemon_pid=$!
wait_for '[ -f "$root/etc/filter.conf" ]' 30 || fail "the installed daemon did not install its file"
wait_for 'grep -q "Update pass 1" "$root/logs/qzup2d_message.log" 2>/dev/null' 10 ||
  fail "the installed daemon wrote no message log"
kill -TERM "$daemon_pid"
wait_for '! kill -0 "$daemon_pid" 2>/dev/null' 60 || fail "the installed daemon did not stop"
wait "$daemon_pid" || fail "the installed daemon exited with status $?"
daemon_pid=""
kill -TERM "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
! grep -q "readable by other users" "$root/logs/qzup2d_error.log" 2>/dev/null ||
  fail "the installed configuration is reported readable by other users"
for f in logs/qzup2d_message.log var/run/qzup2d.qzup2d.conf var/lib/qzup2d/filter.cache; do
  [ -e "$root/$f" ] || fail "the installed daemon did not write $f"
done

# An upgrade: the same daemon, one version up.
version=$(dpkg-deb --field "$daemon" Version)
(cd "$build" && cpack -G DEB -R "$version.1" -D CPACK_COMPONENTS_ALL=daemon \
  -D CPACK_DEBIAN_DEBUGINFO_PACKAGE=OFF -B "$work/next" >/dev/null)
run_dpkg -i "$work"/next/qzup2d_"$version".1_*.deb
[ "$(dpkg-query -W -f='${Version}' qzup2d)" = "$version.1" ] || fail "upgrade not installed"
grep -q "^update_instance filter etc/filter.conf$" "$conf" || fail "upgrade replaced the edited configuration"
[ "$(readlink "$wants")" = "$unit" ] || fail "upgrade lost the enable link"

run_dpkg --remove "${packages[@]}"
[ ! -e "$root/sbin/qzup2d" ] && [ ! -e "$unit" ] || fail "remove left the daemon or its unit"
[ -f "$conf" ] && [ -f "$root/logs/qzup2d_message.log" ] || fail "remove took what purge takes"

run_dpkg --purge "${packages[@]}"
for p in "${packages[@]}"; do
  ! dpkg -s "$p" >/dev/null 2>&1 || fail "$p still known to dpkg after purge"
done
[ ! -e "$wants" ] && [ ! -L "$wants" ] && [ ! -L /etc/systemd/system/qzup2d.service ] ||
  fail "purge left the unit's enable or mask link"
! ls /var/lib/systemd/deb-systemd-helper-enabled/ /var/lib/systemd/deb-systemd-helper-masked/ \
  2>/dev/null | grep qzup2d >/dev/null || fail "purge left deb-systemd-helper state"
left=$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./etc ./etc/filter.conf " ] ||
  fail "purge left more than the synchronised file under $root: $left"
echo "dpkg install, upgrade to $version.1, remove, purge: under $root only $left"
