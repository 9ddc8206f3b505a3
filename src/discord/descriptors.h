// How many file descriptors the process may open, and what of them the REST pool may take.
#pragma once

#include <cstddef>

namespace discord {

// Descriptors kept for everything beside the REST pool: the standard streams, the gateway's
// connection (two while it reconnects), each io thread's epoll, event and timer descriptors, the
// operators' endpoint with its 16 connections, the service manager's socket, the resolver's
// lookups and the files read at start.
inline constexpr std::size_t kDescriptorReserve = 40;

// Raises the soft RLIMIT_NOFILE to the hard limit, as Go's runtime and nginx do: the soft limit
// (often 1,024) is a relic of select(), and the bot waits with epoll. Returns the soft limit in
// force afterwards. Safe to call more than once.
std::size_t raise_descriptor_limit();

// The soft RLIMIT_NOFILE now (RLIM_INFINITY as the largest size_t).
std::size_t descriptor_limit();

// The pool's bound on its connections and the room its raced dials may take beyond it, for a
// pool that would open up to `wanted` and `hedge_room` more, in a process that may open `limit`
// descriptors: what is left after the reserve, a quarter of it at most for the races; at least
// one connection whatever the limit.
struct PoolBound {
  std::size_t connections;
  std::size_t hedge_room;
};
PoolBound pool_bound(std::size_t wanted, std::size_t hedge_room, std::size_t limit);

}  // namespace discord
