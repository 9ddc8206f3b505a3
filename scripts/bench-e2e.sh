#!/usr/bin/env bash
# End-to-end benchmark: builds a Release tree with the stand-in, and the bot as it was before the
# rework that put many answers in flight (BEFORE_COMMIT, built from git in the same tree's
# before/ directory), then runs against the local Discord stand-in over TLS on 127.0.0.1, one
# after the other: the bot, the bot before, and the floor client (the least a client must do);
# it prints the bot's figures beside both (bench/RESULTS.md). Then the click storms: every REST
# answer held 60 or 250 ms as Discord's API from a server, hundreds of distinct members
# clicking at once, for the bot and the bot before.
# The stand-in sends what Discord sends a bot in a guild beside the clicks (GUILD_CREATE, message
# events); the loopback burst keeps at most 512 clicks unanswered at a time.
# Arguments go to e2e_bench, e.g. `scripts/bench-e2e.sh --long 10000 --burst 2000` for a quick run.
#   BUILD_DIR      the tree to use (default build-bench-e2e)
#   BEFORE_COMMIT  the bot to compare with (default 26bc8b4); "none" to leave it out
#   JOBS           parallel compile jobs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench-e2e}
jobs=${JOBS:-4}
before_commit=${BEFORE_COMMIT:-26bc8b4}

bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOT_BUILD_TESTS=ON -DBOT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target e2e_bench >/dev/null

before_args=()
if [ "$before_commit" != none ]; then
  # The old tree from git (no checkout: the working tree stays as it is), built once per commit.
  before=$build/before
  if [ "$(cat "$before/commit" 2>/dev/null)" != "$before_commit" ]; then
    rm -rf "$before"
    mkdir -p "$before/src"
    git archive "$before_commit" | tar -x -C "$before/src"
    echo "$before_commit" >"$before/commit.pending"
  fi
  cmake -S "$before/src" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DBOT_BUILD_TESTS=OFF \
    -DBOT_BUILD_BENCH=OFF >/dev/null
  cmake --build "$before/build" -j "$jobs" --target attendance-bot >/dev/null
  [ -f "$before/commit.pending" ] && mv "$before/commit.pending" "$before/commit"
  before_args=(--before "$before/build/attendance-bot")
fi

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "bot: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' with local changes'); before: $before_commit"
exec "$build/bench/e2e_bench" "${before_args[@]}" "$@"
