#!/usr/bin/env bash
# Builds the plain, the AddressSanitizer+UBSan and the ThreadSanitizer trees and runs every test in each.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
run_tree() {
  local dir=$1; shift
  echo "=== $dir ==="
  cmake -S . -B "$dir" "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
run_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address -DBOT_BUILD_BENCH=OFF || status=1
run_tree build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DBOT_BUILD_BENCH=OFF || status=1
if [ -x scripts/extra-checks.sh ]; then
  bash scripts/extra-checks.sh || status=1
fi

if [ $status -eq 0 ]; then echo "all test trees passed"; else echo "some test tree failed"; fi
exit $status
