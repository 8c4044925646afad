#!/usr/bin/env bash
# The daemon's main job on its bundled defaults, for a person to watch:
# installs the dependencies, builds and installs qzup2d into a temporary
# install root, starts the reference web database server on a sample tree
# (tools/demo-tree: two files and a directory with a subdirectory), runs
# qzup2d in the foreground, shows what it installed, its log lines and its
# SNMP counters, then applies settings on the server after changing a file
# there, shows the daemon picking the change up, and stops it with SIGTERM.
#
#   bash tools/demo.sh
#   QZ_DEMO_BUILD=DIR bash tools/demo.sh   reuse (or make) a build in DIR
#   QZ_DEMO_STAGE=DIR bash tools/demo.sh   use a tree already installed in DIR
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
stage=${QZ_DEMO_STAGE:-}
if [ -z "$stage" ]; then
  bash "$top/tools/install-deps.sh"
  build=${QZ_DEMO_BUILD:-"$top/build-demo"}
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi

demo=$(mktemp -d /tmp/qzup2d-demo.XXXXXX)
server_pid=""
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -KILL "$daemon_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

root="$demo/quenzar"            # install root (QZ_PATH)
work="$root/bin"                # working directory: ../logs, ../var relative to it
if [ -n "$stage" ]; then
  cp -a "$stage" "$root"
else
  cmake --install "$build" --prefix "$root" >/dev/null
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Waits up to $2 seconds for the shell condition $1.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "demo: timed out waiting for: $1" >&2
  return 1
}

# --- the server's side: a copy of the sample tree -------------------------
tree="$demo/server-tree"
cp -r "$top/tools/demo-tree" "$tree"
# A fixed time on the server's copies, so that the installed copies show it.
find "$tree" -type f -exec touch -d '2026-01-15 09:30:00' {} +
python3 "$top/tools/webdb_server.py" --port 0 --log "$demo/server.log" \
  --file motd="$tree/motd.txt" --file filter="$tree/filter.conf" \
  --dir lists="$tree/lists" >"$demo/server.out" 2>"$demo/server.err" &
server_pid=$!
wait_for '[ -s "$demo/server.out" ]' 20
port=$(head -n 1 "$demo/server.out" | tr -dc '0-9')
control="http://127.0.0.1:$port/control"

# --- the host's side: configuration of the installed daemon ---------------
snmp_port=$(free_port)
sed -i "s/^agentaddress .*/agentaddress udp:127.0.0.1:$snmp_port/" "$root/etc/snmp/qzup2d-snmp.conf"
cat >"$root/etc/qzup2d.conf" <<EOF
# The demo's configuration: the reference server on loopback, two files
# and one directory kept in sync.
webdb_url http://127.0.0.1:$port/webadmin/webdb/download.php?api=
webdb_diskcache_directory $root/var/lib/qzup2d/
webdb_applysettingscheck_web_totaltime 5000
update_instance motd etc/motd.txt
update_instance filter etc/filter.conf
update_directory lists etc/lists
include $root/etc/qzup2d.conf.installed
EOF
# Everything else keeps the installed example's values.
cmake -E copy "$top/dist/qzup2d.conf" "$root/etc/qzup2d.conf.installed"

echo "=== qzup2d starts in the foreground (QZ_PATH=$root, working directory $work)"
cd "$work"
QZ_PATH="$root" SNMPCONFPATH="$root/etc/snmp" SNMP_PERSISTENT_DIR="$root/var/lib/snmp" \
  "$root/sbin/qzup2d" 2>"$demo/stderr" &
daemon_pid=$!
log="$root/logs/qzup2d_message.log"
wait_for '[ -f "$root/etc/lists/blocked/ads.txt" ] && grep -q "Update pass 1" "$log" 2>/dev/null' 30
sleep 1.2   # the log buffers reach the files once a second

echo
echo "=== files installed from the server (owner, group, mode, modification time)"
(cd "$root" && find etc/motd.txt etc/filter.conf etc/lists \
   -printf '%u %g %m %TY-%Tm-%Td %TH:%TM:%.2TS  %p\n' | sort -k5)
echo "=== the server's copies (modification time)"
(cd "$tree" && find . -type f -printf '%TY-%Tm-%Td %TH:%TM:%.2TS  %P\n' | sort -k3)
echo
echo "=== etc/motd.txt"
cat "$root/etc/motd.txt"
echo
echo "=== message log ($log)"
cat "$log"
echo
echo "=== SNMP counters (snmpwalk -v2c -c public 127.0.0.1:$snmp_port 1.3.6.1.4.1)"
# The client keeps its own state beside the demo, not in /var/lib/snmp.
SNMP_PERSISTENT_DIR="$demo/snmp-client" snmpwalk -v2c -c public -On "127.0.0.1:$snmp_port" \
  1.3.6.1.4.1 2>&1 || true

echo
echo "=== on the server: motd.txt changes, then settings are applied"
printf 'Maintenance tonight at 22:00.\n' >>"$tree/motd.txt"
curl -s -X POST "$control/apply" >/dev/null
wait_for 'grep -q "Maintenance" "$root/etc/motd.txt"' 30
sleep 1.2
echo "=== etc/motd.txt, picked up without a restart"
cat "$root/etc/motd.txt"
echo
echo "=== message log since then"
grep -A100 "WEBDB: applysettings check file updates" "$log" | head -n 20 || true

echo
echo "=== SIGTERM: orderly shutdown"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
echo "=== exit status $status"
tail -n 3 "$log"
exit "$status"
