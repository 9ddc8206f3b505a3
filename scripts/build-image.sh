#!/usr/bin/env bash
# Builds the bot's container image with Podman from Debian's packages, with no registry (make image):
#   1. the base, made once and kept: debootstrap --variant=minbase of Debian $SUITE from the
#      Debian mirror this machine's apt uses, imported with `podman import` as $BASE_IMAGE;
#   2. deploy/Containerfile over it (--format docker, which keeps HEALTHCHECK); Podman's layer
#      cache keeps the toolchain and, while the sources are unchanged, the build.
# Settings (environment):
#   IMAGE        the tag (default localhost/attendance-bot:<version>, also tagged :latest)
#   SUITE        Debian release of the base (default bookworm: Boost 1.81, as CMakeLists.txt asks)
#   MIRROR       Debian mirror for debootstrap (default: the one apt's sources give for $SUITE)
#   BASE_IMAGE   the base's tag (default localhost/attendance-bot-base:$SUITE); REBUILD_BASE=1
#                makes it anew (for newer packages)
#   PREBUILT     a built attendance-bot to put in the image instead of building one inside
#                (the tests' quick image; `make image` never sets it)
#   JOBS         parallel compile jobs inside the build (default: nproc)
# Podman's own settings apply as usual (CONTAINERS_CONF, CONTAINERS_STORAGE_CONF).
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "build-image: $*" >&2; }
die() {
  say "$*"
  exit 1
}

SUITE=${SUITE:-bookworm}
BASE_IMAGE=${BASE_IMAGE:-localhost/attendance-bot-base:$SUITE}
version=$(sed -n 's/^project(attendance_bot VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
IMAGE=${IMAGE:-localhost/attendance-bot:$version}
JOBS=${JOBS:-$(nproc)}
command -v podman >/dev/null || die "no podman (apt install podman runc)"

# ---- the base
if [ "${REBUILD_BASE:-0}" = 1 ] || ! podman image exists "$BASE_IMAGE"; then
  [ "$(id -u)" -eq 0 ] || die "making the base image needs root (debootstrap); or podman pull/load one as $BASE_IMAGE"
  command -v debootstrap >/dev/null || die "no debootstrap (apt install debootstrap)"
  if [ -z "${MIRROR:-}" ]; then
    MIRROR=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
      awk -v suite="$SUITE" '$1 == suite {print $2; exit}')
  fi
  [ -n "${MIRROR:-}" ] || die "no Debian mirror for $SUITE in apt's sources: set MIRROR"
  rootfs=$(mktemp -d /var/tmp/attendance-bot-base.XXXXXX)
  trap 'rm -rf "$rootfs"' EXIT
  say "making $BASE_IMAGE: debootstrap --variant=minbase $SUITE from $MIRROR"
  debootstrap --variant=minbase "$SUITE" "$rootfs" "$MIRROR" >"$rootfs.log" 2>&1 ||
    die "debootstrap failed: $(tail -n 5 "$rootfs.log")"
  rm -f "$rootfs.log"
  # The packages' updates too, when apt's sources here have them (the archive's usual layout).
  for extra in "$SUITE-updates" "$SUITE-security"; do
    uri=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
      awk -v suite="$extra" '$1 == suite {print $2; exit}')
    [ -n "$uri" ] && echo "deb $uri $extra main" >>"$rootfs/etc/apt/sources.list"
  done
  rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/*
  tar -C "$rootfs" --numeric-owner -c . |
    podman import --change 'CMD ["/bin/bash"]' - "$BASE_IMAGE" >/dev/null
  rm -rf "$rootfs"
  trap - EXIT
else
  say "reusing $BASE_IMAGE (REBUILD_BASE=1 makes it anew)"
fi

# ---- the image
args=(--format docker --layers --build-arg "BASE=$BASE_IMAGE" --build-arg "JOBS=$JOBS"
  -f deploy/Containerfile -t "$IMAGE" -t "${IMAGE%:*}:latest")
# The build's only run-time step needs no more descriptors than a hard limit lower than Podman's
# default (1,048,576) allows.
args+=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)")
if [ -n "${PREBUILT:-}" ]; then
  [ -x "$PREBUILT" ] || die "PREBUILT=$PREBUILT is not an executable"
  context=$(mktemp -d /var/tmp/attendance-bot-context.XXXXXX)
  trap 'rm -rf "$context"' EXIT
  mkdir -p "$context/scripts" "$context/prebuilt"
  cp scripts/install-deps.sh "$context/scripts/"
  objcopy --strip-all "$PREBUILT" "$context/prebuilt/attendance-bot"
  podman build "${args[@]}" --build-arg PREBUILT=prebuilt/attendance-bot "$context"
else
  podman build "${args[@]}" .
fi
say "built $IMAGE: $(podman image inspect --format '{{.Size}}' "$IMAGE" | awk '{printf "%.1f MB", $1 / 1e6}')"
