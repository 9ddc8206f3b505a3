#!/usr/bin/env bash
# Builds the plain, the AddressSanitizer+UBSan and the ThreadSanitizer trees and runs every test in
# each, then the extra checks (clang-tidy, fuzzing, the Debian package). Prints how long each took.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Ninja for new trees (a tree keeps the generator it was made with): it compiles a program's
# files while the libraries it links are still building, where make waits for them, which kept
# one of two cores idle for about a minute a tree (plain tree on two cores, nothing else running:
# 431 s with make, 389 s with Ninja).
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}

status=0
run_tree() {
  local dir=$1; shift
  echo "=== $dir ==="
  local start=$SECONDS
  cmake -S . -B "$dir" "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  local built=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
  local rc=$?
  echo "$dir: built in $((built - start)) s, tested in $((SECONDS - built)) s"
  return $rc
}

# Line tables only (-g1): what the sanitizers' reports and a backtrace need, for about a quarter
# less compile time than full debug information on the Beast-heavy files (tests/support/
# standin.cpp at -O2: 122 s with -g, 90 s with -g1, 66 s at -O1 -g1). ThreadSanitizer at -O1,
# which its documentation names as enough for reasonable speed.
# The bot at -O2 in the plain tree, its tests and the stand-in at -O1 (tests/CMakeLists.txt).
run_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DBOT_TEST_CXX_FLAGS=-O1 || status=1
# The ASan tree links the plain tree's stand-in (see tests/CMakeLists.txt).
run_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DSANITIZE=address \
  -DBOT_BUILD_BENCH=OFF -DBOT_STANDIN_LIBRARY="$PWD/build/tests/libstandin.a" || status=1
run_tree build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DSANITIZE=thread -DBOT_BUILD_BENCH=OFF || status=1
extra_start=$SECONDS
bash scripts/extra-checks.sh || status=1
echo "extra checks: $((SECONDS - extra_start)) s; make test in all: $SECONDS s"

if [ $status -eq 0 ]; then echo "all test trees passed"; else echo "some test tree failed"; fi
exit $status
