#!/usr/bin/env bash
# Builds the libFuzzer tree (build-fuzz, clang) and runs every fuzz target for a bounded time on
# its committed seeds in fuzz/corpus/<target>/, JOBS targets at a time. Fails on any finding; the input that caused it
# is left in build-fuzz/findings/ and named in the output.
#   FUZZ_SECONDS  run time per target (default 20)
#   FUZZ_TARGETS  the targets to run (default: all)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-20}
targets=${FUZZ_TARGETS:-"gateway_frame poll_rewrite guild_id log_quote proxy_input"}
dir=build-fuzz
# Each input gets at most this long; every target handles a 4 KiB input in microseconds.
per_input_timeout=5
# libFuzzer's own default input size bound; Discord frames of interest fit well within it.
max_len=4096

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "=== $dir ==="
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DSANITIZE=fuzzer \
  -DBOT_BUILD_FUZZ=ON -DBOT_BUILD_TESTS=OFF -DBOT_BUILD_BENCH=OFF >/dev/null || exit 1
build_targets=()
for t in $targets; do build_targets+=("fuzz_$t"); done
if ! cmake --build "$dir" -j "$jobs" --target "${build_targets[@]}" >"$dir/build.log" 2>&1; then
  tail -n 40 "$dir/build.log"
  echo "fuzz: build failed (log: $dir/build.log)"
  exit 1
fi

mkdir -p "$dir/findings"
# One target's bounded run; its verdict goes to $dir/fuzz_<target>.result for the report below.
run_target() {
  local t=$1
  # New inputs go to a scratch directory, so the committed seeds stay as they are.
  local work="$dir/corpus/$t" log="$dir/fuzz_$t.log"
  mkdir -p "$work"
  if "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout="$per_input_timeout" -max_len="$max_len" \
      -artifact_prefix="$dir/findings/$t-" -print_final_stats=1 "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo ok >"$dir/fuzz_$t.result"
  else
    echo failed >"$dir/fuzz_$t.result"
  fi
}

# As many targets at once as there are jobs: each is one single-threaded process.
rm -f "$dir"/fuzz_*.result
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_target "$t" &
done
wait

status=0
for t in $targets; do
  log="$dir/fuzz_$t.log"
  if [ "$(cat "$dir/fuzz_$t.result" 2>/dev/null)" = ok ]; then
    echo "fuzz $t: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds} s)"
  else
    echo "fuzz $t: FAILED (log: $log)"
    grep -v -E '^#[0-9]+|^INFO:|^ *"' "$log" | tail -n 40
    status=1
  fi
done
exit $status
