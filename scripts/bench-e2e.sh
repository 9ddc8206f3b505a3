#!/usr/bin/env bash
# End-to-end benchmark: builds a Release tree with the stand-in, then runs the bot binary and the
# floor client (the least a client must do) one after the other against the local Discord
# stand-in over TLS on 127.0.0.1, and prints the bot's figures beside the floor's (bench/RESULTS.md).
# The stand-in sends what Discord sends a bot in a guild beside the clicks (GUILD_CREATE, message
# events); the burst keeps at most 512 clicks unanswered at a time.
# Arguments go to e2e_bench, e.g. `scripts/bench-e2e.sh --long 10000 --burst 2000` for a quick run.
#   BUILD_DIR  the tree to use (default build-bench-e2e)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench-e2e}
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOT_BUILD_TESTS=ON -DBOT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target e2e_bench >/dev/null
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/e2e_bench" "$@"
