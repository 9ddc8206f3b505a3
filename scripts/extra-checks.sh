#!/usr/bin/env bash
# The checks beyond the test trees, run by scripts/test.sh: clang-tidy over src/ and a short,
# bounded libFuzzer run of every fuzz target. Exits non-zero when either fails.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
echo "=== clang-tidy ==="
bash scripts/tidy.sh || status=1
echo "=== fuzzing ==="
bash scripts/fuzz.sh || status=1

if [ $status -eq 0 ]; then echo "extra checks passed (clang-tidy, fuzzing)"; else echo "extra checks FAILED"; fi
exit $status
