#!/usr/bin/env bash
# The embedded SNMP agent under load, measured on the installed daemon:
# 1000 snmpget requests of all ten statistics objects from 4 client loops
# (250 each) against a daemon on a loopback port of its own. Per round:
# requests per second, the daemon's CPU time added by the requests, its
# resident memory before and after, and the time from SIGTERM to its exit.
# Prints every round, then the medians.
#
#   bash bench/snmp_bench.sh [BUILD_DIR] [ROUNDS]     (defaults: build, 5)
#
# The build must exist (cmake --build); it is installed into a temporary
# directory. Nothing outside that directory is touched: the agent's and the
# clients' net-snmp configuration and state live there too.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
rounds=${2:-5}
clients=4
per_client=250
e=$(sed -n 's/^QZ_ENTERPRISE_NUMBER:STRING=//p' "$build/CMakeCache.txt")
base=".1.3.6.1.4.1.$e.1.9"
oids="$base.1.1 $base.1.2 $base.1.3 $base.1.4 $base.1.5 $base.1.6 $base.1.7 $base.2.1 $base.2.2 $base.2.3"

work=$(mktemp -d)
daemon=""
cleanup() {
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then kill -KILL "$daemon"; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/stage" >/dev/null
free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
now_ns() { date +%s%N; }

results="$work/results"
: >"$results"
for round in $(seq "$rounds"); do
  root="$work/root$round"
  mkdir -p "$root/etc" "$root/sbin" "$root/snmp/persist"
  mkdir -p "$root/logs" "$root/var/run"
  # No server behind the URL and nothing to update: the agent alone.
  printf 'module_config_dump no\nwebdb_url http://127.0.0.1:9/webadmin/webdb/download.php?api=\nwebdb_applysettingscheck_enabled no\n' \
    >"$root/etc/qzup2d.conf"
  port=$(free_udp_port)
  printf 'agentaddress udp:127.0.0.1:%s\nrocommunity public 127.0.0.1\n' "$port" \
    >"$root/snmp/qzup2d-snmp.conf"
  echo "mibs :" >"$root/snmp/snmp.conf"
  export SNMPCONFPATH="$root/snmp" SNMP_PERSISTENT_DIR="$root/snmp/persist"
  get=(snmpget -v2c -c public -r 0 -t 5 -On "127.0.0.1:$port")

  (cd "$root/sbin" && exec env QZ_PATH="$root" "$work/stage/sbin/qzup2d" 2>"$root/stderr") &
  daemon=$!
  for _ in $(seq 500); do
    if "${get[@]}" "$base.1.1" >/dev/null 2>&1; then break; fi
    sleep 0.02
  done
  sleep 0.2
  rss0=$(rss_kib "$daemon"); cpu0=$(cpu_ticks "$daemon")

  # Two batches: the second shows whether memory keeps growing.
  for batch in 1 2; do
    t0=$(now_ns)
    for c in $(seq "$clients"); do
      (for _ in $(seq "$per_client"); do
         "${get[@]}" $oids || echo FAILED
       done >"$work/out$c" 2>&1) &
    done
    wait $(jobs -p | grep -v "^$daemon\$")
    t1=$(now_ns)
    if [ "$batch" = 1 ]; then
      cpu1=$(cpu_ticks "$daemon"); rss1=$(rss_kib "$daemon"); tb0=$t0; tb1=$t1
      answered=$(cat "$work"/out* | grep -c ' = ' || true)
      failed=$(cat "$work"/out* | grep -c 'FAILED\|Timeout' || true)
    fi
  done
  rss2=$(rss_kib "$daemon")

  s0=$(now_ns)
  kill -TERM "$daemon"
  wait "$daemon" || true
  s1=$(now_ns)
  daemon=""

  requests=$((clients * per_client))
  python3 - "$requests" "$tb0" "$tb1" "$cpu0" "$cpu1" "$ticks" "$rss0" "$rss1" "$rss2" \
    "$s0" "$s1" "$answered" "$failed" "$round" >>"$results" <<'EOF'
import sys
req, t0, t1, c0, c1, hz, r0, r1, r2, s0, s1, ans, fail, rnd = map(int, sys.argv[1:])
print(f"{rnd} {req / ((t1 - t0) / 1e9):.1f} {(c1 - c0) / hz:.3f} {r0} {r1} {r2} "
      f"{(s1 - s0) / 1e6:.1f} {ans} {fail}")
EOF
  tail -n 1 "$results" | awk '{printf "round %s: %s requests/s, daemon CPU +%s s, RSS %s -> %s KiB (%s after 1000 more), SIGTERM to exit %s ms, %s values answered, %s failed\n", $1, $2, $3, $4, $5, $6, $7, $8, $9}'
done

python3 - "$results" "$((clients * per_client * 10))" <<'EOF'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
expected = int(sys.argv[2])
med = lambda i: statistics.median(r[i] for r in rows)
print(f"medians over {len(rows)} rounds: {med(1):.1f} requests/s; daemon CPU +{med(2):.3f} s "
      f"per 1000 requests; RSS {med(3):.0f} -> {med(4):.0f} KiB, {med(5):.0f} KiB after 1000 more; "
      f"SIGTERM to exit {med(6):.1f} ms")
print("every request answered" if all(r[7] == expected and r[8] == 0 for r in rows)
      else "SOME REQUESTS WERE NOT ANSWERED")
EOF
