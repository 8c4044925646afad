#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole test suite three
# times (plain, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer)
# and runs each fuzz target briefly on its seed corpus. Before the builds it
# checks the include tiers (tools/check-includes.sh); after the plain build
# it builds and runs the C example against the installed tree
# (tools/check-example.sh), checks the install layout
# (tools/check-install.sh), the systemd unit's verification and exposure
# level (tools/check-unit.sh) and the Debian packages: contents, lintian and,
# as root, a dpkg install/upgrade/purge cycle (tools/check-packages.sh).
# First of all it compiles the daemon and the libraries with clang's
# thread-safety analysis as errors (QZ_THREAD_SAFETY, doc/locking.md).
#
#   bash tools/test.sh            everything
#   QZ_BUILDS="plain" bash tools/test.sh    only the named builds
#   QZ_FUZZ_SECONDS=0 bash tools/test.sh    skip fuzzing
#   QZ_THREAD_SAFETY=0 bash tools/test.sh   skip the thread-safety compile
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/install-deps.sh

jobs=$(nproc)
# Most tests wait on servers, daemons and signals rather than compute, so
# twice as many run at once as there are cores.
test_jobs=$((jobs * 2))
builds=${QZ_BUILDS:-"plain address thread"}
fuzz_seconds=${QZ_FUZZ_SECONDS:-15}
out=${QZ_BUILD_ROOT:-"$top/build-ci"}
start=$(date +%s)

bash tools/check-includes.sh

if [ "${QZ_THREAD_SAFETY:-1}" != 0 ]; then
  # Compile only, unoptimised: the analysis runs in the front end.
  echo "=== thread-safety analysis (clang)"
  dir="$out/thread-safety"
  CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQZ_WERROR=ON \
        -DQZ_THREAD_SAFETY=ON -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target qzup2d >/dev/null
fi

run_build() {
  local kind=$1 dir="$out/$1" san="" bench=ON
  # The benchmarks are built once, in the plain build.
  [ "$kind" = plain ] || { san=$kind; bench=OFF; }
  echo "=== build: $kind"
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_WERROR=ON \
        -DQZ_SANITIZE="$san" -DQZ_BUILD_BENCH="$bench" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "=== tests: $kind"
  local env=()
  if [ "$kind" = thread ]; then
    # TSan needs the classic address layout on kernels with high mmap entropy.
    env=(setarch "$(uname -m)" -R)
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  fi
  # The fault campaign's randomised runs: fewer under the sanitizers.
  if [ "$kind" = plain ]; then export QZ_CAMPAIGN_RUNS=${QZ_CAMPAIGN_RUNS_PLAIN:-10}
  else export QZ_CAMPAIGN_RUNS=${QZ_CAMPAIGN_RUNS_SANITIZED:-3}; fi
  if [ "$kind" = address ]; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  fi
  (cd "$dir" && "${env[@]}" ctest --output-on-failure -j "$test_jobs" --timeout 300)
  if [ "$kind" = plain ]; then
    echo "=== C example against the installed tree"
    bash tools/check-example.sh "$dir"
    echo "=== install layout"
    bash tools/check-install.sh "$dir"
    echo "=== systemd unit: verify and exposure level"
    bash tools/check-unit.sh "$dir"
    echo "=== Debian packages"
    bash tools/check-packages.sh "$dir" 2>&1 | grep -v '^CPackDeb:'
  fi
}

for b in $builds; do
  run_build "$b"
done

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "=== fuzz: ${fuzz_seconds}s per target"
  dir="$out/fuzz"
  CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQZ_BUILD_FUZZ=ON -DQZ_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  for t in "$dir"/fuzz/*_fuzz; do
    name=$(basename "$t" _fuzz)
    corpus=$(mktemp -d)
    cp -r "$top/fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
    echo "--- $name"
    log="$dir/$name.log"
    if ! (cd "$dir" && "$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
          "$corpus" >"$log" 2>&1); then
      cat "$log"
      echo "fuzz target $name failed"
      exit 1
    fi
    grep -E '^Done|^#[0-9]+.*DONE' "$log" | tail -n 1 || true
    rm -rf "$corpus"
  done
fi

echo "=== all builds passed in $(( $(date +%s) - start ))s"
