#!/usr/bin/env bash
# Runs clang-tidy-14 with the root .clang-tidy over every src/**/*.cpp, in parallel, using the
# compile_commands.json of its own tree (build-tidy, configured with clang, never built).
# Fails on any diagnostic: .clang-tidy makes every warning an error.
#
# A file found clean is remembered under a key made of its text, every header under src/, the
# configuration, the compile commands and the clang-tidy version, so unchanged files are not
# checked again. TIDY_NO_CACHE=1 checks everything (e.g. after a system header update).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
dir=${TIDY_BUILD_DIR:-build-tidy}
tidy=${CLANG_TIDY:-clang-tidy-14}

mkdir -p "$dir"
# File by file (no unity build), so compile_commands.json names each source.
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=OFF \
  -DBOT_BUILD_TESTS=OFF -DBOT_BUILD_BENCH=OFF -DBOT_BUILD_FUZZ=OFF -DSANITIZE= >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log"; echo "tidy: configuring $dir failed"; exit 1; }

mapfile -t files < <(find src -name '*.cpp' | sort)
logs="$dir/tidy-logs"
cache="$dir/tidy-cache"
rm -rf "$logs"
mkdir -p "$logs" "$cache"
[ "${TIDY_NO_CACHE:-0}" = 1 ] && rm -rf "${cache:?}"/*

shared_key=$( { "$tidy" --version; cat .clang-tidy "$dir/compile_commands.json";
  find src -name '*.h' -o -name '*.inc' | sort | xargs cat; } | sha256sum | cut -d' ' -f1)

todo=()
for f in "${files[@]}"; do
  key=$( { echo "$shared_key $f"; cat "$f"; } | sha256sum | cut -d' ' -f1)
  if [ -e "$cache/$key" ]; then continue; fi
  todo+=("$f:$key")
done
echo "tidy: ${#files[@]} files, $(( ${#files[@]} - ${#todo[@]} )) unchanged since found clean, checking ${#todo[@]}"

check_one() {
  local f=${1%%:*} key=${1##*:}
  local log="$logs/$(echo "$f" | tr / _).log"
  if "$tidy" -p "$dir" --quiet "$f" >"$log" 2>&1 && ! grep -q -E '(warning|error):' "$log"; then
    touch "$cache/$key"
    rm -f "$log"
  fi
}
export -f check_one
export tidy dir logs cache
if [ ${#todo[@]} -gt 0 ]; then
  printf '%s\n' "${todo[@]}" | xargs -P "$jobs" -I{} bash -c 'check_one "$1"' _ {}
fi

failed=("$logs"/*.log)
if [ -e "${failed[0]}" ]; then
  # Each header diagnostic shows once per file that includes it; show each once.
  cat "${failed[@]}" | grep -E '(warning|error):' | sed 's/,-warnings-as-errors\]/]/' | sort -u
  echo "tidy: FAILED in ${#failed[@]} file(s) (logs: $logs)"
  exit 1
fi
echo "tidy: clean"
