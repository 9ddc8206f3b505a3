/*
 * Reads and raises the process's soft descriptor limit, then splits a given limit between the
 * pool's connections and its raced dials; pool_bound makes no system call.
 */
#include "discord/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace discord {

namespace {

std::size_t as_size(rlim_t value) {
  // Where rlim_t is wider than size_t, the cast below would wrap a huge limit to a small one.
  if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return descriptor_limit();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Refused (a hard limit above the kernel's nr_open): the soft one stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return as_size(limit.rlim_cur);
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
  return as_size(limit.rlim_cur);
}

PoolBound pool_bound(std::size_t wanted, std::size_t hedge_room, std::size_t limit) {
  // Unsigned: a limit under the reserve would wrap to a huge remainder.
  const std::size_t left = limit > kDescriptorReserve ? limit - kDescriptorReserve : 0;
  if (left >= wanted + hedge_room) return PoolBound{std::max<std::size_t>(wanted, 1), hedge_room};
  // Limit 100, wanted 256, hedge_room 16: left is 60, so 15 for hedges and 45 connections.
  const std::size_t hedges = std::min(hedge_room, left / 4);
  return PoolBound{std::max<std::size_t>(std::min(wanted, left - hedges), 1), hedges};
}

}  // namespace discord
