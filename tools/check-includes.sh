#!/usr/bin/env bash
# Fails when an include line crosses a tier it may not cross:
#   base/     includes only system headers (every tier may include it)
#   lib/      must not include from libwebdb/ or qzup2d/
#   libwebdb/ must include only its own headers and base/ (and system headers)
#   qzup2d/   includes from libwebdb/ only its public header, libwebdb.h (the
#             one header installed; every other libwebdb/ header is internal)
# and when a quoted include does not name its tier ("dir/name.h", the
# repository root being the one include root). Inside lib/:
#   - no circle among its modules (a module: lib/NAME.h with lib/NAME.cpp;
#     it depends on every lib/ header either of them includes);
#   - lib/config.h and lib/config.cpp reach lib/qzlog.h through no chain
#     of includes (the store reports through lib/report.h; the log module
#     reads its settings from the store). base/ includes no quoted header
#     at all, lib/qzlog.h included.
# Inside qzup2d/: the apply-settings check and the schedule reach
# qzup2d/webdb.h through no chain (the web database module uses them and
# hands them what they need).
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
fail() { echo "include check: $1"; status=1; }

# Lines "file:number:include target" for every include in the given trees.
includes() {
  grep -rnE --include='*.h' --include='*.cpp' --include='*.c' \
       '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$@" 2>/dev/null |
    sed -E 's/^([^:]*:[0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*([<"][^">]*[">]).*/\1:\2/'
}

while IFS= read -r line; do
  target=${line##*:}
  case $target in
    \"*|\<lib/*|\<libwebdb*|\<qzup2d/*) fail "$line: base/ includes outside the system headers" ;;
  esac
done < <(includes base)

while IFS= read -r line; do
  target=${line##*:}
  case $target in
    \"libwebdb/*|\"qzup2d/*|\<libwebdb*|\<qzup2d/*) fail "$line: lib/ includes the client or the daemon" ;;
  esac
done < <(includes lib)

while IFS= read -r line; do
  target=${line##*:}
  case $target in
    \"libwebdb/*|\"base/*) ;;
    \"*|\<lib/*|\<qzup2d/*|\<tests/*) fail "$line: libwebdb/ includes outside itself" ;;
  esac
done < <(includes libwebdb)

while IFS= read -r line; do
  target=${line##*:}
  case $target in
    \"libwebdb/libwebdb.h\"|\<libwebdb.h\>) ;;
    \"libwebdb/*|\<libwebdb/*) fail "$line: the daemon includes an internal header of libwebdb" ;;
  esac
done < <(includes qzup2d)

while IFS= read -r line; do
  target=${line##*:}
  case $target in
    \"*/*) ;;
    \"*) fail "$line: a quoted include names no tier" ;;
  esac
done < <(includes base lib libwebdb qzup2d tests bench fuzz examples)

# "from to" for every quoted include of a lib/ header by a lib/ file.
lib_edges() {
  includes lib | sed -nE 's/^(lib\/[^:]*):[0-9]+:"(lib\/[^"]*)"$/\1 \2/p'
}

# A circle among the modules of lib/, printed as the chain that closes it.
while IFS= read -r circle; do
  fail "lib/ modules include each other in a circle: $circle"
done < <(lib_edges | awk '
  function module(f) { sub(/\.(h|cpp|c)$/, "", f); return f }
  function visit(n,   list, k, i, j, chain) {
    state[n] = 1
    stack[++depth] = n
    k = split(next_of[n], list, " ")
    for (i = 1; i <= k; i++) {
      if (state[list[i]] == 1) {
        chain = list[i]
        for (j = depth; stack[j] != list[i]; j--)
          chain = stack[j] " -> " chain
        print list[i] " -> " chain
      } else if (!state[list[i]]) {
        visit(list[i])
      }
    }
    state[n] = 2
    depth--
  }
  {
    a = module($1); b = module($2); nodes[a] = 1; nodes[b] = 1
    if (a != b && !((a, b) in seen)) { seen[a, b] = 1; next_of[a] = next_of[a] " " b }
  }
  END { for (n in nodes) if (!state[n]) visit(n) }')

# "from to" for every quoted include of a lib/ or qzup2d/ header by a file
# of lib/ or qzup2d/.
daemon_edges() {
  includes lib qzup2d | sed -nE 's/^((lib|qzup2d)\/[^:]*):[0-9]+:"((lib|qzup2d)\/[^"]*)"$/\1 \3/p'
}

# The chain of includes from any of the files FROM (blank-separated) to
# BANNED, or nothing when there is none.
chain_to() {
  daemon_edges | awk -v from="$1" -v banned="$2" '
  { next_of[$1] = next_of[$1] " " $2 }
  END {
    tail = split(from, queue, " ")
    for (i = 1; i <= tail; i++) path[queue[i]] = queue[i]
    for (head = 1; head <= tail; head++) {
      k = split(next_of[queue[head]], list, " ")
      for (i = 1; i <= k; i++) {
        if (list[i] in path)
          continue
        path[list[i]] = path[queue[head]] " -> " list[i]
        queue[++tail] = list[i]
      }
    }
    if (banned in path)
      print path[banned]
  }'
}

# Layers that must not be reached the other way round.
while IFS='|' read -r from banned what; do
  while IFS= read -r chain; do
    fail "$what: $chain"
  done < <(chain_to "$from" "$banned")
done <<'EOF2'
lib/config.h lib/config.cpp|lib/qzlog.h|the configuration store includes the log module
qzup2d/webdb_applysettingscheck.h qzup2d/webdb_applysettingscheck.cpp|qzup2d/webdb.h|the apply-settings check includes the web database module
qzup2d/schedule.h qzup2d/schedule.cpp|qzup2d/webdb.h|the schedule includes the web database module
EOF2

[ "$status" -eq 0 ] && echo "include check passed"
exit "$status"
