#!/usr/bin/env bash
# Builds the Debian package (scripts/build-deb.sh) and checks it without installing it: lintian,
# the file list with modes and owners, the conffile and the maintainer scripts, the hardening of
# the binary, `systemd-analyze verify` on the unit, and one poll end to end with the packaged
# binary, unpacked into a temporary folder, against the local stand-in.
#   check-deb.sh [tree]   tree: a build tree holding tests/e2e_tests (default: build)
#   CHECK_DEB_NO_BUILD=1  check what dist/ holds instead of building it again
set -uo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build}

if [ "${CHECK_DEB_NO_BUILD:-0}" != 1 ]; then
  bash scripts/build-deb.sh || exit 1
fi
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
deb=dist/attendance-bot_${version}_${arch}.deb
dbgsym=dist/attendance-bot-dbgsym_${version}_${arch}.deb
[ -f "$deb" ] || { echo "check-deb: $deb missing"; exit 1; }

status=0
fail() { echo "check-deb: FAILED: $*"; status=1; }
tmp=$(mktemp -d /tmp/check-deb-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

echo "--- lintian"
# Overrides live in debian/attendance-bot.lintian-overrides, each with its reason.
# Informational tags are shown, not failed on.
lintian_out=$(lintian --fail-on error,warning "dist/attendance-bot_${version}_${arch}.changes" 2>&1)
lintian_rc=$?
echo "$lintian_out" | grep -v 'running with root privileges' || true
[ $lintian_rc -eq 0 ] || fail "lintian reports errors or warnings"

echo "--- file list, modes and owners (dpkg-deb -c)"
# mode owner/group path, for every entry; sizes and dates left out.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$tmp/files"
cat >"$tmp/expected" <<'END'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/attendance-bot/
-rw------- root/root ./etc/attendance-bot/attendance-bot.env
-rw------- root/root ./etc/attendance-bot/token
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/attendance-bot.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/attendance-bot
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/attendance-bot/
-rw-r--r-- root/root ./usr/share/attendance-bot/attendance-bot.rules.yml
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/attendance-bot/
-rw-r--r-- root/root ./usr/share/doc/attendance-bot/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/attendance-bot/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/attendance-bot
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/attendance-bot.1.gz
END
diff -u "$tmp/expected" "$tmp/files" || fail "the package's files differ from the list above"

echo "--- control data (dpkg-deb -I)"
dpkg-deb -e "$deb" "$tmp/control"
[ "$(sort "$tmp/control/conffiles" | tr '\n' ' ')" = "/etc/attendance-bot/attendance-bot.env /etc/attendance-bot/token " ] ||
  fail "conffiles is not exactly the environment and token files: $(cat "$tmp/control/conffiles")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libsimdjson14 zlib1g; do
  grep -Eq "(^|, )$lib( |,|\$)" <<<"$depends" || fail "Depends lacks $lib (from \${shlibs:Depends}): $depends"
done
# Install starts nothing: no enable unless the operator had enabled it before, and
# deb-systemd-invoke starts only enabled units. Removal stops it; purge takes the env file.
grep -q "deb-systemd-helper --quiet was-enabled 'attendance-bot.service'" "$tmp/control/postinst" ||
  fail "postinst enables the unit unconditionally"
grep -q "deb-systemd-invoke stop 'attendance-bot.service'" "$tmp/control/prerm" ||
  fail "prerm does not stop the service on remove"
grep -q "for file in /etc/attendance-bot/attendance-bot.env /etc/attendance-bot/token; do" "$tmp/control/postrm" ||
  fail "postrm purge does not remove the environment and token files"

echo "--- unpacked (dpkg-deb -x)"
root="$tmp/root"
dpkg-deb -x "$deb" "$root"
env_file="$root/etc/attendance-bot/attendance-bot.env"
# The token goes in the token file, shipped empty; the env file only mentions DISCORD_TOKEN.
grep -qx '#DISCORD_TOKEN=' "$env_file" || fail "the env file does not mention DISCORD_TOKEN, commented out"
[ -f "$root/etc/attendance-bot/token" ] && [ ! -s "$root/etc/attendance-bot/token" ] ||
  fail "the token file is missing or not empty"
grep -qx 'DISCORD_GUILD_ID=' "$env_file" || fail "the env file does not name an empty DISCORD_GUILD_ID"
binary="$root/usr/bin/attendance-bot"
# Control-flow protection (IBT/SHSTK) cannot be had on Debian 12: its glibc start files carry no
# such property, so the linker drops it from every program (Debian's own fail the same check).
hardening-check --nocfprotection "$binary" || fail "hardening-check"
if readelf -S "$binary" | grep -q '\.debug_info'; then fail "the binary is not stripped"; fi
dpkg-deb -c "$dbgsym" >"$tmp/dbgsym-files"
grep -q '/usr/lib/debug/.build-id/.*\.debug$' "$tmp/dbgsym-files" || fail "no debug symbols in $dbgsym"

echo "--- systemd-analyze verify"
# The unit inside a root of its own holding the package and the system's targets, so the
# ExecStart binary and the environment file are the packaged ones. Unknown or misspelt keys are
# only warned about, so any output at all fails.
cp -a "$root" "$tmp/verify"
cp -a /lib/systemd/system/*.target "$tmp/verify/lib/systemd/system/"
verify_out=$(systemd-analyze verify --man=no --root="$tmp/verify" /lib/systemd/system/attendance-bot.service 2>&1)
verify_rc=$?
[ -n "$verify_out" ] && echo "$verify_out"
[ $verify_rc -eq 0 ] && [ -z "$verify_out" ] || fail "systemd-analyze verify"
grep -qx 'Type=notify' "$root/lib/systemd/system/attendance-bot.service" || fail "the unit is not Type=notify"
grep -qx 'ExecStart=/usr/bin/attendance-bot' "$root/lib/systemd/system/attendance-bot.service" ||
  fail "ExecStart is not /usr/bin/attendance-bot"
# The token as a credential from the root-only file, with an empty stand-in when it is missing.
grep -qx 'LoadCredential=discord_token:/etc/attendance-bot/token' "$root/lib/systemd/system/attendance-bot.service" &&
  grep -qxF 'SetCredential=discord_token:\n' "$root/lib/systemd/system/attendance-bot.service" ||
  fail "the unit does not load the token file as the credential discord_token"

echo "--- the packaged binary end to end"
if [ -x "$tree/tests/e2e_tests" ]; then
  E2E_BOT_BINARY="$binary" "$tree/tests/e2e_tests" \
    --gtest_filter='PollTest.ClicksBySeveralMembersMoveEntriesBetweenTheLists:NotifyTest.ReadyComesOnce*' ||
    fail "the packaged binary end to end"
else
  fail "$tree/tests/e2e_tests is not built"
fi

if [ $status -eq 0 ]; then echo "check-deb: $deb passed"; fi
exit $status
