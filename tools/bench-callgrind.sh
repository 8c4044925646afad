#!/usr/bin/env bash
# Counts instructions per answer byte of the parser with MD5 against MD5
# alone, over a reduced generated answer (default 32 MiB of 64 KiB rows fed
# in 16 KiB pieces), with valgrind's callgrind. Only the measured functions
# are collected, so answer generation is not counted. The counts are the
# same on every run.
#
#   tools/bench-callgrind.sh [BUILD_DIR] [MIB] [ROW_BYTES]
#
# BUILD_DIR defaults to ./build; the benchmark binary is BUILD_DIR/bench/parser_bench.
set -euo pipefail

build=${1:-build}
mib=${2:-32}
row=${3:-65536}
bin="$build/bench/parser_bench"
[ -x "$bin" ] || { echo "no $bin: build the parser_bench target first" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind not found" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Prints "<instructions> <bytes>" for one case.
count() {
  local case=$1 fn=$2
  valgrind --tool=callgrind --callgrind-out-file="$tmp/$case.out" \
    --toggle-collect="$fn" "$bin" --callgrind "$case" "$mib" "$row" >"$tmp/$case.stdout" 2>"$tmp/$case.stderr" \
    || { cat "$tmp/$case.stderr" >&2; exit 1; }
  local ir bytes
  ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$tmp/$case.stderr" | tail -n 1)
  bytes=$(sed -n 's/^bytes \([0-9]*\)$/\1/p' "$tmp/$case.stdout")
  [ -n "$ir" ] && [ -n "$bytes" ] || { echo "no count for $case" >&2; exit 1; }
  echo "$ir $bytes"
}

read -r parse_ir parse_bytes < <(count parse qz_callgrind_parse)
read -r md5_ir md5_bytes < <(count md5 qz_callgrind_md5)

awk -v pi="$parse_ir" -v pb="$parse_bytes" -v mi="$md5_ir" -v mb="$md5_bytes" -v mib="$mib" -v row="$row" 'BEGIN {
  p = pi / pb; m = mi / mb; r = p / m;
  printf "answer: %d MiB, %d-byte rows, 16 KiB pieces\n", mib, row;
  printf "parser+MD5: %d instructions, %.3f per byte\n", pi, p;
  printf "MD5 alone:  %d instructions, %.3f per byte\n", mi, m;
  printf "ratio:      %.4fx (goal <= 1.15x) %s\n", r, (r <= 1.15 ? "met" : "NOT MET");
}'
