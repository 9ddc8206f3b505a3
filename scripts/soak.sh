#!/usr/bin/env bash
# Soak: builds a Release tree with the stand-in, then runs the bot binary against the local
# Discord stand-in over TLS for 100,000 clicks, in batches of 50 dispatched at once over 16 polls,
# while the gateway drops, asks to reconnect, invalidates the session and now and then stops
# acknowledging heartbeats (a zombie connection), and the callback route answers 429 now and then.
# Exits non-zero on any lost or doubled click, a poll text other than the model's, a restart, or
# memory that grows (VmRSS more than 1 MiB above its figure at 10 % of the clicks; 512 KiB from
# 400,000 clicks on). `--batch 16` gives each poll one click at a time, `--no-zombie` leaves the
# zombies out.
#   SOAK_CLICKS  clicks in all (default 100000, about 70 s), e.g. `make soak SOAK_CLICKS=400000`
#                for the long soak (about 5 minutes; --max-seconds grows with it)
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
length=()
if [ -n "${SOAK_CLICKS:-}" ]; then
  # 240 s per 100,000 clicks and at least 240 s: the default bound, scaled.
  length=(--clicks "$SOAK_CLICKS" --max-seconds $(( SOAK_CLICKS / 100000 * 240 > 240 ? SOAK_CLICKS / 100000 * 240 : 240 )))
  # The long soak's budget: growth from 10 % of the clicks to the end at most 512 KiB.
  if [ "$SOAK_CLICKS" -ge 400000 ]; then length+=(--rss-bound-kib 512); fi
fi
exec "$build/bench/soak" "${length[@]}" "$@"
