// The Prometheus text exposition format, version 0.0.4: the process's counters and the process
// metrics Prometheus' client libraries export on Linux, written as one scrape's body. Pure but for
// read_process_stats, which reads /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics.h"

namespace ops {

// What a scrape answers with.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4";

// The process_* metrics; each missing when /proc could not tell.
struct ProcessStats {
  std::optional<double> cpu_seconds;  // user + system
  std::optional<std::int64_t> resident_bytes;
  std::optional<std::int64_t> virtual_bytes;
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<std::int64_t> open_fds;
  std::optional<std::int64_t> max_fds;  // the soft limit
};

// The fields of /proc/<pid>/stat the process metrics need (proc(5)), in clock ticks and pages.
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // after boot
  std::uint64_t vsize_bytes = 0;
  std::int64_t rss_pages = 0;
};

// Parses /proc/<pid>/stat's one line; the command name in parentheses may hold blanks and ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The "btime" line of /proc/stat: boot time in seconds since the Unix epoch.
std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat);

// The process stats from a parsed stat line and the system's constants.
ProcessStats process_stats(const ProcStat& stat, std::int64_t boot_time, long ticks_per_second,
                           long page_bytes);

// This process's, from /proc/self and getrlimit.
ProcessStats read_process_stats();

// One scrape: every metric with its # HELP and # TYPE. `now` (steady) turns the heartbeat's ACK
// stamp into an age.
std::string render(const metrics::Counters& counters, const ProcessStats& process,
                   std::chrono::steady_clock::time_point now);

}  // namespace ops
