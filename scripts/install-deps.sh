#!/usr/bin/env bash
# Installs the Debian packages a step needs; does nothing when all are present.
#   install-deps.sh run    building and running the bot (make run)
#   install-deps.sh demo   the above and GoogleTest, which the tree's test directory, home of the
#                          stand-in and the demo driver, needs to configure (make demo)
#   install-deps.sh deb    building and running, and Debian's packaging tools (make deb)
#   install-deps.sh image  Podman, runc, catatonit (Podman's --init) and debootstrap (make image)
#   install-deps.sh test   all of it and the test tools: GoogleTest, Google Benchmark, Ninja, clang
#                          for clang-tidy and libFuzzer, lintian, hardening-check, systemd-analyze,
#                          systemd-nspawn, and Debian's prometheus (promtool and a server for the
#                          metrics tests; the tests start their own on a free port, never the
#                          package's service), curl, and the image step's packages for the
#                          container image's check
# (default: test). The package lists are updated once, and only when something is missing.
set -euo pipefail
step=${1:-test}

run=(
  build-essential cmake pkg-config
  libboost1.81-dev libssl-dev zlib1g-dev nlohmann-json3-dev libsimdjson-dev
  ca-certificates
)
demo=(libgtest-dev libgmock-dev)
deb=(debhelper dpkg-dev fakeroot)
image=(podman runc catatonit debootstrap)
test=(
  libbenchmark-dev ninja-build
  clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14
  openssl procps
  lintian devscripts systemd systemd-container
  prometheus curl tinyproxy
)

case "$step" in
  run) packages=("${run[@]}") ;;
  demo) packages=("${run[@]}" "${demo[@]}") ;;
  deb) packages=("${run[@]}" "${deb[@]}") ;;
  image) packages=("${image[@]}") ;;
  test) packages=("${run[@]}" "${demo[@]}" "${deb[@]}" "${image[@]}" "${test[@]}") ;;
  *) echo "usage: $0 [run|demo|deb|image|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
