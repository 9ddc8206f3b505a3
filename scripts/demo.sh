#!/usr/bin/env bash
# Builds the bot and runs it against the local Discord stand-in (127.0.0.1, TLS with a throwaway
# CA) through one short scripted poll, printing the poll after each step. Needs no Discord
# application. Exits non-zero if any step does not arrive in time.
# It builds in a tree of its own (build-demo/, or BUILD_DIR) without benchmarks or end-to-end
# tests, so it needs only the packages of `install-deps.sh demo`, not the test tools.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-demo}
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh demo
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DBOT_BUILD_BENCH=OFF -DBOT_BUILD_E2E=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target attendance-bot discord-demo >/dev/null
exec "$build/tests/discord-demo" "$build/attendance-bot"
