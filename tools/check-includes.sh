#!/usr/bin/env bash
# Fails when an include line crosses a tier it may not cross:
#   base/     includes only system headers (every tier may include it)
#   lib/      must not include from libwebdb/ or qzup2d/
#   libwebdb/ must include only its own headers and base/ (and system headers)
#   qzup2d/   includes from libwebdb/ only its public header, libwebdb.h (the
#             one header installed; every other libwebdb/ header is internal)
# and when a quoted include does not name its tier ("dir/name.h", the
# repository root being the one include root).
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

[ "$status" -eq 0 ] && echo "include check passed"
exit "$status"
