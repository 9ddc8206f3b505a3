#!/usr/bin/env bash
# Checks the container image with rootful Podman on this machine, in a Podman storage and
# configuration of its own (the machine's are never read or changed): builds the image
# (scripts/build-image.sh; with the tree's own binary unless CHECK_IMAGE_FULL=1 asks for the real
# multi-stage build), checks what it declares (non-root user, HEALTHCHECK, STOPSIGNAL), then runs
# it on the host network against discord-standin, read-only, with every capability dropped and
# the token from a Podman secret mounted at /run/secrets/discord_token:
#   ready       "bot startet successfully" in its log;
#   health      `podman healthcheck run` (the built-in probe asking /healthz) says healthy;
#   locked      its process runs as a uid other than 0, on a read-only root, with no capability;
#   stopped     `podman stop` returns within 1 s after start-up, and during start-up while the
#               stand-in does not answer, with and without --init.
#   check-image.sh [tree]   tree: a build tree holding attendance-bot and tests/discord-standin
#                           (default: build)
# Where no container can run (not root; no podman, runc, catatonit or debootstrap; Podman cannot
# start one) it says SKIPPED and exits 0; any failure once containers run exits 1. The base image
# stays in the check's storage ($CHECK_IMAGE_DIR, default build-image-check/) for the next run
# (make clean removes it); the containers, the secret and the image it built are removed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
check_name=check-image
# shellcheck source=scripts/lib-check.sh
. scripts/lib-check.sh
tree=${1:-build}
started=$(date +%s)

# Without an init, the bot is PID 1 and the kernel drops a signal it has no handler for; the bot
# catches SIGTERM from its first step, so every case is held to the budget. 0 turns the case
# "no init, during start-up" into a warning, for trying an older binary.
strict_pid1_stop=${CHECK_IMAGE_STRICT_PID1_STOP:-1}
# The budget of `podman stop` in every case.
stop_budget_ms=1000

warn() { say "WARNING: $*"; }

# ---- can containers run here at all?
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap for the base image, rootful Podman)"
for tool in podman runc catatonit debootstrap; do
  command -v "$tool" >/dev/null || skip "no $tool (apt install podman runc catatonit debootstrap)"
done
bot_bin=$tree/attendance-bot
standin_bin=$tree/tests/discord-standin
[ -x "$bot_bin" ] && [ -x "$standin_bin" ] || die "$bot_bin and $standin_bin must be built"

# ---- Podman's storage and settings, the check's own
dir=$(realpath -m "${CHECK_IMAGE_DIR:-build-image-check}")
mkdir -p "$dir/storage" "$dir/run" "$dir/tmp"
driver=vfs
grep -qw overlay /proc/filesystems && driver=overlay
cat >"$dir/storage.conf" <<CONF
[storage]
driver = "$driver"
graphroot = "$dir/storage"
runroot = "$dir/run"
CONF
# runc: crun refuses the cgroups of a hybrid (v1 and v2) hierarchy. Rootful Podman raises nofile
# and nproc to 1,048,576 by default, which runc cannot set where root lacks CAP_SYS_RESOURCE and
# the hard limits are lower: nofile is kept at this shell's hard limit, nproc at a few thousand
# (the bot runs a handful of threads; conmon itself may run under a lower nproc than this shell).
hard_nofile=$(ulimit -Hn)
[ "$hard_nofile" = unlimited ] && hard_nofile=1048576
cat >"$dir/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$hard_nofile:$hard_nofile", "nproc=4096:4096"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$dir/tmp/events.log"
tmp_dir = "$dir/tmp"
CONF
export CONTAINERS_CONF=$dir/containers.conf CONTAINERS_STORAGE_CONF=$dir/storage.conf

tag=localhost/attendance-bot-check:$$
base=localhost/attendance-bot-base:bookworm
# In the check's own storage, so the name the bot's setting expects cannot clash with one of the
# machine's: Podman mounts a secret at /run/secrets/<name>.
secret=discord_token
tmp=$(mktemp -d /tmp/check-image-XXXXXX)
standin_pid=""
containers=()

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local c
  for c in "${containers[@]}"; do podman rm -f -t 0 "$c" >/dev/null 2>&1; done
  podman secret rm "$secret" >/dev/null 2>&1
  podman rmi -f "$tag" "${tag%:*}:latest" >/dev/null 2>&1
  podman image prune -f >/dev/null 2>&1
  if [ -n "$standin_pid" ]; then
    kill -CONT "$standin_pid" 2>/dev/null
    kill "$standin_pid" 2>/dev/null
    wait "$standin_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A container of the base with nothing to do shows whether this machine can run one at all.
if podman image exists "$base"; then
  out=$(timeout 60 podman run --rm --network none "$base" true 2>&1) ||
    skip "Podman cannot run a container here: $(tail -n 2 <<<"$out" | tr '\n' ' ')"
fi

# ---- the image
t0=$(date +%s)
if [ "${CHECK_IMAGE_FULL:-0}" = 1 ]; then
  say "building $tag with the real multi-stage build"
  IMAGE=$tag BASE_IMAGE=$base bash scripts/build-image.sh >"$tmp/build.log" 2>&1
else
  say "building $tag around $bot_bin"
  IMAGE=$tag BASE_IMAGE=$base PREBUILT=$bot_bin bash scripts/build-image.sh >"$tmp/build.log" 2>&1
fi
build_rc=$?
if [ $build_rc -ne 0 ]; then
  # No container could start: the build's run steps are containers too.
  grep -qE 'OCI runtime|OCI permission|runc create failed' "$tmp/build.log" &&
    skip "Podman cannot run a container here: $(tail -n 3 "$tmp/build.log" | tr '\n' ' ')"
  cat "$tmp/build.log"
  die "the image build failed (status $build_rc)"
fi
size=$(podman image inspect --format '{{.Size}}' "$tag")
say "image built in $(($(date +%s) - t0)) s: $(awk -v s="$size" 'BEGIN {printf "%.1f MB", s / 1e6}')"

inspect() { podman image inspect --format "$1" "$tag"; }
user=$(inspect '{{.Config.User}}')
case "$user" in "" | 0 | 0:* | root | root:*) die "the image runs as root (User=\"$user\")" ;; esac
[ "$(inspect '{{.Config.StopSignal}}')" = SIGTERM ] || die "STOPSIGNAL is $(inspect '{{.Config.StopSignal}}')"
[ "$(inspect '{{json .Config.Healthcheck.Test}}')" = '["CMD","/usr/bin/attendance-bot","healthcheck"]' ] ||
  die "no HEALTHCHECK through the built-in probe: $(inspect '{{json .Config.Healthcheck}}')"

# ---- the stand-in, and what the bot needs to reach it
start_standin "$tmp" "$standin_bin" || die "discord-standin did not start: $(cat "$tmp/standin.log")"
chmod 0644 "$ca_file"
# Any token the stand-in accepts; this one has the shape the bot reads its application ID from.
token="$(printf %s 775799577604522054 | base64).GhIjKl.Y2hlY2staW1hZ2UtdG9rZW4tc2k"
printf '%s\n' "$token" >"$tmp/token"
podman secret create "$secret" "$tmp/token" >/dev/null || die "podman secret create failed"
rm -f "$tmp/token"

# The token from the secret file needs DISCORD_TOKEN_FILE; a binary that does not know it yet
# gets the token in its environment, and the check says so.
token_env=(-e DISCORD_TOKEN_FILE=/run/secrets/discord_token)
token_from_file=1
if ! grep -qa DISCORD_TOKEN_FILE "$bot_bin"; then
  token_from_file=0
  warn "$bot_bin does not read DISCORD_TOKEN_FILE: the token goes in the environment instead"
  token_env=(-e "DISCORD_TOKEN=$token")
fi

# A loopback port nothing listens on, for the endpoint.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 30000))
    (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  return 1
}

# Starts a container of the image, named in $name, with an init or without (mode init or no-init),
# and waits for a log line holding TEXT. Arguments: mode, name suffix, TEXT, what the line shows.
start_until() {
  local mode=$1 port opts=()
  name=abot-check-$$-$2
  [ "$mode" = init ] && opts=(--init)
  port=$(free_port) || die "no free loopback port"
  containers+=("$name")
  # The tmpfs on /run/secrets: Podman 4.3 cannot make a secret's mount point on a read-only root
  # otherwise (containers/podman#15541).
  podman run -d --name "$name" --network host --read-only --cap-drop ALL \
    --security-opt no-new-privileges --tmpfs /run/secrets:mode=0755,size=64k \
    --secret "$secret,uid=${user%%:*},mode=0400" "${token_env[@]}" \
    -e DISCORD_GUILD_ID=290926798626357999 -e "DISCORD_API_URL=$api_url" \
    -v "$ca_file:/etc/standin-ca.pem:ro" -e SSL_CERT_FILE=/etc/standin-ca.pem \
    -e "METRICS_ADDRESS=127.0.0.1:$port" "${opts[@]}" "$tag" >"$tmp/run.out" 2>&1 ||
    die "podman run $name: $(cat "$tmp/run.out")"
  wait_log "$name" "$3" 30 ||
    die "$mode: $4: $(podman logs "$name" 2>&1 | grep -vE '^/|^$|^thread main' | tail -n 5)"
}

# Waits up to SECS seconds for a line holding TEXT in the container's log.
wait_log() {
  local end=$((SECONDS + $3))
  until podman logs "$1" 2>&1 | grep -qF "$2"; do
    [ "$(podman inspect -f '{{.State.Running}}' "$1")" = true ] || return 1
    [ $SECONDS -lt "$end" ] || return 1
    sleep 0.1
  done
}

# Stops container $1 as an operator does (stop timeout $2 s): sets stop_ms, how long `podman stop`
# took, and gone_ms, how long until the container's first process had ended. Podman 4.3 itself
# sometimes spends a second or two after that (up to 2.2 s seen here, while the process had
# ended in 50 ms).
stop_container() {
  local pid t0 t1
  pid=$(podman inspect -f '{{.State.Pid}}' "$1")
  t0=$(date +%s%N)
  (
    while [ -e "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do sleep 0.005; done
    echo $((($(date +%s%N) - t0) / 1000000)) >"$tmp/gone"
  ) &
  local watcher=$!
  podman stop -t "$2" "$1" >/dev/null 2>&1
  t1=$(date +%s%N)
  wait "$watcher"
  stop_ms=$(((t1 - t0) / 1000000))
  gone_ms=$(cat "$tmp/gone")
}

# Whether the last stop kept the budget: the process must have, Podman's own tail only warns.
stop_in_budget() {
  [ "$gone_ms" -le $stop_budget_ms ] || return 1
  [ "$stop_ms" -le $stop_budget_ms ] ||
    warn "$1: podman stop took $stop_ms ms, though the container's process had ended after $gone_ms ms"
}

# ---- up and healthy, locked down; stopped after start-up, with and without an init
for mode in init no-init; do
  echo "--- $mode: start-up, health, stop"
  start_until $mode $mode "bot startet successfully" "the bot did not start"
  podman logs "$name" 2>&1 | grep -qF "$token" && die "$mode: the token is in the container's log"
  [ $token_from_file = 1 ] && podman inspect "$name" | grep -qF "$token" &&
    die "$mode: the token shows in podman inspect"

  out=$(podman healthcheck run "$name" 2>&1) ||
    die "$mode: podman healthcheck run: ${out:-unhealthy} $(podman inspect -f '{{json .State.Health}}' "$name")"
  [ "$(podman inspect -f '{{.State.Health.Status}}' "$name")" = healthy ] ||
    die "$mode: health $(podman inspect -f '{{json .State.Health}}' "$name")"

  if [ $mode = init ]; then
    pid=$(pgrep -P "$(podman inspect -f '{{.State.Pid}}' "$name")" -x attendance-bot | head -n 1)
  else
    pid=$(podman inspect -f '{{.State.Pid}}' "$name")
  fi
  [ -n "$pid" ] && [ -r "/proc/$pid/status" ] || die "$mode: no bot process to look at"
  read -r _ ruid euid suid fsuid < <(grep '^Uid:' "/proc/$pid/status")
  for id in "$ruid" "$euid" "$suid" "$fsuid"; do
    [ "$id" != 0 ] || die "$mode: the bot runs as root (Uid: $ruid $euid $suid $fsuid)"
  done
  for cap in CapEff CapPrm CapBnd CapAmb; do
    value=$(awk -v c="$cap:" '$1 == c {print $2}' "/proc/$pid/status")
    [ "$value" = 0000000000000000 ] || die "$mode: $cap is $value, expected none"
  done
  root_options=$(awk '$5 == "/" {print $6}' "/proc/$pid/mountinfo" | tail -n 1)
  case ",$root_options," in *,ro,*) ;; *) die "$mode: the root is mounted $root_options, not read-only" ;; esac

  stop_container "$name" 10
  code=$(podman inspect -f '{{.State.ExitCode}}' "$name")
  say "$mode: stopped after start-up in $stop_ms ms, ended after $gone_ms ms (status $code)"
  stop_in_budget "$mode" || die "$mode: the bot took $gone_ms ms to end on podman stop after start-up"
  [ "$code" = 0 ] || die "$mode: status $code after podman stop, expected 0: $(podman logs "$name" 2>&1 | tail -n 3)"
done

# ---- stopped during start-up: the stand-in takes connections and never answers
kill -STOP "$standin_pid"
for mode in init no-init; do
  echo "--- $mode: stop during start-up"
  start_until $mode "start-$mode" "defining intents" "the bot did not reach its first call"
  podman logs "$name" 2>&1 | grep -qF "bot startet successfully" && die "$mode: started against a stopped stand-in"
  stop_container "$name" 5
  code=$(podman inspect -f '{{.State.ExitCode}}' "$name")
  say "$mode: stopped during start-up in $stop_ms ms, ended after $gone_ms ms (status $code)"
  if ! stop_in_budget "$mode"; then
    if [ $mode = init ] || [ "$strict_pid1_stop" = 1 ]; then
      die "$mode: the bot took $gone_ms ms to end on podman stop during start-up (status $code)"
    fi
    warn "$mode: the bot took $gone_ms ms to end on podman stop during start-up (status $code; as PID 1 it ignores SIGTERM until started)"
  fi
done
kill -CONT "$standin_pid"

say "passed in $(($(date +%s) - started)) s (image $(awk -v s="$size" 'BEGIN {printf "%.1f MB", s / 1e6}'))"
