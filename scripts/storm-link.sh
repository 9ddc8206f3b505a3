#!/usr/bin/env bash
# The click storm over a real delayed link: two network namespaces made here, joined by a link
# that vde2's wirefilter delays DELAY_MS each way (60 ms round trip by default, as from a server
# to Discord's API), the stand-in (over TLS, nothing held) in one, the bot in the other; then
# 200 distinct members click one fresh poll at once, a /schedule goes in 0.2 s later, and
# e2e_bench reports the storm's figures (answered within 3 s, refused, listed, latency, heartbeat
# gaps, threads). Here every TLS handshake and every trip pays the round trip.
#
# Needs root (ip netns, tap devices). Not part of make test. Addresses only inside the two
# namespaces (10.213.0.1 and .2 on the link, no route anywhere else); everything made here is
# torn down on exit.
#
# The stand-in listens on 127.0.0.1 only and its certificate names 127.0.0.1: socat forwards its
# two ports (REST and gateway, resume gateway) from the link address in its namespace, and from
# 127.0.0.1 in the bot's, so the bot dials 127.0.0.1 as it does on loopback (with FORWARD=nat
# the kernel rewrites the addresses on the way instead).
#   BUILD_DIR  the tree (default build-bench-e2e, as scripts/bench-e2e.sh builds it)
#   BOT        the bot to run (default the tree's attendance-bot)
#   BEFORE     another bot run the same way after it (default the tree's before/ build when
#              scripts/bench-e2e.sh made one; "none" to leave it out)
#   DELAY_MS   one-way delay (default 30)
#   LOSS       percent of frames wirefilter drops, each way (default 0; e.g. 5 for a lossy link)
#   JOBS       parallel compile jobs (default 4)
#   SOCAT_BACKLOG  the forwarders' listen backlog (default 1024; 5, socat's own, drops SYNs of a
#              pool dialled at once before they reach the link)
#   FORWARD    socat (default) or nat: the kernel rewrites the addresses instead (iptables DNAT
#              and SNAT in both namespaces), so that the bot's own TCP connections cross the link
#              and its socket options (Nagle's algorithm, windows) act there as they would on a
#              server; socat ends the bot's connections on loopback and opens its own
# Arguments go to e2e_bench (e.g. --storms a,b to add the 250 ms storm's sizes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build-bench-e2e}
jobs=${JOBS:-4}
delay=${DELAY_MS:-30}
loss=${LOSS:-0}
forward=${FORWARD:-socat}
case $forward in socat | nat) ;; *) echo "storm-link: FORWARD is socat or nat" >&2; exit 2 ;; esac

# Waiting for what this script starts: a device to appear, a port to listen.
readonly step=0.05 tries=100 # 5 s
# socat's listen backlog: its default of 5 overflows when the bot dials its pool at once, and
# each SYN dropped there waits the kernel's 1 s retransmission, a loss the link never made.
backlog=${SOCAT_BACKLOG:-1024}
# socat's sockets with Nagle's algorithm off (`nodelay`), as the bot's and Discord's edge are:
# with it on, socat forwards a connection's TLS Finished and the request written after it as two
# writes, and the second waits on the link for the first one's acknowledgement, a round trip that
# neither end asked for.

[ "$(id -u)" = 0 ] || { echo "storm-link: needs root (network namespaces)" >&2; exit 1; }
if ! command -v wirefilter >/dev/null || ! command -v vde_switch >/dev/null || ! command -v socat >/dev/null ||
  ! command -v ping >/dev/null || ! command -v iptables >/dev/null; then
  apt-get install -y vde2 socat iputils-ping iptables >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y vde2 socat iputils-ping iptables >/dev/null; }
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOT_BUILD_TESTS=ON -DBOT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target e2e_bench >/dev/null
bot=$(realpath "${BOT:-$build/attendance-bot}")
before=${BEFORE:-$build/before/build/attendance-bot}

ns_a=stormlink-a-$$ # the stand-in's (and e2e_bench's)
ns_b=stormlink-b-$$ # the bot's
addr_a=10.213.0.1
addr_b=10.213.0.2
work=$(mktemp -d /tmp/storm-link-XXXXXX)
pgroups=() # process groups started here, ended on exit

cleanup() {
  set +e
  for g in "${pgroups[@]}"; do kill -- "-$g" 2>/dev/null; done
  [ -f "$work/hook-pgroups" ] && while read -r g; do kill -- "-$g" 2>/dev/null; done <"$work/hook-pgroups"
  sleep 0.2
  for g in "${pgroups[@]}"; do kill -9 -- "-$g" 2>/dev/null; done
  [ -f "$work/hook-pgroups" ] && while read -r g; do kill -9 -- "-$g" 2>/dev/null; done <"$work/hook-pgroups"
  ip netns del "$ns_a" 2>/dev/null
  ip netns del "$ns_b" 2>/dev/null
  [ -n "${KEEP_LOGS:-}" ] && cat "$work"/*.log >&2
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # command...: until it succeeds, at most tries x step
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep "$step"; done
  echo "storm-link: gave up waiting for: $*" >&2
  return 1
}

ip netns add "$ns_a"
ip netns add "$ns_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up

# tap_a in the stand-in's namespace on a hub, tap_b in the bot's; wirefilter joins them, delays
# both directions and drops LOSS percent of the frames each way.
# Both read commands on standard input and end at its end: give them one that stays open.
setsid ip netns exec "$ns_a" sh -c "sleep infinity | vde_switch --hub --tap tap_a --sock '$work/switch'" \
  </dev/null >"$work/vde_switch.log" 2>&1 &
pgroups+=($!)
wait_for ip -n "$ns_a" link show tap_a
wait_for test -S "$work/switch/ctl"
setsid ip netns exec "$ns_b" sh -c "sleep infinity | wirefilter -v '$work/switch:tap://tap_b' -d $delay -l $loss" \
  </dev/null >"$work/wirefilter.log" 2>&1 &
pgroups+=($!)
wait_for ip -n "$ns_b" link show tap_b
ip -n "$ns_a" addr add "$addr_a/24" dev tap_a
ip -n "$ns_b" addr add "$addr_b/24" dev tap_b
ip -n "$ns_a" link set tap_a up
ip -n "$ns_b" link set tap_b up
wait_for ip netns exec "$ns_b" ping -c 1 -W 1 "$addr_a"
echo "link: loss ${loss}% each way, $(ip netns exec "$ns_b" ping -c 10 -i 0.2 -q "$addr_a" | tail -1)"

# The bot in its namespace, with the environment e2e_bench gives it; exec keeps its pid.
for name in bot before; do
  binary=$([ "$name" = bot ] && echo "$bot" || echo "$before")
  [ -x "$binary" ] || continue
  printf '#!/bin/sh\nexec %s netns exec %s %s\n' "$(command -v ip)" "$ns_b" "$(realpath "$binary")" >"$work/$name"
  chmod +x "$work/$name"
done

if [ "$forward" = nat ]; then
  # Loopback addresses may be rewritten to and from the link's (the kernel drops them otherwise).
  ip netns exec "$ns_a" sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.tap_a.route_localnet=1
  ip netns exec "$ns_b" sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.tap_b.route_localnet=1
fi

# Called by e2e_bench as `hook PORT RESUME_PORT` once a fresh stand-in listens.
cat >"$work/hook" <<HOOK
#!/usr/bin/env bash
set -euo pipefail
wait_for() { for _ in \$(seq $tries); do "\$@" >/dev/null 2>&1 && return 0; sleep $step; done; return 1; }
for port in "\$@"; do
  if [ $forward = nat ]; then
    # The bot's 127.0.0.1:port is the stand-in's across the link, and arrives there as 127.0.0.1.
    ip netns exec $ns_b iptables -t nat -A OUTPUT -p tcp -d 127.0.0.1 --dport \$port -j DNAT --to-destination $addr_a:\$port
    ip netns exec $ns_b iptables -t nat -A POSTROUTING -p tcp -d $addr_a --dport \$port -j SNAT --to-source $addr_b
    ip netns exec $ns_a iptables -t nat -A PREROUTING -p tcp -d $addr_a --dport \$port -j DNAT --to-destination 127.0.0.1:\$port
    continue
  fi
  setsid ip netns exec $ns_a socat TCP-LISTEN:\$port,bind=$addr_a,fork,reuseaddr,backlog=$backlog,nodelay TCP:127.0.0.1:\$port,nodelay \
    </dev/null >>$work/socat.log 2>&1 &
  echo \$! >>$work/hook-pgroups
  setsid ip netns exec $ns_b socat TCP-LISTEN:\$port,bind=127.0.0.1,fork,reuseaddr,backlog=$backlog,nodelay TCP:$addr_a:\$port,nodelay \
    </dev/null >>$work/socat.log 2>&1 &
  echo \$! >>$work/hook-pgroups
  wait_for test -n "\$(ip netns exec $ns_a ss -Hltn "sport = :\$port")"
  wait_for test -n "\$(ip netns exec $ns_b ss -Hltn "sport = :\$port")"
done
HOOK
chmod +x "$work/hook"

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
round_trip=$((2 * delay))
args=(--no-loopback --only bot --storms a --storm-hold-ms 0 --round-trip-ms "$round_trip" --link-hook "$work/hook"
  --bot "$work/bot")
[ "$before" != none ] && [ -x "$work/before" ] && args+=(--before "$work/before")
ip netns exec "$ns_a" "$root/$build/bench/e2e_bench" "${args[@]}" "$@"
