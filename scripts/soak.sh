#!/usr/bin/env bash
# Soak: builds a Release tree with the stand-in, then runs the bot binary against the local
# Discord stand-in over TLS for 100,000 clicks while the gateway drops, asks to reconnect and
# invalidates the session, and the callback route answers 429 now and then. Exits non-zero on any
# lost or doubled click, a poll text other than the model's, a restart, or memory that grows.
# Also prints the largest gap between two heartbeats the stand-in saw, against the interval.
# Bounded: the run gives up after --max-seconds (default 240). Arguments go to soak.
#   BUILD_DIR  the tree to use (default build-bench-e2e)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench-e2e}
jobs=${JOBS:-4}

bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOT_BUILD_TESTS=ON -DBOT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target soak >/dev/null
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/soak" "$@"
