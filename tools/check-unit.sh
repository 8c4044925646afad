#!/usr/bin/env bash
# Checks the systemd unit of a built tree: the unit as `cmake --install`
# writes it passes `systemd-analyze verify`, and both that one and the
# Debian package's (BUILD_DIR/dist/deb/qzup2d.service) have an exposure
# level of at most 2.5 in `systemd-analyze security --offline=yes`, which
# reads the unit file alone and needs no running systemd. The score is
# printed; above the limit the check fails with the settings that count.
#
#   bash tools/check-unit.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
limit=2.5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-unit: $*"; exit 1; }
command -v systemd-analyze >/dev/null || fail "no systemd-analyze (package systemd)"

root="$work/quenzar"
cmake --install "$build" --prefix "$root" >/dev/null
installed="$root/lib/systemd/system/qzup2d.service"
packaged="$build/dist/deb/qzup2d.service"
[ -f "$packaged" ] || fail "no $packaged"

# verify loads the unit as the service manager would: every setting known
# and well-formed, ExecStart= executable, the man page of Documentation=
# there. It runs offline; where it wants a running manager, it is skipped.
if MANPATH="$root/share/man" systemd-analyze verify "$installed" >"$work/verify" 2>&1 &&
   [ ! -s "$work/verify" ]; then
  echo "systemd-analyze verify: clean"
elif grep -qi -E 'connect to bus|not been booted with systemd' "$work/verify"; then
  echo "systemd-analyze verify needs a running systemd here: skipped"
else
  cat "$work/verify"
  fail "systemd-analyze verify rejects the unit"
fi

# --threshold counts in tenths: 25 is 2.5.
threshold=$(awk -v l="$limit" 'BEGIN { printf "%d", l * 10 + 0.5 }')
for unit in "$installed" "$packaged"; do
  label=${unit#"$root/"}; label=${label#"$build/"}
  if systemd-analyze security --offline=yes --threshold="$threshold" "$unit" >"$work/security" 2>&1;
  then ok=yes; else ok=no; fi
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security")
  [ -n "$score" ] || { cat "$work/security"; fail "no exposure level for $unit"; }
  echo "exposure level ${score} (at most ${limit}): $label"
  if [ "$ok" != yes ]; then
    grep '✗' "$work/security" || true
    fail "$label: exposure level $score is above $limit"
  fi
done
