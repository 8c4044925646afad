#!/usr/bin/env bash
# Installs the dependencies, builds and installs the daemon into a temporary
# install root, and runs it in the foreground on the bundled example
# configuration: one update pass at start-up, one more on SIGHUP, then an
# orderly shutdown on SIGTERM. Prints what the daemon reported and the
# running-configuration dump it wrote.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/install-deps.sh"

build=${QZ_DEMO_BUILD:-"$top/build-demo"}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

demo=$(mktemp -d /tmp/qzup2d-demo.XXXXXX)
trap 'rm -rf "$demo"' EXIT
root="$demo/quenzar"            # install root (QZ_PATH)
work="$demo/quenzar/bin"        # working directory: ../logs, ../var relative to it
cmake --install "$build" --prefix "$root" >/dev/null
mkdir -p "$root/etc" "$root/var/run" "$root/var/lib/qzd/config" "$root/logs" "$work"
cp "$top/dist/qzup2d.conf" "$root/etc/qzup2d.conf"

# The embedded SNMP agent: a configuration of the demo's own (loopback,
# port 16161), never the machine's, and its state in the demo root.
snmp="$root/etc/snmp"
mkdir -p "$snmp/persist"
printf 'agentaddress udp:127.0.0.1:16161\nrocommunity public 127.0.0.1\n' >"$snmp/qzup2d-snmp.conf"
echo "mibs :" >"$snmp/snmp.conf"
export SNMPCONFPATH="$snmp" SNMP_PERSISTENT_DIR="$snmp/persist"

echo "=== starting $root/sbin/qzup2d in the foreground (QZ_PATH=$root)"
cd "$work"
QZ_PATH="$root" "$root/sbin/qzup2d" &
pid=$!
sleep 2
echo "=== its SNMP counters (snmpwalk of 127.0.0.1:16161)"
snmpwalk -v2c -c public -On 127.0.0.1:16161 .1.3.6.1.4.1 || true
echo "=== SIGHUP: one more update pass"
kill -HUP "$pid"
sleep 2
echo "=== SIGTERM: orderly shutdown"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "=== exit status $status"
echo "=== running-configuration dump ($root/var/run/qzup2d.qzup2d.conf):"
cat "$root/var/run/qzup2d.qzup2d.conf" 2>/dev/null || echo "(none)"
exit "$status"
