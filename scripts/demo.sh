#!/usr/bin/env bash
# Builds the bot and runs it against the local Discord stand-in (127.0.0.1, TLS with a throwaway
# CA) through one short scripted poll, printing the poll after each step. Needs no Discord
# application. Exits non-zero if any step does not arrive in time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$jobs" --target attendance-bot discord-demo >/dev/null
exec "$build/tests/discord-demo" "$build/attendance-bot"
