#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, builds examples/webdb_fetch.c
# with nothing but `pkg-config --cflags --libs libwebdb`, runs it against
# the reference server, and checks that only the API of libwebdb.h is
# exported from a shared library with the SONAME libwebdb.so.0.
#
#   bash tools/check-example.sh BUILD_DIR
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name libwebdb.pc | head -n 1)
so=$(find "$prefix" -name 'libwebdb.so.0' | head -n 1)
[ -n "$pc" ] && [ -n "$so" ] || { echo "libwebdb.pc or libwebdb.so.0 not installed"; exit 1; }
libdir=$(dirname "$so")

soname=$(objdump -p "$so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libwebdb.so.0 ] || { echo "SONAME is '$soname'"; exit 1; }
# Every exported symbol must be declared by the public header.
extra=$(nm -D --defined-only "$so" | awk '$2 != "A" { sub(/@.*/, "", $NF); print $NF }' | while read -r sym; do
  grep -qw -- "$sym" "$top/libwebdb/libwebdb.h" || echo "$sym"
done)
[ -z "$extra" ] || { echo "exported but not in libwebdb.h:"; echo "$extra"; exit 1; }

export PKG_CONFIG_PATH="$(dirname "$pc")"
cc -std=c11 -Wall -Wextra -Werror -o "$work/webdb_fetch" "$top/examples/webdb_fetch.c" \
   $(pkg-config --cflags --libs libwebdb)

printf 'hello\0world\n' >"$work/served"
mkdir "$work/cache"
python3 "$top/tools/webdb_server.py" --file "example=$work/served" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || { echo "reference server did not start"; exit 1; }

out=$("$work/webdb_fetch" \
      "http://127.0.0.1:$port/webadmin/webdb/download.php?api=" example "$work/cache")
echo "$out"
grep -q '^12 hello\\x00world\\x0a$' <<<"$out" || { echo "row missing"; exit 1; }
grep -q '^configinfo \\x0112 ' <<<"$out" || { echo "configinfo missing"; exit 1; }
echo "example built with pkg-config and ran"
