#!/usr/bin/env bash
# The checks beyond the test trees, run by scripts/test.sh: clang-tidy over src/, a short,
# bounded libFuzzer run of every fuzz target, and the Debian package (built, checked, its binary
# run end to end with the plain tree's e2e_tests, then installed, run and purged under a real
# systemd in a throwaway container) and the container image (built around the plain tree's
# binary, run locked down against the stand-in). Exits non-zero when any fails.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
echo "=== clang-tidy ==="
bash scripts/tidy.sh || status=1
echo "=== fuzzing ==="
bash scripts/fuzz.sh || status=1
echo "=== Debian package ==="
bash scripts/check-deb.sh "${E2E_TREE:-build}" || status=1
echo "=== Debian package under systemd ==="
bash scripts/check-deb-systemd.sh "${E2E_TREE:-build}" || status=1
echo "=== container image ==="
bash scripts/check-image.sh "${E2E_TREE:-build}" || status=1

if [ $status -eq 0 ]; then echo "extra checks passed (clang-tidy, fuzzing, package, image)"; else echo "extra checks FAILED"; fi
exit $status
