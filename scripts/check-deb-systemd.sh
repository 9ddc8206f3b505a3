#!/usr/bin/env bash
# Checks the Debian package under a real systemd as PID 1: boots a throwaway container
# (systemd-nspawn over an overlay of this machine's own root, on a tmpfs; it shares this
# machine's network, so the stand-ins on 127.0.0.1 reach it), then inside it
#   install   dpkg -i succeeds; the unit is loaded, neither enabled nor ever started;
#   service   e2e_tests' ServiceTest: with token, guild and a stand-in filled into the env file,
#             systemctl start returns once the bot is ready, one poll works, the watchdog (2 s
#             drop-in) holds, the journal has the start-up lines and never the token, and
#             systemctl stop ends it with Result=success; the token from the root-only token file
#             as a systemd credential, before the env file's DISCORD_TOKEN, and each line in the
#             journal at its priority (journalctl -p warning: the WARN line, no INFO line); then a
#             start against a stand-in whose GET /gateway answers 502 eight times: the unit keeps
#             restarting it (no start limit) and the ninth start comes up and serves, each panic
#             at the critical priority;
#   remove    with the token in the env file alone (the token file as the package left it,
#             empty): an upgrade restarts a running service; dpkg -r stops it and keeps the env
#             and token files; dpkg -P removes them.
#   check-deb-systemd.sh [tree]   tree: a build tree holding tests/e2e_tests with ServiceTest and
#                                 tests/discord-standin (default: build)
# It checks dist/attendance-bot_<version>_<arch>.deb as scripts/build-deb.sh left it. Where no
# container can boot (not root, no overlayfs, no systemd-nspawn, systemd not up in time) it says
# SKIPPED and exits 0; any failure once the container runs exits 1.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
check_name=check-deb-systemd
# shellcheck source=scripts/lib-check.sh
. scripts/lib-check.sh
tree=${1:-build}
started=$(date +%s)


# ---- can a container boot here at all?
[ "$(id -u)" -eq 0 ] || skip "needs root (mounts and systemd-nspawn)"
for tool in systemd-nspawn nsenter timeout mount umount; do
  command -v "$tool" >/dev/null || skip "no $tool (systemd-nspawn: apt install systemd-container)"
done
[ -x /usr/lib/systemd/systemd ] || skip "no /usr/lib/systemd/systemd to boot"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlayfs in this kernel"

# ---- what is checked
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
deb=dist/attendance-bot_${version}_${arch}.deb
[ -f "$deb" ] || die "$deb missing: build it with scripts/build-deb.sh"
e2e=$tree/tests/e2e_tests
standin_bin=$tree/tests/discord-standin
[ -x "$e2e" ] && [ -x "$standin_bin" ] || die "$e2e and $standin_bin must be built"
"$e2e" --gtest_list_tests --gtest_filter='ServiceTest.*' | grep -q '^ServiceTest\.' ||
  die "$e2e has no ServiceTest: tests/e2e/service_test.cpp is not among its sources"

# ---- the container, and its teardown on every way out
tmp=$(mktemp -d /tmp/check-deb-systemd-XXXXXX)
ct=""
nspawn_pid=""
standin_pid=""
machine=abot-check-$$

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null
    wait "$standin_pid" 2>/dev/null
  fi
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # nspawn turns SIGTERM into an orderly shutdown of the container too, SIGKILL into none.
    local sig sigs="poweroff TERM KILL"
    [ -n "${sd_pid:-}" ] && timeout 10 nsenter -t "$sd_pid" -a systemctl poweroff 2>/dev/null || sigs="TERM KILL"
    for sig in $sigs; do
      [ "$sig" != poweroff ] && kill -s "$sig" "$nspawn_pid" 2>/dev/null
      for _ in $(seq 150); do
        kill -0 "$nspawn_pid" 2>/dev/null || break 2
        sleep 0.2
      done
      say "the container did not stop in 30 s after $sig"
    done
    wait "$nspawn_pid" 2>/dev/null
  fi
  if [ -n "$ct" ]; then
    local m
    for m in "$ct/root" "$ct"; do
      mountpoint -q "$m" || continue
      for _ in $(seq 50); do
        umount "$m" 2>/dev/null && break
        sleep 0.2
      done
      mountpoint -q "$m" && { say "$m busy, detaching it lazily"; umount -l "$m"; }
    done
    rmdir "$ct" 2>/dev/null
  fi
  rm -rf "$tmp"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ct=$(mktemp -d /run/abot-ct.XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$ct" || skip "cannot mount a tmpfs on $ct"
mkdir -p "$ct"/{upper,work,root}
mount -t overlay overlay -o "lowerdir=/,upperdir=$ct/upper,workdir=$ct/work" "$ct/root" ||
  skip "cannot mount an overlay of / on $ct/root"
root=$ct/root
# Container images often carry a policy-rc.d that forbids every service action (exit 101), under
# which deb-systemd-invoke would neither start nor stop anything and the package's maintainer
# scripts would go unchecked. A Debian server has none; this overlay must not either.
rm -f "$root/usr/sbin/policy-rc.d"

say "booting $machine on $root"
systemd-nspawn -q -D "$root" -b --console=passive --register=no --keep-unit --machine="$machine" \
  </dev/null >"$tmp/nspawn.log" 2>&1 &
nspawn_pid=$!

sd_pid=""
for _ in $(seq 150); do
  sd_pid=$(pgrep -P "$nspawn_pid" -x systemd | head -n 1)
  [ -n "$sd_pid" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.2
done
[ -n "$sd_pid" ] || skip "systemd-nspawn started no systemd within 30 s: $(tail -n 3 "$tmp/nspawn.log" | tr '\n' ' ')"

# Runs a command in the container, bounded (default 60 s).
in_ct() { timeout -k 5 "${T:-60}" nsenter -t "$sd_pid" -a "$@"; }

# Until its bus is up systemctl cannot even ask; then the state goes from starting to running.
state=""
for _ in $(seq 240); do
  state=$(T=10 in_ct systemctl is-system-running 2>&1)
  case "$state" in running | degraded) break ;; esac
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.5
done
case "$state" in
  running) ;;
  degraded) say "the container came up degraded; failed units: $(in_ct systemctl --failed --no-legend --plain | awk '{print $1}' | tr '\n' ' ')" ;;
  *) skip "systemd in the container did not come up within 120 s (state: ${state:-none})" ;;
esac
say "systemd up in the container after $(($(date +%s) - started)) s"

unit=attendance-bot.service
env_file=/etc/attendance-bot/attendance-bot.env
token_file=/etc/attendance-bot/token
# systemctl show -p NAME of the unit, the value alone.
prop() { in_ct systemctl show -p "$1" --value "$unit"; }
# Retries a command until it succeeds or SECS seconds pass.
eventually() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt "$end" ] || return 1
    sleep 0.2
  done
}
expect_prop() {
  local got
  got=$(prop "$1")
  [ "$got" = "$2" ] || die "$3: $1=$got, expected $2"
}

# ---- install
echo "--- dpkg -i"
mkdir -p "$root/root/check-deb"
cp "$deb" "$root/root/check-deb/"
out=$(T=120 in_ct dpkg -i "/root/check-deb/$(basename "$deb")" 2>&1) || die "dpkg -i: $out"
expect_prop LoadState loaded "after dpkg -i"
expect_prop FragmentPath /lib/systemd/system/$unit "after dpkg -i"
expect_prop UnitFileState disabled "the package must enable nothing"
expect_prop ActiveState inactive "the package must start nothing"
# A start that failed at once for want of a token would have left a start time behind.
expect_prop ExecMainStartTimestampMonotonic 0 "the package must start nothing"
expect_prop NRestarts 0 "the package must start nothing"
for file in "$env_file" "$token_file"; do
  mode=$(in_ct stat -c '%a %U:%G' "$file") || die "no $file"
  [ "$mode" = "600 root:root" ] || die "$file is $mode, expected 600 root:root"
done
in_ct test -s "$token_file" && die "$token_file is not empty after dpkg -i"

# ---- the service: start, one poll, watchdog, journal, stop
echo "--- e2e_tests ServiceTest against the installed unit"
E2E_SERVICE_CONTROL="nsenter -t $sd_pid -a" E2E_SERVICE_ROOT="$root" \
  timeout -k 5 240 "$e2e" --gtest_filter='ServiceTest.*' >"$tmp/service.log" 2>&1
service_rc=$?
cat "$tmp/service.log"
[ $service_rc -eq 0 ] || die "ServiceTest failed (status $service_rc)"
# Every ServiceTest ran and passed; none was skipped.
service_tests=$("$e2e" --gtest_list_tests --gtest_filter='ServiceTest.*' | grep -c '^  ')
grep -q "^\[  PASSED  \] $service_tests tests\?\." "$tmp/service.log" && ! grep -q '^\[  SKIPPED \]' "$tmp/service.log" ||
  die "ServiceTest did not run and pass"
expect_prop ActiveState inactive "after ServiceTest"
expect_prop Result success "after ServiceTest"

# ---- remove and purge
echo "--- upgrade and dpkg -r of a running service, dpkg -P"
# A stand-in of its own: ServiceTest's ended with it. Any token the stand-in accepts; this one
# has the shape the bot reads its application ID from.
secret=Y2hlY2stZGViLXN5c3RlbWQtc2k
token="$(printf %s 775799577604522054 | base64).GhIjKl.$secret"
start_standin "$tmp" "$standin_bin" || die "discord-standin did not start: $(cat "$tmp/standin.log")"
install -m 0644 "$ca_file" "$root/etc/attendance-bot/check-ca.pem"
# Written in place: the file keeps the package's owner and mode.
printf 'DISCORD_TOKEN=%s\nDISCORD_GUILD_ID=290926798626357999\nDISCORD_API_URL=%s\nSSL_CERT_FILE=%s\n' \
  "$token" "$api_url" /etc/attendance-bot/check-ca.pem >"$root$env_file"
out=$(T=90 in_ct systemctl start "$unit" 2>&1) ||
  die "systemctl start: $out $(in_ct journalctl --no-pager -n 20 -u "$unit")"
expect_prop ActiveState active "before dpkg -r"
main_pid=$(prop MainPID)
invocation=$(prop InvocationID)
[ "$main_pid" != 0 ] && [ -n "$invocation" ] || die "no MainPID or InvocationID before dpkg -r"

# An upgrade (here the same version over itself) restarts a running bot, enabled or not.
out=$(T=120 in_ct dpkg -i "/root/check-deb/$(basename "$deb")" 2>&1) || die "dpkg -i over itself: $out"
expect_prop ActiveState active "after an upgrade"
expect_prop UnitFileState disabled "after an upgrade"
upgraded_pid=$(prop MainPID)
[ "$upgraded_pid" != "$main_pid" ] && [ "$upgraded_pid" != 0 ] ||
  die "an upgrade did not restart the running bot (MainPID $main_pid, then $upgraded_pid)"
main_pid=$upgraded_pid
invocation=$(prop InvocationID)

out=$(T=120 in_ct dpkg -r attendance-bot 2>&1) || die "dpkg -r: $out"
in_ct test -e "/proc/$main_pid" && die "the bot (pid $main_pid in the container) still runs after dpkg -r"
expect_prop ActiveState inactive "after dpkg -r"
expect_prop LoadState not-found "after dpkg -r"
# systemd's own lines about this start carry its invocation ID; journald may lag a little.
stopped_cleanly() {
  in_ct journalctl --no-pager -o cat "INVOCATION_ID=$invocation" | grep -qx "$unit: Deactivated successfully\."
}
eventually 10 stopped_cleanly ||
  die "the journal does not say the service ended cleanly on dpkg -r: $(in_ct journalctl --no-pager -n 20 -u "$unit")"
in_ct test -f "$env_file" || die "dpkg -r removed $env_file, a conffile only purge removes"
in_ct test -f "$token_file" || die "dpkg -r removed $token_file, a conffile only purge removes"
in_ct journalctl --no-pager -b -o verbose | grep -qF "$secret" && die "the token is in the journal"

rm -f "$root/etc/attendance-bot/check-ca.pem"
out=$(T=120 in_ct dpkg -P attendance-bot 2>&1) || die "dpkg -P: $out"
in_ct test -e "$env_file" && die "dpkg -P left $env_file"
in_ct test -e "$token_file" && die "dpkg -P left $token_file"
in_ct test -e /etc/attendance-bot && die "dpkg -P left /etc/attendance-bot"
status=$(in_ct dpkg-query -W -f='${Status}' attendance-bot 2>/dev/null)
case "$status" in "" | *not-installed) ;; *) die "dpkg -P left the package as: $status" ;; esac

say "$deb passed under systemd $(in_ct systemctl --version | awk 'NR==1{print $2}') in $(($(date +%s) - started)) s"
