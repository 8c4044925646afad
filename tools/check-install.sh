#!/usr/bin/env bash
# Installs a built tree into a fresh temporary root, as an operator would,
# and checks the layout: the runtime and cache directories, the unit naming
# that root, the configuration installed once and never over an operator's
# edit, and a configuration check that passes on what was installed.
#
#   bash tools/check-install.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/quenzar"
fail() { echo "check-install: $*"; exit 1; }

cmake --install "$build" --prefix "$root" >/dev/null
for d in bin logs var/run var/lib/qzup2d var/lib/qzd/config etc/snmp; do
  [ -d "$root/$d" ] || fail "no $d"
done
[ "$(stat -c %a "$root/var/lib/qzd/config")" = 700 ] || fail "the check's cache is not 0700"
[ "$(stat -c %a "$root/var/lib/qzup2d")" = 711 ] || fail "the answer cache is not 0711"
unit="$root/lib/systemd/system/qzup2d.service"
grep -qx "ExecStart=$root/sbin/qzup2d" "$unit" || fail "unit does not start $root/sbin/qzup2d"
grep -qx "WorkingDirectory=$root/bin" "$unit" || fail "unit works elsewhere"
grep -qx "Environment=QZ_PATH=$root" "$unit" || fail "unit sets another QZ_PATH"
grep -qx "Type=notify" "$unit" || fail "unit is not Type=notify"
# The unit's Documentation= names the man page, which this root's man
# directory holds.
if command -v systemd-analyze >/dev/null; then
  MANPATH="$root/share/man" systemd-analyze verify "$unit" >"$work/verify" 2>&1 ||
    { cat "$work/verify"; fail "unit rejected"; }
fi
[ "$(stat -c '%a' "$root/etc/qzup2d.conf")" = 640 ] || fail "etc/qzup2d.conf is not mode 0640"
[ -f "$root/share/snmp/mibs/QZUP2D-MIB.txt" ] || fail "no MIB"
# The packages' files outside the root (tools/check-packages.sh) stay there.
! grep -v "^$root/" "$build/install_manifest.txt" || fail "installed files outside $root"
grep -qx "webdb_diskcache_directory $root/var/lib/qzup2d/" "$root/etc/qzup2d.conf" ||
  fail "installed configuration does not name the cache under the root"
(cd "$root/bin" && QZ_PATH="$root" "$root/sbin/qzup2d" --check-config) ||
  fail "installed configuration does not pass --check-config"

echo "# the operator's edit" >>"$root/etc/qzup2d.conf"
cmake --install "$build" --prefix "$root" >/dev/null
tail -n 1 "$root/etc/qzup2d.conf" | grep -qx "# the operator's edit" || fail "configuration replaced"
echo "install layout under $root checked"
